// The stratum decomposition of a balanced one-way layout (a groups of k):
// the strata are the between-group mean square, E1 = s2 + k s2_g with a - 1
// degrees of freedom, and the within-group one, E0 = s2 with a(k - 1). The
// variance matrix of the estimates is the inverse of their information,
// formed here in closed form; the table must give back E1, E0, their
// degrees of freedom and the coefficients (k, 1) and (0, 1) — whether the
// estimates are given on the natural scale, as ratios to the residual
// variance, or large enough to be rescaled inside.
#include "reports/stratum_variance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "output_tables/output_table_type.hpp"

namespace tarvex {
namespace {

struct Case {
  const char* name;
  double a, k, group, residual;
  bool ratios;
};

TEST(StratumVariance, BalancedOneWayGivesTheTwoMeanSquareStrata) {
  for (const Case& c : {Case{"natural scale", 6, 4, 1.5, 0.8, false}, Case{"ratios to the scale", 6, 4, 1.5, 0.8, true},
                        Case{"large variances", 3, 2, 100.0, 50.0, true}}) {
    SCOPED_TRACE(c.name);
    const double E1 = c.residual + c.k * c.group, E0 = c.residual;
    // Information of (s2_g, s2) and its inverse.
    const double i11 = 0.5 * (c.a - 1) * c.k * c.k / (E1 * E1), i21 = 0.5 * (c.a - 1) * c.k / (E1 * E1);
    const double i22 = 0.5 * ((c.a - 1) / (E1 * E1) + c.a * (c.k - 1) / (E0 * E0));
    const double det = i11 * i22 - i21 * i21;
    double w11 = i22 / det, w21 = -i21 / det, w22 = i11 / det;
    Array1<double> theta = Array1<double>::sized(2, 0.0);
    double s = 1.0;
    theta(1) = c.group;
    theta(2) = c.residual;
    if (c.ratios) {
      // (gamma, s2) = (s2_g / s2, s2): W carried back by the first-order rule.
      s = c.residual;
      const double g = c.group / s;
      const double j11 = 1.0 / s, j12 = -g / s;  // d gamma / d(s2_g, s2)
      const double n11 = j11 * j11 * w11 + 2.0 * j11 * j12 * w21 + j12 * j12 * w22;
      const double n21 = j11 * w21 + j12 * w22;
      w11 = n11;
      w21 = n21;
      theta(1) = g;
      theta(2) = 1.0;
    }
    if (c.a == 3) {
      ASSERT_GT(c.ratios ? w22 : w11, 1000.0);
    }
    Array1<double> W = Array1<double>::sized(3, 0.0);
    W(1) = w11;
    W(2) = w21;
    W(3) = w22;
    const std::vector<std::string> names{"group", "Residual"};
    Error_handler errh;
    Output_table_store store;
    l_stratumv(errh, store, {.W = &W, .theta = &theta, .s = s, .names = &names});
    ASSERT_FALSE(errh.terminate);
    const std::int64_t id = otst_find_table(store, "TABLE_STRATVAR");
    ASSERT_NE(id, 0);
    const Output_table& t = store.table(id);
    // Real columns: DF, VAR, COEFF_1, COEFF_2; rows: the strata.
    const double expected[2][4] = {{c.a - 1, E1, c.k, 1.0}, {c.a * (c.k - 1), E0, 0.0, 1.0}};
    for (int r = 0; r < 2; ++r)
      for (int col = 0; col < 4; ++col) {
        SCOPED_TRACE(std::to_string(r) + "," + std::to_string(col));
        const double want = expected[r][col];
        EXPECT_NEAR(t.real_col(col + 1, r + 1), want, 1e-9 * std::max(1.0, std::abs(want)));
      }
    EXPECT_EQ(t.string_col(1).at(2), "Residual Variance");
  }
}

}  // namespace
}  // namespace tarvex
