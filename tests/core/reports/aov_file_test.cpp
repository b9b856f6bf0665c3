// The numerator-DF section of the analysis-of-variance file with more than
// 25 terms: labels and rows continue on lines of 25 values.
#include "reports/aov_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "file_units.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

std::string i3_run(i64 from, i64 to) {
  std::string s;
  for (i64 v = from; v >= to; --v) {
    const std::string t = std::to_string(v);
    s += std::string(3 - t.size(), ' ') + t;
  }
  return s;
}

TEST(AovFile, ThirtyTermsContinueTheirLabelsAndRows) {
  const i64 m = 30;
  Array1<std::string> names = Array1<std::string>::sized(m);
  for (i64 k = 1; k <= m; ++k) names(k) = "term" + std::to_string(m + 1 - k);
  // T(i, j) = 100 - i (distinct, 2 digits), only i <= j is written.
  Array2<i64> T = Array2<i64>::sized(m, m, i64{0});
  for (i64 j = 1; j <= m; ++j)
    for (i64 i = 1; i <= j; ++i) T(i, j) = 100 - i;
  const std::string file = testing::TempDir() + "aov_thirty.aov";
  std::int32_t unit = 0;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = file, .status = "replace", .form = "formatted"}), fu_ok);
  write_aov_numdf_section(unit, m, names, T);
  fu_close(unit);
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // 7 header lines, 30 rows and one continuation for each of the 5 rows longer than 25.
  ASSERT_EQ(lines.size(), 7u + 30u + 5u);
  EXPECT_EQ(lines[5], "  Source" + std::string(17, ' ') + i3_run(30, 6));
  EXPECT_EQ(lines[6], std::string(28, ' ') + i3_run(5, 1));
  // Block 27 (label 4, model term 4): 25 values, then 2 on a continuation.
  std::string row;
  for (i64 i = 1; i <= 25; ++i) row += std::to_string(100 - i).insert(0, 1, ' ');
  std::size_t at = 0;
  for (std::size_t k = 7; k < lines.size(); ++k)
    if (lines[k].starts_with("  4 term4 ")) at = k;
  ASSERT_GT(at, 0u);
  EXPECT_EQ(lines[at], "  4 term4" + std::string(15, ' ') + " " + row);
  EXPECT_EQ(lines[at + 1], std::string(25, ' ') + " 74 73");
}

}  // namespace
}  // namespace tarvex
