// Design rows put into a new order, singly and in groups.
#include "numerics/dmt_permute_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Rows put into a new order, singly and in groups (traits of a record move
// together); rows after the groups keep their places; a bad order is refused
// and leaves the rows as they were.
TEST(DmtPermuteRows, GroupsMoveTogether) {
  const auto make = [](Design_mtx& d, Error_handler& errh) {
    dmt_setup(errh, d, 5, 4);
    for (i64 r = 1; r <= 5; ++r) {
      d.row_start(r) = d.nentries;
      for (i64 k = 1; k <= r % 3 + 1; ++k) dmt_set_column(errh, d, 10.0 * r + k, k, 0);
    }
    dmt_finalise(d);
  };
  const auto row = [](const Design_mtx& d, i64 r, i64 nrow) {
    std::vector<double> v;
    const i64 end = r < nrow ? d.row_start(r + 1) : d.nentries;
    for (i64 e = d.row_start(r) + 1; e <= end; ++e) v.push_back(d.values(e) * 100 + static_cast<double>(d.columns(e)));
    return v;
  };
  Error_handler errh;
  Design_mtx before;
  make(before, errh);
  {
    Design_mtx d;
    make(d, errh);
    dmt_permute_rows(errh, d, Array1<i64>::from({3, 1, 4, 2}), 1);
    ASSERT_FALSE(errh.terminate);
    const i64 from[5] = {3, 1, 4, 2, 5};
    for (i64 r = 1; r <= 5; ++r) EXPECT_EQ(row(d, r, 5), row(before, from[r - 1], 5)) << r;
    EXPECT_EQ(d.columns(d.nentries + 1), 0);
  }
  {
    Design_mtx d;
    make(d, errh);
    dmt_permute_rows(errh, d, Array1<i64>::from({2, 1}), 2);
    const i64 from[5] = {3, 4, 1, 2, 5};
    for (i64 r = 1; r <= 5; ++r) EXPECT_EQ(row(d, r, 5), row(before, from[r - 1], 5)) << r;
  }
  {
    Design_mtx d;
    make(d, errh);
    Error_handler bad;
    dmt_permute_rows(bad, d, Array1<i64>::from({1, 1, 2}), 1);
    EXPECT_EQ(bad.count, 1);
    for (i64 r = 1; r <= 5; ++r) EXPECT_EQ(row(d, r, 5), row(before, r, 5)) << r;
  }
}

}  // namespace
}  // namespace tarvex
