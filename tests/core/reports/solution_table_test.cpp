// The solutions table: its columns in the host and the directive flavour,
// the labels of levels, the scale of the standard errors, the extra
// columns with their AOM statistic, blocks of another submodel and the
// refusal of a solution array narrower than asked for; the per-term
// reports of the pass, written only with result files on and only for the
// blocks it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "reports/solution_table.hpp"
#include "unit_capture.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

struct Solutions {
  Array2<double> soln;
  Array1<double> se;
};

// Equations 1..8: the response row, a one-level term, a three-level factor
// (submodel 2) and a three-level factor of submodel 0.
Solutions solutions(i64 columns) {
  Solutions s{.soln = Array2<double>::sized(8, columns, 0.0), .se = Array1<double>::sized(8, 0.0)};
  for (i64 e = 1; e <= 8; ++e) {
    s.soln(e, 1) = 10.0 * static_cast<double>(e);
    s.se(e) = 0.5 * static_cast<double>(e);
    if (columns >= 3) {
      s.soln(e, 2) = static_cast<double>(e);
      s.soln(e, 3) = e == 7 ? 0.0 : 4.0;
    }
  }
  return s;
}

std::vector<Solution_block> blocks() {
  const auto letters = [](i64 level) { return std::string(1, static_cast<char>('a' + level - 1)); };
  return {Solution_block{.name = "mu", .size = 1, .submodel = 0, .level_label = letters},
          Solution_block{.name = "A", .size = 3, .submodel = 2, .level_label = letters},
          Solution_block{.name = "B", .size = 3, .submodel = 0, .level_label = letters}};
}

std::string text(const Output_table& t, i64 p, i64 r) {
  std::string x = t.string_col(p).at(r);
  x.erase(x.find_last_not_of(' ') + 1);
  return x;
}

TEST(SolutionTable, HostFlavourLabelsAndScaledStandardErrors) {
  Communication comm;
  ct_reset(comm, false);
  const Solutions s = solutions(1);
  const std::vector<Solution_block> b = blocks();
  Error_handler errh;
  Output_table t;
  l_aidrpt_slnform_dump(errh, comm, {.blocks = b, .soln = s.soln, .columns = 1, .first_equation = 2, .se = s.se,
                                     .se_scale = 2.0},
                        t);
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(t.irow, 7);
  EXPECT_EQ(t.cinfo.ncol, 3);
  const std::vector<std::string> labels{"mu", "A_a", "A_b", "A_c", "B_a", "B_b", "B_c"};
  for (i64 r = 1; r <= 7; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(text(t, 1, r), labels[static_cast<std::size_t>(r - 1)]);
    EXPECT_DOUBLE_EQ(t.real_col(1, r), 10.0 * static_cast<double>(r + 1));
    EXPECT_DOUBLE_EQ(t.real_col(2, r), 2.0 * 0.5 * static_cast<double>(r + 1));
  }
}

TEST(SolutionTable, DirectiveFlavourExtraColumnsAndSubmodels) {
  Communication comm;
  ct_reset(comm, true);
  const Solutions s = solutions(3);
  const std::vector<Solution_block> b = blocks();
  Error_handler errh;
  Output_table t;
  // Submodel 1 only: the block of submodel 2 gives no rows but still moves
  // the equation position.
  l_aidrpt_slnform_dump(errh, comm, {.blocks = b, .soln = s.soln, .columns = 3, .first_equation = 2, .se = s.se,
                                     .current_submodel = 1, .all_submodels = false},
                        t);
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(t.irow, 4);
  EXPECT_EQ(t.cinfo.ncol, 6);
  // Term and level in their own columns.
  EXPECT_EQ(text(t, 1, 2), "B");
  EXPECT_EQ(text(t, 2, 2), "a");
  // Equation 7 has a column-3 value of 0: AOMstat 0.
  EXPECT_DOUBLE_EQ(t.real_col(3, 3), 7.0);
  EXPECT_DOUBLE_EQ(t.real_col(4, 3), 0.0);
  // Rows 2-4 are equations 6-8 (A's equations 3-5 are passed over); row 1,
  // equation 2, has GiEffect 2 and AOMstat 2 / sqrt(4).
  EXPECT_DOUBLE_EQ(t.real_col(1, 2), 60.0);
  EXPECT_DOUBLE_EQ(t.real_col(3, 2), 6.0);
  EXPECT_DOUBLE_EQ(t.real_col(4, 2), 3.0);
  EXPECT_DOUBLE_EQ(t.real_col(4, 1), 1.0);
}

TEST(SolutionTable, ASolutionArrayNarrowerThanAskedIsRefused) {
  Communication comm;
  ct_reset(comm, false);
  const std::vector<Solution_block> b = blocks();
  for (const i64 asked : {2, 3}) {
    SCOPED_TRACE(asked);
    const Solutions s = solutions(1);
    Error_handler errh;
    Output_table t;
    l_aidrpt_slnform_dump(errh, comm, {.blocks = b, .soln = s.soln, .columns = asked, .se = s.se}, t);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "expected the second dimension of SOLN array to be at least 3, size = 1");
    EXPECT_EQ(t.irow, 0);
  }
}

// An interaction of 2 x 14 effects on one variance parameter gets its
// variance report (its empirical matrix from equations 3..30, the term's
// own) before its rows, with result files on and when the pass reports the
// block at all.
TEST(SolutionTable, VarianceReportOfAnInteractionWithResultFiles) {
  struct Case {
    const char* name;
    bool files;
    std::int64_t submodel;
    std::int64_t reports;
  };
  const Case cases[] = {{"result files on", true, 1, 1},
                        {"result files off", false, 1, 0},
                        {"a block of another submodel", true, 2, 0}};
  Array2<double> soln = Array2<double>::sized(30, 1, 0.0);
  Array1<double> se = Array1<double>::sized(30, 0.1);
  for (i64 e = 3; e <= 30; ++e) soln(e, 1) = e <= 16 ? 1.0 : -2.0;
  Variance_structure_tables vs;
  vs.struc = Array2<i64>::sized(struc_rows, 1, 0);
  vs.gammas = Array1<double>::from(std::vector<double>{0.5, 4.0});
  const Ainv_mtxs known;
  const Solution_side_reports side{.vs = vs, .known = known, .parameter_scale = 1.0, .unit = 11};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Communication comm;
    ct_reset(comm, false);
    comm.output_to_file = c.files;
    const std::vector<Solution_block> b = {
        Solution_block{.name = "mu", .size = 1},
        Solution_block{.name = "A:B", .size = 28, .submodel = c.submodel, .term_class = 5, .second_code = 6,
                       .structure_code = 2, .columns = 2}};
    test::Unit_capture cap({11});
    Error_handler errh;
    Output_table t;
    l_aidrpt_slnform_dump(errh, comm, {.blocks = b, .soln = soln, .columns = 1, .first_equation = 2, .se = se,
                                       .current_submodel = 1, .all_submodels = false, .side = &side},
                          t);
    ASSERT_FALSE(errh.terminate);
    const std::vector<std::string> lines = cap.lines(11);
    i64 reports = 0;
    for (const std::string& l : lines) reports += l.find("[BLUPS]") != std::string::npos ? 1 : 0;
    EXPECT_EQ(reports, c.reports) << test::joined(lines);
    if (reports == 0) continue;
    // Column 1 holds 1, column 2 holds -2: S = (14, -28; -28, 56) / 13, a
    // correlation of -1; both columns rescale to the fitted variance 4.
    ASSERT_EQ(lines.size(), 8u);
    // (1x, g10.3): a blank, then f6.2 and four blanks; (1x, g13.5): a
    // blank, then f9.4 and four blanks.
    EXPECT_EQ(lines[2], "   1.08      -1.00    ");
    EXPECT_EQ(lines[3], "  -2.15       4.31    ");
    EXPECT_EQ(lines[6], "    4.0000    ");
    EXPECT_EQ(lines[7], "   -4.0000        4.0000    ");
  }
}

}  // namespace
}  // namespace tarvex
