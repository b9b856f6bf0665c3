// Names and codes of the dataset storage orders.
#include "info_consts.hpp"
#include "string_utilities.hpp"

#include "to_string_utilities.hpp"

namespace tarvex {

// Maps storage-order names to codes and back. The two directions do not mirror each other: by
// default the name comes with its code, and such a text, "so_row_major (2)", reads back as
// so_unknown.
std::int64_t storage_order_string_2_int(std::string_view text) {
  const std::string_view t = without_trailing_blanks(text);
  if (t == "so_column_major") return so_column_major;
  if (t == "so_row_major") return so_row_major;
  return so_unknown;
}

std::string storage_order_int_2_string(std::int64_t code, std::optional<bool> with_code) {
  std::string name;
  switch (code) {
    case so_column_major: name = "so_column_major"; break;
    case so_row_major: name = "so_row_major"; break;
    // The reset value has a name of its own, so "UNKNOWN" marks a code that is none of the three
    // constants.
    case so_unknown: name = "so_unknown"; break;
    default: name = "UNKNOWN"; break;
  }
  if (with_code.value_or(true)) name += " (" + to_string_integer_i8b(code) + ")";
  return name;
}

}  // namespace tarvex
