// Whole fits through the exported C interface whose variance parameters must
// sit where the REML scores vanish: each is checked against the maximum of
// the dense REML engine (tests/reml_reference.hpp) on the same data, and the
// engine's gradient at the fit's end point must be zero.
//   - autoregressive residuals whose series are padded with missing records
//     to a complete grid, the missing responses absorbed as sparse effects
//     (also when mv is written among the random terms);
//   - the same fit must not depend on the units of the response.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Api_fit;
using test::Mat;
using test::Portable_random;

std::string options(const std::string& id, const std::string& extra = "") {
  return R"({"maxiterations": 40, "tmp_file_root": ")" + testing::TempDir() + "reml_scores_" + id + "\"" + extra + "}";
}

// The observed records of a padded grid: their responses, their places in
// the grid (1-based row and column) and a covariate.
struct Grid {
  int rows = 0, cols = 0;
  std::vector<double> y, row, col, x;  // all records, missing responses as NaN
};

// rows x cols records, row-major; e follows an AR(1) with rho_c along each
// row and, when rho_r is not 0, an AR(1) with rho_r across rows; the
// responses of the records in `missing` (0-based) are set missing.
Grid simulate_grid(std::uint64_t seed, int rows, int cols, double rho_r, double rho_c, double sd,
                   const std::vector<int>& missing) {
  Portable_random r{seed};
  Grid g;
  g.rows = rows;
  g.cols = cols;
  std::vector<double> e(static_cast<std::size_t>(rows * cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const std::size_t k = static_cast<std::size_t>(i * cols + j);
      e[k] = j == 0 ? r.normal() : rho_c * e[k - 1] + std::sqrt(1 - rho_c * rho_c) * r.normal();
    }
  for (int i = 1; i < rows && rho_r != 0.0; ++i)
    for (int j = 0; j < cols; ++j) {
      const std::size_t k = static_cast<std::size_t>(i * cols + j);
      e[k] = rho_r * e[k - static_cast<std::size_t>(cols)] + std::sqrt(1 - rho_r * rho_r) * e[k];
    }
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const double x = 2.0 * r.uniform() - 1.0;
      g.row.push_back(i + 1);
      g.col.push_back(j + 1);
      g.x.push_back(x);
      g.y.push_back(5.0 + 1.5 * x + sd * e[static_cast<std::size_t>(i * cols + j)]);
    }
  for (int k : missing) g.y[static_cast<std::size_t>(k)] = std::nan("");
  return g;
}

// The dense REML model of the observed records: fixed mu + x, residual
// sigma2 * (rows structure (x) AR1(rho_c)), the rows structure being AR1(rho_r)
// when `two_d` and the identity otherwise. theta = (sigma2, rho_c[, rho_r]).
std::function<test::Reml_model(const std::vector<double>&)> observed_model(const Grid& g, bool two_d) {
  std::vector<std::size_t> obs;
  for (std::size_t i = 0; i < g.y.size(); ++i)
    if (!std::isnan(g.y[i])) obs.push_back(i);
  return [&g, obs, two_d](const std::vector<double>& th) {
    const i64 n = static_cast<i64>(obs.size());
    test::Reml_model m;
    m.X = Mat(n, 2);
    Mat C(n, n), Dc(n, n), Dr(n, n);
    for (i64 a = 1; a <= n; ++a) {
      const std::size_t i = obs[static_cast<std::size_t>(a - 1)];
      m.y.push_back(g.y[i]);
      m.X(a, 1) = 1.0;
      m.X(a, 2) = g.x[i];
      for (i64 b = 1; b <= n; ++b) {
        const std::size_t j = obs[static_cast<std::size_t>(b - 1)];
        const double dr = std::fabs(g.row[i] - g.row[j]), dc = std::fabs(g.col[i] - g.col[j]);
        const double rr = two_d ? std::pow(th[2], dr) : (dr == 0 ? 1.0 : 0.0);
        const double rc = std::pow(th[1], dc);
        C(a, b) = rr * rc;
        Dc(a, b) = th[0] * rr * (dc == 0 ? 0.0 : dc * std::pow(th[1], dc - 1));
        if (two_d) Dr(a, b) = th[0] * (dr == 0 ? 0.0 : dr * std::pow(th[2], dr - 1)) * rc;
      }
    }
    m.R = th[0] * C;
    m.dR = {C, Dc};
    if (two_d) m.dR.push_back(Dr);
    return m;
  };
}

bool inside(const std::vector<double>& th) {
  for (std::size_t k = 1; k < th.size(); ++k)
    if (std::fabs(th[k]) >= 1) return false;
  return th[0] > 0;
}

// An AR(1) residual within each row (a subject's series), or an AR(1) x
// AR(1) residual on a field, with the series padded by missing records to
// the complete grid and the missing responses taken as sparse effects: the
// estimates are the REML maximum of the observed records.
TEST(RemlScoresFit, AutoregressiveResidualWithPaddedMissingRecordsReachesTheObservedDataMaximum) {
  struct Case {
    std::string name;
    bool two_d;
    int rows, cols;
    double rho_r, rho_c;
    std::vector<int> missing;
    const char* mv_part = "sparse";  // the part of the model that holds mv
  };
  const std::vector<Case> cases = {
      {"ar1 within subjects", false, 12, 8, 0.0, 0.6, {3, 9, 10, 20, 31, 47, 50, 51, 52, 66, 79, 88, 95}},
      {"ar1 x ar1 field", true, 9, 8, 0.5, 0.4, {5, 12, 13, 27, 40, 41, 58, 70}},
      // Written among the random terms, mv is fitted as in the sparse part
      // (it used to take a variance of its own and the padded records
      // entered the fit: "LogL Converged" with LogL -106.52 where the
      // observed records' maximum is -80.37, sigma^2 3.692 for 3.677).
      {"ar1 within subjects, mv random", false, 12, 8, 0.0, 0.6, {3, 9, 10, 20, 31, 47, 50, 51, 52, 66, 79, 88, 95},
       "random"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Grid g = simulate_grid(k.two_d ? 77 : 41, k.rows, k.cols, k.rho_r, k.rho_c, 2.0, k.missing);
    Api_fit fit({{"y", g.y}, {"row", g.row, k.rows}, {"col", g.col, k.cols}, {"x", g.x}});
    const std::string residual = k.two_d ? "ar1(row):ar1(col)" : "row:ar1(col)";
    fit.process(R"j({"response": "y", "fixed": "x", ")j" + std::string(k.mv_part) + R"j(": "mv", "residual": ")j" +
                    residual + "\"}",
                options(k.two_d ? "ar1ar1" : "ar1", R"(, "extra": 4)"));
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    const Variance_structure_tables& vs = core->vstructs;
    const double s2 = core->fit_state.sigma2;
    const i64 last = vs.nspat;  // the column structure
    std::vector<double> got = {s2, vs.gammas(vs.struc(struc_first, last))};
    if (k.two_d) got.push_back(vs.gammas(vs.struc(struc_first, 1)));

    const auto build = observed_model(g, k.two_d);
    std::vector<double> start = got;
    for (double& v : start) v *= 0.9;
    const std::vector<double> best = test::reml_maximum(build, start, inside);
    const double at_best = test::reml_evaluate(build(best)).loglik;
    const double at_fit = test::reml_evaluate(build(got)).loglik;
    for (std::size_t p = 0; p < got.size(); ++p) EXPECT_NEAR(got[p], best[p], 1e-4 * std::fabs(best[p])) << p;
    EXPECT_NEAR(at_fit, at_best, 1e-7);
    // The scores vanish where the fit stopped.
    const std::vector<double> grad = test::reml_loglik_gradient_fd(build, got, 1e-5);
    for (std::size_t p = 0; p < got.size(); ++p) EXPECT_NEAR(grad[p], 0.0, 1e-2) << p;
    // The library's log-likelihood is the observed records' (up to the
    // constant of the missing records' effects, the same at both points).
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), at_fit, 1e-6);
  }
}

// A random group term and an independent residual given as idv(units) with
// the residual scale held at 1 ("varscale"), so that the residual variance
// is the structure's own parameter. The fit is the REML maximum, and the
// same for the response in other units: y x c gives variances x c^2.
TEST(RemlScoresFit, ScaledIdentityResidualIsInvariantToTheUnitsOfTheResponse) {
  const int groups = 12, size = 5;
  Portable_random r{2024};
  std::vector<double> y, x, group;
  for (int g = 1; g <= groups; ++g) {
    const double u = 1.2 * r.normal();
    for (int i = 0; i < size - (g % 3 == 0 ? 2 : 0); ++i) {
      const double xv = 2.0 * r.uniform() - 1.0;
      x.push_back(xv);
      group.push_back(g);
      y.push_back(4.0 + 0.7 * xv + u + 0.9 * r.normal());
    }
  }
  const i64 n = static_cast<i64>(y.size());
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = y;
    m.X = Mat(n, 2);
    Mat Z(n, groups);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      m.X(i, 2) = x[static_cast<std::size_t>(i - 1)];
      Z(i, static_cast<i64>(group[static_cast<std::size_t>(i - 1)])) = 1.0;
    }
    m.random.push_back({.Z = Z, .G = th[0] * Mat::identity(groups), .dG = {Mat::identity(groups)}});
    m.R = th[1] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  const std::vector<double> best = test::reml_maximum(build, {1.0, 1.0}, inside);
  for (const double c : {1.0, 3.0, 1e-3}) {
    SCOPED_TRACE("response x " + std::to_string(c));
    std::vector<double> yc = y;
    for (double& v : yc) v *= c;
    Api_fit fit({{"y", yc}, {"x", x}, {"group", group, groups}});
    fit.process(R"j({"response": "y", "fixed": "x", "random": "group", "residual": "idv(units)"})j",
                options("idv_units_" + std::to_string(static_cast<int>(1000 * c)), R"(, "varscale": 1, "extra": 4)"));
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    const Variance_structure_tables& vs = core->vstructs;
    const double s2 = core->fit_state.sigma2;
    const i64 V = vs.nrsect(nrsect_first_structure, 1);
    ASSERT_GE(vs.struc(struc_first, V), 1) << "the residual structure has its own parameter";
    const double residual = s2 * vs.gammas(vs.nrsect(nrsect_variance, 1)) * vs.gammas(vs.struc(struc_first, V));
    const double sg = s2 * fit.term_gamma("group");
    EXPECT_NEAR(sg, c * c * best[0], 1e-4 * c * c * best[0]);
    EXPECT_NEAR(residual, c * c * best[1], 1e-4 * c * c * best[1]);
  }
}

// The checks that decide the singularity notices and the bound letters of
// the components are relative to the parameters' own scale: the same data
// in units a million times larger or smaller give the same letters and no
// singularity, with the components scaled by the square.
TEST(RemlScoresFit, BoundLettersAndSingularityChecksDoNotDependOnTheUnitsOfTheResponse) {
  const int groups = 10, size = 6;
  Portable_random r{77};
  std::vector<double> y, group;
  for (int g = 1; g <= groups; ++g) {
    const double u = 1.1 * r.normal();
    for (int i = 0; i < size; ++i) {
      group.push_back(g);
      y.push_back(20.0 + u + r.normal());
    }
  }
  std::vector<double> reference;
  for (const double c : {1.0, 1e6, 1e-6}) {
    SCOPED_TRACE("response x " + std::to_string(c));
    std::vector<double> yc = y;
    for (double& v : yc) v *= c;
    Api_fit fit({{"y", yc}, {"group", group, groups}});
    fit.process(R"j({"response": "y", "fixed": "mu", "random": "group"})j",
                options("units_" + std::to_string(static_cast<int>(std::log10(c))), R"(, "extra": 2)"));
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->fit_job.final_message, "LogL Converged") << fit.messages();
    EXPECT_EQ(fit.messages().find("singularities appeared"), std::string::npos) << fit.messages();
    // The components table: per row its label, component (SIGMA), standard
    // error and bound letters.
    Error_handler errh;
    i64 code = 0;
    Tvq_object* obj = nullptr;
    handle_to_object(errh, fit.h, code, &obj);
    ASSERT_NE(obj, nullptr);
    const i64 id = otst_find_table(obj->output_store, tn_varcomp);
    ASSERT_NE(id, 0);
    const Output_table& vc = obj->output_store.table(id);
    ASSERT_EQ(vc.nrows, 2);
    std::vector<double> row_values;
    for (i64 row = 1; row <= vc.nrows; ++row) {
      SCOPED_TRACE(*ott_string_entry(vc, 1, row));
      const std::string bound = *ott_string_entry(vc, 2, row);
      EXPECT_EQ(bound, "P");
      row_values.push_back(ott_real_entry(vc, 2, row) / (c * c));
      row_values.push_back(ott_real_entry(vc, 3, row) / (c * c));
    }
    if (reference.empty()) {
      reference = row_values;
      continue;
    }
    for (std::size_t k = 0; k < reference.size(); ++k) EXPECT_NEAR(row_values[k], reference[k], 1e-5 * reference[k]) << k;
  }
}

}  // namespace
}  // namespace tarvex
