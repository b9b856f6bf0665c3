// Gauss-Hermite tables and grids: normal moments (exact for polynomials of
// degree below 2q), the listed abscissae and weights, the grid layout, the
// loadings from design rows, and the rejected rule sizes.
#include "numerics/quadrature.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvex {
namespace {

TEST(Quadrature, RulesReproduceNormalMoments) {
  // E z^(2m) = (2m - 1)!! under the standard normal; odd moments vanish.
  for (const auto& [start, q] : {std::pair{1, 10}, std::pair{11, 20}}) {
    SCOPED_TRACE(q);
    double double_factorial = 1.0;
    for (int degree = 0; degree < 2 * q; ++degree) {
      double sum = 0.0, magnitude = 0.0;
      for (int i = 0; i < q; ++i) {
        const double term = quw(start + i) * std::pow(qua(start + i), degree);
        sum += term;
        magnitude += std::fabs(term);
      }
      const double expected = degree % 2 == 1 ? 0.0 : double_factorial;
      EXPECT_NEAR(sum, expected, 1e-14 * std::max(1.0, magnitude)) << degree;
      if (degree % 2 == 1) double_factorial *= degree;
    }
    for (int i = 1; i < q; ++i) EXPECT_LT(qua(start + i - 1), qua(start + i));
  }
}

TEST(Quadrature, ListedValues) {
  // The short listing cuts digits rather than rounding them: within one unit
  // of its last digit.
  EXPECT_NEAR(qua(6), 0.48493, 1e-5);
  EXPECT_NEAR(qua(10), 4.85946, 1e-5);
  EXPECT_NEAR(quw(6), 0.34464, 1e-5);
  EXPECT_NEAR(quw(10), 4.3106e-06, 1e-10);
  EXPECT_NEAR(qua(21), 0.3469642, 5e-8);
  EXPECT_NEAR(qua(30), 7.6190485, 5e-8);
  EXPECT_NEAR(quw(21), 0.2607931, 5e-8);
  EXPECT_NEAR(quw(30), 1.257801e-13, 5e-20);
}

struct Design {
  Array1<double> values;
  Array1<std::int64_t> columns;
  Array1<std::int64_t> rowstarts;
};

// Two finalised design rows: row 1 = (9 @ col 1, 0.5 @ col 2, 0.25 @ col 4),
// row 2 = (8 @ col 1, -1.5 @ col 3), then the end marker.
Design two_rows() {
  return {Array1<double>::from({9, 0.5, 0.25, 8, -1.5, 0}),
          Array1<std::int64_t>::from({1, 2, 4, 1, 3, 0}), Array1<std::int64_t>::from({0, 3})};
}

TEST(Quadrature, TwoDimensionalGrid) {
  Design d = two_rows();
  Array2<double> loadings, points;
  Array1<double> weights;
  Error_handler errh;
  quinit(errh, {.nd = 2, .ne = 2, .loadings = loadings, .ignored = 0, .values = d.values,
                .columns = d.columns, .rowstarts = d.rowstarts, .points = points,
                .weights = weights, .npoints = 100, .qpoint = 10});
  ASSERT_FALSE(errh.terminate);
  double total = 0.0;
  for (double w : weights) total += w;
  EXPECT_NEAR(total, 1.0, 1e-14);
  // The first coordinate varies fastest.
  EXPECT_EQ(points(1, 2), qua(2));
  EXPECT_EQ(points(2, 2), qua(1));
  EXPECT_EQ(points(1, 11), qua(1));
  EXPECT_EQ(points(2, 11), qua(2));
  EXPECT_EQ(weights(12), quw(2) * quw(2));
  // Loadings: column k + 1 gives loading k; the first entry of a row is skipped.
  EXPECT_EQ(loadings(1, 1), 0.5);
  EXPECT_EQ(loadings(2, 1), 0.0);  // column 3 absent from row 1 (column 4 is beyond nd + 1)
  EXPECT_EQ(loadings(1, 2), 0.0);
  EXPECT_EQ(loadings(2, 2), -1.5);
}

TEST(Quadrature, OneAndThreeDimensions) {
  Design d = two_rows();
  Array2<double> loadings, points;
  Array1<double> weights;
  Error_handler errh;
  quinit(errh, {.nd = 1, .ne = 2, .loadings = loadings, .ignored = 0, .values = d.values,
                .columns = d.columns, .rowstarts = d.rowstarts, .points = points,
                .weights = weights, .npoints = 20, .qpoint = 20});
  ASSERT_FALSE(errh.terminate);
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(points(1, i), qua(10 + i));
  quinit(errh, {.nd = 3, .ne = 2, .loadings = loadings, .ignored = 0, .values = d.values,
                .columns = d.columns, .rowstarts = d.rowstarts, .points = points,
                .weights = weights, .npoints = 1000, .qpoint = 10});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(loadings(3, 1), 0.25);
  // Point 1 + 1 + 10 + 100: second abscissa in every coordinate.
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(points(c, 112), qua(2));
  double second_moment = 0.0;
  for (int p = 1; p <= 1000; ++p) second_moment += weights(p) * points(3, p) * points(3, p);
  EXPECT_NEAR(second_moment, 1.0, 1e-13);
}

TEST(Quadrature, RejectedSizes) {
  struct Case {
    const char* name;
    std::int64_t nd, npoints, qpoint;
    const char* message;
  } const cases[] = {
      {"grid size not qpoint^nd", 2, 90, 10, "issue occurred setting up quadrature points"},
      {"four dimensions", 4, 10000, 10, "issue occurred setting up quadrature points"},
      {"a multiple of 5 without a rule", 1, 15, 15,
       "qpoint = 15, expected 10 or 20 when setting up quadrature points"},
      {"a multiple of 5 that would read past the table", 1, 30, 30,
       "qpoint = 30, expected 10 or 20 when setting up quadrature points"},
      {"not a multiple of 5", 1, 7, 7,
       "qpoint = 7, expected 10 or 20 when setting up quadrature points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Design d = two_rows();
    Array2<double> loadings, points;
    Array1<double> weights;
    Error_handler errh;
    quinit(errh, {.nd = c.nd, .ne = 2, .loadings = loadings, .ignored = 0, .values = d.values,
                  .columns = d.columns, .rowstarts = d.rowstarts, .points = points,
                  .weights = weights, .npoints = c.npoints, .qpoint = c.qpoint});
    EXPECT_TRUE(errh.terminate);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, c.message);
    EXPECT_EQ(errh.message(1).etype, etype_error);
    EXPECT_FALSE(points.allocated());
  }
}

}  // namespace
}  // namespace tarvex
