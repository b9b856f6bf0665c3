// Numerator degrees of freedom recorded during the absorption: the NumDF
// table after absorbing fixed terms (aliased, empty, of size one, with and
// without sparse random terms absorbed first) equals the ranks of the design
// blocks computed here by singular values: entry (i, j), i <= j, is
// rank([X_i X_{j+1..m}]) - rank(X_{j+1..m}).
#include "equations/g5vkam2.hpp"

#include <gtest/gtest.h>

#include <random>

#include "equations/g5vxxail.hpp"
#include "mme_test_support.hpp"
#include "numerics/blas_lapack.hpp"

// LAPACK's singular value routine, called through the Fortran convention: every argument goes by
// pointer, matrices are column-major, and the two trailing by-value arguments are the lengths of
// the two job strings.
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const tarvex::blas_int* m, const tarvex::blas_int* n,
                        double* a, const tarvex::blas_int* lda, double* s, double* u, const tarvex::blas_int* ldu,
                        double* vt, const tarvex::blas_int* ldvt, double* work, const tarvex::blas_int* lwork,
                        tarvex::blas_int* info, tarvex::fortran_strlen, tarvex::fortran_strlen);

namespace tarvex {
namespace {

using test::i64;
using Columns = std::vector<std::vector<double>>;  // one vector per column

// Rank by singular values: the columns are laid end to end as a column-major matrix and the values
// above 1e-9 of the largest are counted. An empty set returns 0 before cols[0] is read, which the
// last term needs because no terms follow it. An all-zero matrix also gives 0, since the
// comparison is strict.
i64 column_rank(const Columns& cols) {
  if (cols.empty()) return 0;
  const blas_int m = static_cast<blas_int>(cols[0].size()), n = static_cast<blas_int>(cols.size());
  std::vector<double> a;
  for (const auto& c : cols) a.insert(a.end(), c.begin(), c.end());
  std::vector<double> s(static_cast<std::size_t>(std::min(m, n)));
  // With both jobs "N" no singular vectors are formed, so a one-element dummy serves for u and vt,
  // but their leading dimensions must still be at least 1. The workspace exceeds the routine's
  // minimum: 36 x 8 gets 440 doubles and needs 60.
  blas_int lwork = 10 * (m + n), info = 0, one = 1;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  double dummy = 0.0;
  dgesvd_("N", "N", &m, &n, a.data(), &m, s.data(), &dummy, &one, &dummy, &one, work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  i64 r = 0;
  // The routine returns the values in descending order, so s[0] is the largest.
  for (double v : s)
    if (v > 1e-9 * s[0]) ++r;
  return r;
}

struct Design {
  std::vector<Columns> terms;  // fixed terms in equation order
  Columns random;              // one sparse random factor (indicator columns), may be empty
  std::vector<double> y;
};

Design make_design(const char* kind) {
  std::mt19937_64 gen(17);
  std::normal_distribution<double> nd;
  const std::size_t nrec = 36;
  Design d;
  // Record r falls in level (r / period) % levels: factor(4, 3) puts records 0..2 in level 0, 3..5
  // in level 1, and returns to level 0 at record 12. Each record has exactly one 1, so the columns
  // of a factor sum to the intercept.
  auto factor = [&](std::size_t levels, std::size_t period) {
    Columns c(levels, std::vector<double>(nrec, 0.0));
    for (std::size_t r = 0; r < nrec; ++r) c[(r / period) % levels][r] = 1.0;
    return c;
  };
  Columns intercept(1, std::vector<double>(nrec, 1.0));
  Columns cov(1, std::vector<double>(nrec));
  for (auto& v : cov[0]) v = nd(gen);
  const std::string k = kind;
  if (k == "aliased") {
    // Nine columns of rank 7: going backwards, the terms add 4, 1, 2 and 0, so the intercept has
    // nothing left once the factors are in.
    d.terms = {intercept, factor(3, 1), cov, factor(4, 3)};
  } else if (k == "empty and copies") {
    d.terms = {factor(2, 1), Columns{}, cov, cov, intercept};
  } else if (k == "single") {
    d.terms = {intercept};
  } else if (k == "with random") {
    d.terms = {intercept, cov, factor(3, 2)};
    // Each level of factor(3, 2) is the sum of two columns of this factor, so the fixed columns
    // lie wholly in the span of the random ones.
    d.random = factor(6, 1);
  }
  d.y.resize(nrec);
  for (auto& v : d.y) v = 5.0 + nd(gen);
  return d;
}

TEST(G5vkam2, TableEqualsDenseRanks) {
  const std::pair<const char*, i64> cases[] = {{"aliased", 1},     {"aliased", 8},     {"empty and copies", 1},
                                               {"single", 1},      {"with random", 1}, {"with random", 8}};
  for (const auto& [kind, threads] : cases) {
    SCOPED_TRACE(std::string(kind) + " threads " + std::to_string(threads));
    const Design d = make_design(kind);
    // The data vector comes first and becomes equation 1, the border of the dense block. term_of
    // is indexed by equation number, so its element 0 is padding and equation 1 has term 0.
    Columns all{d.y};
    std::vector<i64> term_of{0, 0};
    const i64 m = static_cast<i64>(d.terms.size());
    Array1<i64> sizes(1, m + (d.random.empty() ? 0 : 1), 0);
    for (i64 t = 1; t <= m; ++t) {
      sizes(t) = static_cast<i64>(d.terms[static_cast<std::size_t>(t - 1)].size());
      for (const auto& c : d.terms[static_cast<std::size_t>(t - 1)]) {
        all.push_back(c);
        term_of.push_back(t);
      }
    }
    // Must be taken before the random columns are appended: the dense block holds only the border
    // and the fixed equations.
    const i64 neqd = static_cast<i64>(all.size());
    if (!d.random.empty()) {
      sizes(m + 1) = static_cast<i64>(d.random.size());
      for (const auto& c : d.random) {
        all.push_back(c);
        term_of.push_back(m + 1);
      }
    }
    const i64 n = static_cast<i64>(all.size());
    test::Dense c = test::dense_zero(n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j)
        for (std::size_t r = 0; r < d.y.size(); ++r)
          c[i][j] += all[static_cast<std::size_t>(i - 1)][r] * all[static_cast<std::size_t>(j - 1)][r];
    for (i64 i = neqd + 1; i <= n; ++i) c[i][i] += 1.0;  // random effects: a ridge keeps their rank full

    Error_handler errh;
    test::Assembled as = test::assemble(c, neqd);
    Sparse_mtx_llist factor;
    Absorption_symbolic symbolic;
    Array1<i64> coltop(1, n, 0), termdf(1, sizes.size(), 0);
    Array2<i64> eqorder = test::natural_order(n);
    // Row 1 is overwritten with the term number of each equation; row 2 stays as natural_order set
    // it.
    for (i64 e = 1; e <= n; ++e) eqorder(1, e) = term_of[static_cast<std::size_t>(e)];
    Array1<double> dpiv(1, n, 0.0), termss(1, sizes.size(), 0.0), sol(1, n, 0.0);
    i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
    double logdet = 0.0;
    Array2<i64> numdf(1, 1, 1, 1, 0);
    // The marker in a 1 x 1 array requests the table; the call is expected to replace it with one
    // of full size.
    numdf(1, 1) = numdf_filling_marker;
    g5vxxail(errh, G5vxxail_args{.NEQD = neqd, .NEQ = n, .nterm = sizes.size(), .threads = threads,
                                 .xsmd = &as.xsmd, .store = &as.store, .factor = &factor, .symbolic = &symbolic,
                                 .eqorder = &eqorder, .coltop = &coltop, .dpiv = &dpiv,
                                 .AIOPT40 = &aiopt40, .nlagr = &nlagr, .logdet = &logdet, .termss = &termss,
                                 .termdf = &termdf, .nsing = &nsing, .sol = &sol, .status = &status, .numdf = &numdf,
                                 .term_sizes = &sizes});
    ASSERT_FALSE(errh.terminate);
    // At least two rows, even for a single term, because entry (2, 1) holds the number of terms.
    // It lies below the diagonal, clear of the entries with i <= j.
    ASSERT_EQ(numdf.rows(), std::max<i64>(m, 2));
    ASSERT_EQ(numdf.columns(), m);
    EXPECT_EQ(numdf(2, 1), m);
    for (i64 j = 1; j <= m; ++j) {
      Columns later;
      for (i64 t = j + 1; t <= m; ++t)
        for (const auto& col : d.terms[static_cast<std::size_t>(t - 1)]) later.push_back(col);
      // Shared by the whole column j of the table; for j = m no terms follow and it is 0.
      const i64 base = column_rank(later);
      for (i64 i = 1; i <= j; ++i) {
        Columns with = later;
        for (const auto& col : d.terms[static_cast<std::size_t>(i - 1)]) with.push_back(col);
        EXPECT_EQ(numdf(i, j), column_rank(with) - base) << "(" << i << "," << j << ")";
      }
    }
  }
}

TEST(G5vkam2, NoMarkerNoTable) {
  Array2<i64> numdf(1, 2, 1, 1, 0);
  Array1<i64> sizes = Array1<i64>::from({1, 1});
  Error_handler errh;
  i64 row = 0, term = 0;
  // Sizes that do not cover the equations are refused.
  EXPECT_FALSE(g5vkam2_hook_start(errh, numdf, sizes, 2, 5, 3, row, term));
  // The refusal shows in the return value and the error flag, and leaves row at 0.
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(row, 0);
}

TEST(G5vkam2, BlockOfSizeOneAgainstItsTolerance) {
  // Dense block of order 3: border, term 1 (one equation), term 2 (one).
  for (double diag : {1e-3, 1e-9}) {
    SCOPED_TRACE(diag);
    // Packed lower triangle of order 3, hence 6 elements; the off-diagonals stay zero, so each
    // equation is judged on its diagonal alone.
    Array1<double> C(1, 6, 0.0);
    C(packed_lower(2, 2)) = diag;
    C(packed_lower(3, 3)) = 4.0;
    Array1<double> crit(1, 3, 1e-8);
    Array1<i64> sizes = Array1<i64>::from({1, 1});
    Array2<i64> numdf(1, 2, 1, 2, 0);
    numdf(2, 1) = 2;
    Error_handler errh;
    // Both are updated by the call: it enters at equation 3 of term 2 and steps back to equation 2
    // of term 1.
    i64 row = 3, term = 2;
    g5vkam2(errh, {.xsmd = &C, .numdf = &numdf, .NEQD = 3, .row = &row, .term = &term, .sizes = &sizes,
                   .criteria = &crit});
    EXPECT_EQ(row, 2);
    EXPECT_EQ(term, 1);
    // Column 2 has no later terms, so the entry is the rank of term 1 alone: 1e-3 exceeds the
    // criterion 1e-8 and counts 1, 1e-9 does not and counts 0.
    EXPECT_EQ(numdf(1, 2), diag > 1e-8 ? 1 : 0);
  }
}

}  // namespace
}  // namespace tarvex
