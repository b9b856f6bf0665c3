// The residual diagnostics that a fit with output to files writes to its
// residual-check file, through the C interface with the switch on:
// histograms and outlier lines of an ordinary regression (residuals by
// least squares in the test), and the variogram and spatial diagnostics of
// a field with autoregressive rows and columns (residuals by generalised
// least squares in the test at the fitted correlations).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "handle_type.hpp"
#include "portable_random.hpp"
#include "result_files.hpp"
#include "tvq_object_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

// The object behind the handle writes its listing and residual-check file.
void output_to_files(Api_fit& fit) {
  ASSERT_TRUE(fit.output_to_files());
}

std::string file_root(const std::string& name) { return test::result_root("varsum_", name); }

using test::joined;
using test::read_lines;

// y = 20 + 1.5 x + e, one record (number 23) 9 units above its line.
TEST(ResidualDiagnosticsFit, RegressionHistogramAndOutlierLines) {
  test::Portable_random rng{8080};
  const int n = 60;
  std::vector<double> x, y;
  for (int i = 1; i <= n; ++i) {
    x.push_back(0.5 * i);
    y.push_back(20.0 + 1.5 * x.back() + rng.normal() + (i == 23 ? 9.0 : 0.0));
  }
  // Least squares in the test.
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (int i = 0; i < n; ++i) {
    sx += x[std::size_t(i)];
    sy += y[std::size_t(i)];
    sxx += x[std::size_t(i)] * x[std::size_t(i)];
    sxy += x[std::size_t(i)] * y[std::size_t(i)];
  }
  const double b = (sxy - sx * sy / n) / (sxx - sx * sx / n), a = (sy - b * sx) / n;
  std::vector<double> e;
  double sum_abs = 0.0;
  for (int i = 0; i < n; ++i) {
    e.push_back(y[std::size_t(i)] - a - b * x[std::size_t(i)]);
    sum_abs += std::fabs(e.back());
  }
  const double scale = sum_abs / n / static_cast<double>(0.8f);
  // Histogram bins of the residuals: n / 2 + 5 of them.
  const i64 bins = n / 2 + 5;
  double lo = e[0], hi = e[0];
  for (const double v : e) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  std::vector<i64> counts(static_cast<std::size_t>(bins), 0);
  for (const double v : e)
    if (std::fabs(v) >= 1e-9) ++counts[static_cast<std::size_t>(static_cast<i64>((v - lo) * (bins - 1) / (hi - lo) + 1.5) - 1)];
  const i64 most = *std::max_element(counts.begin(), counts.end());

  Api_fit fit({{"y", y}, {"x", x}});
  output_to_files(fit);
  const std::string root = file_root("regression");
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu", "x"]}})J",
              R"({"maxiterations": 20, "tmp_file_root": ")" + root + "\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<std::string> res = read_lines(root + ".res");
  const std::string all = joined(res);
  ASSERT_FALSE(res.empty()) << "no " << root << ".res";
  EXPECT_NE(all.find(" Histogram of RvE_1_A: MaxFreq " + std::to_string(most) + ", Range "), std::string::npos) << all;
  // The outlier line names record 23, its data value and its scaled residual.
  std::vector<int> expected;
  for (int i = 0; i < n; ++i)
    if (std::fabs(e[std::size_t(i)]) > static_cast<double>(3.7f) * scale) expected.push_back(i + 1);
  ASSERT_EQ(expected, std::vector<int>{23});
  char value[32];
  std::snprintf(value, sizeof value, "%10.2f", e[22] / scale);
  bool found = false;
  for (const std::string& line : res)
    if (line.rfind(" STND RES     23", 0) == 0) {
      found = true;
      EXPECT_NE(line.find(value), std::string::npos) << line;
      char data[32];
      std::snprintf(data, sizeof data, "%.5g", y[22]);
      EXPECT_NE(line.find(data), std::string::npos) << line << " (y = " << y[22] << ")";
    }
  EXPECT_TRUE(found) << all;
  const std::string listing = joined(read_lines(root + ".tvq"));
  EXPECT_NE(listing.find("       1 possible outliers in Section 1: see .res file"), std::string::npos) << listing;
}

// AR(1) x AR(1) field of 10 rows by 8 columns, records in field order
// (columns advancing fastest). At the fitted correlations the fixed mean is
// the generalised least-squares mean 1'V^-1 y / 1'V^-1 1 with the
// tridiagonal AR(1) inverses; the residuals from it give the percentages
// and the variogram written to the residual-check file.
TEST(ResidualDiagnosticsFit, AutoregressiveFieldVariogramAndDiagnostics) {
  constexpr int R = 10, C = 8;
  test::Portable_random rng{5150};
  // u = rows by columns, AR(1) along each with 0.6 and 0.4.
  std::vector<double> u(R * C);
  for (double& v : u) v = rng.normal();
  const double pr = 0.6, pc = 0.4;
  for (int r = 0; r < R; ++r)
    for (int c = 1; c < C; ++c) u[std::size_t(r * C + c)] = pc * u[std::size_t(r * C + c - 1)] + std::sqrt(1 - pc * pc) * u[std::size_t(r * C + c)];
  for (int c = 0; c < C; ++c)
    for (int r = 1; r < R; ++r) u[std::size_t(r * C + c)] = pr * u[std::size_t((r - 1) * C + c)] + std::sqrt(1 - pr * pr) * u[std::size_t(r * C + c)];
  std::vector<double> y, row, col;
  for (int r = 1; r <= R; ++r)
    for (int c = 1; c <= C; ++c) {
      y.push_back(30.0 + 2.0 * u[std::size_t((r - 1) * C + c - 1)]);
      row.push_back(r);
      col.push_back(c);
    }
  Api_fit fit({{"y", y}, {"row", row, R}, {"col", col, C}});
  output_to_files(fit);
  const std::string root = file_root("field");
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu"]}, "residual": "ar1(row):ar1(col)"})J",
              R"({"maxiterations": 30, "tmp_file_root": ")" + root + "\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const double rho_r = test::structure_first_parameter(*core, vclass_ar, R);
  const double rho_c = test::structure_first_parameter(*core, vclass_ar, C);
  ASSERT_NE(rho_r, 0.0);
  ASSERT_NE(rho_c, 0.0);
  const double sigma = std::sqrt(core->fit_state.sigma2);
  // Sigma^-1 1 of an AR(1) of order m: (1 - rho, 1 - rho)^2 ... / (1 - rho^2).
  auto inv_ones = [](int m, double rho) {
    std::vector<double> w(std::size_t(m), 0.0);
    for (int i = 0; i < m; ++i) {
      const double diag = (i == 0 || i == m - 1) ? 1.0 : 1.0 + rho * rho;
      const double off = (i > 0 ? -rho : 0.0) + (i < m - 1 ? -rho : 0.0);
      w[std::size_t(i)] = (diag + off) / (1.0 - rho * rho);
    }
    return w;
  };
  const std::vector<double> wr = inv_ones(R, rho_r), wc = inv_ones(C, rho_c);
  double num = 0.0, den = 0.0;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      const double w = wr[std::size_t(r)] * wc[std::size_t(c)];
      num += w * y[std::size_t(r * C + c)];
      den += w;
    }
  const double mean = num / den;
  // The fit's residuals are those of its last iteration, a step before the
  // reported correlations: the same to well within the printed figures.
  // The file is checked digit for digit against the fit's own residuals,
  // laid out on the grid as the records are.
  const Array1<double>& fitted = core->fit_state.residuals;
  ASSERT_GE(fitted.size(), R * C);
  std::vector<double> e;
  for (int i = 0; i < R * C; ++i) {
    EXPECT_NEAR(fitted(i + 1), y[std::size_t(i)] - mean, 2e-3 * sigma) << i;
    e.push_back(fitted(i + 1));
  }

  const std::vector<std::string> res = read_lines(root + ".res");
  const std::string all = joined(res);
  ASSERT_FALSE(res.empty());
  EXPECT_NE(all.find(" Spatial diagnostic statistics of Section 1   10    8\n"), std::string::npos) << all;
  // Percentages of sigma, one line per column (8 columns < 10 rows <= 25).
  std::size_t at = all.find("   Residuals [Percentage of sigma = ");
  ASSERT_NE(at, std::string::npos) << all;
  std::size_t line = 0;
  for (std::size_t i = 0; i < res.size(); ++i)
    if (res[i].rfind("   Residuals [Percentage of sigma = ", 0) == 0) line = i;
  for (int c = 0; c < C; ++c) {
    std::string want = " ";
    for (int r = 0; r < R; ++r) {
      char v[16];
      std::snprintf(v, sizeof v, "%5lld", static_cast<long long>(std::llround(100.0 * e[std::size_t(r * C + c)] / sigma)));
      want += v;
    }
    EXPECT_EQ(res[line + 1 + std::size_t(c)], want) << c;
  }
  // The variogram's direction class labelled 90: pairs in one row (dx = 0
  // between row coordinates) or steeper than 2.42; distance class
  // int(12 d / 9) for distance d; percentages of the mean square.
  double ms = 0.0;
  for (const double v : e) ms += v * v;
  ms /= R * C;
  std::vector<double> sum(13, 0.0), count(13, 0.0);
  for (int i = 0; i < R * C; ++i)
    for (int j = i + 1; j < R * C; ++j) {
      const double dx = i / C - j / C, dy = i % C - j % C;
      if (!(dx == 0.0 || std::fabs(dy / dx) > static_cast<double>(2.42f))) continue;
      const int k = std::min(12, static_cast<int>(std::sqrt(dx * dx + dy * dy) * 12.0 / 9.0));
      sum[std::size_t(k)] += (e[std::size_t(i)] - e[std::size_t(j)]) * (e[std::size_t(i)] - e[std::size_t(j)]);
      count[std::size_t(k)] += 1.0;
    }
  std::size_t head = 0;
  for (std::size_t i = 0; i < res.size(); ++i)
    if (res[i] == " Spatial variogram for section   1") head = i;
  ASSERT_GT(head, 0u) << all;
  const std::string& values = res[head + 3];
  const std::string& pairs = res[head + 4];
  ASSERT_EQ(values.substr(0, 4), "  90") << values;
  for (int k = 0; k < 13; ++k) {
    const double g = count[std::size_t(k)] > 0 ? 0.5 * sum[std::size_t(k)] / count[std::size_t(k)] : (k == 0 ? 0.0 : -1.0);
    char v[16], n[16];
    std::snprintf(v, sizeof v, "%7.1f", std::max(g, 0.0) / ms * 100.0);
    std::snprintf(n, sizeof n, "%7lld", static_cast<long long>(count[std::size_t(k)]));
    EXPECT_EQ(values.substr(4 + 7 * std::size_t(k), 7), v) << k;
    EXPECT_EQ(pairs.substr(2 + 7 * std::size_t(k), 7), n) << k;
  }
  EXPECT_NE(all.find(" Abbreviated Variogram of Section 1;"), std::string::npos) << all;
  EXPECT_NE(all.find("  Residual Plot   and    Autocorrelations"), std::string::npos) << all;
}

// Two traits of 50 records with trait means only and an unstructured
// residual: the residuals are the deviations from each trait's mean, the
// empirical matrix their cross-products over n, and the fitted matrix the
// REML estimate, the cross-products over n - 1.
TEST(ResidualDiagnosticsFit, TwoTraitResidualCovarianceMatrices) {
  const int n = 50;
  test::Portable_random rng{1234};
  std::vector<double> y1, y2;
  for (int i = 0; i < n; ++i) {
    const double a = rng.normal(), b = rng.normal();
    y1.push_back(10.0 + 1.5 * a);
    y2.push_back(4.0 + 0.8 * a + 0.9 * b);
  }
  double m1 = 0.0, m2 = 0.0;
  for (int i = 0; i < n; ++i) {
    m1 += y1[std::size_t(i)] / n;
    m2 += y2[std::size_t(i)] / n;
  }
  double c11 = 0.0, c21 = 0.0, c22 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d1 = y1[std::size_t(i)] - m1, d2 = y2[std::size_t(i)] - m2;
    c11 += d1 * d1;
    c21 += d1 * d2;
    c22 += d2 * d2;
  }
  Api_fit fit({{"y1", y1}, {"y2", y2}});
  output_to_files(fit);
  const std::string root = file_root("traits");
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "residual": "units:us(trait)"})J",
              R"({"maxiterations": 30, "tmp_file_root": ")" + root + "\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<std::string> res = read_lines(root + ".res");
  const std::string all = joined(res);
  std::size_t at = 0;
  for (std::size_t i = 0; i < res.size(); ++i)
    if (res[i] == "  Covariance/Variance/Correlation matrix of Residuals    Section  1") at = i;
  ASSERT_GT(at, 0u) << all;
  char line[64];
  std::snprintf(line, sizeof line, "  %9.3f%9.3f", c11 / n, c21 / std::sqrt(c11 * c22));
  EXPECT_EQ(res[at + 1], line);
  std::snprintf(line, sizeof line, "  %9.3f%9.3f", c21 / n, c22 / n);
  EXPECT_EQ(res[at + 2], line);
  ASSERT_LT(at + 6, res.size());
  EXPECT_EQ(res[at + 4], "  Fitted Covariance/Variance matrix of Residuals    is US          ");
  std::snprintf(line, sizeof line, "  %9.3f", c11 / (n - 1));
  EXPECT_EQ(res[at + 5], line);
  std::snprintf(line, sizeof line, "  %9.3f%9.3f", c21 / (n - 1), c22 / (n - 1));
  EXPECT_EQ(res[at + 6], line);
  // Each trait has its histogram.
  EXPECT_NE(all.find(" Histogram of RvE_1_A: MaxFreq "), std::string::npos) << all;
  EXPECT_NE(all.find(" Histogram of RvE_1_B: MaxFreq "), std::string::npos) << all;
}

// The same kind of field given in a shuffled record order, one plot 12
// units above the rest: the fit sorts the records into the field's order,
// and the outlier line names the plot's record in the data as given.
TEST(ResidualDiagnosticsFit, OutlierLinesNameTheDataRecordOfSortedRecords) {
  constexpr int R = 8, C = 6;
  test::Portable_random rng{777};
  std::vector<int> perm(R * C);
  for (int i = 0; i < R * C; ++i) perm[std::size_t(i)] = i;
  for (int i = R * C - 1; i > 0; --i) std::swap(perm[std::size_t(i)], perm[std::size_t(rng.uniform() * (i + 1))]);
  const int planted_plot = 3 * C + 4;  // row 4, column 5
  std::vector<double> y, row, col;
  int planted_record = 0;
  for (int k = 0; k < R * C; ++k) {
    const int plot = perm[std::size_t(k)];
    row.push_back(plot / C + 1);
    col.push_back(plot % C + 1);
    y.push_back(50.0 + 0.5 * (plot / C) + rng.normal() + (plot == planted_plot ? 12.0 : 0.0));
    if (plot == planted_plot) planted_record = k + 1;
  }
  ASSERT_NE(planted_record, planted_plot + 1);  // the two numberings differ
  Api_fit fit({{"y", y}, {"row", row, R}, {"col", col, C}});
  output_to_files(fit);
  const std::string root = file_root("shuffled");
  fit.process(R"J({"response": "y", "fixed": {"terms": ["mu"]}, "residual": "ar1(row):ar1(col)"})J",
              R"({"maxiterations": 30, "tmp_file_root": ")" + root + "\"}");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::string all = joined(read_lines(root + ".res"));
  char want[32];
  std::snprintf(want, sizeof want, " STND RES%7d", planted_record);
  EXPECT_NE(all.find(want), std::string::npos) << all;
  std::snprintf(want, sizeof want, " STND RES%7d", planted_plot + 1);
  EXPECT_EQ(all.find(want), std::string::npos) << all;
  // Its data value identifies it too.
  char data[32];
  std::snprintf(data, sizeof data, "%.5g", y[std::size_t(planted_record - 1)]);
  EXPECT_NE(all.find(data), std::string::npos) << all;
}

}  // namespace
}  // namespace tarvex
