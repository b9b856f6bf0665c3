// Whole fits through the C interface of models with an unstructured G
// matrix, against REML fits of the same simulated records by R (lme4 and
// nlme, recorded as literals): a random regression (intercept and slope
// per subject) and genotypes by environments whose G is singular at the
// maximum. The library's LogL leaves out the constant (n - rank X)/2 log 2 pi
// that R includes, so the R values are shifted by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

double reml_constant(int records, int fixed_rank) { return 0.5 * (records - fixed_rank) * std::log(2.0 * M_PI); }

// The values of the model's first unstructured block times the residual
// scale, in packed lower order, and the block's constraint codes.
struct Us_block {
  std::vector<double> sigma;
  std::vector<i64> codes;
};

Us_block us_block(Api_fit& fit) {
  Us_block b;
  const Core_data* core = fit.object_core();
  if (core == nullptr) return b;
  const Variance_structure_tables& vs = core->vstructs;
  for (i64 s = 1; s <= vs.nstruc; ++s) {
    if (vs.struc(struc_class, s) != vclass_us) continue;
    for (i64 k = 0; k < vs.struc(struc_nparam, s); ++k) {
      b.sigma.push_back(vs.gammas(vs.struc(struc_first, s) + k) * core->fit_state.sigma2);
      b.codes.push_back(vs.gcon(vs.struc(struc_first, s) + k));
    }
    break;
  }
  return b;
}

// Every code is one the reports can name (no mark of the update left over).
void expect_plain_codes(const Us_block& b) {
  for (i64 c : b.codes) EXPECT_TRUE(c >= 1 && c <= 8) << c;
}

// 18 subjects measured on days 0..9: y = 250 + 10 day + b0 + b1 day + e with
// sd(b0) = 25, sd(b1) = 6, corr 0.1, sd(e) = 25.
struct Regression_data {
  std::vector<double> y, days, subject;
};

Regression_data random_regression(int subjects = 18) {
  test::Portable_random r{2024};
  Regression_data d;
  for (int s = 0; s < subjects; ++s) {
    const double z1 = r.normal(), z2 = r.normal();
    const double b0 = 25.0 * z1, b1 = 6.0 * (0.1 * z1 + std::sqrt(0.99) * z2);
    for (int t = 0; t < 10; ++t) {
      d.y.push_back(250.0 + 10.0 * t + b0 + b1 * t + 25.0 * r.normal());
      d.days.push_back(t);
      d.subject.push_back(s + 1);
    }
  }
  return d;
}

// The update held the block at its starting values (the marks of a pass it
// abandoned to halve the step scale kept the block out of the restart), so
// the fit "converged" without moving, 42 units of LogL below the maximum.
TEST(UnstructuredFit, RandomRegressionReachesTheRemlMaximum) {
  const Regression_data d = random_regression();
  // lmer(y ~ Days + (Days | Subject), REML = TRUE): logLik and VarCorr
  // (intercept, slope, covariance, residual).
  const double r_loglik = -865.32216153945 + reml_constant(180, 2);
  const double r_intercept = 452.351714921221, r_slope = 30.777661158401, r_cov = 11.407152149311,
               r_residual = 623.263730967590;
  // lmer(y ~ Days + (1 | Subject) + (0 + Days | Subject)): the model without
  // the covariance.
  const double r_independent = -865.362148984 + reml_constant(180, 2);
  struct Case {
    const char* random;
    bool raw_basis;  // the block is (intercept, slope) as in R
  };
  for (const Case& c : {Case{"str(Subject + Subject:Days, us(2):id(Subject))", true},
                        Case{"us(pol(Days,1)):Subject", false}}) {
    SCOPED_TRACE(c.random);
    Api_fit fit({{"y", d.y}, {"Days", d.days}, {"Subject", d.subject, 18}});
    fit.process(std::string(R"J({"response": "y", "fixed": {"terms": ["mu", "Days"]}, "random": ")J") + c.random +
                    "\"}",
                test::fit_options(40, "unstructured"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos);
    const double loglik = fit.real_scalar("SCALAR_LOGLIK");
    EXPECT_NEAR(loglik, r_loglik, 1e-4);
    EXPECT_GT(loglik, r_independent);
    const Us_block b = us_block(fit);
    ASSERT_EQ(b.sigma.size(), 3u);
    expect_plain_codes(b);
    if (c.raw_basis) {
      // The fit stops once LogL changes by less than 0.002 per iteration.
      EXPECT_NEAR(b.sigma[0], r_intercept, 1e-3 * r_intercept);
      EXPECT_NEAR(b.sigma[1], r_cov, 1e-3 * r_intercept);
      EXPECT_NEAR(b.sigma[2], r_slope, 1e-3 * r_slope);
      EXPECT_NEAR(fit.object_core()->fit_state.sigma2, r_residual, 1e-3 * r_residual);
    }
  }
}

// A polynomial term puts values closer than its merge width on one design
// point (their mean): the random regression us(pol(x,1)):g is then not
// that of x. The fit says so in its messages, not only in the
// residual-check file (before, the messages had no word of it).
TEST(UnstructuredFit, MergedPolynomialPointsAreNamedInTheMessages) {
  struct Case {
    const char* name;
    double first_day;  // the first record's day (the others 0..9)
    const char* notice;
  };
  for (const Case& c :
       {Case{"repeated days only", 0.0, nullptr},
        Case{"a day 0.001 from another", 0.001,
             "design points of pol(Days,1) closer than 0.900000E-02 have been merged: 1 distinct values share the "
             "design point of a neighbour, and their records are fitted at the mean of the values merged"}}) {
    SCOPED_TRACE(c.name);
    Regression_data d = random_regression();
    d.days[0] = c.first_day;
    Api_fit fit({{"y", d.y}, {"Days", d.days}, {"Subject", d.subject, 18}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "Days"]}, "random": "us(pol(Days,1)):Subject"})J",
                test::fit_options(40, "merged_points"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::string m = fit.messages();
    if (c.notice == nullptr) {
      EXPECT_EQ(m.find("have been merged"), std::string::npos) << m;
    } else {
      EXPECT_TRUE(test::has_line(m, c.notice)) << m;
    }
  }
}

// 24 subjects, each seen in 15 of the years 2000..2020 (which ones at
// random): y = 50 + 0.8 (x - 2010) + b0 + b1 (x - 2010) + e with sd(b0) = 3,
// sd(b1) = 0.5, corr 0.3, sd(e) = 2.
Regression_data random_regression_on_years() {
  test::Portable_random r{31};
  Regression_data d;
  for (int s = 0; s < 24; ++s) {
    const double z1 = r.normal(), z2 = r.normal();
    const double b0 = 3.0 * z1, b1 = 0.5 * (0.3 * z1 + std::sqrt(0.91) * z2);
    int kept = 0;
    for (int t = 0; t < 21; ++t) {
      const double u = r.uniform();
      const double e = r.normal();
      if (u * (21 - t) >= 15 - kept) continue;
      ++kept;
      const double x = 2000.0 + t;
      d.y.push_back(50.0 + 0.8 * (x - 2010.0) + b0 + b1 * (x - 2010.0) + 2.0 * e);
      d.days.push_back(x);
      d.subject.push_back(s + 1);
    }
  }
  return d;
}

// A random regression on a covariate far from its origin (years as
// recorded): the model with an unstructured G is the same for x and x - c,
// so its maximum is that of the fit on centred years, with G mapped back
// by T = [[1, -c], [0, 1]] and the BLUPs by u0 - c u1. On raw years the
// G is within 1e-12 of singular (intercept variance 1.4e6 against a slope
// variance of 0.35), and the fit ended "LogL Converged; Possibly a local
// maxima" 119.5 units below the maximum (on years 200..220, 16.3 below).
TEST(UnstructuredFit, RandomRegressionFarFromTheOriginReachesTheMaximumOfTheCentredFit) {
  const Regression_data years = random_regression_on_years();
  // d$xc <- d$x - 2010; lmer(y ~ xc + (xc | g), REML = TRUE,
  //   control = lmerControl(optCtrl = list(xtol_rel = 1e-12, ftol_rel = 1e-15)))
  // (nlme's lme(y ~ xc, random = ~ xc | g) gives the same to 1e-7): logLik,
  // VarCorr (intercept, covariance, slope), sigma^2 and ranef of subjects
  // 1, 2 and 24.
  const double r_loglik = -852.329913052062 + reml_constant(360, 2);
  const double c00 = 7.134764765063206, c01 = 0.535116278206503, c11 = 0.345176908420659,
               r_residual = 4.179259364794896;
  const int subjects[3] = {1, 2, 24};
  const double r_ranef[3][2] = {{0.954534544889544, -0.571426382154604},
                                {1.298371671589347, 0.359726019167534},
                                {4.169047035765569, 0.717546000932319}};
  struct Case {
    const char* random;
    double origin;   // years are recorded as 2010 - origin + (-10 .. 10)
    bool raw_basis;  // the block is (intercept, slope) on the covariate as given
  };
  for (const Case& c : {Case{"str(g + g:x, us(2):id(g))", 0.0, true}, Case{"str(g + g:x, us(2):id(g))", 1800.0, true},
                        Case{"us(pol(x,1)):g", 0.0, false}}) {
    SCOPED_TRACE(std::string(c.random) + " origin " + std::to_string(c.origin));
    const double m = 2010.0 - c.origin;  // the centre of the covariate as given
    std::vector<double> x = years.days;
    for (double& v : x) v -= c.origin;
    Api_fit fit({{"y", years.y}, {"x", x}, {"g", years.subject, 24}});
    const std::string predict = R"(, "predict": [{"classify": "g"}])";
    fit.process(std::string(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": ")J") + c.random + "\"}",
                test::fit_options(60, "far_origin"), predict);
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos)
        << fit.json("SCALAR_FINAL_MESSAGE");
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), r_loglik, 1e-4);
    EXPECT_NEAR(fit.object_core()->fit_state.sigma2, r_residual, 1e-3 * r_residual);
    const Us_block b = us_block(fit);
    ASSERT_EQ(b.sigma.size(), 3u);
    expect_plain_codes(b);
    if (!c.raw_basis) continue;
    // T G T' and T u.
    const double g00 = c00 - 2.0 * m * c01 + m * m * c11, g01 = c01 - m * c11;
    EXPECT_NEAR(b.sigma[0], g00, 1e-3 * g00);
    EXPECT_NEAR(b.sigma[1], g01, 1e-3 * std::fabs(g01));
    EXPECT_NEAR(b.sigma[2], c11, 1e-3 * c11);
    for (int k = 0; k < 3; ++k) {
      const double u0 = r_ranef[k][0] - m * r_ranef[k][1];
      EXPECT_NEAR(fit.solution("g", subjects[k]), u0, 1e-3 * std::fabs(u0)) << subjects[k];
      EXPECT_NEAR(fit.solution("g:x", subjects[k]), r_ranef[k][1], 1e-3 * std::fabs(r_ranef[k][1])) << subjects[k];
    }
    // Standard errors of the intercept BLUPs: C-inverse of the centred
    // model at R's estimates (dense), var(u0c - m u1).
    test::Reml_model dense;
    const i64 n = static_cast<i64>(years.y.size());
    dense.y = years.y;
    dense.X = test::Mat(n, 2);
    test::Mat Z(n, 48);
    for (i64 r = 1; r <= n; ++r) {
      const double xc = years.days[std::size_t(r - 1)] - 2010.0;
      const i64 l = static_cast<i64>(years.subject[std::size_t(r - 1)]);
      dense.X(r, 1) = 1.0;
      dense.X(r, 2) = xc;
      Z(r, l) = 1.0;
      Z(r, 24 + l) = xc;
    }
    test::Mat Gc(2, 2);
    Gc(1, 1) = c00;
    Gc(1, 2) = Gc(2, 1) = c01;
    Gc(2, 2) = c11;
    dense.random.push_back({.Z = Z, .G = test::kron(Gc, test::Mat::identity(24)), .dG = {}});
    dense.R = r_residual * test::Mat::identity(n);
    const test::Reml_result ref = test::reml_evaluate(dense);
    const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
    const std::vector<double> se = fit.real_output("TABLE_SLN:SE");
    ASSERT_EQ(se.size(), effect.size());
    for (const int l : subjects) {
      const i64 i = 2 + l, j = 26 + l;
      const double pev = ref.Cinv(i, i) - 2.0 * m * ref.Cinv(i, j) + m * m * ref.Cinv(j, j);
      const double u = fit.solution("g", l);
      const auto at = std::find_if(effect.begin(), effect.end(), [u](double e) { return e == u; });
      ASSERT_NE(at, effect.end()) << l;
      EXPECT_NEAR(se[std::size_t(at - effect.begin())], std::sqrt(pev), 1e-3 * std::sqrt(pev)) << l;
    }
    // The subjects' predictions (the fixed part at the mean of x, plus the
    // subject's intercept on x as given): L' b and L' C^-1 L of the dense
    // centred model, L = (1, mean - 2010, e_l, -m e_l).
    const std::vector<double> pv = fit.real_output("TABLE_PREDICT_1:VALUE");
    const std::vector<double> sv = fit.real_output("TABLE_PREDICT_1:SE");
    ASSERT_EQ(pv.size(), 24u) << fit.json("TABLE_PREDICT_1");
    ASSERT_EQ(sv.size(), 24u);
    double xbar = 0.0;
    for (i64 r = 1; r <= n; ++r) xbar += dense.X(r, 2) / static_cast<double>(n);
    for (i64 l = 1; l <= 24; ++l) {
      test::Mat L(50, 1);
      L(1, 1) = 1.0;
      L(2, 1) = xbar;
      L(2 + l, 1) = 1.0;
      L(26 + l, 1) = -m;
      const double value = test::quadratic(L, test::Mat::identity(50), ref.solution);
      const double var = test::quadratic(L, ref.Cinv, L);
      EXPECT_NEAR(pv[std::size_t(l - 1)], value, 1e-3 * std::fabs(value) + 1e-4) << l;
      EXPECT_NEAR(sv[std::size_t(l - 1)], std::sqrt(var), 1e-3 * std::sqrt(var)) << l;
    }
    // The variances of the components are J V J' of those of the same
    // model fitted on centred years (J the linear map of (c00, c01, c11)
    // to the covariate as given; the residual's row unchanged).
    std::vector<double> centred_years = years.days;
    for (double& v : centred_years) v -= 2010.0;
    Api_fit centred({{"y", years.y}, {"x", centred_years}, {"g", years.subject, 24}});
    centred.process(std::string(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": ")J") + c.random +
                        "\"}",
                    test::fit_options(60, "centred_years"));
    ASSERT_LT(centred.status, 4) << centred.messages();
    const std::vector<double> vv = fit.real_output("TABLE_VARVAR:VALUES");
    const std::vector<double> vc = centred.real_output("TABLE_VARVAR:VALUES");
    ASSERT_EQ(vv.size(), 10u) << fit.json("TABLE_VARCOMP");
    ASSERT_EQ(vc.size(), 10u);
    // Rows of TABLE_VARCOMP: the residual, then g00, g01, g11.
    const double J[4][4] = {{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, -2.0 * m, m * m}, {0.0, 0.0, 1.0, -m}, {0.0, 0.0, 0.0, 1.0}};
    auto packed_at = [](const std::vector<double>& p, int i, int j) {
      return i >= j ? p[std::size_t(i * (i + 1) / 2 + j)] : p[std::size_t(j * (j + 1) / 2 + i)];
    };
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) {
        double v = 0.0;
        for (int p = 0; p < 4; ++p)
          for (int q = 0; q < 4; ++q) v += J[i][p] * packed_at(vc, p, q) * J[j][q];
        const double scale = std::sqrt(packed_at(vv, i, i) * packed_at(vv, j, j));
        EXPECT_NEAR(packed_at(vv, i, j), v, 2e-3 * scale) << i << ", " << j;
      }
  }
}

// A random regression with autocorrelated residuals within subjects,
// whose G is within 0.2 % of singular at the maximum (correlation 0.998):
// 30 subjects at times 1..8, y = 10 + 0.5 t + b0 + e, sd(b0) = 2, no slope
// variation, e AR1(0.5) of unit variance. The fit ends at the REML maximum
// of the dense engine: its LogL there, and no Newton gain left in its
// scores. (nlme's lme(y ~ t, random = ~ t | g, correlation = corAR1(form =
// ~ t | g)) stops 0.022 below, at a slope variance of 5e-10.)
TEST(UnstructuredFit, RandomRegressionWithAutoregressiveResidualReachesTheDenseMaximum) {
  test::Portable_random r{9};
  std::vector<double> y, t, g;
  for (int s = 0; s < 30; ++s) {
    const double b0 = 2.0 * r.normal();
    double e = r.normal();
    for (int k = 1; k <= 8; ++k) {
      if (k > 1) e = 0.5 * e + std::sqrt(0.75) * r.normal();
      y.push_back(10.0 + 0.5 * k + b0 + e);
      t.push_back(k);
      g.push_back(s + 1);
    }
  }
  Api_fit fit({{"y", y}, {"t", t}, {"tm", t, 8}, {"g", g, 30}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "t"]}, "random": "str(g + g:t, us(2):id(g))", )J"
              R"J("residual": "id(g):ar1(tm)"})J",
              test::fit_options(60, "ar1_regression"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos)
      << fit.json("SCALAR_FINAL_MESSAGE");
  const Us_block b = us_block(fit);
  ASSERT_EQ(b.sigma.size(), 3u);
  expect_plain_codes(b);
  const Core_data* core = fit.object_core();
  const Variance_structure_tables& vs = core->vstructs;
  double rho = 0.0;
  for (i64 k = 1; k <= vs.nstruc; ++k)
    if (vs.struc(struc_class, k) == vclass_ar) rho = vs.gammas(vs.struc(struc_first, k));
  const double s2 = core->fit_state.sigma2;
  ASSERT_GT(rho, 0.3);
  // The dense model at the fit's estimates: parameters g00, g01, g11,
  // sigma^2, rho.
  const i64 n = 240;
  test::Reml_model m;
  m.y = y;
  m.X = test::Mat(n, 2);
  test::Mat Z(n, 60);
  for (i64 i = 1; i <= n; ++i) {
    const i64 l = static_cast<i64>(g[std::size_t(i - 1)]);
    m.X(i, 1) = 1.0;
    m.X(i, 2) = t[std::size_t(i - 1)];
    Z(i, l) = 1.0;
    Z(i, 30 + l) = t[std::size_t(i - 1)];
  }
  auto unit = [](int i, int j) {
    test::Mat e(2, 2);
    e(i, j) = e(j, i) = 1.0;
    return test::kron(e, test::Mat::identity(30));
  };
  test::Mat G(2, 2);
  G(1, 1) = b.sigma[0];
  G(1, 2) = G(2, 1) = b.sigma[1];
  G(2, 2) = b.sigma[2];
  m.random.push_back({.Z = Z, .G = test::kron(G, test::Mat::identity(30)), .dG = {unit(1, 1), unit(1, 2), unit(2, 2)}});
  const test::Mat C = test::ar1_matrix(8, rho), dC = test::ar1_matrix(8, rho, 1);
  m.R = test::kron(test::Mat::identity(30), s2 * C);
  m.dR = {test::kron(test::Mat::identity(30), C), test::kron(test::Mat::identity(30), s2 * dC)};
  const test::Reml_result ref = test::reml_evaluate(m);
  // The reported LogL is that of the last evaluation, before its update.
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), ref.loglik, 1e-4);
  // G is singular at the maximum: on the rank-one matrices G = w w',
  // w = (a, b), a Newton step in (a, b, sigma^2, rho) would gain nothing
  // (scores and AI by the chain rule), and every direction into the
  // positive definite matrices, u u' with u orthogonal to w, lowers LogL.
  const double wa = std::sqrt(b.sigma[0]), wb = b.sigma[1] / wa;
  test::Mat J(5, 4);  // d(g00, g01, g11, sigma^2, rho) / d(a, b, sigma^2, rho)
  J(1, 1) = 2.0 * wa;
  J(2, 1) = wb;
  J(2, 2) = wa;
  J(3, 2) = 2.0 * wb;
  J(4, 3) = 1.0;
  J(5, 4) = 1.0;
  test::Mat score(5, 1);
  for (i64 i = 1; i <= 5; ++i) score(i, 1) = ref.scores[std::size_t(i - 1)];
  const test::Mat reduced = test::transpose(J) * score;
  const double gain = 0.5 * test::quadratic(reduced, test::symmetric_pinv(test::transpose(J) * ref.ai * J), reduced);
  EXPECT_LT(gain, 1e-4);
  // u' S u with S the matrix of the G scores (the covariance's score
  // counts both of its elements).
  const double inward = score(1, 1) * wb * wb - score(2, 1) * wa * wb + score(3, 1) * wa * wa;
  EXPECT_LT(inward, 0.0);
  // nlme's end point, 0.022 below: the fit is not that.
  EXPECT_GT(fit.real_scalar("SCALAR_LOGLIK"), -355.482981389113 + reml_constant(240, 2) + 0.01);
}

// The same model on 10^4 subjects (10^5 records): a benchmark-sized check,
// run by hand (--gtest_also_run_disabled_tests).
TEST(UnstructuredFit, DISABLED_RandomRegressionOnTenThousandSubjects) {
  const Regression_data d = random_regression(10000);
  // lmer(y ~ Days + (Days | Subject), REML = TRUE): logLik and VarCorr.
  const double r_loglik = -486007.706422788 + reml_constant(100000, 2);
  const double r_intercept = 648.7427126461805, r_slope = 36.7062791605662, r_cov = 14.7477377753873;
  Api_fit fit({{"y", d.y}, {"Days", d.days}, {"Subject", d.subject, 10000}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "Days"]}, )J"
              R"J("random": "str(Subject + Subject:Days, us(2):id(Subject))"})J",
              test::fit_options(40, "unstructured"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos);
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), r_loglik, 1e-3);
  const Us_block b = us_block(fit);
  ASSERT_EQ(b.sigma.size(), 3u);
  expect_plain_codes(b);
  EXPECT_NEAR(b.sigma[0], r_intercept, 1e-3 * r_intercept);
  EXPECT_NEAR(b.sigma[1], r_cov, 1e-3 * r_intercept);
  EXPECT_NEAR(b.sigma[2], r_slope, 1e-3 * r_slope);
}

// 40 genotypes in 4 environments, 2 replicates: genotype effects
// lambda_e a + 0.1 z (lambda = 1, 0.8, 1.2, 0.6), unit residual; the REML G
// is singular (rank 3). The update left the block indefinite and froze it,
// ending 12-20 units below the maximum under "LogL Converged".
TEST(UnstructuredFit, GenotypeByEnvironmentReachesASingularMaximum) {
  std::vector<double> y, env, gen;
  test::Portable_random r{77};
  const double lambda[4] = {1.0, 0.8, 1.2, 0.6};
  for (int g = 1; g <= 40; ++g) {
    const double a = r.normal();
    double ge[4];
    for (int e = 0; e < 4; ++e) ge[e] = lambda[e] * a + 0.1 * r.normal();
    for (int e = 0; e < 4; ++e)
      for (int k = 0; k < 2; ++k) {
        y.push_back(10.0 + e + ge[e] + r.normal());
        env.push_back(e + 1);
        gen.push_back(g);
      }
  }
  // lme(y ~ env, random = list(gen = pdSymm(~ env - 1)), method = "REML"),
  // tolerances 1e-10; its G has eigenvalues 4.25, 0.284, 0.0568, 1e-9.
  const double r_loglik = -501.612939379 + reml_constant(320, 4);
  Api_fit fit({{"y", y}, {"env", env, 4}, {"gen", gen, 40}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": "us(env):gen"})J",
              test::fit_options(60, "unstructured"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos);
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), r_loglik, 1e-3);
  const Us_block b = us_block(fit);
  ASSERT_EQ(b.sigma.size(), 10u);
  expect_plain_codes(b);
}

}  // namespace
}  // namespace tarvex
