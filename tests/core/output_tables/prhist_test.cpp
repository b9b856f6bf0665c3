// The histogram chart: horizontal bars of at most seventy stars for up to
// ten bins (one star per two counts at a largest count of 140, rounded with
// an offset of 1), an upright chart for more bins with bins sharing a
// character past a hundred bins, and nothing when every count is 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "../../shared_utilities/file_test_support.hpp"
#include "file_units.hpp"
#include "output_tables/prhist.hpp"

namespace tarvex {
namespace {

constexpr std::int32_t unit = 11;

std::vector<std::string> chart(const std::vector<std::int64_t>& counts) {
  test::Temp_dir dir;
  const std::string name = dir.file("hist.txt");
  EXPECT_EQ(fu_open(unit, {.file = name, .status = "replace"}), 0);
  prhist("Trial_A  ", counts, unit, -1.5, 2.5);
  fu_close(unit);
  std::vector<std::string> lines;
  std::ifstream in(name);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Prhist, FiveBinsOfUpTo140CountsDrawOneStarPerTwo) {
  const std::vector<std::int64_t> counts = {3, 140, 7, 0, 60};
  const std::vector<std::string> lines = chart(counts);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[1].substr(0, 36), " Histogram of Trial_A: MaxFreq 140, ");
  // u = (140 + 69) / 70 = 2, o = (140 + 69) / 140 = 1: (1 + count) / 2 stars.
  for (int b = 5; b >= 1; --b) {
    const std::string& l = lines[static_cast<std::size_t>(2 + 5 - b)];
    const std::int64_t c = counts[static_cast<std::size_t>(b - 1)];
    SCOPED_TRACE(l);
    EXPECT_EQ(std::stoll(l.substr(0, 3)), b);
    EXPECT_EQ(std::stoll(l.substr(3, 6)), c);
    EXPECT_EQ(l.substr(9, 2), " |");
    EXPECT_EQ(std::count(l.begin(), l.end(), '*'), (1 + c) / 2);
  }
}

TEST(Prhist, OneHundredFiftyBinsShareCharacters) {
  std::vector<std::int64_t> counts(150, 0);
  counts[1] = 5;  // bin 2
  counts[2] = 8;  // bin 3
  counts[149] = 16;
  const std::vector<std::string> lines = chart(counts);
  // g = (16 + 15) / 16 = 1 count a line: lines for 16, 15, ..., 0.
  ASSERT_GE(lines.size(), 2u + 17u);
  for (std::size_t i = 2; i < 2 + 17; ++i) EXPECT_EQ(lines[i].size(), 76u) << i;
  const std::string& base = lines[2 + 16];
  // Bins 2 and 3 share the second character (150 / 100 + 1 = 2 bins a character).
  EXPECT_EQ(base[1], '*');
  EXPECT_EQ(base[0], ' ');
  EXPECT_EQ(base[75], '*');
  EXPECT_EQ(std::count(base.begin(), base.end(), '*'), 2);
  // The shared character starts with the taller bin: at the line of 7, bin 3's 8 counts show.
  EXPECT_EQ(lines[2 + 16 - 7][1], '*');
  EXPECT_EQ(lines[2 + 16 - 8][1], ' ');
}

TEST(Prhist, NoCountsNoChart) { EXPECT_TRUE(chart({0, 0, 0}).empty()); }

}  // namespace
}  // namespace tarvex
