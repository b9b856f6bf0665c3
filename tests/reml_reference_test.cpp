// Checks of the dense REML reference engine against closed forms (balanced
// one-way REML estimates and BLUPs), central finite differences of its
// log-likelihood, and identities that tie its two routes together (V-form
// and mixed-model-equation form of the log-likelihood and the AI matrix).
#include "reml_reference.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tarvex::test {
namespace {

// Balanced one-way layout: a groups of n records, mean as the only fixed effect.
struct One_way {
  i64 a = 0, n = 0;
  std::vector<double> y;
  Mat X, Z;
};

One_way one_way(i64 a, i64 n, std::mt19937_64& rng) {
  One_way w;
  w.a = a;
  w.n = n;
  std::normal_distribution<double> g(0.0, 1.0);
  w.X = Mat(a * n, 1);
  w.Z = Mat(a * n, a);
  for (i64 i = 1; i <= a; ++i) {
    const double u = 2.0 * g(rng);
    for (i64 k = 1; k <= n; ++k) {
      const i64 r = (i - 1) * n + k;
      w.y.push_back(10.0 + u + g(rng));
      w.X(r, 1) = 1.0;
      w.Z(r, i) = 1.0;
    }
  }
  return w;
}

Reml_model one_way_model(const One_way& w, double su, double se) {
  Reml_model m;
  m.y = w.y;
  m.X = w.X;
  m.random.push_back({.Z = w.Z, .G = su * Mat::identity(w.a), .dG = {Mat::identity(w.a)}});
  m.R = se * Mat::identity(w.a * w.n);
  m.dR = {Mat::identity(w.a * w.n)};
  return m;
}

TEST(RemlReference, BalancedOneWayMaximumIsTheAnovaEstimate) {
  std::mt19937_64 rng(20261217);
  const One_way w = one_way(6, 4, rng);
  std::vector<double> mean(static_cast<std::size_t>(w.a), 0.0);
  double grand = 0.0;
  for (i64 i = 1; i <= w.a; ++i) {
    for (i64 k = 1; k <= w.n; ++k) mean[static_cast<std::size_t>(i - 1)] += w.y[static_cast<std::size_t>((i - 1) * w.n + k - 1)];
    mean[static_cast<std::size_t>(i - 1)] /= static_cast<double>(w.n);
    grand += mean[static_cast<std::size_t>(i - 1)] / static_cast<double>(w.a);
  }
  double ssb = 0.0, ssw = 0.0;
  for (i64 i = 1; i <= w.a; ++i) {
    const double mi = mean[static_cast<std::size_t>(i - 1)];
    ssb += static_cast<double>(w.n) * (mi - grand) * (mi - grand);
    for (i64 k = 1; k <= w.n; ++k) {
      const double d = w.y[static_cast<std::size_t>((i - 1) * w.n + k - 1)] - mi;
      ssw += d * d;
    }
  }
  const double msb = ssb / static_cast<double>(w.a - 1);
  const double msw = ssw / static_cast<double>(w.a * (w.n - 1));
  ASSERT_GT(msb, msw);
  const double su = (msb - msw) / static_cast<double>(w.n), se = msw;

  const Reml_result r = reml_evaluate(one_way_model(w, su, se));
  ASSERT_EQ(r.scores.size(), 2u);
  EXPECT_NEAR(r.scores[0], 0.0, 1e-9);
  EXPECT_NEAR(r.scores[1], 0.0, 1e-9);
  EXPECT_NEAR(r.loglik, r.loglik_mme, 1e-9);
  // Away from the maximum the log-likelihood is lower.
  EXPECT_LT(reml_evaluate(one_way_model(w, 1.2 * su, se)).loglik, r.loglik);
  EXPECT_LT(reml_evaluate(one_way_model(w, su, 0.9 * se)).loglik, r.loglik);
  // BLUE is the grand mean; BLUP_i = n su / (n su + se) (ȳ_i - ȳ).
  EXPECT_NEAR(r.solution(1, 1), grand, 1e-10);
  const double shrink = static_cast<double>(w.n) * su / (static_cast<double>(w.n) * su + se);
  for (i64 i = 1; i <= w.a; ++i)
    EXPECT_NEAR(r.solution(1 + i, 1), shrink * (mean[static_cast<std::size_t>(i - 1)] - grand), 1e-10);
}

// A two-trait model: a US (2×2) genetic term on a known relationship matrix
// A (G = G0 ⊗ A, three parameters) and a heterogeneous diagonal residual
// (two parameters, one per trait), with a rank-deficient X.
struct Multi {
  i64 q = 4;  // animals
  std::vector<double> y;
  Mat X, Z, A;
};

Multi multi(std::mt19937_64& rng) {
  Multi w;
  std::normal_distribution<double> g(0.0, 1.0);
  w.A = Mat::identity(w.q);
  w.A(1, 2) = w.A(2, 1) = 0.5;
  w.A(3, 4) = w.A(4, 3) = 0.25;
  w.A(1, 3) = w.A(3, 1) = 0.125;
  // Records: animal-major, two traits each; record (animal i, trait t), two
  // repeated records per animal and trait.
  const i64 nrec = w.q * 2 * 2;
  w.X = Mat(nrec, 3);  // trait means and a column equal to their sum (aliased)
  w.Z = Mat(nrec, 2 * w.q);
  i64 r = 0;
  for (i64 i = 1; i <= w.q; ++i)
    for (i64 rep = 1; rep <= 2; ++rep)
      for (i64 t = 1; t <= 2; ++t) {
        ++r;
        w.y.push_back(3.0 * static_cast<double>(t) + g(rng));
        w.X(r, t) = 1.0;
        w.X(r, 3) = 1.0;
        w.Z(r, (t - 1) * w.q + i) = 1.0;  // G0 ⊗ A: trait-major levels
      }
  return w;
}

// θ = (g11, g21, g22, r1, r2).
Reml_model multi_model(const Multi& w, const std::vector<double>& th) {
  Mat g0(2, 2);
  g0(1, 1) = th[0];
  g0(2, 1) = g0(1, 2) = th[1];
  g0(2, 2) = th[2];
  Reml_model m;
  m.y = w.y;
  m.X = w.X;
  Reml_random_term t{.Z = w.Z, .G = kron(g0, w.A), .dG = {}};
  for (int k = 0; k < 3; ++k) {
    Mat e(2, 2);
    if (k == 0) e(1, 1) = 1.0;
    if (k == 1) e(1, 2) = e(2, 1) = 1.0;
    if (k == 2) e(2, 2) = 1.0;
    t.dG.push_back(kron(e, w.A));
  }
  m.random.push_back(t);
  const i64 n = static_cast<i64>(w.y.size());
  m.R = Mat(n, n);
  Mat d1(n, n), d2(n, n);
  for (i64 r = 1; r <= n; ++r) {
    const bool first = w.X(r, 1) != 0.0;
    m.R(r, r) = first ? th[3] : th[4];
    (first ? d1 : d2)(r, r) = 1.0;
  }
  m.dR = {d1, d2};
  return m;
}

TEST(RemlReference, ScoresAreFiniteDifferencesOfTheLogLikelihood) {
  std::mt19937_64 rng(7);
  const Multi w = multi(rng);
  const std::vector<double> th = {1.3, 0.4, 0.8, 0.9, 1.7};
  const auto build = [&](const std::vector<double>& t) { return multi_model(w, t); };
  const Reml_result r = reml_evaluate(build(th));
  EXPECT_EQ(r.rank_X, 2);
  const std::vector<double> fd = reml_loglik_gradient_fd(build, th);
  ASSERT_EQ(r.scores.size(), th.size());
  for (std::size_t i = 0; i < th.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r.scores[i], fd[i], 1e-6 * std::fmax(1.0, std::fabs(fd[i])));
  }
}

// With X of full rank both forms of the log-likelihood agree, P V P = P, the
// solution satisfies P y = R⁻¹(y - W b), and the AI matrix equals
// ½ (q_i'R⁻¹q_j - q_i'R⁻¹W C⁻¹ W'R⁻¹q_j) with q_i = V̇_i P y: the form the
// absorption of the working variates computes.
TEST(RemlReference, MixedModelFormsAgreeWithTheVForms) {
  std::mt19937_64 rng(11);
  Multi w = multi(rng);
  Mat x2(w.X.rows, 2);
  for (i64 r = 1; r <= w.X.rows; ++r) {
    x2(r, 1) = w.X(r, 1);
    x2(r, 2) = w.X(r, 2);
  }
  w.X = x2;
  const Reml_model m = multi_model(w, {1.1, -0.3, 0.7, 0.6, 1.4});
  const Reml_result r = reml_evaluate(m);
  EXPECT_NEAR(r.loglik, r.loglik_mme, 1e-9);

  const Mat pvp = r.P * r.V * r.P;
  for (std::size_t k = 0; k < pvp.v.size(); ++k) EXPECT_NEAR(pvp.v[k], r.P.v[k], 1e-10);

  const Mat Rinv = symmetric_pinv(m.R);
  const Mat e = Rinv * (Mat::column(m.y) - r.W * r.solution);
  for (i64 i = 1; i <= e.rows; ++i) EXPECT_NEAR(e(i, 1), r.Py(i, 1), 1e-10);

  const i64 np = reml_parameter_count(m);
  ASSERT_EQ(np, 5);
  for (i64 i = 1; i <= np; ++i)
    for (i64 j = 1; j <= np; ++j) {
      const Mat qi = r.Vdot[static_cast<std::size_t>(i - 1)] * r.Py;
      const Mat qj = r.Vdot[static_cast<std::size_t>(j - 1)] * r.Py;
      const Mat bi = transpose(r.W) * Rinv * qi, bj = transpose(r.W) * Rinv * qj;
      const double ai = 0.5 * (quadratic(qi, Rinv, qj) - quadratic(bi, r.Cinv, bj));
      EXPECT_NEAR(r.ai(i, j), ai, 1e-10 * std::fmax(1.0, std::fabs(ai)));
    }
  // C Cinv = I.
  const Mat ci = r.C * r.Cinv;
  for (i64 i = 1; i <= ci.rows; ++i)
    for (i64 j = 1; j <= ci.cols; ++j) EXPECT_NEAR(ci(i, j), i == j ? 1.0 : 0.0, 1e-10);
}

}  // namespace
}  // namespace tarvex::test
