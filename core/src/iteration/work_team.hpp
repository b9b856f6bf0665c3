// The team a parallel region of an iteration's passes runs on, from the work
// it holds: one thread per whole chunk of useful size, never more than the
// fit's threads, and one thread where the work holds fewer than
// `work_team_least` chunks. A woken team waits for its slowest member, and
// on a busy host a member woken onto an occupied core waits for a scheduler
// slice (an empty region of 2 to 8 threads took 14-19 ms with every core
// busy, microseconds on idle cores); its members then spin for some
// milliseconds, taking processor time from the serial work beside them. A
// chunk is about 10 ms of one thread's work, so three of them outrun that
// wait; a pass below it runs on its caller's thread and wakes no one.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tarvex {

inline constexpr std::int64_t work_team_least = 3;

// `work` and `chunk` in the same unit (chunk > 0).
inline std::int64_t work_team(double work, double chunk, std::int64_t threads) {
  if (threads <= 1 || !(work >= static_cast<double>(work_team_least) * chunk)) return 1;
  return static_cast<std::int64_t>(std::min(work / chunk, static_cast<double>(threads)));
}

}  // namespace tarvex
