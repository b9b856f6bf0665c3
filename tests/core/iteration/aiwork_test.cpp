// Whole fits through the fit job: REML estimates, log-likelihood and the
// fit's scalars and trace against closed forms (balanced one-way layouts)
// and the dense REML engine evaluated at the library's estimates.
#include "iteration/aiwork.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "../../portable_random.hpp"
#include "../../reml_reference.hpp"
#include "fit_fixture.hpp"
#include "numerics/blas_lapack.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "data/option_slots.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

struct Balanced {
  std::vector<double> y, group;
  double msb = 0.0, msw = 0.0;
};

// a groups of n records: y = 10 + u_g + e.
Balanced one_way(std::uint64_t seed, int a, int n, double su, double se) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> nu(0.0, su), ne(0.0, se);
  Balanced b;
  std::vector<double> means(a, 0.0);
  double grand = 0.0;
  for (int i = 0; i < a; ++i) {
    const double u = nu(g);
    for (int j = 0; j < n; ++j) {
      const double v = 10.0 + u + ne(g);
      b.y.push_back(v);
      b.group.push_back(i + 1);
      means[i] += v / n;
      grand += v / (a * n);
    }
  }
  double ssb = 0.0, ssw = 0.0;
  for (int i = 0; i < a; ++i) {
    ssb += n * (means[i] - grand) * (means[i] - grand);
    for (int j = 0; j < n; ++j) ssw += std::pow(b.y[i * n + j] - means[i], 2);
  }
  b.msb = ssb / (a - 1);
  b.msw = ssw / (a * (n - 1));
  return b;
}

double scalar(const Output_table_store& store, std::string_view name) {
  const i64 id = otst_find_scalar(store, name);
  EXPECT_NE(id, 0) << name;
  if (id == 0) return 0.0;
  const Output_scalar& v = store.scalar(id);
  return v.type == ot_col_type_integer ? static_cast<double>(v.ival) : v.rval;
}

TEST(Aiwork, BalancedOneWayConvergesToTheAnovaEstimates) {
  const int a = 12, n = 5;
  const Balanced b = one_way(11, a, n, 1.5, 1.0);
  ASSERT_GT(b.msb, b.msw);  // the estimate lies inside the space
  test::Fit_fixture f(true);
  f.run({{"y", b.y}, {"g", b.group, a}},
        R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const Fit_state& s = f.core.fit_state;
  // The fit stops by its LogL tests: the residual variance belongs to the
  // last iteration's likelihood and the ratio to the update after it, so
  // both agree with the maximum to a few parts in 10^5.
  const double sigma2 = s.sigma2;
  EXPECT_NEAR(sigma2, b.msw, 3e-5 * b.msw);
  const double su2 = (b.msb - b.msw) / n;
  // The random term's parameter is the ratio to the residual variance.
  double ratio = 0.0;
  for (i64 t = 1; t <= f.core.terms.nfactp; ++t)
    if (f.names(t) == "g") ratio = f.core.vstructs.gammas(f.core.vstructs.tyfact(t));
  EXPECT_NEAR(ratio * sigma2, su2, 3e-5 * su2);
  EXPECT_EQ(static_cast<i64>(scalar(f.store, sn_df)), a * n - 1);
  EXPECT_NEAR(scalar(f.store, sn_sigma2), sigma2, 1e-12);
  // The REML log-likelihood of the balanced one-way layout at its maximum,
  // additive constants omitted: with lambda = sigma_e^2 + n sigma_u^2 = MSB,
  // -1/2 [a(n-1) log MSW + (a-1) log lambda + log(an) + an - 1].
  const double lam = n * su2 + b.msw;  // expected mean square between
  const double closed = -0.5 * ((a - 1) * std::log(lam) + a * (n - 1) * std::log(b.msw) + std::log(a * n) +
                                (a - 1) * b.msb / lam + a * (n - 1));
  EXPECT_NEAR(scalar(f.store, sn_loglik), closed, 1e-6);
  const i64 trace = otst_find_table(f.store, tn_trace);
  ASSERT_NE(trace, 0);
  EXPECT_GE(f.store.table(trace).nrows, 2);

  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged");
  // The variance components in the table, on the variance scale.
  const i64 vc = otst_find_table(f.store, tn_varcomp);
  ASSERT_NE(vc, 0);
  const Output_table& t = f.store.table(vc);
  const i64 column = cit_find_column(t.cinfo, "SIGMA");
  ASSERT_NE(column, 0);
  const i64 sigma = t.cinfo.columns(column).pos;  // its place among the real columns
  ASSERT_EQ(t.nrows, 2);
  for (i64 r = 1; r <= 2; ++r) {
    const std::string label = *ott_string_entry(t, 1, r);
    const double expected = label.starts_with("g") ? su2 : b.msw;
    EXPECT_NEAR(ott_real_entry(t, sigma, r), expected, 3e-5 * expected) << label;
  }
}

// The value of the named term's variance parameter (a ratio to the residual
// variance in a single-section univariate fit).
double term_gamma(const test::Fit_fixture& f, std::string_view name) {
  for (i64 t = 1; t <= f.core.terms.nfactp; ++t)
    if (f.names(t) == name) return f.core.vstructs.gammas(f.core.vstructs.tyfact(t));
  ADD_FAILURE() << "no term " << name;
  return 0.0;
}

// Two crossed random factors on unbalanced data with a covariate: at the
// library's estimates the dense REML engine finds the same log-likelihood,
// and its Newton step (AI^-1 times the scores) is negligible, so the point is
// the maximum.
TEST(Aiwork, CrossedRandomFactorsReachTheDenseEnginesMaximum) {
  std::mt19937_64 g(5);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int na = 8, nb = 6;
  std::vector<double> ua(na), ub(nb);
  for (double& v : ua) v = 1.3 * z(g);
  for (double& v : ub) v = 0.8 * z(g);
  std::vector<double> y, x, a, b;
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j)
      for (int r = 0; r < 2; ++r) {
        if (u(g) < 0.3) continue;  // unbalanced
        const double xv = u(g) * 4.0;
        x.push_back(xv);
        a.push_back(i + 1);
        b.push_back(j + 1);
        y.push_back(5.0 + 0.7 * xv + ua[i] + ub[j] + 0.9 * z(g));
      }
  const i64 n = static_cast<i64>(y.size());
  test::Fit_fixture f(true);
  f.run({{"y", y}, {"x", x}, {"a", a, na}, {"b", b, nb}},
        R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["a", "b"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged");
  const double s2 = f.core.fit_state.sigma2;
  const double sa = term_gamma(f, "a") * s2, sb = term_gamma(f, "b") * s2;

  test::Reml_model m;
  m.y = y;
  m.X = test::Mat(n, 2);
  test::Mat Za(n, na), Zb(n, nb);
  for (i64 i = 1; i <= n; ++i) {
    m.X(i, 1) = 1.0;
    m.X(i, 2) = x[static_cast<std::size_t>(i - 1)];
    Za(i, static_cast<i64>(a[static_cast<std::size_t>(i - 1)])) = 1.0;
    Zb(i, static_cast<i64>(b[static_cast<std::size_t>(i - 1)])) = 1.0;
  }
  m.random.push_back({.Z = Za, .G = sa * test::Mat::identity(na), .dG = {test::Mat::identity(na)}});
  m.random.push_back({.Z = Zb, .G = sb * test::Mat::identity(nb), .dG = {test::Mat::identity(nb)}});
  m.R = s2 * test::Mat::identity(n);
  m.dR = {test::Mat::identity(n)};
  const test::Reml_result r = test::reml_evaluate(m);
  const i64 logl = otst_find_scalar(f.store, sn_loglik);
  ASSERT_NE(logl, 0);
  EXPECT_NEAR(f.store.scalar(logl).rval, r.loglik, 1e-6);
  // Newton step from the library's point, relative to each component.
  const double theta[3] = {sa, sb, s2};
  const test::Mat ai_inverse = test::symmetric_pinv(r.ai);
  for (i64 i = 1; i <= 3; ++i) {
    double step = 0.0;
    for (i64 j = 1; j <= 3; ++j) step += ai_inverse(i, j) * r.scores[static_cast<std::size_t>(j - 1)];
    EXPECT_LT(std::fabs(step), 1e-4 * theta[i - 1]) << i;
  }
}

bool has_message(const test::Fit_fixture& f, std::string_view start) {
  for (const std::string& m : f.messages())
    if (m.starts_with(start)) return true;
  return false;
}

// Jobs that do not end in a clean converged fit say why, and keep the
// results of their last iteration readable.
TEST(Aiwork, FitsThatCannotFinishCleanlySaySo) {
  const Balanced b = one_way(3, 6, 4, 1.0, 1.0);
  {
    SCOPED_TRACE("the iteration limit is reached");
    test::Fit_fixture f(true);
    f.run({{"y", b.y}, {"g", b.group, 6}},
          R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})", R"({"maxiterations": 2})");
    EXPECT_FALSE(f.errh.terminate);
    const i64 flag = otst_find_scalar(f.store, sn_convergence_flg);
    const i64 text = otst_find_scalar(f.store, sn_final_message);
    ASSERT_NE(flag, 0);
    ASSERT_NE(text, 0);
    EXPECT_EQ(f.store.scalar(flag).ival, 0);
    EXPECT_EQ(f.store.scalar(text).sval.value_or(""), "LogL not converged");
    EXPECT_TRUE(has_message(f, "LogL not converged"));
    EXPECT_NE(otst_find_scalar(f.store, sn_loglik), 0);
    EXPECT_EQ(f.store.table(otst_find_table(f.store, tn_trace)).nrows, 2);
  }
  {
    SCOPED_TRACE("a random term with one level is aliased with the mean");
    const std::vector<double> one(b.y.size(), 1.0);
    test::Fit_fixture f(true);
    f.run({{"y", b.y}, {"g", one, 1}}, R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})");
    EXPECT_TRUE(has_message(f, "1 singularities appeared in Average Information matrix"))
        << testing::PrintToString(f.messages());
  }
  {
    SCOPED_TRACE("a singular fixed model: the aliased covariate is dropped and the df follow the rank");
    std::vector<double> x2(b.y.size());
    for (std::size_t i = 0; i < x2.size(); ++i) x2[i] = 2.0 * b.group[i];
    test::Fit_fixture f(true);
    f.run({{"y", b.y}, {"x", b.group}, {"x2", x2}}, R"({"response": "y", "fixed": {"terms": ["mu", "x", "x2"]}})");
    EXPECT_FALSE(f.errh.terminate);
    EXPECT_TRUE(has_message(f, "1 singularities detected in design matrix")) << testing::PrintToString(f.messages());
    EXPECT_EQ(f.core.fit_state.nu, static_cast<i64>(b.y.size()) - 2);
  }
  {
    SCOPED_TRACE("a response that does not vary");
    const std::vector<double> flat(b.y.size(), 3.0);
    test::Fit_fixture f(true);
    f.run({{"y", flat}, {"g", b.group, 6}}, R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})");
    EXPECT_TRUE(f.errh.terminate);
    EXPECT_TRUE(has_message(f, "no variation in the response variable")) << testing::PrintToString(f.messages());
  }
}

// The bundled variety trial (30 varieties in 3 blocks): yield ~ block fixed,
// variety random. Reference values from R's lme4 (lmer, REML) on the same
// file: variety 2.57936254681, residual 1.73116792649, REML criterion
// 354.12253986233, so LogL = -1/2 (354.12253986233 - 87 log(2 pi)).
TEST(Aiwork, TheBundledTrialMatchesAnIndependentRemlFit) {
  std::ifstream in(std::string(TARVEX_EXAMPLES_DIR) + "/data/field_trial.csv");
  ASSERT_TRUE(in.good());
  std::string line;
  std::getline(in, line);
  std::vector<double> block, variety, yield;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string cell[4];
    for (std::string& c : cell) std::getline(row, c, ',');
    block.push_back(std::stod(cell[0]));
    variety.push_back(std::stod(cell[2].substr(1)));
    yield.push_back(std::stod(cell[3]));
  }
  ASSERT_EQ(yield.size(), 90u);
  test::Fit_fixture f(true);
  f.run({{"yield", yield}, {"block", block, 3}, {"variety", variety, 30}},
        R"({"response": "yield", "fixed": {"terms": ["mu", "block"]}, "random": {"terms": ["variety"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  const double s2 = f.core.fit_state.sigma2;
  EXPECT_NEAR(s2, 1.73116792649, 3e-5 * 1.73116792649);
  EXPECT_NEAR(term_gamma(f, "variety") * s2, 2.57936254681, 3e-5 * 2.57936254681);
  EXPECT_NEAR(f.store.scalar(otst_find_scalar(f.store, sn_loglik)).rval,
              -0.5 * (354.12253986233 - 87.0 * std::log(2.0 * M_PI)), 1e-6);
  EXPECT_EQ(f.core.fit_state.nu, 87);
}

// A cubic smoothing spline: the fixed linear part and the random spline
// deviations fitted to a smooth curve plus noise; the fit converges with a
// positive spline variance and a residual variance near the noise variance.
TEST(Aiwork, SmoothingSplineFits) {
  std::mt19937_64 g(17);
  std::normal_distribution<double> z(0.0, 0.3);
  std::vector<double> x, y;
  for (int i = 0; i < 80; ++i) {
    const double xv = 0.125 * i;
    x.push_back(xv);
    y.push_back(std::sin(xv) + 0.2 * xv + z(g));
  }
  test::Fit_fixture f(true);
  f.run({{"y", y}, {"x", x}},
        R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": [{"name": "spl", "arguments": ["x"]}]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages());
  EXPECT_GT(term_gamma(f, "spl(x)"), 0.0);
  EXPECT_NEAR(f.core.fit_state.sigma2, 0.09, 0.04);
}

// A fit runs on the thread count its job asks for and leaves the host's
// OpenMP and BLAS settings as it found them.
TEST(Aiwork, TheHostsThreadSettingsSurviveAFit) {
  const Balanced b = one_way(9, 6, 4, 1.0, 1.0);
  const int omp_before = omp_get_max_threads();
  const int blas_before = blas_get_threads();
  test::Fit_fixture f(true);
  f.run({{"y", b.y}, {"g", b.group, 6}}, R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})",
        R"({"maximum_number_of_threads": 1})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.integer_options(aiopt_threads), 1);
  EXPECT_EQ(omp_get_max_threads(), omp_before);
  EXPECT_EQ(blas_get_threads(), blas_before);
}

// The fit settles the thread count it runs on in its state, from the job's
// option and the processor threads, and leaves the option as the host gave
// it: a count below the processor threads is taken, one above them takes
// them all. A fit that reached its iteration loop switches its score files on.
TEST(Aiwork, TheFitKeepsItsThreadCountInItsState) {
  const Balanced b = one_way(9, 6, 4, 1.0, 1.0);
  const i64 all = omp_get_max_threads();
  struct Case {
    i64 option, expected;
  };
  for (const Case& c : {Case{1, 1}, Case{all + 5, all}}) {
    SCOPED_TRACE(c.option);
    test::Fit_fixture f(true);
    f.run({{"y", b.y}, {"g", b.group, 6}},
          R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["g"]}})",
          R"({"maximum_number_of_threads": )" + std::to_string(c.option) + "}");
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    EXPECT_EQ(f.core.fit_state.threads, c.expected);
    EXPECT_EQ(f.core.integer_options(aiopt_threads), c.option);
    EXPECT_TRUE(f.core.fit_state.score_files);
  }
}

// Two traits with their means fixed and an unstructured residual over the
// traits: the REML estimate is the sample covariance matrix with divisor
// n - 1 (each trait loses one degree of freedom to its mean).
TEST(Aiwork, TwoTraitResidualCovarianceIsTheSampleCovariance) {
  std::mt19937_64 g(23);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> y1, y2;
  for (int i = 0; i < 80; ++i) {
    const double e1 = 1.5 * z(g), e2 = 0.6 * e1 + 0.9 * z(g);
    y1.push_back(10 + e1);
    y2.push_back(5 + e2);
  }
  test::Fit_fixture f(true);
  f.run({{"y1", y1}, {"y2", y2}}, R"({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}})");
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged");
  const double n = static_cast<double>(y1.size());
  double m1 = 0.0, m2 = 0.0;
  for (std::size_t i = 0; i < y1.size(); ++i) {
    m1 += y1[i] / n;
    m2 += y2[i] / n;
  }
  double s11 = 0.0, s12 = 0.0, s22 = 0.0;
  for (std::size_t i = 0; i < y1.size(); ++i) {
    s11 += (y1[i] - m1) * (y1[i] - m1) / (n - 1.0);
    s12 += (y1[i] - m1) * (y2[i] - m2) / (n - 1.0);
    s22 += (y2[i] - m2) * (y2[i] - m2) / (n - 1.0);
  }
  // The trait matrix's three parameters follow the section's fixed scale.
  const Variance_structure_tables& vs = f.core.vstructs;
  const i64 first = vs.nrsect(nrsect_variance, 1) + 1;
  ASSERT_EQ(vs.ngamma, first + 2);
  EXPECT_NEAR(vs.gammas(first), s11, 1e-4 * s11);
  EXPECT_NEAR(vs.gammas(first + 1), s12, 1e-4 * s11);
  EXPECT_NEAR(vs.gammas(first + 2), s22, 1e-4 * s22);
}

// Two traits, an unstructured residual over the traits and a random term
// with an unstructured matrix over the traits times an identity over 20
// groups (the groups' main effect, which the set-up adds as a term of a
// submodel, stays out of the fit). Reference values from R's nlme on the
// same records (drawn with the portable generator, written out with 17
// digits, stacked by unit and trait): lme(y ~ 0 + tr, random = list(grp =
// pdSymm(~ 0 + tr)), correlation = corSymm(form = ~ trait | grp/unit),
// weights = varIdent(form = ~ 1 | tr), method = "REML", control =
// lmeControl(tolerance = 1e-10, msTol = 1e-12)): G = getVarCov(fit) =
// (1.911300979960, 0.5146023218259, 1.301681255995), R = sigma^2 times the
// trait SD ratios and correlation = (0.8411180477114, 0.2577152452744,
// 0.8449649991535), logLik(fit) = -251.75697805912 including -158/2 log(2 pi).
TEST(Aiwork, TwoTraitUnstructuredRandomAndResidualMatchAnIndependentFit) {
  test::Portable_random g{23};
  std::vector<double> y1, y2, grp;
  for (int i = 0; i < 20; ++i) {
    const double u1 = 1.2 * g.normal(), u2 = 0.5 * u1 + 0.8 * g.normal();
    for (int r = 0; r < 4; ++r) {
      const double e1 = g.normal(), e2 = 0.4 * e1 + 0.9 * g.normal();
      y1.push_back(10 + u1 + e1);
      y2.push_back(5 + u2 + e2);
      grp.push_back(i + 1);
    }
  }
  // The second case adds a fixed covariate that is 1 on every record, so its
  // two trait equations repeat the trait means: two singular equations of
  // the design and the same fit. The 20 equations of the groups' main effect,
  // kept out of the fit, are no singularities.
  struct Case {
    const char* name;
    const char* fixed;
    const char* notice;  // nullptr: no singularity notice
  };
  const std::vector<double> ones(y1.size(), 1.0);
  for (const Case& cs : {Case{"trait means", R"(["trait"])", nullptr},
                         Case{"with an aliased covariate", R"(["trait", {"interaction": ["trait", "one"]}])",
                              "2 singularities detected in design matrix"}}) {
    SCOPED_TRACE(cs.name);
    test::Fit_fixture f(true);
    f.run({{"y1", y1}, {"y2", y2}, {"g", grp, 20}, {"one", ones}},
          std::string(R"({"response": ["y1", "y2"], "fixed": {"terms": )") + cs.fixed +
              R"(}, "random": {"terms": [{"interaction": ["trait", "g"]}]}})");
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    EXPECT_EQ(f.core.fit_job.final_message, "LogL Converged");
    std::vector<std::string> notices;
    for (const std::string& m : f.messages())
      if (m.find("singularities detected") != std::string::npos) notices.push_back(m);
    if (cs.notice == nullptr) {
      EXPECT_TRUE(notices.empty()) << testing::PrintToString(notices);
    } else {
      EXPECT_EQ(notices, std::vector<std::string>{cs.notice});
    }
    const Variance_structure_tables& vs = f.core.vstructs;
    const i64 r = vs.nrsect(nrsect_variance, 1) + 1;  // the residual trait matrix, then the random term's
    ASSERT_EQ(vs.ngamma, r + 5);
    const double expected[6] = {0.8411180477114, 0.2577152452744, 0.8449649991535,
                                1.911300979960, 0.5146023218259, 1.301681255995};
    for (i64 k = 0; k < 6; ++k) EXPECT_NEAR(vs.gammas(r + k), expected[k], 3e-5 * 2.0) << k;
    EXPECT_NEAR(f.core.fit_state.logl, -251.75697805912 + 79.0 * std::log(2.0 * M_PI), 1e-4);
  }
}

}  // namespace
}  // namespace tarvex
