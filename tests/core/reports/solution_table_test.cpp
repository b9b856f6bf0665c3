// The solutions table: its columns in the host and the directive flavour,
// the labels of levels, the scale of the standard errors, the extra
// columns with their AOM statistic, blocks of another submodel and the
// refusal of a solution array narrower than asked for.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "reports/solution_table.hpp"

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

}  // namespace
}  // namespace tarvex
