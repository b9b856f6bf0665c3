// A fit with an anisotropic Gaussian residual correlation whose correlation
// along x has its REML optimum at the smallest value the evaluation accepts.
// The evaluation clamps the correlation to that value; the parameter must
// take the clamped value and be held there (a bound reached), so that the
// reported LogL is the one of the reported parameters and the other
// parameters reach the dense REML maximum with that correlation held.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

constexpr int columns = 8;
constexpr int rows = 8;
constexpr i64 plots = columns * rows;
// The smallest correlation the evaluation uses.
constexpr double smallest_theta = 1e-7;

double column_of(i64 p) { return double(p % columns + 1); }
double row_of(i64 p) { return double(p / columns + 1); }

// theta_x^(dx^2) theta_y^(dy^2) between plots, and its derivatives in
// theta_x and theta_y.
struct Anisotropic {
  test::Mat c, dx, dy;
};
Anisotropic correlation(double tx, double ty) {
  Anisotropic a{test::Mat(plots, plots), test::Mat(plots, plots), test::Mat(plots, plots)};
  for (i64 i = 1; i <= plots; ++i)
    for (i64 j = 1; j <= plots; ++j) {
      const double ex = std::pow(column_of(i - 1) - column_of(j - 1), 2.0);
      const double ey = std::pow(row_of(i - 1) - row_of(j - 1), 2.0);
      const double fx = std::pow(tx, ex), fy = std::pow(ty, ey);
      a.c(i, j) = fx * fy;
      a.dx(i, j) = ex == 0.0 ? 0.0 : ex * std::pow(tx, ex - 1.0) * fy;
      a.dy(i, j) = ey == 0.0 ? 0.0 : ey * fx * std::pow(ty, ey - 1.0);
    }
  return a;
}

// The residual parameters of the fit: sigma^2, theta_x, theta_y, and the
// constraint code of theta_x.
struct Reported {
  double s2 = 0.0, tx = 0.0, ty = 0.0;
  i64 tx_code = 0;
};
Reported reported(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == vclass_spatial) {
      const i64 q = vs.struc(struc_first, j);
      return {core.fit_state.sigma2, vs.gammas(q), vs.gammas(q + 1), vs.gcon(q)};
    }
  ADD_FAILURE() << "no spatial structure";
  return {};
}

// Once theta_x was held, the scores of this lone residual section lost
// their trace parts, and the fit walked away from the maximum (LogL
// -31.797, theta_y 0.558) to LogL -36.003 and theta_y 0.351, ending "LogL
// Converged; Possibly a local maxima". Four further iterations after
// convergence make the reported LogL that of the reported parameters to
// 1e-6.
TEST(SpatialBoundFit, CorrelationAtItsClampIsHeldThereAndTheRestReachTheDenseMaximum) {
  // Plot effects correlated along each column (theta_y = 0.6 on the
  // Gaussian scale) and negatively correlated between neighbouring columns,
  // which the model cannot represent: its best theta_x is the smallest.
  test::Portable_random r{917};
  std::vector<double> e(static_cast<std::size_t>(plots), 0.0);
  {
    // e = L w with L the Cholesky factor, by plain loops: an eigenvector
    // square root would rotate freely within the repeated eigenvalues of
    // this correlation, and the library's choice of basis (which moves with
    // the BLAS thread count) would change the data.
    test::Mat L = correlation(1e-300, 0.6).c;
    for (i64 j = 1; j <= plots; ++j) {
      for (i64 k = 1; k < j; ++k) L(j, j) -= L(j, k) * L(j, k);
      L(j, j) = std::sqrt(L(j, j));
      for (i64 i = j + 1; i <= plots; ++i) {
        for (i64 k = 1; k < j; ++k) L(i, j) -= L(i, k) * L(j, k);
        L(i, j) /= L(j, j);
      }
    }
    std::vector<double> w(static_cast<std::size_t>(plots));
    for (double& v : w) v = r.normal();
    for (i64 a = 1; a <= plots; ++a)
      for (i64 k = 1; k <= a; ++k) e[std::size_t(a - 1)] += L(a, k) * w[std::size_t(k - 1)];
  }
  std::vector<double> y, x, yy;
  for (i64 p = 0; p < plots; ++p) {
    const double left = p % columns == 0 ? 0.0 : e[std::size_t(p - 1)];
    y.push_back(10.0 + e[std::size_t(p)] - 0.5 * left);
    x.push_back(column_of(p));
    yy.push_back(row_of(p));
  }
  auto build = [&](const std::vector<double>& q) {  // sigma^2, theta_x, theta_y
    test::Reml_model m;
    m.y = y;
    m.X = test::Mat(plots, 1);
    for (i64 i = 1; i <= plots; ++i) m.X(i, 1) = 1.0;
    const Anisotropic a = correlation(q[1], q[2]);
    m.R = q[0] * a.c;
    m.dR = {a.c, q[0] * a.dx, q[0] * a.dy};
    return m;
  };
  // theta_x held: parameters sigma^2 and theta_y only.
  auto held = [&](const std::vector<double>& q) {
    test::Reml_model m = build({q[0], smallest_theta, q[1]});
    m.dR.erase(m.dR.begin() + 1);
    return m;
  };

  Api_fit fit({{"y", y}, {"x", x}, {"yy", yy}});
  fit.process(R"J({"response": "y", "fixed": "mu", "residual": "agau(x, yy)"})J",
              R"J({"maxiterations": 40, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() + R"J(spbound"})J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Reported lib = reported(*core);

  // The dense maximum with theta_x held at the clamp, searched from the
  // simulation's values (not the reported ones, so the reference does not
  // depend on where the fit ended); the bound is where LogL is best: the
  // score of theta_x just above it is negative.
  const std::vector<double> best = test::reml_maximum(
      held, {1.0, 0.6},
      [](const std::vector<double>& q) { return q[0] > 0.0 && q[1] > 0.0 && q[1] < 1.0; });
  const test::Reml_result at_best = test::reml_evaluate(held(best));
  const std::vector<double> g = test::reml_loglik_gradient_fd(build, {best[0], 1e-4, best[1]}, 1e-6);
  ASSERT_LT(g[1], 0.0) << "the simulated field does not put theta_x at its bound";

  // theta_x took the clamped value and is held at it; the message says
  // converged without a doubt about a local maximum.
  // The update may stop a hair above the clamp (a single-precision factor).
  EXPECT_NEAR(lib.tx, smallest_theta, 1e-13);
  EXPECT_EQ(lib.tx_code, gcon_boundary);
  // The host's table of variance parameters shows it (scale, theta_x, theta_y).
  EXPECT_EQ(std::string(fit.json("TABLE_VARCOMP:BOUND").c_str()), R"({"BOUND":["P","B","P"]})");
  const std::string end = fit.json("SCALAR_FINAL_MESSAGE");
  EXPECT_NE(end.find("LogL Converged"), std::string::npos) << end << fit.messages();
  EXPECT_EQ(end.find("local maxima"), std::string::npos) << end << fit.messages();
  // The reported LogL is that of the reported parameters, and it is the
  // dense maximum.
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build({lib.s2, lib.tx, lib.ty})).loglik, 1e-6);
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), at_best.loglik, 1e-6);
  EXPECT_NEAR(lib.s2, best[0], 1e-4 * best[0]);
  EXPECT_NEAR(lib.ty, best[1], 1e-4 * best[1]);
  // The free parameters' scores vanish where the fit stopped.
  const std::vector<double> at_fit = test::reml_loglik_gradient_fd(held, {lib.s2, lib.ty}, 1e-6);
  for (std::size_t k = 0; k < at_fit.size(); ++k) EXPECT_NEAR(at_fit[k], 0.0, 1e-2) << "parameter " << k;
}

}  // namespace
}  // namespace tarvex
