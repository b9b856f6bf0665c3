// The thin layer between the exported functions and the two kinds of
// object: one `xxx_` routine per request, routed by the object type code
// the handle gave, and the recording of a call's messages into the object
// with the status the host sees.
//
// Status of a call (xxx_record_errors): 0 without messages; 1 when there is
// no object to keep them (they are dropped); otherwise M or -M, M the
// largest message type of the call (continuations not counted), positive
// when the call was terminated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ainv_object_type.hpp"
#include "error_handler_type.hpp"
#include "handle_type.hpp"
#include "json/communication_type.hpp"
#include "tvq_object_type.hpp"

namespace tarvex {

// The dispatch triple: the handle's classification code and the object it
// gave (only the one that matches the code is set).
struct Object_ref {
  std::int64_t code = 0;
  Tvq_object* tvq = nullptr;
  Ainv_object* ainv = nullptr;
};

// "handle_for_tvq_object" ... or, descriptive, "an tvq object" ...;
// `with_code` (default: not descriptive) appends " (code)".
std::string handle_for_int_2_string(std::int64_t code, std::optional<bool> with_code = std::nullopt,
                                    std::optional<bool> descriptive = std::nullopt);

// Tests the object reference that belongs to the code. With a handler a
// failure is a message (type 999); with a status out it is 1.
void xxx_check_pointers(const Object_ref& ref, std::int32_t* status = nullptr, Error_handler* errh = nullptr);

void xxx_record_errors(const Object_ref& ref, std::int32_t& status, const Error_handler& errh);
// The status the call's messages give (0, M or -M as above), without
// recording them in the object.
std::int32_t xxx_status_of(const Error_handler& errh);

void xxx_check(const Object_ref& ref, Error_handler& errh);
void xxx_process(const Object_ref& ref, Error_handler& errh, std::optional<std::string_view> text);
// The model-fit object may rewrite the text (API options moved) before storing it.
void xxx_input_info(const Object_ref& ref, Error_handler& errh, std::string& text);
void xxx_input_real_2d(const Object_ref& ref, Error_handler& errh, std::string_view description, const double* data,
                       std::int64_t nrow, std::int64_t ncol);
void xxx_output_scalar(const Object_ref& ref, Error_handler& errh, std::string_view id, double* real_value,
                       std::int64_t* integer_value);

struct Table_data_out {
  double* reals = nullptr;
  std::int32_t* n_reals = nullptr;  // in: capacity; out: needed when too small
  std::int32_t* ints = nullptr;
  std::int32_t* n_ints = nullptr;
  std::string* text = nullptr;  // out: the text columns' strings
  std::int32_t* n_text = nullptr;
  std::optional<bool> ordering;
  std::int32_t* text_len = nullptr;  // out: length of `text`
};
void xxx_output_table_data(const Object_ref& ref, Error_handler& errh, std::string_view id, const Table_data_out& out);
// The text of an output identifier; absent when the request produced none.
void xxx_output_json(const Object_ref& ref, Error_handler& errh, std::string_view id, std::optional<std::string>& text);
void xxx_register_function(const Object_ref& ref, Error_handler& errh, Monitor_function fn, std::string_view name);
bool xxx_debug_dump(const Object_ref& ref, std::string_view category);
void xxx_dump(const Object_ref& ref);

}  // namespace tarvex
