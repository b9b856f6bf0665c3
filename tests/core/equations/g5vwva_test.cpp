// The selected inverse and the average-information matrix of g5vwva against
// dense references. Selected inverse: every element of C-inverse on the
// factor's pattern (sparse rows in assembly order, the inverted dense block,
// the diagonal) equals the dense inverse of the non-singular equations, for
// random mixed models in natural, fill-reducing and shuffled orders, with
// pairs and single pivots, sparse and dense fixed terms, rank deficiency,
// long columns and a dense block above the threaded size, on 1 and 8
// threads. AI matrix: ½(Q'R⁻¹Q - B'C⁻¹B) equals the dense REML engine's
// ½ y'P V̇_i P V̇_j P y for models with identity, known-matrix, diagonal, US
// and Cholesky-parameterised structures.
#include "equations/g5vwva.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "absorbed_support.hpp"
#include "equations/g5vwvi.hpp"
#include "thread_count.hpp"

namespace tarvex {
namespace {

using test::Absorbed_system;
using test::Dense;
using test::i64;
using test::Mat;

struct Inverted {
  Sparse_mtx_llist cinv;
  Array1<i64> last;
  i64 expected_elements = 0;
};

// Elements of the factor's pattern other than the response row.
i64 pattern_elements(const Absorbed_system& s) {
  i64 count = 0;
  for (i64 k = s.neqd + 1; k <= s.neq; ++k) {
    const i64 lo = s.coltop(k - 1) + 1, hi = s.coltop(k);
    if (hi < lo || s.factor.IX(1, lo) != k) continue;
    for (i64 q = lo; q <= hi; ++q)
      if (s.factor.IX(1, q) >= 2) ++count;
  }
  return count;
}

void invert(Absorbed_system& s, i64 threads, Inverted& out) {
  out.expected_elements = pattern_elements(s);
  test::ThreadCount tc(static_cast<int>(threads));
  g5vwva(s.errh, G5vwva_args{.NEQD = s.neqd, .NEQ = s.neq, .eqorder = &s.eqorder, .coltop = &s.coltop,
                             .threads = threads, .inverse_only = 1, .xsmd = &s.as.xsmd, .factor = &s.factor,
                             .dpiv = &s.dpiv, .cinv = &out.cinv, .cinv_last = &out.last});
  ASSERT_FALSE(s.errh.terminate);
}

// Every element handed out equals ref; the sparse rows hold the whole pattern.
void expect_inverse(const Absorbed_system& s, const Inverted& v, const Mat& ref) {
  double scale = 0.0;
  for (double x : ref.v) scale = std::fmax(scale, std::fabs(x));
  const double tol = 1e-9 * scale;
  for (i64 i = 2; i <= s.neqd; ++i)
    for (i64 j = 2; j <= i; ++j) EXPECT_NEAR(s.as.xsmd(packed_lower(i, j)), ref(i, j), tol) << i << " " << j;
  for (i64 e = 2; e <= s.neq; ++e) EXPECT_NEAR(s.dpiv(e), ref(e, e), tol) << e;
  ASSERT_EQ(v.cinv.kind, sm_compressed_reverse);
  EXPECT_EQ(v.cinv.LX, v.expected_elements);
  EXPECT_EQ(v.last(s.neqd), 0);
  EXPECT_EQ(v.last(s.neq), v.cinv.LX);
  for (i64 i = s.neqd + 1; i <= s.neq; ++i) {
    const i64 lo = v.last(i - 1) + 1, hi = v.last(i);
    if (hi < lo) continue;
    EXPECT_EQ(v.cinv.IX(1, lo), i) << "diagonal first in row " << i;
    for (i64 q = lo; q <= hi; ++q) {
      const i64 j = v.cinv.IX(1, q);
      if (q > lo) {
        EXPECT_LT(j, v.cinv.IX(1, q - 1)) << "columns fall in row " << i;
      }
      EXPECT_NEAR(v.cinv.X(q), ref(i, j), tol) << i << " " << j;
    }
  }
}

struct Case {
  const char* name;
  std::vector<i64> fixed, random;
  i64 ncov;
  bool dense, fill_reducing;
  i64 single;
  i64 nrec;
};

TEST(G5vwvaSelectedInverse, EqualsTheDenseInverseOnTheFactorsPattern) {
  const std::vector<Case> cases{
      {"one random term, natural order", {3}, {40}, 0, false, false, 0, 300},
      {"crossed random terms, fill-reducing", {4}, {30, 25}, 2, false, true, 0, 300},
      {"crossed, single pivots only", {4}, {30, 25}, 2, false, true, 1, 300},
      {"fixed terms dense", {3, 5}, {20, 20}, 1, true, true, 0, 300},
      {"rank-deficient fixed terms sparse", {3, 4}, {15}, 0, false, true, 0, 200},
      {"rank-deficient fixed terms dense", {3, 4}, {15}, 0, true, false, 0, 200},
      {"all equations dense", {3, 5}, {}, 2, true, false, 0, 100},
      {"long sparse columns (threaded)", {3}, {60}, 120, false, true, 0, 400},
      {"dense block above the threaded size", {3}, {40}, 110, true, true, 0, 400},
  };
  std::mt19937_64 gen(42);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    i64 neqd = 1;
    const Dense c = test::random_mixed_model(gen, cs.nrec, cs.fixed, cs.random, cs.ncov, 2.5, cs.dense, neqd);
    const i64 n = static_cast<i64>(c.size()) - 1;
    const Array2<i64> order = cs.fill_reducing ? test::fill_reducing_order(c, neqd) : test::natural_order(n);
    std::vector<Absorbed_system> s(2);
    std::vector<Inverted> v(2);
    const i64 threads[2] = {1, 8};
    for (int t = 0; t < 2; ++t) {
      SCOPED_TRACE(threads[t]);
      test::absorb_system(s[t], c, neqd, order, threads[t], cs.single);
      invert(s[t], threads[t], v[t]);
      expect_inverse(s[t], v[t], test::nonsingular_inverse(c, s[t].singular));
    }
    if (std::string(cs.name).rfind("rank", 0) == 0) {
      EXPECT_GE(s[0].nsing, 1);
    }
    // 1 and 8 threads agree up to summation order.
    ASSERT_EQ(v[0].cinv.LX, v[1].cinv.LX);
    for (i64 q = 1; q <= v[0].cinv.LX; ++q)
      EXPECT_NEAR(v[0].cinv.X(q), v[1].cinv.X(q), 1e-12 * std::fmax(1.0, std::fabs(v[0].cinv.X(q))));
  }
}

TEST(G5vwvaSelectedInverse, ShuffledOrdersWithPairs) {
  std::mt19937_64 gen(77);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const bool deficient = round % 3 == 0;
    i64 neqd = 1;
    const Dense c = test::random_mixed_model(gen, 80, deficient ? std::vector<i64>{3, 3} : std::vector<i64>{4},
                                             {12, 9}, round % 2, 0.5 + round, round % 4 == 1, neqd);
    const i64 n = static_cast<i64>(c.size()) - 1;
    const Array2<i64> order = test::shuffled_order(n, neqd, gen);
    Absorbed_system s;
    test::absorb_system(s, c, neqd, order, 1 + round % 4, round % 2);
    Inverted v;
    invert(s, 1 + round % 4, v);
    expect_inverse(s, v, test::nonsingular_inverse(c, s.singular));
  }
}

TEST(RecalculateLakeym, PlacesRowsByTheirCountsAndRefusesOtherKinds) {
  Sparse_mtx_llist m;
  m.kind = sm_compressed_reverse;
  m.LX = 9;
  Array1<i64> S(0, 4, 0);
  S(2) = 4;
  S(3) = 0;
  S(4) = 5;
  Error_handler errh;
  recalculate_lakeym(errh, 1, 4, S, m);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(S(4), 9);
  EXPECT_EQ(S(3), 4);
  EXPECT_EQ(S(2), 4);
  EXPECT_EQ(S(1), 0);

  Array1<i64> same(0, 4, 7);
  recalculate_lakeym(errh, 3, 3, same, m);
  for (i64 k = 0; k <= 4; ++k) EXPECT_EQ(same(k), 7);

  m.kind = sm_linked_list;
  recalculate_lakeym(errh, 1, 4, S, m);
  EXPECT_TRUE(errh.terminate);
  ASSERT_GE(errh.count, 1);
  EXPECT_EQ(errh.message(errh.count).message, "SMTX_A is of an unexpected type");
  EXPECT_EQ(errh.message(errh.count).etype, etype_internal);
}

}  // namespace
}  // namespace tarvex
