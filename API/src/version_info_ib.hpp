// The library's version values, the version information document that
// every object gives under "VERSION_INFORMATION", and the engine's version
// number that the fit job receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.hpp"

namespace tarvex {

struct Version_info_type {
  std::int64_t major;
  std::int64_t minor;
  std::int64_t patch;
  std::int64_t build;
  std::string_view tag;
  std::string_view product_name;
  std::int64_t year;
  std::int64_t month;
  std::int64_t day;
};

inline constexpr Version_info_type vinfo{
    .major = 1,
    .minor = 0,
    .patch = 0,
    .build = 26,
    .tag = "",
    .product_name = "tarvex_p",
    .year = 2026,
    .month = 7,
    .day = 31,
};

// "1" for a depth of 1 or less, "1.0" for 2, "1.0.0" for 3, "1.0.0.26" for
// 4 or more (default 99).
std::string version_string(std::optional<std::int64_t> depth = std::nullopt);

// Adds the object `name` under `parent` holding "number", "major", "minor",
// "patch", "build", "tagstr", "product_name", "year", "month", "day".
void version_info_to_jptr(Json_context& json, Json_value* parent, std::string_view name);

// {"version_information": {...}} as text.
std::string version_info_to_jstr();

// The engine's version number handed to the fit job.
std::int64_t getversion();

}  // namespace tarvex
