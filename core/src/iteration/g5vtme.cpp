// The timing report line: readings, the start call, the header once, the
// 0.05-second rule and the line in seconds or (after 6000 s) minutes.
#include "iteration/g5vtme.hpp"

#include <omp.h>

#include <ctime>
#include <string>

#include "file_units.hpp"
#include "fortran_format.hpp"

namespace tarvex {

namespace {

constexpr double minutes_after = 6000.0;
constexpr double exponent_after = 9999999.0;
constexpr float quiet_cpu = 0.05f;

}  // namespace

void g5vtme(std::int32_t unit, std::string_view label, Timing_record& T) {
  if (T.enabled == 0) return;
  // On POSIX systems std::clock sums the processor time of all threads, so in a parallel fit the
  // CPU columns can exceed the clock columns.
  const float cpu = static_cast<float>(static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
  g5vtme_at(unit, label, T, cpu, omp_get_wtime());
}

void g5vtme_at(std::int32_t unit, std::string_view label, Timing_record& T, float cpu_now, double clock_now) {
  if (T.enabled == 0) return;
  T.cpu_now = cpu_now;
  T.clock_now = clock_now;
  std::string_view trimmed = label;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  if (trimmed == g5vtme_start_label) {
    // Last and start readings coincide here, so the first line written afterwards shows equal step
    // and total times.
    T.clock_last = T.clock_start = T.clock_now;
    T.cpu_last = T.cpu_start = T.cpu_now;
    T.header_pending = 1;
    return;
  }
  // The header goes out on the first call after the start label, even when the quiet rule below
  // then drops that call's line.
  if (T.header_pending != 0) {
    fu_write_formatted(unit, "(' >> >>      Tarvex Process        CPU_time     SumCPU        Clock   SumClock')", {});
    T.header_pending = 0;
  }
  const bool always = label.starts_with("Finish") || label.starts_with(" Itera");
  // Returning before the last readings are updated carries the skipped time into the next line:
  // with cpu_last 10.00, a call at 10.03 is dropped and one at 10.06 reports 0.06.
  if (T.cpu_last + quiet_cpu > T.cpu_now && !always) return;
  double v[4] = {double(T.cpu_now - T.cpu_last), double(T.cpu_now - T.cpu_start), T.clock_now - T.clock_last,
                 T.clock_now - T.clock_start};
  std::string field(label.substr(0, 20));
  field.resize(20, ' ');
  if (v[3] > minutes_after) {
    for (double& x : v) x /= 60.0;
    // Compares undivided seconds, because v already holds minutes: a total of 6060 s prints as
    // 101.000.
    const char* fmt = T.clock_now - T.clock_start > exponent_after
                          ? "(2(' >>'), a20, ': min', 2f11.3, 2x, 2e11.4)"
                          : "(2(' >>'), a20, ': min', 2f11.3, 2x, 2f11.3)";
    fu_write_formatted(unit, fmt, {field, v[0], v[1], v[2], v[3]});
  } else {
    fu_write_formatted(unit, "(2(' >>'), a20, ': sec', 2f11.2, 2x, 2f11.2)", {field, v[0], v[1], v[2], v[3]});
  }
  T.cpu_last = T.cpu_now;
  T.clock_last = T.clock_now;
}

}  // namespace tarvex
