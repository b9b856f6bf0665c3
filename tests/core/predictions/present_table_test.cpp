// A statement's present lists, written out by hand: three present factors
// A (3 levels), B (2) and C (2) with A classified at levels 1 and 3, A and
// B in the first list and C in the second. The layout (strides, sizes,
// the classified factor), the stepping of each list through the
// combinations that occur, and the weighted cells, whose weights at each
// level of A are the equal shares of the combinations present there.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "predictions/present_table.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Statement 1 over base factors 1 (A, factor 11), 2 (B, 12) and 3 (C, 13);
// A's values 1 and 3 are at PVALS(1) and (2).
Prediction_requests present_statement() {
  Prediction_requests r;
  r.npstmt = 1;
  r.nbasef = 3;
  r.nptabl.allocate(1, nptabl_rows, 1, 1, 0);
  r.pftab.allocate(1, pftab_rows, 1, 6, 0);
  r.pvals.allocate(1, 2);
  r.pvals(1) = 1.0;
  r.pvals(2) = 3.0;
  r.lpvals = 3;
  const i64 a = 4, b = 5, c = 6;  // statement 1's columns
  r.pftab(pft_factor, a) = 11;
  r.pftab(pft_key, a) = 1;
  r.pftab(pft_count, a) = 2;
  r.pftab(pft_average, a) = -1;
  r.pftab(pft_average, b) = -2;
  r.pftab(pft_average, c) = -101;
  for (i64 s = 1; s <= 3; ++s) r.pftab(pft_order, 3 + s) = s;
  return r;
}

// The table: A slowest, C fastest (strides 4, 2, 1); the combinations
// (A, B, C) that occur, with their records.
Present_table present_combinations() {
  Present_table t;
  t.factors = {{.base = 1, .levels = 3, .offset = 0, .stride = 4},
               {.base = 2, .levels = 2, .offset = 3, .stride = 2},
               {.base = 3, .levels = 2, .offset = 5, .stride = 1}};
  t.cells = 12;
  const auto key = [](i64 a, i64 b, i64 c) { return 1 + (a - 1) * 4 + (b - 1) * 2 + (c - 1); };
  t.pairs = {{key(1, 1, 1), 2}, {key(1, 2, 1), 1}, {key(2, 1, 2), 3}, {key(3, 1, 1), 1}, {key(3, 2, 1), 1},
             {key(3, 2, 2), 4}};
  return t;
}

TEST(PresentTable, ListsAreLaidOutAndSteppedThroughTheCombinationsPresent) {
  const Prediction_requests r = present_statement();
  const Present_table t = present_combinations();
  Error_handler errh;
  Present_layout layout;
  std::string refused;
  ASSERT_TRUE(setpres6(errh, r, 1, t, layout, refused)) << refused;
  EXPECT_EQ(errh.count, 0);
  ASSERT_EQ(layout.members.size(), 3u);
  // (list, classified, stride): within each list the last member fastest.
  const std::vector<std::tuple<int, bool, i64>> want = {{1, true, 2}, {1, false, 1}, {2, false, 1}};
  for (std::size_t q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    EXPECT_EQ(layout.members[q].list, std::get<0>(want[q]));
    EXPECT_EQ(layout.members[q].classified, std::get<1>(want[q]));
    EXPECT_EQ(layout.members[q].stride, std::get<2>(want[q]));
  }
  EXPECT_EQ(layout.size[0], 2);
  EXPECT_EQ(layout.size[1], 1);
  EXPECT_EQ(layout.columns, 2);
  EXPECT_EQ(layout.classified, std::vector<i64>{1});

  // The first list's combinations at A's levels: (1,1), (1,2), (3,1), (3,2)
  // have keys 1, 2, 5 and 6; A's level 3 is its second column.
  const std::vector<i64> keys = {1, 2, 5, 6};
  const std::vector<std::pair<std::vector<i64>, i64>> steps = {{{1, 1}, 0}, {{1, 2}, 0}, {{3, 1}, 1}, {{3, 2}, 1}};
  i64 position = 0, index = -1;
  std::vector<i64> levels;
  for (const auto& [want_levels, want_index] : steps) {
    ASSERT_TRUE(setdvecp(layout, 1, keys, position, levels, index));
    EXPECT_EQ(levels, want_levels);
    EXPECT_EQ(index, want_index);
  }
  EXPECT_FALSE(setdvecp(layout, 1, keys, position, levels, index));

  // The cells: each first-list combination with each of C's levels present
  // (1 and 2), weight 1 / (2 combinations at A's level x 2 of C).
  Present_statement cells;
  ASSERT_TRUE(present_statement_cells(errh, r, 1, t, cells, refused)) << refused;
  ASSERT_EQ(cells.cells.size(), 8u);
  EXPECT_EQ(cells.columns, 2);
  i64 k = 0;
  for (const auto& [ab, column] : steps)
    for (const i64 c : {1, 2}) {
      SCOPED_TRACE(k);
      const Present_cell& cell = cells.cells[static_cast<std::size_t>(k++)];
      const std::vector<std::pair<i64, double>> want_levels = {
          {1, static_cast<double>(ab[0])}, {2, static_cast<double>(ab[1])}, {3, static_cast<double>(c)}};
      EXPECT_EQ(cell.levels, want_levels);
      EXPECT_EQ(cell.index, column);
      EXPECT_DOUBLE_EQ(cell.weight, 0.25);
    }
}

// A present factor that the statement also lists as parallel is reported;
// the layout is still made.
TEST(PresentTable, APresentFactorInTheParallelListIsReported) {
  Prediction_requests r = present_statement();
  r.pftab(pft_parallel, 6) = -1;
  Error_handler errh;
  Present_layout layout;
  std::string refused;
  EXPECT_TRUE(setpres6(errh, r, 1, present_combinations(), layout, refused));
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "present and parallel lists clash (3, 3)");
  EXPECT_EQ(errh.message(1).etype, etype_error);
  EXPECT_EQ(layout.columns, 2);
}

}  // namespace
}  // namespace tarvex
