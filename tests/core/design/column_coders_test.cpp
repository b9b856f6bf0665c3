// Column coders: factor blocks and Helmert contrasts, entry by entry.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "numerics/ainv_mtxs_type.hpp"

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

// A store with one basis matrix: 4 design points, then a 4 x 3 basis by
// points (spline layout: row u's values at s + (u-1)*3 + 1 ..), and the
// record-to-row map 2, 0, -1.
struct Basis {
  Ainv_mtxs store;
  Array2<std::int64_t> reg = Array2<std::int64_t>::sized(3, 1);
  Basis(std::vector<double> values, std::vector<std::int64_t> rows) {
    store.m = Array1<Ainv_mtx>::sized(1);
    store.mused = 1;
    store.m(1).ainv = Array1<double>::from(std::move(values));
    store.m(1).lainv = Array1<std::int64_t>::from(std::move(rows));
    reg(1, 1) = 1;
    reg(2, 1) = 4;
    reg(3, 1) = 16;
  }
  Entries code(std::int64_t code, std::int64_t size, std::int64_t link, std::int64_t record, std::int64_t level,
               std::int64_t& missing) {
    Error_handler errh;
    Design_mtx d;
    dmt_setup(errh, d, 1, 2);
    aixspl(errh, d, {.code = code, .size = size, .link = link, .basis_register = &reg, .n_bases = 1,
                     .known_matrices = &store, .record = record, .level = level, .offset = 20,
                     .missing_count = &missing});
    EXPECT_FALSE(errh.terminate);
    return entries_of(d);
  }
};

TEST(Aixspl, StoredBasisRows) {
  Basis b({1, 2, 3, 4, /* row 1 */ 0.5, 0.0, -0.5, /* row 2 */ 0.25, 0.0, 0.75, /* row 3 */ 1, 1, 1,
           /* row 4 */ -1e-37, 0, 2},
          {2, 0, -1});
  std::int64_t missing = 7;
  // Spline: all three values of row 2, zeros included, at columns 21..23.
  EXPECT_EQ(b.code(-3, 3, 1, 1, 0, missing), (Entries{{0.25, 21}, {0.0, 22}, {0.75, 23}}));
  EXPECT_EQ(missing, 0);
  // A record without a row codes nothing; -1 takes the caller's level.
  EXPECT_EQ(b.code(-3, 3, 1, 2, 0, missing), Entries{});
  EXPECT_EQ(b.code(-3, 3, 1, 3, 3, missing), (Entries{{1.0, 21}, {1.0, 22}, {1.0, 23}}));
  // A level through a map: 1.0 at the row.
  EXPECT_EQ(b.code(-5, 4, 1, 1, 0, missing), (Entries{{1.0, 22}}));
  // Links outside the register code nothing and report no missing value.
  for (const std::int64_t link : {0, 2, -1}) {
    missing = 5;
    EXPECT_EQ(b.code(-3, 3, link, 1, 0, missing), Entries{});
    EXPECT_EQ(missing, 0);
  }
  // Point-by-column layout (x at u + j*s): non-zero values only, missing counted.
  Basis p({0, 0, 0, 0, /* j=1 */ 1.5, -1e-37, 0.0, 2.0, /* j=2 */ 0.0, 3.0, 4.0, -1e-37}, {2, 0, 4});
  EXPECT_EQ(p.code(-7, 2, 1, 1, 0, missing), (Entries{{3.0, 22}}));
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(p.code(-24, 2, 1, 2, 0, missing), Entries{});  // a stored block needs a row
  EXPECT_EQ(p.code(-13, 2, 1, 3, 0, missing), (Entries{{2.0, 21}}));
  EXPECT_EQ(missing, 1);
  // Polynomial forms are read also for row 0, a stored block is not.
  EXPECT_EQ(p.code(-13, 2, 1, 2, 0, missing), (Entries{{2.0, 22}}));
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace tarvex
