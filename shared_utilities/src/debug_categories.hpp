// The debug level of the error handler is a bit mask of ten categories;
// debug_dump tests one by name.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvex {

// Debug categories: bits of the debug level.
inline constexpr std::int64_t debug_standardised_json = 1;
inline constexpr std::int64_t debug_user_data = 2;
inline constexpr std::int64_t debug_model_structures = 4;
inline constexpr std::int64_t debug_einfo = 8;
inline constexpr std::int64_t debug_input_json = 16;
inline constexpr std::int64_t debug_all_output_full = 32;
inline constexpr std::int64_t debug_all_output_info = 64;
inline constexpr std::int64_t debug_intermediate_timings = 128;
inline constexpr std::int64_t debug_timings = 256;
inline constexpr std::int64_t debug_data_summary = 512;
// All ten categories: the level that "debug" takes without a value.
inline constexpr std::int64_t debug_all_categories = 1023;

// True when the bit of the named debug category ("STANDARDISED_JSON" 1 ...
// "DATA_SUMMARY" 512; any case) is set in `debug_level`; false for a name
// that is no category.
bool debug_dump(std::int64_t debug_level, std::string_view category);

}  // namespace tarvex
