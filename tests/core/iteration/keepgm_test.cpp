// The parameter history: slot use and wrapping, the block-ready flag, the
// oscillation reset (zig-zag and the correlation rule), the block print and
// the final table in their layouts.
#include "iteration/keepgm.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "file_units.hpp"
#include "shared_utilities/file_test_support.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

struct Hist {
  i64 n;
  Parameter_history h;
  Error_handler errh;
  Array1<i64> kind;
  Array1<i64> m;
  // Starts at 1.0, so a value that is still 1.0 after a save shows that no reset took place.
  double step_factor = 1.0;
  bool ready = false;
  double r7 = 0.0;  // the proposal after the seventh save
  explicit Hist(i64 np, i64 code = gtype_gamma) : n(np), kind(1, np, code), m(1, np, 0) {
    // The handler is set up before it is passed to the history's own initialisation.
    eht_initialise(errh);
    EXPECT_TRUE(keepgm_initialise(errh, h, np));
  }
  // Saves iteration k with every parameter at q, proposing r.
  Array1<double> save(i64 k, double q, double r, double logl, bool print = true, i64 step = 1000, i64 c_h = 0) {
    // The proposal is a local copy that the call may change in place. Returning it lets a test
    // compare the value after any reset with the r it passed in.
    Array1<double> qv(1, n, q), rv(1, n, r);
    keepgm_save_and_adjust(errh, h, Keepgm_save_args{.q = &qv, .r = &rv, .NGAMMA = n, .kind = &kind,
                                                     .iteration = k, .LogL = logl, .change = 10 * k,
                                                     .step_size = step, .adjusted = k % 2, .print_history = print,
                                                     .c_h = c_h, .m = &m, .step_factor = &step_factor,
                                                     .block_ready = &ready});
    return rv;
  }
};

TEST(Keepgm, SlotsWrapAfterSix) {
  Hist t(1);
  for (i64 k = 1; k <= 6; ++k) {
    t.save(k, double(k), double(k), double(k), true);
    // The flag is raised only by the save that fills slot 6, and the seventh save lowers it again.
    EXPECT_EQ(t.ready, k == 6) << k;
    EXPECT_EQ(t.h.S, k);
  }
  EXPECT_EQ(t.h.slots_in_use, 0);
  t.save(7, 7.0, 7.0, 7.0, true);
  // The seventh save goes to slot 2, not slot 1, so the first iteration stays available for
  // comparison throughout the run.
  EXPECT_EQ(t.h.S, 2);
  EXPECT_EQ(t.h.slots_in_use, 6);
  EXPECT_FALSE(t.ready);
  const Array1<i64> order = keepgm_chronological_slots(t.h);
  std::vector<i64> iterations;
  for (i64 s : order) iterations.push_back(t.h.g(1, s));
  // Slot 2 now holds iteration 7 and iteration 2 is lost. Reading the slots as 1, 3, 4, 5, 6, 2
  // restores the time order.
  EXPECT_EQ(iterations, (std::vector<i64>{1, 3, 4, 5, 6, 7}));
  // The index orders differ: H takes slot then parameter, while g takes field then slot. So g(2,
  // 2) is the change, 10 x 7 = 70, of slot 2.
  EXPECT_DOUBLE_EQ(t.h.H(2, 1), 7.0);
  EXPECT_DOUBLE_EQ(t.h.f(2), 7.0);
  EXPECT_EQ(t.h.g(2, 2), 70);

  Hist off(1);
  // With printing off, six saves fill the slots but never announce a block.
  for (i64 k = 1; k <= 6; ++k) off.save(k, 1.0, 1.0, 1.0, false);
  EXPECT_FALSE(off.ready);
}

// Slots 1..6 hold 0.5, 1, 2, 1, 2, 1 and the LogL turns at the seventh save.
Hist zigzag(i64 kind, double q7, double r7, bool print = true, i64 c_h = 0) {
  Hist t(1, kind);
  const double values[] = {0.5, 1.0, 2.0, 1.0, 2.0, 1.0};
  // Each proposal equals its value and the LogL rises from 1 to 6, so these saves only build the
  // history. The seventh LogL of 5 is the first fall.
  for (i64 k = 1; k <= 6; ++k) t.save(k, values[k - 1], values[k - 1], double(k));
  t.r7 = t.save(7, q7, r7, 5.0, print, 1000, c_h)(1);
  return t;
}

TEST(Keepgm, OscillatingParameterIsReset) {
  Hist t = zigzag(gtype_gamma, 2.0, 1.0);
  // With q = 2 the series ends 1, 2, 1, 2 and the proposal would go back to 1. It is replaced by
  // the midpoint, (2 + 1) / 2 = 1.5, and the step factor drops to 0.4.
  EXPECT_DOUBLE_EQ(t.r7, 1.5);
  EXPECT_DOUBLE_EQ(t.step_factor, 0.4);
  // One reset gives two entries: a note with the iteration, then a continuation with the value in
  // use, the proposal and its replacement.
  ASSERT_EQ(t.errh.count, 2);
  EXPECT_EQ(t.errh.message(1).message, "oscillating parameter reset at iteration 7");
  EXPECT_EQ(t.errh.message(1).etype, etype_note);
  EXPECT_EQ(t.errh.message(2).message, "given 0.200000E+01, resetting 0.100000E+01 to 0.150000E+01");
  EXPECT_EQ(t.errh.message(2).etype, etype_continuation);
}

TEST(Keepgm, NoResetCases) {
  struct Case {
    const char* name;
    double q, r;
    bool print;
  };
  // Each case changes one condition of the reset above. A proposal of 1.95 differs from 2.0 by
  // only 2.5 percent, and q = 0.5 continues the fall from 1 instead of turning back up.
  const Case cases[] = {
      {"r is zero", 2.0, 0.0, true},
      {"change below 5 percent", 2.0, 1.95, true},
      {"printing off", 2.0, 1.0, false},
      {"no zig-zag", 0.5, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hist t = zigzag(gtype_gamma, c.q, c.r, c.print);
    EXPECT_DOUBLE_EQ(t.r7, c.r);
    EXPECT_DOUBLE_EQ(t.step_factor, 1.0);
    EXPECT_EQ(t.errh.count, 0);
  }
}

TEST(Keepgm, CorrelationRuleComparesDistances) {
  // With c_h > 0 a correlation oscillates when 1e-6 D1 > D2; the zig-zag
  // above has D2 = 0 (alternating values), so it oscillates.
  Hist t = zigzag(gtype_correlation, 2.0, 1.0, true, 1);
  EXPECT_DOUBLE_EQ(t.r7, 1.5);
  // A steady drift has D2 > 1e-6 D1: no reset.
  Hist d(1, gtype_correlation);
  for (i64 k = 1; k <= 6; ++k) d.save(k, 0.1 * k, 0.1 * k, double(k == 6 ? 6 : k));
  // The LogL falls from 6 to 5 and the proposal is well over 5 percent away from 0.5, so only the
  // distance rule can hold back the reset here.
  Array1<double> r = d.save(7, 0.5, 0.2, 5.0, true, 1000, 1);
  EXPECT_DOUBLE_EQ(r(1), 0.2);
}

TEST(Keepgm, BlockPrint) {
  Hist t(2, gtype_variance);
  t.kind(2) = gtype_correlation;
  const double p1[] = {1.0, 1.5, 1.8, 1.9, 2.0, 2.123456};
  for (i64 k = 1; k <= 6; ++k) {
    Array1<double> q(1, 2, 0.0), r(1, 2, 0.0);
    q(1) = p1[k - 1];
    q(2) = 0.3;
    // Proposing the current value, with a LogL that rises at each save, keeps the oscillation
    // reset out of this test.
    r = q;
    keepgm_save_and_adjust(t.errh, t.h, Keepgm_save_args{.q = &q, .r = &r, .NGAMMA = 2, .kind = &t.kind,
                                                         .iteration = k, .LogL = -100.0 + k, .change = k,
                                                         .step_size = 1000, .adjusted = 0, .print_history = true,
                                                         .m = &t.m, .step_factor = &t.step_factor,
                                                         .block_ready = &t.ready});
  }
  ASSERT_TRUE(t.ready);
  test::Temp_dir dir;
  std::int32_t unit = -1;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = dir.file("res"), .status = "replace"}), fu_ok);
  Array1<double> r(1, 2, 0.0);
  // Differs from the 1.0 in the first slot, so parameter 1 gets its line.
  r(1) = 2.2;
  r(2) = 0.3;  // equal to its first slot: no line
  Array1<double> fv(1, 2, 1.0);
  keepgm_to_resfile(t.h, {.print_history = true, .unit = unit, .r = &r, .format_values = &fv, .NGAMMA = 2,
                          .kind = &t.kind, .block_ready = true});
  fu_close(unit);
  // The last column is the change between the two latest slots: 2.123456 - 2.0 times 1000 rounds
  // to 123, times 0.1 is 12.3, and divided by 2.0 gives 6.15, shown as 6.2. The proposal 2.2 plays
  // no part in it. A step size of 1000 prints as 1.000.
  const std::string expect =
      "\n Convergence sequence of variance parameters\n"
      "\n"
      " Iteration    1           2           3           4           5           6\n"
      " LogL    -99.000     -98.000     -97.000     -96.000     -95.000     -94.000\n"
      " Change %     1           2           3           4           5           6\n"
      " Adjusted     0           0           0           0           0           0\n"
      " StepSz     1.000       1.000       1.000       1.000       1.000       1.000\n"
      "   1 V    1.000000    1.500000    1.800000    1.900000    2.000000    2.123456    6.2\n";
  EXPECT_EQ(test::read_file(dir.file("res")), expect);
  EXPECT_EQ(t.h.blocks, 1);
}

TEST(Keepgm, FinalTableInChronologicalOrder) {
  Hist t(1, gtype_variance);
  // Saving goes on with printing off; only the block flag depends on it. Seven saves make the
  // history wrap, so the table has to reorder the slots.
  for (i64 k = 1; k <= 7; ++k) t.save(k, 1000.0 + k, 1000.0 + k, double(k), false);
  test::Temp_dir dir;
  std::int32_t unit = -1;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = dir.file("res"), .status = "replace"}), fu_ok);
  // The final value 1008 differs from the last saved 1007 and appears as a seventh figure, after
  // the six slots and without an iteration heading.
  Array1<double> cur(1, 1, 1007.0), fin(1, 1, 1008.0);
  keepgm_print(t.h, {.print_history = true, .unit = unit, .current = &cur, .final_values = &fin, .NGAMMA = 1,
                     .kind = &t.kind, .compare_a = 7, .compare_b = 1});
  fu_close(unit);
  const std::string text = test::read_file(dir.file("res"));
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // A blank line, five heading lines, one parameter line and the closing notes.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], " Iteration    1           3           4           5           6           7");
  EXPECT_EQ(lines[2], " LogL     1.000       3.000       4.000       5.000       6.000       7.000");
  // Change: N = round(1000 x 1) = 1000, x 0.1 = 100, / 1007 = 0.0993.
  EXPECT_EQ(lines[6],
            "   1 V     1001.00     1003.00     1004.00     1005.00     1006.00     1007.00     1008.00    0.1");
  EXPECT_EQ(lines[7], " Each LogL value pertains to the parameter values listed below it.");
  EXPECT_EQ(lines[9], " by regressing towards the previous iteration.");
}

}  // namespace
}  // namespace tarvex
