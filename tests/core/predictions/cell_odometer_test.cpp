// The cells of a statement's table: two classified factors A (2 values)
// and B (3 values) cross with B fastest; listed as parallel, B takes A's
// place in its list and the table has three cells.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "predictions/cell_odometer.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Statement 1 over base factors 1 (A, factor 5) and 2 (B, factor 6).
Prediction_requests two_factor_statement(i64 values_a, i64 values_b, bool parallel) {
  Prediction_requests r;
  r.npstmt = 1;
  r.nbasef = 2;
  r.nptabl.allocate(1, nptabl_rows, 1, 1, 0);
  r.pftab.allocate(1, pftab_rows, 1, 4, 0);
  const i64 a = 3, b = 4;  // statement 1's columns
  r.pftab(pft_factor, a) = 5;
  r.pftab(pft_factor, b) = 6;
  r.pftab(pft_count, a) = values_a;
  r.pftab(pft_count, b) = values_b;
  r.pftab(pft_order, a) = 1;
  r.pftab(pft_order, b) = 2;
  if (parallel) {
    r.nptabl(npt_parallel_first, 1) = 1;
    r.pftab(pft_parallel, a) = 1;
    r.pftab(pft_parallel, b) = -1;
  }
  return r;
}

TEST(CellOdometer, CrossedFactorsStepTheLastFastestAndParallelOnesTogether) {
  struct Case {
    const char* what;
    Prediction_requests r;
    std::vector<std::pair<i64, i64>> cells;  // (A's place, B's place) from 0
  };
  const Case cases[] = {
      {"crossed", two_factor_statement(2, 3, false), {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
      {"parallel", two_factor_statement(3, 3, true), {{0, 0}, {1, 1}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cell_odometer od = cell_odometer(c.r, 1);
    ASSERT_EQ(od.cells(), static_cast<i64>(c.cells.size()));
    for (std::size_t k = 0; k < c.cells.size(); ++k) {
      EXPECT_EQ(od.position(1), c.cells[k].first) << k;
      EXPECT_EQ(od.position(2), c.cells[k].second) << k;
      EXPECT_EQ(od.advance(), k + 1 < c.cells.size()) << k;
    }
    // Past the last cell the counters are back at the first.
    EXPECT_EQ(od.position(1), 0);
    EXPECT_EQ(od.position(2), 0);
  }
  // A factor left out of the steps (a present factor) takes no place.
  const Cell_odometer od = cell_odometer(two_factor_statement(2, 3, false), 1, [](i64 m) { return m == 1; });
  EXPECT_EQ(od.cells(), 3);
  EXPECT_EQ(od.position(1), -1);
}

}  // namespace
}  // namespace tarvex
