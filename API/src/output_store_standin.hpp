// Stand-in for the object's output store until the store module lands: the
// tables and scalars of an object, found by exact name, with the operations
// the host interface calls. Only what the interface needs is here; the
// listing of the store is a bare placeholder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "output_tables/output_scalar_type.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {

// Keeps an object's tables and scalars in two lists and serves them by name. The find functions
// turn a name into a position counted from 1, with 0 for not found, and the accessors take that
// position back, so a result must be tested for 0 before it is used. The two output functions do
// this themselves: an unknown name adds an invalid-input message and leaves the caller's outputs
// as they were. Names are compared with regard to case but without their trailing blanks, so "T1
// " finds "T1".
struct Output_table_store {
  std::vector<Output_table> tables;
  std::vector<Output_scalar> scalars;
};

// Removes blanks at the end only; leading blanks and tabs stay. A text of blanks alone gives an
// empty view. The result points into the caller's characters and must not outlive them.
inline std::string_view standin_trim(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// Ends the life of every entry, so references and positions obtained earlier must not be used
// afterwards.
inline void otst_reset(Output_table_store& store) {
  store.tables.clear();
  store.scalars.clear();
}

inline std::int64_t otst_size(const Output_table_store& store) {
  return static_cast<std::int64_t>(store.tables.size() + store.scalars.size());
}

// The first match wins, so a later table of the same name is hidden. One is added to the index to
// keep 0 free for "not found": the table at index 0 gives 1.
inline std::int64_t otst_find_table(const Output_table_store& store, std::string_view name) {
  for (std::size_t i = 0; i < store.tables.size(); ++i)
    if (standin_trim(store.tables[i].name) == standin_trim(name)) return static_cast<std::int64_t>(i) + 1;
  return 0;
}

// A scalar without a name is passed over; it is counted and listed but can't be found.
inline std::int64_t otst_find_scalar(const Output_table_store& store, std::string_view name) {
  for (std::size_t i = 0; i < store.scalars.size(); ++i)
    if (store.scalars[i].name && standin_trim(*store.scalars[i].name) == standin_trim(name))
      return static_cast<std::int64_t>(i) + 1;
  return 0;
}

// `i` must lie between 1 and the number of tables; it is not checked here. The reference holds
// only until the list of tables is changed.
inline const Output_table& otst_table(const Output_table_store& store, std::int64_t i) {
  return store.tables[static_cast<std::size_t>(i - 1)];
}

inline const Output_scalar& otst_scalar(const Output_table_store& store, std::int64_t i) {
  return store.scalars[static_cast<std::size_t>(i - 1)];
}

// Lists names only: tables A and B with a scalar S give {"tables":["A","B"],"scalars":["S"]}. An
// empty store gives two empty lists, and a scalar without a name shows as "".
inline std::string otst_to_jstr(const Output_table_store& store, Error_handler& errh, bool full) {
  (void)errh;
  (void)full;
  std::string text = "{\"tables\":[";
  for (std::size_t i = 0; i < store.tables.size(); ++i) text += (i ? ",\"" : "\"") + store.tables[i].name + "\"";
  text += "],\"scalars\":[";
  for (std::size_t i = 0; i < store.scalars.size(); ++i)
    text += (i ? ",\"" : "\"") + store.scalars[i].name.value_or("") + "\"";
  return text + "]}";
}

// The caller shows which kind of value it wants by the pointer it sets. When both are set, the
// scalar's type decides, and only the matching one is written.
inline void otst_output_scalar(const Output_table_store& store, Error_handler& errh, std::string_view name,
                               double* real_value, std::int64_t* integer_value) {
  Frame frame(errh, "OTST_OUTPUT_SCALAR");
  const std::int64_t i = otst_find_scalar(store, name);
  const std::string opening = "the output information with ID " + std::string(standin_trim(name));
  if (i == 0) {
    eht_add_code(errh, ehc_invalid_input, opening + " does not exist");
    return;
  }
  const Output_scalar& s = otst_scalar(store, i);
  // Logical values are kept in `ival` like integers and leave through the integer output. An
  // integer scalar asked for through the real pointer alone is refused, not converted.
  if (integer_value != nullptr && (s.type == ot_col_type_integer || s.type == ot_col_type_logical)) {
    *integer_value = s.ival;
  } else if (real_value != nullptr && s.type == ot_col_type_real) {
    *real_value = s.rval;
  } else {
    eht_add_code(errh, ehc_invalid_input, opening + " can not be output via this call due to its type");
  }
}

inline void otst_squash_table_data_i4b(const Output_table_store& store, Error_handler& errh, double* reals,
                                       std::int32_t& n_reals, std::int32_t* ints, std::int32_t& n_ints,
                                       std::string& text, std::int32_t& n_text, std::string_view id,
                                       std::optional<bool> ordering, std::int32_t& text_len) {
  Frame frame(errh, "OTST_SQUASH_TABLE_DATA_I4B");
  const std::string request(standin_trim(id));
  // Cuts at the first colon: "T1:COL" gives "T1". Without a colon find() returns npos and the
  // whole request is the table name.
  const std::string table_name = request.substr(0, request.find(':'));
  const std::int64_t i = otst_find_table(store, table_name);
  if (i == 0) {
    eht_add_code(errh, ehc_invalid_input, "the output information with ID " + table_name + " does not exist");
    return;
  }
  const Output_table& table = otst_table(store, i);
  std::int64_t icol = 0;
  // A longer request means that a colon was there. For "T1:COL" the column name starts at 2 + 1 =
  // 3, just past the colon. With no colon `icol` stays 0, as no column was asked for.
  if (request.size() > table_name.size()) icol = cit_find_column(table.cinfo, request.substr(table_name.size() + 1));
  // The counts are passed by reference, so what is written to them reaches the caller directly.
  // The whole request goes along besides the column number.
  ott_squash_table_data_i4b(table, errh, reals, n_reals, ints, n_ints, text, n_text,
                            {.row_major = ordering, .request = request, .icol = icol});
  // Taken after the call above, which fills `text`; a request for an unknown table returns earlier
  // and leaves the length untouched.
  text_len = static_cast<std::int32_t>(text.size());
}

inline void otst_dump(const Output_table_store& store, std::string_view title, bool full, bool detail) {
  (void)store;
  (void)title;
  (void)full;
  (void)detail;
}

}  // namespace tarvex
