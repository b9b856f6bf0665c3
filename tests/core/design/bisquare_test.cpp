// Bisquare spatial basis: the grid of a 10 x 7 layout (84 functions) with
// its whole residual-check text, the interval rule, the values at a point
// on all three grids and at arbitrary points against a direct evaluation of
// every function's bisquare kernel, and the design rows of a bis() term.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "design/bisquare.hpp"
#include "design_fixture.hpp"

namespace tarvex {
namespace {

using design_test::Fixture;
using design_test::Unit_capture;

// x over [1, 3] with mean 1.2, y over [1, 2] with mean 1.5.
Array2<double> grid_summary() {
  // Rows 1 to 3 hold minimum, mean and maximum, and each column is one coordinate. Indices start
  // at 1, and the callers pick the columns through x_column and y_column.
  Array2<double> s = Array2<double>::sized(6, 2);
  s(1, 1) = 1.0; s(2, 1) = 1.2; s(3, 1) = 3.0;
  s(1, 2) = 1.0; s(2, 2) = 1.5; s(3, 2) = 2.0;
  return s;
}

// The summed ranges, 2 + 1, over 12 intervals give step 0.25. The grid is placed so that the means
// fall on grid points: 1.2 is X point 2 and 1.5 is Y point 4. Counts run on across levels: 70,
// then 70 + 12 = 82, then 82 + 2 = 84.
TEST(Bisquare, TenBySevenGridHas84FunctionsAndItsLayout) {
  Error_handler errh;
  eht_initialise(errh);
  const Array2<double> s = grid_summary();
  Bisquare_knot_record r;
  std::int64_t total = -1;
  Unit_capture res(61);
  bisquare(errh, {.name = "bis(x,y,12)", .intervals = 12, .x_column = 1, .y_column = 2, .summary = &s,
                  .res_unit = res.unit, .total = &total, .knots = &r});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(r.nx, 10);
  EXPECT_EQ(r.ny, 7);
  EXPECT_EQ(r.n1, 70);
  EXPECT_EQ(r.n12, 82);
  EXPECT_EQ(total, 84);
  EXPECT_DOUBLE_EQ(r.step, 0.25);
  // The origin lies one step before the first point, so point i is at x0 + i * step: 0.95 for i =
  // 1 and 3.2 for i = 10.
  EXPECT_NEAR(r.x0, 0.7, 1e-12);
  EXPECT_NEAR(r.y0, 0.5, 1e-12);
  // The phases pick out the coarse grids. 1 + 8 and 10 + 8 are multiples of 9, so X has two level
  // 3 points; on Y just 4 + 5 is, which gives one.
  EXPECT_EQ(r.px, 8);
  EXPECT_EQ(r.py, 5);
  // Radii are 1.5 and 13.5 steps for levels 1 and 3, and the record keeps them squared.
  EXPECT_DOUBLE_EQ(r.r1_squared, 0.375 * 0.375);
  EXPECT_DOUBLE_EQ(r.r3_squared, 3.375 * 3.375);
  const std::string pad(57, ' ');
  const std::string expected =
      "\n"
      " Setup for model term bis(x,y,12)\n"
      " Bisquare design grid Min Mean Max of X  1.0000      1.2000      3.0000    \n"
      "  10 points:  0.95000      1.2000     ...   3.2000    \n"
      " Step 3 and Step 9 grids coincide at base grid point   1\n"
      " Bisquare design grid Min Mean Max of Y  1.0000      1.5000      2.0000    \n"
      "   7 points:  0.75000      1.0000     ...   2.2500    \n"
      " Step 3 and Step 9 grids coincide at base grid point   4\n"
      " There are therefore  70 Level 1 basis functions (10x7)\n"
      "                        12 Level 2 basis functions (4x3)\n"
      "                         2 Level 3 basis functions (2x1); Total   84\n" +
      pad + " although some may be null if there are no actual data points\n" +
      " near the grid points.  The bisquare basis function is\n" + pad +
      " (1-MAX(D2/R2,1))^2 where D2 is the squared euclidean distance\n"
      "from the data point to the grid point, and R2 is ( 0.25000    *r)^2\n" +
      pad + "and r is 1.5, 4.5 or 13.5 for level 1, 2 or 3 respectively.\n";
  EXPECT_EQ(res.text(), expected);
}

TEST(Bisquare, IntervalRule) {
  struct Case {
    std::int64_t g;
    double h;
  };
  // Requests of 5, 50 and 100 are used as they stand, while 3 and 150 become 15 and 2000 becomes
  // 20. The step is the summed range over the count used, so a request of 3 gives 3 / 15 = 0.2.
  const Case cases[] = {{2000, 20.0}, {3, 15.0}, {50, 50.0}, {150, 15.0}, {5, 5.0}, {100, 100.0}};
  const Array2<double> s = grid_summary();  // summed ranges 3
  for (const Case& c : cases) {
    SCOPED_TRACE(c.g);
    Error_handler errh;
    eht_initialise(errh);
    Bisquare_knot_record r;
    std::int64_t total = 0;
    bisquare(errh, {.name = "b", .intervals = c.g, .x_column = 1, .y_column = 2, .summary = &s, .total = &total,
                    .knots = &r});
    EXPECT_NEAR(r.step, 3.0 / c.h, 1e-12);
    EXPECT_EQ(total, r.total);
    EXPECT_GT(total, 0);
  }
}

TEST(Bisquare, MissingYColumnCodesNothing) {
  Error_handler errh;
  eht_initialise(errh);
  const Array2<double> s = grid_summary();
  Bisquare_knot_record r;
  // Both totals start at nonzero values, so the zeros expected below must have been written by the
  // call.
  r.total = 9;
  std::int64_t total = 5;
  bisquare(errh, {.name = "b", .intervals = 12, .x_column = 1, .y_column = 0, .summary = &s, .total = &total,
                  .knots = &r});
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(r.total, 0);
  // The count is asserted first because the next lines read message 1.
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "Need X and Y coords for BISQUARE function");
  EXPECT_EQ(errh.message(1).etype, etype_error);
  // Starting with one element shows that an empty grid clears the caller's vector instead of
  // leaving old values in it.
  std::vector<double> basis{1.0};
  bisqubasisfun(1.0, 1.0, basis, r);
  EXPECT_TRUE(basis.empty());
}

// Every function of the grid evaluated directly from its centre and radius.
std::vector<double> direct_basis(const Bisquare_knot_record& r, double x, double y) {
  std::vector<double> out(static_cast<std::size_t>(r.total), 0.0);
  const auto kernel = [&](double cx, double cy, double radius) {
    const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    const double r2 = radius * radius;
    // Without the cut-off the squared term would rise again beyond the radius, where the function
    // has to be zero.
    return d2 < r2 ? (1.0 - d2 / r2) * (1.0 - d2 / r2) : 0.0;
  };
  std::size_t pos = 0;
  // Y runs fastest: function (i, j) of level 1 is number (i - 1) * ny + j, so on the 10 x 7 grid
  // (2, 1) is number 8.
  for (int i = 1; i <= r.nx; ++i)
    for (int j = 1; j <= r.ny; ++j) out[pos++] = kernel(r.x0 + i * r.step, r.y0 + j * r.step, 1.5 * r.step);
  // Coarse grids: the base points whose index plus the phase is a multiple of 3 (9).
  for (const int level : {3, 9}) {
    std::vector<int> xi, yj;
    for (int i = 1; i <= r.nx; ++i)
      if ((i + r.px) % level == 0) xi.push_back(i);
    for (int j = 1; j <= r.ny; ++j)
      if ((j + r.py) % level == 0) yj.push_back(j);
    // Division rounded up gives the Y positions set aside per X point: for ny = 7 that is 3 at
    // level 2 and 1 at level 3.
    const int per_x = static_cast<int>((r.ny + level - 1) / level);
    const std::size_t base = level == 3 ? static_cast<std::size_t>(r.n1) : static_cast<std::size_t>(r.n12);
    for (const int i : xi)
      for (const int j : yj) {
        // For X point 10 and Y point 7 at level 2 this is 70 + 3 * 3 + 3 - 1 = 81, the last place
        // before level 3 begins at 82.
        const std::size_t p = base + static_cast<std::size_t>(per_x * ((i - 1) / level) + (j + level - 1) / level) - 1;
        out[p] = kernel(r.x0 + i * r.step, r.y0 + j * r.step, (level == 3 ? 4.5 : 13.5) * r.step);
      }
  }
  return out;
}

TEST(Bisquare, ValuesAgainstDirectKernels) {
  Error_handler errh;
  eht_initialise(errh);
  const Array2<double> s = grid_summary();
  Bisquare_knot_record r;
  std::int64_t total = 0;
  bisquare(errh, {.name = "b", .intervals = 12, .x_column = 1, .y_column = 2, .summary = &s, .total = &total,
                  .knots = &r});
  std::vector<double> basis;
  // On base point (1, 4): on all three grids (1 + 8 and 4 + 5 are multiples of 9).
  bisqubasisfun(r.x0 + r.step, r.y0 + 4 * r.step, basis, r);
  ASSERT_EQ(basis.size(), 84u);
  // The distance to the centre is zero on each grid, so the value is 1 three times: number 4 in
  // level 1, 70 + 2 in level 2 and 82 + 1 in level 3.
  EXPECT_NEAR(basis[4 - 1], 1.0, 1e-14);
  EXPECT_NEAR(basis[72 - 1], 1.0, 1e-14);
  EXPECT_NEAR(basis[83 - 1], 1.0, 1e-14);
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{1.3, 1.1}, {2.9, 1.95}, {1.0, 2.0}, {2.2, 1.4}}) {
    SCOPED_TRACE(x);
    bisqubasisfun(x, y, basis, r);
    const std::vector<double> ref = direct_basis(r, x, y);
    ASSERT_EQ(basis.size(), ref.size());
    for (std::size_t p = 0; p < ref.size(); ++p) EXPECT_NEAR(basis[p], ref[p], 1e-12) << "position " << p + 1;
  }
  // This point is far beyond the largest radius, 3.375. The vector still holds values from the
  // last point, so exact zeros show that they were replaced.
  bisqubasisfun(100.0, -50.0, basis, r);
  for (const double v : basis) EXPECT_EQ(v, 0.0);
}

TEST(Bisquare, DesignRowsOfABisTerm) {
  Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  const std::int64_t x = fx.variable("x", 1);
  const std::int64_t z = fx.variable("z", 1);
  const std::int64_t b = fx.factor("bis(x,z,12)", -31, 1, -31, 12, x - 1, z);
  fx.terms({b});
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 12; ++i) rows.push_back({0.5 + i, 1.0 + (i % 5) * 0.5, 1.0 + (i % 3) * 0.5});
  fx.data(rows);
  fx.univariate(y);
  aidsum(fx.errh, fx.comm, fx.core);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  // aidsum builds the grid record under the term's number, and aidsgn needs it for the rows, so
  // the two calls must keep this order.
  const Bisquare_knot_record& r = fx.core.design_rows.bisquare_knots.at(static_cast<std::size_t>(b));
  ASSERT_GT(r.total, 0);
  EXPECT_EQ(fx.core.factors.flevel(b), r.total);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  ASSERT_EQ(fx.core.design_rows.n_rows, 12);
  for (std::int64_t i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    const auto& row = rows[static_cast<std::size_t>(i - 1)];
    const std::vector<double> ref = direct_basis(r, row[1], row[2]);
    // The dense row counts from 1, with the response at 1 and the basis from 2 on, hence the
    // offset p + 2 against the zero-based reference.
    const std::vector<double> got = fx.dense_row(i, 1 + r.total);
    EXPECT_EQ(got[1], row[0]);
    for (std::size_t p = 0; p < ref.size(); ++p) EXPECT_NEAR(got[p + 2], ref[p], 1e-12);
  }
}

}  // namespace
}  // namespace tarvex
