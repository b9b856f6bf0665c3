// Predictions from a covariance of the solutions: values x'b, variances
// x'Vx and covariances within a group, laid out as the absorption lays
// them, with the left-out equations read as zero whatever the rows carry.
#include "predictions/marginal_predictions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;
using tylinklist::Linklist;

// Rows by equation: heads 1..neq, further elements after them.
Array1<Linklist> rows_of(i64 neq, const std::vector<std::vector<std::pair<i64, double>>>& by_equation) {
  std::vector<Linklist> all(static_cast<std::size_t>(neq));
  for (i64 e = 1; e <= neq; ++e) {
    const auto& row = by_equation[static_cast<std::size_t>(e - 1)];
    i64 previous = e;
    for (std::size_t k = 0; k < row.size(); ++k) {
      Linklist item{.key = row[k].first, .next = 0, .value = row[k].second};
      if (k == 0) {
        all[static_cast<std::size_t>(e - 1)] = item;
        continue;
      }
      all.push_back(item);
      all[static_cast<std::size_t>(previous - 1)].next = static_cast<i64>(all.size());
      previous = static_cast<i64>(all.size());
    }
  }
  Array1<Linklist> out = Array1<Linklist>::sized(static_cast<i64>(all.size()));
  for (std::size_t i = 0; i < all.size(); ++i) out(static_cast<i64>(i) + 1) = all[i];
  return out;
}

TEST(MarginalPredictions, ValuesVariancesAndGroupCovariancesFromTheCovariance) {
  // Equations: 1 the response, 2 a covariance factor (left out), 3..4 fixed.
  const i64 neq = 4;
  Array1<double> sol = Array1<double>::sized(neq, 0.0);
  sol(2) = 0.9;
  sol(3) = 1.5;
  sol(4) = -0.5;
  Array2<double> V = Array2<double>::sized(neq, neq, 0.0);
  const double v[3][3] = {{0.04, 0.001, 0.002}, {0.001, 0.09, -0.02}, {0.002, -0.02, 0.05}};
  for (i64 i = 2; i <= 4; ++i)
    for (i64 j = 2; j <= 4; ++j) V(i, j) = v[i - 2][j - 2];
  // Three columns: x1 = (1, 1, 0) and x2 = (1, 1, 1) in one group, and
  // x3 = (1, 0, 2) alone; every row carries 1 at the left-out equation.
  const Array1<Linklist> rows =
      rows_of(neq, {{}, {{1, 1.0}, {2, 1.0}, {3, 1.0}}, {{1, 1.0}, {2, 1.0}}, {{2, 1.0}, {3, 2.0}}});
  Array2<i64> pairs = Array2<i64>::sized(2, 3, 0);
  // Group starts 1, 1, 3; offsets of column j's covariances.
  pairs(2, 1) = 1;
  pairs(2, 2) = 1;
  pairs(2, 3) = 3;
  pairs(1, 1) = 0;   // cov(1, 1) at 1
  pairs(1, 2) = 1;   // cov(1, 2) at 2, cov(2, 2) at 3
  pairs(1, 3) = 1;   // cov(3, 3) at 4
  Array1<double> values = Array1<double>::sized(3, 0.0), cov = Array1<double>::sized(4, -1.0);
  Error_handler errh;
  ASSERT_TRUE(marginal_predictions(errh, {.rows = rows, .sol = sol, .covariance = V, .NEQ = neq, .left_out_first = 2,
                                          .left_out_last = 2, .pairs = pairs, .count = 3, .values = values,
                                          .cov = cov}));
  EXPECT_DOUBLE_EQ(values(1), 1.5);
  EXPECT_DOUBLE_EQ(values(2), 1.0);
  EXPECT_DOUBLE_EQ(values(3), -1.0);
  // x'Vx over equations 3..4 only.
  EXPECT_NEAR(cov(1), 0.09, 1e-15);
  EXPECT_NEAR(cov(2), 0.09 - 0.02, 1e-15);
  EXPECT_NEAR(cov(3), 0.09 - 0.04 + 0.05, 1e-15);
  EXPECT_NEAR(cov(4), 4.0 * 0.05, 1e-15);
}

TEST(MarginalPredictions, RowsOrCovarianceThatDoNotFitAreRefused) {
  const i64 neq = 3;
  Array1<double> sol = Array1<double>::sized(neq, 1.0);
  Array2<double> small = Array2<double>::sized(2, 2, 1.0);
  const Array1<Linklist> rows = rows_of(neq, {{}, {{1, 1.0}}, {{1, 1.0}}});
  Array2<i64> pairs = Array2<i64>::sized(2, 1, 1);
  Array1<double> values = Array1<double>::sized(1, 7.0), cov = Array1<double>::sized(1, 7.0);
  Error_handler errh;
  EXPECT_FALSE(marginal_predictions(errh, {.rows = rows, .sol = sol, .covariance = small, .NEQ = neq,
                                           .pairs = pairs, .count = 1, .values = values, .cov = cov}));
  EXPECT_EQ(values(1), 7.0);
  EXPECT_EQ(cov(1), 7.0);
}

}  // namespace
}  // namespace tarvex
