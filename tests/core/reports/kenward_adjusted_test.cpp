// The bias-adjusted fixed-effect variance matrix from second differences,
// against the dense formula Phi + 2 Phi {sum W_ij (Q_ij - P_i Phi P_j)} Phi
// on the natural scale, for a model given on the ratio scale (variance
// ratios and the residual scale) and, where V is not linear in a parameter
// (a correlation), against the same sum with the second-derivative term
// R_ij = X'V^-1 V_ij V^-1 X kept in the form that second differences give:
// Phi_A = Phi - sum W_ij d2(Phi)/dv_i dv_j
//       = Phi + 2 Phi {sum W_ij (Q_ij - P_i Phi P_j - R_ij / 2)} Phi
// (the small-sample literature writes R_ij / 4; for variance components
// R_ij = 0 and the two agree).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dense_support.hpp"
#include "numerics/packed_storage.hpp"
#include "reports/kenward_adjusted.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

constexpr std::size_t n_records = 14;

// X: mean, a two-level factor and a covariate; two random factors (4 and
// 5 levels); the second factor's levels are correlated with correlation rho
// between neighbouring levels (AR(1) over the levels) when `rho` is used.
struct Model {
  Mat X, Z1, Z2;
  Mat ar(double rho) const {
    Mat c = test::zeros(5, 5);
    for (std::size_t i = 0; i < 5; ++i)
      for (std::size_t j = 0; j < 5; ++j) c[i][j] = std::pow(rho, std::abs(double(i) - double(j)));
    return c;
  }
  Mat dar(double rho) const {
    Mat c = test::zeros(5, 5);
    for (std::size_t i = 0; i < 5; ++i)
      for (std::size_t j = 0; j < 5; ++j) {
        const double k = std::abs(double(i) - double(j));
        c[i][j] = k == 0.0 ? 0.0 : k * std::pow(rho, k - 1.0);
      }
    return c;
  }
  Mat d2ar(double rho) const {
    Mat c = test::zeros(5, 5);
    for (std::size_t i = 0; i < 5; ++i)
      for (std::size_t j = 0; j < 5; ++j) {
        const double k = std::abs(double(i) - double(j));
        c[i][j] = k < 2.0 ? 0.0 : k * (k - 1.0) * std::pow(rho, k - 2.0);
      }
    return c;
  }
  Mat zcz(const Mat& c) const { return test::mul(test::mul(Z2, c), test::transpose(Z2)); }
  // V on the natural scale: v1 Z1Z1' + v2 Z2 C(rho) Z2' + v3 I.
  Mat V(double v1, double v2, double rho, double v3) const {
    Mat v = test::add(test::mul(Z1, test::transpose(Z1)), test::identity(n_records), 0.0);
    for (auto& row : v)
      for (double& x : row) x *= v1;
    v = test::add(v, zcz(ar(rho)), v2);
    return test::add(v, test::identity(n_records), v3);
  }
  Mat phi(const Mat& v) const {
    return test::inverse(test::mul(test::mul(test::transpose(X), test::inverse(v)), X));
  }
};

Model model() {
  std::mt19937_64 gen(77);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Model m;
  m.X = test::zeros(n_records, 0);
  m.Z1 = test::zeros(n_records, 4);
  m.Z2 = test::zeros(n_records, 5);
  for (std::size_t r = 0; r < n_records; ++r) {
    m.X[r] = {1.0, r % 3 == 0 ? 1.0 : 0.0, 4.0 * u(gen)};
    m.Z1[r][r % 4] = 1.0;
    m.Z2[r][static_cast<std::size_t>(5.0 * u(gen))] = 1.0;
  }
  return m;
}

struct Case {
  const char* name;
  bool correlation;  // the second random factor carries an AR(1) correlation parameter
};

TEST(KenwardAdjusted, SecondDifferencesGiveTheAdjustedMatrix) {
  const Model m = model();
  const double s = 1.7, g1 = 0.6, g2 = 0.9, rho = 0.45;
  for (const Case& c : {Case{"variance components", false}, Case{"with a correlation", true}}) {
    SCOPED_TRACE(c.name);
    const i64 q = c.correlation ? 4 : 3;
    // The model's parameters: ratios g1, g2, [rho], and the residual scale
    // (its own entry 1, its value s); W on that scale (any SPD matrix).
    std::vector<double> values{g1, g2};
    if (c.correlation) values.push_back(rho);
    values.push_back(1.0);
    Mat Wt = test::zeros(static_cast<std::size_t>(q), static_cast<std::size_t>(q));
    for (i64 i = 0; i < q; ++i)
      for (i64 j = 0; j < q; ++j) Wt[i][j] = (i == j ? 0.05 + 0.02 * double(i) : 0.004 * double(i + j + 1) / 4.0);
    Array1<double> theta = Array1<double>::sized(q, 0.0), power = Array1<double>::sized(q, 1.0);
    Array1<i64> varies = Array1<i64>::sized(q, 1);
    for (i64 k = 1; k <= q; ++k) theta(k) = values[static_cast<std::size_t>(k - 1)];
    if (c.correlation) power(3) = kenward_scale_power_none;
    const i64 p = 3, n = p + 1, len = n * (n + 1) / 2;
    // The evaluator: the fixed-effect matrix per unit of scale at ratios.
    auto evaluate = [&](Error_handler&, const Array1<double>& v, Array1<double>& out) {
      const double r = c.correlation ? v(3) : rho;
      const Mat phi = m.phi(m.V(v(1), v(2), c.correlation ? r : 0.0, 1.0));
      const Array1<double> packed = test::pack(phi, 1);
      for (i64 e = 1; e <= len; ++e) out(e) = packed(e);
      return true;
    };
    Array1<double> adjusted(1, len, 0.0);
    const Array1<double> Wp = test::pack(Wt);
    Error_handler errh;
    kenward_adjusted_matrix(errh, {.n = n, .q = q, .theta = &theta, .power = &power, .varies = &varies,
                                   .residual_column = q, .s = s, .W = &Wp, .evaluate = evaluate,
                                   .adjusted = &adjusted});
    ASSERT_FALSE(errh.terminate);
    // The dense reference on the natural scale v = (s g1, s g2, [rho], s).
    const double r = c.correlation ? rho : 0.0;
    const Mat V = m.V(s * g1, s * g2, r, s);
    const Mat Vi = test::inverse(V);
    const Mat phi = m.phi(V);
    std::vector<Mat> Vd{test::mul(m.Z1, test::transpose(m.Z1)), m.zcz(m.ar(r))};
    if (c.correlation) Vd.push_back(m.zcz(m.dar(r)));
    Vd.push_back(test::identity(n_records));
    if (c.correlation)
      for (auto& row : Vd[2])
        for (double& x : row) x *= s * g2;  // dV/drho = v2 Z2 C'(rho) Z2'
    // J = dv/dtheta and W_v = J W J'.
    Mat J = test::zeros(static_cast<std::size_t>(q), static_cast<std::size_t>(q));
    J[0][0] = s;
    J[1][1] = s;
    J[0][static_cast<std::size_t>(q - 1)] = g1;
    J[1][static_cast<std::size_t>(q - 1)] = g2;
    if (c.correlation) J[2][2] = 1.0;
    J[static_cast<std::size_t>(q - 1)][static_cast<std::size_t>(q - 1)] = 1.0;
    const Mat Wv = test::mul(test::mul(J, Wt), test::transpose(J));
    const Mat Xt = test::transpose(m.X);
    std::vector<Mat> P;
    for (const Mat& d : Vd) P.push_back(test::mul(test::mul(test::mul(Xt, Vi), d), test::mul(Vi, m.X)));
    Mat inner = test::zeros(p, p);
    for (std::size_t i = 0; i < Vd.size(); ++i)
      for (std::size_t j = 0; j < Vd.size(); ++j) {
        const Mat Q = test::mul(test::mul(test::mul(Xt, Vi), test::mul(Vd[i], Vi)), test::mul(Vd[j], test::mul(Vi, m.X)));
        Mat term = test::add(Q, test::mul(test::mul(P[i], phi), P[j]), -1.0);
        if (c.correlation && ((i == 2 && j == 1) || (i == 1 && j == 2) || (i == 2 && j == 2))) {
          // V_ij: d2V/drho dv2 = Z2 C' Z2', d2V/drho2 = v2 Z2 C'' Z2'; the
          // second differences take R_ij with weight -1/2 (see the top).
          Mat vij = i == j ? m.zcz(m.d2ar(r)) : m.zcz(m.dar(r));
          if (i == j)
            for (auto& row : vij)
              for (double& x : row) x *= s * g2;
          const Mat R = test::mul(test::mul(test::mul(Xt, Vi), vij), test::mul(Vi, m.X));
          term = test::add(term, R, -0.5);
        }
        inner = test::add(inner, term, Wv[i][j]);
      }
    const Mat phiA = test::add(phi, test::mul(test::mul(phi, inner), phi), 2.0);
    double largest = 0.0, change = 0.0;
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        largest = std::max(largest, std::abs(phiA[i][j]));
        change = std::max(change, std::abs(phiA[i][j] - phi[i][j]));
      }
    ASSERT_GT(change, 1e-3 * largest);
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        EXPECT_NEAR(adjusted(packed_lower(static_cast<i64>(i) + 2, static_cast<i64>(j) + 2)) * s, phiA[i][j],
                    1e-6 * change)
            << i << "," << j;
  }
}

}  // namespace
}  // namespace tarvex
