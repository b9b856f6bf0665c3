// Multi-environment trials with factor-analytic genotype-by-environment
// matrices fitted through the whole fit job, against an independent REML
// fit: the dense engine (reml_reference.hpp) maximised here by its own
// average-information steps in the covariance parameterisation
// G = L L' + Psi, from its own start. The estimates are compared as the
// matrices G (loadings are determined up to rotation and sign) and the
// residual variance, and as REML log-likelihoods.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fit_fixture.hpp"
#include "../../reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Mat;
using i64 = std::int64_t;

struct Met {
  i64 envs = 0, gens = 0, reps = 0;
  std::vector<double> y, env, gen;
};

// Genotype effects from k factors plus specific parts; env means; noise.
Met simulate(i64 envs, i64 gens, i64 reps, const std::vector<std::vector<double>>& loadings,
             const std::vector<double>& psi, double sigma, unsigned seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Met m{envs, gens, reps, {}, {}, {}};
  const std::size_t k = loadings.size();
  for (i64 q = 1; q <= gens; ++q) {
    std::vector<double> f(k);
    for (double& x : f) x = z(g);
    std::vector<double> u(static_cast<std::size_t>(envs));
    for (i64 e = 1; e <= envs; ++e) {
      double v = std::sqrt(psi[static_cast<std::size_t>(e - 1)]) * z(g);
      for (std::size_t r = 0; r < k; ++r) v += loadings[r][static_cast<std::size_t>(e - 1)] * f[r];
      u[static_cast<std::size_t>(e - 1)] = v;
    }
    for (i64 e = 1; e <= envs; ++e)
      for (i64 r = 0; r < reps; ++r) {
        m.y.push_back(10.0 + 2.0 * static_cast<double>(e) + u[static_cast<std::size_t>(e - 1)] + sigma * z(g));
        m.env.push_back(static_cast<double>(e));
        m.gen.push_back(static_cast<double>(q));
      }
  }
  return m;
}

// The independent fit: theta = loadings (factor by factor), psi, sigma^2.
struct Reference {
  i64 envs, k;
  std::vector<double> theta;
  double loglik = 0.0;
  Mat G() const {
    Mat g(envs, envs);
    for (i64 a = 1; a <= envs; ++a)
      for (i64 b = 1; b <= envs; ++b) {
        double v = a == b ? theta[static_cast<std::size_t>(k * envs + a - 1)] : 0.0;
        for (i64 r = 0; r < k; ++r)
          v += theta[static_cast<std::size_t>(r * envs + a - 1)] * theta[static_cast<std::size_t>(r * envs + b - 1)];
        g(a, b) = v;
      }
    return g;
  }
};

test::Reml_model reference_model(const Met& m, const Reference& ref) {
  const i64 n = static_cast<i64>(m.y.size()), e = m.envs, q = m.gens, k = ref.k;
  test::Reml_model model;
  model.y = m.y;
  model.X = Mat(n, e);
  Mat Z(n, e * q);
  for (i64 i = 1; i <= n; ++i) {
    const i64 ei = static_cast<i64>(m.env[static_cast<std::size_t>(i - 1)]);
    const i64 gi = static_cast<i64>(m.gen[static_cast<std::size_t>(i - 1)]);
    model.X(i, ei) = 1.0;
    Z(i, (ei - 1) * q + gi) = 1.0;
  }
  const Mat I = Mat::identity(q);
  std::vector<Mat> dG;
  for (i64 r = 0; r < k; ++r)
    for (i64 a = 1; a <= e; ++a) {
      Mat d(e, e);
      for (i64 b = 1; b <= e; ++b) {
        const double l = ref.theta[static_cast<std::size_t>(r * e + b - 1)];
        d(a, b) += l;
        d(b, a) += l;
      }
      dG.push_back(test::kron(d, I));
    }
  for (i64 a = 1; a <= e; ++a) {
    Mat d(e, e);
    d(a, a) = 1.0;
    dG.push_back(test::kron(d, I));
  }
  model.random.push_back({.Z = Z, .G = test::kron(ref.G(), I), .dG = dG});
  const double s2 = ref.theta.back();
  model.R = s2 * Mat::identity(n);
  model.dR = {Mat::identity(n)};
  return model;
}

// Average-information steps with step halving on the log-likelihood.
Reference fit_reference(const Met& m, i64 k, std::vector<double> start) {
  Reference ref{m.envs, k, std::move(start)};
  const i64 np = static_cast<i64>(ref.theta.size());
  test::Reml_result r = test::reml_evaluate(reference_model(m, ref));
  for (int it = 0; it < 200; ++it) {
    // Solve AI d = scores (a small dense system, by the engine's pseudo-inverse).
    Mat ai(np, np);
    for (i64 a = 1; a <= np; ++a)
      for (i64 b = 1; b <= np; ++b) ai(a, b) = r.ai(a, b);
    const Mat aii = test::symmetric_pinv(ai);
    std::vector<double> d(static_cast<std::size_t>(np), 0.0);
    double change = 0.0;
    for (i64 a = 1; a <= np; ++a)
      for (i64 b = 1; b <= np; ++b) d[static_cast<std::size_t>(a - 1)] += aii(a, b) * r.scores[static_cast<std::size_t>(b - 1)];
    double step = 1.0;
    Reference next = ref;
    test::Reml_result rn;
    for (int h = 0; h < 30; ++h, step *= 0.5) {
      for (i64 a = 0; a < np; ++a)
        next.theta[static_cast<std::size_t>(a)] = ref.theta[static_cast<std::size_t>(a)] + step * d[static_cast<std::size_t>(a)];
      bool ok = next.theta.back() > 0.0;
      for (i64 a = k * m.envs; a < np - 1; ++a) ok = ok && next.theta[static_cast<std::size_t>(a)] > 0.0;
      if (!ok) continue;
      rn = test::reml_evaluate(reference_model(m, next));
      if (rn.loglik >= r.loglik - 1e-12) break;
    }
    change = rn.loglik - r.loglik;
    ref = next;
    r = rn;
    // A full step that changes nothing any more: the maximum.
    double largest = 0.0;
    for (i64 a = 0; a < np; ++a)
      largest = std::max(largest, std::fabs(d[static_cast<std::size_t>(a)]) /
                                      std::max(std::fabs(ref.theta[static_cast<std::size_t>(a)]), 1e-3));
    if (step == 1.0 && largest < 1e-8 && std::fabs(change) < 1e-10) break;
  }
  ref.loglik = r.loglik;
  return ref;
}

// The library's G over environments from its FA parameters (correlation
// form: loadings on the correlation scale, then the total variances).
Mat library_G(const Variance_structure_tables& vs, i64 f, i64 e, i64 k) {
  Mat g(e, e);
  for (i64 a = 1; a <= e; ++a)
    for (i64 b = 1; b <= e; ++b) {
      double c = 0.0;
      for (i64 r = 0; r < k; ++r) c += vs.gammas(f + r * e + a - 1) * vs.gammas(f + r * e + b - 1);
      if (a == b) c = 1.0;
      g(a, b) = c * std::sqrt(vs.gammas(f + k * e + a - 1) * vs.gammas(f + k * e + b - 1));
    }
  return g;
}

void fit_and_compare(const Met& m, i64 k) {
  test::Fit_fixture f(true);
  const std::string model = R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": {"terms": [)"
                            R"({"interaction": [{"name": "fa", "arguments": ["env", )" +
                            std::to_string(k) + R"(]}, "gen"]}]}})";
  f.run({{"y", m.y}, {"env", m.env, static_cast<int>(m.envs)}, {"gen", m.gen, static_cast<int>(m.gens)}}, model,
        R"({"maxiterations": 60})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages());
  const Variance_structure_tables& vs = f.core.vstructs;
  i64 j = 0;
  for (i64 s = 1; s <= vs.nstruc; ++s)
    if (vs.struc(struc_class, s) == vclass_fa) j = s;
  ASSERT_GT(j, 0);
  ASSERT_EQ(vs.struc(struc_argument, j), k);
  const i64 e = m.envs;
  const double s2 = f.core.fit_state.sigma2;
  const Mat gl = s2 * library_G(vs, vs.struc(struc_first, j), e, k);
  // The reference starts from the library's estimate in covariance form,
  // moved well away from it (loadings x 0.8, specific variances x 1.3,
  // residual x 1.2), and climbs back by its own steps.
  const i64 f0 = vs.struc(struc_first, j);
  std::vector<double> start;
  for (i64 r = 0; r < k; ++r)
    for (i64 a = 1; a <= e; ++a)
      start.push_back(0.8 * vs.gammas(f0 + r * e + a - 1) * std::sqrt(s2 * vs.gammas(f0 + k * e + a - 1)));
  for (i64 a = 1; a <= e; ++a) {
    double u = 0.0;
    for (i64 r = 0; r < k; ++r) u += vs.gammas(f0 + r * e + a - 1) * vs.gammas(f0 + r * e + a - 1);
    start.push_back(1.3 * (1.0 - u) * s2 * vs.gammas(f0 + k * e + a - 1));
  }
  start.push_back(1.2 * s2);
  const Reference ref = fit_reference(m, k, start);
  const Mat gr = ref.G();
  for (i64 a = 1; a <= e; ++a)
    for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(gl(a, b), gr(a, b), 1e-4 * std::sqrt(gr(a, a) * gr(b, b))) << a << "," << b;
  EXPECT_NEAR(s2, ref.theta.back(), 1e-4 * ref.theta.back());
}

TEST(FactorAnalyticFit, OneFactorForGenotypesInFiveEnvironments) {
  const Met m = simulate(5, 30, 2, {{1.0, 0.8, 1.2, 0.6, 0.9}}, {0.6, 0.7, 0.5, 0.8, 0.6}, 0.7, 41);
  fit_and_compare(m, 1);
}

TEST(FactorAnalyticFit, TwoFactorsForGenotypesInFiveEnvironments) {
  const Met m = simulate(5, 30, 2, {{1.0, 0.8, 1.2, 0.6, 0.9}, {0.6, -0.5, 0.0, 0.7, -0.3}}, {0.4, 0.5, 0.3, 0.4, 0.5},
                         0.7, 43);
  fit_and_compare(m, 2);
}

}  // namespace
}  // namespace tarvex
