// g5vsmisg: the augmented inverse of a relationship matrix, checked against
// dense references computed here. A positive-definite G gives G^-1 and no
// message; a singular G gives a leading block L with G L G = G and added
// (Lagrangian) rows B spanning the null space of G (G B = 0, B of full
// column rank); empty rows give the identity coupling worked out by hand
// below; the notice and its continuations carry the counts.
#include "numerics/singular_relationship_inverse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "constants.hpp"
#include "core/numerics/dense_reference.hpp"

namespace tarvex {
namespace {

using namespace testing_dense;

constexpr i64 untouched = -5;

struct Sg_result {
  Ainv_mtx g;
  Error_handler errh;
  i64 nneg = -1, nempty_out = untouched, nadded = -1, nneg_out = -1;
};

Sg_result run_sg(const Array1<double>& packed, i64 n, i64 nempty, double tol = 1e-8) {
  Sg_result r;
  Array1<double> values = packed;
  amtx_create(r.errh, r.g, storage_dense, Amtx_create_args{.nrow = n, .values = &values});
  EXPECT_EQ(r.errh.count, 0);
  g5vsmisg(r.errh, {.g = r.g,
                    .nneg = r.nneg,
                    .nempty_out = r.nempty_out,
                    .nempty = nempty,
                    .tol = tol,
                    .nadded = r.nadded,
                    .nneg_out = r.nneg_out});
  EXPECT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.errh.stack.count, 0);
  return r;
}

// The result as a full matrix of its order m.
Dense result_matrix(const Sg_result& r) { return from_packed(r.g.ainv, r.g.nrow); }

TEST(G5vsmisg, PositiveDefiniteGivesTheInverseWithoutMessage) {
  std::mt19937_64 rng(41);
  const Dense gm = random_positive_definite(7, rng);
  const Sg_result r = run_sg(to_packed(gm), 7, 0);
  EXPECT_EQ(r.errh.count, 0);
  EXPECT_EQ(r.g.nrow, 7);
  EXPECT_EQ(r.nadded, 0);
  EXPECT_EQ(r.nneg_out, 0);
  EXPECT_EQ(r.nneg, 0);
  EXPECT_EQ(r.nempty_out, untouched);
  EXPECT_LT(inverse_residual(gm, result_matrix(r)), 1e-12);
  EXPECT_NEAR(r.g.ldet, cholesky_logdet(gm), 1e-11);
}

TEST(G5vsmisg, EmptyRowBecomesAnAddedRow) {
  // Order 5 with row 3 empty. The result has order 6: the regular rows'
  // inverse, 1 at (3, 3) (the E block), and the added row 6 holding the
  // partner of row 3, 1 at column 3 and zero elsewhere.
  std::mt19937_64 rng(8);
  const Dense regular = random_positive_definite(4, rng);
  const std::vector<i64> rows{1, 2, 4, 5};
  Dense gm(5);
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 4; ++j) gm(rows[i - 1], rows[j - 1]) = regular(i, j);
  gm(3, 3) = r_missing;

  const Sg_result r = run_sg(to_packed(gm), 5, 1);
  ASSERT_EQ(r.g.nrow, 6);
  EXPECT_EQ(r.nadded, 1);
  EXPECT_EQ(r.nneg_out, 0);
  EXPECT_EQ(r.nempty_out, untouched);
  ASSERT_EQ(r.errh.count, 3);
  EXPECT_EQ(r.errh.message(1).etype, etype_notice);
  EXPECT_EQ(r.errh.message(1).message,
            "1 singularities and 0 negative pivots found inverting the GRM matrix, the inverse "
            "matrix has been augmented to order 6");
  EXPECT_EQ(r.errh.message(2).etype, etype_continuation);
  EXPECT_EQ(r.errh.message(2).message, "includes the 1 empty rows");
  EXPECT_EQ(r.errh.message(3).message, "singularity declared when |pivot| <  0.1E-07");

  const Dense h = result_matrix(r);
  EXPECT_LT(inverse_residual(regular, submatrix(h, rows)), 1e-12);
  EXPECT_EQ(h(3, 3), 1.0);
  EXPECT_EQ(h(6, 3), 1.0);
  for (i64 j : {1, 2, 4, 5}) {
    EXPECT_EQ(h(6, j), 0.0);
    EXPECT_EQ(h(3, j), 0.0);
  }
  EXPECT_EQ(h(6, 6), 0.0);
  EXPECT_NEAR(r.g.ldet, cholesky_logdet(regular), 1e-11);
}

TEST(G5vsmisg, SingularMatrixGetsLagrangianRowsSpanningItsNullSpace) {
  std::mt19937_64 rng(15);
  for (auto [n, rank] : {std::pair<i64, i64>{8, 5}, {12, 11}, {6, 1}, {20, 14}}) {
    SCOPED_TRACE(::testing::Message() << "n " << n << " rank " << rank);
    const Dense gm = random_low_rank(n, rank, 0, rng);
    const Sg_result r = run_sg(to_packed(gm), n, 0);
    const i64 s = n - rank;
    ASSERT_EQ(r.nadded, s);
    ASSERT_EQ(r.g.nrow, n + s);
    EXPECT_EQ(r.nneg_out, 0);
    ASSERT_EQ(r.errh.count, 2);  // no line for empty rows
    EXPECT_EQ(r.errh.message(1).message,
              std::to_string(s) +
                  " singularities and 0 negative pivots found inverting the GRM matrix, the "
                  "inverse matrix has been augmented to order " +
                  std::to_string(n + s));
    EXPECT_EQ(r.errh.message(2).message, "singularity declared when |pivot| <  0.1E-07");

    const Dense h = result_matrix(r);
    std::vector<i64> lead;
    for (i64 i = 1; i <= n; ++i) lead.push_back(i);
    EXPECT_LT(ginverse_residual(gm, submatrix(h, lead)), 1e-9);

    // B: the added rows restricted to the first n columns; G B = 0, B'B nonsingular.
    double gb = 0.0;
    for (i64 a = 1; a <= s; ++a)
      for (i64 i = 1; i <= n; ++i) {
        double x = 0.0;
        for (i64 j = 1; j <= n; ++j) x += gm(i, j) * h(n + a, j);
        gb = std::fmax(gb, std::fabs(x));
      }
    EXPECT_LT(gb, 1e-10 * max_abs(gm));
    Dense btb(s);
    for (i64 a = 1; a <= s; ++a)
      for (i64 b = 1; b <= s; ++b)
        for (i64 j = 1; j <= n; ++j) btb(a, b) += h(n + a, j) * h(n + b, j);
    EXPECT_TRUE(std::isfinite(cholesky_logdet(btb)));
    // The block among the added rows is zero (below the tolerance, then zeroed).
    for (i64 a = 1; a <= s; ++a)
      for (i64 b = 1; b <= s; ++b) EXPECT_EQ(h(n + a, n + b), 0.0);
  }
}

TEST(G5vsmisg, NegativePivotIsCountedAndReported) {
  std::mt19937_64 rng(4);
  const Dense gm = random_quasi_definite(6, 1, rng);
  const Sg_result r = run_sg(to_packed(gm), 6, 0);
  EXPECT_EQ(r.nneg_out, 1);
  EXPECT_EQ(r.nneg, 1);
  EXPECT_EQ(r.nadded, 0);
  EXPECT_EQ(r.g.nrow, 6);
  ASSERT_GE(r.errh.count, 1);
  EXPECT_EQ(r.errh.message(1).message,
            "0 singularities and 1 negative pivots found inverting the GRM matrix, the inverse "
            "matrix has been augmented to order 6");
  EXPECT_LT(inverse_residual(gm, result_matrix(r)), 1e-12);
}

TEST(G5vsmisg, AllRowsEmptyEliminatesNothing) {
  Dense gm(3);
  for (i64 i = 1; i <= 3; ++i) gm(i, i) = r_missing;
  const Sg_result r = run_sg(to_packed(gm), 3, 3);
  ASSERT_EQ(r.g.nrow, 6);
  EXPECT_EQ(r.nadded, 3);
  EXPECT_EQ(r.g.ldet, 0.0);
  ASSERT_EQ(r.errh.count, 3);
  EXPECT_EQ(r.errh.message(2).message, "includes the 3 empty rows");
  const Dense h = result_matrix(r);
  for (i64 j = 1; j <= 3; ++j) {
    EXPECT_EQ(h(j, j), 1.0);
    EXPECT_EQ(h(3 + j, j), 1.0);
  }
}

TEST(G5vsmisg, AllocationFailureLeavesTheKnownMatrix) {
  Error_handler errh;
  Ainv_mtx g;
  Array1<double> v = Array1<double>::from({2.0});
  amtx_create(errh, g, storage_dense, Amtx_create_args{.nrow = 1, .values = &v});
  const i64 n = i64{1} << 20;  // T would need 2n^2 + n values
  g.nrow = n;
  i64 nneg = 0, nempty_out = untouched, nadded = 0, nneg_out = 0;
  g5vsmisg(errh, {.g = g, .nneg = nneg, .nempty_out = nempty_out, .nempty = 0, .tol = 1e-8,
                  .nadded = nadded, .nneg_out = nneg_out});
  ASSERT_EQ(errh.count, 1);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(errh.message(1).iv, 2 * n * n + n);
  EXPECT_EQ(g.ainv(1), 2.0);
  EXPECT_EQ(g.nrow, n);
}

}  // namespace
}  // namespace tarvex
