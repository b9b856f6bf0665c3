// Fits with an isotropic spatial correlation on a field of plots through the
// C interface: a spatial residual with a nugget (a random units term), and a
// spatial random term beside the residual. At the default start the inverse
// correlation matrix is nearly diagonal and its tiny entries are zeroed; as
// the correlation grows they become large, and the equations must take them
// (the structure of the equations is rebuilt), so the reported LogL is the
// true one and the fit reaches the REML maximum. Fields whose correlation
// ends at or near the largest value evaluated: a correlation held there has
// a score pointing beyond it, and a fit that has not reached the maximum is
// not reported as converged. Reference: the dense REML engine of the tests,
// evaluated at the reported parameters and maximised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "recorded_spatial_fields.hpp"
#include "reml_reference.hpp"
#include "model_description/constraint_codes.hpp"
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

// How the exponent of theta^d is measured between two plots.
enum class Metric { euclidean, city_block, squared };

// Correlation theta^d between plots (d the Euclidean distance, the sum of
// the coordinate distances, or the squared distance of the Gaussian model)
// and its derivative in theta.
std::pair<test::Mat, test::Mat> correlation(const Field& f, double theta, Metric metric) {
  test::Mat c(f.plots, f.plots), dc(f.plots, f.plots);
  for (i64 i = 1; i <= f.plots; ++i)
    for (i64 j = 1; j <= f.plots; ++j) {
      const double dx = f.px[std::size_t(i - 1)] - f.px[std::size_t(j - 1)];
      const double dy = f.py[std::size_t(i - 1)] - f.py[std::size_t(j - 1)];
      const double d = metric == Metric::squared      ? dx * dx + dy * dy
                       : metric == Metric::city_block ? std::fabs(dx) + std::fabs(dy)
                                                      : std::sqrt(dx * dx + dy * dy);
      c(i, j) = std::pow(theta, d);
      dc(i, j) = d == 0.0 ? 0.0 : d * std::pow(theta, d - 1.0);
    }
  return {c, dc};
}

// Plot effects with variance `variance` and correlation theta by L w with
// L L' the covariance matrix (Cholesky, in plain loops): unique, so the
// effects are the same on every machine, unlike those of an
// eigen-decomposition, whose vectors for the repeated eigenvalues of a
// regular grid depend on the LAPACK build (recorded_spatial_fields.hpp).
std::vector<double> cholesky_effects(const Field& f, double theta, Metric metric, double variance,
                                       test::Portable_random& r) {
  return test::cholesky_draw(variance * correlation(f, theta, metric).first, [&] { return r.normal(); });
}

// The parameters of the model's spatial structure: the correlation and its
// constraint code, then (for a random term) its variance ratio, 0 when it
// has none.
struct Spatial_parameters {
  double theta = 0.0, ratio = 0.0;
  i64 theta_code = 0;
};
Spatial_parameters spatial_parameters(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (vs.struc(struc_class, j) == vclass_spatial) {
      const i64 q = vs.struc(struc_first, j);
      return {vs.gammas(q), vs.struc(struc_nparam, j) >= 2 ? vs.gammas(q + 1) : 0.0, vs.gcon(q)};
    }
  ADD_FAILURE() << "no spatial structure";
  return {};
}

// The derivative of the REML LogL in parameter k by central differences,
// with steps that keep a correlation inside (0, 1) and a variance positive.
double score(const std::function<test::Reml_model(const std::vector<double>&)>& build, const std::vector<double>& p,
             std::size_t k) {
  const double h = std::min({1e-6 * std::max(p[k], 1.0), 0.1 * p[k], 0.1 * std::fabs(1.0 - p[k])});
  std::vector<double> up = p, down = p;
  up[k] += h;
  down[k] -= h;
  return (test::reml_evaluate(build(up)).loglik - test::reml_evaluate(build(down)).loglik) / (2.0 * h);
}

// The range of correlations the exponential-type kernels evaluate; an
// estimate that reaches a limit is held there.
constexpr double theta_low = 1e-7;
constexpr double theta_high = 0.999;

struct Case {
  const char* name;
  const char* model;
  Metric metric;
  bool random_spatial;  // the spatial model is a random term (else the residual)
  int reps;             // records per plot
  double theta;         // the correlation of the simulation
  int side = 8;         // plots per row and per column of the field
  std::uint64_t seed = 2024;
  // The plot effects as recorded from an eigen-decomposition draw (the
  // first 64 normals of the seed's stream were its w); else drawn by
  // cholesky_effects.
  const std::vector<double>* recorded = nullptr;
  // The fit must end converged (else it may end either way, but says
  // "LogL Converged" only at the maximum).
  bool must_converge = true;
  // Relative tolerance of the parameters against the dense maximum.
  double tolerance = 1e-4;
};

// Simulates the case's data (plot effects of variance 1 with correlation
// theta, a nugget of variance 0.3, mean 3), fits it through the C interface
// and compares with the dense REML engine. The reported LogL is the true one
// at the reported parameters (the engine omits the same constants). A fit
// that says "LogL Converged" (without a local-maximum notice) is at the
// maximum: with a free correlation, the parameters are the dense maximum;
// with the correlation held at a limit of the evaluated range (code B), its
// score points beyond that limit and the other parameters are the maximum
// with it held.
void expect_dense_maximum(const Case& c) {
  const Field f = field(c.side, c.side);
  test::Portable_random r{c.seed};
  std::vector<double> u;
  if (c.recorded != nullptr) {
    ASSERT_EQ(static_cast<i64>(c.recorded->size()), f.plots);
    u = *c.recorded;
    for (i64 p = 0; p < f.plots; ++p) r.normal();
  } else {
    u = cholesky_effects(f, c.theta, c.metric, 1.0, r);
  }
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
  const std::string end = fit.json("SCALAR_FINAL_MESSAGE");
  const bool converged = end.find("\"LogL Converged") != std::string::npos;
  if (c.must_converge) {
    EXPECT_TRUE(converged) << end << fit.messages();
  }
  if (converged) {
    EXPECT_EQ(end.find("Possibly a local maxima"), std::string::npos) << end << fit.messages();
  }
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const double s2 = core->fit_state.sigma2;
  const Spatial_parameters sp = spatial_parameters(*core);
  // Parameters in the engine's order: the random term's, then the residual's.
  const std::size_t at_theta = c.random_spatial ? 1 : 2;
  // A residual variance whose maximum is 0 is held at its bound (code B)
  // as a known scale: the field's parameter is then its variance.
  const Variance_structure_tables& vs = core->vstructs;
  const i64 scale = vs.nrsect(nrsect_variance, 1);
  const bool residual_held = vs.gcon(scale) == gcon_boundary;
  std::vector<double> lib;
  if (residual_held) lib = {sp.ratio, sp.theta, vs.gammas(scale)};
  else if (c.random_spatial) lib = {sp.ratio * s2, sp.theta, s2};
  else lib = {fit.term_gamma("units") * s2, s2, sp.theta};

  auto build = [&](const std::vector<double>& p) {
    test::Reml_model m;
    m.y = y;
    m.X = test::Mat(n, 1);
    for (i64 i = 1; i <= n; ++i) m.X(i, 1) = 1.0;
    if (c.random_spatial) {
      test::Mat z(n, f.plots);
      for (i64 i = 1; i <= n; ++i) z(i, plot[std::size_t(i - 1)]) = 1.0;
      const auto [cc, dc] = correlation(f, p[1], c.metric);
      m.random.push_back({.Z = z, .G = p[0] * cc, .dG = {cc, p[0] * dc}});
      m.R = p[2] * test::Mat::identity(n);
      m.dR = {test::Mat::identity(n)};
    } else {
      const auto [cc, dc] = correlation(f, p[2], c.metric);
      m.random.push_back({.Z = test::Mat::identity(n), .G = p[0] * test::Mat::identity(n),
                          .dG = {test::Mat::identity(n)}});
      m.R = p[1] * cc;
      m.dR = {cc, p[1] * dc};
    }
    return m;
  };
  // Converged or not, the fit reports the parameters at which it formed
  // its last LogL; only a converged one is compared with the maximum.
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(lib)).loglik, 1e-6);
  if (!converged) return;
  auto positive = [](const std::vector<double>& p) { return p[0] > 0.0 && p[1] > 0.0 && p[2] > 0.0; };
  std::vector<double> best;
  if (residual_held) {
    SCOPED_TRACE("residual variance held at its bound");
    ASSERT_TRUE(c.random_spatial);
    EXPECT_EQ(s2, lib[2]);
    EXPECT_LT(lib[2], 1e-5 * lib[0]);
    // Its score points below the bound, and LogL is within 1e-4 of the
    // maximum at a residual variance of 0, whose other two parameters the
    // fit's are. There V = v C(theta): v is profiled, v = y'P0 y / nu with
    // P0 that of C(theta), and theta is searched by golden sections.
    EXPECT_LT(score(build, lib, 2), 0.0);
    const double nu = static_cast<double>(n - 1);
    auto profiled = [&](double theta, double& v) {
      const test::Reml_result r = test::reml_evaluate(build({1.0, theta, 0.0}));
      v = r.yPy / nu;
      return r.loglik + 0.5 * r.yPy - 0.5 * nu * (std::log(v) + 1.0);
    };
    double lo = 0.01, hi = 0.99, v = 0.0;
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    while (hi - lo > 1e-9) {
      const double a = hi - golden * (hi - lo), b = lo + golden * (hi - lo);
      if (profiled(a, v) > profiled(b, v)) hi = b;
      else lo = a;
    }
    const double theta = 0.5 * (lo + hi);
    const double at_max = profiled(theta, v);
    EXPECT_LT(at_max - fit.real_scalar("SCALAR_LOGLIK"), 1e-4) << at_max;
    EXPECT_GT(at_max - fit.real_scalar("SCALAR_LOGLIK"), -1e-6) << at_max;
    EXPECT_NEAR(lib[0], v, 1e-3 * v);
    EXPECT_NEAR(lib[1], theta, 1e-3 * theta);
    // The table: the residual on its bound, then the field's correlation
    // and variance.
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u) << fit.json("TABLE_VARCOMP");
    EXPECT_EQ(sigma[0], lib[2]);
    EXPECT_EQ(sigma[2], lib[0]);
    EXPECT_EQ(fit.json("TABLE_VARCOMP:BOUND").rfind(R"J({"BOUND":["B",)J", 0), 0u) << fit.json("TABLE_VARCOMP:BOUND");
    return;
  }
  if (sp.theta_code == gcon_boundary) {
    SCOPED_TRACE("correlation held at a limit");
    ASSERT_TRUE(sp.theta == theta_high || sp.theta == theta_low) << sp.theta;
    const double outward = score(build, lib, at_theta) * (sp.theta == theta_high ? 1.0 : -1.0);
    EXPECT_GT(outward, 0.0);
    // The maximum over the other two parameters with the correlation held.
    auto held = [&](const std::vector<double>& q) {
      std::vector<double> p = q;
      p.insert(p.begin() + std::ptrdiff_t(at_theta), sp.theta);
      return p;
    };
    std::vector<double> start = lib;
    start.erase(start.begin() + std::ptrdiff_t(at_theta));
    best = held(test::reml_maximum([&](const std::vector<double>& q) { return build(held(q)); }, start,
                                   [&](const std::vector<double>& q) { return positive(held(q)); }));
  } else {
    // The dense maximum, searched from the reported parameters (a wrong
    // point is left at once) over correlations inside (0, 1).
    best = test::reml_maximum(build, lib,
                              [&](const std::vector<double>& p) { return positive(p) && p[at_theta] < 1.0; });
  }
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(lib[k], best[k], c.tolerance * best[k]) << k;
}

TEST(SpatialNuggetFit, ReachesTheDenseRemlMaximum) {
  const Case cases[] = {
      {"ieuc residual with a nugget, field a", R"J("random": "units", "residual": "ieuc(x, yy)")J", Metric::euclidean,
       false, 1, 0.5, 8, 2024, &test::euclidean_field_a},
      {"ieuc residual with a nugget, field b", R"J("random": "units", "residual": "ieuc(x, yy)")J", Metric::euclidean,
       false, 1, 0.5, 8, 2024, &test::euclidean_field_b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_dense_maximum(c);
  }
}

// A Gaussian residual with a nugget whose first steps carry the correlation
// towards 1 (0.99 and beyond), where the Gaussian correlation matrix of the
// field is singular in floating point: it fails to factor, or it factors
// with an inverse of no accuracy and a LogL that is noise (hundreds of
// units off, and the fit then converges to a wrong point). Such a step is
// evaluated with part of the nugget on the residual matrix's diagonal (or,
// where that too fails, reduced toward the last parameters evaluated), and
// the fit reaches the dense REML maximum (a correlation of about 0.854)
// instead of ending with "failed to invert the spatial R matrix".
TEST(SpatialNuggetFit, StepToANumericallySingularCorrelationIsReduced) {
  Case c{"igau residual with a nugget", R"J("random": "units", "residual": "igau(x, yy)")J", Metric::squared, false, 1,
         0.7};
  c.seed = 2;
  expect_dense_maximum(c);
}

// A random ieuc field whose REML maximum has the residual variance at 0
// (LogL -33.78715 there). In the ratio parametrisation that maximum is the
// limit of a ratio growing without bound: the fit climbed to within 1.2e-4
// of it (residual variance 2.5e-4, field variance 1.1350), where the
// residual scale is marked singular and the ratio crept on by some 0.02 an
// iteration while LogL stayed put; earlier the variance ratio crept up from
// much further off (LogL -33.81196, rising some 2e-5 an iteration, far
// below the LogL test). Neither point is the maximum, and neither may be
// reported as converged; the fit now holds the residual at its bound and
// reaches the maximum (the next test's case).
TEST(SpatialNuggetFit, LogLStillCreepingUpIsNotConvergence) {
  Case c{"ieuc random term", R"J("random": "ieuc(x, yy)")J", Metric::euclidean, true, 1, 0.5};
  c.seed = 1;
  c.must_converge = false;
  expect_dense_maximum(c);
}

// Gaussian residuals with a nugget whose maximum is flat, drawn by an
// eigen-decomposition (the two recorded fields) and by the Cholesky factor.
// The plain updates creep toward the maximum: on the Cholesky draw each
// covers about 0.3 of the remaining distance in the same direction (the
// correlation gains some 0.002 an iteration); on field a they overshoot
// and swing about it by a shrinking fraction. The LogL test then stopped
// them "LogL Converged" with the parameters 0.1-0.7 % off the dense
// maximum (and, on field a, 1.3e-5 from the LogL of the parameters
// reported). The fit must reach the maximum.
TEST(SpatialNuggetFit, FlatMaximaAreReachedBeforeConvergenceIsReported) {
  const Case cases[] = {
      {"igau residual with a nugget, field a", R"J("random": "units", "residual": "igau(x, yy)")J", Metric::squared,
       false, 1, 0.7, 8, 2024, &test::gaussian_field_a},
      {"igau residual with a nugget, field b", R"J("random": "units", "residual": "igau(x, yy)")J", Metric::squared,
       false, 1, 0.7, 8, 2024, &test::gaussian_field_b},
      {"igau residual with a nugget, Cholesky draw", R"J("random": "units", "residual": "igau(x, yy)")J",
       Metric::squared, false, 1, 0.7, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_dense_maximum(c);
  }
}

// A random ieuc field (field a of the eigen-decomposition draw) whose updates from the default
// start swing the correlation between about 0.02 and 0.2 and the ratio
// between 0.14 and 2.4: LogL falls by up to 5 units on every second update
// and the fit ended "LogL not converged; Possibly a local maxima" after 40
// iterations at -36.94, 12.6 below the maximum (-24.37299, correlation
// 0.748, residual variance 0.174). A step that lowers LogL that much is
// replaced by a shorter damped one from the last point, and the fit
// reaches the maximum.
//
// Field b of the same draw has its maximum near a residual variance of 0
// (0.00504, a field variance 279 times larger, LogL -25.5099785). Its
// updates of that ratio grow and then shrink (51, 106, 195, 274): an
// extrapolation from the last two of them, as if they were a geometric
// sequence, took the ratio to 591, where the Newton step of the ratio
// points below 0 every iteration and the ratio stayed there, held, for
// the 40 iterations ("LogL not converged" at -25.5100105). The fit must
// reach the maximum of both fields.
TEST(SpatialNuggetFit, StepsThatLowerLogLAreReplacedAndTheMaximumIsReached) {
  const Case cases[] = {
      {"ieuc random term, field a", R"J("random": "ieuc(x, yy)")J", Metric::euclidean, true, 1, 0.5, 8, 2024,
       &test::euclidean_field_a},
      {"ieuc random term, field b", R"J("random": "ieuc(x, yy)")J", Metric::euclidean, true, 1, 0.5, 8, 2024,
       &test::euclidean_field_b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_dense_maximum(c);
  }
}

// The same field a cut by the iteration limit right after its first fall
// of LogL (-28.51 at the second evaluation, -33.39 at the third): it ended
// "LogL not converged; Possibly a local maxima", with the warning that it
// may have finished at a local maximum. A fit cut by its limit finished
// nowhere: it says "LogL not converged" and no more, and reports the LogL
// of the point it evaluated last.
TEST(SpatialNuggetFit, AFitCutAfterAFallOfLogLIsNotCalledALocalMaximum) {
  const Field f = field(8, 8);
  test::Portable_random r{2024};
  const std::vector<double>& u = test::euclidean_field_a;
  for (i64 p = 0; p < f.plots; ++p) r.normal();
  std::vector<double> y;
  for (i64 p = 0; p < f.plots; ++p) y.push_back(3.0 + u[std::size_t(p)] + std::sqrt(0.3) * r.normal());
  const i64 n = f.plots;
  Api_fit fit({{"y", y}, {"x", f.px}, {"yy", f.py}});
  fit.process(R"J({"response": "y", "fixed": "mu", "random": "ieuc(x, yy)"})J",
              R"J({"maxiterations": 3, "tmp_file_root": ")J" + testing::TempDir() + R"J(spcut"})J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_EQ(fit.status, -3) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"J("LogL not converged"})J"), std::string::npos)
      << fit.json("SCALAR_FINAL_MESSAGE");
  EXPECT_EQ(fit.messages().find("local maximum"), std::string::npos) << fit.messages();
  const std::vector<double> trace = fit.real_output("TABLE_TRACE:LOGL");
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_LT(trace[2], trace[1] - 1.0);
  // The LogL reported is the dense one at the parameters reported.
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Spatial_parameters sp = spatial_parameters(*core);
  const double s2 = core->fit_state.sigma2;
  test::Reml_model m;
  m.y = y;
  m.X = test::Mat(n, 1);
  for (i64 i = 1; i <= n; ++i) m.X(i, 1) = 1.0;
  const auto [cc, dc] = correlation(f, sp.theta, Metric::euclidean);
  m.random.push_back({.Z = test::Mat::identity(n), .G = sp.ratio * s2 * cc, .dG = {cc, sp.ratio * s2 * dc}});
  m.R = s2 * test::Mat::identity(n);
  m.dR = {test::Mat::identity(n)};
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(m).loglik, 1e-6);
  EXPECT_EQ(fit.real_scalar("SCALAR_LOGLIK"), trace[2]);
}

// The Cholesky draw of the random ieuc field above: its maximum has the
// residual variance at 0 (LogL -33.787149 there), the limit of a ratio
// that grows without bound in the ratio parametrisation. The fit ended
// "LogL not converged" after 40 iterations 1.2e-4 below it (residual
// variance 2.5e-4, its scale marked singular). Now the residual scale is
// held at its bound (code B, 1e-6 of the field's variance) once it heads
// for 0, the field's variance and correlation are estimated with it held,
// and the fit reaches the maximum: LogL within 1e-6, the field's
// parameters within 1e-5, the residual's score pointing below its bound.
TEST(SpatialNuggetFit, ResidualVarianceAtZeroIsReached) {
  Case c{"ieuc random term, Cholesky draw", R"J("random": "ieuc(x, yy)")J", Metric::euclidean, true, 1, 0.5, 8, 1};
  expect_dense_maximum(c);
}

// Fields of 7 x 7 plots whose correlation heads for the largest value the
// kernels evaluate (0.999). The ieuc field's REML maximum lies at that
// limit (its variance grows large as the correlation nears 1): the
// correlation is held there with its score pointing beyond it. The iexp
// field has its maximum at 0.894. In the last two fields the correlation's
// cut-back steps swing it between 0.09 and 0.91 from the default start
// while the field's variance is pushed to its bound and LogL stays still:
// such a fit, far below the maximum, must not be reported as converged. The
// spatial residual with a nugget, on the first field, does not yet reach
// the maximum in 40 iterations (its nugget ratio stops moving); it too must
// not claim convergence short of it.
TEST(SpatialNuggetFit, CorrelationNearItsLimit) {
  const Case cases[] = {
      {"ieuc random term", R"J("random": "ieuc(x, yy)")J", Metric::euclidean, true, 1, 0.98, 7, 1},
      // A maximum at 0.894 on a flat surface: the fit's own convergence test
      // stops within 1e-3 of it.
      {"iexp random term", R"J("random": "iexp(x, yy)")J", Metric::city_block, true, 1, 0.99, 7, 1, nullptr, true, 1e-3},
      {"ieuc residual with a nugget", R"J("random": "units", "residual": "ieuc(x, yy)")J", Metric::euclidean, false,
       1, 0.98, 7, 1, nullptr, false},

      {"ieuc random term, swinging correlation", R"J("random": "ieuc(x, yy)")J", Metric::euclidean, true, 1, 0.95, 7,
       45, nullptr, false},
      {"iexp random term, swinging correlation", R"J("random": "iexp(x, yy)")J", Metric::city_block, true, 1, 0.99, 7,
       3, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_dense_maximum(c);
  }
}

// H = C + gamma I (well conditioned for gamma > 0, where C alone need not
// be) by a plain-loop Cholesky factor L, with log|H|; false when a pivot is
// not positive.
bool nugget_factor(const test::Mat& c, double gamma, test::Mat& l, double& logdet) {
  const i64 n = c.rows;
  l = c;
  for (i64 i = 1; i <= n; ++i) l(i, i) += gamma;
  logdet = 0.0;
  for (i64 j = 1; j <= n; ++j) {
    double d = l(j, j);
    for (i64 k = 1; k < j; ++k) d -= l(j, k) * l(j, k);
    if (!(d > 0.0)) return false;
    l(j, j) = std::sqrt(d);
    logdet += 2.0 * std::log(l(j, j));
    for (i64 i = j + 1; i <= n; ++i) {
      double e = l(i, j);
      for (i64 k = 1; k < j; ++k) e -= l(i, k) * l(j, k);
      l(i, j) = e / l(j, j);
    }
  }
  return true;
}

// L a = x (forward), or L' a = x (backward).
std::vector<double> nugget_solve(const test::Mat& l, std::vector<double> x, bool backward) {
  const i64 n = l.rows;
  if (!backward) {
    for (i64 i = 1; i <= n; ++i) {
      for (i64 k = 1; k < i; ++k) x[std::size_t(i - 1)] -= l(i, k) * x[std::size_t(k - 1)];
      x[std::size_t(i - 1)] /= l(i, i);
    }
  } else {
    for (i64 i = n; i >= 1; --i) {
      for (i64 k = i + 1; k <= n; ++k) x[std::size_t(i - 1)] -= l(k, i) * x[std::size_t(k - 1)];
      x[std::size_t(i - 1)] /= l(i, i);
    }
  }
  return x;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The REML LogL of y = mu + e, var e = s2 (C + gamma I), at the engine's
// constants: -1/2 (log|V| + log|1'V^-1 1| + y'Py). With s2 = 0 the scale is
// profiled out (the REML maximum over s2), and `s2` returns it.
double nugget_loglik(const test::Mat& c, const std::vector<double>& y, double gamma, double& s2) {
  const i64 n = c.rows;
  test::Mat l;
  double logdet = 0.0;
  if (!nugget_factor(c, gamma, l, logdet)) return -std::numeric_limits<double>::infinity();
  const std::vector<double> a = nugget_solve(l, y, false);
  const std::vector<double> b = nugget_solve(l, std::vector<double>(static_cast<std::size_t>(n), 1.0), false);
  const double b1 = dot(b, b), y1 = dot(a, b);
  const double q = dot(a, a) - y1 * y1 / b1;
  const double nu = static_cast<double>(n - 1);
  if (s2 <= 0.0) s2 = q / nu;
  return -0.5 * (static_cast<double>(n) * std::log(s2) + logdet + std::log(b1 / s2) + q / s2);
}

// The best predictors of the nugget effects, u = gamma H^-1 (y - mu 1)
// with mu the GLS mean, for that model.
std::vector<double> nugget_effects(const test::Mat& c, const std::vector<double>& y, double gamma, double& mu) {
  const i64 n = c.rows;
  test::Mat l;
  double logdet = 0.0;
  if (!nugget_factor(c, gamma, l, logdet)) return {};
  const std::vector<double> hy = nugget_solve(l, nugget_solve(l, y, false), true);
  const std::vector<double> h1 =
      nugget_solve(l, nugget_solve(l, std::vector<double>(static_cast<std::size_t>(n), 1.0), false), true);
  double sy = 0.0, s1 = 0.0;
  for (i64 i = 0; i < n; ++i) {
    sy += hy[std::size_t(i)];
    s1 += h1[std::size_t(i)];
  }
  mu = sy / s1;
  std::vector<double> u(static_cast<std::size_t>(n));
  for (i64 i = 0; i < n; ++i) u[std::size_t(i)] = gamma * (hy[std::size_t(i)] - mu * h1[std::size_t(i)]);
  return u;
}

// The REML maximum of y = mu + e, var e = s2 (C(theta) + gamma I), with C
// the Gaussian correlation of the field: the LogL profiled in s2 maximised
// over (gamma, theta) by Newton steps on central differences with a step
// search, from `start`.
std::vector<double> nugget_maximum(const Field& f, const std::vector<double>& y, std::vector<double> best) {
  auto profiled = [&](const std::vector<double>& p) {
    if (!(p[0] > 0.0 && p[1] > 0.0 && p[1] < 1.0)) return -std::numeric_limits<double>::infinity();
    double s2 = 0.0;
    return nugget_loglik(correlation(f, p[1], Metric::squared).first, y, p[0], s2);
  };
  for (int it = 0; it < 50; ++it) {
    const double h[2] = {1e-4 * best[0], 1e-5};
    double g[2], hess[2][2];
    const double l0 = profiled(best);
    for (int i = 0; i < 2; ++i) {
      std::vector<double> up = best, down = best;
      up[std::size_t(i)] += h[i];
      down[std::size_t(i)] -= h[i];
      const double lu = profiled(up), ld = profiled(down);
      g[i] = (lu - ld) / (2.0 * h[i]);
      hess[i][i] = (lu - 2.0 * l0 + ld) / (h[i] * h[i]);
    }
    {
      std::vector<double> pp = best, pm = best, mp = best, mm = best;
      pp[0] += h[0], pp[1] += h[1], pm[0] += h[0], pm[1] -= h[1];
      mp[0] -= h[0], mp[1] += h[1], mm[0] -= h[0], mm[1] -= h[1];
      hess[0][1] = hess[1][0] =
          (profiled(pp) - profiled(pm) - profiled(mp) + profiled(mm)) / (4.0 * h[0] * h[1]);
    }
    const double det = hess[0][0] * hess[1][1] - hess[0][1] * hess[1][0];
    EXPECT_GT(det, 0.0);
    EXPECT_LT(hess[0][0], 0.0);
    if (!(det > 0.0) || !(hess[0][0] < 0.0)) break;
    const double step[2] = {-(hess[1][1] * g[0] - hess[0][1] * g[1]) / det,
                            -(hess[0][0] * g[1] - hess[1][0] * g[0]) / det};
    std::vector<double> next = best;
    for (double t = 1.0; t > 1e-6; t /= 2.0) {
      const std::vector<double> trial = {best[0] + t * step[0], best[1] + t * step[1]};
      if (profiled(trial) >= l0 - 1e-12) {
        next = trial;
        break;
      }
    }
    const double change = std::max(std::fabs(next[0] - best[0]) / best[0], std::fabs(next[1] - best[1]));
    best = next;
    if (change < 1e-9) break;
  }
  return best;
}

// The dense REML maximum of nugget_maximum: its point, its LogL and its s2.
struct Nugget_maximum {
  std::vector<double> best;
  double logl = 0.0;
  double s2 = 0.0;
};

// The fit's LogL is the dense LogL at the parameters it reports, those are
// the dense maximum's, and none of them is on a bound.
void expect_at_nugget_maximum(Api_fit& fit, const Field& f, const std::vector<double>& y, const Nugget_maximum& m) {
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const double s2 = core->fit_state.sigma2;
  const Spatial_parameters sp = spatial_parameters(*core);
  const double gamma = fit.term_gamma("units");
  double at = s2;
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"),
              nugget_loglik(correlation(f, sp.theta, Metric::squared).first, y, gamma, at), 1e-6);
  EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), m.logl, 1e-6);
  EXPECT_NEAR(gamma, m.best[0], 1e-4 * m.best[0]);
  EXPECT_NEAR(sp.theta, m.best[1], 1e-5);
  EXPECT_NEAR(s2, m.s2, 1e-4 * m.s2);
  EXPECT_EQ(fit.json("TABLE_VARCOMP:BOUND").rfind(R"J({"BOUND":["P","P","P"]})J", 0), 0u)
      << fit.json("TABLE_VARCOMP:BOUND");
}

// A Gaussian residual with a nugget on a field of 14 x 16 plots whose
// correlation (0.93 between neighbours) makes the correlation matrix C of
// the plots singular in floating point, while the model's residual
// variance sigma2 (C + gamma I) is not. The records are drawn from that
// variance (a Cholesky factor of the well-conditioned matrix C + 0.4 I), so
// the REML maximum lies where C alone cannot be inverted. The fit stopped
// there with "the spatial R matrix is too near singular" (status 4), some
// 1.5 units of LogL below the maximum, and started near the maximum it
// stopped at once ("failed to invert the spatial R matrix"). It must reach
// the dense REML maximum from the default start, and every LogL it reports
// must be the likelihood of the parameters it reports with it.
TEST(SpatialNuggetFit, GaussianResidualWhoseCorrelationMatrixIsSingularReachesTheMaximum) {
  const Field f = field(14, 16);
  const i64 n = f.plots;
  constexpr double theta_sim = 0.93, nugget_sim = 0.4;
  test::Portable_random r{7};
  const test::Mat v = correlation(f, theta_sim, Metric::squared).first + nugget_sim * test::Mat::identity(n);
  const std::vector<double> e = test::cholesky_draw(v, [&] { return r.normal(); });
  std::vector<double> y;
  for (i64 i = 0; i < n; ++i) y.push_back(5.0 + e[std::size_t(i)]);

  const std::vector<double> best = nugget_maximum(f, y, {nugget_sim, theta_sim});
  double best_s2 = 0.0;
  const double best_logl = nugget_loglik(correlation(f, best[1], Metric::squared).first, y, best[0], best_s2);
  // The maximum lies where C alone is too near singular for the library.
  ASSERT_GT(best[1], 0.9);

  struct Start {
    const char* name;
    std::string initial_values;
  };
  const Start starts[] = {
      {"default start", ""},
      {"started near the maximum", R"J(, "initial_values": [{"term": "units!IDV_V", "value": )J" +
                                       std::to_string(best[0]) +
                                       R"J(}, {"term": "igau(fac(x,yy))!fac(x,yy)!GAU_P", "value": )J" +
                                       std::to_string(best[1]) + "}]"},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.name);
    Api_fit fit({{"y", y}, {"x", f.px}, {"yy", f.py}});
    fit.process(R"J({"response": "y", "fixed": "mu", "random": "units", "residual": "igau(x, yy)"})J",
                R"J({"maxiterations": 40, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() + R"J(spgau"})J",
                s.initial_values);
    EXPECT_LT(fit.status, 4) << fit.messages();
    if (fit.status >= 4) continue;
    const std::string end = fit.json("SCALAR_FINAL_MESSAGE");
    EXPECT_NE(end.find("\"LogL Converged"), std::string::npos) << end << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const double s2 = core->fit_state.sigma2;
    const Spatial_parameters sp = spatial_parameters(*core);
    const double gamma = fit.term_gamma("units");
    expect_at_nugget_maximum(fit, f, y, {.best = best, .logl = best_logl, .s2 = best_s2});
    // The table as the job wrote it: the nugget's variance and ratio, the
    // residual scale, the correlation.
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    const std::vector<double> ratio = fit.real_output("TABLE_VARCOMP:GAMMA");
    ASSERT_EQ(sigma.size(), 3u) << fit.json("TABLE_VARCOMP");
    ASSERT_EQ(ratio.size(), 3u) << fit.json("TABLE_VARCOMP");
    EXPECT_NEAR(ratio[0], gamma, 1e-12 * gamma);
    EXPECT_NEAR(sigma[0], gamma * s2, 1e-12 * gamma * s2);
    EXPECT_NEAR(sigma[1], s2, 1e-12 * s2);
    EXPECT_EQ(sigma[2], sp.theta);
    // The same LogL from the dense engine of the tests, built from the
    // table's variances; no iteration reports a LogL above the maximum, and
    // the last is the fit's.
    auto build = [&](const std::vector<double>& p) {
      test::Reml_model m;
      m.y = y;
      m.X = test::Mat(n, 1);
      for (i64 i = 1; i <= n; ++i) m.X(i, 1) = 1.0;
      const test::Mat c = correlation(f, p[2], Metric::squared).first;
      m.random.push_back({.Z = test::Mat::identity(n), .G = p[0] * test::Mat::identity(n),
                          .dG = {test::Mat::identity(n)}});
      m.R = p[1] * c;
      m.dR = {c};
      return m;
    };
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(sigma)).loglik, 1e-6);
    const std::vector<double> trace = fit.real_output("TABLE_TRACE:LOGL");
    ASSERT_FALSE(trace.empty());
    for (const double l : trace) EXPECT_LT(l, best_logl + 1e-6);
    EXPECT_EQ(trace.back(), fit.real_scalar("SCALAR_LOGLIK"));
    // The nugget's effects and the residuals (y less the mean and the
    // plot's effect) of the model as written, at the reported parameters.
    double mu = 0.0;
    const std::vector<double> u = nugget_effects(correlation(f, sp.theta, Metric::squared).first, y, gamma, mu);
    ASSERT_EQ(static_cast<i64>(u.size()), n);
    EXPECT_NEAR(fit.solution("mu"), mu, 1e-7);
    const Array1<double>& residuals = core->fit_state.residuals;
    ASSERT_EQ(residuals.size(), n);
    double worst_effect = 0.0, worst_residual = 0.0;
    for (i64 i = 1; i <= n; ++i) {
      const double ui = u[std::size_t(i - 1)];
      worst_effect = std::max(worst_effect, std::fabs(fit.solution("units", i) - ui));
      worst_residual = std::max(worst_residual, std::fabs(residuals(i) - (y[std::size_t(i - 1)] - mu - ui)));
    }
    EXPECT_LT(worst_effect, 1e-6);
    EXPECT_LT(worst_residual, 1e-6);
  }
}


// A Gaussian residual with its own variance and a nugget on a field of
// 15 x 20 plots whose coordinates lie 2 apart (a correlation of 0.8
// between neighbours, a nugget of 0.3). At the default start the
// correlation of neighbours is about 1e-4, so the residual matrix is all
// but a multiple of I and the AI matrix cannot tell the nugget's ratio
// from the residual scale: the update marked the ratio singular (code S)
// at its start value 0.1, where it stayed while its score was about +110,
// and the fit ended "LogL Converged; Singularity in Average Information
// Matrix" 5 units of LogL below the maximum. A parameter marked singular
// whose score does not vanish is estimated again, and the fit reaches the
// dense REML maximum.
TEST(SpatialNuggetFit, NuggetMarkedSingularAtTheStartIsEstimatedAgain) {
  Field f = field(15, 20);
  for (double& v : f.px) v *= 2.0;
  for (double& v : f.py) v *= 2.0;
  const i64 n = f.plots;
  const double theta_sim = std::pow(0.8, 0.25), nugget_sim = 0.3;
  test::Portable_random r{1};
  const test::Mat v = correlation(f, theta_sim, Metric::squared).first + nugget_sim * test::Mat::identity(n);
  const std::vector<double> e = test::cholesky_draw(v, [&] { return r.normal(); });
  std::vector<double> y;
  for (i64 i = 0; i < n; ++i) y.push_back(5.0 + e[std::size_t(i)]);
  const std::vector<double> best = nugget_maximum(f, y, {nugget_sim, theta_sim});
  double best_s2 = 0.0;
  const double best_logl = nugget_loglik(correlation(f, best[1], Metric::squared).first, y, best[0], best_s2);
  // Far from the start: the start's correlation of neighbours is 1e-4.
  ASSERT_GT(best[1], 0.9);

  Api_fit fit({{"y", y}, {"longitude", f.px}, {"latitude", f.py}});
  fit.process(R"J({"response": "y", "fixed": "mu", "random": "units", "residual": "igauv(longitude, latitude)"})J",
              R"J({"maxiterations": 40, "extra": 4, "tmp_file_root": ")J" + testing::TempDir() + R"J(spgauv"})J");
  ASSERT_LT(fit.status, 4) << fit.messages();
  // Converged, with no singularity left.
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find(R"J("LogL Converged"})J"), std::string::npos)
      << fit.json("SCALAR_FINAL_MESSAGE") << fit.messages();
  expect_at_nugget_maximum(fit, f, y, {.best = best, .logl = best_logl, .s2 = best_s2});
}

// The same field with a three-level treatment: the denominator DF of its
// Wald test by algebraic derivatives of the equations, which the nugget's
// shared variance enters, and by numerical derivatives from fits at moved
// parameters, must agree. The algebraic route formed the units term's
// G-inverse at its whole ratio while the equations held the rest of it
// (DenDF 21.55 against 180.25).
TEST(SpatialNuggetFit, DenominatorDfOfBothRoutesAgreeWhenTheNuggetIsShared) {
  const Field f = field(14, 16);
  const i64 n = f.plots;
  test::Portable_random r{7};
  const test::Mat v = correlation(f, 0.93, Metric::squared).first + 0.4 * test::Mat::identity(n);
  const std::vector<double> e = test::cholesky_draw(v, [&] { return r.normal(); });
  std::vector<double> y, t;
  for (i64 i = 0; i < n; ++i) {
    t.push_back(static_cast<double>((i * 7) % 3 + 1));
    y.push_back(5.0 + 0.3 * t.back() + e[std::size_t(i)]);
  }
  std::vector<double> dendf;
  for (const char* route : {"algebraic", "numeric"}) {
    SCOPED_TRACE(route);
    Api_fit fit({{"y", y}, {"x", f.px}, {"yy", f.py}, {"t", t, 3}});
    fit.process(R"J({"response": "y", "fixed": "mu + t", "random": "units", "residual": "igau(x, yy)"})J",
                R"J({"maxiterations": 40, "tmp_file_root": ")J" + testing::TempDir() + R"J(spgau_ddf"})J",
                std::string(R"J(, "wald": {"den_df": ")J") + route + "\"}");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged"), std::string::npos) << fit.messages();
    const std::vector<double> d = fit.real_output("TABLE_WALD:DENDF");
    ASSERT_EQ(d.size(), 2u) << fit.json("TABLE_WALD");
    dendf.push_back(d[1]);
  }
  EXPECT_GT(dendf[1], 1.0);
  EXPECT_NEAR(dendf[0], dendf[1], 1e-3 * dendf[1]);
}

}  // namespace
}  // namespace tarvex
