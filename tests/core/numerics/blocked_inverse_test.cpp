// The blocked generalised inverses g5vsmige and g5vsmige1, checked against
// dense references computed here (A G = I, A G A = A, a plain Cholesky
// log-determinant), the pivot kinds of the block choice, the zeroed rows, the
// lists of flagged rows, and equality of the results on 1 and 4 threads.
#include "numerics/blocked_inverse.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/numerics/dense_reference.hpp"
#include "numerics/blas_lapack.hpp"

extern "C" void dsyev_(const char* jobz, const char* uplo, const tarvex::blas_int* n, double* a,
                       const tarvex::blas_int* lda, double* w, double* work,
                       const tarvex::blas_int* lwork, tarvex::blas_int* info,
                       tarvex::fortran_strlen jobz_len, tarvex::fortran_strlen uplo_len);

namespace tarvex {
namespace {

using namespace testing_dense;

struct Ge_result {
  Array1<double> a;
  double logdet = 0.0;
  i64 nzero = -1, nneg = -1;
  Array1<i64> kinds;
};

Ge_result run_ge(const Dense& m, bool with_kinds = true) {
  Error_handler errh;
  Ge_result r;
  r.a = to_packed(m);
  g5vsmige(errh, {.a = r.a,
                  .logdet = r.logdet,
                  .nzero = r.nzero,
                  .n = m.n,
                  .nneg = r.nneg,
                  .kinds = with_kinds ? &r.kinds : nullptr});
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(errh.stack.count, 0);
  return r;
}

struct Ge1_result {
  Array1<double> a;
  double logdet = 0.0;
  Array1<i64> list;
  i64 nzero = -1, nneg = -1;
};

Ge1_result run_ge1(const Dense& m) {
  Error_handler errh;
  Ge1_result r;
  r.a = to_packed(m);
  g5vsmige1(errh, {.a = r.a, .logdet = r.logdet, .list = r.list, .nzero = r.nzero, .n = m.n,
                   .nneg = r.nneg});
  EXPECT_EQ(errh.count, 0);
  return r;
}

Dense identity(i64 n) {
  Dense a(n);
  for (i64 i = 1; i <= n; ++i) a(i, i) = 1.0;
  return a;
}

std::vector<i64> first(const Array1<i64>& a, i64 count) {
  std::vector<i64> v;
  for (i64 i = 1; i <= count; ++i) v.push_back(a(i));
  return v;
}

TEST(G5vsmige, IdentityOfOrder12TakesOne4x4BlockThen1x1Pivots) {
  const Ge_result r = run_ge(identity(12));
  EXPECT_EQ(first(r.kinds, 12), (std::vector<i64>{1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 4}));
  EXPECT_EQ(r.logdet, 0.0);
  EXPECT_EQ(r.nzero, 0);
  EXPECT_EQ(r.nneg, 0);
  EXPECT_EQ(from_packed(r.a, 12).v, identity(12).v);
}

TEST(G5vsmige, PositiveDefiniteGivesTheInverseAndLogDeterminant) {
  std::mt19937_64 rng(31);
  for (i64 n : {1, 2, 9, 10, 11, 13, 40, 150}) {
    SCOPED_TRACE(n);
    const Dense a = random_positive_definite(n, rng);
    const Ge_result r = run_ge(a);
    EXPECT_EQ(r.nzero, 0);
    EXPECT_EQ(r.nneg, 0);
    EXPECT_NEAR(r.logdet, cholesky_logdet(a), 1e-11 * (1.0 + std::fabs(r.logdet)));
    EXPECT_LT(inverse_residual(a, from_packed(r.a, n)), 1e-11);
  }
}

TEST(G5vsmige, BlockKindsFollowTheDeterminantTests) {
  // Rows 9..12 positive definite and coupled: one 4x4 block.
  std::mt19937_64 rng(6);
  Dense a = random_positive_definite(12, rng);
  Ge_result r = run_ge(a);
  EXPECT_EQ(r.kinds(9), 3);
  EXPECT_EQ(r.kinds(12), 4);

  // A negative diagonal at row 9 spoils the 4x4 block on rows 9..12: a 2x2
  // block on rows 11, 12, a 1x1 pivot at row 10 (its 2x2 with row 9 has a
  // negative determinant) and a negative 1x1 pivot at row 9, listed first.
  Dense d = identity(12);
  d(12, 11) = d(11, 12) = 0.5;
  d(9, 9) = -1.0;
  r = run_ge(d);
  EXPECT_EQ(r.nneg, 1);
  EXPECT_EQ(first(r.kinds, 12), (std::vector<i64>{-9, 1, 1, 1, 1, 1, 1, 1, -1, 1, 2, 1}));
  EXPECT_NEAR(r.logdet, std::log(0.75), 1e-15);
  EXPECT_LT(inverse_residual(d, from_packed(r.a, 12)), 1e-15);

  Dense b = a;
  for (i64 j = 1; j <= 12; ++j) b(9, j) = b(j, 9) = 0.0;
  r = run_ge(b);
  // Row 9 is singular, found once rows 10..12 are eliminated.
  EXPECT_EQ(r.nzero, 1);
  EXPECT_EQ(r.kinds(1), 9);  // the list of flagged rows
  const Dense g = from_packed(r.a, 12);
  for (i64 j = 1; j <= 12; ++j) EXPECT_EQ(g(9, j), 0.0);
  EXPECT_LT(ginverse_residual(b, g), 1e-11);

  // A negative diagonal at row 12 of an otherwise positive definite matrix:
  // 1x1 negative pivot, then the blocks resume below it.
  Dense c = random_positive_definite(16, rng);
  c(16, 16) = -5.0;
  r = run_ge(c);
  EXPECT_GE(r.nneg, 1);
  EXPECT_LT(ginverse_residual(c, from_packed(r.a, 16)), 1e-11);
}

TEST(G5vsmige, ZeroRowComesBackZeroAndIsListed) {
  std::mt19937_64 rng(7);
  for (i64 zero : {1, 5, 17, 30}) {
    SCOPED_TRACE(zero);
    Dense a = random_positive_definite(30, rng);
    for (i64 j = 1; j <= 30; ++j) a(zero, j) = a(j, zero) = 0.0;
    const Ge_result r = run_ge(a);
    EXPECT_EQ(r.nzero, 1);
    EXPECT_EQ(r.nneg, 0);
    EXPECT_EQ(r.kinds(1), zero);
    const Dense g = from_packed(r.a, 30);
    for (i64 j = 1; j <= 30; ++j) {
      EXPECT_EQ(g(zero, j), 0.0);
      EXPECT_EQ(g(j, zero), 0.0);
    }
    EXPECT_LT(ginverse_residual(a, g), 1e-11);
  }
}

TEST(G5vsmige, SingularAndIndefiniteMatricesGiveGeneralisedInverses) {
  // Positive semi-definite matrices of low rank, and indefinite ones that can
  // be eliminated without interchanges (quasi-definite, some with zero rows):
  // the elimination has no row interchanges, so a general indefinite matrix
  // may meet a tiny pivot by accident and is no fair test.
  std::mt19937_64 rng(99);
  struct Case {
    const char* name;
    Dense a;
    i64 rank;
  } const cases[] = {
      {"rank 3 of 12", random_low_rank(12, 3, 0, rng), 3},
      {"rank 20 of 40", random_low_rank(40, 20, 0, rng), 20},
      {"rank 1 of 15", random_low_rank(15, 1, 0, rng), 1},
      {"rank 100 of 130", random_low_rank(130, 100, 0, rng), 100},
      {"indefinite 40", random_quasi_definite(40, 13, rng), 40},
      {"indefinite 130", random_quasi_definite(130, 60, rng), 130},
      {"indefinite 130 with zero rows", random_quasi_definite(130, 60, rng, {3, 50, 99, 130}), 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ge_result r = run_ge(c.a);
    EXPECT_EQ(r.nzero, c.a.n - c.rank);
    EXPECT_LT(ginverse_residual(c.a, from_packed(r.a, c.a.n)), 1e-9);
    // The list of flagged rows is increasing, zeroed rows positive.
    i64 last = 0, zeroed = 0;
    for (i64 k = 1; k <= r.nzero + r.nneg; ++k) {
      const i64 row = std::llabs(r.kinds(k));
      EXPECT_GT(row, last);
      last = row;
      zeroed += r.kinds(k) > 0;
    }
    EXPECT_EQ(zeroed, r.nzero);
  }
}

TEST(G5vsmige, NegativeDefiniteIsAll1x1NegativePivots) {
  std::mt19937_64 rng(12);
  const i64 n = 140;  // beyond the row from which the 1x1 updates are threaded
  Dense a = random_positive_definite(n, rng);
  const double logdet = cholesky_logdet(a);
  for (double& x : a.v) x = -x;
  const Ge_result r = run_ge(a);
  EXPECT_EQ(r.nneg, n);
  EXPECT_EQ(r.nzero, 0);
  for (i64 i = 1; i <= n; ++i) EXPECT_EQ(r.kinds(i), -i);
  EXPECT_NEAR(r.logdet, logdet, 1e-10 * std::fabs(logdet));
  EXPECT_LT(inverse_residual(a, from_packed(r.a, n)), 1e-11);
}

// The number of negative eigenvalues of a, from LAPACK's dsyev.
i64 negative_eigenvalues(const Dense& a) {
  const auto n = static_cast<blas_int>(a.n);
  std::vector<double> m = a.v, w(static_cast<std::size_t>(a.n));
  std::vector<double> work(static_cast<std::size_t>(8 * a.n));
  const auto lwork = static_cast<blas_int>(work.size());
  blas_int info = 0;
  dsyev_("N", "U", &n, m.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  i64 count = 0;
  for (double x : w) count += x < 0.0;
  return count;
}

TEST(G5vsmige, NegativeCountIsTheInertiaIncludingBlockPivots) {
  // Rows 9..12 form a 4x4 block whose lower 2x2 is the identity and whose
  // upper 2x2 has the Schur complement I - 4I = -3I: its two negative
  // eigenvalues sit inside the block pivot. Row 3 is a negative 1x1 pivot;
  // the rest is positive and lightly coupled to the block.
  Dense a = identity(12);
  for (i64 i = 1; i <= 8; ++i) a(i, i) = 2.0;
  a(3, 3) = -2.0;
  a(11, 9) = a(9, 11) = 2.0;
  a(12, 10) = a(10, 12) = 2.0;
  for (i64 i = 9; i <= 12; ++i) {
    a(i, i - 7) = a(i - 7, i) = 0.1;
  }
  ASSERT_EQ(negative_eigenvalues(a), 3);
  Ge_result r = run_ge(a);
  EXPECT_EQ(r.nzero, 0);
  EXPECT_EQ(r.nneg, 3);
  EXPECT_EQ(first(r.kinds, 3), (std::vector<i64>{-3, -9, -10}));
  EXPECT_LT(inverse_residual(a, from_packed(r.a, 12)), 1e-14);
  // Without a kinds array the count is the same.
  r = run_ge(a, false);
  EXPECT_EQ(r.nneg, 3);

  // Nonsingular indefinite matrices X' S X, eliminated without any row
  // zeroed: the count agrees with the eigenvalues (Sylvester's law of
  // inertia, whatever the growth of the unpivoted elimination).
  std::mt19937_64 rng(31);
  for (const auto& [n, negative] : {std::pair<i64, i64>{12, 2}, {24, 5}, {40, 20}, {60, 7}}) {
    SCOPED_TRACE(testing::Message() << n << " " << negative);
    const Dense m = random_low_rank(n, n, negative, rng);
    ASSERT_EQ(negative_eigenvalues(m), negative);
    const Ge_result g = run_ge(m);
    ASSERT_EQ(g.nzero, 0);
    EXPECT_EQ(g.nneg, negative);
  }
}

TEST(G5vsmige, SameResultOnOneAndFourThreads) {
  std::mt19937_64 rng(2);
  struct Case {
    const char* name;
    Dense a;
  };
  Dense nd = random_positive_definite(260, rng);
  for (double& x : nd.v) x = -x;
  const Case cases[] = {{"positive definite", random_positive_definite(260, rng)},
                        {"negative definite", nd},
                        {"indefinite, zero rows", random_quasi_definite(260, 120, rng, {1, 77, 200})}};
  const int saved = omp_get_max_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    omp_set_num_threads(1);
    const Ge_result one = run_ge(c.a);
    omp_set_num_threads(4);
    const Ge_result four = run_ge(c.a);
    EXPECT_EQ(one.a, four.a);
    EXPECT_EQ(one.logdet, four.logdet);
    EXPECT_EQ(one.nzero, four.nzero);
    EXPECT_EQ(one.nneg, four.nneg);
    EXPECT_EQ(one.kinds, four.kinds);
    EXPECT_LT(ginverse_residual(c.a, from_packed(four.a, 260)), 1e-8);
  }
  omp_set_num_threads(saved);
}

TEST(G5vsmige, WithoutKindsAndOfOrderZero) {
  std::mt19937_64 rng(1);
  const Dense a = random_positive_definite(20, rng);
  const Ge_result with = run_ge(a, true);
  const Ge_result without = run_ge(a, false);
  EXPECT_EQ(with.a, without.a);
  EXPECT_FALSE(without.kinds.allocated());

  const Ge_result empty = run_ge(Dense(0));
  EXPECT_EQ(empty.nzero, 0);
  EXPECT_EQ(empty.nneg, 0);
  EXPECT_EQ(empty.logdet, 0.0);
}

TEST(G5vsmige, AllocationFailureIsReportedAndLeavesTheMatrix) {
  for (bool first_routine : {true, false}) {
    Error_handler errh;
    Array1<double> a = Array1<double>::from({3.0});
    Array1<i64> list;
    double logdet = 0.0;
    i64 nzero = 0, nneg = 0;
    const i64 n = i64{1} << 36;
    if (first_routine) {
      g5vsmige(errh, {.a = a, .logdet = logdet, .nzero = nzero, .n = n, .nneg = nneg});
    } else {
      g5vsmige1(errh, {.a = a, .logdet = logdet, .list = list, .nzero = nzero, .n = n,
                       .nneg = nneg});
    }
    ASSERT_EQ(errh.count, 1);
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
    EXPECT_EQ(errh.message(1).routine, first_routine ? "G5VSMIGE" : "G5VSMIGE1");
    EXPECT_EQ(a(1), 3.0);
  }
}

// ---- g5vsmige1 ----

TEST(G5vsmige1, DiagonalWithANegativePivot) {
  const Ge1_result r = run_ge1(from_packed(Array1<double>::from({1, 0, -2}), 2));
  EXPECT_EQ(r.nneg, 1);
  EXPECT_EQ(r.nzero, 0);
  EXPECT_EQ(r.list(1), -2);
  EXPECT_DOUBLE_EQ(r.logdet, std::log(2.0));
  EXPECT_EQ(r.a.vec(), (std::vector<double>{1, 0, -0.5}));
}

TEST(G5vsmige1, InversesAndListsInTheOrderFound) {
  std::mt19937_64 rng(17);
  for (i64 n : {1, 3, 12, 45}) {
    SCOPED_TRACE(n);
    const Dense a = random_positive_definite(n, rng);
    const Ge1_result r = run_ge1(a);
    EXPECT_EQ(r.nzero + r.nneg, 0);
    EXPECT_NEAR(r.logdet, cholesky_logdet(a), 1e-11 * (1.0 + std::fabs(r.logdet)));
    EXPECT_LT(inverse_residual(a, from_packed(r.a, n)), 1e-11);
  }
  // Zero rows 2 and 4 and a negative diagonal at 3: listed from the bottom up.
  Dense a(5);
  a(1, 1) = 2.0;
  a(3, 3) = -1.0;
  a(5, 5) = 4.0;
  a(5, 1) = a(1, 5) = 1.0;
  const Ge1_result r = run_ge1(a);
  EXPECT_EQ(r.nzero, 2);
  EXPECT_EQ(r.nneg, 1);
  EXPECT_EQ(first(r.list, 3), (std::vector<i64>{4, -3, 2}));
  EXPECT_NEAR(r.logdet, std::log(7.0), 1e-14);  // |det| of the regular rows 1, 3, 5
  EXPECT_LT(ginverse_residual(a, from_packed(r.a, 5)), 1e-14);
}

TEST(G5vsmige1, IndefiniteNonsingularMatrix) {
  std::mt19937_64 rng(23);
  const Dense a = random_low_rank(30, 30, 11, rng);
  const Ge1_result r = run_ge1(a);
  EXPECT_EQ(r.nzero, 0);
  EXPECT_EQ(r.nneg, 11);  // by inertia: no interchanges, one pivot per row
  EXPECT_LT(ginverse_residual(a, from_packed(r.a, 30)), 1e-8);
}

}  // namespace
}  // namespace tarvex
