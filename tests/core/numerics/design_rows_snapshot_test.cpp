// Snapshots of design rows: a snapshot holds its rows bit for bit, and any
// change a later pass could see (a value, even only its sign bit, a column,
// an entry moved to the next row, a row outside the entries, other rows)
// makes the rows no longer its own, whether the rows lie one after another
// in the entries or not.
#include "numerics/design_rows_snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Rows of (column, value) entries stored one after another, with the end marker.
Design_mtx design_of(const std::vector<std::vector<std::pair<i64, double>>>& rows) {
  Design_mtx d;
  std::vector<i64> c, start;
  std::vector<double> v;
  for (const auto& row : rows) {
    start.push_back(static_cast<i64>(c.size()));
    for (const auto& [col, val] : row) {
      c.push_back(col);
      v.push_back(val);
    }
  }
  d.nentries = static_cast<i64>(c.size());
  c.push_back(0);
  v.push_back(0.0);
  d.columns = Array1<i64>::from(c);
  d.values = Array1<double>::from(v);
  d.row_start = Array1<i64>::from(start);
  d.is_setup = d.is_finalised = true;
  return d;
}

const std::vector<std::vector<std::pair<i64, double>>> kRows = {
    {{1, 2.5}, {2, 1.0}}, {}, {{1, -1.0}, {3, 4.0}, {6, 0.0}}, {{1, 0.5}, {2, 1.0}, {4, 2.0}}, {{1, 3.0}}};

TEST(DesignRowsSnapshot, HoldsItsRowsAndSeesEveryChange) {
  struct Change {
    const char* name;
    std::function<void(Design_mtx&)> apply;
    bool still_held;
  };
  const Change changes[] = {
      {"none", [](Design_mtx&) {}, true},
      {"a row before the snapshot's", [](Design_mtx& d) { d.values(1) = 9.0; }, true},
      {"the entries after the rows", [](Design_mtx& d) { d.columns(d.nentries + 1) = 7; }, true},
      {"a value by one unit in the last place", [](Design_mtx& d) { d.values(4) = 4.0000000000000009; }, false},
      {"a value's sign bit alone", [](Design_mtx& d) { d.values(5) = -0.0; }, false},
      {"a column", [](Design_mtx& d) { d.columns(7) = 3; }, false},
      {"a column's bits above the 32nd alone", [](Design_mtx& d) { d.columns(7) += i64{1} << 32; }, false},
      {"an entry moved to the next row", [](Design_mtx& d) { d.row_start(5) -= 1; }, false},
      {"a row given the entry before it", [](Design_mtx& d) { d.row_start(3) -= 1; }, false},
      {"the last entry dropped", [](Design_mtx& d) { d.nentries -= 1; }, false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Design_mtx d = design_of(kRows);
    Design_rows_snapshot s;
    ASSERT_TRUE(dmt_snapshot_rows(d, 2, 4, s));  // rows 2..5, the first of them empty
    c.apply(d);
    EXPECT_EQ(dmt_rows_as_snapshot(d, 2, 4, s), c.still_held);
  }
  Design_mtx d = design_of(kRows);
  Design_rows_snapshot s;
  ASSERT_TRUE(dmt_snapshot_rows(d, 2, 4, s));
  EXPECT_FALSE(dmt_rows_as_snapshot(d, 1, 4, s)) << "other rows";
  EXPECT_FALSE(dmt_rows_as_snapshot(d, 2, 3, s)) << "fewer rows";
}

// The copy holds columns and row lengths in 32 bits: rows with a column
// that does not fit are not copied (nothing is kept of them), and rows
// beside them still are.
TEST(DesignRowsSnapshot, RowsWithAColumnBeyond32BitsAreNotCopied) {
  for (const i64 column : {i64{1} << 31, -(i64{1} << 31) - 1, i64{5} << 32}) {
    SCOPED_TRACE(column);
    Design_mtx d = design_of(kRows);
    d.columns(7) = column;  // row 4's second entry
    Design_rows_snapshot s;
    EXPECT_FALSE(dmt_snapshot_rows(d, 2, 4, s));
    EXPECT_EQ(s.rows, nullptr);
    ASSERT_TRUE(dmt_snapshot_rows(d, 2, 2, s)) << "rows 2 and 3";
    EXPECT_TRUE(dmt_rows_as_snapshot(d, 2, 2, s));
  }
}

// Rows whose entries do not follow one another (a row start below the one
// before it reads as an empty row, and the next row then starts inside the
// rows before): compared row by row, the snapshot holds and a change in any
// of the rows is seen.
TEST(DesignRowsSnapshot, RowsApartInTheEntriesAreComparedRowByRow) {
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "as kept");
    Design_mtx d = design_of({{{1, 1.0}, {2, 2.0}}, {{1, 3.0}, {4, 5.0}}, {{1, 6.0}, {2, 7.0}}, {{1, 8.0}}});
    // Starts 0, 4, 2, 6: row 1 reads entries 1..4, row 2 none, row 3 entries 3..6.
    std::swap(d.row_start(2), d.row_start(3));
    Design_rows_snapshot s;
    ASSERT_TRUE(dmt_snapshot_rows(d, 1, 3, s));
    EXPECT_EQ(std::vector<double>(s.rows->values.begin(), s.rows->values.end()),
              (std::vector<double>{1.0, 2.0, 3.0, 5.0, 3.0, 5.0, 6.0, 7.0}));
    if (change) d.values(6) = 7.5;  // row 3's last entry
    EXPECT_EQ(dmt_rows_as_snapshot(d, 1, 3, s), !change);
  }
}

// A second keeper of the same rows shares the first one's copy; where the
// first holds other rows, or rows that have changed since, it makes its own,
// and the first keeper's copy stays as it was.
TEST(DesignRowsSnapshot, ASecondKeeperSharesACopyOnlyOfTheSameRows) {
  Design_mtx d = design_of(kRows);
  Design_rows_snapshot first;
  ASSERT_TRUE(dmt_snapshot_rows(d, 2, 4, first));
  {
    Design_rows_snapshot second;
    ASSERT_TRUE(dmt_snapshot_rows_sharing(d, 2, 4, &first, second));
    EXPECT_EQ(second.rows, first.rows) << "the same rows: one copy";
    EXPECT_TRUE(dmt_rows_as_snapshot(d, 2, 4, second));
  }
  struct Case {
    const char* name;
    i64 first_row, n_rows;
    bool change;
  };
  for (const Case& c : {Case{"no first keeper", 0, 0, false}, Case{"other rows", 1, 4, false},
                        Case{"the rows changed since", 2, 4, true}}) {
    SCOPED_TRACE(c.name);
    Design_mtx now = design_of(kRows);
    if (c.change) now.values(4) = -4.0;  // row 3's second entry
    Design_rows_snapshot second;
    ASSERT_TRUE(dmt_snapshot_rows_sharing(now, c.first_row == 0 ? 2 : c.first_row, 4,
                                          c.first_row == 0 ? nullptr : &first, second));
    EXPECT_NE(second.rows, first.rows);
    EXPECT_TRUE(dmt_rows_as_snapshot(now, c.first_row == 0 ? 2 : c.first_row, 4, second));
    EXPECT_TRUE(dmt_rows_as_snapshot(d, 2, 4, first)) << "the first keeper's copy is unchanged";
    EXPECT_EQ(dmt_rows_as_snapshot(now, 2, 4, first), !c.change);
  }
}

}  // namespace
}  // namespace tarvex
