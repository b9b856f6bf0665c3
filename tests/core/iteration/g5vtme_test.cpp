// The timing report line: the switch, the start call, the header, the
// 0.05-second rule with its two exceptions, seconds and minutes, and the
// label field.
#include "iteration/g5vtme.hpp"

#include <gtest/gtest.h>

#include "file_units.hpp"
#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

const char* const header = " >> >>      Tarvex Process        CPU_time     SumCPU        Clock   SumClock\n";

// Holds a fresh report file open for one test. The member order matters, because path is built
// from dir and the constructor opens path. Calling text() closes the unit before reading, so it
// comes after the last timing call.
struct Report {
  test::Temp_dir dir;
  std::string path = dir.file("timing.txt");
  std::int32_t unit = -1;
  Report() { EXPECT_EQ(fu_open_new_unit(unit, {.file = path, .status = "replace"}), fu_ok); }
  std::string text() {
    fu_close(unit);
    return test::read_file(path);
  }
};

// Relies on a default Timing_record being switched off. The times passed are non-zero, so fields
// still at zero show that neither the start call nor the later one touched the record.
TEST(G5vtme, SwitchedOffDoesNothing) {
  Report r;
  Timing_record T;
  g5vtme_at(r.unit, "Tarvex Started", T, 1.0f, 5.0);
  g5vtme_at(r.unit, " Iteration complete", T, 2.0f, 9.0);
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(T.cpu_now, 0.0f);
  EXPECT_EQ(T.clock_start, 0.0);
  EXPECT_EQ(T.header_pending, 0);
}

TEST(G5vtme, LinesAfterTheStart) {
  struct Case {
    const char* name;
    const char* label;
    float cpu;
    double clock;
    const char* expect;
  };
  // Each case follows a start at CPU 10 and clock 100. "Setup" waits although its clock interval
  // is 0.5, because its CPU interval is only 0.01. In the minutes case CPU 120 s prints as 2.000
  // and clock 7200 s as 120.000, so both pairs change unit together. In the last case 12000000 /
  // 60 = 200000 prints as 0.2000E+06.
  const Case cases[] = {
      {"iteration label beats the quiet rule", " Iteration complete", 10.01f, 100.5,
       " >> >> Iteration complete : sec       0.01       0.01         0.50       0.50\n"},
      {"finish label beats the quiet rule", "Finished", 10.0f, 100.25,
       " >> >>Finished            : sec       0.00       0.00         0.25       0.25\n"},
      {"other labels wait", "Setup", 10.01f, 100.5, ""},
      {"long label cut to 20", "A very long label that goes on", 12.5f, 103.0,
       " >> >>A very long label th: sec       2.50       2.50         3.00       3.00\n"},
      {"minutes after 6000 s", "Iterations", 130.0f, 7300.0,
       " >> >>Iterations          : min      2.000      2.000      120.000    120.000\n"},
      {"exponents beyond 9999999 s", "Iterations", 130.0f, 100.0 + 12000000.0,
       " >> >>Iterations          : min      2.000      2.000   0.2000E+06 0.2000E+06\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    Timing_record T;
    T.enabled = 1;
    g5vtme_at(r.unit, "Tarvex Started   ", T, 10.0f, 100.0);
    EXPECT_EQ(T.header_pending, 1);
    g5vtme_at(r.unit, c.label, T, c.cpu, c.clock);
    // The header is expected even for the label that waits: the first call after the start writes
    // it whether or not a line follows.
    EXPECT_EQ(r.text(), std::string(header) + c.expect);
    EXPECT_EQ(T.header_pending, 0);
    const bool written = *c.expect != '\0';
    // A call that writes no line leaves the last times at the start values, so its interval is
    // carried into the next line written.
    EXPECT_EQ(T.cpu_last, written ? c.cpu : 10.0f);
    EXPECT_EQ(T.clock_last, written ? c.clock : 100.0);
  }
}

// The second line's CPU interval is 1.5 - 1.0 = 0.50, while its sum of 1.50 still counts from the
// start.
TEST(G5vtme, HeaderOnceAndIntervalsSinceTheLastLine) {
  Report r;
  Timing_record T;
  T.enabled = 1;
  g5vtme_at(r.unit, "Tarvex Started", T, 0.0f, 0.0);
  g5vtme_at(r.unit, " Iteration 1", T, 1.0f, 2.0);
  g5vtme_at(r.unit, " Iteration 2", T, 1.5f, 3.0);
  EXPECT_EQ(r.text(), std::string(header) +
                          " >> >> Iteration 1        : sec       1.00       1.00         2.00       2.00\n"
                          " >> >> Iteration 2        : sec       0.50       1.50         1.00       3.00\n");
}

TEST(G5vtme, ReadsTheClocks) {
  Report r;
  Timing_record T;
  T.enabled = 1;
  g5vtme(r.unit, "Tarvex Started", T);
  EXPECT_GT(T.clock_start, 0.0);
  g5vtme(r.unit, "Finish", T);
  EXPECT_GE(T.clock_now, T.clock_start);
  // Hardly any CPU time passes between the two calls, so the line depends on the finish label's
  // exception to the 0.05-second rule.
  EXPECT_NE(r.text().find("Finish"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
