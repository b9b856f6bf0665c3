// Whole fits through the C interface whose REML maximum puts a variance on
// its bound at zero, against lme4 fits of the same simulated records
// (recorded as literals): the fit must reach the bound, with the LogL of
// the model without the term. The library's LogL leaves out the constant
// (n - rank X)/2 log 2 pi that R includes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

double reml_constant(int records, int fixed_rank) { return 0.5 * (records - fixed_rank) * std::log(2.0 * M_PI); }

// 30 groups of 6 records whose group means are all 5 + eps z_g: the
// between-group mean square is far below the within-group one, so the
// group variance is 0 at the maximum. The update froze it at a positive
// value (unmoved at its start 0.1 when the means are exactly equal, as the
// records then carry no information on it; fixed at its bound while still
// 0.0095 or 0.0009 otherwise), 0.08 to 6.8 units of LogL below the maximum.
TEST(VarianceBoundaryFit, UnderDispersedGroupMeansGiveAZeroVariance) {
  struct Case {
    const char* name;
    double eps;
    double r_loglik;  // logLik(lmer(y ~ 1 + (1 | grp), REML = TRUE)), whose variance is 0
    double r_sigma2;  // its residual variance (the sample variance of y)
  };
  const Case cases[] = {{"equal means", 0.0, -241.39841144804, 0.843918760955894},
                        {"means apart by 1e-6", 1e-6, -241.39841144813, 0.843918760956812},
                        {"means apart by 1e-4", 1e-4, -241.39841242186, 0.843918770138337}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Portable_random r{99};
    std::vector<double> y, grp;
    for (int g = 1; g <= 30; ++g) {
      double e[6], mean = 0.0;
      for (double& x : e) {
        x = r.normal();
        mean += x / 6.0;
      }
      const double shift = c.eps * r.normal();
      for (double x : e) {
        y.push_back(5.0 + x - mean + shift);
        grp.push_back(g);
      }
    }
    Api_fit fit({{"y", y}, {"grp", grp, 30}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["mu"]}, "random": "grp"})J",
                test::fit_options(40, "variance_boundary"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), c.r_loglik + reml_constant(180, 1), 1e-4);
    EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), c.r_sigma2, 1e-6);
    EXPECT_EQ(fit.term_gamma("grp"), 0.0);
    // The residual degrees of freedom are those of the model without the
    // term: the records less the mean.
    int df = 0, st = -1;
    ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_DF", 9, &df);
    EXPECT_EQ(df, 179);
  }
}

// 30 genotypes in 3 environments, 2 replicates; genotype variances 1, 0.49
// and 0 (the third environment's genotype means are all equal), one
// residual variance. A DIAG variance that reaches zero leaves its level's
// effects unpenalised (an empty row of G-inverse), so they were fitted as
// fixed effects; the fit ended about 11 units of LogL lower, "Possibly a
// local maxima". Its effects must be held at zero.
TEST(VarianceBoundaryFit, DiagonalVarianceAtZeroHoldsItsEffectsAtZero) {
  std::vector<double> y, env, gen;
  test::Portable_random r{314};
  for (int e = 1; e <= 3; ++e)
    for (int g = 1; g <= 30; ++g) {
      const double u = e == 3 ? 0.0 : (e == 1 ? 1.0 : 0.7) * r.normal();
      const double x[2] = {r.normal(), r.normal()};
      const double m = (x[0] + x[1]) / 2.0;
      for (int k = 0; k < 2; ++k) {
        y.push_back(10.0 * e + u + (e == 3 ? x[k] - m : x[k]));
        env.push_back(e);
        gen.push_back(g);
      }
    }
  // lmer(y ~ env + (0 + e1 | gen) + (0 + e2 | gen) + (0 + e3 | gen)) with
  // e_k the indicator of environment k: logLik, and the variances (e1, e2,
  // e3, residual).
  const double r_loglik = -274.025923701657 + reml_constant(180, 3);
  const double r_var[4] = {1.242444952104129, 0.951236476013217, 0.0, 0.780595161976053};
  Api_fit fit({{"y", y}, {"env", env, 3}, {"gen", gen, 30}});
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": "diag(env):gen"})J",
              test::fit_options(40, "variance_boundary"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"("LogL Converged")"), std::string::npos);
  // The DIAG variances, on the residual scale.
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Variance_structure_tables& vs = core->vstructs;
  std::int64_t diag = 0;
  for (std::int64_t s = 1; s <= vs.nstruc; ++s)
    if (vs.struc(struc_class, s) == vclass_diag) diag = s;
  ASSERT_GE(diag, 1);
  const std::int64_t f = vs.struc(struc_first, diag);
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(vs.gammas(f + k) * core->fit_state.sigma2, r_var[k], 1e-3 * r_var[0]) << k;
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), r_loglik, 1e-4);
  EXPECT_NEAR(fit.real_scalar("SCALAR_SIGMA2"), r_var[3], 1e-3 * r_var[3]);
  int df = 0, st = -1;
  ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_DF", 9, &df);
  EXPECT_EQ(df, 177);
  // The effects of the third environment are held at zero.
  const Array1<std::string> names = model_term_names(*core);
  std::string term;
  for (std::int64_t t = 1; t <= core->terms.nfactp; ++t)
    if (core->vstructs.tyfact(t) >= tyfact_structure_unit) term = names(t);
  ASSERT_FALSE(term.empty());
  for (int g = 1; g <= 30; ++g) EXPECT_EQ(fit.solution(term, 60 + g), 0.0) << g;
}

}  // namespace
}  // namespace tarvex
