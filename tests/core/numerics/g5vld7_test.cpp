// Log-determinants: g5vld7 on its dense method (Cholesky, then the dense
// generalised inverse's factorisation with its counts and note) and on its
// sparse method, against LAPACK (dpotrf through a plain Cholesky, dsyev
// eigenvalues) on 1 and several threads; the stored-form check; g5vldi and
// g5vldl against dense products of the factors.
#include "numerics/g5vld7.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/numerics/lapack_reference.hpp"
#include "thread_count.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {
namespace {

using namespace testing_dense;

// Lower-triangle rows as a known matrix of kind 7 holds them: the non-zeros
// and the diagonal, row starts then columns.
struct Stored {
  std::vector<double> values;
  std::vector<i64> starts;
  std::vector<i64> columns;
};

Stored stored(const Dense& a, bool all = false) {
  Stored s;
  for (i64 i = 1; i <= a.n; ++i) {
    s.starts.push_back(static_cast<i64>(s.values.size()));
    for (i64 j = 1; j <= i; ++j) {
      if (all || a(i, j) != 0.0 || j == i) {
        s.values.push_back(a(i, j));
        s.columns.push_back(j);
      }
    }
  }
  return s;
}

struct Result {
  double logdet = 0.0;
  i64 n_singular = -1, n_negative = -1;
  Error_handler errh;
};

void run(const Stored& s, i64 n, Result& r) {
  g5vld7(r.errh, G5vld7_args{.n = n, .values = s.values.data(), .row_starts = s.starts.data(),
                             .columns = s.columns.data(), .logdet = r.logdet, .n_singular = r.n_singular,
                             .n_negative = r.n_negative});
}

using test::ThreadCount;

// A chain with a few long links, strongly diagonal: sparse and positive definite.
Dense chain(i64 n) {
  Dense a(n);
  for (i64 i = 1; i <= n; ++i) {
    a(i, i) = 4.0 + 0.1 * static_cast<double>(i % 7);
    if (i > 1) a(i, i - 1) = a(i - 1, i) = -1.0;
    if (i > 7 && i % 5 == 0) a(i, i - 7) = a(i - 7, i) = 0.5;
  }
  return a;
}

// Row and column 1 made equal to row and column 2: one dependent row.
Dense with_repeated_row(Dense a) {
  for (i64 j = 1; j <= a.n; ++j) a(1, j) = a(j, 1) = a(2, j);
  a(1, 1) = a(2, 2);
  return a;
}

std::vector<i64> all_but(i64 n, i64 drop) {
  std::vector<i64> keep;
  for (i64 i = 1; i <= n; ++i) {
    if (i != drop) keep.push_back(i);
  }
  return keep;
}

struct Case {
  const char* name;
  Dense a;
  bool all;           // store every element of the lower triangle
  Dense reference;    // the matrix whose eigenvalues give the log-determinant
  i64 n_negative;     // expected counts (dense method with counts only)
  i64 n_singular;
  bool note;          // the note and its continuations
};

TEST(G5vld7, LogDeterminantAgreesWithLapackOnOneAndSeveralThreads) {
  std::mt19937_64 rng(11);
  std::vector<Case> cases;
  {
    const Dense a = random_positive_definite(5, rng);
    cases.push_back({"order 5 takes the dense Cholesky", a, false, a, 0, 0, false});
  }
  {
    const Dense a = random_positive_definite(100, rng);
    cases.push_back({"dense positive definite of order 100, stored in full", a, true, a, 0, 0, false});
  }
  {
    const Dense a = random_quasi_definite(8, 1, rng);
    cases.push_back({"dense, one negative eigenvalue", a, true, a, 1, 0, true});
  }
  {
    const Dense a = random_quasi_definite(150, 1, rng);
    cases.push_back({"dense of order 150, one negative eigenvalue", a, true, a, 1, 0, true});
  }
  {
    const Dense a = with_repeated_row(random_positive_definite(12, rng));
    cases.push_back({"dense, a repeated row", a, true, submatrix(a, all_but(12, 1)), 0, 1, true});
  }
  {
    Dense a(100);
    for (i64 i = 1; i <= 100; ++i) a(i, i) = i % 9 == 0 ? 1e-9 : 0.5 + 0.01 * static_cast<double>(i);
    Dense ref = submatrix(a, [] {
      std::vector<i64> keep;
      for (i64 i = 1; i <= 100; ++i) {
        if (i % 9 != 0) keep.push_back(i);
      }
      return keep;
    }());
    cases.push_back({"diagonal of order 100 takes the sparse method", a, false, ref, 0, 0, false});
  }
  cases.push_back({"sparse chain of order 60", chain(60), false, chain(60), 0, 0, false});
  cases.push_back({"sparse chain of order 400", chain(400), false, chain(400), 0, 0, false});
  {
    // Either copy of the repeated row is dropped: the two rests are the same
    // matrix up to a permutation.
    const Dense a = with_repeated_row(chain(60));
    cases.push_back({"sparse, a repeated row", a, false, submatrix(a, all_but(60, 1)), 0, 0, false});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Stored s = stored(k.a, k.all);
    const Spectrum ref = lapack_spectrum(k.reference, 1e-12);
    ASSERT_EQ(ref.zero, 0);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      ThreadCount tc(threads);
      Result r;
      run(s, k.a.n, r);
      ASSERT_FALSE(r.errh.terminate);
      EXPECT_NEAR(r.logdet, ref.logdet, 1e-9 * static_cast<double>(k.a.n));
      EXPECT_EQ(r.n_negative, k.n_negative);
      EXPECT_EQ(r.n_singular, k.n_singular);
      if (!k.note) {
        EXPECT_EQ(r.errh.count, 0);
        continue;
      }
      const i64 lines = k.n_negative > 0 ? 3 : 2;
      ASSERT_EQ(r.errh.count, lines);
      EXPECT_EQ(r.errh.message(1).etype, etype_note);
      EXPECT_EQ(r.errh.message(1).message,
                "GIV matrix of order " + std::to_string(k.a.n) + " has LogDet " +
                    to_string_real_wp(r.logdet, "F0.6") + ", " + std::to_string(k.n_negative) +
                    " negative pivots and " + std::to_string(k.n_singular) + " singularities");
      EXPECT_EQ(r.errh.message(2).etype, etype_continuation);
      EXPECT_EQ(r.errh.message(2).message.rfind("with singularity criterion ", 0), 0u);
      if (lines == 3) {
        EXPECT_EQ(r.errh.message(3).etype, etype_continuation);
        EXPECT_EQ(r.errh.message(3).message,
                  "negative pivots may result in a non-positive definite AI matrix and poor convergence");
      }
    }
  }
}

TEST(G5vld7, NoteShowsTheLogDeterminantWithSixDecimals) {
  // diag(2, -3, 1, 1, 1): dense, Cholesky fails on row 2.
  Dense a(5);
  const std::vector<double> d = {2.0, -3.0, 1.0, 1.0, 1.0};
  for (i64 i = 1; i <= 5; ++i) a(i, i) = d[i - 1];
  Result r;
  run(stored(a), 5, r);
  EXPECT_NEAR(r.logdet, std::log(6.0), 1e-15);
  ASSERT_GE(r.errh.count, 1);
  EXPECT_EQ(r.errh.message(1).message,
            "GIV matrix of order 5 has LogDet 1.791759, 1 negative pivots and 0 singularities");
}

TEST(G5vld7, RowsThatDoNotEndOnTheirDiagonalAreRefused) {
  const Dense a = chain(6);
  struct Bad {
    const char* name;
    Stored s;
  };
  std::vector<Bad> bad;
  {
    Stored s = stored(a);
    s.columns[s.starts[3]] = 5;  // row 4 holds column 5
    bad.push_back({"column past the row", s});
  }
  {
    Stored s = stored(a);
    s.columns[s.starts[2] + 1] = 2;  // row 3 ends on column 2
    bad.push_back({"no diagonal", s});
  }
  {
    Stored s = stored(a);
    s.starts[2] += 1;  // row 3 starts inside row 3
    bad.push_back({"row starts out of step", s});
  }
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Result r;
    run(b.s, 6, r);
    EXPECT_EQ(r.logdet, 0.0);
    ASSERT_EQ(r.errh.count, 1);
    EXPECT_EQ(r.errh.message(1).message, "issue calculating the log determinant");
  }
}

// Packed L D L' factors of order n with unit L and pivots d.
Array1<double> factors(i64 n, const std::vector<double>& d, std::mt19937_64& rng, Dense& l) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  l = Dense(n);
  Array1<double> p = Array1<double>::sized(n * (n + 1) / 2);
  for (i64 i = 1; i <= n; ++i) {
    l(i, i) = 1.0;
    for (i64 j = 1; j < i; ++j) p(i * (i - 1) / 2 + j) = l(i, j) = u(rng);
    p(i * (i + 1) / 2) = d[i - 1];
  }
  return p;
}

TEST(G5vldl, MultipliesTheFactorsOut) {
  std::mt19937_64 rng(3);
  for (i64 n : {1, 2, 7}) {
    SCOPED_TRACE(n);
    std::vector<double> d;
    for (i64 i = 1; i <= n; ++i) d.push_back(i % 3 == 0 ? -0.5 * static_cast<double>(i) : 1.0 + static_cast<double>(i));
    Dense l;
    Array1<double> p = factors(n, d, rng, l);
    Dense dm(n);
    for (i64 i = 1; i <= n; ++i) dm(i, i) = d[i - 1];
    Dense lt(n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j) lt(i, j) = l(j, i);
    const Dense expect = multiply(multiply(l, dm), lt);
    g5vldl(p, n);
    const Dense got = from_packed(p, n);
    for (std::size_t e = 0; e < got.v.size(); ++e) EXPECT_NEAR(got.v[e], expect.v[e], 1e-13) << e;
  }
}

TEST(G5vldi, InvertsPivotsAndUnitFactor) {
  std::mt19937_64 rng(4);
  const i64 n = 6;
  const std::vector<double> d = {2.0, -4.0, 1e-21, 0.5, -1e-25, 3.0};
  Dense l;
  Array1<double> p = factors(n, d, rng, l);
  double logdet = -1.0;
  g5vldi(p, logdet, n);
  EXPECT_NEAR(logdet, std::log(2.0 * 4.0 * 0.5 * 3.0), 1e-14);
  const std::vector<double> expect_d = {0.5, -0.25, 1e-21, 2.0, -1e-25, 1.0 / 3.0};
  for (i64 i = 1; i <= n; ++i) EXPECT_DOUBLE_EQ(p(i * (i + 1) / 2), expect_d[i - 1]) << i;
  Dense x(n);
  for (i64 i = 1; i <= n; ++i) {
    x(i, i) = 1.0;
    for (i64 j = 1; j < i; ++j) x(i, j) = p(i * (i - 1) / 2 + j);
  }
  EXPECT_LT(inverse_residual(l, x), 1e-13);
}

}  // namespace
}  // namespace tarvex
