// Display names of the model parts.
#include "json_schema.hpp"

#include <array>

#include "string_utilities.hpp"

namespace tarvex::json_schema {

// Compares the name, without trailing blanks, with the five known parts and returns the match;
// anything else is shown as unknown, so "fixd " gives "<UNKNOWN:fixd>".
std::string pretty_type(std::string_view name) {
  static constexpr std::array<std::string_view, 5> parts = {"fixed", "random", "residual", "response", "sparse"};
  const std::string_view trimmed = without_trailing_blanks(name);
  for (const std::string_view p : parts) {
    if (trimmed == p) return std::string(p);
  }
  return "<UNKNOWN:" + std::string(trimmed) + ">";
}

}  // namespace tarvex::json_schema
