// A label printed above a range of columns of a result table; the table's
// main label is printed in the heading line instead of a label line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex {

struct Spanning_label {
  std::optional<std::string> text;
  std::int64_t from_col = 0;
  std::int64_t to_col = 0;
  bool main_label = false;
};

}  // namespace tarvex
