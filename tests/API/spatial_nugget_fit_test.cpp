// Fits with an isotropic spatial correlation on a field of plots through the
// C interface: a spatial residual with a nugget (a random units term), and a
// spatial random term beside the residual. At the default start the inverse
// correlation matrix is nearly diagonal and its tiny entries are zeroed; as
// the correlation grows they become large, and the equations must take them
// (the structure of the equations is rebuilt), so the reported LogL is the
// true one and the fit reaches the REML maximum. Reference: the dense REML
// engine of the tests, evaluated at the reported parameters and maximised.
#include <gtest/gtest.h>

#include <cmath>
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

struct Field {
  i64 plots = 0;
  std::vector<double> px, py;
};

Field field(int nx, int ny) {
  Field f;
  f.plots = nx * ny;
  for (int i = 0; i < nx * ny; ++i) {
    f.px.push_back(i % nx + 1);
    f.py.push_back(i / nx + 1);
  }
  return f;
}

// Correlation theta^d between plots (d the Euclidean distance, or its square
// for the Gaussian model) and its derivative in theta.
std::pair<test::Mat, test::Mat> correlation(const Field& f, double theta, bool gaussian) {
  test::Mat c(f.plots, f.plots), dc(f.plots, f.plots);
  for (i64 i = 1; i <= f.plots; ++i)
    for (i64 j = 1; j <= f.plots; ++j) {
      const double dx = f.px[std::size_t(i - 1)] - f.px[std::size_t(j - 1)];
      const double dy = f.py[std::size_t(i - 1)] - f.py[std::size_t(j - 1)];
      const double d = gaussian ? dx * dx + dy * dy : std::sqrt(dx * dx + dy * dy);
      c(i, j) = std::pow(theta, d);
      dc(i, j) = d == 0.0 ? 0.0 : d * std::pow(theta, d - 1.0);
    }
  return {c, dc};
}

// Plot effects with variance `variance` and correlation theta, by the
// eigen-decomposition of their covariance matrix.
std::vector<double> correlated_effects(const Field& f, double theta, bool gaussian, double variance,
                                       test::Portable_random& r) {
  const test::Symmetric_eigen e = test::symmetric_eigen(variance * correlation(f, theta, gaussian).first);
  std::vector<double> w(std::size_t(f.plots)), u(std::size_t(f.plots), 0.0);
  for (double& v : w) v = r.normal();
  for (i64 a = 1; a <= f.plots; ++a)
    for (i64 k = 1; k <= f.plots; ++k)
      u[std::size_t(a - 1)] +=
          e.vectors(a, k) * std::sqrt(std::max(e.values[std::size_t(k - 1)], 0.0)) * w[std::size_t(k - 1)];
  return u;
}

// The parameters of the model's spatial structure: the correlation, then
// (for a random term) its variance ratio, 0 when it has none.
std::pair<double, double> spatial_parameters(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == vclass_spatial) {
      const i64 q = vs.struc(struc_first, j);
      return {vs.gammas(q), vs.struc(struc_nparam, j) >= 2 ? vs.gammas(q + 1) : 0.0};
    }
  ADD_FAILURE() << "no spatial structure";
  return {0.0, 0.0};
}

struct Case {
  const char* name;
  const char* model;
  bool gaussian;
  bool random_spatial;  // the spatial model is a random term (else the residual)
  int reps;             // records per plot
  double theta;         // the correlation of the simulation
};

TEST(SpatialNuggetFit, ReachesTheDenseRemlMaximum) {
  const Case cases[] = {
      {"ieuc residual with a nugget", R"J("random": "units", "residual": "ieuc(x, yy)")J", false, false, 1, 0.5},
      {"igau residual with a nugget", R"J("random": "units", "residual": "igau(x, yy)")J", true, false, 1, 0.7},
      {"ieuc random term", R"J("random": "ieuc(x, yy)")J", false, true, 1, 0.5},
  };
  const Field f = field(8, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Portable_random r{2024};
    const std::vector<double> u = correlated_effects(f, c.theta, c.gaussian, 1.0, r);
    std::vector<double> y, x, yy;
    std::vector<i64> plot;
    for (int rep = 0; rep < c.reps; ++rep)
      for (i64 p = 0; p < f.plots; ++p) {
        y.push_back(3.0 + u[std::size_t(p)] + std::sqrt(0.3) * r.normal());
        x.push_back(f.px[std::size_t(p)]);
        yy.push_back(f.py[std::size_t(p)]);
        plot.push_back(p + 1);
      }
    const i64 n = static_cast<i64>(y.size());
    Api_fit fit({{"y", y}, {"x", x}, {"yy", yy}});
    fit.process(std::string(R"J({"response": "y", "fixed": "mu", )J") + c.model + "}",
                R"J({"maxiterations": 40, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() + R"J(spnugget"})J");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_EQ(fit.messages().find("some small C cells were treated as zero"), std::string::npos) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const double s2 = core->fit_state.sigma2;
    const auto [theta, ratio] = spatial_parameters(*core);
    // Parameters in the engine's order: the random term's, then the residual's.
    std::vector<double> lib;
    if (c.random_spatial) lib = {ratio * s2, theta, s2};
    else lib = {fit.term_gamma("units") * s2, s2, theta};

    auto build = [&](const std::vector<double>& p) {
      test::Reml_model m;
      m.y = y;
      m.X = test::Mat(n, 1);
      for (i64 i = 1; i <= n; ++i) m.X(i, 1) = 1.0;
      if (c.random_spatial) {
        test::Mat z(n, f.plots);
        for (i64 i = 1; i <= n; ++i) z(i, plot[std::size_t(i - 1)]) = 1.0;
        const auto [cc, dc] = correlation(f, p[1], c.gaussian);
        m.random.push_back({.Z = z, .G = p[0] * cc, .dG = {cc, p[0] * dc}});
        m.R = p[2] * test::Mat::identity(n);
        m.dR = {test::Mat::identity(n)};
      } else {
        const auto [cc, dc] = correlation(f, p[2], c.gaussian);
        m.random.push_back({.Z = test::Mat::identity(n), .G = p[0] * test::Mat::identity(n),
                            .dG = {test::Mat::identity(n)}});
        m.R = p[1] * cc;
        m.dR = {cc, p[1] * dc};
      }
      return m;
    };
    // The dense maximum, searched from the reported parameters (a wrong
    // point is left at once).
    const std::vector<double> best = test::reml_maximum(build, lib,
                                                        [](const std::vector<double>& p) {
                                                          return p[0] > 0.0 && p[1] > 0.0 && p[2] > 0.0 && p[2] < 1.0;
                                                        });
    // The reported LogL is the true one at the reported parameters (the
    // engine omits the same constants), and those are the maximum.
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(lib)).loglik, 1e-6);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(lib[k], best[k], 1e-4 * best[k]) << k;
  }
}

}  // namespace
}  // namespace tarvex
