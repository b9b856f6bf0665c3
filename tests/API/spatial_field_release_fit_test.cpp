// A spatial random field whose variance collapses from the default start
// (correlation 0.1): the first steps push its correlation to nearly 1 and
// its variance to the zero bound, where the correlation has no information
// left and swings between about 0.09 and 0.91 while the variance stays held.
// The fit must release the variance (its score at the bound says LogL rises
// as it moves up) and reach the REML maximum, saying "LogL Converged".
// Reference: literals from R on the same simulated data (written by the
// portable generator below): an own REML function maximised with optim,
// agreeing with nlme::gls(y ~ 1, correlation = corExp(form = ~ x + yy,
// nugget = TRUE, metric = "manhattan"), method = "REML"), whose logLik is
// the library's LogL less (n - 1)/2 log(2 pi).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

constexpr int side = 12;
constexpr i64 plots = side * side;

double column_of(i64 p) { return double(p % side + 1); }
double row_of(i64 p) { return double(p / side + 1); }

// theta^d between plots with d the city-block distance, and its derivative.
std::pair<test::Mat, test::Mat> correlation(double theta) {
  test::Mat c(plots, plots), dc(plots, plots);
  for (i64 i = 1; i <= plots; ++i)
    for (i64 j = 1; j <= plots; ++j) {
      const double d = std::fabs(column_of(i - 1) - column_of(j - 1)) + std::fabs(row_of(i - 1) - row_of(j - 1));
      c(i, j) = std::pow(theta, d);
      dc(i, j) = d == 0.0 ? 0.0 : d * std::pow(theta, d - 1.0);
    }
  return {c, dc};
}

struct Simulated {
  std::vector<double> y, x, yy;
};

// Plot effects of variance `variance` and correlation theta (by L w with
// L L' their covariance, Cholesky by plain loops), a nugget of variance 1
// and mean 3, one record per plot.
Simulated simulate(std::uint64_t seed, double theta, double variance) {
  test::Portable_random r{seed};
  const std::vector<double> u =
      test::cholesky_draw(variance * correlation(theta).first, [&] { return r.normal(); });
  Simulated s;
  for (i64 p = 0; p < plots; ++p) {
    s.y.push_back(3.0 + u[std::size_t(p)] + r.normal());
    s.x.push_back(column_of(p));
    s.yy.push_back(row_of(p));
  }
  return s;
}

// The REML maximum recorded from R: LogL, field variance, correlation,
// residual variance.
struct Case {
  const char* name;
  std::uint64_t seed;
  double theta, variance;  // of the simulation
  double logl, field, rho, residual;
};

// The seed-3 field ended "LogL not converged; Possibly a local maxima" at
// LogL -83.2306 (0.42 below the maximum), its correlation swinging 0.0909 /
// 0.909 and its variance ratio held at 8.1e-6: from (0.217, 0.1) the joint
// step threw the correlation to 0.92 and the variance ratio to 0.0095, LogL
// fell, and the next steps threw them back and forth with the variance
// pushed to its bound. The step that lowers LogL is replaced by a shorter
// damped step from the last point, later steps keep within a radius that
// follows their gains, and the fit climbs to the maximum.
TEST(SpatialFieldReleaseFit, CollapsedFieldVarianceIsReleasedAndTheFitReachesTheMaximum) {
  const Case cases[] = {
      {"iexp field of variance 0.3 and correlation 0.9", 3, 0.9, 0.3, -82.810021, 0.089613, 0.855839, 1.082971},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Simulated s = simulate(c.seed, c.theta, c.variance);
    Api_fit fit({{"y", s.y}, {"x", s.x}, {"yy", s.yy}});
    fit.process(R"J({"response": "y", "fixed": "mu", "random": "iexp(x, yy)"})J",
                R"J({"maxiterations": 40, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() + R"J(spfield"})J");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::string end = fit.json("SCALAR_FINAL_MESSAGE");
    EXPECT_NE(end.find(R"("LogL Converged")"), std::string::npos) << end << fit.messages();
    const double logl = fit.real_scalar("SCALAR_LOGLIK");
    EXPECT_NEAR(logl, c.logl, 1e-3);

    // The reported parameters are those the last update moved on to: on
    // this flat surface their LogL (by the dense engine of the tests) is
    // within the same margin of the reported one and of the maximum.
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Variance_structure_tables& vs = core->vstructs;
    double rho = 0.0, ratio = 0.0;
    for (i64 j = 1; j <= vs.nstruc; ++j)
      if (vs.struc(struc_class, j) == vclass_spatial) {
        rho = vs.gammas(vs.struc(struc_first, j));
        ratio = vs.gammas(vs.struc(struc_first, j) + 1);
      }
    const double s2 = core->fit_state.sigma2;
    test::Reml_model m;
    m.y = s.y;
    m.X = test::Mat(plots, 1);
    for (i64 i = 1; i <= plots; ++i) m.X(i, 1) = 1.0;
    const auto [cc, dc] = correlation(rho);
    m.random.push_back({.Z = test::Mat::identity(plots), .G = ratio * s2 * cc, .dG = {cc, ratio * s2 * dc}});
    m.R = s2 * test::Mat::identity(plots);
    m.dR = {test::Mat::identity(plots)};
    EXPECT_NEAR(test::reml_evaluate(m).loglik, c.logl, 2e-3);
    // The correlation's standard error is about 0.1 here: the parameters
    // agree with the maximum to a few hundredths.
    EXPECT_NEAR(rho, c.rho, 0.03);
    EXPECT_NEAR(ratio * s2, c.field, 0.01);
    EXPECT_NEAR(s2, c.residual, 0.01);
  }
}

}  // namespace
}  // namespace tarvex
