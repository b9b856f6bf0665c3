// Symbolic structure of the absorption: columns by position with the
// response row first and the diagonal last, fill merged into the parent with
// value 0, rows of equations outside the model not propagated, one-entry
// columns of untouched equations, the criteria, the small route, every
// column start written (none before the first sparse position), and the
// refill of a kept structure (same values as a fresh build; a value without
// a slot asks for a new build), and a structure built across several blocks
// of rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "equations/absorption_internal.hpp"
#include "mme_test_support.hpp"

namespace tarvex {
namespace {

using test::Dense;
using test::i64;

struct Built {
  test::Assembled as;
  Sparse_mtx_llist pattern;
  Array1<i64> colstart;
  Array1<double> dpiv;
  Array2<i64> eqorder;
  Error_handler errh;
  absorb::Structure_io io() {
    return absorb::Structure_io{.store = &as.store, .pattern = &pattern, .neqd = neqd(), .neq = n(),
                                .colstart = &colstart, .dpiv = &dpiv, .tol = 1e-8, .eqorder = &eqorder};
  }
  i64 n() const { return eqorder.columns(); }
  i64 neqd_ = 1;
  i64 neqd() const { return neqd_; }
  std::vector<std::pair<i64, double>> column(i64 p) const {
    std::vector<std::pair<i64, double>> out;
    for (i64 k = colstart(p - 1); k < colstart(p); ++k) out.emplace_back(pattern.IX(1, k), pattern.X(k));
    return out;
  }
};

void setup(Built& b, const Dense& c, i64 neqd, const std::vector<i64>& terms) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  b.neqd_ = neqd;
  b.as = test::assemble(c, neqd);
  b.colstart.allocate(0, n, -7);  // what the builders must overwrite
  b.dpiv.allocate(1, n, 0.0);
  b.eqorder = test::natural_order(n);
  for (i64 e = 1; e <= n; ++e) b.eqorder(1, e) = terms[static_cast<std::size_t>(e)];
}

using Col = std::vector<std::pair<i64, double>>;

TEST(Symabsf, FillGoesToTheParentAndUntouchedColumnsHoldTheirHead) {
  // Equation 6 couples to 2 and 3; equation 5 is untouched.
  const i64 n = 6;
  Dense c = test::dense_zero(n);
  c[1][1] = 9;
  for (i64 i : {2, 3, 4, 6}) {
    c[i][i] = 4;
    c[i][1] = c[1][i] = 1;
  }
  c[6][2] = c[2][6] = 0.5;
  c[6][3] = c[3][6] = 0.25;
  c[4][3] = c[3][4] = 0.125;
  Built b;
  setup(b, c, 1, {0, 0, 1, 1, 1, 1, 1});
  absorb::symabsf(b.errh, b.io());
  ASSERT_FALSE(b.errh.terminate);
  EXPECT_EQ(b.colstart(0), 0);
  EXPECT_EQ(b.colstart(1), 1);
  EXPECT_EQ(b.column(6), (Col{{1, 1.0}, {2, 0.5}, {3, 0.25}, {6, 4.0}}));
  EXPECT_EQ(b.column(5), (Col{{1, 0.0}}));
  EXPECT_EQ(b.column(4), (Col{{1, 1.0}, {3, 0.125}, {4, 4.0}}));
  EXPECT_EQ(b.column(3), (Col{{1, 1.0}, {2, 0.0}, {3, 4.0}}));  // fill (2, 3)
  EXPECT_EQ(b.column(2), (Col{{1, 1.0}, {2, 4.0}}));
  // The end marker closes the last column and is counted, as a refill
  // counts it: a refill then writes into the same storage.
  EXPECT_EQ(b.colstart(n), b.pattern.LX);
  EXPECT_EQ(b.pattern.SIZE, b.pattern.LX);
  EXPECT_EQ(b.pattern.IX(1, b.pattern.LX), n + 1);
  EXPECT_EQ(b.dpiv(6), 4.0 * 1e-8);

  // Equation 2 outside the model (term 0): its row is not propagated.
  Built z;
  setup(z, c, 1, {0, 0, 0, 1, 1, 1, 1});
  absorb::symabsf(z.errh, z.io());
  EXPECT_EQ(z.column(3), (Col{{1, 1.0}, {3, 4.0}}));
}

TEST(Symabsf, RefillReproducesAFreshBuildAndDropsValuesWithoutASlot) {
  std::mt19937_64 gen(2);
  const i64 n = 40;
  Dense c = test::dense_zero(n);
  c[1][1] = 50;
  std::uniform_int_distribution<i64> u(2, n);
  for (i64 i = 2; i <= n; ++i) {
    c[i][i] = 6;
    c[i][1] = c[1][i] = 0.5 * static_cast<double>(i);
  }
  for (int k = 0; k < 60; ++k) {
    const i64 i = u(gen), j = u(gen);
    if (i != j) c[i][j] = c[j][i] = -0.5;
  }
  std::vector<i64> terms(static_cast<std::size_t>(n + 1), 1);
  terms[1] = 0;
  Built fresh;
  setup(fresh, c, 1, terms);
  absorb::symabsf(fresh.errh, fresh.io());
  Absorption_symbolic kept;
  kept.colstart = fresh.colstart;
  kept.patrows.assign(fresh.pattern.LX, [&](i64 t) { return static_cast<std::int32_t>(fresh.pattern.IX(1, t + 1)); });

  Built again;
  setup(again, c, 1, terms);
  again.colstart = fresh.colstart;
  EXPECT_TRUE(absorb::value_scatter(again.errh, again.io(), kept));
  ASSERT_FALSE(again.errh.terminate);
  EXPECT_EQ(again.errh.count, 0);
  for (i64 p = 2; p <= n; ++p) {
    EXPECT_EQ(again.column(p), fresh.column(p)) << p;
    EXPECT_EQ(again.dpiv(p), fresh.dpiv(p));
  }
  // Refilled in place, the built pattern keeps its storage and its size.
  {
    Built inplace;
    setup(inplace, c, 1, terms);
    absorb::symabsf(inplace.errh, inplace.io());
    const i64 size = inplace.pattern.SIZE, lx = inplace.pattern.LX;
    const Spmt_index* ix = inplace.pattern.IX.data();
    const double* x = inplace.pattern.X.data();
    Absorption_symbolic own;
    own.colstart = inplace.colstart;
    own.patrows.assign(lx, [&](i64 t) { return static_cast<std::int32_t>(inplace.pattern.IX(1, t + 1)); });
    EXPECT_TRUE(absorb::value_scatter(inplace.errh, inplace.io(), own));
    ASSERT_FALSE(inplace.errh.terminate);
    EXPECT_EQ(inplace.pattern.SIZE, size);
    EXPECT_EQ(inplace.pattern.LX, lx);
    EXPECT_EQ(inplace.pattern.IX.data(), ix);
    EXPECT_EQ(inplace.pattern.X.data(), x);
    for (i64 p = 2; p <= n; ++p) EXPECT_EQ(inplace.column(p), fresh.column(p)) << p;
  }
  // A coupling that the kept structure lacks is not dropped: the scatter
  // says that the structure must be built again, without a message.
  i64 a = 0, b = 0;
  for (i64 i = 3; i <= n && a == 0; ++i)
    for (i64 j = 2; j < i; ++j) {
      bool present = false;
      for (auto [r, v] : fresh.column(i)) present = present || r == j;
      if (!present) {
        a = i;
        b = j;
        break;
      }
    }
  ASSERT_GT(a, 0);
  Dense d = c;
  d[a][b] = d[b][a] = 0.75;
  Built extra;
  setup(extra, d, 1, terms);
  extra.colstart = fresh.colstart;
  EXPECT_FALSE(absorb::value_scatter(extra.errh, extra.io(), kept));
  EXPECT_EQ(extra.errh.count, 0);
}

// The structure against boolean elimination done here: on random systems
// (a hub coupled to many equations gives a parent many children, and a
// shuffled order maps equations to other positions), every column holds
// its head, the rows that eliminating the later positions leaves non-zero
// (the store's value, or 0 for fill) and its diagonal.
TEST(Symabsf, ColumnsHoldTheFillOfEliminatingEveryLaterPosition) {
  struct Case {
    unsigned seed;
    i64 n, couplings, hubs;
  };
  for (const Case cs : {Case{3, 30, 25, 0}, Case{4, 60, 40, 2}, Case{5, 80, 150, 3}, Case{6, 120, 90, 6}}) {
    SCOPED_TRACE(testing::Message() << "seed " << cs.seed << " n " << cs.n);
    std::mt19937_64 gen(cs.seed);
    const i64 n = cs.n;
    Dense c = test::dense_zero(n);
    c[1][1] = 1000;
    std::uniform_int_distribution<i64> u(2, n);
    for (i64 i = 2; i <= n; ++i) {
      c[i][i] = 5.0 + static_cast<double>(i % 7);
      c[i][1] = c[1][i] = 0.25 * static_cast<double>(i);
    }
    for (i64 k = 0; k < cs.couplings; ++k) {
      const i64 i = u(gen), j = u(gen);
      if (i != j) c[i][j] = c[j][i] = -0.5 - 0.001 * static_cast<double>(k);
    }
    for (i64 h = 0; h < cs.hubs; ++h) {
      const i64 hub = u(gen);
      for (i64 j = 2; j <= n; ++j)
        if (j != hub && gen() % 3 == 0) c[hub][j] = c[j][hub] = 0.125;
    }
    std::vector<i64> terms(static_cast<std::size_t>(n + 1), 1);
    terms[1] = 0;
    Built b;
    setup(b, c, 1, terms);
    std::vector<i64> eqs;
    for (i64 e = 2; e <= n; ++e) eqs.push_back(e);
    std::shuffle(eqs.begin(), eqs.end(), gen);
    for (i64 p = 2; p <= n; ++p) b.eqorder(2, p) = eqs[static_cast<std::size_t>(p - 2)];
    absorb::symabsf(b.errh, b.io());
    ASSERT_FALSE(b.errh.terminate);

    auto eq = [&](i64 p) { return b.eqorder(2, p); };
    std::vector<std::set<i64>> lower(static_cast<std::size_t>(n + 1));
    for (i64 p = 2; p <= n; ++p)
      for (i64 q = 2; q < p; ++q)
        if (c[eq(p)][eq(q)] != 0.0) lower[static_cast<std::size_t>(p)].insert(q);
    for (i64 p = n; p > 1; --p) {
      const std::vector<i64> rows(lower[static_cast<std::size_t>(p)].begin(), lower[static_cast<std::size_t>(p)].end());
      for (std::size_t x = 0; x < rows.size(); ++x)
        for (std::size_t y = x + 1; y < rows.size(); ++y) lower[static_cast<std::size_t>(rows[y])].insert(rows[x]);
    }
    for (i64 p = 2; p <= n; ++p) {
      Col want{{1, c[eq(p)][1]}};
      for (i64 q : lower[static_cast<std::size_t>(p)]) want.emplace_back(q, c[eq(p)][eq(q)]);
      want.emplace_back(p, c[eq(p)][eq(p)]);
      EXPECT_EQ(b.column(p), want) << "column " << p;
      EXPECT_EQ(b.dpiv(p), c[eq(p)][eq(p)] * 1e-8);
    }
  }
}

// A structure of more slots than the first blocks of rows that the build
// lays out (a banded system in its natural order, whose fill stays inside
// the band): columns written from several blocks, each given back as the
// columns after it are written, hold the same rows and values as the
// elimination's fill computed here, slot for slot.
TEST(Symabsf, ColumnsBuiltAcrossSeveralBlocksOfRows) {
  const i64 n = 2000, band = 60;
  std::mt19937_64 gen(11);
  Dense c = test::dense_zero(n);
  c[1][1] = 1000;
  for (i64 i = 2; i <= n; ++i) {
    c[i][i] = 200.0 + static_cast<double>(i % 5);
    c[i][1] = c[1][i] = 0.5;
    for (i64 j = std::max<i64>(2, i - band); j < i; ++j)
      if (j == i - 1 || gen() % 5 < 3) c[i][j] = c[j][i] = -0.25 - 1e-4 * static_cast<double>((i + j) % 97);
  }
  std::vector<i64> terms(static_cast<std::size_t>(n + 1), 1);
  terms[1] = 0;
  Built b;
  setup(b, c, 1, terms);
  absorb::symabsf(b.errh, b.io());
  ASSERT_FALSE(b.errh.terminate);
  // below[p][q]: row q < p is in column p once every later position is
  // eliminated (a bit map per column, inside the band).
  std::vector<std::vector<char>> below(static_cast<std::size_t>(n + 1), std::vector<char>(static_cast<std::size_t>(n + 1), 0));
  for (i64 p = 2; p <= n; ++p)
    for (i64 q = 2; q < p; ++q) below[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)] = c[p][q] != 0.0;
  i64 slots = 0;
  for (i64 p = n; p > 1; --p) {
    std::vector<i64> rows;
    for (i64 q = 2; q < p; ++q)
      if (below[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)]) rows.push_back(q);
    for (std::size_t x = 0; x < rows.size(); ++x)
      for (std::size_t y = x + 1; y < rows.size(); ++y)
        below[static_cast<std::size_t>(rows[y])][static_cast<std::size_t>(rows[x])] = 1;
    slots += static_cast<i64>(rows.size()) + 2;
  }
  ASSERT_GT(slots, i64{1} << 16) << "the case must outgrow the first block of rows";
  for (i64 p = 2; p <= n; ++p) {
    Col want{{1, c[p][1]}};
    for (i64 q = 2; q < p; ++q)
      if (below[static_cast<std::size_t>(p)][static_cast<std::size_t>(q)]) want.emplace_back(q, c[p][q]);
    want.emplace_back(p, c[p][p]);
    ASSERT_EQ(b.column(p), want) << "column " << p;
    EXPECT_EQ(b.dpiv(p), c[p][p] * 1e-8);
  }
  EXPECT_EQ(b.colstart(n), slots + 1);
  EXPECT_EQ(b.pattern.IX(1, b.colstart(n)), n + 1);
}

TEST(Symabsf, SmallRouteRebuildsEveryCall) {
  const i64 n = 2;
  Dense c = test::dense_zero(n);
  c[1][1] = 3;
  c[2][1] = c[1][2] = 1;
  c[2][2] = 2;
  Built b;
  setup(b, c, 1, {0, 0, 1});
  absorb::startkeya(b.errh, b.io());
  ASSERT_FALSE(b.errh.terminate);
  EXPECT_EQ(b.column(2), (Col{{1, 1.0}, {2, 2.0}}));
  EXPECT_EQ(b.colstart(0), 0);
  EXPECT_EQ(b.colstart(1), 1);
  EXPECT_EQ(b.pattern.IX(1, b.colstart(n)), n + 1);
  EXPECT_EQ(b.dpiv(2), 2e-8);
}

}  // namespace
}  // namespace tarvex
