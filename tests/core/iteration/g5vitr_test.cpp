// One iteration on jobs set up by the real fit job: the log-likelihood, the
// residual degrees of freedom and the residual scale against plain dense
// computations of the same model; predictions absorbed by the iteration; an
// equation order restored from an earlier run used in place of the ordering.
#include "iteration/g5vitr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../numerics/lapack_reference.hpp"
#include "../../reml_reference.hpp"
#include "fit_fixture.hpp"
#include "data/option_slots.hpp"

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
  const Evaluation pass = g5vitr(f.errh, m, f.point(), s, s.request, f.core.integer_options, f.core.real_options, 1);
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
  EXPECT_NEAR(pass.ypy, rss, 1e-9 * rss);
  EXPECT_NEAR(s.sigma2, rss / nu, 1e-10);
  EXPECT_NEAR(s.logl, -0.5 * (nu + logdet + nu * std::log(rss / nu)), 1e-9);
  EXPECT_TRUE(pass.formed);
  EXPECT_NEAR(pass.logl, s.logl, 0.0);
  // The solutions are the least-squares estimates (equations follow the
  // terms in model order, after the response).
  const std::vector<std::string> column = {"mu", "x", "z"};
  for (int a = 0; a < 3; ++a) {
    double b = 0.0;
    for (int c = 0; c < 3; ++c) b += inv(a + 1, c + 1) * xty[c];
    EXPECT_NEAR(s.sol(equation_of(f, column[static_cast<std::size_t>(a)])), b, 1e-9) << column[a];
  }
}

// A restored equation order (the fit's order from the .veo file of an
// earlier run) takes the place of the ordering while aiopt_keep_order is set: the
// first iteration absorbs in it although the equation map writes its own,
// and an iteration whose factor was set up for another order sets it up
// again. Either way the solutions are those of the dense engine. Two crossed
// random terms make the factor's fill depend on the order.
TEST(G5vitr, ARestoredOrderReplacesTheOrderingAndItsFactorIsSetUpAgain) {
  std::mt19937_64 gen(41);
  const int ng = 15, nh = 8, n = 70;
  std::normal_distribution<double> nd(0.0, 1.0);
  std::uniform_int_distribution<int> pick_h(1, nh);
  std::vector<double> ge(ng), he(nh), x, g, h, y;
  for (double& e : ge) e = 1.1 * nd(gen);
  for (double& e : he) e = 0.8 * nd(gen);
  for (int r = 0; r < n; ++r) {
    const int gl = (r * 7 + r / 4) % ng + 1, hl = pick_h(gen);
    x.push_back(nd(gen));
    g.push_back(gl);
    h.push_back(hl);
    y.push_back(3.0 - 0.4 * x.back() + ge[static_cast<std::size_t>(gl - 1)] + he[static_cast<std::size_t>(hl - 1)] +
                nd(gen));
  }
  test::Fit_fixture f;
  f.run({{"y", y}, {"x", x}, {"g", g, ng}, {"h", h, nh}},
        R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g", "h"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const G5vitr_model plain = f.model();
  const i64 neq = plain.NEQ, neqd = plain.NEQD;
  ASSERT_EQ(neq, 3 + ng + nh);
  ASSERT_EQ(neqd, 3);
  Variance_structure_tables& vs = f.core.vstructs;
  const auto term = [&](std::string_view name) {
    for (i64 t = 1; t <= f.core.terms.nfactp; ++t)
      if (f.names(t) == name) return t;
    ADD_FAILURE() << name;
    return i64{1};
  };
  const i64 gterm = term("g"), hterm = term("h"), residual = vs.nrsect(nrsect_variance, 1);

  // The solutions of the dense engine at the parameters the iteration starts from.
  struct Start {
    double g, h, e;
  };
  const auto start = [&] {
    return Start{vs.gammas(vs.tyfact(gterm)), vs.gammas(vs.tyfact(hterm)), vs.gammas(residual)};
  };
  const auto expect_dense_solutions = [&](const Fit_state& s, const Start& at) {
    test::Reml_model rm;
    rm.y = y;
    rm.X = test::Mat(n, 2);
    test::Mat Zg(n, ng), Zh(n, nh);
    for (i64 r = 1; r <= n; ++r) {
      const auto k = static_cast<std::size_t>(r - 1);
      rm.X(r, 1) = 1.0;
      rm.X(r, 2) = x[k];
      Zg(r, static_cast<i64>(g[k])) = 1.0;
      Zh(r, static_cast<i64>(h[k])) = 1.0;
    }
    rm.random.push_back({.Z = Zg, .G = at.g * test::Mat::identity(ng), .dG = {}});
    rm.random.push_back({.Z = Zh, .G = at.h * test::Mat::identity(nh), .dG = {}});
    rm.R = at.e * test::Mat::identity(n);
    const test::Reml_result r = test::reml_evaluate(rm);
    // The dense engine's columns: mu, x, the levels of g, the levels of h.
    std::vector<i64> equation = {equation_of(f, "mu"), equation_of(f, "x")};
    for (i64 l = 0; l < ng; ++l) equation.push_back(equation_of(f, "g") + l);
    for (i64 l = 0; l < nh; ++l) equation.push_back(equation_of(f, "h") + l);
    for (std::size_t j = 0; j < equation.size(); ++j) {
      const double want = r.solution(static_cast<i64>(j) + 1, 1);
      EXPECT_NEAR(s.sol(equation[j]), want, 1e-9 * std::max(1.0, std::abs(want))) << "equation " << equation[j];
    }
  };

  // Iteration 1 orders the equations itself.
  Fit_state s;
  f.core.integer_options(aiopt_keep_order) = 0;
  Start at = start();
  g5vitr(f.errh, plain, f.point(), s, s.request, f.core.integer_options, f.core.real_options, 1);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  expect_dense_solutions(s, at);
  // The restored order: the dense equations in place, the others in the
  // reverse of the computed order.
  Array2<i64> kept = Array2<i64>::sized(2, neq, 0);
  for (i64 p = 1; p <= neq; ++p) {
    kept(1, p) = s.eqorder(1, p);
    kept(2, p) = p <= neqd ? p : s.eqorder(2, neq + neqd + 1 - p);
  }
  G5vitr_model restored = f.model();
  restored.kept_order = &kept;

  // Iteration 2 of the same fit with the order restored: the factor set up
  // for the computed order must not be reused.
  f.core.integer_options(aiopt_keep_order) = neq;
  at = start();
  g5vitr(f.errh, restored, f.point(), s, s.request, f.core.integer_options, f.core.real_options, 2);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  for (i64 p = 1; p <= neq; ++p) EXPECT_EQ(s.eqorder(2, p), kept(2, p)) << p;
  expect_dense_solutions(s, at);
  EXPECT_EQ(f.core.integer_options(aiopt_keep_order), neq);

  // A new fit with the order restored: the first iteration's equation map
  // gives the terms (row 1), the restored order the positions (row 2).
  Fit_state fresh;
  at = start();
  g5vitr(f.errh, restored, f.point(), fresh, fresh.request, f.core.integer_options, f.core.real_options, 1);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  for (i64 p = 1; p <= neq; ++p) EXPECT_EQ(fresh.eqorder(2, p), kept(2, p)) << p;
  EXPECT_EQ(fresh.eqorder(1, 1), 0);
  for (i64 l = 0; l < nh; ++l) EXPECT_EQ(fresh.eqorder(1, equation_of(f, "h") + l), hterm) << l;
  expect_dense_solutions(fresh, at);

  // Without aiopt_keep_order the restored order is not used: iteration 1 orders.
  Fit_state own;
  f.core.integer_options(aiopt_keep_order) = 0;
  g5vitr(f.errh, restored, f.point(), own, own.request, f.core.integer_options, f.core.real_options, 1);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  bool same = true;
  for (i64 p = 1; p <= neq; ++p) same = same && own.eqorder(2, p) == kept(2, p);
  EXPECT_FALSE(same);

  // The fit's model hands the order restored for the fit to the iteration,
  // except to imputation passes, which order their own equations.
  f.core.restart.stored_eqorder = kept;
  EXPECT_EQ(f.model().kept_order, &f.core.restart.stored_eqorder);
  f.core.impute = 2;
  EXPECT_EQ(f.model().kept_order, nullptr);
  f.core.impute = 0;
  f.core.restart.stored_eqorder.deallocate();
  EXPECT_EQ(f.model().kept_order, nullptr);
}

// The iteration absorbs the prediction rows once, when its request asks for it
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
  ASSERT_GE(aiopt.size(), aiopt_pred_cov_length);
  s.request.predict = true;
  s.pred_count = 2;
  s.pred_cov_length = 3;
  g5vitr(f.errh, m, f.point(), s, s.request, aiopt, f.core.real_options, 1);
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
  g5vitr(f.errh, m, f.point(), s, s.request, aiopt, f.core.real_options, 2);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(s.pred_values(1), v1);
  EXPECT_EQ(s.pred_used, used);
}

}  // namespace
}  // namespace tarvex
