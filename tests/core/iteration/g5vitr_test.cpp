// One iteration on jobs set up by the real fit job: the log-likelihood, the
// residual degrees of freedom and the residual scale against plain dense
// computations of the same model; predictions absorbed by the iteration.
#include "iteration/g5vitr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../numerics/lapack_reference.hpp"
#include "fit_fixture.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using testing_dense::Dense;

std::vector<double> normal_draws(std::mt19937_64& g, int n, double sd) {
  std::normal_distribution<double> d(0.0, sd);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v) x = d(g);
  return v;
}

// The first equation of the named term.
i64 equation_of(const test::Fit_fixture& f, std::string_view term) {
  i64 e = 2;
  for (i64 t = 1; t <= f.core.terms.nfactp; ++t) {
    if (f.names(t) == term) return e;
    e += f.core.layout.term_sizes(t);
  }
  ADD_FAILURE() << "no term " << term;
  return 1;
}

// Fixed effects only: LogL = -1/2 (nu + log|X'X| + nu log(RSS/nu)) with the
// residual scale profiled, nu = n - rank(X).
TEST(G5vitr, FixedEffectsLogLikelihoodIsTheProfiledReml) {
  std::mt19937_64 g(7);
  const int n = 15;
  std::vector<double> x = normal_draws(g, n, 2.0), z = normal_draws(g, n, 1.0), e = normal_draws(g, n, 0.7);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = 3.0 + 0.5 * x[i] - 1.2 * z[i] + e[i];
  test::Fit_fixture f;
  f.run({{"y", y}, {"x", x}, {"z", z}}, R"({"response": "y", "fixed": {"terms": ["mu", "x", "z"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  Fit_state s;
  const G5vitr_model m = f.model();
  g5vitr(f.errh, m, s, f.core.integer_options, f.core.real_options, 1);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());

  // Dense reference: X = [1 x z].
  Dense xtx(3);
  std::vector<double> xty(3, 0.0);
  for (int i = 0; i < n; ++i) {
    const double row[3] = {1.0, x[i], z[i]};
    for (int a = 0; a < 3; ++a) {
      xty[a] += row[a] * y[i];
      for (int b = 0; b < 3; ++b) xtx(a + 1, b + 1) += row[a] * row[b];
    }
  }
  const Dense inv = testing_dense::lapack_symmetric_inverse(xtx);
  double yty = 0.0;
  for (double v : y) yty += v * v;
  double rss = yty;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) rss -= xty[a] * inv(a + 1, b + 1) * xty[b];
  const double logdet = testing_dense::cholesky_logdet(xtx);
  const double nu = n - 3;
  EXPECT_EQ(s.nu, n - 3);
  EXPECT_NEAR(f.core.real_options(16), rss, 1e-9 * rss);
  EXPECT_NEAR(s.sigma2, rss / nu, 1e-10);
  EXPECT_NEAR(s.logl, -0.5 * (nu + logdet + nu * std::log(rss / nu)), 1e-9);
  EXPECT_NEAR(f.core.real_options(12), s.logl, 0.0);
  // The solutions are the least-squares estimates (equations follow the
  // terms in model order, after the response).
  const std::vector<std::string> column = {"mu", "x", "z"};
  for (int a = 0; a < 3; ++a) {
    double b = 0.0;
    for (int c = 0; c < 3; ++c) b += inv(a + 1, c + 1) * xty[c];
    EXPECT_NEAR(s.sol(equation_of(f, column[static_cast<std::size_t>(a)])), b, 1e-9) << column[a];
  }
}

// The iteration absorbs the prediction rows once, when AIOPT(20) asks for it
// and the first value holds its marker: values x'b and covariances
// sigma2 x_i'(X'X)^-1 x_j of the profiled fit, and nothing more on the next
// iteration.
TEST(G5vitr, PredictionRowsAreAbsorbedOnRequest) {
  std::mt19937_64 g(11);
  const int n = 20;
  std::vector<double> x = normal_draws(g, n, 2.0), z = normal_draws(g, n, 1.0), e = normal_draws(g, n, 0.7);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = 1.0 + 0.8 * x[i] + 0.3 * z[i] + e[i];
  test::Fit_fixture f;
  f.run({{"y", y}, {"x", x}, {"z", z}}, R"({"response": "y", "fixed": {"terms": ["mu", "x", "z"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const G5vitr_model m = f.model();
  Fit_state s;
  // Prediction 1: mu + 2 x; prediction 2: x - z, with its covariance with 1.
  const i64 emu = equation_of(f, "mu"), ex = equation_of(f, "x"), ez = equation_of(f, "z");
  s.pred_rows = Array1<tylinklist::Linklist>(1, m.NEQ + 4);
  s.pred_used = m.NEQ;
  s.pred_rows(emu) = {.key = 1, .value = 1.0};
  s.pred_rows(ex) = {.key = 1, .next = m.NEQ + 1, .value = 2.0};
  s.pred_rows(m.NEQ + 1) = {.key = 2, .value = 1.0};
  s.pred_used = m.NEQ + 1;
  s.pred_rows(ez) = {.key = 2, .value = -1.0};
  s.pred_columns = Array2<i64>::sized(2, 2);
  s.pred_columns(2, 1) = 1;
  s.pred_columns(2, 2) = 1;
  s.pred_values = Array1<double>(1, 2, prediction_unabsorbed);
  s.pred_var = Array1<double>(1, 3, 0.0);
  Array1<i64>& aiopt = f.core.integer_options;
  ASSERT_GE(aiopt.size(), 24);
  aiopt(20) = 1;
  aiopt(21) = 2;
  aiopt(24) = 3;
  g5vitr(f.errh, m, s, aiopt, f.core.real_options, 1);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());

  Dense xtx(3);
  std::vector<double> xty(3, 0.0);
  double yty = 0.0;
  for (int i = 0; i < n; ++i) {
    const double row[3] = {1.0, x[i], z[i]};
    yty += y[i] * y[i];
    for (int a = 0; a < 3; ++a) {
      xty[a] += row[a] * y[i];
      for (int b = 0; b < 3; ++b) xtx(a + 1, b + 1) += row[a] * row[b];
    }
  }
  const Dense inv = testing_dense::lapack_symmetric_inverse(xtx);
  std::vector<double> b(3, 0.0);
  double rss = yty;
  for (int a = 0; a < 3; ++a)
    for (int c = 0; c < 3; ++c) {
      b[a] += inv(a + 1, c + 1) * xty[c];
      rss -= xty[a] * inv(a + 1, c + 1) * xty[c];
    }
  const double sigma2 = rss / (n - 3);
  const double p1[3] = {1.0, 2.0, 0.0}, p2[3] = {0.0, 1.0, -1.0};
  const auto form = [&](const double* u, const double* v) {
    double t = 0.0;
    for (int a = 0; a < 3; ++a)
      for (int c = 0; c < 3; ++c) t += u[a] * inv(a + 1, c + 1) * v[c];
    return t;
  };
  EXPECT_NEAR(s.pred_values(1), b[0] + 2.0 * b[1], 1e-9);
  EXPECT_NEAR(s.pred_values(2), b[1] - b[2], 1e-9);
  EXPECT_NEAR(s.pred_var(1), sigma2 * form(p1, p1), 1e-10);
  EXPECT_NEAR(s.pred_var(2), sigma2 * form(p1, p2), 1e-10);
  EXPECT_NEAR(s.pred_var(3), sigma2 * form(p2, p2), 1e-10);
  EXPECT_EQ(s.pred_columns(2, 1), 1);
  EXPECT_EQ(s.pred_columns(2, 2), 1);

  // The next iteration finds the values formed: nothing is absorbed again
  // (the variances are only rescaled by that iteration's residual scale).
  const double v1 = s.pred_values(1);
  const i64 used = s.pred_used;
  g5vitr(f.errh, m, s, aiopt, f.core.real_options, 2);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(s.pred_values(1), v1);
  EXPECT_EQ(s.pred_used, used);
}

}  // namespace
}  // namespace tarvex
