// The value of an optional argument, or the default when it is absent. The
// default comes first, as everywhere in the library. The text form returns a
// new copy of the given text at its full length (trailing blanks included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

inline double get_optional_value_real_wp(double default_value, std::optional<double> value) {
  return value.value_or(default_value);
}

inline std::int64_t get_optional_value_integer_i8b(std::int64_t default_value,
                                                   std::optional<std::int64_t> value) {
  return value.value_or(default_value);
}

inline std::int32_t get_optional_value_integer_i4b(std::int32_t default_value,
                                                   std::optional<std::int32_t> value) {
  return value.value_or(default_value);
}

inline bool get_optional_value_logical(bool default_value, std::optional<bool> value) {
  return value.value_or(default_value);
}

inline std::string get_optional_value_character(std::string_view default_value,
                                                std::optional<std::string_view> value) {
  return std::string(value ? *value : default_value);
}

}  // namespace tarvex
