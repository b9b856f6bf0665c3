// The dense supernode against a plain last-to-first elimination written
// here (the rows it eliminates keep their values at pivot time, the rows left
// carry the whole run's update), its run limits (80 positions, bound <= a+1,
// the signed stop of the absorption and the magnitude test of the dense
// inverse, a negative term number), the same values on 1 and 8 threads; the
// blocked back pass against a LAPACK inverse (first column 1 and 2, panels
// gathered or not, a limit inside the block, a singular row ending a block)
// and getqr's gathered columns.
#include "numerics/dense_supernode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/numerics/lapack_reference.hpp"
#include "numerics/smidense.hpp"
#include "thread_count.hpp"

namespace tarvex {
namespace {

using namespace testing_dense;

// Eliminates p, p-1, ..., bound+1 one pivot at a time (row p as given).
Dense eliminate(Dense a, i64 p, i64 bound) {
  for (i64 k = p; k > bound; --k) {
    const double d = a(k, k);
    for (i64 i = 1; i < k; ++i)
      for (i64 j = 1; j <= i; ++j) a(i, j) -= a(k, i) * a(k, j) / d;
  }
  return a;
}

struct NodeRun {
  Array1<double> a, dpiv;
  double logdet = 0.0;
  i64 nneg = 0, bound = -1;
  Error_handler errh;
};

NodeRun run_node(const Dense& m, i64 p, i64 lowest, const Array2<i64>* eqorder, int threads) {
  test::ThreadCount tc(threads);
  NodeRun r;
  r.a = to_packed(m);
  r.dpiv.allocate(1, m.n, 0.0);
  for (i64 j = 1; j <= m.n; ++j) r.dpiv(j) = std::max(std::fabs(m(j, j)) * 1e-8, 1e-8);
  dsminodeabs(r.errh, Dsminodeabs_args{.p = p, .rp = 1.0 / m(p, p), .lowest = lowest, .eqorder = eqorder,
                                       .threads = threads, .a = &r.a, .dpiv = &r.dpiv, .logdet = &r.logdet,
                                       .nneg = &r.nneg, .bound = &r.bound});
  return r;
}

void expect_eliminated(const NodeRun& r, const Dense& m, i64 p) {
  ASSERT_FALSE(r.errh.terminate);
  const Dense ref = eliminate(m, p, r.bound);
  const double scale = max_abs(m);
  double ld = 0.0;
  for (i64 i = 1; i <= p; ++i)
    for (i64 j = 1; j <= i; ++j)
      ASSERT_NEAR(r.a(i * (i - 1) / 2 + j), ref(i, j), 1e-11 * scale) << i << " " << j;
  for (i64 k = p - 1; k > r.bound; --k) {
    EXPECT_NEAR(r.dpiv(k), 1.0 / ref(k, k), 1e-12 * std::fabs(1.0 / ref(k, k))) << k;
    ld += std::log(std::fabs(ref(k, k)));
  }
  EXPECT_NEAR(r.logdet, ld, 1e-10 * std::max(1.0, std::fabs(ld)));
}

TEST(Dsminodeabs, RunsMatchThePlainEliminationOnOneAndEightThreads) {
  struct Case {
    const char* name;
    i64 n, p, lowest, bound;
  };
  const Case cases[] = {
      {"80 positions from 300: bound p-80, leading pairs and blocks", 300, 300, 1, 220},
      {"run below the top row", 300, 250, 1, 170},
      {"bound <= a+1: pairs only", 90, 90, 1, 10},
      {"odd leading count: row 1 alone", 89, 89, 1, 9},
      {"every row down to the lowest allowed", 50, 50, 2, 1},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::mt19937_64 rng(static_cast<std::uint64_t>(cs.n * 7 + cs.p));
    const Dense m = random_positive_definite(cs.n, rng);
    std::vector<Array1<double>> results;
    for (int threads : {1, 8}) {
      SCOPED_TRACE(threads);
      NodeRun r = run_node(m, cs.p, cs.lowest, nullptr, threads);
      EXPECT_EQ(r.bound, cs.bound);
      EXPECT_EQ(r.nneg, 0);
      expect_eliminated(r, m, cs.p);
      results.push_back(r.a);
    }
    for (i64 e = 1; e <= results[0].size(); ++e) ASSERT_EQ(results[0](e), results[1](e)) << e;
  }
}

TEST(Dsminodeabs, StopRulesOfTheAbsorptionAndOfTheDenseInverse) {
  std::mt19937_64 rng(11);
  const i64 n = 120;
  Dense m = random_positive_definite(n, rng);
  // Row 110 turns strongly negative: its updated pivot is below zero.
  m(110, 110) = -8.0;
  Array2<i64> eqorder = Array2<i64>::sized(2, n);
  for (i64 e = 1; e <= n; ++e) {
    eqorder(2, e) = e;
    eqorder(1, e) = 1;
  }
  // The absorption stops at the negative pivot and leaves it to the caller.
  NodeRun absorbed = run_node(m, n, 2, &eqorder, 1);
  EXPECT_EQ(absorbed.bound, 110);
  EXPECT_EQ(absorbed.nneg, 0);
  expect_eliminated(absorbed, m, n);
  // The dense inverse accepts it (its magnitude passes) and counts it.
  NodeRun inverse = run_node(m, n, 1, nullptr, 1);
  EXPECT_EQ(inverse.bound, n - dense_run_max);
  EXPECT_EQ(inverse.nneg, 1);
  EXPECT_LT(inverse.dpiv(110), 0.0);
  expect_eliminated(inverse, m, n);
  // An equation already known singular (negative term number) ends the run.
  const Dense pd = random_positive_definite(n, rng);
  eqorder(1, 100) = -1;
  NodeRun known = run_node(pd, n, 2, &eqorder, 1);
  EXPECT_EQ(known.bound, 100);
  expect_eliminated(known, pd, n);
}

// The inverse by back passes from row 2 (row 1 inverted by hand) against
// the LAPACK inverse, on the rows and columns from F on.
Dense back_passes(const Dense& m, i64 F, i64 limit_step, std::vector<i64>* lasts = nullptr) {
  const i64 n = m.n;
  Array1<double> a = to_packed(m);
  Array1<double> c;
  Array1<i64> q;
  double logdet = 0.0;
  i64 nn = 0, ns = 0, ng = 0;
  Error_handler errh;
  smidense(errh, Smidense_args{.a = a, .n = n, .logdet = logdet, .c = c, .q = q, .n_null = nn, .n_singular = ns,
                               .n_negative = ng, .inverse_switch = smidense_factor_only, .tolerance_option = 0});
  EXPECT_FALSE(errh.terminate);
  for (i64 j = 1; j < F; ++j)
    for (i64 k = j; k <= n; ++k) a(k * (k - 1) / 2 + j) = 0.0;
  if (c(F) != 0.0) a(F * (F + 1) / 2) = c(F);
  for (i64 o = F + 1; o <= n;) {
    if (c(o) == 0.0) {
      ++o;
      continue;
    }
    i64 last = 0;
    dsnodebackpass(errh, Dsnodebackpass_args{.F = F, .o = o, .limit = std::min(n, o + limit_step), .a = &a,
                                             .d = &c, .last = &last});
    EXPECT_FALSE(errh.terminate);
    if (lasts) lasts->push_back(last);
    o = last + 1;
  }
  return from_packed(a, n);
}

TEST(Dsnodebackpass, InverseRowsMatchLapack) {
  struct Case {
    const char* name;
    i64 n, F, limit_step;
  };
  const Case cases[] = {
      {"short: no panel gathered", 60, 1, 100},
      {"panels of 80 gathered", 330, 1, 100},
      {"first column 2: the response stays out", 250, 2, 100},
      {"limit inside the block", 200, 1, 17},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::mt19937_64 rng(static_cast<std::uint64_t>(cs.n + cs.F));
    const Dense m = random_quasi_definite(cs.n, cs.n / 5, rng);
    std::vector<i64> lasts;
    const Dense z = back_passes(m, cs.F, cs.limit_step, &lasts);
    std::vector<i64> keep;
    for (i64 j = cs.F; j <= cs.n; ++j) keep.push_back(j);
    const Dense ref = lapack_symmetric_inverse(submatrix(m, keep));
    const double scale = max_abs(ref);
    for (i64 i = cs.F; i <= cs.n; ++i)
      for (i64 j = cs.F; j <= i; ++j)
        ASSERT_NEAR(z(i, j), ref(i - cs.F + 1, j - cs.F + 1), 1e-9 * scale) << i << " " << j;
    // Blocks end at 40 rows or at the limit.
    i64 o = cs.F + 1;
    for (i64 last : lasts) {
      EXPECT_EQ(last, std::min({o + backpass_block_rows - 1, o + cs.limit_step, cs.n}));
      o = last + 1;
    }
  }
}

TEST(Dsnodebackpass, SingularRowEndsTheBlockAndStaysZero) {
  std::mt19937_64 rng(4);
  const i64 n = 150;
  const Dense m = random_quasi_definite(n, 30, rng, {104, 120});
  std::vector<i64> lasts;
  const Dense z = back_passes(m, 1, 200, &lasts);
  // The generalised inverse on the other rows, zero on the singular ones.
  std::vector<i64> keep;
  for (i64 j = 1; j <= n; ++j)
    if (j != 104 && j != 120) keep.push_back(j);
  const Dense ref = lapack_symmetric_inverse(submatrix(m, keep));
  const double scale = max_abs(ref);
  for (i64 a = 1; a <= n - 2; ++a)
    for (i64 b = 1; b <= a; ++b) {
      const i64 i = keep[static_cast<std::size_t>(a - 1)], j = keep[static_cast<std::size_t>(b - 1)];
      ASSERT_NEAR(z(i, j), ref(a, b), 1e-9 * scale) << i << " " << j;
    }
  for (i64 j = 1; j <= n; ++j) {
    EXPECT_EQ(z(104, j), 0.0);
    EXPECT_EQ(z(120, j), 0.0);
  }
  // The block that reaches row 104 stops at 103 (d = 0 there).
  EXPECT_NE(std::find(lasts.begin(), lasts.end(), 103), lasts.end());
}

TEST(Getqr, GathersRowsBeforeTheirDiagonalWithZerosBelow) {
  const i64 n = 6;
  Dense m(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) m(i, j) = m(j, i) = 10.0 * static_cast<double>(i) + static_cast<double>(j);
  const Array1<double> a = to_packed(m);
  Array1<double> d(1, n, 1.0);
  d(5) = 0.0;
  // Rows 4..6 from column 2: leading dimension 6 - 2 + 1 = 5.
  std::vector<double> panel(15, -1.0);
  getqr(d, a, panel.data(), 4, 3, 2);
  const std::vector<double> want{42, 43, 0, 0, 0, 0, 0, 0, 0, 0, 62, 63, 64, 65, 0};
  EXPECT_EQ(panel, want);
}

}  // namespace
}  // namespace tarvex
