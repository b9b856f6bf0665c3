// A label printed above a range of columns of a result table; the table's
// main label is printed in the heading line instead of a label line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"

namespace tarvex {

struct Spanning_label {
  std::optional<std::string> text;
  std::int64_t from_col = 0;
  std::int64_t to_col = 0;
  bool main_label = false;
};

// When the label has a text: adds an object named `key` (default "TEMP")
// with "text", "from_col", "to_col" and "main_label"; returns it (nullptr
// for a label without text). Frame "SLT_ADD_TO_JPTR".
Json_value* slt_add_to_jptr(const Spanning_label& label, Error_handler& errh, Json_context& ctx, Json_value* node,
                            std::optional<std::string_view> key = std::nullopt);

// Reads "text", "from_col", "to_col" and "main_label"; a missing member
// leaves its field as it was. Frame "SLT_SET_FROM_JPTR".
void slt_set_from_jptr(Spanning_label& label, Error_handler& errh, Json_context& ctx, const Json_value* node);
// Debug dump at level `indent`.
void slt_dump(const Spanning_label& label, std::optional<std::int64_t> indent = std::nullopt);

}  // namespace tarvex
