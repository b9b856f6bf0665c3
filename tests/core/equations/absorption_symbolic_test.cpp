// The absorption's symbolic phase kept as a value between calls. A kept
// value refilled with the values of another iteration gives the factor
// (column by column), the pivots, the solutions, log|C| and the per-term
// sums of a fresh build exactly, and is left as it was; an invalidated
// value is built again for a new order exactly as a fresh one; a build of
// three or more equations leaves the value valid, the small route and an
// absorption that moved equations do not, and the repeated pass builds it.
#include "equations/absorption_symbolic.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "absorbed_support.hpp"
#include "equations/g5vxxail.hpp"

namespace tarvex {
namespace {

using test::Dense;
using test::i64;

struct Absorption_run {
  Error_handler errh;
  test::Assembled as;
  Sparse_mtx_llist factor;
  Array2<i64> eqorder;
  Array1<i64> coltop;
  Array1<double> dpiv, termss, sol;
  Array1<i64> termdf;
  i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
  double logdet = 0.0;
  i64 neq = 0, neqd = 1;
};

// Absorbs c in the given order with the caller's symbolic value.
void absorb(Absorption_run& r, Absorption_symbolic& symbolic, const Dense& c, i64 neqd, const Array2<i64>& order,
            i64 iteration, i64 single = 0) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  r.neq = n;
  r.neqd = neqd;
  r.as = test::assemble(c, neqd);
  r.eqorder = Array2<i64>::sized(2, n);
  for (i64 p = 1; p <= n; ++p) {
    r.eqorder(2, p) = order(2, p);
    r.eqorder(1, p) = 1;
  }
  r.coltop.allocate(1, n, 0);
  r.dpiv.allocate(1, n, 0.0);
  r.sol.allocate(1, n, 0.0);
  r.termss.allocate(1, 1, 0.0);
  r.termdf.allocate(1, 1, 0);
  g5vxxail(r.errh, G5vxxail_args{.NEQD = neqd, .NEQ = n, .nterm = 1, .iteration = iteration, .AIOPT61 = single,
                                 .xsmd = &r.as.xsmd, .store = &r.as.store, .factor = &r.factor,
                                 .symbolic = &symbolic, .eqorder = &r.eqorder, .coltop = &r.coltop, .dpiv = &r.dpiv,
                                 .AIOPT40 = &r.aiopt40, .nlagr = &r.nlagr, .logdet = &r.logdet,
                                 .termss = &r.termss, .termdf = &r.termdf, .nsing = &r.nsing, .sol = &r.sol,
                                 .status = &r.status});
}

using Column = std::vector<std::pair<i64, double>>;

// Factor column of sparse position p: the slots above the top of p-1 up to
// the top of p (where they sit depends on the pattern's size, not the column).
Column factor_column(const Absorption_run& r, i64 p) {
  Column out;
  for (i64 k = r.coltop(p); k > r.coltop(p - 1); --k) out.emplace_back(r.factor.IX(1, k), r.factor.X(k));
  return out;
}

std::vector<i64> starts(const Absorption_symbolic& s, i64 neq) {
  std::vector<i64> out;
  for (i64 p = 0; p <= neq; ++p) out.push_back(s.colstart(p));
  return out;
}

std::vector<i64> rows(const Absorption_symbolic& s) {
  std::vector<i64> out;
  s.patrows.each_value(0, s.patrows.size(), [&](i64, i64 row) { out.push_back(row); });
  return out;
}

// Same numbers, bit for bit.
void expect_same_absorption(const Absorption_run& a, const Absorption_run& b) {
  ASSERT_FALSE(a.errh.terminate);
  ASSERT_FALSE(b.errh.terminate);
  ASSERT_EQ(a.nlagr, 0);
  ASSERT_EQ(b.nlagr, 0);
  EXPECT_EQ(a.as.xsmd(1), b.as.xsmd(1));
  EXPECT_EQ(a.logdet, b.logdet);
  EXPECT_EQ(a.nsing, b.nsing);
  EXPECT_EQ(a.termss(1), b.termss(1));
  EXPECT_EQ(a.termdf(1), b.termdf(1));
  for (i64 p = 1; p <= a.neq; ++p) {
    EXPECT_EQ(a.eqorder(2, p), b.eqorder(2, p)) << p;
    EXPECT_EQ(a.dpiv(p), b.dpiv(p)) << p;
    EXPECT_EQ(a.sol(p), b.sol(p)) << p;
  }
  for (i64 p = a.neqd + 1; p <= a.neq; ++p) EXPECT_EQ(factor_column(a, p), factor_column(b, p)) << p;
}

// The same shape with other values: D C D for a positive diagonal D.
Dense rescaled(const Dense& c) {
  Dense d = c;
  const i64 n = static_cast<i64>(c.size()) - 1;
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= n; ++j)
      d[i][j] = c[i][j] * (1.0 + 0.05 * static_cast<double>(i % 7)) * (1.0 + 0.05 * static_cast<double>(j % 7));
  return d;
}

TEST(AbsorptionSymbolic, KeptValueGivesTheFactorOfAFreshBuild) {
  std::mt19937_64 gen(21);
  i64 neqd = 1;
  const Dense c1 = test::random_mixed_model(gen, 300, {3, 4}, {25, 12}, 1, 1.5, false, neqd);
  const Dense c2 = rescaled(c1);
  const i64 n = static_cast<i64>(c1.size()) - 1;
  const Array2<i64> order = test::fill_reducing_order(c1, neqd);

  Absorption_symbolic kept;
  EXPECT_FALSE(kept.valid);
  Absorption_run first;
  absorb(first, kept, c1, neqd, order, 2);
  ASSERT_FALSE(first.errh.terminate);
  ASSERT_TRUE(kept.valid);
  const std::vector<i64> built_starts = starts(kept, n), built_rows = rows(kept);

  Absorption_run refilled;
  absorb(refilled, kept, c2, neqd, order, 2);
  EXPECT_TRUE(kept.valid);
  EXPECT_EQ(starts(kept, n), built_starts);
  EXPECT_EQ(rows(kept), built_rows);

  Absorption_symbolic fresh;
  Absorption_run built;
  absorb(built, fresh, c2, neqd, order, 2);
  EXPECT_TRUE(fresh.valid);
  EXPECT_EQ(starts(fresh, n), built_starts);
  EXPECT_EQ(rows(fresh), built_rows);
  expect_same_absorption(refilled, built);
  EXPECT_GT(built.nsing, 0);  // the aliased level of the second factor
}

TEST(AbsorptionSymbolic, InvalidatedValueIsBuiltAgainForTheNewOrder) {
  std::mt19937_64 gen(22);
  i64 neqd = 1;
  const Dense c = test::random_mixed_model(gen, 200, {3}, {30, 8}, 0, 2.0, false, neqd);
  const i64 n = static_cast<i64>(c.size()) - 1;
  const Array2<i64> reducing = test::fill_reducing_order(c, neqd);
  const Array2<i64> shuffled = test::shuffled_order(n, neqd, gen);

  Absorption_symbolic kept;
  Absorption_run before;
  absorb(before, kept, c, neqd, reducing, 2);
  ASSERT_FALSE(before.errh.terminate);
  ASSERT_TRUE(kept.valid);
  const std::vector<i64> old_rows = rows(kept);

  kept.invalidate();
  EXPECT_FALSE(kept.valid);
  Absorption_run after;
  absorb(after, kept, c, neqd, shuffled, 2);
  EXPECT_TRUE(kept.valid);
  EXPECT_NE(rows(kept), old_rows);  // the structure of the new order, not the old one

  Absorption_symbolic fresh;
  Absorption_run built;
  absorb(built, fresh, c, neqd, shuffled, 2);
  EXPECT_EQ(starts(kept, n), starts(fresh, n));
  EXPECT_EQ(rows(kept), rows(fresh));
  expect_same_absorption(after, built);
}

TEST(AbsorptionSymbolic, SmallRouteAndMovedEquationsLeaveItInvalid) {
  {
    SCOPED_TRACE("two equations");
    Dense c = test::dense_zero(2);
    c[1][1] = 3;
    c[2][1] = c[1][2] = 1;
    c[2][2] = 2;
    Absorption_symbolic s;
    Absorption_run r;
    absorb(r, s, c, 1, test::natural_order(2), 1);
    ASSERT_FALSE(r.errh.terminate);
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(r.sol(2), 0.5);
  }
  {
    SCOPED_TRACE("zero pivot rescued in iteration 1");
    // After eliminating 4 the pivot of 3 is 2 - 2*2/2 = 0 while row 2 still
    // couples to it: the rescue moves equations.
    const i64 n = 4;
    Dense c = test::dense_zero(n);
    const double vals[5][5] = {{0}, {0, 9, 1, 1, 2}, {0, 1, 3, 1, 0}, {0, 1, 1, 2, 2}, {0, 2, 0, 2, 2}};
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) c[i][j] = vals[i][j];
    Absorption_symbolic s;
    Absorption_run r;
    absorb(r, s, c, 1, test::natural_order(n), 1, 1);
    ASSERT_FALSE(r.errh.terminate);
    ASSERT_EQ(r.nlagr, 1);
    EXPECT_FALSE(s.valid);
    // The repeated pass, in the order the absorption left, builds it again.
    Array2<i64> moved = test::natural_order(n);
    for (i64 p = 1; p <= n; ++p) moved(2, p) = r.eqorder(2, p);
    Absorption_run again;
    again.nlagr = r.nlagr;  // held, as the iteration does: no second pre-pass
    absorb(again, s, c, 1, moved, 1, 1);
    ASSERT_FALSE(again.errh.terminate);
    ASSERT_EQ(again.nlagr, 0);
    EXPECT_TRUE(s.valid);
  }
}

}  // namespace
}  // namespace tarvex
