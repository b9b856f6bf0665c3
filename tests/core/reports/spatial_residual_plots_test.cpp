// The variogram printers and the row profiles: the sample variogram of
// points on a line worked by hand, the direction labels and legends, the
// lag classes of the grid variogram and its semivariances recomputed here
// over unordered pairs, and the profile symbols at M, -M and 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "reports/spatial_residual_plots.hpp"
#include "unit_capture.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Unit_capture;

constexpr std::int32_t unit = 11;

std::vector<double> numbers(const std::string& line, std::size_t from = 0) {
  std::vector<double> v;
  const char* p = line.c_str() + from;
  char* end = nullptr;
  for (double x = std::strtod(p, &end); end != p; x = std::strtod(p, &end)) {
    v.push_back(x);
    p = end;
  }
  return v;
}

// Five points along x: every pair is of direction 0 degrees (class 4 of 4)
// and of distance class 3 d for d columns apart. Semivariances by hand:
// d = 1: (4 + 9 + 4 + 4) / 4 / 2 = 2.625, d = 2: (1 + 1 + 16) / 3 / 2 = 3,
// d = 3: (1 + 1) / 2 / 2 = 0.5, d = 4: 9 / 2 = 4.5; the mean square is 2.
TEST(Spatvg, PointsOnALineByHand) {
  const std::vector<double> e = {1.0, -1.0, 2.0, 0.0, -2.0};
  std::vector<double> xy;
  for (int i = 0; i < 5; ++i) {
    xy.push_back(i);
    xy.push_back(7.0);
  }
  Unit_capture cap({unit});
  spatvg({.section = 1, .coords = xy, .n = 5, .dimensions = 2, .residuals = e, .unit = unit, .sectors = 4});
  const std::vector<std::string> lines = cap.lines(unit);
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[1], " Spatial variogram for section   1");
  // Rows of direction classes 1..4 labelled 135, 90, 45, 0, each with its counts.
  const int labels[4] = {135, 90, 45, 0};
  for (int j = 0; j < 4; ++j) {
    const std::vector<double> row = numbers(lines[static_cast<std::size_t>(2 + 2 * j)]);
    ASSERT_EQ(row.size(), 14u) << lines[static_cast<std::size_t>(2 + 2 * j)];
    EXPECT_EQ(row[0], labels[j]);
  }
  const std::vector<double> zero = numbers(lines[8]), counts = numbers(lines[9]);
  std::vector<double> want(13, 0.0), want_counts(13, 0.0);
  want[3] = 2.625 / 2.0 * 100.0;
  want[6] = 3.0 / 2.0 * 100.0;
  want[9] = 0.5 / 2.0 * 100.0;
  want[12] = 4.5 / 2.0 * 100.0;
  want_counts[3] = 4;
  want_counts[6] = 3;
  want_counts[9] = 2;
  want_counts[12] = 1;
  for (int k = 0; k < 13; ++k) {
    EXPECT_NEAR(zero[static_cast<std::size_t>(k + 1)], want[static_cast<std::size_t>(k)], 0.051) << k;
    EXPECT_EQ(counts[static_cast<std::size_t>(k)], want_counts[static_cast<std::size_t>(k)]) << k;
  }
  EXPECT_EQ(lines.back(), " Angles: 135  90  45  0");
}

TEST(Spatvg, SixSectorsAndOneDimension) {
  const std::vector<double> e = {1.0, -1.0, 0.5, 0.25};
  {
    const std::vector<double> xy = {0.0, 0.0, 1.0, 0.5, 2.0, 2.0, 0.5, 3.0};
    Unit_capture cap({unit});
    spatvg({.section = 2, .coords = xy, .n = 4, .dimensions = 2, .residuals = e, .unit = unit, .sectors = 6});
    const std::vector<std::string> lines = cap.lines(unit);
    const int labels[6] = {150, 120, 90, 60, 30, 0};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(numbers(lines[static_cast<std::size_t>(2 + 2 * j)])[0], labels[j]);
    EXPECT_EQ(lines.back(), " Angles:  150  120   90   60   30   0");
  }
  {
    const std::vector<double> x = {0.0, 1.0, 2.5, 4.0};
    Unit_capture cap({unit});
    spatvg({.section = 0, .coords = x, .n = 4, .dimensions = 1, .residuals = e, .unit = unit, .name = "strip",
            .sectors = 4});
    const std::vector<std::string> lines = cap.lines(unit);
    EXPECT_EQ(lines[1], " Spatial variogram for strip");
    EXPECT_EQ(numbers(lines[2])[0], 0);
    const std::vector<double> counts = numbers(lines[3]);
    double pairs = 0.0;
    for (const double c : counts) pairs += c;
    EXPECT_EQ(pairs, 6.0);
    EXPECT_EQ(lines.back(), " Angles: 157  135  112  90  68  45  22  0");
  }
}

TEST(S2dsvg, LagClasses) {
  const i64 table[][3] = {{0, 7, 0}, {8, 9, 9}, {10, 13, 10}, {14, 19, 11}, {20, 27, 12}, {28, 37, 13},
                          {38, 49, 14}, {50, 63, 15}, {64, 79, 16}, {80, 97, 17}, {98, 117, 18},
                          {118, 139, 19}, {140, 163, 20}};
  for (i64 d = 0; d <= 7; ++d) EXPECT_EQ(s2dsvg_lag_class(d), d + 1);
  for (const auto& row : table) {
    if (row[2] == 0) continue;
    EXPECT_EQ(s2dsvg_lag_class(row[0]), row[2]);
    EXPECT_EQ(s2dsvg_lag_class(row[1]), row[2]);
  }
  EXPECT_EQ(s2dsvg_lag_class(164), 21);
  EXPECT_EQ(s2dsvg_lag_class(5000), 21);
}

// A 6 x 8 grid: semivariances by row lag a and column lag b, recomputed
// over the unordered pairs of cells a rows and b columns apart.
TEST(S2dsvg, SemivariancesOfASmallGrid) {
  const i64 R = 6, C = 8;
  std::vector<double> g;
  for (i64 r = 1; r <= R; ++r)
    for (i64 c = 1; c <= C; ++c) g.push_back(std::sin(0.7 * static_cast<double>(r * C + c)) + 0.1 * static_cast<double>(c));
  const double s = 0.9;
  auto at = [&](i64 c, i64 r) { return g[static_cast<std::size_t>((r - 1) * C + c - 1)]; };
  auto gamma = [&](i64 a, i64 b, i64& count) {
    double sum = 0.0;
    count = 0;
    for (i64 r1 = 1; r1 <= R; ++r1)
      for (i64 c1 = 1; c1 <= C; ++c1)
        for (i64 r2 = r1; r2 <= R; ++r2)
          for (i64 c2 = 1; c2 <= C; ++c2) {
            if (r2 == r1 && c2 <= c1) continue;
            if (r2 - r1 != a || std::llabs(c2 - c1) != b) continue;
            sum += (at(c1, r1) - at(c2, r2)) * (at(c1, r1) - at(c2, r2));
            ++count;
          }
    return count > 0 ? 0.5 * sum / count / (s * s) : 0.0;
  };
  // Rows 1..5 (lags 0..4), columns 1..7 (lags 0..6); the self cell shows "*".
  double H = 1e300, G = -1e300;
  double want[5][7];
  for (i64 a = 0; a < 5; ++a)
    for (i64 b = 0; b < 7; ++b) {
      i64 n = 0;
      want[a][b] = gamma(a, b, n);
      // Ordered pairs within a row are counted twice by the printer.
      const i64 printed = a == 0 ? 2 * n : n;
      if (!(a == 0 && b == 0) && printed > 5) {
        H = std::min(H, want[a][b]);
        G = std::max(G, want[a][b]);
      }
    }
  Unit_capture cap({unit});
  Error_handler errh;
  s2dsvg(errh, {.name = "plot.row", .grid = g, .rows = R, .columns = C, .scale = s, .unit = unit});
  ASSERT_FALSE(errh.terminate);
  const std::vector<std::string> lines = cap.lines(unit);
  ASSERT_GE(lines.size(), 14u) << test::joined(lines);
  EXPECT_EQ(lines[0], " Abbreviated Variogram of plot.row; rows relate to plot.");
  const std::vector<double> range = numbers(lines[1].substr(6, 12) + " " + lines[1].substr(30, 12));
  ASSERT_EQ(range.size(), 2u) << lines[1];
  EXPECT_NEAR(range[0], s * s * H, 6e-4);
  EXPECT_NEAR(range[1], s * s * G, 6e-4);
  // Character rows: lag, then "*" for the self cell.
  EXPECT_EQ(lines[2].substr(0, 8), " Lag  0 ");
  EXPECT_EQ(lines[2][8], '*');
  const double N = G > 1.0 && G < 10.0 ? 1.0 : 2.0 / (G + H);
  std::size_t values_at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(" Variogram values (times ") == 0) values_at = i;
  ASSERT_GT(values_at, 0u);
  for (i64 a = 0; a < 5; ++a) {
    const std::string& line = lines[values_at + 1 + static_cast<std::size_t>(a)];
    SCOPED_TRACE(line);
    ASSERT_EQ(line.substr(0, 4), " Lag");
    std::string want_line = " Lag" + std::string(a < 10 ? "  " : " ") + std::to_string(a);
    for (i64 b = 0; b < 7; ++b) {
      char cellv[16];
      std::snprintf(cellv, sizeof cellv, "%5.2f", (a == 0 && b == 0 ? 0.0 : want[a][b]) * N);
      want_line += cellv;
    }
    EXPECT_EQ(line, want_line);
  }
}

TEST(S2dsvg, FewPairsShowAStarAndStayOutOfTheRange) {
  // Two rows of four with a missing cell in each: column lag 1 has 6
  // ordered pairs (shown, the only shown cell, so "<"), lag 2 only 4 ("*").
  const double m = -1e-37;
  const std::vector<double> g = {1.0, 2.0, 0.5, m, -1.0, 0.0, m, 3.0};
  Unit_capture cap({unit});
  Error_handler errh;
  s2dsvg(errh, {.name = "tiny", .grid = g, .rows = 2, .columns = 4, .scale = 1.0, .unit = unit});
  const std::vector<std::string> lines = cap.lines(unit);
  ASSERT_GE(lines.size(), 3u) << test::joined(lines);
  EXPECT_EQ(lines[0], " Abbreviated Variogram of tiny;");
  // Lag 1 pairs: (1, 2), (2, 0.5) and (-1, 0), both ways: 0.5 (1 + 2.25 + 1) / 3.
  const double g1 = 0.5 * (1.0 + 2.25 + 1.0) / 3.0;
  char range[64];
  std::snprintf(range, sizeof range, " range%12.3f <LOo-.+xXH>%12.3f as Percent of max", g1, g1);
  EXPECT_EQ(lines[1], range);
  EXPECT_EQ(lines[2].substr(0, 12), " Lag  0 *<* ") << lines[2];
}

// One column of three: M, -M and 0 draw "*" on the top line, "*" on the
// bottom line and "," on line 4.
TEST(Rowplt, SymbolsAtTheExtremesAndZero) {
  const std::vector<double> g = {2.0, -2.0, 0.0};
  Unit_capture cap({unit});
  rowplt(g, 1, 3, unit);
  const std::vector<std::string> lines = cap.lines(unit);
  ASSERT_EQ(lines.size(), 8u) << test::joined(lines);
  EXPECT_EQ(lines[0], std::string(78, ' '));
  const std::string top = lines[1], four = lines[4], bottom = lines[7];
  EXPECT_EQ(top.substr(0, 6), " |*  |");
  EXPECT_EQ(four.substr(0, 6), " |--,|");
  EXPECT_EQ(bottom.substr(0, 6), " | * |");
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(lines[static_cast<std::size_t>(k)].size(), 78u);
}

}  // namespace
}  // namespace tarvex
