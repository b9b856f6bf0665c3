// The spatial diagnostics of a residual grid: the heading alone for tiny
// grids, the plot symbols at the quarter-sigma boundaries, the per-column
// outlier test of long narrow grids, the outlier lines on the listing, the
// folded plot of a tall grid and the autocorrelations recomputed here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "reports/auto2d.hpp"
#include "unit_capture.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Unit_capture;

constexpr std::int32_t res = 11, listing = 7;

TEST(Auto2d, TinyGridGivesOnlyTheHeading) {
  const std::vector<double> g = {1.0, -1.0};
  Unit_capture cap({res, listing});
  Error_handler errh;
  auto2d(errh, {.section = 1, .grid = g, .sigma2 = 2.0, .columns = 1, .rows = 2, .n = 2, .name = "field"});
  const std::vector<std::string> lines = cap.lines(res);
  ASSERT_EQ(lines.size(), 2u) << test::joined(lines);
  EXPECT_EQ(lines[1], " Spatial diagnostic statistics of field    2    1");
}

TEST(Auto2d, SymbolsAtTheQuarterSigmaBoundaries) {
  const double s = 2.0;
  EXPECT_EQ(auto2d_symbol(0.25 * s, s), '+');
  EXPECT_EQ(auto2d_symbol(-0.25 * s, s), ' ');
  EXPECT_EQ(auto2d_symbol(-0.25 * s - 1e-9, s), '-');
  EXPECT_EQ(auto2d_symbol(2.25 * s, s), '>');
  EXPECT_EQ(auto2d_symbol(-3.0 * s, s), '<');
  EXPECT_EQ(auto2d_symbol(-1e-37, s), ' ');
}

// A grid of smooth residuals with planted outliers.
std::vector<double> field(i64 c, i64 r) {
  std::vector<double> g;
  for (i64 row = 1; row <= r; ++row)
    for (i64 col = 1; col <= c; ++col)
      g.push_back(0.3 * std::sin(1.3 * static_cast<double>(row)) + 0.2 * std::cos(0.9 * static_cast<double>(col * row)));
  return g;
}

TEST(Auto2d, SingleOutlierGoesToTheListingToo) {
  const i64 c = 6, r = 8;
  std::vector<double> g = field(c, r);
  g[static_cast<std::size_t>((5 - 1) * c + 3 - 1)] = 4.0;  // column 3, row 5
  Unit_capture cap({res, listing});
  Error_handler errh;
  const i64 found = auto2d(errh, {.section = 1, .grid = g, .sigma2 = 1.21, .columns = c, .rows = r, .n = c * r,
                                  .name = "trial"});
  EXPECT_EQ(found, 1);
  const std::string want =
      " Residual [section  1, column 3 (of 6), row 5 (of 8)] is" + std::string("  3.64") + " SD";
  const std::string out = test::joined(cap.lines(res));
  EXPECT_NE(out.find(want), std::string::npos) << out;
  // Beyond 4.5 sigma as well? 4 / 1.1 = 3.64: no.
  EXPECT_EQ(out.find("] is  3.64 SD\n Residual"), std::string::npos);
  EXPECT_EQ(test::joined(cap.lines(listing)), want + "\n");
}

TEST(Auto2d, SeveralOutliersGiveTheCountLines) {
  const i64 c = 6, r = 8;
  std::vector<double> g = field(c, r);
  g[3] = 5.0;
  g[20] = -6.0;
  Unit_capture cap({res, listing});
  Error_handler errh;
  const i64 found = auto2d(errh, {.section = 3, .grid = g, .sigma2 = 1.0 * 1.0 + 0.0, .columns = c, .rows = r,
                                  .n = c * r, .name = "trial"});
  EXPECT_EQ(found, 2);
  EXPECT_EQ(test::joined(cap.lines(listing)), "         2 possible outliers: in section   3 (see .res file)\n");
  const std::string out = test::joined(cap.lines(res));
  EXPECT_NE(out.find("2 possible outliers in section 3: test value "), std::string::npos) << out;
}

// Ten columns and forty rows: each column is tested against 4.125 times
// its own mean absolute residual.
TEST(Auto2d, LongNarrowGridsTestEachColumnOnItsOwn) {
  const i64 c = 10, r = 40;
  std::vector<double> g = field(c, r);
  for (i64 row = 1; row <= r; ++row) g[static_cast<std::size_t>((row - 1) * c + 7 - 1)] *= 10.0;  // a noisy column
  g[static_cast<std::size_t>((12 - 1) * c + 2 - 1)] = 1.5;  // column 2, row 12
  double mean2 = 0.0;
  for (i64 row = 1; row <= r; ++row) mean2 += std::fabs(g[static_cast<std::size_t>((row - 1) * c + 2 - 1)]);
  mean2 /= static_cast<double>(r);
  ASSERT_GT(1.5, 4.125 * mean2);
  Unit_capture cap({res, listing});
  Error_handler errh;
  const i64 found = auto2d(errh, {.section = 1, .grid = g, .sigma2 = 4.0, .columns = c, .rows = r, .n = c * r,
                                  .name = "long"});
  // sigma = 2 would call nothing an outlier (3.3 sigma = 6.6); column 2's own scale does.
  EXPECT_GE(found, 1);
  const std::string out = test::joined(cap.lines(res));
  char value[16];
  std::snprintf(value, sizeof value, "%6.2f", 1.5 / (4.125 * mean2) * 3.3);
  EXPECT_NE(out.find(" Residual [section  1, column 2 (of 10), row 12 (of 40)] is" + std::string(value) + " SD"),
            std::string::npos)
      << out;
}

// A hundred rows of three columns: the plot is folded into blocks of three
// symbols separated by "|".
TEST(Auto2d, TallGridsAreFolded) {
  const i64 c = 3, r = 100;
  const std::vector<double> g = field(c, r);
  Unit_capture cap({res, listing});
  Error_handler errh;
  auto2d(errh, {.section = 1, .grid = g, .sigma2 = 0.09, .columns = c, .rows = r, .n = c * r, .name = "tall"});
  const std::vector<std::string> lines = cap.lines(res);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("   <LOo- +xXH>  [se") == 0) at = i;
  ASSERT_GT(at, 0u);
  const std::string& first = lines[at + 1];
  // Room for 19 blocks of 3 symbols a line (76 / 4): 6 lines for 100 rows,
  // line 1 showing rows 1, 7, ..., 97 (17 blocks).
  ASSERT_EQ(first.size(), 2u + 1u + 17u * 4u) << first;
  EXPECT_EQ(first.substr(0, 3), "  |");
  for (std::size_t k = 3 + 3; k < first.size(); k += 4) EXPECT_EQ(first[k], '|') << first;
  EXPECT_EQ(lines[at + 6].size(), 2u + 1u + 16u * 4u) << lines[at + 6];
}

// Autocorrelations beside the plot: lag (0, 0) is 1, and lag (1, 0)
// recomputed here about the mean of the cells.
TEST(Auto2d, AutocorrelationsBesideThePlot) {
  const i64 c = 6, r = 6;
  const std::vector<double> g = field(c, r);
  double mean = 0.0;
  for (const double v : g) mean += v;
  mean /= static_cast<double>(g.size());
  auto x = [&](i64 col, i64 row) { return g[static_cast<std::size_t>((row - 1) * c + col - 1)] - mean; };
  double s00 = 0.0, s10 = 0.0;
  for (i64 col = 1; col <= c; ++col)
    for (i64 row = 1; row <= r; ++row) {
      s00 += x(col, row) * x(col, row);
      if (col < c) s10 += x(col, row) * x(col + 1, row);
    }
  Unit_capture cap({res, listing});
  Error_handler errh;
  auto2d(errh, {.section = 1, .grid = g, .sigma2 = 0.09, .columns = c, .rows = r, .n = c * r, .name = "square"});
  const std::vector<std::string> lines = cap.lines(res);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("   <LOo- +xXH>  [se") == 0) at = i;
  ASSERT_GT(at, 0u);
  // f = 3 row lags each way: e = 5 values; the middle one is row lag 0.
  const std::string& l1 = lines[at + 1];
  const std::string& l2 = lines[at + 2];
  ASSERT_GE(l1.size(), 2u + 1u + 6u + 1u + 4u + 35u) << l1;
  EXPECT_EQ(l1.substr(10, 4), "   1");
  EXPECT_EQ(l1.substr(14 + 14, 7), "  1.000") << l1;
  char want[16];
  std::snprintf(want, sizeof want, "%7.3f", s10 / s00);
  EXPECT_EQ(l2.substr(10, 4), "   2");
  EXPECT_EQ(l2.substr(14 + 14, 7), want) << l2;
}

}  // namespace
}  // namespace tarvex
