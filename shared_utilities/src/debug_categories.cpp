// The names of the debug categories.
#include "debug_categories.hpp"

#include <array>
#include <string>
#include <utility>

#include "string_utilities.hpp"

namespace tarvex {

// Looks a category name up in a fixed table by linear search and tests the bit found against the
// level, so one level can switch on several categories at once.
bool debug_dump(std::int64_t debug_level, std::string_view category) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 10> categories{{
      {"STANDARDISED_JSON", debug_standardised_json},
      {"USER_DATA", debug_user_data},
      {"MODEL_STRUCTURES", debug_model_structures},
      {"EINFO", debug_einfo},
      {"INPUT_JSON", debug_input_json},
      {"ALL_OUTPUT_FULL", debug_all_output_full},
      {"ALL_OUTPUT_INFO", debug_all_output_info},
      {"INTERMEDIATE_TIMINGS", debug_intermediate_timings},
      {"TIMINGS", debug_timings},
      {"DATA_SUMMARY", debug_data_summary},
  }};
  // The table holds upper-case names and the comparison is exact, so a copy is trimmed and folded
  // first: "timings " matches TIMINGS, bit 256, which level 257 has set.
  std::string name(without_trailing_blanks(category));
  to_upper_case(name);
  for (const auto& [cat, bit] : categories) {
    if (name == cat) return (debug_level & bit) != 0;
  }
  return false;
}

}  // namespace tarvex
