// Free text lines printed between the rows of a result table: each line
// remembers the row after which it goes (0: before the first row), and the
// lines keep the order in which they were inserted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Line_insert {
  std::int64_t lineno = 0;
  std::string text;
};

struct Line_inserts {
  std::int64_t n_inserts = 0;
  // Exactly n_inserts elements once a line has been inserted.
  Array1<Line_insert> inserts;
};

// Appends a line; an allocation failure is code -999 and inserts nothing.
void lits_insert_text(Line_inserts& lines, Error_handler& errh, std::int64_t lineno, std::string_view text);
void lits_reset(Line_inserts& lines);
// Debug dump: "N_INSERTS", then per line the label "INSERTS<i>" and its
// "LINENO" and "TXT" one level deeper.
void lits_dump(const Line_inserts& lines, std::optional<std::int64_t> indent = std::nullopt);
// With lines: adds the array `key` of objects {"lineno", "text"} in
// insertion order to `node`. Frame "LITS_ADD_TO_JPTR".
void lits_add_to_jptr(const Line_inserts& lines, Error_handler& errh, Json_context& ctx, Json_value* node,
                      std::string_view key);

}  // namespace tarvex
