// A residual of independent plots, each with a correlation over its few
// repeated measurements in time: R = sigma^2 (I_plots x AR1(rho)) with the
// records plot by plot. Its scores are formed from one small times-by-times
// matrix per section; the fit must reach the dense REML maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

TEST(BlockedResidualFit, PlotsOfRepeatedMeasuresReachTheDenseMaximum) {
  struct Case {
    int plots, times;
    double rho;
    std::uint64_t seed;
  };
  const Case cases[] = {{15, 4, 0.5, 311}, {10, 3, -0.3, 312}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plots);
    const i64 n = i64{c.plots} * c.times;
    test::Portable_random g{c.seed};
    std::vector<double> y, plot, time;
    for (int p = 1; p <= c.plots; ++p) {
      double previous = 0.0;
      for (int t = 1; t <= c.times; ++t) {
        const double e = t == 1 ? g.normal() : c.rho * previous + std::sqrt(1.0 - c.rho * c.rho) * g.normal();
        previous = e;
        y.push_back(4.0 + 0.3 * t + 1.5 * e);
        plot.push_back(p);
        time.push_back(t);
      }
    }
    auto build = [&](const std::vector<double>& q) {  // sigma^2, rho
      test::Reml_model m;
      m.y = y;
      m.X = test::Mat(n, static_cast<i64>(c.times));
      for (i64 r = 1; r <= n; ++r) m.X(r, static_cast<i64>(time[std::size_t(r - 1)])) = 1.0;
      const test::Mat I = test::Mat::identity(c.plots);
      m.R = q[0] * test::kron(I, test::ar1_matrix(c.times, q[1]));
      m.dR = {test::kron(I, test::ar1_matrix(c.times, q[1])), q[0] * test::kron(I, test::ar1_matrix(c.times, q[1], 1))};
      return m;
    };
    const std::vector<double> best = test::reml_maximum(
        build, {2.0, c.rho}, [](const std::vector<double>& q) { return q[0] > 0.0 && std::fabs(q[1]) < 1.0; });

    Api_fit fit({{"y", y}, {"plot", plot, c.plots}, {"time", time, c.times}});
    fit.process(R"J({"response": "y", "fixed": {"terms": ["time"]}, "residual": "id(plot):ar1(time)"})J",
                R"J({"maxiterations": 40, "extra": 6, "tmp_file_root": ")J" + testing::TempDir() + "blocked_" +
                    std::to_string(c.plots) + "\"}");
    ASSERT_LE(fit.status, 0) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Variance_structure_tables& vs = core->vstructs;
    double rho = 0.0;
    bool found = false;
    for (i64 j = 1; j <= vs.nstruc; ++j)
      if (vs.struc(struc_class, j) == vclass_ar) {
        rho = vs.gammas(vs.struc(struc_first, j));
        found = true;
      }
    ASSERT_TRUE(found);
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    EXPECT_NEAR(core->fit_state.sigma2, best[0], 1e-4 * best[0]);
    EXPECT_NEAR(rho, best[1], 1e-4);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(best)).loglik, 1e-6);
  }
}

// A correlation held fixed by the user is evaluated like an estimated one:
// a value at or beyond the autoregressive bound (0.98 in single precision
// unless "arlimit" asks for less) is replaced by the bound and marked B, so
// a fit asked to hold 0.99 runs, and reports, at 0.98; a value inside the
// bound is kept as given and marked F. Either way the reported correlation
// is the one the likelihood was formed with: LogL and sigma^2 are those of
// the dense REML maximum over sigma^2 with the correlation at that value.
TEST(BlockedResidualFit, HeldCorrelationIsKeptInsideTheBoundAndClampedOnIt) {
  struct Case {
    double held;
    double used;
    const char* letter;
    i64 code;
    const char* arlimit = "";  // the job's "arlimit", when given
  };
  const double bound = static_cast<double>(0.98f);  // 0.980000019073486
  const Case cases[] = {{0.5, 0.5, "F", gcon_fixed}, {0.99, bound, "B", gcon_boundary},
                          {0.9, 0.8, "B", gcon_boundary, "0.8"}, {0.7, 0.7, "F", gcon_fixed, "0.8"}};
  const int plots = 15, times = 4;
  const i64 n = i64{plots} * times;
  test::Portable_random g{321};
  std::vector<double> y, plot, time;
  for (int p = 1; p <= plots; ++p) {
    double previous = 0.0;
    for (int t = 1; t <= times; ++t) {
      const double e = t == 1 ? g.normal() : 0.7 * previous + std::sqrt(1.0 - 0.49) * g.normal();
      previous = e;
      y.push_back(4.0 + 0.3 * t + 1.5 * e);
      plot.push_back(p);
      time.push_back(t);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " arlimit " + c.arlimit);
    auto build = [&](const std::vector<double>& q) {  // sigma^2 with the correlation at c.used
      test::Reml_model m;
      m.y = y;
      m.X = test::Mat(n, i64{times});
      for (i64 r = 1; r <= n; ++r) m.X(r, static_cast<i64>(time[std::size_t(r - 1)])) = 1.0;
      const test::Mat I = test::Mat::identity(plots);
      m.R = q[0] * test::kron(I, test::ar1_matrix(times, c.used));
      m.dR = {test::kron(I, test::ar1_matrix(times, c.used))};
      return m;
    };
    const std::vector<double> best =
        test::reml_maximum(build, {2.0}, [](const std::vector<double>& q) { return q[0] > 0.0; });

    Api_fit fit({{"y", y}, {"plot", plot, plots}, {"time", time, times}});
    const std::string held = std::to_string(c.held);
    fit.process(R"J({"response": "y", "fixed": {"terms": ["time"]}, "residual": {"terms": [{"interaction": [)J"
                R"J({"name": "id", "arguments": ["plot"]}, {"name": "ar1", "arguments": [{"term_name": "time", )J"
                R"J("values": [)J" + held + R"J(], "ps_constraints": "F"}]}]}]}})J",
                R"J({"maxiterations": 30, )J" + (*c.arlimit ? std::string(R"J("arlimit": )J") + c.arlimit + ", " : "") +
                    R"J("tmp_file_root": ")J" + testing::TempDir() + "held_ar1_" +
                    std::to_string(static_cast<int>(c.held * 100)) + "\"}");
    ASSERT_LE(fit.status, 0) << fit.messages();
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    const Variance_structure_tables& vs = core->vstructs;
    i64 f = 0;
    for (i64 j = 1; j <= vs.nstruc; ++j)
      if (vs.struc(struc_class, j) == vclass_ar) f = vs.struc(struc_first, j);
    ASSERT_GT(f, 0);
    EXPECT_EQ(vs.gammas(f), c.used);
    EXPECT_EQ(vs.gcon(f), c.code);
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    EXPECT_NEAR(core->fit_state.sigma2, best[0], 1e-5 * best[0]);
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), test::reml_evaluate(build(best)).loglik, 1e-6);

    // The components table shows the value used and its letter.
    Tvq_object* obj = fit.object();
    ASSERT_NE(obj, nullptr);
    const i64 id = otst_find_table(obj->output_store, tn_varcomp);
    ASSERT_NE(id, 0);
    const Output_table& vc = obj->output_store.table(id);
    bool shown = false;
    std::string labels;
    for (i64 row = 1; row <= vc.nrows; ++row) {
      const std::string label = *ott_string_entry(vc, 1, row);
      labels += label + "|" + *ott_string_entry(vc, 2, row) + "; ";
      if (label.find("!time!AR_R") == std::string::npos) continue;
      SCOPED_TRACE(label);
      shown = true;
      EXPECT_EQ(*ott_string_entry(vc, 2, row), c.letter);
      EXPECT_NEAR(ott_real_entry(vc, 2, row), c.used, 1e-12);
    }
    EXPECT_TRUE(shown) << labels;
  }
}

}  // namespace
}  // namespace tarvex
