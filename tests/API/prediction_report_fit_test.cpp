// The prediction tables a host reads after a fit with predict statements:
// each statement's TABLE_PREDICT_<i> (labels, predicted values, standard
// errors, estimability codes), its SED and Var(PV) tables and the overall
// SED, against a dense reference of the mixed-model equations at the REML
// maximum it finds itself, on a randomised complete block trial simulated
// here (treatments T and a second factor A fixed, blocks random, a
// covariate x).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "handle_type.hpp"
#include "pql_reference.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::Mat;
using i64 = std::int64_t;

constexpr int n_blocks = 6, n_t = 4, n_a = 3;
constexpr int n_cells = n_t * n_a;

struct Trial {
  std::vector<double> y, x, t, a, blk;
};

// Every block holds each T x A cell once, except the cells in `empty`
// (0-based cell numbers, T slowest); block effects N(0, 1.3^2), residuals
// N(0, 1); x uniform on [x0, x0 + 10].
Trial simulate(double x0, const std::vector<int>& empty = {}) {
  test::Portable_random rng{40213};
  Trial d;
  std::vector<double> block(n_blocks);
  for (double& b : block) b = 1.3 * rng.normal();
  const double teff[n_t] = {0.0, 0.9, -1.1, 1.7}, aeff[n_a] = {0.0, 0.6, -0.8};
  for (int b = 0; b < n_blocks; ++b)
    for (int i = 0; i < n_t; ++i)
      for (int j = 0; j < n_a; ++j) {
        const double x = x0 + 10.0 * rng.uniform();
        const double e = rng.normal();
        if (std::find(empty.begin(), empty.end(), i * n_a + j) != empty.end()) continue;
        d.blk.push_back(b + 1);
        d.t.push_back(i + 1);
        d.a.push_back(j + 1);
        d.x.push_back(x);
        const double inter = (i == 2 && j == 1) ? -0.7 : 0.0;
        d.y.push_back(15.0 + teff[i] + aeff[j] + inter + 0.3 * (x - x0) + block[static_cast<std::size_t>(b)] + e);
      }
  return d;
}

// The dense reference in the cell-means form: columns x - x0, then the
// cells that hold data (T slowest); blocks random with variance theta[0],
// residual theta[1]. `column` maps a 0-based cell to its column (0 when the
// cell is empty).
test::Reml_model reference_model(const Trial& d, double x0, const std::vector<i64>& column, i64 n_fixed,
                                 const std::vector<double>& theta) {
  const auto n = static_cast<i64>(d.y.size());
  test::Reml_model m;
  m.y = d.y;
  m.X = Mat(n, n_fixed);
  Mat z(n, n_blocks);
  for (i64 r = 0; r < n; ++r) {
    const auto k = static_cast<std::size_t>(r);
    m.X(r + 1, 1) = d.x[k] - x0;
    m.X(r + 1, column[static_cast<std::size_t>((d.t[k] - 1) * n_a + (d.a[k] - 1))]) = 1.0;
    z(r + 1, static_cast<i64>(d.blk[k])) = 1.0;
  }
  m.random.push_back({.Z = z, .G = theta[0] * Mat::identity(n_blocks), .dG = {Mat::identity(n_blocks)}});
  m.R = theta[1] * Mat::identity(n);
  m.dR = {Mat::identity(n)};
  return m;
}

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (const double e : v) s += e;
  return s / static_cast<double>(v.size());
}

struct Reference {
  test::Reml_result fit;
  double xbar = 0.0, x0 = 0.0;
  std::vector<i64> column;  // per cell its column, 0 when empty
  i64 n_fixed = 0;
  // u'b and u'C^-1 v over the fixed columns.
  double value(const std::vector<double>& u) const {
    double s = 0.0;
    for (i64 a = 1; a <= n_fixed; ++a) s += u[static_cast<std::size_t>(a - 1)] * fit.solution(a, 1);
    return s;
  }
  double cov(const std::vector<double>& u, const std::vector<double>& v) const {
    double s = 0.0;
    for (i64 a = 1; a <= n_fixed; ++a)
      for (i64 c = 1; c <= n_fixed; ++c)
        s += u[static_cast<std::size_t>(a - 1)] * fit.Cinv(a, c) * v[static_cast<std::size_t>(c - 1)];
    return s;
  }
  // A cell that holds data, at the mean of x.
  std::vector<double> cell(int i, int j) const {
    std::vector<double> u(static_cast<std::size_t>(n_fixed), 0.0);
    u[0] = xbar - x0;
    u[static_cast<std::size_t>(column[static_cast<std::size_t>(i * n_a + j)] - 1)] = 1.0;
    return u;
  }
  // x at the point x0 + dx, the cells weighted equally (all cells hold data).
  std::vector<double> at_x(double dx) const {
    std::vector<double> u(static_cast<std::size_t>(n_fixed), 1.0 / n_cells);
    u[0] = dx;
    return u;
  }
};

Reference reference_at_maximum(const Trial& d, double x0, const std::vector<int>& empty = {}) {
  Reference ref{.xbar = mean_of(d.x), .x0 = x0};
  i64 next = 1;
  for (int c = 0; c < n_cells; ++c)
    ref.column.push_back(std::find(empty.begin(), empty.end(), c) == empty.end() ? ++next : 0);
  ref.n_fixed = next;
  const auto build = [&](const std::vector<double>& th) { return reference_model(d, x0, ref.column, ref.n_fixed, th); };
  const std::vector<double> theta =
      test::reml_maximum(build, {1.0, 1.0}, [](const std::vector<double>& th) { return th[0] > 0 && th[1] > 0; });
  ref.fit = test::reml_evaluate(build(theta));
  return ref;
}

void expect_relative(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::abs(want))) << what;
}

// The first number after `text` in `s` (NaN when there is none).
double number_after(const std::string& s, const std::string& text) {
  const std::size_t at = s.find(text);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(s.c_str() + at + text.size(), nullptr);
}

TEST(PredictionReportFit, TablesOfValuesStandardErrorsAndSedsMatchTheDenseEquations) {
  for (const double x0 : {10.0, 2000.0}) {
    SCOPED_TRACE(x0);
    const Trial d = simulate(x0);
    Api_fit fit({{"y", d.y},
                 {"x", d.x},
                 {"T", d.t, n_t},
                 {"A", d.a, n_a},
                 {"blk", d.blk, n_blocks}});
    // 1: T averaged over A (standalone columns: the overall SED);
    // 2: the T x A table with its SEDs and variances;
    // 3: x at two points, averaged over T and A.
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
                R"( "random": {"terms": ["blk"]}})",
                R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predreport"})",
                R"(, "predict": [{"classify": "T"}, {"classify": ["T", "A"], "options": {"sed": true, "vpv": true}},)"
                R"( {"classify": "x", "levels": [)" + std::to_string(x0 + 2.0) + ", " + std::to_string(x0 + 8.0) +
                    "]}]");
    const std::string m = fit.messages();
    ASSERT_LT(fit.status, 4) << m;
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
    const Reference ref = reference_at_maximum(d, x0);

    // Statement 1: T_i = mean over A of the cells at the mean of x.
    std::vector<std::vector<double>> t_means;
    for (int i = 0; i < n_t; ++i) {
      std::vector<double> u(static_cast<std::size_t>(ref.n_fixed), 0.0);
      for (int j = 0; j < n_a; ++j) {
        const std::vector<double> c = ref.cell(i, j);
        for (std::size_t q = 0; q < u.size(); ++q) u[q] += c[q] / n_a;
      }
      t_means.push_back(u);
    }
    {
      const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
      const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
      ASSERT_EQ(value.size(), static_cast<std::size_t>(n_t));
      ASSERT_EQ(se.size(), static_cast<std::size_t>(n_t));
      for (int i = 0; i < n_t; ++i) {
        const auto k = static_cast<std::size_t>(i);
        expect_relative(value[k], ref.value(t_means[k]), 1e-6, "T value " + std::to_string(i));
        expect_relative(se[k], std::sqrt(ref.cov(t_means[k], t_means[k])), 1e-6, "T se " + std::to_string(i));
      }
      EXPECT_EQ(fit.strings("TABLE_PREDICT_1:LABEL_1"), (std::vector<std::string>{"1", "2", "3", "4"}));
      const std::vector<std::string> ecode = fit.strings("TABLE_PREDICT_1:ECODE");
      EXPECT_EQ(ecode, std::vector<std::string>(n_t, " E  "));
      // The overall SED: the root mean square of the pairwise SEDs.
      double ss = 0.0;
      for (int i = 0; i < n_t; ++i)
        for (int j = 0; j < i; ++j) {
          const auto a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
          ss += ref.cov(t_means[a], t_means[a]) + ref.cov(t_means[b], t_means[b]) - 2.0 * ref.cov(t_means[a], t_means[b]);
        }
      const double osed = std::sqrt(ss / (n_t * (n_t - 1) / 2));
      const std::string table = fit.json("TABLE_PREDICT_1:FOOTNOTES");
      EXPECT_NEAR(number_after(table, "overall standard error of difference "), osed, 1e-3 * osed) << table;
    }

    // Statement 2: the cells, their SEDs and variances.
    {
      const std::vector<double> value = fit.real_output("TABLE_PREDICT_2:VALUE");
      const std::vector<double> se = fit.real_output("TABLE_PREDICT_2:SE");
      ASSERT_EQ(value.size(), static_cast<std::size_t>(n_cells));
      std::vector<std::vector<double>> cells;
      for (int i = 0; i < n_t; ++i)
        for (int j = 0; j < n_a; ++j) cells.push_back(ref.cell(i, j));
      for (std::size_t k = 0; k < cells.size(); ++k) {
        expect_relative(value[k], ref.value(cells[k]), 1e-6, "cell value " + std::to_string(k));
        expect_relative(se[k], std::sqrt(ref.cov(cells[k], cells[k])), 1e-6, "cell se " + std::to_string(k));
      }
      const std::vector<std::string> t_labels = fit.strings("TABLE_PREDICT_2:LABEL_1");
      const std::vector<std::string> a_labels = fit.strings("TABLE_PREDICT_2:LABEL_2");
      ASSERT_EQ(t_labels.size(), cells.size());
      ASSERT_EQ(a_labels.size(), cells.size());
      EXPECT_EQ(t_labels[4], "2");
      EXPECT_EQ(a_labels[4], "2");
      EXPECT_EQ(t_labels[11], "4");
      EXPECT_EQ(a_labels[11], "3");
      // Packed by rows: each cell's value, then its SEDs with the earlier cells.
      const std::vector<double> sed = fit.real_output("TABLE_PREDICT_SED_2:VALUES");
      ASSERT_EQ(sed.size(), cells.size() * (cells.size() + 1) / 2);
      const std::vector<double> vpv = fit.real_output("TABLE_PREDICT_VAR_2:VALUES");
      ASSERT_EQ(vpv.size(), cells.size() * (cells.size() + 1) / 2 + cells.size());
      std::size_t at = 0, av = 0;
      double lo = 1e30, hi = 0.0, sum = 0.0;
      for (std::size_t k = 0; k < cells.size(); ++k) {
        expect_relative(sed[at++], ref.value(cells[k]), 1e-6, "sed row value " + std::to_string(k));
        expect_relative(vpv[av++], ref.value(cells[k]), 1e-6, "var row value " + std::to_string(k));
        for (std::size_t j = 0; j < k; ++j) {
          const double want = std::sqrt(ref.cov(cells[k], cells[k]) + ref.cov(cells[j], cells[j]) -
                                        2.0 * ref.cov(cells[k], cells[j]));
          expect_relative(sed[at++], want, 1e-6, "sed " + std::to_string(k) + ", " + std::to_string(j));
          expect_relative(vpv[av++], ref.cov(cells[k], cells[j]), 1e-6,
                          "cov " + std::to_string(k) + ", " + std::to_string(j));
          lo = std::min(lo, want);
          hi = std::max(hi, want);
          sum += want;
        }
        expect_relative(vpv[av++], ref.cov(cells[k], cells[k]), 1e-6, "var " + std::to_string(k));
      }
      const std::string table = fit.json("TABLE_PREDICT_2:FOOTNOTES");
      const double mean = sum / static_cast<double>(cells.size() * (cells.size() - 1) / 2);
      EXPECT_NEAR(number_after(table, "standard error of difference: min "), lo, 1e-4) << table;
      EXPECT_NEAR(number_after(table, "  mean "), mean, 1e-4) << table;
      EXPECT_NEAR(number_after(table, "  max "), hi, 1e-4) << table;
    }

    // Statement 3: x at two points; its two rows' overall SED is their SED,
    // 6 times the standard error of the slope, and stands as the scalar
    // (the last statement with standalone columns).
    {
      const std::vector<double> value = fit.real_output("TABLE_PREDICT_3:VALUE");
      ASSERT_EQ(value.size(), 2u);
      for (int q = 0; q < 2; ++q) {
        expect_relative(value[static_cast<std::size_t>(q)], ref.value(ref.at_x(q == 0 ? 2.0 : 8.0)), 1e-6, "x value");
      }
      EXPECT_EQ(fit.strings("TABLE_PREDICT_3:LABEL_1"),
                (std::vector<std::string>{std::to_string(static_cast<int>(x0) + 2),
                                          std::to_string(static_cast<int>(x0) + 8)}));
      const double want = 6.0 * std::sqrt(ref.fit.Cinv(1, 1));
      expect_relative(fit.real_scalar("SCALAR_PREDICT_OSED"), want, 1e-6, "SCALAR_PREDICT_OSED");
    }
  }
}

// An unbalanced trial whose T x A cell (3, 2) holds no data: the cell's
// prediction is not estimable. By default its row is left out (the table
// says so); "aliased" keeps it with the code "*"; a variance table of the
// estimable predictions only says how many it left out. Every estimable
// value and standard error matches the dense equations without that cell.
TEST(PredictionReportFit, AnEmptyCellIsFlaggedAndLeftOutUnlessAsked) {
  const int empty_cell = 2 * n_a + 1;
  const Trial d = simulate(10.0, {empty_cell});
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predempty"})",
              R"(, "predict": [{"classify": ["T", "A"]},)"
              R"( {"classify": ["T", "A"], "options": {"aliased": true}},)"
              R"( {"classify": ["T", "A"], "options": {"vpv": true}}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  const Reference ref = reference_at_maximum(d, 10.0, {empty_cell});
  std::vector<std::vector<double>> cells;  // the estimable ones
  for (int c = 0; c < n_cells; ++c)
    if (c != empty_cell) cells.push_back(ref.cell(c / n_a, c % n_a));

  // Default: 11 rows, the empty cell left out.
  {
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
    const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
    ASSERT_EQ(value.size(), cells.size());
    for (std::size_t k = 0; k < cells.size(); ++k) {
      expect_relative(value[k], ref.value(cells[k]), 1e-6, "value " + std::to_string(k));
      expect_relative(se[k], std::sqrt(ref.cov(cells[k], cells[k])), 1e-6, "se " + std::to_string(k));
    }
    const std::vector<std::string> t_labels = fit.strings("TABLE_PREDICT_1:LABEL_1");
    const std::vector<std::string> a_labels = fit.strings("TABLE_PREDICT_1:LABEL_2");
    ASSERT_EQ(t_labels.size(), cells.size());
    EXPECT_EQ(t_labels[empty_cell] + "," + a_labels[empty_cell], "3,3");  // the row after (3, 1)
    EXPECT_EQ(fit.strings("TABLE_PREDICT_1:ECODE"), std::vector<std::string>(cells.size(), " E  "));
    EXPECT_NE(fit.json("TABLE_PREDICT_1:FOOTNOTES").find("1 non-estimable [aliased] cell(s) may be omitted from the table"),
              std::string::npos);
  }
  // "aliased": 12 rows, the empty cell's code "*".
  {
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_2:VALUE");
    ASSERT_EQ(value.size(), static_cast<std::size_t>(n_cells));
    std::vector<std::string> want(n_cells, " E  ");
    want[empty_cell] = " *  ";
    EXPECT_EQ(fit.strings("TABLE_PREDICT_2:ECODE"), want);
    for (std::size_t k = 0, e = 0; k < value.size(); ++k) {
      if (static_cast<int>(k) == empty_cell) continue;
      expect_relative(value[k], ref.value(cells[e]), 1e-6, "value " + std::to_string(k));
      ++e;
    }
  }
  // The variance table of the estimable predictions only.
  {
    const std::vector<double> vpv = fit.real_output("TABLE_PREDICT_VAR_3:VALUES");
    ASSERT_EQ(vpv.size(), cells.size() * (cells.size() + 1) / 2 + cells.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      expect_relative(vpv[at++], ref.value(cells[k]), 1e-6, "var row value " + std::to_string(k));
      for (std::size_t j = 0; j <= k; ++j)
        expect_relative(vpv[at++], ref.cov(cells[k], cells[j]), 1e-6, "cov " + std::to_string(k) + ", " + std::to_string(j));
    }
    EXPECT_NE(fit.json("TABLE_PREDICT_VAR_3:FOOTNOTES").find("1 nonestimable predictions omitted"), std::string::npos);
    EXPECT_EQ(fit.json("TABLE_PREDICT_SED_3").find("VALUES"), std::string::npos);  // not asked
  }
}

// The same unbalanced trial with its empty cell: the t statistics of the
// estimable cells' differences, their second-stage weights (the diagonal
// of the inverse of their variance matrix) and contrasts of the cells all
// match the dense equations; the contrasts say that the table holds a
// non-estimable cell even where they give it no weight.
TEST(PredictionReportFit, TdiffWeightsAndContrastsOfAnUnbalancedTableMatchTheDenseEquations) {
  const int empty_cell = 2 * n_a + 1;
  const Trial d = simulate(10.0, {empty_cell});
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  // Contrasts of the 12 cells (T slowest): T1 - T2 averaged over A, the
  // A1 - A3 difference within T4, and one that is not proper.
  std::vector<std::vector<double>> coeff(3, std::vector<double>(n_cells, 0.0));
  for (int j = 0; j < n_a; ++j) {
    coeff[0][static_cast<std::size_t>(j)] = 1.0 / n_a;
    coeff[0][static_cast<std::size_t>(n_a + j)] = -1.0 / n_a;
  }
  coeff[1][3 * n_a] = 1.0;
  coeff[1][3 * n_a + 2] = -1.0;
  coeff[2][0] = 2.0;
  coeff[2][4] = 1.0;
  std::string rows;
  for (const auto& c : coeff) {
    std::string row;
    for (const double v : c) {
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", v);
      row += (row.empty() ? "" : ", ") + std::string(text);
    }
    rows += std::string(rows.empty() ? "" : ", ") + "[" + row + "]";
  }
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predtdiff"})",
              R"(, "predict": [{"classify": ["T", "A"], "options": {"tdiff": true, "twostageweights": true},)"
              R"( "contrasts": [)" + rows + "]}]");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  const Reference ref = reference_at_maximum(d, 10.0, {empty_cell});
  std::vector<std::vector<double>> cells;  // the estimable ones
  for (int c = 0; c < n_cells; ++c)
    if (c != empty_cell) cells.push_back(ref.cell(c / n_a, c % n_a));
  const std::size_t e = cells.size();

  // t statistics of the estimable cells, packed by rows.
  const std::vector<double> tdiff = fit.real_output("TABLE_PREDICT_TDIFF_1:VALUES");
  ASSERT_EQ(tdiff.size(), e * (e + 1) / 2);
  std::size_t at = 0;
  for (std::size_t k = 0; k < e; ++k) {
    expect_relative(tdiff[at++], ref.value(cells[k]), 1e-6, "row value " + std::to_string(k));
    for (std::size_t j = 0; j < k; ++j) {
      const double sed =
          std::sqrt(ref.cov(cells[k], cells[k]) + ref.cov(cells[j], cells[j]) - 2.0 * ref.cov(cells[k], cells[j]));
      expect_relative(tdiff[at++], (ref.value(cells[k]) - ref.value(cells[j])) / sed, 1e-6,
                      "t " + std::to_string(k) + ", " + std::to_string(j));
    }
  }
  // No DDF were asked for: the table says why it has no critical values.
  EXPECT_NE(fit.json("TABLE_PREDICT_TDIFF_1:FOOTNOTES").find("critical values for testing these values are not available"),
            std::string::npos);

  // Weights: the diagonal of the inverse of the estimable cells' variance matrix.
  Mat v(static_cast<i64>(e), static_cast<i64>(e));
  for (std::size_t k = 0; k < e; ++k)
    for (std::size_t j = 0; j < e; ++j) v(static_cast<i64>(k) + 1, static_cast<i64>(j) + 1) = ref.cov(cells[k], cells[j]);
  const Mat w = test::symmetric_pinv(v);
  const std::vector<double> c1 = fit.real_output("TABLE_PREDICT_HERON_1:C1");
  const std::vector<double> c2 = fit.real_output("TABLE_PREDICT_HERON_1:C2");
  ASSERT_EQ(c2.size(), e);
  for (std::size_t k = 0; k < e; ++k) {
    expect_relative(c1[k], ref.value(cells[k]), 1e-6, "weighted value " + std::to_string(k));
    expect_relative(c2[k], w(static_cast<i64>(k) + 1, static_cast<i64>(k) + 1), 1e-6, "weight " + std::to_string(k));
  }

  // Contrasts over all 12 cells; none weights the empty one.
  const std::vector<double> est = fit.real_output("TABLE_PREDICT_CONSTRAST_1:VALUE_1");
  const std::vector<double> cse = fit.real_output("TABLE_PREDICT_CONSTRAST_1:SE");
  ASSERT_EQ(est.size(), coeff.size());
  for (std::size_t h = 0; h < coeff.size(); ++h) {
    std::vector<double> u(static_cast<std::size_t>(ref.n_fixed), 0.0);
    for (int c = 0; c < n_cells; ++c) {
      const double w_c = coeff[h][static_cast<std::size_t>(c)];
      if (w_c == 0.0) continue;
      const std::vector<double> cu = ref.cell(c / n_a, c % n_a);
      for (std::size_t q = 0; q < u.size(); ++q) u[q] += w_c * cu[q];
    }
    expect_relative(est[h], ref.value(u), 1e-6, "contrast " + std::to_string(h));
    expect_relative(cse[h], std::sqrt(ref.cov(u, u)), 1e-6, "contrast se " + std::to_string(h));
  }
  const std::string notes = fit.json("TABLE_PREDICT_CONSTRAST_1:FOOTNOTES");
  EXPECT_NE(notes.find("Contrasts involving Non-Estimable values are likely Non-Estimable"), std::string::npos) << notes;
  EXPECT_NE(notes.find("1 of these Contrasts are not"), std::string::npos) << notes;
}

// Margins of the T x A table. With every cell holding data they are the
// means of the cells over the other factor; with the empty cell (3, 2) the
// additive model row + column is fitted to the 11 estimable cells by least
// squares, the empty cell gets its fitted value with the Ecode N, and the
// margins average the fitted cells. The reference fits the additive model
// in its own (treatment) coding: y = X b on the dense cell predictions,
// b = (X'X)^-1 X'y, var = L V L'. The SED summary splits the pairs of cells
// by the level they share.
TEST(PredictionReportFit, FittedMarginsOfATwoWayTableMatchTheDenseEquations) {
  for (const bool with_empty : {false, true}) {
    SCOPED_TRACE(with_empty);
    const int empty_cell = 2 * n_a + 1;
    const std::vector<int> empty = with_empty ? std::vector<int>{empty_cell} : std::vector<int>{};
    const Trial d = simulate(10.0, empty);
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
                R"( "random": {"terms": ["blk"]}})",
                R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predmargin"})",
                R"(, "predict": [{"classify": ["T", "A"], "options": {"fitmargin": true}}])");
    const std::string m = fit.messages();
    ASSERT_LT(fit.status, 4) << m;
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
    const Reference ref = reference_at_maximum(d, 10.0, empty);
    const auto est = [&](int c) { return c != empty_cell || !with_empty; };

    // Each cell as a linear function of the fixed effects: an estimable
    // cell itself; with the additive fit, every cell's fitted value.
    std::vector<std::vector<double>> cell(n_cells);
    for (int c = 0; c < n_cells; ++c)
      if (est(c)) cell[static_cast<std::size_t>(c)] = ref.cell(c / n_a, c % n_a);
    if (with_empty) {
      // Treatment coding: mean, T2..T4, A2..A3.
      const int np = 1 + (n_t - 1) + (n_a - 1);
      const auto row = [&](int c) {
        std::vector<double> x(np, 0.0);
        x[0] = 1.0;
        if (c / n_a > 0) x[static_cast<std::size_t>(c / n_a)] = 1.0;
        if (c % n_a > 0) x[static_cast<std::size_t>(n_t - 1 + c % n_a)] = 1.0;
        return x;
      };
      Mat xtx(np, np);
      for (int c = 0; c < n_cells; ++c) {
        if (!est(c)) continue;
        const std::vector<double> x = row(c);
        for (int i = 0; i < np; ++i)
          for (int j = 0; j < np; ++j) xtx(i + 1, j + 1) += x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(j)];
      }
      const Mat inv = test::symmetric_pinv(xtx);
      // fitted(c) = x_c' (X'X)^-1 sum_e x_e cell_e
      std::vector<std::vector<double>> fitted(n_cells, std::vector<double>(static_cast<std::size_t>(ref.n_fixed), 0.0));
      for (int c = 0; c < n_cells; ++c) {
        const std::vector<double> xc = row(c);
        for (int e = 0; e < n_cells; ++e) {
          if (!est(e)) continue;
          const std::vector<double> xe = row(e);
          double l = 0.0;
          for (int i = 0; i < np; ++i)
            for (int j = 0; j < np; ++j) l += xc[static_cast<std::size_t>(i)] * inv(i + 1, j + 1) * xe[static_cast<std::size_t>(j)];
          for (std::size_t q = 0; q < fitted[0].size(); ++q)
            fitted[static_cast<std::size_t>(c)][q] += l * cell[static_cast<std::size_t>(e)][q];
        }
      }
      cell[static_cast<std::size_t>(empty_cell)] = fitted[static_cast<std::size_t>(empty_cell)];
      for (int c = 0; c < n_cells; ++c)
        if (est(c)) cell[static_cast<std::size_t>(c)] = fitted[static_cast<std::size_t>(c)];
    }
    const auto margin = [&](bool of_t, int level) {
      std::vector<double> u(static_cast<std::size_t>(ref.n_fixed), 0.0);
      const int over = of_t ? n_a : n_t;
      for (int o = 0; o < over; ++o) {
        const int c = of_t ? level * n_a + o : o * n_a + level;
        for (std::size_t q = 0; q < u.size(); ++q) u[q] += cell[static_cast<std::size_t>(c)][q] / over;
      }
      return u;
    };
    // Margin 1: the levels of A; margin 2: of T.
    for (const bool of_t : {false, true}) {
      const std::string table = of_t ? "TABLE_PREDICT_MARGIN_1_2" : "TABLE_PREDICT_MARGIN_1_1";
      const std::vector<double> value = fit.real_output(table + ":VALUE");
      const std::vector<double> se = fit.real_output(table + ":SE");
      const int levels = of_t ? n_t : n_a;
      ASSERT_EQ(value.size(), static_cast<std::size_t>(levels)) << fit.json(table);
      std::vector<std::string> codes, labels;
      for (int l = 0; l < levels; ++l) {
        const std::vector<double> u = margin(of_t, l);
        expect_relative(value[static_cast<std::size_t>(l)], ref.value(u), 1e-6, table + " value " + std::to_string(l));
        expect_relative(se[static_cast<std::size_t>(l)], std::sqrt(ref.cov(u, u)), 1e-6, table + " se " + std::to_string(l));
        const bool touches = with_empty && (of_t ? l == empty_cell / n_a : l == empty_cell % n_a);
        codes.push_back(touches ? " N  " : " E  ");
        labels.push_back(std::to_string(l + 1));
      }
      EXPECT_EQ(fit.strings(table + ":ECODE"), codes);
      EXPECT_EQ(fit.strings(table + ":LABEL"), labels);
    }
    // The table: every cell, the empty one with its fitted value and N.
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
    const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
    ASSERT_EQ(value.size(), static_cast<std::size_t>(n_cells));
    const std::vector<std::string> codes = fit.strings("TABLE_PREDICT_1:ECODE");
    const std::string notes = fit.json("TABLE_PREDICT_1:FOOTNOTES");
    for (int c = 0; c < n_cells; ++c) {
      const std::vector<double>& u =
          est(c) ? ref.cell(c / n_a, c % n_a) : cell[static_cast<std::size_t>(c)];
      expect_relative(value[static_cast<std::size_t>(c)], ref.value(u), 1e-6, "cell " + std::to_string(c));
      expect_relative(se[static_cast<std::size_t>(c)], std::sqrt(ref.cov(u, u)), 1e-6, "cell se " + std::to_string(c));
      EXPECT_EQ(codes[static_cast<std::size_t>(c)], est(c) ? " E  " : " N  ");
    }
    EXPECT_EQ(notes.find("an Ecode value of N means") != std::string::npos, with_empty) << notes;
    // The SED summary of the estimable cells by the level each pair shares.
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {0, 0, 0}, sum[3] = {0, 0, 0};
    int count[3] = {0, 0, 0};
    for (int k = 0; k < n_cells; ++k)
      for (int j = 0; j < k; ++j) {
        if (!est(k) || !est(j)) continue;
        const std::vector<double> uk = ref.cell(k / n_a, k % n_a), uj = ref.cell(j / n_a, j % n_a);
        const double sed = std::sqrt(ref.cov(uk, uk) + ref.cov(uj, uj) - 2.0 * ref.cov(uk, uj));
        const int g = k / n_a == j / n_a ? 0 : k % n_a == j % n_a ? 1 : 2;
        lo[g] = std::min(lo[g], sed);
        hi[g] = std::max(hi[g], sed);
        sum[g] += sed;
        ++count[g];
      }
    // Labels padded to the common width, at least 32.
    const std::string label[3] = {"for same level of T", "for same level of A", "for different levels of factors"};
    for (int g = 0; g < 3; ++g) {
      const std::size_t at = notes.find(label[g] + std::string(32 - label[g].size(), ' ') + ": min ");
      ASSERT_NE(at, std::string::npos) << notes;
      const std::string line = notes.substr(at);
      EXPECT_NEAR(number_after(line, ": min "), lo[g], 1e-4) << line;
      EXPECT_NEAR(number_after(line, "  mean "), sum[g] / count[g], 1e-4) << line;
      EXPECT_NEAR(number_after(line, "  max "), hi[g], 1e-4) << line;
    }
  }
}

// Margins that cannot be fitted are said and left out: a treatment
// without any data makes the additive model singular, and a third
// classified factor makes the table more than two-way.
TEST(PredictionReportFit, MarginsThatCannotBeFittedAreLeftOutWithAWarning) {
  const Trial d = simulate(10.0, {2 * n_a, 2 * n_a + 1, 2 * n_a + 2});
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predmarginbad"})",
              R"(, "predict": [{"classify": ["T", "A"], "options": {"fitmargin": true}},)"
              R"( {"classify": ["T", "A", "x"], "levels": {"x": [12, 16]},)"
              R"(  "options": {"fitmargin": true}}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  EXPECT_NE(m.find("attempt to fit margins failed, no margins will be fit ("), std::string::npos) << m;
  EXPECT_NE(m.find("the fit margin qualifer is not available for 3-way interactions and has been ignored"),
            std::string::npos)
      << m;
  for (const char* table : {"TABLE_PREDICT_MARGIN_1_1", "TABLE_PREDICT_MARGIN_2_1"})
    EXPECT_EQ(fit.json(table).find("VALUE"), std::string::npos) << table;
  // Without margins the empty cells follow the print rules: left out.
  EXPECT_EQ(fit.real_output("TABLE_PREDICT_1:VALUE").size(), static_cast<std::size_t>(n_cells - n_a));
  EXPECT_EQ(fit.real_output("TABLE_PREDICT_2:VALUE").size(), static_cast<std::size_t>(2 * (n_cells - n_a)));
  EXPECT_EQ(fit.json("TABLE_PREDICT_1:FOOTNOTES").find("Ecode value of N"), std::string::npos);
}

// With output to files on, the predictions are also listed in the job's
// .pvs file: a header, how the predictions are formed, then per statement
// its title, notes, the factor sets it averaged over or ignored, and its
// tables. The statement averaged with given weights is checked against the
// dense equations too.
TEST(PredictionReportFit, ThePvsListingHoldsEachStatementsBlock) {
  const Trial d = simulate(10.0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  {
    ASSERT_TRUE(fit.output_to_files());
  }
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "predlisting";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string root = (dir / "predlist").string();
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + root + R"("})",
              R"(, "predict": [{"classify": "T"},)"
              R"( {"classify": ["T", "A"], "options": {"fitmargin": true, "sed": true, "tdiff": true}},)"
              R"( {"classify": "T", "average": {"A": [0.5, 0.3, 0.2]}},)"
              R"( {"classify": ["T", "x"], "levels": {"T": [2], "x": [12.5]}}])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  std::ifstream in(root + ".pvs");
  ASSERT_TRUE(in.good()) << "no " << root << ".pvs";
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has(std::string(60, ' ') + root.substr(root.size() - 20))) << all;  // the root's last 20 characters
  EXPECT_TRUE(has(" Ecode is E for Estimable, * for Not Estimable")) << all;
  EXPECT_TRUE(has(" The predictions are obtained by averaging across the hypertable")) << all;
  EXPECT_TRUE(has(" Use !AVERAGE to move ignored factors into the averaging set.")) << all;
  const std::string bar = " ---- ---- ---- ---- ---- ----";
  EXPECT_TRUE(has(bar + "    1 " + bar)) << all;
  EXPECT_TRUE(has(bar + "    2 " + bar)) << all;
  EXPECT_TRUE(has("Predicted values of y")) << all;
  const std::size_t second = all.find(bar + "    2 "), third = all.find(bar + "    3 ");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  const std::string first_block = all.substr(0, second), second_block = all.substr(second, third - second);
  const std::string third_block = all.substr(third);
  // A single level is named by its label, a single point by its value.
  const std::size_t fourth = all.find(bar + "    4 ");
  ASSERT_NE(fourth, std::string::npos) << all;
  EXPECT_NE(all.find("T is evaluated at 2\n", fourth), std::string::npos) << all.substr(fourth);
  EXPECT_NE(all.find("x is evaluated at      12.5000\n", fourth), std::string::npos) << all.substr(fourth);
  // Given weights are listed; the weighted means of the cells match the
  // dense equations.
  EXPECT_NE(third_block.find("A levels are weighted with weights\n     0.500     0.300     0.200\n"), std::string::npos)
      << third_block;
  EXPECT_EQ(third_block.find("Notice: The weights"), std::string::npos) << third_block;
  {
    const Reference ref = reference_at_maximum(d, 10.0);
    const double w[n_a] = {0.5, 0.3, 0.2};
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_3:VALUE");
    const std::vector<double> se = fit.real_output("TABLE_PREDICT_3:SE");
    ASSERT_EQ(value.size(), static_cast<std::size_t>(n_t));
    for (int i = 0; i < n_t; ++i) {
      std::vector<double> u(static_cast<std::size_t>(ref.n_fixed), 0.0);
      for (int j = 0; j < n_a; ++j) {
        const std::vector<double> c = ref.cell(i, j);
        for (std::size_t q = 0; q < u.size(); ++q) u[q] += w[j] * c[q];
      }
      expect_relative(value[static_cast<std::size_t>(i)], ref.value(u), 1e-6, "weighted " + std::to_string(i));
      expect_relative(se[static_cast<std::size_t>(i)], std::sqrt(ref.cov(u, u)), 1e-6, "weighted se " + std::to_string(i));
    }
  }
  // Both statements take x at its mean in the data and leave out the
  // random blocks; the first averages over A.
  char mean[32];
  std::snprintf(mean, sizeof mean, "%12.4f", mean_of(d.x));
  for (const std::string* block : {&first_block, &second_block}) {
    EXPECT_NE(block->find("Model terms involving x are predicted at the average: " + std::string(mean) + "\n"),
              std::string::npos)
        << *block;
    EXPECT_NE(block->find("The ignored set: blk\n"), std::string::npos) << *block;
  }
  EXPECT_NE(first_block.find("The SIMPLE averaging set: A\n"), std::string::npos) << first_block;
  EXPECT_EQ(second_block.find("The SIMPLE averaging set"), std::string::npos) << second_block;
  // The tables of each block, in order: values, margins, SEDs, t statistics.
  std::size_t at = 0;
  for (const char* text : {"Predicted_Value", "Standard_Error"}) {
    at = first_block.find(text, at);
    EXPECT_NE(at, std::string::npos) << text << "\n" << first_block;
  }
  at = 0;
  for (const char* text : {"Predicted_Value", "for same level of T", "Predicted values with SED(PV)",
                           "Predicted values with t statistics"}) {
    at = second_block.find(text, at);
    ASSERT_NE(at, std::string::npos) << text << "\n" << second_block;
  }
}

// Predictions of the random blocks: the BLUP of each block added to the
// fixed part averaged over T and A (x at its mean), alone and crossed with
// T, against the dense equations over the fixed and random effects: the
// value u'[b; u_hat] and the standard error of the prediction error,
// sqrt(u' C^-1 u).
TEST(PredictionReportFit, PredictionsOfRandomBlocksMatchTheDenseEquations) {
  const Trial d = simulate(10.0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A", {"interaction": ["T", "A"]}]},)"
              R"( "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(predblup"})",
              R"(, "predict": [{"classify": "blk"}, {"classify": ["T", "blk"]}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  const Reference ref = reference_at_maximum(d, 10.0);
  const i64 n_all = ref.n_fixed + n_blocks;
  // The fixed part averaged over A for T level i (over T too when i < 0),
  // plus block j.
  const auto vec = [&](int i, int j) {
    std::vector<double> u(static_cast<std::size_t>(n_all), 0.0);
    const int t0 = i < 0 ? 0 : i, t1 = i < 0 ? n_t : i + 1;
    const double share = 1.0 / ((t1 - t0) * n_a);
    for (int t = t0; t < t1; ++t)
      for (int a = 0; a < n_a; ++a) {
        const std::vector<double> c = ref.cell(t, a);
        for (std::size_t q = 0; q < c.size(); ++q) u[q] += share * c[q];
      }
    u[static_cast<std::size_t>(ref.n_fixed + j)] = 1.0;
    return u;
  };
  const auto value = [&](const std::vector<double>& u) {
    double v = 0.0;
    for (i64 a = 1; a <= n_all; ++a) v += u[static_cast<std::size_t>(a - 1)] * ref.fit.solution(a, 1);
    return v;
  };
  const auto pev = [&](const std::vector<double>& u) {
    double v = 0.0;
    for (i64 a = 1; a <= n_all; ++a)
      for (i64 c = 1; c <= n_all; ++c)
        v += u[static_cast<std::size_t>(a - 1)] * ref.fit.Cinv(a, c) * u[static_cast<std::size_t>(c - 1)];
    return v;
  };
  struct Statement {
    const char* table;
    bool by_t;
  };
  for (const Statement& st : {Statement{"TABLE_PREDICT_1", false}, Statement{"TABLE_PREDICT_2", true}}) {
    const std::vector<double> got = fit.real_output(std::string(st.table) + ":VALUE");
    const std::vector<double> se = fit.real_output(std::string(st.table) + ":SE");
    const int rows = st.by_t ? n_t * n_blocks : n_blocks;
    ASSERT_EQ(got.size(), static_cast<std::size_t>(rows)) << st.table;
    for (int k = 0; k < rows; ++k) {
      const std::vector<double> u = st.by_t ? vec(k / n_blocks, k % n_blocks) : vec(-1, k);
      expect_relative(got[static_cast<std::size_t>(k)], value(u), 1e-6, std::string(st.table) + " " + std::to_string(k));
      expect_relative(se[static_cast<std::size_t>(k)], std::sqrt(pev(u)), 1e-6,
                      std::string(st.table) + " se " + std::to_string(k));
    }
  }
}

// A single prediction has no difference to report; margins asked of a
// one-way table are refused with a warning, beside the tables it forms.
TEST(PredictionReportFit, ASinglePredictionHasNoOverallSed) {
  const Trial d = simulate(10.0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"T", d.t, n_t}, {"A", d.a, n_a}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "T", "A"]}, "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 40, "tmp_file_root": ")" + testing::TempDir() + R"(predsingle"})",
              R"(, "predict": [{"classify": "T", "levels": [2]},)"
              R"( {"classify": "T", "options": {"tdiff": true, "fitmargin": true}},)"
              R"( {"classify": "T", "ignore": ["A"]}])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.messages().find("predict statement 2: fitted margins need a table of two factors; no margins are fitted"),
            std::string::npos)
      << fit.messages();
  EXPECT_EQ(fit.real_output("TABLE_PREDICT_2:VALUE").size(), static_cast<std::size_t>(n_t));
  EXPECT_EQ(fit.real_output("TABLE_PREDICT_TDIFF_2:VALUES").size(), static_cast<std::size_t>(n_t * (n_t + 1) / 2));
  // A term selection names what it leaves out and what it takes in.
  const std::string notes = fit.json("TABLE_PREDICT_3:FOOTNOTES");
  EXPECT_NE(notes.find("model term A is ignored in this prediction"), std::string::npos) << notes;
  EXPECT_NE(notes.find("model term T is included in this prediction"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("model term blk"), std::string::npos) << notes;
  EXPECT_EQ(fit.json("TABLE_PREDICT_1:FOOTNOTES").find("model term"), std::string::npos);
  EXPECT_EQ(fit.real_output("TABLE_PREDICT_1:VALUE").size(), 1u);
  EXPECT_NE(fit.json("TABLE_PREDICT_1:FOOTNOTES").find("overall standard error of difference not available"),
            std::string::npos);
}

// A binomial model of a single factor is saturated in it: each level's
// prediction on the logit scale is the logit of its observed proportion p,
// with standard error 1 / sqrt(n p (1 - p)), and the back-transformed value
// is p itself, its approximate standard error half the image of eta +- se.
TEST(PredictionReportFit, BinomialPredictionsAreBackTransformed) {
  test::Portable_random rng{7321};
  const int groups = 3, per_group = 40;
  const double p_true[groups] = {0.25, 0.5, 0.7};
  std::vector<double> y, g;
  for (int i = 0; i < groups; ++i)
    for (int k = 0; k < per_group; ++k) {
      g.push_back(i + 1);
      y.push_back(rng.uniform() < p_true[i] ? 1.0 : 0.0);
    }
  Api_fit fit({{"y", y}, {"g", g, groups}});
  fit.process(R"j({"response": "y", "family": "binomial()", "fixed": {"terms": ["mu", "g"]}})j",
              test::fit_options(60, "predbinomial"), R"(, "predict": [{"classify": "g"}])");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
  const std::vector<double> back = fit.real_output("TABLE_PREDICT_1:RETRANS_VALUE");
  const std::vector<double> approx = fit.real_output("TABLE_PREDICT_1:APPROX_SE");
  ASSERT_EQ(value.size(), static_cast<std::size_t>(groups));
  ASSERT_EQ(back.size(), static_cast<std::size_t>(groups));
  ASSERT_EQ(approx.size(), static_cast<std::size_t>(groups));
  for (int i = 0; i < groups; ++i) {
    double ones = 0.0;
    for (int k = 0; k < per_group; ++k) ones += y[static_cast<std::size_t>(i * per_group + k)];
    const double p = ones / per_group;
    const double eta = std::log(p / (1.0 - p)), s = 1.0 / std::sqrt(per_group * p * (1.0 - p));
    const auto q = static_cast<std::size_t>(i);
    expect_relative(value[q], eta, 1e-6, "eta");
    expect_relative(se[q], s, 1e-6, "se");
    expect_relative(back[q], p, 1e-6, "p");
    const auto inv = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    expect_relative(approx[q], 0.5 * (inv(eta + s) - inv(eta - s)), 1e-6, "approx se");
  }
}

// A GLMM of treatments T and random blocks, binomial with the logit and the
// probit link and Poisson with the log link: the predictions of T (blocks ignored) and of T x blk (the
// block BLUPs added) on the link scale, with their standard errors, against
// the dense equations of the working model at the fit's own block variance
// (the working variates iterated to their fixed point with that variance
// held); the back-transformed value is the inverse link of the prediction
// and its approximate standard error half the image of eta +- se.
TEST(PredictionReportFit, GlmmPredictionsMatchTheDenseWorkingModel) {
  constexpr int treatments = 3, blocks = 12;
  struct Case {
    const char* link;
    const char* family;
    bool binomial;  // else Poisson
  };
  for (const Case& c : {Case{"logit", R"j("binomial(link = logit, total = n)")j", true},
                        Case{"probit", R"j("binomial(link = probit, total = n)")j", true},
                        Case{"log", R"j("poisson()")j", false}}) {
    SCOPED_TRACE(c.link);
    const test::Glm_family f = c.binomial ? test::glm_binomial(c.link) : test::glm_poisson(c.link);
    test::Portable_random rng{5113};
    const double teff[treatments] = {-0.4, 0.3, 0.9};
    std::vector<double> y, n, t, blk;
    for (int b = 1; b <= blocks; ++b) {
      const double u = 0.6 * rng.normal();
      for (int i = 1; i <= treatments; ++i) {
        const int total = c.binomial ? 4 + (b + i) % 5 : 1;
        const double mu = f.mu(teff[i - 1] + u + (c.binomial ? 0.0 : 1.0));
        y.push_back(c.binomial ? rng.binomial(total, mu) : rng.poisson(mu));
        n.push_back(total);
        t.push_back(i);
        blk.push_back(b);
      }
    }
    Api_fit fit({{"y", y}, {"n", n}, {"T", t, treatments}, {"blk", blk, blocks}});
    fit.process(R"({"response": "y", "family": )" + std::string(c.family) +
                    R"(, "fixed": {"terms": ["mu", "T"]}, "random": {"terms": ["blk"]}})",
                R"({"maxiterations": 60, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + "predglmm" + c.link +
                    "\"}",
                R"(, "predict": [{"classify": "T"}, {"classify": ["T", "blk"]}])");
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();

    test::Pql_data pd;
    pd.X = Mat(static_cast<i64>(y.size()), treatments);
    for (std::size_t r = 0; r < y.size(); ++r) {
      pd.y.push_back(y[r] / n[r]);
      pd.weight.push_back(n[r]);
      pd.group.push_back(static_cast<int>(blk[r]));
      const auto row = static_cast<i64>(r + 1);
      pd.X(row, 1) = 1.0;
      if (t[r] > 1) pd.X(row, static_cast<i64>(t[r])) = 1.0;
    }
    pd.groups = blocks;
    pd.held_var = fit.term_gamma("blk");
    ASSERT_GT(pd.held_var, 0.0);
    const test::Pql_fit ref = test::pql_reference(f, pd);
    ASSERT_TRUE(ref.converged);
    const test::Reml_result& eq = ref.equations;
    const i64 n_all = treatments + blocks;
    // Treatment i (0-based), plus block j (0-based) when j >= 0.
    const auto vec = [&](int i, int j) {
      std::vector<double> u(static_cast<std::size_t>(n_all), 0.0);
      u[0] = 1.0;
      if (i > 0) u[static_cast<std::size_t>(i)] = 1.0;
      if (j >= 0) u[static_cast<std::size_t>(treatments + j)] = 1.0;
      return u;
    };
    struct Statement {
      const char* table;
      bool by_block;
    };
    for (const Statement& st : {Statement{"TABLE_PREDICT_1", false}, Statement{"TABLE_PREDICT_2", true}}) {
      const std::string tab(st.table);
      const std::vector<double> value = fit.real_output(tab + ":VALUE");
      const std::vector<double> se = fit.real_output(tab + ":SE");
      const std::vector<double> back = fit.real_output(tab + ":RETRANS_VALUE");
      const std::vector<double> approx = fit.real_output(tab + ":APPROX_SE");
      const int rows = st.by_block ? treatments * blocks : treatments;
      ASSERT_EQ(value.size(), static_cast<std::size_t>(rows)) << tab;
      ASSERT_EQ(se.size(), value.size()) << tab;
      ASSERT_EQ(back.size(), value.size()) << tab;
      ASSERT_EQ(approx.size(), value.size()) << tab;
      for (int k = 0; k < rows; ++k) {
        const std::vector<double> u = st.by_block ? vec(k / blocks, k % blocks) : vec(k, -1);
        double eta = 0.0, var = 0.0;
        for (i64 a = 1; a <= n_all; ++a) {
          eta += u[static_cast<std::size_t>(a - 1)] * eq.solution(a, 1);
          for (i64 b = 1; b <= n_all; ++b)
            var += u[static_cast<std::size_t>(a - 1)] * eq.Cinv(a, b) * u[static_cast<std::size_t>(b - 1)];
        }
        const double s = std::sqrt(var);
        const auto q = static_cast<std::size_t>(k);
        const std::string what = tab + " row " + std::to_string(k);
        expect_relative(value[q], eta, 1e-6, what + " eta");
        expect_relative(se[q], s, 1e-6, what + " se");
        expect_relative(back[q], f.mu(eta), 1e-6, what + " mu");
        expect_relative(approx[q], 0.5 * std::abs(f.mu(eta + s) - f.mu(eta - s)), 1e-6, what + " approx se");
      }
    }
  }
}

// A factor whose levels the description names ("factor_labels") shows those
// names in its prediction rows, beside the cell means of the one-way model:
// text labels of a factor the host sends as codes 1..n, and integer labels
// of a factor the host sends as the integers themselves.
TEST(PredictionReportFit, FactorsShowTheLabelsTheirDescriptionGives) {
  struct Case {
    const char* description;
    std::vector<double> values;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {R"(, "factor_labels": ["low", "mid", "high"])", {1, 2, 3}, {"low", "mid", "high"}},
      {R"(, "factor_labels": ["low", "mid", "high"], "field_type": "vt_string_factor")", {1, 2, 3}, {"low", "mid", "high"}},
      {R"(, "factor_labels": [15, 7, 40], "field_type": "vt_integer_factor")", {15, 7, 40}, {"15", "7", "40"}},
  };
  const double shift[3] = {1.0, 4.0, -2.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<double> y, t;
    for (int level = 0; level < 3; ++level)
      for (int k = 0; k < 4; ++k) {
        t.push_back(c.values[static_cast<std::size_t>(level)]);
        y.push_back(10.0 + shift[level] + 0.25 * k * k - 0.5 * k);
      }
    Api_fit fit({{"y", y}, {"T", t, 0, 1, c.description}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "T"]}})", test::fit_options(20, "predlabels"),
                R"(, "predict": [{"classify": "T"}])");
    ASSERT_LE(fit.status, 0) << fit.messages();
    EXPECT_EQ(fit.strings("TABLE_PREDICT_1:LABEL_1"), c.labels);
    const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
    ASSERT_EQ(value.size(), 3u);
    for (int level = 0; level < 3; ++level) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += y[static_cast<std::size_t>(4 * level + k)];
      EXPECT_NEAR(value[static_cast<std::size_t>(level)], sum / 4.0, 1e-9);
    }
  }
}

// Levels past a factor's labels are named "Extra_<k>", k counted on from
// the last label; they used to take whatever the label table held next (its
// block's end marker "NA1NA1XX" for the first, then free slots shown as
// bare numbers, or the next factor's labels). Here a string factor of five
// declared levels whose description names none, sent by the host as codes
// 1..5; the cell means of the one-way model are the predictions, with
// standard errors sigma / sqrt(n_level), sigma^2 the residual mean square.
TEST(PredictionReportFit, LevelsPastTheLabelsAreNamedExtra) {
  const int levels = 5, per_level = 3;
  std::vector<double> y, t;
  test::Portable_random r{4545};
  for (int level = 1; level <= levels; ++level)
    for (int k = 0; k < per_level; ++k) {
      t.push_back(level);
      y.push_back(10.0 + 2.0 * level + r.normal());
    }
  Api_fit fit({{"y", y}, {"T", t, 0, 1, R"(, "field_type": "vt_string_factor", "number_of_levels": 5)"}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "T"]}})", test::fit_options(20, "predextra"),
              R"(, "predict": [{"classify": "T"}])");
  ASSERT_LE(fit.status, 0) << fit.messages();
  EXPECT_EQ(fit.strings("TABLE_PREDICT_1:LABEL_1"),
            (std::vector<std::string>{"Extra_1", "Extra_2", "Extra_3", "Extra_4", "Extra_5"}));
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), static_cast<std::size_t>(levels));
  ASSERT_EQ(se.size(), static_cast<std::size_t>(levels));
  std::vector<double> mean(levels, 0.0);
  for (std::size_t i = 0; i < y.size(); ++i) mean[static_cast<std::size_t>(t[i]) - 1] += y[i] / per_level;
  double rss = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) rss += std::pow(y[i] - mean[static_cast<std::size_t>(t[i]) - 1], 2);
  const double sigma2 = rss / static_cast<double>(y.size() - levels);
  for (std::size_t k = 0; k < static_cast<std::size_t>(levels); ++k) {
    EXPECT_NEAR(value[k], mean[k], 1e-8 * std::fabs(mean[k])) << k;
    EXPECT_NEAR(se[k], std::sqrt(sigma2 / per_level), 1e-6 * se[k]) << k;
  }
}

}  // namespace
}  // namespace tarvex
