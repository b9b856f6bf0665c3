// The pivoted L D L' inverse g5vsmi (modes, rank, dependent rows, pivot
// tolerance, negative-pivot and interchange counts), its companions g5vudu,
// g5vsmp and g5vzro, and the LAPACK Cholesky inverse smilm, each checked
// against dense references computed here: A G A = A, A G = I, and a plain
// Cholesky log-determinant.
#include "numerics/dense_inverse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/numerics/dense_reference.hpp"

namespace tarvex {
namespace {

using namespace testing_dense;

struct G5vsmi_result {
  Array1<double> a;
  double logdet = 0.0;
  Array1<i64> perm;
  Array1<i64> order;
  i64 s = 0;  // the mode argument on return
  i64 n = 0;  // the order argument on return
  i64 nneg = 0;
};

G5vsmi_result run_g5vsmi(const Dense& m, i64 mode, Error_handler* errh_out = nullptr) {
  Error_handler errh;
  G5vsmi_result r;
  r.a = to_packed(m);
  r.s = mode;
  r.n = m.n;
  g5vsmi(errh, {.a = r.a,
                .logdet = r.logdet,
                .perm = r.perm,
                .order = r.order,
                .mode = r.s,
                .n = r.n,
                .nneg = r.nneg});
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(errh.stack.count, 0);
  if (errh_out) *errh_out = errh;
  return r;
}

std::vector<i64> values(const Array1<i64>& a, i64 from, i64 to) {
  std::vector<i64> v;
  for (i64 i = from; i <= to; ++i) v.push_back(a(i));
  return v;
}

// The default-mode result (leading r x r block for the regular rows in
// increasing input order, dependent rows listed in order(1..s)) spread back
// to a full generalised inverse of order n.
Dense expand_default(const G5vsmi_result& r, i64 n) {
  std::vector<bool> dependent(static_cast<std::size_t>(n + 1), false);
  for (i64 k = 1; k <= r.s; ++k) dependent[static_cast<std::size_t>(r.order(k))] = true;
  std::vector<i64> regular;
  for (i64 i = 1; i <= n; ++i)
    if (!dependent[static_cast<std::size_t>(i)]) regular.push_back(i);
  EXPECT_EQ(static_cast<i64>(regular.size()), r.n);
  const Dense lead = from_packed(r.a, r.n);
  Dense g(n);
  for (i64 i = 1; i <= r.n; ++i)
    for (i64 j = 1; j <= r.n; ++j)
      g(regular[static_cast<std::size_t>(i - 1)], regular[static_cast<std::size_t>(j - 1)]) =
          lead(i, j);
  return g;
}

TEST(G5vsmi, PositiveDefiniteGivesTheInverseAndLogDeterminant) {
  std::mt19937_64 rng(11);
  for (i64 n : {1, 2, 3, 7, 25}) {
    SCOPED_TRACE(n);
    const Dense a = random_positive_definite(n, rng);
    for (i64 mode : {g5vsmi_mode_default, g5vsmi_mode_full}) {
      const G5vsmi_result r = run_g5vsmi(a, mode);
      EXPECT_EQ(r.s, 0);
      EXPECT_EQ(r.n, n);
      EXPECT_EQ(r.nneg, 0);
      EXPECT_NEAR(r.logdet, cholesky_logdet(a), 1e-11 * (1.0 + std::fabs(r.logdet)));
      EXPECT_LT(inverse_residual(a, from_packed(r.a, n)), 1e-12);
      std::vector<i64> identity(static_cast<std::size_t>(n));
      for (i64 i = 1; i <= n; ++i) identity[static_cast<std::size_t>(i - 1)] = i;
      EXPECT_EQ(values(r.perm, 1, n), identity);
      for (i64 i = 1; i <= n; ++i) EXPECT_EQ(r.order(i), i);
    }
  }
}

// Third row equal to the first: rows 3 and 4, then 4 and 5, are interchanged
// and the copy of row 1 ends as the one dependent row.
Dense repeated_row_matrix() {
  // X' X with column 3 of X equal to column 1.
  const double x[6][5] = {{1, 2, 1, 0, 3},  {2, -1, 2, 1, 0}, {0, 1, 0, 4, 1},
                          {3, 0, 3, -2, 1}, {1, 1, 1, 1, -1}, {-2, 3, -2, 0, 2}};
  Dense a(5);
  for (i64 i = 1; i <= 5; ++i)
    for (i64 j = 1; j <= 5; ++j)
      for (int k = 0; k < 6; ++k) a(i, j) += x[k][i - 1] * x[k][j - 1];
  return a;
}

TEST(G5vsmi, RepeatedRowDefaultModeReturnsRegularBlockInInputOrder) {
  const Dense a = repeated_row_matrix();
  const G5vsmi_result r = run_g5vsmi(a, g5vsmi_mode_default);
  EXPECT_EQ(r.s, 1);
  EXPECT_EQ(r.n, 4);
  EXPECT_EQ(r.order(1), 3);
  EXPECT_EQ(values(r.order, 2, 5), (std::vector<i64>{1, 2, 4, 5}));
  EXPECT_EQ(r.nneg, -1);  // interchanges, no negative pivot
  const std::vector<i64> regular{1, 2, 4, 5};
  const Dense sub = submatrix(a, regular);
  EXPECT_LT(inverse_residual(sub, from_packed(r.a, 4)), 1e-12);
  EXPECT_NEAR(r.logdet, cholesky_logdet(sub), 1e-10);
  // The dependent row behind the block is zero.
  for (i64 j = 1; j <= 5; ++j) EXPECT_EQ(r.a(15 - 5 + j), 0.0);
}

TEST(G5vsmi, RepeatedRowFullModeRestoresOrderAndZeroesTheRow) {
  const Dense a = repeated_row_matrix();
  const G5vsmi_result r = run_g5vsmi(a, g5vsmi_mode_full);
  EXPECT_EQ(r.s, 1);
  EXPECT_EQ(r.n, 5);
  EXPECT_EQ(r.nneg, -1);
  EXPECT_EQ(values(r.perm, 1, 5), (std::vector<i64>{1, 2, 3, 4, 5}));
  const Dense g = from_packed(r.a, 5);
  for (i64 j = 1; j <= 5; ++j) {
    EXPECT_EQ(g(3, j), 0.0);
    EXPECT_EQ(g(j, 3), 0.0);
  }
  EXPECT_LT(ginverse_residual(a, g), 1e-12);
}

TEST(G5vsmi, LowRankAndZeroMatricesHaveTheirDependentRowsZeroed) {
  std::mt19937_64 rng(5);
  struct Case {
    const char* name;
    i64 n, rank;
  } const cases[] = {{"rank 0", 4, 0}, {"rank 1", 4, 1}, {"rank 1 of order 1", 1, 1},
                     {"rank 0 of order 1", 1, 0}, {"rank 3 of 8", 8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dense a = random_low_rank(c.n, c.rank, 0, rng);
    const G5vsmi_result d = run_g5vsmi(a, g5vsmi_mode_default);
    EXPECT_EQ(d.n, c.rank);
    EXPECT_EQ(d.s, c.n - c.rank);
    const Dense g = expand_default(d, c.n);
    if (c.rank > 0) {
      EXPECT_LT(ginverse_residual(a, g), 1e-10);
    }
    // Rows behind the leading block are zero.
    for (i64 p = c.rank * (c.rank + 1) / 2 + 1; p <= c.n * (c.n + 1) / 2; ++p) EXPECT_EQ(d.a(p), 0.0);

    const G5vsmi_result f = run_g5vsmi(a, g5vsmi_mode_full);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.s, c.n - c.rank);
    const Dense gf = from_packed(f.a, c.n);
    if (c.rank > 0) {
      EXPECT_LT(ginverse_residual(a, gf), 1e-10);
    }
    for (i64 k = 1; k <= f.s; ++k)
      for (i64 j = 1; j <= c.n; ++j) EXPECT_EQ(gf(f.order(k), j), 0.0);
  }
}

TEST(G5vsmi, RandomSymmetricAndSingularMatricesGiveGeneralisedInverses) {
  std::mt19937_64 rng(2024);
  for (int trial = 0; trial < 40; ++trial) {
    const i64 n = 2 + trial % 13;
    const bool singular = trial % 2 == 1;
    const i64 rank = singular ? 1 + trial % n : n;
    const i64 negative = trial % 3;
    const Dense a = singular ? random_low_rank(n, rank, std::min(negative, rank), rng)
                             : random_symmetric(n, rng);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " n " << n << " rank " << rank);
    const G5vsmi_result f = run_g5vsmi(a, g5vsmi_mode_full);
    EXPECT_EQ(f.n, n);
    EXPECT_EQ(f.s, n - rank);
    EXPECT_LT(ginverse_residual(a, from_packed(f.a, n)), 1e-8);
    const G5vsmi_result d = run_g5vsmi(a, g5vsmi_mode_default);
    EXPECT_EQ(d.n, rank);
    EXPECT_LT(ginverse_residual(a, expand_default(d, n)), 1e-8);
    EXPECT_EQ(d.logdet, f.logdet);
    // By inertia, the regular block of X' S X has as many negative pivots as S.
    if (singular) {
      EXPECT_EQ(d.nneg < 0 ? -1 - d.nneg : d.nneg, std::min(negative, rank));
    }
  }
}

TEST(G5vsmi, NegativePivotsAreCountedAndInterchangesMakeTheCountNegative) {
  struct Case {
    const char* name;
    std::vector<double> packed;
    i64 n, nneg, rank;
  } const cases[] = {
      {"diag(1, -2)", {1, 0, -2}, 2, 1, 2},
      {"diag(-1, -2, 3)", {-1, 0, -2, 0, 0, 3}, 3, 2, 3},
      {"zero row 1, regular rows later: interchange only", {0, 0, 2, 0, 0, 3}, 3, -1, 2},
      {"zero row 1, a negative pivot later", {0, 0, -2, 0, 0, 3}, 3, -2, 2},
      // Row 1 is brought back after row 2 and then accepted with pivot -1.
      {"zero diagonal, row not zero", {0, 1, 1, 0, 0, 1}, 3, -2, 3},
      {"zero diagonal, then regular, zero, regular", {0, 1, 1, 0, 0, 0, 0, 0, 0, 2}, 4, -2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dense a = from_packed(Array1<double>::from(c.packed), c.n);
    const G5vsmi_result r = run_g5vsmi(a, g5vsmi_mode_full);
    EXPECT_EQ(r.nneg, c.nneg);
    EXPECT_EQ(r.s, c.n - c.rank);
    EXPECT_LT(ginverse_residual(a, from_packed(r.a, c.n)), 1e-14);
    const G5vsmi_result d = run_g5vsmi(a, g5vsmi_mode_default);
    EXPECT_EQ(d.nneg, c.nneg);
    EXPECT_EQ(d.n, c.rank);
    EXPECT_LT(ginverse_residual(a, expand_default(d, c.n)), 1e-14);
    for (i64 i = 2; i <= d.n; ++i) EXPECT_LT(d.perm(i - 1), d.perm(i));
  }
}

TEST(G5vsmi, ToleranceComesFromTheSmallestDiagonalAbove1e7CappedAt1) {
  struct Case {
    const char* name;
    std::vector<double> packed;
    i64 n, rank;
  } const cases[] = {
      // tol = 1e-7 * 0.5 = 5e-8; the 1e-9 diagonal plays no part in it.
      {"6e-8 is above 5e-8", {4, 0, 1e-9, 0, 0, 0.5, 0, 0, 0, 6e-8}, 4, 3},
      {"4e-8 is below 5e-8", {4, 0, 1e-9, 0, 0, 0.5, 0, 0, 0, 4e-8}, 4, 2},
      {"all diagonals tiny: tol 1e-7", {1e-9, 0, 1e-8}, 2, 0},
      // d(2) = 3 - x^2/5 = 2e-7 is above 1e-7 (the cap), below 3e-7 (uncapped).
      {"capped at 1", {5, std::sqrt(5.0 * (3.0 - 2e-7)), 3}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const G5vsmi_result r = run_g5vsmi(from_packed(Array1<double>::from(c.packed), c.n),
                                       g5vsmi_mode_default);
    EXPECT_EQ(r.n, c.rank);
    EXPECT_EQ(r.s, c.n - c.rank);
  }
}

TEST(G5vsmi, FactorModesChainToTheSameInverse) {
  std::mt19937_64 rng(3);
  const Dense a = random_symmetric(9, rng);
  const G5vsmi_result full = run_g5vsmi(a, g5vsmi_mode_default);
  ASSERT_EQ(full.s, 0);
  ASSERT_GE(full.nneg, 0) << "the chain needs a case without interchanges";

  // -99 then g5vudu gives the same inverse.
  G5vsmi_result half = run_g5vsmi(a, g5vsmi_mode_factor_inverse);
  EXPECT_EQ(half.logdet, full.logdet);
  g5vudu(half.a, half.n);
  for (i64 p = 1; p <= 45; ++p) EXPECT_EQ(half.a(p), full.a(p));

  // -98 leaves L and D with L D L' = A.
  const G5vsmi_result f = run_g5vsmi(a, g5vsmi_mode_factor);
  Dense l(9), d(9);
  for (i64 i = 1; i <= 9; ++i) {
    for (i64 j = 1; j < i; ++j) l(i, j) = f.a(i * (i - 1) / 2 + j);
    l(i, i) = 1.0;
    d(i, i) = f.a(i * (i + 1) / 2);
  }
  Dense lt(9);
  for (i64 i = 1; i <= 9; ++i)
    for (i64 j = 1; j <= 9; ++j) lt(i, j) = l(j, i);
  const Dense ldl = multiply(multiply(l, d), lt);
  for (std::size_t k = 0; k < a.v.size(); ++k) EXPECT_NEAR(ldl.v[k], a.v[k], 1e-12);
}

TEST(G5vsmp, InterchangesWholeRowsAndColumns) {
  std::mt19937_64 rng(8);
  const Dense a = random_symmetric(6, rng);
  for (auto [i, j] : {std::pair<i64, i64>{2, 5}, {5, 2}, {1, 6}, {3, 4}, {4, 4}}) {
    SCOPED_TRACE(::testing::Message() << i << " <-> " << j);
    Array1<double> p = to_packed(a);
    g5vsmp(p, i, j, 6);
    std::vector<i64> idx{1, 2, 3, 4, 5, 6};
    std::swap(idx[static_cast<std::size_t>(i - 1)], idx[static_cast<std::size_t>(j - 1)]);
    const Dense expected = submatrix(a, idx);
    EXPECT_EQ(from_packed(p, 6).v, expected.v);
  }
}

TEST(G5vzro, ZeroesTheFirstNAndNothingForZero) {
  Array1<double> x = Array1<double>::from({1, 2, 3});
  g5vzro(x, 0);
  EXPECT_EQ(x.vec(), (std::vector<double>{1, 2, 3}));
  g5vzro(x, 2);
  EXPECT_EQ(x.vec(), (std::vector<double>{0, 0, 3}));
}

TEST(G5vsmi, AllocationFailureLeavesTheMatrixUnchanged) {
  Error_handler errh;
  Array1<double> a = Array1<double>::from({2.0});
  Array1<i64> perm, order;
  double logdet = 9.0;
  i64 mode = 0, nneg = 0;
  i64 n = i64{1} << 33;  // its packed size does not fit any address range we allow
  g5vsmi(errh, {.a = a, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = n,
                .nneg = nneg});
  EXPECT_TRUE(errh.terminate);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(errh.message(1).iv, i64{1} << 33);
  EXPECT_EQ(errh.message(1).routine, "G5VSMI");
  EXPECT_EQ(a(1), 2.0);
  EXPECT_EQ(errh.stack.count, 0);
}

// ---- smilm ----

TEST(Smilm, PositiveDefiniteInverseAndLogDeterminant) {
  std::mt19937_64 rng(21);
  for (i64 n : {1, 4, 30}) {
    SCOPED_TRACE(n);
    const Dense a = random_positive_definite(n, rng);
    Error_handler errh;
    Array1<double> p = to_packed(a);
    double logdet = 0.0;
    i64 info = -1;
    smilm(errh, p, n, logdet, false, info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(errh.count, 0);
    EXPECT_NEAR(logdet, cholesky_logdet(a), 1e-11 * (1.0 + std::fabs(logdet)));
    EXPECT_LT(inverse_residual(a, from_packed(p, n)), 1e-12);

    Array1<double> q = to_packed(a);
    double ld2 = 0.0;
    smilm(errh, q, n, ld2, true, info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(ld2, logdet);
    EXPECT_EQ(q, to_packed(a));
  }
}

TEST(Smilm, NotPositiveDefiniteReturnsTheMinorWithoutMessage) {
  // Leading minors 1, then 1*1 - 2*2 < 0: the second is not positive definite.
  const Array1<double> original = Array1<double>::from({1, 2, 1, 0, 0, 3});
  for (bool detonly : {false, true}) {
    Error_handler errh;
    Array1<double> p = original;
    double logdet = 5.0;
    i64 info = 0;
    smilm(errh, p, 3, logdet, detonly, info);
    EXPECT_EQ(info, 2);
    EXPECT_EQ(errh.count, 0);
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(p, original);
  }
}

TEST(Smilm, StridedPackedArray) {
  // The packed matrix sits in every second element (the first row of a 2 x 6 array).
  std::mt19937_64 rng(4);
  const Dense a = random_positive_definite(3, rng);
  const Array1<double> packed = to_packed(a);
  Array2<double> m = Array2<double>::sized(2, 6, -7.0);
  for (i64 p = 1; p <= 6; ++p) m(1, p) = packed(p);
  Error_handler errh;
  double logdet = 0.0;
  i64 info = -1;
  smilm(errh, m.data(), 2, 3, logdet, false, info);
  ASSERT_EQ(info, 0);
  Array1<double> inv = Array1<double>::sized(6);
  for (i64 p = 1; p <= 6; ++p) {
    inv(p) = m(1, p);
    EXPECT_EQ(m(2, p), -7.0);
  }
  EXPECT_LT(inverse_residual(a, from_packed(inv, 3)), 1e-13);
}

TEST(Smilm, WorkMatrixThatCannotBeHadIsReported) {
  Error_handler errh;
  double x[1] = {4.0};
  double logdet = 0.0;
  i64 info = 0;
  const i64 n = 2000000000;  // fits the LAPACK integers, but n*n doubles do not fit memory
  smilm(errh, x, 1, n, logdet, false, info);
  EXPECT_EQ(info, smilm_info_alloc_fail);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(errh.message(1).iv, n * n);
  EXPECT_EQ(x[0], 4.0);

  Error_handler e2;
  smilm(e2, x, 1, i64{1} << 32, logdet, false, info);  // beyond the LAPACK integers
  EXPECT_NE(info, 0);
  EXPECT_TRUE(e2.terminate);
  EXPECT_EQ(x[0], 4.0);
}

}  // namespace
}  // namespace tarvex
