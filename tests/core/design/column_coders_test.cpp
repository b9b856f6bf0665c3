// Column coders: factor blocks and Helmert contrasts, entry by entry.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "design/design.hpp"

namespace tarvex {
namespace {

using Entries = std::vector<std::pair<double, std::int64_t>>;

Entries entries_of(const Design_mtx& d) {
  Entries e;
  for (std::int64_t i = 1; i <= d.nentries; ++i) e.emplace_back(d.values(i), d.columns(i));
  return e;
}

struct Fac_case {
  const char* name;
  std::int64_t n, k, p, s;
  double v;
  Entries expected;
};

TEST(Aixfac, BlocksAndLevels) {
  const std::vector<Fac_case> cases = {
      {"level in block", 1, -1, 2, 4, 1.0, {{1.0, 12}}},
      {"level above block", 1, -1, 5, 4, 1.0, {{-1.0, 11}, {-1.0, 12}, {-1.0, 13}, {-1.0, 14}}},
      {"level zero", 1, -1, 0, 4, 1.0, {}},
      {"negative level", 1, -1, -3, 4, 1.0, {}},
      {"zero value", 1, -1, 2, 4, 0.0, {}},
      {"k negative not -n", 2, -1, 2, 4, 1.0, {}},
      {"last block", 3, 3, 2, 4, 2.0, {{2.0, 20}}},
      {"last block above", 2, 5, 9, 2, 1.0, {{-1.0, 13}, {-1.0, 14}}},
      {"k below n: level", 3, 2, 3, 4, 1.0, {{-1.0, 13}, {-1.0, 17}}},
      {"k below n: above", 3, 2, 5, 2, 1.5, {{1.5, 11}, {1.5, 12}, {1.5, 13}, {1.5, 14}}},
  };
  for (const Fac_case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Design_mtx d;
    dmt_setup(errh, d, 1, 2);
    aixfac(errh, d, c.n, c.k, c.p, c.s, c.v, 10);
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(entries_of(d), c.expected);
  }
}

TEST(Aihelm, MatchesHelmertContrasts) {
  // Rows of contr.helmert(4) as printed by R 4.x (levels by columns).
  const double helmert4[4][3] = {{-1, -1, -1}, {1, -1, -1}, {0, 2, -1}, {0, 0, 3}};
  for (std::int64_t level = 1; level <= 4; ++level) {
    SCOPED_TRACE(level);
    Error_handler errh;
    Design_mtx d;
    dmt_setup(errh, d, 1, 2);
    aihelm(errh, d, level, 3, 1.0, 0);
    double row[3] = {0, 0, 0};
    for (std::int64_t i = 1; i <= d.nentries; ++i) {
      ASSERT_GE(d.columns(i), 1);
      ASSERT_LE(d.columns(i), 3);
      EXPECT_NE(d.values(i), 0.0);  // no explicit zeros
      row[d.columns(i) - 1] += d.values(i);
    }
    for (int j = 0; j < 3; ++j) EXPECT_EQ(row[j], helmert4[level - 1][j]) << j;
  }
  Error_handler errh;
  Design_mtx d;
  dmt_setup(errh, d, 1, 2);
  aihelm(errh, d, 0, 3, 1.0, 0);
  aihelm(errh, d, 2, 3, 0.0, 0);
  EXPECT_EQ(d.nentries, 0);
  aihelm(errh, d, 3, 3, 2.0, 5);  // scaled by the value, shifted by the offset
  EXPECT_EQ(entries_of(d), (Entries{{4.0, 7}, {-2.0, 8}}));
}

}  // namespace
}  // namespace tarvex
