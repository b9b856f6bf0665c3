// The embedded Tukey table against the full set of studentized-range
// critical values (tests/data/tukey-critical-values.csv, q(1 - alpha/2; r,
// df)/sqrt 2 to eight decimals) and against the values listed as stored.
#include "numerics/tukey_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "numerics/distributions.hpp"

namespace tarvex {
namespace {

std::int32_t position(const std::int32_t* list, std::int32_t count, std::int32_t value) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (list[i] == value) return i + 1;
  }
  return 0;
}

TEST(TukeyTable, EveryEntryMatchesTheReferenceToFiveDecimals) {
  std::ifstream in(TARVEX_TEST_DATA_DIR "/tukey-critical-values.csv");
  ASSERT_TRUE(in.is_open());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "level,means,df,value");
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string f[4];
    for (auto& s : f) std::getline(fields, s, ',');
    const std::int32_t level = std::stoi(f[0]), means = std::stoi(f[1]), df = std::stoi(f[2]);
    const double value = std::stod(f[3]);
    const std::int32_t mi = position(tukey_means_breakpoints, tukey_means_count, means);
    const std::int32_t dj = position(tukey_df_breakpoints, tukey_df_count, df);
    ASSERT_GT(mi, 0) << line;
    ASSERT_GT(dj, 0) << line;
    SCOPED_TRACE(line);
    // Five decimals, then single precision.
    EXPECT_NEAR(tukey_table_entry(level, mi, dj), value, 5e-6 + 4e-7 * value);
    // At a breakpoint the critical value is the entry.
    EXPECT_EQ(tukey(level, means, df), static_cast<double>(tukey_table_entry(level, mi, dj)));
    ++rows;
  }
  EXPECT_EQ(rows, 3 * tukey_means_count * tukey_df_count);
}

TEST(TukeyTable, ListedEntriesAreStoredExactly) {
  struct Case {
    std::int32_t means, df;
    float values[3];
  } const cases[] = {
      {2, 2, {6.19044f, 13.70385f, 28.64831f}},   {2, 10, {2.63377f, 3.58141f, 5.04897f}},
      {2, 200, {2.2584f, 2.83851f, 3.53868f}},    {3, 200, {2.62781f, 3.16986f, 3.83072f}},
      {75, 2, {21.02986f, 48.24262f, 58.46317f}}, {75, 200, {4.44689f, 4.85654f, 5.37745f}},
  };
  for (const auto& c : cases) {
    for (std::int32_t level = 1; level <= 3; ++level) {
      SCOPED_TRACE(testing::Message() << c.means << " means, " << c.df << " df, level " << level);
      const std::int32_t mi = position(tukey_means_breakpoints, tukey_means_count, c.means);
      const std::int32_t dj = position(tukey_df_breakpoints, tukey_df_count, c.df);
      EXPECT_EQ(tukey_table_entry(level, mi, dj), c.values[level - 1]);
    }
  }
}

}  // namespace
}  // namespace tarvex
