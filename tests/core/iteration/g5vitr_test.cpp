// One iteration on jobs set up by the real fit job: the log-likelihood, the
// residual degrees of freedom and the residual scale against plain dense
// computations of the same model.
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

}  // namespace
}  // namespace tarvex
