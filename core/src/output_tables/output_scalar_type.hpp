// One named result scalar of a job (integer, real, string or JSON text), held
// in the object's output store, and the value-type codes that result columns
// share with it. A scalar is created empty by the store and set at once by
// ost_set_value; only the field that matches `type` is meaningful.
//
// The JSON forms report a JSON library error once at their end (code 1);
// an unknown type for a value form is an internal error (type 999).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Value-type codes of result columns and scalars.
inline constexpr std::int64_t ot_col_type_unknown = 0;
inline constexpr std::int64_t ot_col_type_integer = 1;
inline constexpr std::int64_t ot_col_type_real = 2;
inline constexpr std::int64_t ot_col_type_string = 3;
inline constexpr std::int64_t ot_col_type_logical = 4;
inline constexpr std::int64_t ot_col_type_json = 5;

struct Output_scalar {
  std::optional<std::string> name;
  std::int64_t type = ot_col_type_unknown;
  double rval = 0.0;
  std::int64_t ival = 0;
  std::optional<std::string> sval;
};

// Long name ("ot_col_type_real") by default, short name ("real") with
// `short_name`; with_code defaults to !short_name and appends " (<code>)".
std::string ot_col_type_int_2_string(std::int64_t code, std::optional<bool> with_code = std::nullopt,
                                     std::optional<bool> short_name = std::nullopt);
// The five long names give their codes; anything else gives 0.
std::int64_t ot_col_type_string_2_int(std::string_view text);

// Sets the name, then the value: a real wins (type 2), else an integer
// (type 1), else a text (type 3), else type 0; `type` overrides the choice.
void ost_set_value(Output_scalar& scalar, std::string_view name, std::optional<double> rval = std::nullopt,
                   std::optional<std::int64_t> ival = std::nullopt,
                   std::optional<std::string_view> sval = std::nullopt,
                   std::optional<std::int64_t> type = std::nullopt);

// Adds the scalar to the object `node` as an object member named after the
// scalar, holding "type" (the long type name) and, with `with_value`
// (default false), "value" (a JSON scalar's text goes out as a string).
// Returns the new member. Frame "OST_ADD_TO_JPTR".
Json_value* ost_add_to_jptr(const Output_scalar& scalar, Error_handler& errh, Json_context& ctx, Json_value* node,
                            std::optional<bool> with_value = std::nullopt);
// The same object as the root of a fresh tree (the form for an unset node).
Json_tree ost_to_jptr(const Output_scalar& scalar, Error_handler& errh, Json_context& ctx,
                      std::optional<bool> with_value = std::nullopt);
// Adds one member named `key` (default the scalar's name) holding the value;
// a type without a value form is an internal error and adds nothing.
// Frame "OST_ADD_VALUE_TO_JPTR".
void ost_add_value_to_jptr(const Output_scalar& scalar, Error_handler& errh, Json_context& ctx, Json_value* node,
                           std::optional<std::string_view> key = std::nullopt);
// The scalar's object on one line. Frame "OST_TO_JSTR".
std::string ost_to_jstr(const Output_scalar& scalar, Error_handler& errh, std::optional<bool> with_value = std::nullopt);
// Debug dump of the scalar at level `indent` (default 0).
void ost_dump(const Output_scalar& scalar, std::optional<std::int64_t> indent = std::nullopt,
              std::optional<std::string_view> label = std::nullopt);
// An object whose one member, named after the scalar, holds its value.
// Frame "OST_VALUE_TO_JSTR".
std::string ost_value_to_jstr(const Output_scalar& scalar, Error_handler& errh);

}  // namespace tarvex
