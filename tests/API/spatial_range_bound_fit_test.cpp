// A finite-range spatial residual (spherical correlation over positions on
// a line of the plane) keeps its range above the smallest distance between points: below
// it every correlation vanishes and the range has no effect, so the fit
// bounds the range at 1.01 x the smallest distance. Data with negatively
// correlated neighbours put the REML maximum over the allowed ranges on
// that bound: the fit must end there, with the scale at the dense REML
// maximum given that range.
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

// Spherical correlation of points x, range theta, and its derivative.
struct Spherical {
  test::Mat c, d;
};
Spherical spherical(const std::vector<double>& x, double theta) {
  const i64 n = static_cast<i64>(x.size());
  Spherical s{test::Mat(n, n), test::Mat(n, n)};
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j) {
      const double h = std::fabs(x[std::size_t(i - 1)] - x[std::size_t(j - 1)]);
      if (h >= theta) continue;
      const double u = h / theta;
      s.c(i, j) = 1.0 - 1.5 * u + 0.5 * u * u * u;
      s.d(i, j) = (1.5 * u - 1.5 * u * u * u) / theta;
    }
  return s;
}

TEST(SpatialRangeBoundFit, SphericalRangeStopsAtItsBoundAboveTheSmallestDistance) {
  struct Case {
    double spacing;
    std::uint64_t seed;
  };
  for (const Case& c : {Case{1.0, 501}, Case{2.5, 502}}) {
    SCOPED_TRACE(c.spacing);
    const int n = 40;
    test::Portable_random g{c.seed};
    std::vector<double> x, y;
    double previous = g.normal();
    for (int i = 1; i <= n; ++i) {
      const double e = g.normal();
      x.push_back(c.spacing * i);
      y.push_back(5.0 + e - 0.7 * previous);
      previous = e;
    }
    const double bound = 1.0099999904632568 * c.spacing;
    auto build = [&](const std::vector<double>& q) {  // sigma^2, range
      test::Reml_model m;
      m.y = y;
      m.X = test::Mat(n, 1);
      for (i64 r = 1; r <= n; ++r) m.X(r, 1) = 1.0;
      const Spherical s = spherical(x, q[1]);
      m.R = q[0] * s.c;
      m.dR = {s.c, q[0] * s.d};
      return m;
    };
    // The likelihood falls as the range grows from its bound.
    const std::vector<double> slope = test::reml_loglik_gradient_fd(build, {1.5, bound * 1.001}, 1e-7);
    ASSERT_LT(slope[1], 0.0) << "the simulated series does not put the range at its bound";
    auto held = [&](const std::vector<double>& q) {
      test::Reml_model m = build({q[0], bound});
      m.dR.pop_back();
      return m;
    };
    const std::vector<double> best =
        test::reml_maximum(held, {1.5}, [](const std::vector<double>& q) { return q[0] > 0.0; });

    // The points lie on one line of the plane.
    Api_fit fit({{"y", y}, {"x", x}, {"yy", std::vector<double>(std::size_t(n), 1.0)}});
    fit.process(R"J({"response": "y", "fixed": "mu", "residual": "sph(x, yy)"})J",
                R"J({"maxiterations": 60, "tmp_file_root": ")J" + testing::TempDir() + "sph_bound\"}");
    ASSERT_LE(fit.status, 0) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Variance_structure_tables& vs = core->vstructs;
    double range = 0.0;
    for (i64 j = 1; j <= vs.nstruc; ++j)
      if (vs.struc(struc_class, j) == vclass_spatial) range = vs.gammas(vs.struc(struc_first, j));
    EXPECT_GE(range, bound);
    EXPECT_NEAR(range, bound, 1e-5 * bound);
    EXPECT_NEAR(core->fit_state.sigma2, best[0], 1e-4 * best[0]);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(held(best)).loglik, 1e-5);
    // The range is reported as held at its bound, the fit as converged.
    EXPECT_EQ(std::string(fit.json("TABLE_VARCOMP:BOUND").c_str()), R"({"BOUND":["P","B"]})");
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  }
}

}  // namespace
}  // namespace tarvex
