// Numbered result names (see tarvex_output_table_names.hpp).
#include "tarvex_output_table_names.hpp"

#include "to_string_utilities.hpp"

namespace tarvex {

// Joins a name and one or two decimal indices with underscores: "TABLE_PREDICT_MARGIN" with 2 and
// 1 gives "TABLE_PREDICT_MARGIN_2_1".
std::string index_ctag(std::string_view name, std::int64_t i, std::optional<std::int64_t> j) {
  std::string out(name);
  out += '_';
  out += to_string_integer_i8b(i);
  if (j) {
    out += '_';
    out += to_string_integer_i8b(*j);
  }
  return out;
}

}  // namespace tarvex
