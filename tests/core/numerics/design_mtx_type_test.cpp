// Design rows: set-up (capacity plus the end-marker slot, force), the three
// ways of appending, growth, adding rows, shrink with its slack, finalise.
#include "numerics/design_mtx_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The arrays are longer than the stored entries (spare capacity and the marker slot), so only the
// first nentries elements are compared; what lies after them is not part of any row.
std::vector<i64> used_columns(const Design_mtx& d) {
  return std::vector<i64>(d.columns.begin(), d.columns.begin() + d.nentries);
}
std::vector<double> used_values(const Design_mtx& d) {
  return std::vector<double>(d.values.begin(), d.values.begin() + d.nentries);
}

TEST(DmtSetup, CapacityForceAndRows) {
  Error_handler errh;
  Design_mtx d;
  dmt_setup(errh, d, 3);
  ASSERT_FALSE(errh.terminate);
  EXPECT_TRUE(d.is_setup);
  // With no capacity given the default is 100 entries, and one slot more for the marker makes 101.
  EXPECT_EQ(d.values.size(), 101);
  EXPECT_EQ(d.columns.size(), 101);
  EXPECT_EQ(d.row_start.size(), 3);
  EXPECT_EQ(d.nentries, 0);

  // Stores one entry so that the next two set-ups have something to keep or to discard.
  dmt_set_column(errh, d, 1.0, 2, 0);
  dmt_setup(errh, d, 5, 10);  // already set up: untouched
  EXPECT_EQ(d.nentries, 1);
  EXPECT_EQ(d.row_start.size(), 3);
  dmt_setup(errh, d, 5, 10, true);  // forced: everything discarded
  EXPECT_EQ(d.nentries, 0);
  EXPECT_EQ(d.values.size(), 11);
  EXPECT_EQ(d.row_start.size(), 5);
  EXPECT_TRUE(d.is_setup);
}

TEST(DmtAppend, RowsOfEachKindAndFinalise) {
  Error_handler errh;
  Design_mtx d;
  // Room for two entries only, so the eight appended below also pass through growth.
  dmt_setup(errh, d, 3, 2);
  // Row 1: an intercept and a factor level.
  d.row_start(1) = d.nentries;
  dmt_set_column(errh, d, 1.0, 1, 0);
  // The column stored is the number plus the offset: 3 + 1 = 4.
  dmt_set_column(errh, d, 1.0, 3, 1);
  // Row 2: a covariate block of three values after column offset 5.
  d.row_start(2) = d.nentries;
  const std::vector<double> block = {0.5, -1.0, 2.0};
  // Value k of the block goes to column 5 + k, here 6, 7 and 8.
  dmt_set_columns_real_wp_1d(errh, d, block, 5);
  // Row 3: the same value in columns 10..12, and nothing for first > last.
  d.row_start(3) = d.nentries;
  dmt_set_columns_real_wp_scalar(errh, d, 3.0, 2, 4, 8);
  // First 5 lies after last 4, so no entry is added and the total stays 2 + 3 + 3 = 8.
  dmt_set_columns_real_wp_scalar(errh, d, 9.0, 5, 4, 0);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(d.nentries, 8);
  EXPECT_EQ(used_columns(d), (std::vector<i64>{1, 4, 6, 7, 8, 10, 11, 12}));
  EXPECT_EQ(used_values(d), (std::vector<double>{1, 1, 0.5, -1, 2, 3, 3, 3}));
  // A row start is the count of entries before the row, so row 2 with start 2 begins at entry 3.
  EXPECT_EQ(d.row_start.vec(), (std::vector<i64>{0, 2, 5}));
  EXPECT_GE(d.values.size(), d.nentries + 1);
  EXPECT_EQ(d.values.size(), d.columns.size());

  // Quadrature rows are added after the data rows.
  dmt_add_rows(errh, d, 2);
  // Added rows start at 0, which is not yet a valid place for them; the caller sets the start
  // before appending.
  EXPECT_EQ(d.row_start.vec(), (std::vector<i64>{0, 2, 5, 0, 0}));
  d.row_start(4) = d.nentries;
  dmt_set_column(errh, d, 4.0, 1, 0);

  // A non-zero value in the marker slot shows that the 0 found afterwards is written by
  // dmt_finalise and not left over from allocation.
  d.columns(d.nentries + 1) = 77;
  dmt_finalise(d);
  EXPECT_TRUE(d.is_finalised);
  EXPECT_EQ(d.columns(d.nentries + 1), 0);
  // A later set-up does not clear the finalised flag.
  dmt_setup(errh, d, 1, 5, true);
  EXPECT_TRUE(d.is_finalised);
}

TEST(DmtAppend, GrowsByDoubling) {
  Error_handler errh;
  Design_mtx d;
  dmt_setup(errh, d, 1, 4);
  for (i64 k = 1; k <= 1000; ++k) dmt_set_column(errh, d, static_cast<double>(k), k, 0);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(d.nentries, 1000);
  for (i64 k = 1; k <= 1000; ++k) {
    ASSERT_EQ(d.columns(k), k);
    ASSERT_EQ(d.values(k), static_cast<double>(k));
  }
  // Growth may overshoot to at most twice the 1001 slots needed for 1000 entries and the marker.
  EXPECT_LE(d.values.size(), 2 * 1001);
  EXPECT_GE(d.values.size(), 1001);
}

TEST(DmtShrink, Slack) {
  struct Case {
    const char* name;
    i64 capacity;
    std::optional<i64> slack;
    i64 expected_size;
  };
  // Five entries stored; the size of `values` is capacity + 1.
  for (const auto& c : {Case{"1500 unused, default slack: cut", 1504, std::nullopt, 6},
                        Case{"1000 unused, default slack: kept", 1004, std::nullopt, 1005},
                        Case{"1001 unused: cut", 1005, std::nullopt, 6},
                        Case{"own slack", 20, 10, 6}}) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Design_mtx d;
    dmt_setup(errh, d, 1, c.capacity);
    for (i64 k = 1; k <= 5; ++k) dmt_set_column(errh, d, 1.0, k, 0);
    dmt_shrink(errh, d, c.slack);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(d.values.size(), c.expected_size);
    EXPECT_EQ(d.columns.size(), c.expected_size);
    EXPECT_EQ(used_columns(d), (std::vector<i64>{1, 2, 3, 4, 5}));
  }
}

TEST(DmtSetup, AllocationFailureLeavesItNotSetUp) {
  Error_handler errh;
  Design_mtx d;
  // 2^50 doubles would take 2^53 bytes, far more than can be allocated.
  dmt_setup(errh, d, 2, i64{1} << 50);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.terminate_code, ehc_alloc_fail);
  EXPECT_FALSE(d.is_setup);
}

TEST(DmtDump, ListsTheStoredEntriesByRow) {
  Error_handler errh;
  Design_mtx d;
  dmt_setup(errh, d, 2, 4);
  d.row_start(1) = 0;
  dmt_set_column(errh, d, 1.0, 1, 0);
  dmt_set_column(errh, d, 2.5, 3, 0);
  d.row_start(2) = d.nentries;
  dmt_set_column(errh, d, -1.0, 2, 0);
  dmt_finalise(d);
  // The capture must exist before the dump writes to unit 6.
  test::Capture_unit6 capture;
  dmt_dump(d, 6, "X");
  // Each entry line gives entry number, row, column and value; entry 3 belongs to row 2 because
  // that row's start is 2.
  EXPECT_EQ(capture.text(),
            "X ...\n"
            "NROW: 2\n"
            "LYXZ: 3\n"
            "1  1 1       1.000\n"
            "2  1 3       2.500\n"
            "3  2 2      -1.000\n"
            "... X\n");
}

}  // namespace
}  // namespace tarvex
