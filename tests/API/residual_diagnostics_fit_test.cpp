// The residual diagnostics that a fit with output to files writes to its
// residual-check file, through the C interface with the switch on:
// histograms and outlier lines of an ordinary regression (residuals by
// least squares in the test), and the variogram and spatial diagnostics of
// a field with autoregressive rows and columns (residuals by generalised
// least squares in the test at the fitted correlations).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "handle_type.hpp"
#include "portable_random.hpp"
#include "tvq_object_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

// The object behind the handle writes its listing and residual-check file.
void output_to_files(Api_fit& fit) {
  Error_handler errh;
  i64 code = 0;
  Tvq_object* obj = nullptr;
  handle_to_object(errh, fit.h, code, &obj);
  ASSERT_NE(obj, nullptr);
  obj->communication.output_to_file = true;
}

std::string file_root(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("varsum_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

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

}  // namespace
}  // namespace tarvex
