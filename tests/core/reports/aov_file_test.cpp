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

// The marginality pattern with many terms: letters in groups of five, 250
// on the row's line and 250 per further write (20 groups to a line, the
// first indented by 25); the model codes two characters wide, 60 to a line.
// Every column is printed exactly once: the letters of each row read back,
// blanks removed, in column order n..1.
TEST(AovFile, ManyTermsGroupThePatternLettersInFives) {
  struct Case {
    i64 n;
    std::size_t row_lines;  // lines per row with degrees of freedom (520: 250 + 100 + 100 + 50 + 20)
  };
  for (const Case c : {Case{30, 1}, Case{260, 2}, Case{520, 5}}) {
    SCOPED_TRACE(c.n);
    const i64 n = c.n;
    Array1<std::string> names = Array1<std::string>::sized(n);
    Array1<i64> numdf = Array1<i64>::sized(n, 1);
    Array1<i64> codes = Array1<i64>::sized(n, 0);
    Array2<i64> P = Array2<i64>::sized(n, n, i64{0});
    for (i64 p = 1; p <= n; ++p) {
      names(p) = "t" + std::to_string(p);
      codes(p) = 1 + p % 26;
      for (i64 i = 1; i <= n; ++i) P(p, i) = (p + 2 * i) % 6;
    }
    numdf(2) = 0;  // a row with number, name and DF only
    const std::string file = testing::TempDir() + "aov_pattern_" + std::to_string(n) + ".aov";
    std::int32_t unit = 0;
    ASSERT_EQ(fu_open_new_unit(unit, {.file = file, .status = "replace", .form = "formatted"}), fu_ok);
    write_aov_pattern_section(unit, {.names = &names, .numdf = &numdf, .pattern = &P, .model_codes = &codes,
                                     .own_tests = true, .numerical = true});
    fu_close(unit);
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::size_t label_lines = static_cast<std::size_t>((n + 24) / 25);
    const std::size_t blank_lines = static_cast<std::size_t>((n + 4) / 5);
    const std::size_t code_lines = static_cast<std::size_t>((n + 59) / 60);
    ASSERT_EQ(lines.size(), 3 + label_lines + blank_lines + static_cast<std::size_t>(n - 1) * c.row_lines + 1 +
                                code_lines + 2 + 5 + 2);
    // Row 1 is position n; its letters follow the 24 characters of number,
    // name and DF.
    const std::size_t first = 3 + label_lines + 1;
    const std::string head = "  1 t" + std::to_string(n);
    ASSERT_TRUE(lines[first].starts_with(head)) << lines[first];
    std::string letters;
    std::string shown = lines[first].substr(24);
    for (std::size_t k = 1; k < c.row_lines; ++k) shown += lines[first + k];
    for (char ch : shown)
      if (ch != ' ') letters += ch;
    std::string expected;
    for (i64 i = n; i >= 1; --i) expected += ".I-*Cc"[(n + 2 * i) % 6];
    EXPECT_EQ(letters, expected);
    EXPECT_EQ(lines[first].substr(24, 12), " " + expected.substr(0, 5) + " " + expected.substr(5, 5));
    if (c.row_lines > 1) {
      EXPECT_EQ(lines[first + 1].substr(0, 31), std::string(25, ' ') + " " + expected.substr(250, 5));
    }
    // The model codes, two characters each after the 25-character lead.
    const std::size_t codes_at = lines.size() - 9 - code_lines;
    std::string lead = std::string(10, ' ') + " Model codes:  ";
    ASSERT_TRUE(lines[codes_at].starts_with(lead)) << lines[codes_at];
    std::string model;
    for (i64 p = n; p >= n - 2; --p) model += std::string(" ") + static_cast<char>('@' + 1 + p % 26);
    EXPECT_EQ(lines[codes_at].substr(lead.size(), 6), model);
    EXPECT_EQ(lines[codes_at].size(), lead.size() + 2 * static_cast<std::size_t>(std::min<i64>(n, 60)));
    EXPECT_EQ(lines.back(), std::string(13, ' ') + "numerical derivatives for computational reasons.");
  }
}

}  // namespace
}  // namespace tarvex
