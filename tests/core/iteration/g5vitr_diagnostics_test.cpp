// The residual diagnostics of one iteration of a fit set up by the real fit
// job: with the record matrix given, a residual pass asked for and aiopt_outlier set, the
// iteration fills R^-1 e and diag P per record and K u and diag(K - K C^-1 K)
// per random equation; the dense REML engine at the iteration's parameters
// (R = sigma^2 I, G = sigma^2 gamma I) gives the same numbers. Without the
// record matrix or the switch nothing is computed.
#include <gtest/gtest.h>

#include <random>

#include "../../reml_reference.hpp"
#include "fit_fixture.hpp"
#include "iteration/g5vitr.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

struct One_way {
  std::vector<double> y, x, g;
};

One_way data(std::uint64_t seed, int levels, int n) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> effect(static_cast<std::size_t>(levels));
  for (double& e : effect) e = 1.2 * nd(gen);
  One_way d;
  for (int r = 0; r < n; ++r) {
    const int l = (r * 5 + r / 3) % levels;
    d.x.push_back(nd(gen));
    d.g.push_back(l + 1);
    d.y.push_back(4.0 + 0.6 * d.x.back() + effect[static_cast<std::size_t>(l)] + nd(gen));
  }
  return d;
}

TEST(G5vitrDiagnostics, ResidualPassAndOutlierStatisticsEqualTheDenseEngine) {
  const int levels = 6, n = 27;
  const One_way d = data(61, levels, n);
  test::Fit_fixture f;
  f.run({{"y", d.y}, {"x", d.x}, {"g", d.g, levels}},
        R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const G5vitr_model m = f.model();
  // Equations: the response, mu, x, then the levels of g.
  ASSERT_EQ(m.NEQ, 3 + levels);
  i64 gterm = 0;
  for (i64 t = 1; t <= f.core.terms.nfactp; ++t)
    if (f.names(t) == "g") gterm = t;
  ASSERT_NE(gterm, 0);
  const double gamma = f.core.vstructs.gammas(f.core.vstructs.tyfact(gterm));
  ASSERT_GT(gamma, 0.0);

  Fit_state s;
  s.record_stats = Array2<double>::sized(n, 3, 0.0);
  s.request.residual_pass = true;
  f.core.integer_options(aiopt_outlier) = 3;
  g5vitr(f.errh, m, f.point(), s, s.request, f.core.integer_options, f.core.real_options, 1);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const double sigma2 = s.sigma2;

  test::Reml_model rm;
  rm.y = d.y;
  rm.X = Mat(n, 2);
  Mat Z(n, levels);
  for (i64 r = 1; r <= n; ++r) {
    rm.X(r, 1) = 1.0;
    rm.X(r, 2) = d.x[static_cast<std::size_t>(r - 1)];
    Z(r, static_cast<i64>(d.g[static_cast<std::size_t>(r - 1)])) = 1.0;
  }
  rm.random.push_back({.Z = Z, .G = (sigma2 * gamma) * Mat::identity(levels), .dG = {Mat::identity(levels)}});
  rm.R = sigma2 * Mat::identity(n);
  rm.dR = {Mat::identity(n)};
  const test::Reml_result r = test::reml_evaluate(rm);
  for (i64 j = 1; j <= n; ++j) {
    EXPECT_NEAR(s.record_stats(j, 2), r.Py(j, 1), 1e-8 * std::max(1.0, std::abs(r.Py(j, 1)))) << "record " << j;
    EXPECT_NEAR(s.record_stats(j, 3), r.P(j, j), 1e-8) << "record " << j;
  }
  ASSERT_EQ(s.solution_stats.rows(), m.NEQ);
  const double k = 1.0 / (sigma2 * gamma);
  for (i64 l = 1; l <= levels; ++l) {
    const i64 e = 3 + l;
    const double u = r.solution(2 + l, 1);
    EXPECT_NEAR(s.solution_stats(e, 2), k * u, 1e-8 * std::max(1.0, std::abs(k * u))) << "level " << l;
    EXPECT_NEAR(s.solution_stats(e, 3), k - k * k * r.Cinv(2 + l, 2 + l), 1e-8) << "level " << l;
  }
  for (i64 e = 1; e <= 3; ++e) EXPECT_EQ(s.solution_stats(e, 3), 0.0);
}

TEST(G5vitrDiagnostics, NothingIsComputedUnlessAskedFor) {
  const One_way d = data(62, 4, 16);
  test::Fit_fixture f;
  f.run({{"y", d.y}, {"x", d.x}, {"g", d.g, 4}},
        R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["g"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const G5vitr_model m = f.model();
  Fit_state s;
  s.record_stats = Array2<double>::sized(16, 3, -2.0);
  s.request.residual_pass = false;
  f.core.integer_options(aiopt_outlier) = 3;
  g5vitr(f.errh, m, f.point(), s, s.request, f.core.integer_options, f.core.real_options, 1);
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  for (i64 j = 1; j <= 16; ++j) EXPECT_EQ(s.record_stats(j, 3), -2.0);
  EXPECT_FALSE(s.solution_stats.allocated());
}

}  // namespace
}  // namespace tarvex
