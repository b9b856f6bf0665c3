// Display names of the model parts.
#include "json_schema.hpp"

#include <array>

namespace tarvex::json_schema {

std::string pretty_type(std::string_view name) {
  static constexpr std::array<std::string_view, 5> parts = {"fixed", "random", "residual", "response", "sparse"};
  const auto last = name.find_last_not_of(' ');
  const std::string_view trimmed = last == std::string_view::npos ? std::string_view{} : name.substr(0, last + 1);
  for (const std::string_view p : parts) {
    if (trimmed == p) return std::string(p);
  }
  return "<UNKNOWN:" + std::string(trimmed) + ">";
}

}  // namespace tarvex::json_schema
