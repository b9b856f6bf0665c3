// Grid completion on its own: the keys noted, invalid positions, rows below
// 1, sections without records, a complete grid and the inserted records.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "constants.hpp"
#include "data/fillgrid.hpp"

namespace tarvex {
namespace {

// Notes records (section, row, column) in fields 1..3; returns the produced flags.
struct Grid {
  Error_handler errh;
  Array1<std::int64_t> keys;
  Array1<double> row = Array1<double>(0, 4, 0.0);
  Array1<std::int64_t> flevel = Array1<std::int64_t>::from({5, 9, 9, 1});
  std::int64_t state = 0;
  std::int64_t n = 0;
  Fillgrid_args args(std::int64_t mode) const {
    return {.records_read = n, .mode = mode, .row_width = 4, .flevel = &flevel, .row_column = 2, .column_column = 3,
            .section_column = 1};
  }
  std::int64_t note(double s, double r, double c) {
    row(0) = 1.0;
    row(1) = s;
    row(2) = r;
    row(3) = c;
    ++n;
    return fillgrid(errh, keys, row, state, args(fillgrid_note));
  }
  std::int64_t complete() { return fillgrid(errh, keys, row, state, args(fillgrid_complete)); }
  std::string last() const { return errh.count ? errh.message(errh.count).message : ""; }
};

TEST(Fillgrid, SectionsAndInsertedRecords) {
  Grid g;
  // Section 1 complete (2 x 1), section 3 missing (1, 2); section 2 unused.
  for (auto [s, r, c] : std::vector<std::array<double, 3>>{{1, 1, 1}, {1, 2, 1}, {3, 1, 1}, {3, 2, 2}, {3, 2, 1}})
    EXPECT_EQ(g.note(s, r, c), 0);
  EXPECT_EQ(g.keys(3), 3001001);
  EXPECT_EQ(g.complete(), 1);
  EXPECT_EQ(g.state, 6);
  EXPECT_EQ(g.keys(6), 3001002);
  // The inserted record: factors at level 1, variates missing, the cell's position.
  EXPECT_EQ(g.row(1), 3);
  EXPECT_EQ(g.row(2), 1);
  EXPECT_EQ(g.row(3), 2);
  EXPECT_EQ(g.row(4), r_missing);
  g.n = 6;
  EXPECT_EQ(fillgrid(g.errh, g.keys, g.row, g.state, g.args(fillgrid_next)), 0);
}

TEST(Fillgrid, CompleteGridAndInvalidPositions) {
  Grid full;
  for (double r : {1, 2})
    for (double c : {1, 2}) full.note(1, r, c);
  EXPECT_EQ(full.complete(), 0);
  EXPECT_EQ(full.state, 4);
  EXPECT_EQ(full.errh.count, 0);

  Grid zero;
  zero.note(1, 0, 1);
  zero.note(1, 1, 1);
  EXPECT_EQ(zero.complete(), 0);
  ASSERT_EQ(zero.errh.count, 2);
  EXPECT_EQ(zero.errh.message(1).message, "row index -1 or column index 0 in Section 1 is invalid");

  Grid bad;
  EXPECT_EQ(bad.note(0, 0, 0), 1);
  EXPECT_EQ(bad.last(), "invalid Spatial Grid Values at record 1[    0.,     0.,     0.]");
  EXPECT_EQ(bad.note(2001, 1, 1), 1);
  EXPECT_EQ(bad.last(), "at record 2 Either Section, Row or Column is too large for Filling out the Grid of plots, "
                        "Section = 2001, Row = 1, Column = 1");
  EXPECT_EQ(bad.note(0, 5, 1), 1);  // section 0 cannot be told from the key
  EXPECT_FALSE(bad.errh.terminate);
}

}  // namespace
}  // namespace tarvex
