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

}  // namespace
}  // namespace tarvex
