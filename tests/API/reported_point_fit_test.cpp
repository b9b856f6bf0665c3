// The point a fit reports: the variance components of TABLE_VARCOMP, the
// LogL beside them, the solutions, the predictions and the Wald F
// statistics are one point, the parameters at which the last iteration
// formed its LogL. Each iteration evaluates at the parameters it starts
// with and then updates them; the update's values, never evaluated, go to
// the restart files for a later fit, not to this fit's report. Each row of
// TABLE_TRACE is one point too: the LogL and residual scale of that
// iteration's evaluation beside the parameters it was formed at.
// Fits are cut after a few iterations, where the last update is large, and
// run to convergence; at every one the dense REML (tests/reml_reference.hpp)
// at the components TABLE_VARCOMP prints must give the reported LogL, BLUEs,
// BLUPs, predictions and F statistics, and at every trace row's parameters
// that row's LogL. A converged fit's components must also be the dense
// maximum. Fields: an AR1 x AR1 plot field with a nugget and two plots
// without a record, and an AR1 series whose gaps are padded with missing
// records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"
#include "tarvex_api.h"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

std::string options(int maxiterations, const std::string& name) {
  return R"J({"maxiterations": )J" + std::to_string(maxiterations) + R"J(, "tmp_file_root": ")J" + testing::TempDir() +
         name + R"J("})J";
}

// A field of rows x cols plots (rows slow) with a plot effect of variance
// 1.2 and correlations 0.6 by row and 0.4 by column, a nugget of variance
// 0.4 and mean 5; two plots have no record.
struct Field {
  static constexpr int rows = 8, cols = 9;
  std::vector<double> y, row, col;
  std::vector<i64> plot;  // 1-based plot of each record
};

Field simulate_field(std::uint64_t seed) {
  test::Portable_random r{seed};
  const Mat v = 1.2 * test::kron(test::ar1_matrix(Field::rows, 0.6), test::ar1_matrix(Field::cols, 0.4));
  const std::vector<double> u = test::cholesky_draw(v, [&] { return r.normal(); });
  Field f;
  for (int i = 1; i <= Field::rows; ++i)
    for (int j = 1; j <= Field::cols; ++j) {
      const i64 p = (i - 1) * Field::cols + j;
      const double e = std::sqrt(0.4) * r.normal();
      if (p == 17 || p == 58) continue;
      f.y.push_back(5.0 + u[std::size_t(p - 1)] + e);
      f.row.push_back(i);
      f.col.push_back(j);
      f.plot.push_back(p);
    }
  return f;
}

// The fit's table: the residual variance, the field's correlations by row
// and by column, then the field's variance.
TEST(ReportedPoint, LogLIsTheDenseRemlAtTheReportedComponentsOfAnAr1FieldWithANugget) {
  const Field f = simulate_field(31);
  const i64 n = static_cast<i64>(f.y.size());
  const i64 q = Field::rows * Field::cols;
  auto build = [&](const std::vector<double>& p) {
    test::Reml_model m;
    m.y = f.y;
    m.X = Mat(n, 1);
    Mat z(n, q);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      z(i, f.plot[std::size_t(i - 1)]) = 1.0;
    }
    const Mat ar = test::ar1_matrix(Field::rows, p[1]), ac = test::ar1_matrix(Field::cols, p[2]);
    m.random.push_back({.Z = z,
                        .G = p[0] * test::kron(ar, ac),
                        .dG = {test::kron(ar, ac), p[0] * test::kron(test::ar1_matrix(Field::rows, p[1], 1), ac),
                               p[0] * test::kron(ar, test::ar1_matrix(Field::cols, p[2], 1))}});
    m.R = p[3] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  for (const int maxiterations : {2, 3, 4, 6, 30}) {
    SCOPED_TRACE("maxiterations " + std::to_string(maxiterations));
    Api_fit fit({{"y", f.y}, {"row", f.row, Field::rows}, {"col", f.col, Field::cols}});
    fit.process(R"J({"response": "y", "fixed": "mu", "random": "ar1(row):ar1(col)"})J",
                options(maxiterations, "reported_field"), R"(, "predict": [{"classify": "mu"}])");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 4u) << fit.json("TABLE_VARCOMP");
    const std::vector<double> p{sigma[3], sigma[1], sigma[2], sigma[0]};
    std::string labels;
    for (const std::string& l : fit.strings("TABLE_VARCOMP:LABEL")) labels += l + "; ";
    const test::Reml_result at = test::reml_evaluate(build(p));
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), at.loglik, 1e-6) << labels;
    EXPECT_EQ(fit.real_scalar("SCALAR_SIGMA2"), sigma[0]);
    // The BLUE of the mean, the BLUPs of the plots (rows slow), the
    // prediction of the mean with its SE and the F of the mean.
    const double mu = at.solution(1, 1), var_mu = at.Cinv(1, 1);
    EXPECT_NEAR(fit.solution("mu"), mu, 1e-6 * std::fabs(mu));
    double largest = 0.0, off = 0.0;
    for (i64 k = 1; k <= q; ++k) {
      largest = std::fmax(largest, std::fabs(at.solution(1 + k, 1)));
      off = std::fmax(off, std::fabs(fit.solution("ar1(row):ar1(col)", k) - at.solution(1 + k, 1)));
    }
    EXPECT_LT(off, 1e-6 * largest) << "the largest difference of a plot's BLUP";
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
    const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
    ASSERT_EQ(value.size(), 1u);
    ASSERT_EQ(se.size(), 1u);
    EXPECT_NEAR(value[0], mu, 1e-6 * std::fabs(mu));
    EXPECT_NEAR(se[0], std::sqrt(var_mu), 1e-6 * std::sqrt(var_mu));
    const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
    ASSERT_EQ(finc.size(), 1u) << fit.json("TABLE_WALD");
    EXPECT_NEAR(finc[0], mu * mu / var_mu, 1e-6 * mu * mu / var_mu);
    if (maxiterations == 30) {
      EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos)
          << fit.json("SCALAR_FINAL_MESSAGE");
      const std::vector<double> best = test::reml_maximum(
          build, p, [](const std::vector<double>& t) { return t[0] > 0.0 && t[3] > 0.0 && std::fabs(t[1]) < 1.0 &&
                                                              std::fabs(t[2]) < 1.0; });
      for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(p[k], best[k], 1e-3 * std::fabs(best[k])) << k;
    }
  }
}

// An AR1 series of 60 times whose gaps (times without a response) are
// padded with records of a missing response, which the residual's order
// needs; the missing values are estimated (mv). The reference is the
// marginal REML of the observed records.
TEST(ReportedPoint, LogLIsTheDenseRemlAtTheReportedComponentsOfAPaddedAr1Series) {
  constexpr int times = 60;
  test::Portable_random r{7};
  const std::vector<double> e =
      test::cholesky_draw(2.0 * test::ar1_matrix(times, 0.7), [&] { return r.normal(); });
  std::vector<double> y, t, x;
  std::vector<i64> observed;
  for (int k = 1; k <= times; ++k) {
    t.push_back(k);
    x.push_back(std::sin(0.3 * k));
    const bool gap = k == 9 || k == 10 || k == 33 || k == 47;
    y.push_back(gap ? std::nan("") : 10.0 + 0.8 * x.back() + e[std::size_t(k - 1)]);
    if (!gap) observed.push_back(k);
  }
  const i64 n = static_cast<i64>(observed.size());
  auto build = [&](const std::vector<double>& p) {
    test::Reml_model m;
    m.X = Mat(n, 2);
    for (i64 i = 1; i <= n; ++i) {
      const i64 k = observed[std::size_t(i - 1)];
      m.y.push_back(y[std::size_t(k - 1)]);
      m.X(i, 1) = 1.0;
      m.X(i, 2) = x[std::size_t(k - 1)];
    }
    const Mat a = test::ar1_matrix(times, p[1]), da = test::ar1_matrix(times, p[1], 1);
    m.R = Mat(n, n);
    Mat d(n, n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) {
        m.R(i, j) = p[0] * a(observed[std::size_t(i - 1)], observed[std::size_t(j - 1)]);
        d(i, j) = p[0] * da(observed[std::size_t(i - 1)], observed[std::size_t(j - 1)]);
      }
    m.dR = {(1.0 / p[0]) * m.R, d};
    return m;
  };
  for (const int maxiterations : {2, 3, 5, 30}) {
    SCOPED_TRACE("maxiterations " + std::to_string(maxiterations));
    Api_fit fit({{"y", y}, {"t", t, times}, {"x", x}});
    fit.process(R"J({"response": "y", "fixed": "mu + x", "random": "mv", "residual": "ar1(t)"})J",
                options(maxiterations, "reported_series"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << fit.json("TABLE_VARCOMP");
    const std::vector<double> p{sigma[0], sigma[1]};
    std::string labels;
    for (const std::string& l : fit.strings("TABLE_VARCOMP:LABEL")) labels += l + "; ";
    const test::Reml_result at = test::reml_evaluate(build(p));
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), at.loglik, 1e-6) << labels;
    // The GLS estimates of the mean and the slope, and the F of the slope
    // (the last term: its incremental test is its whole-model test).
    const double slope = at.solution(2, 1), var_slope = at.Cinv(2, 2);
    EXPECT_NEAR(fit.solution("mu"), at.solution(1, 1), 1e-6 * std::fabs(at.solution(1, 1)));
    EXPECT_NEAR(fit.solution("x"), slope, 1e-6 * std::fabs(slope));
    const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
    ASSERT_EQ(finc.size(), 2u) << fit.json("TABLE_WALD");
    EXPECT_NEAR(finc[1], slope * slope / var_slope, 1e-6 * slope * slope / var_slope);
    if (maxiterations == 30) {
      EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos)
          << fit.json("SCALAR_FINAL_MESSAGE");
      const std::vector<double> best = test::reml_maximum(
          build, p, [](const std::vector<double>& s) { return s[0] > 0.0 && std::fabs(s[1]) < 1.0; });
      for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(p[k], best[k], 1e-3 * std::fabs(best[k])) << k;
    }
  }
}

// Blocks of six plots with a covariate, block random: the trace shows the
// block ratio (GAMMAS_3). Every row of TABLE_TRACE is one point, its LogL
// the dense REML at its ratio times its residual scale; the table's last
// row, the scalars and TABLE_VARCOMP are the same point, and so are the
// estimates and the F of the covariate; the table's percentage change is
// the step from the trace row before into that point.
TEST(ReportedPoint, EveryTraceRowAndTheComponentsOfARandomBlockFitAreOnePoint) {
  constexpr int blocks = 10, plots = 6;
  test::Portable_random r{2718};
  std::vector<double> y, x, b, u;
  for (int k = 0; k < blocks; ++k) u.push_back(std::sqrt(0.8) * r.normal());
  for (int k = 0; k < blocks * plots; ++k) {
    b.push_back(k / plots + 1);
    x.push_back(r.uniform() * 3.0);
    y.push_back(4.0 + 0.5 * x.back() + u[std::size_t(k / plots)] + r.normal());
  }
  const i64 n = blocks * plots;
  // (block variance, residual variance)
  auto build = [&](const std::vector<double>& p) {
    test::Reml_model m;
    m.y = y;
    m.X = Mat(n, 2);
    Mat z(n, blocks);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      m.X(i, 2) = x[std::size_t(i - 1)];
      z(i, static_cast<i64>(b[std::size_t(i - 1)])) = 1.0;
    }
    m.random.push_back({.Z = z, .G = p[0] * Mat::identity(blocks), .dG = {Mat::identity(blocks)}});
    m.R = p[1] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  for (const int maxiterations : {1, 2, 3, 30}) {
    SCOPED_TRACE("maxiterations " + std::to_string(maxiterations));
    Api_fit fit({{"y", y}, {"x", x}, {"b", b, blocks}});
    fit.process(R"J({"response": "y", "fixed": "mu + x", "random": "b"})J", options(maxiterations, "reported_blocks"));
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> logl = fit.real_output("TABLE_TRACE:LOGL");
    const std::vector<double> s2 = fit.real_output("TABLE_TRACE:S2");
    const std::vector<double> ratio = fit.real_output("TABLE_TRACE:GAMMAS_3");
    ASSERT_EQ(s2.size(), logl.size());
    ASSERT_EQ(ratio.size(), logl.size());
    ASSERT_GE(logl.size(), 1u);
    for (std::size_t k = 0; k < logl.size(); ++k)
      EXPECT_NEAR(logl[k], test::reml_evaluate(build({ratio[k] * s2[k], s2[k]})).loglik, 1e-6) << "row " << k + 1;
    const std::vector<double> gamma = fit.real_output("TABLE_VARCOMP:GAMMA");
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 2u) << fit.json("TABLE_VARCOMP");
    ASSERT_EQ(gamma.size(), 2u);
    EXPECT_EQ(gamma[0], ratio.back());
    EXPECT_EQ(sigma[1], s2.back());
    EXPECT_EQ(fit.real_scalar("SCALAR_LOGLIK"), logl.back());
    // The percentage change of the block's component is the last step into
    // the reported ratio (from the one the iteration before evaluated), in
    // hundredths of the component's SE, truncated; none after one iteration.
    int rows = 0, st = -1;
    ctvq_output_integer(&st, &fit.h, "TABLE_VARCOMP:PCH", 17, nullptr, &rows);
    std::vector<int> pch(static_cast<std::size_t>(std::max(rows, 0)));
    ctvq_output_integer(&st, &fit.h, "TABLE_VARCOMP:PCH", 17, pch.data(), &rows);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(pch.size(), 2u);
    const std::vector<double> se = fit.real_output("TABLE_VARCOMP:SE");
    ASSERT_EQ(se.size(), 2u);
    const std::size_t last = ratio.size() - 1;
    const double step = last >= 1 ? ratio[last] - ratio[last - 1] : 0.0;
    EXPECT_NEAR(pch[0], 100.0 * step * s2.back() / se[0], 1.0);
    const test::Reml_result at = test::reml_evaluate(build({sigma[0], sigma[1]}));
    EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), at.loglik, 1e-6);
    const double slope = at.solution(2, 1), var_slope = at.Cinv(2, 2);
    EXPECT_NEAR(fit.solution("x"), slope, 1e-6 * std::fabs(slope));
    double off = 0.0;
    for (i64 k = 1; k <= blocks; ++k) off = std::fmax(off, std::fabs(fit.solution("b", k) - at.solution(2 + k, 1)));
    EXPECT_LT(off, 1e-6) << "the largest difference of a block's BLUP";
    const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
    ASSERT_EQ(finc.size(), 2u) << fit.json("TABLE_WALD");
    EXPECT_NEAR(finc[1], slope * slope / var_slope, 1e-6 * slope * slope / var_slope);
    if (maxiterations == 30) {
      EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos)
          << fit.json("SCALAR_FINAL_MESSAGE");
      const std::vector<double> best = test::reml_maximum(
          build, {sigma[0], sigma[1]}, [](const std::vector<double>& t) { return t[0] > 0.0 && t[1] > 0.0; });
      for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(sigma[k], best[k], 1e-3 * best[k]) << k;
    }
  }
}

}  // namespace
}  // namespace tarvex
