// The table behind the Tukey critical values: 3 levels x 14 means
// breakpoints x 17 degrees-of-freedom breakpoints, single precision.
#pragma once

#include <cstdint>

namespace tarvex {

inline constexpr std::int32_t tukey_means_count = 14;
inline constexpr std::int32_t tukey_df_count = 17;
inline constexpr std::int32_t tukey_means_breakpoints[tukey_means_count] = {
    2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 28, 40, 55, 75};
inline constexpr std::int32_t tukey_df_breakpoints[tukey_df_count] = {
    2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 100, 150, 200};

// Entry for level 1..3, means breakpoint 1..14 and df breakpoint 1..17
// (positions in the lists above); the indices must be in range.
float tukey_table_entry(std::int32_t level, std::int32_t means_index, std::int32_t df_index);

}  // namespace tarvex
