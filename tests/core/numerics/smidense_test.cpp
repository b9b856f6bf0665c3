// Dense generalised inverse by last-to-first elimination: the counts of
// null, singular and negative rows, the log-determinant against LAPACK
// eigenvalues, A G A = A on singular and indefinite matrices, the inverse
// against a LAPACK Bunch-Kaufman inverse, the same results on 1 and several
// threads, the pivot criteria of the tolerance options and the factor-only
// switch.
#include "numerics/smidense.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/numerics/lapack_reference.hpp"
#include "thread_count.hpp"

namespace tarvex {
namespace {

using namespace testing_dense;

struct Outcome {
  Array1<double> a;
  Array1<double> c;
  Array1<i64> q;
  double logdet = 0.0;
  i64 n_null = -1, n_singular = -1, n_negative = -1;
  Error_handler errh;
};

void run(Outcome& r, i64 n, i64 inverse_switch = smidense_invert, i64 option = 0) {
  smidense(r.errh, Smidense_args{.a = r.a, .n = n, .logdet = r.logdet, .c = r.c, .q = r.q, .n_null = r.n_null,
                                 .n_singular = r.n_singular, .n_negative = r.n_negative,
                                 .inverse_switch = inverse_switch, .tolerance_option = option});
}

Outcome run_dense(const Dense& a, i64 inverse_switch = smidense_invert, i64 option = 0) {
  Outcome r;
  r.a = to_packed(a);
  run(r, a.n, inverse_switch, option);
  return r;
}

std::vector<i64> marks(const Outcome& r, i64 n) {
  std::vector<i64> v;
  for (i64 j = 1; j <= n; ++j) v.push_back(r.q(j));
  return v;
}

using test::ThreadCount;

enum class Kind { positive_definite, quasi_definite, low_rank };

struct Case {
  const char* name;
  Kind kind;
  i64 n;
  i64 negative;           // negative eigenvalues
  i64 rank;               // low rank: the rank
  std::vector<i64> zero;  // quasi-definite: rows set to zero
};

Dense build(const Case& k, std::mt19937_64& rng) {
  switch (k.kind) {
    case Kind::positive_definite:
      return random_positive_definite(k.n, rng);
    case Kind::quasi_definite:
      return random_quasi_definite(k.n, k.negative, rng, k.zero);
    case Kind::low_rank:
      break;
  }
  return random_low_rank(k.n, k.rank, k.negative, rng);
}

// Sizes above 100 take the threaded factor update and inverse product, above
// 500 the dense supernode and the blocked back pass.
TEST(Smidense, AgreesWithLapackOnOneAndSeveralThreads) {
  const std::vector<Case> cases = {
      {"positive definite 7", Kind::positive_definite, 7, 0, 0, {}},
      {"positive definite 160", Kind::positive_definite, 160, 0, 0, {}},
      {"indefinite 9", Kind::quasi_definite, 9, 3, 0, {}},
      {"indefinite 150", Kind::quasi_definite, 150, 40, 0, {}},
      {"indefinite, zero rows 12", Kind::quasi_definite, 12, 4, 0, {2, 12}},
      {"indefinite, zero rows 140", Kind::quasi_definite, 140, 30, 0, {1, 77, 139}},
      {"low rank 10", Kind::low_rank, 10, 2, 6, {}},
      {"low rank 130", Kind::low_rank, 130, 20, 110, {}},
      // Above 400 non-zeros in the last row and 500 rows: the dense supernode
      // and the blocked back pass take over.
      {"positive definite 560", Kind::positive_definite, 560, 0, 0, {}},
      {"indefinite, zero rows 540", Kind::quasi_definite, 540, 90, 0, {7, 300, 538}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::mt19937_64 rng(k.n * 31 + k.negative);
    const Dense a = build(k, rng);
    const i64 singular = k.kind == Kind::low_rank ? k.n - k.rank : static_cast<i64>(k.zero.size());
    std::vector<Dense> inverses;
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      ThreadCount tc(threads);
      Outcome r = run_dense(a);
      ASSERT_FALSE(r.errh.terminate);
      EXPECT_EQ(r.n_singular, singular);
      EXPECT_EQ(r.n_null, static_cast<i64>(k.zero.size()));
      // The accepted pivots are the last rows (low rank: generic rows) or
      // the non-zero rows: their determinant from LAPACK eigenvalues.
      std::vector<i64> kept;
      for (i64 j = 1; j <= k.n; ++j) {
        if (r.c(j) != 0.0) kept.push_back(j);
      }
      ASSERT_EQ(static_cast<i64>(kept.size()), k.n - singular);
      const Spectrum s = lapack_spectrum(submatrix(a, kept), 1e-9);
      EXPECT_EQ(s.zero, 0);
      if (k.zero.empty()) {
        EXPECT_EQ(s.negative, k.negative);
      }
      EXPECT_EQ(r.n_negative, s.negative);
      EXPECT_NEAR(r.logdet, s.logdet, 1e-9 * k.n);
      const Dense g = from_packed(r.a, k.n);
      EXPECT_LT(ginverse_residual(a, g), 1e-8);  // low rank: pivots down to rounding
      for (i64 j = 1; j <= k.n; ++j) EXPECT_EQ(r.c(j), g(j, j));
      if (singular == 0) {
        const Dense ref = lapack_symmetric_inverse(a);
        double diff = 0.0;
        for (std::size_t e = 0; e < g.v.size(); ++e) diff = std::fmax(diff, std::fabs(g.v[e] - ref.v[e]));
        EXPECT_LT(diff, 1e-9 * max_abs(ref));
      }
      inverses.push_back(g);
    }
    double diff = 0.0;
    for (std::size_t e = 0; e < inverses[0].v.size(); ++e)
      diff = std::fmax(diff, std::fabs(inverses[0].v[e] - inverses[1].v[e]));
    EXPECT_LT(diff, 1e-11 * max_abs(inverses[0]));
  }
}

// The factor update gives every row the same arithmetic on any team size.
TEST(Smidense, FactorIsTheSameOnOneAndSeveralThreads) {
  std::mt19937_64 rng(5);
  const Dense a = random_quasi_definite(180, 50, rng, {3});
  std::vector<Outcome> runs(2);
  for (int i = 0; i < 2; ++i) {
    ThreadCount tc(i == 0 ? 1 : 6);
    runs[i].a = to_packed(a);
    run(runs[i], a.n, smidense_factor_only);
  }
  for (i64 e = 1; e <= runs[0].a.size(); ++e) ASSERT_EQ(runs[0].a(e), runs[1].a(e)) << e;
  for (i64 j = 1; j <= a.n; ++j) ASSERT_EQ(runs[0].c(j), runs[1].c(j)) << j;
  EXPECT_EQ(runs[0].logdet, runs[1].logdet);
}

TEST(Smidense, DiagonalMatrixGivesReciprocals) {
  Dense a(4);
  const std::vector<double> d = {2.0, -0.5, 4.0, 1e-3};
  for (i64 j = 1; j <= 4; ++j) a(j, j) = d[j - 1];
  Outcome r;
  r.a = to_packed(a);
  eht_add(r.errh, "leading message", etype_note);  // the caller's
  run(r, 4);
  double ld = 0.0;
  for (i64 j = 1; j <= 4; ++j) {
    EXPECT_DOUBLE_EQ(r.a(j * (j + 1) / 2), 1.0 / d[j - 1]);
    EXPECT_DOUBLE_EQ(r.c(j), 1.0 / d[j - 1]);
    ld += std::log(std::fabs(d[j - 1]));
  }
  EXPECT_DOUBLE_EQ(r.logdet, ld);
  EXPECT_EQ(r.n_negative, 1);
  EXPECT_EQ(r.n_singular, 0);
  EXPECT_EQ(r.n_null, 0);
  EXPECT_EQ(marks(r, 4), (std::vector<i64>{-2, 0, 0, 0}));
  // The negative pivot brings the continuation line.
  ASSERT_EQ(r.errh.count, 2);
  EXPECT_EQ(r.errh.message(2).etype, etype_continuation);
  const std::string text = r.errh.message(2).message;
  EXPECT_EQ(text.rfind("with singularity criterion ", 0), 0u) << text;
  EXPECT_NE(text.find(", 0 Singular and 1 negative"), std::string::npos) << text;
}

TEST(Smidense, NullRowIsCountedTwiceAndListedOnce) {
  // Row 2 is zero and so is element (3, 2); row 4 has a zero diagonal but
  // a non-zero element (4, 1): singular, not null.
  Dense a(4);
  a(1, 1) = 3.0;
  a(3, 3) = -2.0;
  a(3, 1) = a(1, 3) = 1.0;
  a(4, 1) = a(1, 4) = 0.5;
  Outcome r = run_dense(a);
  EXPECT_EQ(r.n_null, 1);
  EXPECT_EQ(r.n_singular, 2);
  EXPECT_EQ(r.n_negative, 1);
  EXPECT_EQ(marks(r, 4), (std::vector<i64>{2, -3, 4, 0}));
  const Dense g = from_packed(r.a, 4);
  for (i64 j = 1; j <= 4; ++j) {
    EXPECT_EQ(g(2, j), 0.0);
    EXPECT_EQ(g(4, j), 0.0);
  }
  // Row 4 is eliminated first and dropped: the rest is the inverse of rows 1 and 3.
  EXPECT_NEAR(g(1, 1), 2.0 / 7.0, 1e-15);
  EXPECT_NEAR(g(3, 1), 1.0 / 7.0, 1e-15);
  EXPECT_NEAR(g(3, 3), -3.0 / 7.0, 1e-15);
  EXPECT_NEAR(r.logdet, std::log(2.0) + std::log(3.0 + 0.5), 1e-14);
  // The last row: null when all of it is zero.
  Dense b(2);
  b(1, 1) = 1.0;
  Outcome rb = run_dense(b);
  EXPECT_EQ(rb.n_null, 1);
  EXPECT_EQ(rb.n_singular, 1);
  EXPECT_EQ(marks(rb, 2), (std::vector<i64>{2, 0}));
}

TEST(Smidense, ToleranceOptionsSetTheCriterion) {
  EXPECT_EQ(smidense_tolerance(-1), 1e-10);
  EXPECT_EQ(smidense_tolerance(0), 1e-10);
  EXPECT_EQ(smidense_tolerance(1), 1e-4);
  EXPECT_EQ(smidense_tolerance(4), 1e-4);
  EXPECT_EQ(smidense_tolerance(6), 1.0 / static_cast<double>(1e6f));
  struct Pivot {
    const char* name;
    double diagonal;  // a_11
    double pivot;     // a_11 - a_21^2 / a_22 with a_22 = 1
    i64 option;
    bool singular;
  };
  const std::vector<Pivot> cases = {
      {"option 0, 1e-11 on 1e-3", 1e-3, 1e-11, 0, true},
      {"option 0, 1e-9 on 1e-3", 1e-3, 1e-9, 0, false},
      {"option 6, below 1e-6 + 1e-10", 1.0, 0.99e-6, 6, true},
      {"option 6, above 1e-6 + 1e-10", 1.0, 1.0002e-6, 6, false},
      {"option 2, below 1e-4", 1.0, 0.9e-4, 2, true},
  };
  for (const Pivot& p : cases) {
    SCOPED_TRACE(p.name);
    Dense a(2);
    a(2, 2) = 1.0;
    a(1, 1) = p.diagonal;
    a(2, 1) = a(1, 2) = std::sqrt(p.diagonal - p.pivot);
    Outcome r = run_dense(a, smidense_invert, p.option);
    EXPECT_EQ(r.n_singular, p.singular ? 1 : 0);
    EXPECT_EQ(r.c(1) == 0.0, p.singular);
  }
}

TEST(Smidense, FactorOnlyLeavesTheEliminatedRows) {
  Dense a(3);
  a(1, 1) = 4.0;
  a(2, 2) = 5.0;
  a(3, 3) = 2.0;
  a(2, 1) = a(1, 2) = 1.0;
  a(3, 1) = a(1, 3) = 1.0;
  a(3, 2) = a(2, 3) = -1.0;
  Outcome r = run_dense(a, smidense_factor_only);
  // Row 3 as given; row 2 and 1 after eliminating the later rows.
  const double d2 = 5.0 - 0.5, e21 = 1.0 + 0.5;
  const double d1 = 4.0 - 0.5 - e21 * e21 / d2;
  const std::vector<double> expect = {d1, e21, d2, 1.0, -1.0, 2.0};
  for (i64 e = 1; e <= 6; ++e) EXPECT_NEAR(r.a(e), expect[e - 1], 1e-15) << e;
  EXPECT_NEAR(r.c(1), 1.0 / d1, 1e-15);
  EXPECT_NEAR(r.c(2), 1.0 / d2, 1e-15);
  EXPECT_EQ(r.c(3), 0.5);
  EXPECT_NEAR(r.logdet, std::log(d1 * d2 * 2.0), 1e-14);
  EXPECT_EQ(r.errh.count, 0);
}

TEST(Smidense, EmptyOrderAndShortMatrix) {
  Outcome r;
  run(r, 0);
  EXPECT_EQ(r.logdet, 0.0);
  EXPECT_EQ(r.n_singular, 0);
  EXPECT_FALSE(r.errh.terminate);
  Outcome s;
  s.a = Array1<double>::sized(5);
  run(s, 3);
  EXPECT_TRUE(s.errh.terminate);
}

}  // namespace
}  // namespace tarvex
