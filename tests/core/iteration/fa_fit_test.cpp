// Multi-environment trials with factor-analytic genotype-by-environment
// matrices (fa(env, 1) for genotypes) fitted through the
// whole fit job, against an independent REML fit: the dense engine
// (reml_reference.hpp) in the covariance parameterisation G = L L' + Psi
// takes a Newton (average-information) step from the library's estimate to
// its own maximum, where a further step must vanish. The estimates are
// compared as the matrices G (loadings are determined up to rotation and
// sign) and the residual variance, to 1e-4 relative.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "fit_fixture.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "../../reml_reference.hpp"
#include "model_description/constraint_codes.hpp"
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

// One average-information (Newton) step of the dense engine from theta.
std::vector<double> reference_step(const Met& m, const Reference& ref, double& loglik) {
  const test::Reml_result r = test::reml_evaluate(reference_model(m, ref));
  loglik = r.loglik;
  // The loadings of two factors rotate freely: the second loading of the
  // first environment is held at 0 (the loadings are rotated to it first).
  std::vector<i64> free;
  for (i64 a = 1; a <= static_cast<i64>(ref.theta.size()); ++a)
    if (!(ref.k == 2 && a == ref.envs + 1)) free.push_back(a);
  const i64 np = static_cast<i64>(free.size());
  Mat ai(np, np);
  for (i64 a = 1; a <= np; ++a)
    for (i64 b = 1; b <= np; ++b) ai(a, b) = r.ai(free[static_cast<std::size_t>(a - 1)], free[static_cast<std::size_t>(b - 1)]);
  const Mat aii = test::symmetric_pinv(ai);
  std::vector<double> d(ref.theta.size(), 0.0);
  for (i64 a = 1; a <= np; ++a)
    for (i64 b = 1; b <= np; ++b)
      d[static_cast<std::size_t>(free[static_cast<std::size_t>(a - 1)] - 1)] +=
          aii(a, b) * r.scores[static_cast<std::size_t>(free[static_cast<std::size_t>(b - 1)] - 1)];
  return d;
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

// `env` is the first argument of fa(): the factor, or an object that carries
// start values and constraint letters for the structure's parameters.
void fit_and_compare(const Met& m, i64 k, const std::string& env = R"("env")") {
  test::Fit_fixture f(true);
  const std::string model = R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": {"terms": [)"
                            R"({"interaction": [{"name": "fa", "arguments": [)" + env + ", " +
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
  // No loading lost its information or was cut at the communality bound.
  for (i64 q = vs.struc(struc_first, j); q < vs.struc(struc_first, j) + k * e; ++q)
    EXPECT_TRUE(vs.gcon(q) == gcon_positive || vs.gcon(q) == gcon_fixed) << q << " " << vs.gcon(q);
  const double s2 = f.core.fit_state.sigma2;
  const Mat gl = s2 * library_G(vs, vs.struc(struc_first, j), e, k);
  // The reference maximum: Newton steps of the dense engine from the
  // library's estimate in covariance form; the second step must vanish.
  const i64 f0 = vs.struc(struc_first, j);
  Reference ref{e, k, {}};
  for (i64 r = 0; r < k; ++r)
    for (i64 a = 1; a <= e; ++a)
      ref.theta.push_back(vs.gammas(f0 + r * e + a - 1) * std::sqrt(s2 * vs.gammas(f0 + k * e + a - 1)));
  for (i64 a = 1; a <= e; ++a) {
    double u = 0.0;
    for (i64 r = 0; r < k; ++r) u += vs.gammas(f0 + r * e + a - 1) * vs.gammas(f0 + r * e + a - 1);
    ref.theta.push_back((1.0 - u) * s2 * vs.gammas(f0 + k * e + a - 1));
  }
  ref.theta.push_back(s2);
  if (k == 2) {
    // Rotate the loadings so that the first environment loads on factor 1 only.
    const double a1 = ref.theta[0], a2 = ref.theta[static_cast<std::size_t>(e)];
    const double h = std::hypot(a1, a2), c = a1 / h, sn = a2 / h;
    for (i64 a = 0; a < e; ++a) {
      const double x = ref.theta[static_cast<std::size_t>(a)], y = ref.theta[static_cast<std::size_t>(e + a)];
      ref.theta[static_cast<std::size_t>(a)] = c * x + sn * y;
      ref.theta[static_cast<std::size_t>(e + a)] = -sn * x + c * y;
    }
  }
  double l0 = 0.0, l1 = 0.0;
  const std::vector<double> d0 = reference_step(m, ref, l0);
  for (std::size_t a = 0; a < d0.size(); ++a) ref.theta[a] += d0[a];
  const std::vector<double> d1 = reference_step(m, ref, l1);
  for (std::size_t a = 0; a < d1.size(); ++a) EXPECT_LT(std::fabs(d1[a]), 1e-5 * (1.0 + std::fabs(ref.theta[a]))) << a;
  EXPECT_GE(l1, l0 - 1e-9);
  const Mat gr = ref.G();
  for (i64 a = 1; a <= e; ++a)
    for (i64 b = 1; b <= a; ++b) EXPECT_NEAR(gl(a, b), gr(a, b), 1e-4 * std::sqrt(gr(a, a) * gr(b, b))) << a << "," << b;
  EXPECT_NEAR(s2, ref.theta.back(), 1e-4 * ref.theta.back());
}

TEST(FactorAnalyticFit, OneFactorForGenotypesInFiveEnvironments) {
  const Met m = simulate(5, 30, 2, {{1.0, 0.8, 1.2, 0.6, 0.9}}, {0.6, 0.7, 0.5, 0.8, 0.6}, 0.7, 41);
  fit_and_compare(m, 1);
}

// Two factors: the loadings are only determined up to a rotation, so the
// loading of the first environment on the second factor is fixed at 0 ("F"
// among the constraint letters) and the start values give the two factors
// different patterns over the environments (loadings on the correlation
// scale, then the total variances as ratios to the residual variance).
TEST(FactorAnalyticFit, TwoFactorsWithOneLoadingFixedAtZeroForGenotypesInFiveEnvironments) {
  const Met m = simulate(5, 60, 2, {{1.0, 0.8, 1.2, 0.6, 0.9}, {0.5, -0.6, 0.2, 0.8, -0.4}},
                         {0.8, 0.7, 0.9, 0.8, 0.9}, 0.6, 3);
  fit_and_compare(m, 2,
                  R"({"term_name": "env", "values": [0.7, 0.4, 0.7, 0.6, 0.5, 0, -0.6, -0.2, 0.3, -0.5, )"
                  R"(5, 5, 5, 5, 5], "ps_constraints": "5PF9P"})");
}

// Without start values every loading of the second factor starts at 0.1 and
// every one of the first at 0.3: the two factors' derivatives are
// proportional, so the first update marks the second factor's loadings
// singular ("S"), and the fit says so. Once the first factor has moved they
// are no longer aliased and their scores do not vanish. They stayed frozen
// at 0.1 and the fit ended "LogL Converged; Singularity in Average
// Information Matrix" 3.1 units of LogL below the point that 10 iterations
// now reach: they are estimated again, and the fit is not reported
// converged at the start values of the second factor. The LogL it reports
// is the dense REML LogL at the parameters it reports.
TEST(FactorAnalyticFit, TwoFactorsFromTheDefaultStartAreNotFrozenWhereTheSecondStartsAliased) {
  const Met m = simulate(5, 20, 2, {{1.0, 0.8, 1.2, 0.6, 0.9}, {0.5, -0.6, 0.2, 0.8, -0.4}},
                         {0.8, 0.7, 0.9, 0.8, 0.9}, 0.6, 5);
  test::Fit_fixture f(true);
  f.run({{"y", m.y}, {"env", m.env, 5}, {"gen", m.gen, 20}},
        R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": {"terms": [)"
        R"({"interaction": [{"name": "fa", "arguments": ["env", 2]}, "gen"]}]}})",
        R"({"maxiterations": 10})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const Variance_structure_tables& vs = f.core.vstructs;
  i64 j = 0;
  for (i64 s = 1; s <= vs.nstruc; ++s)
    if (vs.struc(struc_class, s) == vclass_fa) j = s;
  ASSERT_GT(j, 0);
  const i64 f0 = vs.struc(struc_first, j);
  // Cut by the limit, with the last AI matrix singular in the rotation of
  // the two factors.
  EXPECT_EQ(f.core.fit_job.final_message, " Warning: LogL not converged; Singularity in Average Information Matrix");
  int moved = 0;
  for (i64 a = 0; a < 5; ++a) {
    EXPECT_NE(vs.gcon(f0 + 5 + a), gcon_singular) << a;
    if (vs.gammas(f0 + 5 + a) != static_cast<double>(0.1f)) ++moved;
  }
  EXPECT_EQ(moved, 5);
  bool told = false;
  for (const std::string& text : f.messages())
    told = told || text.find("singularities appeared in Average Information matrix") != std::string::npos;
  EXPECT_TRUE(told) << testing::PrintToString(f.messages());
  // The dense LogL at the reported parameters, in covariance form.
  const double s2 = f.core.fit_state.sigma2;
  Reference ref{5, 2, {}};
  for (i64 r = 0; r < 2; ++r)
    for (i64 a = 1; a <= 5; ++a)
      ref.theta.push_back(vs.gammas(f0 + r * 5 + a - 1) * std::sqrt(s2 * vs.gammas(f0 + 10 + a - 1)));
  for (i64 a = 1; a <= 5; ++a) {
    double u = 0.0;
    for (i64 r = 0; r < 2; ++r) u += vs.gammas(f0 + r * 5 + a - 1) * vs.gammas(f0 + r * 5 + a - 1);
    ref.theta.push_back((1.0 - u) * s2 * vs.gammas(f0 + 10 + a - 1));
  }
  ref.theta.push_back(s2);
  double loglik = 0.0;
  reference_step(m, ref, loglik);
  EXPECT_NEAR(f.store.scalar(otst_find_scalar(f.store, sn_loglik)).rval, loglik, 1e-6);
  // Above the frozen point's LogL (-99.285) by more than 3.
  EXPECT_GT(loglik, -96.3);
}

}  // namespace
}  // namespace tarvex
