// Per-fit state: initialisation, release and the debug categories.
#include "core_data_type.hpp"

#include <array>
#include <string>
#include <utility>

#include "string_utilities.hpp"

namespace tarvex {

void cdt_initialise(Core_data& core, Error_handler& errh, std::optional<bool> full) {
  Frame frame(errh, "CDT_INITIALISE");
  (void)core;
  (void)full;
}

void cdt_destroy(Core_data& core) {
  // The store gives up its dataset records first; the host's matrices are only pointed to from
  // there, so their memory is untouched.
  udst_reset(core.datasets);
  core = Core_data{};
}

bool debug_dump(std::int64_t debug_level, std::string_view category) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 10> categories{{
      {"STANDARDISED_JSON", 1},
      {"USER_DATA", 2},
      {"MODEL_STRUCTURES", 4},
      {"EINFO", 8},
      {"INPUT_JSON", 16},
      {"ALL_OUTPUT_FULL", 32},
      {"ALL_OUTPUT_INFO", 64},
      {"INTERMEDIATE_TIMINGS", 128},
      {"TIMINGS", 256},
      {"DATA_SUMMARY", 512},
  }};
  // Works on a copy, because folding the case and cutting trailing blanks change the text while
  // `category` is only a view.
  std::string name(category);
  to_upper_case(name);
  const auto last = name.find_last_not_of(' ');
  name.resize(last == std::string::npos ? 0 : last + 1);
  for (const auto& [cat, bit] : categories) {
    // Each category owns one bit, so levels add up: 5 = 1 + 4 turns on STANDARDISED_JSON and
    // MODEL_STRUCTURES but not USER_DATA.
    if (name == cat) return (debug_level & bit) != 0;
  }
  return false;
}

}  // namespace tarvex
