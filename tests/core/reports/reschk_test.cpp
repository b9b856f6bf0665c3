// The residual checks of one section: the plot's zero line and its "*" for
// ten points, the section tags, the histogram counts (recomputed here from
// the residuals) and the outlier rule at 3.7 approximate standard
// deviations (mean |r| / 0.8) for positive fitted values only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "reports/reschk.hpp"
#include "unit_capture.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Unit_capture;

constexpr std::int32_t res_unit = 11, listing_unit = 7;

// The 25 plot lines that follow the plot header (top line first).
std::vector<std::string> plot_lines(const std::vector<std::string>& lines, const std::string& tag) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(" Plot of Residuals [") == 0 && lines[i].find(tag) != std::string::npos)
      return std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1,
                                      lines.begin() + static_cast<long>(std::min(lines.size(), i + 26)));
  return {};
}

TEST(Reschk, SectionTags) {
  EXPECT_EQ(reschk_section_tag(0), "_RvE    ");
  EXPECT_EQ(reschk_section_tag(1), "_RvE_1  ");
  EXPECT_EQ(reschk_section_tag(12), "_RvE12  ");
  EXPECT_EQ(reschk_section_tag(123), "RvE123  ");
}

// Symmetric residuals: the zero line is line 13 from the bottom, a full
// line of "-" as are the top and bottom lines; a cell of ten points is "*".
TEST(Reschk, SymmetricResidualsDrawTheZeroLineAtLineThirteen) {
  std::vector<double> e, f;
  for (int i = 0; i < 10; ++i) {  // ten points in one cell at the top right
    e.push_back(2.0);
    f.push_back(20.0);
  }
  for (int i = 0; i < 10; ++i) {
    e.push_back(-2.0);
    f.push_back(10.0 + i);
  }
  Unit_capture cap({res_unit, listing_unit});
  Error_handler errh;
  reschk(errh, {.section = 1, .residuals = e, .fitted = f, .n = 20, .t = 1, .outlier_lines = true});
  ASSERT_FALSE(errh.terminate);
  const std::vector<std::string> lines = cap.lines(res_unit);
  const std::vector<std::string> plot = plot_lines(lines, "_RvE_1");
  ASSERT_EQ(plot.size(), 25u) << test::joined(lines);
  const std::string dashes(60, '-');
  for (std::size_t k = 0; k < 25; ++k) {
    const i64 line = 25 - static_cast<i64>(k);
    const std::string body = plot[k].substr(5);
    SCOPED_TRACE(line);
    ASSERT_EQ(body.size(), 60u);
    if (line == 1 || line == 13 || line == 25) {
      // Only the points may break the dashes.
      for (std::size_t c = 0; c < 60; ++c)
        if (body[c] != '-') {
          EXPECT_TRUE(body[c] == '*' || (body[c] >= '1' && body[c] <= '9')) << body;
        }
    } else {
      EXPECT_TRUE(body.front() == '.' || body.front() != ' ') << body;
    }
  }
  // Top line: the ten points at fitted value 20 fall in the last column.
  EXPECT_EQ(plot[0].substr(5).back(), '*') << plot[0];
  // Bottom line: one point per fitted value 10..19.
  EXPECT_EQ(std::count(plot[24].begin(), plot[24].end(), '1'), 10) << plot[24];
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "");
  ASSERT_EQ(lines[1].find(" Plot of Residuals ["), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "_RvE_1") << lines[1];
}

// The histogram of the residuals: its title names RvE_1_A and the largest
// count of the bins recomputed here.
TEST(Reschk, HistogramCountsFollowTheResiduals) {
  std::vector<double> e, f;
  for (int i = 0; i < 30; ++i) {
    e.push_back(std::sin(1.7 * i) * (1.0 + 0.05 * i));
    f.push_back(5.0 + 0.1 * i);
  }
  const i64 r = 30, b = r / 2 + 5;
  const double lo = *std::min_element(e.begin(), e.end()), hi = *std::max_element(e.begin(), e.end());
  std::vector<i64> counts(static_cast<std::size_t>(b), 0);
  i64 zeros = 0;
  for (const double v : e) {
    if (std::fabs(v) < 1e-9) {
      ++zeros;
      continue;
    }
    ++counts[static_cast<std::size_t>(static_cast<i64>((v - lo) * static_cast<double>(b - 1) / (hi - lo) + 1.5) - 1)];
  }
  const i64 most = *std::max_element(counts.begin(), counts.end());
  Unit_capture cap({res_unit, listing_unit});
  Error_handler errh;
  reschk(errh, {.section = 1, .residuals = e, .fitted = f, .n = r, .t = 1});
  const std::vector<std::string> lines = cap.lines(res_unit);
  const std::string all = test::joined(lines);
  EXPECT_NE(all.find(" Histogram of RvE_1_A: MaxFreq " + std::to_string(most) + ", Range "), std::string::npos) << all;
  // Vertical chart (more than ten bins): the base line has a star for every
  // non-empty bin.
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(" Histogram of RvE_1_A") == 0) at = i;
  const i64 g = (most + 15) / 16;
  const std::size_t base = at + static_cast<std::size_t>(most / g) + 1;
  ASSERT_LT(base, lines.size());
  i64 nonempty = 0;
  for (const i64 c : counts) nonempty += c > 0 ? 1 : 0;
  EXPECT_EQ(std::count(lines[base].begin(), lines[base].end(), '*'), nonempty) << all;
  EXPECT_NE(all.find(" Min Mean Max "), std::string::npos);
  EXPECT_EQ(zeros, 1);  // sin(0)
}

// 39 residuals of +-1 and one of size R: the scale is (39 + R) / 40 / 0.8.
// The record is reported when R / scale exceeds 3.7 and its fitted value is
// positive.
TEST(Reschk, OutliersAtThreePointSevenApproximateStandardDeviations) {
  struct Case {
    const char* name;
    double multiple;  // R / scale
    double fitted;
    i64 reported;
  };
  const Case cases[] = {{"3.8 sd", 3.8, 12.0, 1}, {"3.6 sd", 3.6, 12.0, 0}, {"3.8 sd, fitted 0", 3.8, 0.0, 0},
                        {"3.8 sd, fitted negative", 3.8, -4.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double d = static_cast<double>(0.8f) * 40.0;
    // R = m (39 + R) / d  =>  R = 39 m / (d - m).
    const double big = 39.0 * c.multiple / (d - c.multiple);
    std::vector<double> e, f;
    for (int i = 0; i < 39; ++i) {
      e.push_back(i % 2 == 0 ? 1.0 : -1.0);
      f.push_back(10.0 + 0.1 * i);
    }
    e.insert(e.begin() + 17, big);
    f.insert(f.begin() + 17, c.fitted);
    Unit_capture cap({res_unit, listing_unit});
    Error_handler errh;
    const Reschk_result r = reschk(errh, {.section = 2, .residuals = e, .fitted = f, .n = 40, .t = 1});
    EXPECT_EQ(r.outliers, c.reported);
    const std::string res = test::joined(cap.lines(res_unit));
    const std::string listing = test::joined(cap.lines(listing_unit));
    if (c.reported == 1) {
      const double scale = (39.0 + big) / 40.0 / static_cast<double>(0.8f);
      EXPECT_NE(res.find(" STND RES     18"), std::string::npos) << res;
      char text[32];
      std::snprintf(text, sizeof text, "%10.2f", big / scale);
      EXPECT_NE(res.find(text), std::string::npos) << res;
      EXPECT_NE(listing.find("       1 possible outliers in Section 2: see .res file"), std::string::npos) << listing;
    } else {
      EXPECT_EQ(res.find(" STND RES"), std::string::npos) << res;
      EXPECT_EQ(listing.find("possible outliers"), std::string::npos) << listing;
    }
  }
}

// Missing residuals are passed over; fewer than ten usable records give a
// first slope of 0 (no slope lines).
TEST(Reschk, MissingResidualsAndFewRecords) {
  std::vector<double> e = {1.0, -1e-37, -2.0, 0.5, -1e-37, 1.5, -0.5, 0.25};
  std::vector<double> f = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
  Unit_capture cap({res_unit, listing_unit});
  Error_handler errh;
  const Reschk_result r = reschk(errh, {.section = 1, .residuals = e, .fitted = f, .n = 8, .t = 1});
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(r.outliers, 0);
  const std::string res = test::joined(cap.lines(res_unit));
  EXPECT_EQ(res.find("SLOPES"), std::string::npos) << res;
  EXPECT_NE(res.find(" Plot of Residuals [   -2.0000    1.5000] vs Fitted values [    1.0000    8.0000] _RvE_1"),
            std::string::npos)
      << res;
}

// Residuals whose size is proportional to the fitted value: both slopes are
// 1 (a log transformation), which goes to the listing with the notice.
TEST(Reschk, SpreadGrowingWithTheMeanGivesSlopesOfOne) {
  std::vector<double> e, f;
  for (int i = 1; i <= 80; ++i) {
    f.push_back(static_cast<double>(i));
    e.push_back((i % 2 == 0 ? 0.1 : -0.1) * static_cast<double>(i));
  }
  Unit_capture cap({res_unit, listing_unit});
  Error_handler errh;
  const Reschk_result r = reschk(errh, {.section = 1, .residuals = e, .fitted = f, .n = 80, .t = 1});
  EXPECT_TRUE(r.notice);
  const std::string res = test::joined(cap.lines(res_unit));
  EXPECT_NE(res.find(" SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section   1\n   1.00\n"), std::string::npos) << res;
  // The second slope over the eight regions of the fitted range (the last
  // takes the top three tenths): the log root mean square against the log
  // mean fitted value.
  double cnt[9] = {}, sf[9] = {}, sr[9] = {};
  for (std::size_t i = 0; i < f.size(); ++i) {
    const i64 g = std::clamp<i64>(static_cast<i64>((f[i] - 1.0) / 79.0 * 10.0), 1, 8);
    cnt[g] += 1.0;
    sf[g] += f[i];
    sr[g] += e[i] * e[i];
  }
  double X = 0.0, Y = 0.0, XX = 0.0, XY = 0.0, q = 0.0;
  for (int g = 1; g <= 8; ++g) {
    if (cnt[g] <= 1.0) continue;
    const double x = std::log(sf[g] / cnt[g]), y = 0.5 * std::log(sr[g] / cnt[g]);
    q += 1.0;
    X += x;
    Y += y;
    XX += x * x;
    XY += x * y;
  }
  char second[64];
  std::snprintf(second, sizeof second, "%7.2f", (XY - X * Y / q) / (XX - X * X / q));
  EXPECT_NE(res.find(" SLOPES FOR LOG(SDi) on LOG(PVBari) for Section   1\n" + std::string(second) + "\n"),
            std::string::npos)
      << res;
  EXPECT_NE(res.find(" Notice: The second [set of] slope[s] are derived after splitting\n"), std::string::npos) << res;
  EXPECT_NE(res.find("         is not mean dependent.\n"), std::string::npos) << res;
  const std::string listing = test::joined(cap.lines(listing_unit));
  EXPECT_EQ(listing, " SLOPES FOR LOG(ABS(RES)) on LOG(PV) for Section   1\n   1.00\n");
}

}  // namespace
}  // namespace tarvex
