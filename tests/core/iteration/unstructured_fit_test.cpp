// Whole fits through the C interface of models with an unstructured G
// matrix, against REML fits of the same simulated records by R (lme4 and
// nlme, recorded as literals): a random regression (intercept and slope
// per subject) and genotypes by environments whose G is singular at the
// maximum. The library's LogL leaves out the constant (n - rank X)/2 log 2 pi
// that R includes, so the R values are shifted by it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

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
