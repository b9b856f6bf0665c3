// The absorption of prediction rows against dense references. Random mixed
// models with two fixed factors (so exactly one equation is aliased) are
// assembled, absorbed by g5vxxail and the prediction rows carried through
// the factor. References, computed in the test from the dense equations:
// values x'Gr and covariances x_i'Gx_j with G the inverse of the equations
// the absorption kept (LAPACK Cholesky solve), and estimability from the
// null vector of C (estimable when |x'v| <= 1e-5 with v scaled to a largest
// entry of 1). Covered: several predictions (compressed rows) and one at a
// time (linked rows), natural, fill-reducing and shuffled orders, sparse and
// dense fixed terms, single pivots and the default pairs and supernodes
// (sparse runs, the dense tail above 500 equations, columns of more than 200
// entries updated on threads), on 1 and 8 threads; and the failures.
#include "equations/g5vpra.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "absorbed_support.hpp"
#include "thread_count.hpp"

// Solves with the factor that dpotrf_ left in a, so uplo must be the same letter in both calls.
// The solutions overwrite b. The trailing length is the hidden argument of a Fortran character
// argument.
extern "C" void dpotrs_(const char* uplo, const tarvex::blas_int* n, const tarvex::blas_int* nrhs, const double* a,
                        const tarvex::blas_int* lda, double* b, const tarvex::blas_int* ldb, tarvex::blas_int* info,
                        tarvex::fortran_strlen uplo_len);

namespace tarvex {
namespace {

using test::Absorbed_system;
using test::Dense;
using test::i64;
using test::Mat;
using tylinklist::Linklist;

// Equations are 1-based with the response as 1, so coefficients start at equation 2. A prediction
// that stands alone or opens a group names itself as group. Later members name the opener, and the
// members of a group must be consecutive, because the covariance storage holds one run from the
// group number to the prediction itself.
struct Prediction {
  std::vector<std::pair<i64, double>> x;  // (equation, coefficient)
  i64 group;                              // first prediction of its covariance group
};

// Equations of random_mixed_model: 1 the response, fixed factor A (3
// levels) from 2, B after it, the covariates, then the random terms.
std::vector<Prediction> predictions(i64 nb, i64 ncov, i64 nr1) {
  // With nb = 4 and ncov = 1 the second factor starts at 5, the covariate is 9 and the first
  // random term starts at 10. The rows below reach r + 4, so that term needs at least 5 levels.
  const i64 a = 2, b = 2 + 3, c = b + nb, r = c + ncov;
  // The null vector is +1 on the levels of A and -1 on those of B, up to sign. A row is therefore
  // estimable when its coefficients on A and on B have equal sums. Prediction 4 has A alone and is
  // not estimable. Predictions 7 and 8 miss balance by 1e-6 and 1e-4, one on each side of the 1e-5
  // tolerance.
  std::vector<Prediction> p{
      {{{a, 1.0}, {b, 1.0}}, 1},
      {{{a + 1, 1.0}, {b, 1.0}, {r + 4, 0.5}}, 1},
      {{{a, 1.0}, {a + 2, -1.0}}, 1},
      {{{a, 1.0}}, 4},
      {{{b + 1, 1.0}, {r + 1, 0.5}}, 4},
      {{{r, 1.0}, {r + 1, -1.0}}, 6},
      {{{a, 1.0 + 1e-6}, {b, 1.0}}, 7},
      {{{a, 1.0 + 1e-4}, {b, 1.0}}, 8},
      {{{r + 2, 1.0}}, 9},
  };
  // Without covariates c equals r, and the 0.3 would land on the first random level instead.
  if (ncov > 0) p[0].x.push_back({c, 0.3});
  Prediction avg{{{a + 2, 1.0}, {b + 1, 1.0}}, 10};
  // The average over the first random term gives this prediction an entry in each of its nr1
  // equations, with weights that sum to 1.
  for (i64 l = 0; l < nr1; ++l) avg.x.push_back({r + l, 1.0 / static_cast<double>(nr1)});
  p.push_back(avg);
  p.push_back({{{b + 1, 2.0}, {a + 1, 2.0}}, 10});
  return p;
}

// Entries 1..neq of list are the chain heads, indexed by equation, and further entries follow them
// up to used. Row 2 of pairs holds the group going in and the signed group coming out. Row 1
// receives the offset into cov, or the error code in its first column.
struct Rows {
  Array1<Linklist> list;
  i64 used = 0;
  Array2<i64> pairs;
  Array1<double> values, cov;
};

// The rows of the given predictions (keys 1..), heads by equation.
Rows make_rows(i64 neq, const std::vector<Prediction>& p, const std::vector<i64>& groups) {
  Rows r;
  // Eight spare entries are too few for the full set of predictions, which chains 16 entries
  // behind the heads, so the growth below is exercised as well.
  r.list = Array1<Linklist>(1, neq + 8);
  r.used = neq;
  const i64 np = static_cast<i64>(p.size());
  // The last entry of each equation's chain, 0 while it has none. The first coefficient then goes
  // into the head at index e itself and takes no extra storage.
  std::vector<i64> tail(static_cast<std::size_t>(neq + 1), 0);
  // Taking the predictions in ascending order appends to the chains, so the keys along a chain
  // never decrease.
  for (i64 j = 1; j <= np; ++j)
    for (auto [e, x] : p[static_cast<std::size_t>(j - 1)].x) {
      i64& t = tail[static_cast<std::size_t>(e)];
      i64 at = e;
      if (t != 0) {
        at = ++r.used;
        // The list must be long enough before the old tail is linked to the new entry and the
        // entry is written.
        if (at > r.list.size()) {
          Error_handler errh;
          tylinklist::grow_linklist(errh, r.list, at);
        }
        r.list(t).next = at;
      }
      r.list(at) = Linklist{.key = j, .next = 0, .value = x};
      t = at;
    }
  r.pairs = Array2<i64>::sized(2, np);
  i64 len = 0;
  // Row j of a group's lower triangle needs its covariances with g..j. Groups 1, 1, 3, 4, 4, 4
  // need 1 + 2 + 1 + 1 + 2 + 3 = 10 values.
  for (i64 j = 1; j <= np; ++j) {
    r.pairs(2, j) = groups[static_cast<std::size_t>(j - 1)];
    const i64 g = r.pairs(2, j);
    len += g < j ? j - g + 1 : 1;
  }
  // Both arrays start from non-zero fills, so an element that g5vpra leaves unwritten cannot pass
  // as a computed zero.
  r.values = Array1<double>(1, np, -1.23e23);
  r.cov = Array1<double>(1, len, 99.0);
  return r;
}

// Takes the number of predictions and the covariance length from the arrays, so the two always
// agree with r. Tests that need a wrong length, a given term or factor-analytic arguments call
// g5vpra themselves.
void run_pra(Error_handler& errh, const Absorbed_system& s, Rows& r, i64 threads) {
  // Named so that it lives until the function returns and covers the call below. A temporary would
  // be gone before it.
  test::ThreadCount tc(static_cast<int>(threads));
  g5vpra(errh, G5vpra_args{.npvals = r.pairs.columns(), .cov_length = r.cov.size(), .NEQD = s.neqd, .NEQ = s.neq,
                           .threads = threads, .xsmd = &s.as.xsmd, .factor = &s.factor, .eqorder = &s.eqorder,
                           .coltop = &s.coltop, .dpiv = &s.dpiv, .rows = &r.list, .used = &r.used,
                           .pairs = &r.pairs, .values = &r.values, .cov = &r.cov});
}

// The vectors are indexed from 0 by prediction, while cov is 1-based and holds the full square, so
// either triangle may be read.
struct Reference {
  std::vector<double> value;
  Mat cov;
  std::vector<char> estimable;
};

// Expects v indexed by equation number, with n + 1 elements and element 0 unused.
double dot(const Prediction& p, const std::vector<double>& v) {
  double s = 0.0;
  for (auto [e, x] : p.x) s += x * v[static_cast<std::size_t>(e)];
  return s;
}

// Dense references by a Cholesky solve (LAPACK) with the equations that the
// absorption kept: G r, G x_j, and for the one aliased equation s the null
// vector v = (-C_NN^-1 C_Ns, 1), checked to satisfy C v = 0.
Reference reference(const Dense& c, const std::vector<char>& singular, const std::vector<Prediction>& p) {
  const i64 n = static_cast<i64>(c.size()) - 1;
  // A pos of 0 marks an equation that is not among the kept ones, which are the response and the
  // aliased equation.
  std::vector<i64> keep, pos(static_cast<std::size_t>(n + 1), 0);
  i64 s = 0;
  for (i64 e = 2; e <= n; ++e) {
    // Only one null vector is built from s, so the estimability flags are complete for at most one
    // aliased equation.
    if (singular[static_cast<std::size_t>(e)]) {
      s = e;
      continue;
    }
    keep.push_back(e);
    pos[static_cast<std::size_t>(e)] = static_cast<i64>(keep.size());
  }
  const i64 m = static_cast<i64>(keep.size());
  const i64 np = static_cast<i64>(p.size());
  // Column 1 of b is the right-hand side of the response, column 2 the aliased equation's column
  // C_Ns, and prediction j sits in column j + 2.
  const i64 nrhs = np + 2;
  std::vector<double> a(static_cast<std::size_t>(m * m)), b(static_cast<std::size_t>(m * nrhs), 0.0);
  // LAPACK stores by columns, so element (i, j) of an m-row matrix is at (j - 1) * m + i - 1.
  const auto A = [&](i64 i, i64 j) -> double& { return a[static_cast<std::size_t>((j - 1) * m + i - 1)]; };
  const auto B = [&](i64 i, i64 j) -> double& { return b[static_cast<std::size_t>((j - 1) * m + i - 1)]; };
  for (i64 i = 1; i <= m; ++i) {
    for (i64 j = 1; j <= m; ++j) A(i, j) = c[keep[i - 1]][keep[j - 1]];
    B(i, 1) = c[keep[i - 1]][1];
    if (s > 0) B(i, 2) = c[keep[i - 1]][s];
  }
  // A coefficient on the aliased equation is dropped here, because G has a zero row and column
  // there. It still counts in the estimability check, which uses the full row.
  for (i64 j = 1; j <= np; ++j)
    for (auto [e, x] : p[static_cast<std::size_t>(j - 1)].x)
      if (pos[static_cast<std::size_t>(e)] > 0) B(pos[static_cast<std::size_t>(e)], j + 2) += x;
  const blas_int bn = static_cast<blas_int>(m), bk = static_cast<blas_int>(nrhs);
  blas_int info = 0;
  // The factor replaces a and the solutions then replace b. An info of 0 also shows that the kept
  // equations are positive definite, so nothing dependent was left among them.
  dpotrf_("L", &bn, a.data(), &bn, &info, 1);
  EXPECT_EQ(info, 0);
  dpotrs_("L", &bn, &bk, a.data(), &bn, b.data(), &bn, &info, 1);
  EXPECT_EQ(info, 0);
  // Spreads a solution from the m kept positions back to equation numbers, leaving 0 at the
  // response and at the aliased equation.
  const auto column = [&](i64 j) {
    std::vector<double> v(static_cast<std::size_t>(n + 1), 0.0);
    for (i64 i = 1; i <= m; ++i) v[static_cast<std::size_t>(keep[i - 1])] = B(i, j);
    return v;
  };
  // Column 2 is C_NN^-1 C_Ns. Negated, with 1 at s, it cancels the kept rows of C v by
  // construction. Row s cancels only if that equation really depends on the others, which the
  // check below shows.
  std::vector<double> null = column(2);
  if (s > 0) {
    for (double& x : null) x = -x;
    null[static_cast<std::size_t>(s)] = 1.0;
    // The fixed tolerance 1e-5 has a meaning only for a scaled vector. Entry s is 1, so big is at
    // least 1 and the division is defined.
    double big = 0.0;
    for (double x : null) big = std::fmax(big, std::fabs(x));
    for (double& x : null) x /= big;
    for (i64 i = 2; i <= n; ++i) {
      double r = 0.0;
      for (i64 j = 2; j <= n; ++j) r += c[i][j] * null[static_cast<std::size_t>(j)];
      EXPECT_NEAR(r, 0.0, 1e-9 * std::fabs(c[i][i])) << "the aliased equation has a null vector";
    }
  } else {
    // With a zero null vector each dot product is 0, so each prediction counts as estimable.
    std::fill(null.begin(), null.end(), 0.0);
  }
  Reference r;
  r.cov = Mat(np, np);
  // The values are x_j'Gr and the covariances x_i'Gx_j, both read from the single solve above.
  const std::vector<double> gr = column(1);
  for (i64 j = 1; j <= np; ++j) {
    const Prediction& pj = p[static_cast<std::size_t>(j - 1)];
    r.value.push_back(dot(pj, gr));
    r.estimable.push_back(std::fabs(dot(pj, null)) <= 1e-5);
    const std::vector<double> gx = column(j + 2);
    for (i64 i = 1; i <= np; ++i) r.cov(i, j) = dot(p[static_cast<std::size_t>(i - 1)], gx);
  }
  return r;
}

// The groups come in separately because g5vpra changes the sign in row 2 of pairs. Values and
// covariances of predictions that are not estimable are compared too. They depend on which
// equation was dropped, so ref must come from the same choice.
void expect_matches(const Rows& r, const Reference& ref, const std::vector<i64>& groups, const char* path) {
  SCOPED_TRACE(path);
  const i64 np = r.pairs.columns();
  for (i64 j = 1; j <= np; ++j) {
    SCOPED_TRACE(j);
    const i64 g = groups[static_cast<std::size_t>(j - 1)];
    EXPECT_EQ(r.pairs(2, j), ref.estimable[static_cast<std::size_t>(j - 1)] ? g : -g);
    const double v = ref.value[static_cast<std::size_t>(j - 1)];
    // Adding 1 to the size makes the tolerance absolute for values near 0 and relative for large
    // ones.
    EXPECT_NEAR(r.values(j), v, 1e-8 * (1.0 + std::fabs(v)));
    // The offset in row 1 already allows for the group start, so the covariance of j with i is at
    // offset + i, with i running from g to j.
    for (i64 i = g; i <= j; ++i) {
      const double w = ref.cov(i, j);
      EXPECT_NEAR(r.cov(r.pairs(1, j) + i), w, 1e-8 * (1.0 + std::fabs(w))) << "covariance with " << i;
    }
  }
}

struct Case {
  const char* name;
  std::vector<i64> random;
  i64 nb, ncov, nrec;
  bool dense, fill_reducing, shuffled, reversed;
  // 1 limits the absorption to single pivots and 0 leaves the default pairs and supernodes on.
  i64 single;
  bool expect_snodes, expect_long_column;
};

TEST(G5vpra, PredictionsEqualTheDenseComputation) {
  const std::vector<Case> cases{
      {"sparse fixed, one random term, natural order", {30}, 4, 1, 200, false, false, false, false, 0, false, false},
      {"sparse fixed, single pivots only", {30}, 4, 1, 200, false, false, false, false, 1, false, false},
      {"fixed levels eliminated first, pairs", {30}, 4, 1, 200, false, false, false, true, 0, false, false},
      {"fixed levels eliminated first, single pivots", {30}, 4, 1, 200, false, false, false, true, 1, false, false},
      {"dense fixed, crossed random terms, fill-reducing", {25, 20}, 4, 2, 300, true, true, false, false, 0, false,
       false},
      {"sparse fixed, crossed, shuffled order with pairs", {12, 9}, 3, 0, 80, false, false, true, false, 0, false,
       false},
      {"sparse fixed, crossed, shuffled, single pivots", {12, 9}, 3, 0, 80, false, false, true, false, 1, false,
       false},
      {"long columns and sparse supernodes", {230, 140}, 4, 0, 2500, false, false, false, false, 0, true, true},
      {"long columns, single pivots", {230, 140}, 4, 0, 2500, false, false, false, false, 1, false, true},
      {"dense block above 500 (dense supernode)", {60}, 4, 555, 800, true, true, false, false, 0, true, false},
  };
  // One generator serves the whole table, so adding, removing or moving a case changes the random
  // equations of the cases after it.
  std::mt19937_64 gen(515);
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    i64 neqd = 1;
    const Dense c = test::random_mixed_model(gen, cs.nrec, {3, cs.nb}, cs.random, cs.ncov, 1.7, cs.dense, neqd);
    const i64 n = static_cast<i64>(c.size()) - 1;
    // When both flags are set, the shuffled order wins.
    Array2<i64> order = cs.shuffled        ? test::shuffled_order(n, neqd, gen)
                        : cs.fill_reducing ? test::fill_reducing_order(c, neqd)
                                           : test::natural_order(n);
    // Position 1 keeps the response and the rest run backwards. With n = 39, position 2 holds
    // equation 39 and position 39 holds equation 2.
    if (cs.reversed)
      for (i64 q = 2; q <= n; ++q) order(2, q) = n + 2 - q;
    const std::vector<Prediction> p = predictions(cs.nb, cs.ncov, cs.random[0]);
    std::vector<i64> groups;
    for (const Prediction& q : p) groups.push_back(q.group);
    std::vector<Rows> multi;
    Reference ref;
    for (i64 threads : {1, 8}) {
      SCOPED_TRACE(threads);
      Absorbed_system s;
      i64 snodes = 0;
      // The system is absorbed anew for each thread count, so the comparison of 1 and 8 threads at
      // the end covers the absorption as well as the predictions.
      test::absorb_system(s, c, neqd, order, threads, cs.single, &snodes);
      EXPECT_EQ(s.nsing, 1);
      // Without this a case could match its references and never have passed through a supernode.
      // The column length check below does the same for long columns.
      if (cs.expect_snodes) {
        EXPECT_GT(snodes, 0);
      }
      if (cs.expect_long_column) {
        i64 longest = 0;
        // coltop holds the last position of each column, so the difference from the column before
        // it is the number of entries.
        for (i64 k = s.neqd + 1; k <= s.neq; ++k) longest = std::max(longest, s.coltop(k) - s.coltop(k - 1));
        EXPECT_GT(longest, 200);
      }
      // Computed once and reused for 8 threads, which requires both absorptions to drop the same
      // equation.
      if (threads == 1) ref = reference(c, s.singular, p);
      Rows r = make_rows(n, p, groups);
      Error_handler errh;
      run_pra(errh, s, r, threads);
      ASSERT_FALSE(errh.terminate) << errh.message(errh.count).message;
      expect_matches(r, ref, groups, "several predictions");
      multi.push_back(std::move(r));
      // One prediction at a time through the linked rows.
      for (std::size_t j = 0; j < p.size(); ++j) {
        // The prediction becomes number 1 in a group of its own, whatever its group in the full
        // set. Its only covariance is the variance, taken from the diagonal of the full reference.
        Rows one = make_rows(n, {p[j]}, {1});
        Error_handler e1;
        run_pra(e1, s, one, threads);
        ASSERT_FALSE(e1.terminate) << e1.message(e1.count).message;
        Reference r1;
        r1.value = {ref.value[j]};
        r1.estimable = {ref.estimable[j]};
        r1.cov = Mat(1, 1);
        r1.cov(1, 1) = ref.cov(static_cast<i64>(j) + 1, static_cast<i64>(j) + 1);
        SCOPED_TRACE(j + 1);
        expect_matches(one, r1, {1}, "one prediction");
      }
    }
    // 1 and 8 threads agree up to summation order.
    for (i64 j = 1; j <= multi[0].values.size(); ++j)
      EXPECT_NEAR(multi[0].values(j), multi[1].values(j), 1e-12 * (1.0 + std::fabs(multi[0].values(j))));
    for (i64 i = 1; i <= multi[0].cov.size(); ++i)
      EXPECT_NEAR(multi[0].cov(i), multi[1].cov(i), 1e-12 * (1.0 + std::fabs(multi[0].cov(i))));
    // Offsets and signed groups are integers and must be identical, with no tolerance.
    EXPECT_EQ(multi[0].pairs, multi[1].pairs);
  }
}

// Small system shared by the edge cases: A (3 levels) + B (2 levels), one
// random term of 5 levels, all sparse.
struct Small {
  Dense c;
  Absorbed_system s;
  Small() {
    std::mt19937_64 gen(9);
    i64 neqd = 1;
    // The equations are the response 1, A at 2..4, B at 5..6 and the random levels at 7..11.
    c = test::random_mixed_model(gen, 60, {3, 2}, {5}, 0, 1.0, false, neqd);
    test::absorb_system(s, c, neqd, test::natural_order(static_cast<i64>(c.size()) - 1), 1);
  }
};

TEST(G5vpra, GroupedCovariancesSitAtTheirOffsets) {
  Small sm;
  const i64 n = sm.s.neq;
  // Two predictions in one group, then one alone, then a group of three.
  const std::vector<Prediction> p{{{{2, 1.0}, {5, 1.0}}, 1}, {{{3, 1.0}, {5, 1.0}}, 1}, {{{7, 1.0}}, 3},
                                  {{{8, 1.0}}, 4},          {{{9, 1.0}}, 4},          {{{10, 1.0}, {2, 1.0}, {5, 1.0}}, 4}};
  const std::vector<i64> groups{1, 1, 3, 4, 4, 4};
  Rows r = make_rows(n, p, groups);
  Error_handler errh;
  run_pra(errh, sm.s, r, 1);
  ASSERT_FALSE(errh.terminate);
  // Lower triangles by rows: var1, cov21, var2 | var3 | var4, cov54, var5,
  // cov64, cov65, var6 at 1..10; offset(j) = (values before j) - g_j + 1.
  const std::vector<i64> offsets{0, 1, 1, 1, 2, 4};
  // For prediction 6 in group 4, seven values come before its row, so the offset is 7 - 4 + 1 = 4
  // and its covariance with 4 is at 4 + 4 = 8.
  for (i64 j = 1; j <= 6; ++j) EXPECT_EQ(r.pairs(1, j), offsets[static_cast<std::size_t>(j - 1)]) << j;
  EXPECT_EQ(r.cov.size(), 10);
  const Reference ref = reference(sm.c, sm.s.singular, p);
  expect_matches(r, ref, groups, "grouped");
  // These two positions are written out by hand, so a wrong layout cannot hide behind an equally
  // wrong offset.
  EXPECT_NEAR(r.cov(2), ref.cov(1, 2), 1e-10);
  EXPECT_NEAR(r.cov(8), ref.cov(4, 6), 1e-10);
}

// An extended factor-analytic term (2 specific levels, 1 factor) whose first
// specific variance is 0: its equation was folded out (absent, eliminated
// last), so the coefficients on it move to the factor, times its loading,
// before the absorption. Reference: the dense computation with the moved
// coefficients.
TEST(G5vpra, FactorAnalyticRowsMoveWhenTheLastEquationIsAbsent) {
  // 1 response, A at 2..4, the term at 5 (specific 1, folded out), 6
  // (specific 2), 7 (factor).
  const i64 n = 7;
  Dense c = test::dense_zero(n);
  std::mt19937_64 gen(33);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int rec = 0; rec < 40; ++rec) {
    // No record has a coefficient on equation 5, so its row and column stay empty apart from the
    // diagonal set below.
    const std::vector<std::pair<i64, double>> row{{1, 5.0 + nd(gen)}, {2 + rec % 3, 1.0}, {6, nd(gen)}, {7, nd(gen)}};
    for (auto [i, vi] : row)
      for (auto [j, vj] : row) c[i][j] += vi * vj;
  }
  c[6][6] += 2.0;
  c[7][7] += 1.0;
  c[5][5] = 1.0;
  Array2<i64> order = test::natural_order(n);
  // Moves equation 5 to the last position, where the assertions after the absorption look for it.
  order(2, 5) = 6;
  order(2, 6) = 7;
  order(2, 7) = 5;
  Absorbed_system s;
  // The system is filled in step by step because the store has to change between assembly and
  // absorption.
  s.neq = n;
  s.as = test::assemble(c, 1);
  s.as.store.IX(1, 5 - 1) = 0;  // the folded-out equation: head column 0
  s.eqorder = Array2<i64>::sized(2, n);
  for (i64 p = 1; p <= n; ++p) {
    s.eqorder(2, p) = order(2, p);
    s.eqorder(1, p) = 1;
  }
  s.coltop = Array1<i64>(1, n, 0);
  s.dpiv = Array1<double>(1, n, 0.0);
  s.sol = Array1<double>(1, n, 0.0);
  s.termss = Array1<double>(1, 1, 0.0);
  s.termdf = Array1<i64>(1, 1, 0);
  g5vxxail(s.errh, G5vxxail_args{.NEQ = n, .nterm = 1, .xsmd = &s.as.xsmd, .store = &s.as.store,
                                 .factor = &s.factor, .symbolic = &s.symbolic, .eqorder = &s.eqorder,
                                 .coltop = &s.coltop, .dpiv = &s.dpiv,
                                 .AIOPT40 = &s.aiopt40, .nlagr = &s.nlagr, .logdet = &s.logdet,
                                 .termss = &s.termss, .termdf = &s.termdf, .nsing = &s.nsing, .sol = &s.sol,
                                 .status = &s.status});
  ASSERT_FALSE(s.errh.terminate);
  // Confirms the starting state this test is about: the column in the last position is marked
  // absent and its pivot is 0.
  ASSERT_EQ(s.factor.IX(1, s.coltop(n)), 0);
  ASSERT_EQ(s.dpiv(n), 0.0);

  const double lambda1 = 0.8;
  const Array1<i64> sizes = Array1<i64>::from({3, 3});
  const Array1<i64> codes = Array1<i64>::from({0, 10001});
  Array2<i64> struc = Array2<i64>::sized(6, 1);
  struc(1, 1) = 3;
  struc(3, 1) = 15;
  struc(4, 1) = 1;
  struc(6, 1) = 1;
  // The leading 0 is the specific variance of level 1, whose equation is folded out. The 0.5 of
  // level 2 agrees with the 2.0 added to its diagonal above.
  const Array1<double> gammas = Array1<double>::from({0.0, 0.5, lambda1, 1.3});
  const std::vector<Prediction> p{{{{2, 1.0}, {5, 1.0}, {7, 0.5}}, 1}, {{{5, -1.0}, {6, 1.0}}, 1}, {{{3, 1.0}}, 3}};
  // A coefficient x on equation 5 becomes 0.8 x on equation 7. The first row gets 0.5 + 0.8 = 1.3
  // there. The second had no entry on 7 and gains one of -0.8.
  const std::vector<Prediction> moved{
      {{{2, 1.0}, {7, 0.5 + lambda1}}, 1}, {{{6, 1.0}, {7, -lambda1}}, 1}, {{{3, 1.0}}, 3}};
  std::vector<char> singular(static_cast<std::size_t>(n + 1), 0);
  // Equation 5 is left out of the inverse, so its diagonal of 1 has no influence on the reference.
  singular[5] = 1;
  const Mat G = test::nonsingular_inverse(c, singular);
  const auto form = [&](const Prediction& u, const Prediction& v) {
    double t = 0.0;
    for (auto [i, x] : u.x)
      for (auto [j, y] : v.x) t += x * G(i, j) * y;
    return t;
  };
  // Three predictions go through the compressed rows and one through the linked rows, so the move
  // is tested in both forms.
  for (std::size_t np : {std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE(np);
    const std::vector<Prediction> pp(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(np));
    const std::vector<i64> groups = np == 3 ? std::vector<i64>{1, 1, 3} : std::vector<i64>{1};
    Rows r = make_rows(n, pp, groups);
    Error_handler errh;
    g5vpra(errh, G5vpra_args{.npvals = static_cast<i64>(np), .cov_length = r.cov.size(), .NEQD = 1, .NEQ = n,
                             .xsmd = &s.as.xsmd, .factor = &s.factor, .eqorder = &s.eqorder, .coltop = &s.coltop,
                             .dpiv = &s.dpiv, .NFACT = 2, .term_sizes = &sizes, .term_codes = &codes,
                             .struc = &struc, .GAMMAS = &gammas, .rows = &r.list, .used = &r.used,
                             .pairs = &r.pairs, .values = &r.values, .cov = &r.cov});
    ASSERT_FALSE(errh.terminate);
    for (i64 j = 1; j <= static_cast<i64>(np); ++j) {
      const Prediction& mj = moved[static_cast<std::size_t>(j - 1)];
      double v = 0.0;
      for (auto [e, x] : mj.x)
        for (i64 k = 2; k <= n; ++k) v += x * G(e, k) * c[k][1];
      EXPECT_NEAR(r.values(j), v, 1e-10) << j;
      // The group stays positive although equation 5 is absent, because no coefficient is left on
      // it after the move.
      EXPECT_EQ(r.pairs(2, j), groups[static_cast<std::size_t>(j - 1)]) << "estimable " << j;
      for (i64 i = groups[static_cast<std::size_t>(j - 1)]; i <= j; ++i)
        EXPECT_NEAR(r.cov(r.pairs(1, j) + i), form(moved[static_cast<std::size_t>(i - 1)], mj), 1e-10) << i << j;
    }
  }
}

// An equation absent from the data (its column holds one entry) decides
// estimability with one prediction; with several only when it belongs to
// the given term.
TEST(G5vpra, AbsentEquationsAndTheGivenTerm) {
  std::mt19937_64 gen(9);
  i64 neqd = 1;
  const Dense c0 = test::random_mixed_model(gen, 60, {3, 2}, {5}, 0, 1.0, false, neqd);
  const i64 n0 = static_cast<i64>(c0.size()) - 1, n = n0 + 1;
  // Equation n is one more than the model has. Its row and column stay zero, which leaves its
  // column with a single entry and its pivot at 0.
  Dense c = test::dense_zero(n);
  for (i64 i = 1; i <= n0; ++i)
    for (i64 j = 1; j <= n0; ++j) c[i][j] = c0[i][j];
  Absorbed_system s;
  test::absorb_system(s, c, 1, test::natural_order(n), 1);
  ASSERT_EQ(s.coltop(n) - s.coltop(n - 1), 1);
  ASSERT_EQ(s.dpiv(n), 0.0);
  const std::vector<Prediction> p{{{{2, 1.0}, {5, 1.0}, {n, 0.5}}, 1}, {{{3, 1.0}, {5, 1.0}}, 1}};
  Array1<i64> eq_terms(1, n, 1);
  // Only the absent equation belongs to term 7, so naming another term must leave the predictions
  // estimable.
  eq_terms(n) = 7;
  struct Case {
    const char* name;
    std::size_t np;
    i64 term;
    bool estimable;
  };
  const std::vector<Case> cases{{"several, no term given", 2, 0, true},
                                {"several, another term", 2, 3, true},
                                {"several, the equation's term", 2, 7, false},
                                {"one prediction", 1, 0, false}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::vector<Prediction> pp(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cs.np));
    const std::vector<i64> groups = cs.np == 2 ? std::vector<i64>{1, 1} : std::vector<i64>{1};
    Rows r = make_rows(n, pp, groups);
    Error_handler errh;
    g5vpra(errh, G5vpra_args{.npvals = static_cast<i64>(cs.np), .cov_length = r.cov.size(), .NEQD = 1, .NEQ = n,
                             .xsmd = &s.as.xsmd, .factor = &s.factor, .eqorder = &s.eqorder, .coltop = &s.coltop,
                             .dpiv = &s.dpiv, .term = cs.term, .eq_terms = &eq_terms, .rows = &r.list,
                             .used = &r.used, .pairs = &r.pairs, .values = &r.values, .cov = &r.cov});
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(r.pairs(2, 1), cs.estimable ? 1 : -1);
    if (cs.np == 2) {
      // Prediction 2 has no coefficient on the absent equation and keeps its sign in the cases
      // with two predictions.
      EXPECT_EQ(r.pairs(2, 2), 1);
    }
  }
}

TEST(G5vpra, FailuresAreReported) {
  Small sm;
  const i64 n = sm.s.neq;
  {
    SCOPED_TRACE("one prediction, a row names prediction 2");
    Rows r = make_rows(n, {{{{2, 1.0}, {9, 1.0}}, 1}}, {1});
    // Equation 9 has one coefficient, so its entry is the head at index 9, and changing the key
    // there is enough.
    r.list(9).key = 2;
    Error_handler errh;
    run_pra(errh, sm.s, r, 1);
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(r.pairs(1, 1), prediction_bad_key);
    EXPECT_EQ(errh.message(errh.count).message, "the prediction row of equation 9 names prediction 2 of only 1");
  }
  {
    SCOPED_TRACE("several predictions, a row names prediction 5");
    Rows r = make_rows(n, {{{{2, 1.0}}, 1}, {{{9, 1.0}}, 2}}, {1, 2});
    r.list(9).key = 5;
    Error_handler errh;
    run_pra(errh, sm.s, r, 1);
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(r.pairs(1, 1), prediction_bad_key);
    EXPECT_EQ(errh.message(errh.count).etype, etype_internal);
  }
  {
    SCOPED_TRACE("variance storage too short for the groups");
    // One group of two needs 1 + 2 = 3 values. The array itself has that room, so it is the stated
    // cov_length of 2 that has to be rejected.
    Rows r = make_rows(n, {{{{2, 1.0}}, 1}, {{{3, 1.0}}, 1}}, {1, 1});
    Error_handler errh;
    test::ThreadCount tc(1);
    g5vpra(errh, G5vpra_args{.npvals = 2, .cov_length = 2, .NEQD = sm.s.neqd, .NEQ = n, .xsmd = &sm.s.as.xsmd,
                             .factor = &sm.s.factor, .eqorder = &sm.s.eqorder, .coltop = &sm.s.coltop,
                             .dpiv = &sm.s.dpiv, .rows = &r.list, .used = &r.used, .pairs = &r.pairs,
                             .values = &r.values, .cov = &r.cov});
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(errh.count).message, "the prediction variances need 3 values but have room for 2");
  }
}

}  // namespace
}  // namespace tarvex
