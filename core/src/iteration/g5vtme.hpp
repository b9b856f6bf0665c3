// One line of the optional timing report of a fit: processor and wall-clock
// time since the previous line and since the start, under the driver's
// label. The start label only takes the readings; lines closer than 0.05
// processor seconds to the previous one are skipped except for the
// iteration and finish labels. The record belongs to the driver; nothing
// happens when its report is switched off. Writes go to the unit given.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvex {

inline constexpr std::string_view g5vtme_start_label = "Tarvex Started";

struct Timing_record {
  float cpu_last = 0.0f;
  float cpu_now = 0.0f;
  float cpu_start = 0.0f;
  double clock_last = 0.0;
  double clock_start = 0.0;
  double clock_now = 0.0;
  std::int32_t header_pending = 0;
  std::int32_t enabled = 0;
};

// Reads the processor time and the wall clock, then writes the line.
void g5vtme(std::int32_t unit, std::string_view label, Timing_record& T);

// The same with the two readings given (processor seconds, wall-clock seconds).
void g5vtme_at(std::int32_t unit, std::string_view label, Timing_record& T, float cpu_now, double clock_now);

}  // namespace tarvex
