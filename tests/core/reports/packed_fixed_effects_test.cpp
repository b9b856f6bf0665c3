// Kernels of the packed fixed-effect matrix: the copy of the equations
// (dense block and sparse rows) against the dense matrix it was assembled
// from; the sweep against a refit without the swept equations, and its zero
// pivot; the clearing of inactive equations; the border.
#include "reports/packed_fixed_effects.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/equations/mme_test_support.hpp"
#include "dense_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

// The dense matrix c is the reference: assemble splits it into a dense block for the first neqd
// equations and sparse rows for the rest, and g5vkac must put the full lower triangle back
// together.
TEST(PackedFixedEffects, CopyOfTheEquations) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const i64 n = 9, neqd = 4;
  test::Dense c = test::dense_zero(n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      // Every entry touching the first 4 equations may be nonzero, while among the others a pair
      // is kept when i + j divides by 3. Row 7 is left with its diagonal alone, which tests a
      // sparse row without off-diagonal entries.
      const bool keep = i <= neqd || j <= neqd || i == j || (i + j) % 3 == 0;
      if (keep && !(i == 7 && j != 7)) c[i][j] = c[j][i] = (i == j ? 3.0 : 0.0) + u(gen);
    }
  for (i64 j = 1; j <= n; ++j) c[8][j] = c[j][8] = 0.0;  // an untouched row
  test::Assembled as = test::assemble(c, neqd);
  // The output starts at -5 so that a position the copy fails to write shows up. Entries absent
  // from the sparse rows, and all of row 8, must be written as zeros.
  Array1<double> out(1, n * (n + 1) / 2, -5.0);
  g5vkac(as.xsmd, as.store, out, neqd, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) EXPECT_DOUBLE_EQ(out(packed_lower(i, j)), c[i][j]) << i << "," << j;
}

// Removing equations from the inverse of X'X by sweeping must give the same inverse and estimates
// as fitting the model without those columns. The refit through fit() is an independent check on
// the sweep.
TEST(PackedFixedEffects, SweepGivesTheReducedModel) {
  std::mt19937_64 gen(4);
  std::normal_distribution<double> nd;
  const std::size_t nrec = 25, p = 4;
  Mat X = test::zeros(nrec, p), y = test::zeros(nrec, 1);
  for (std::size_t r = 0; r < nrec; ++r) {
    for (std::size_t c = 0; c < p; ++c) X[r][c] = nd(gen);
    y[r][0] = nd(gen);
  }
  auto fit = [&](const std::vector<std::size_t>& cols) {
    Mat Xr = test::zeros(nrec, cols.size());
    for (std::size_t r = 0; r < nrec; ++r)
      for (std::size_t k = 0; k < cols.size(); ++k) Xr[r][k] = X[r][cols[k]];
    const Mat V = test::inverse(test::mul(test::transpose(Xr), Xr));
    return std::make_pair(V, test::mul(test::mul(V, test::transpose(Xr)), y));
  };
  auto [V, b] = fit({0, 1, 2, 3});
  Array1<double> C = test::pack(V, 1), est(1, 5, 0.0);
  // Equation i stands for column i - 2 of X, because position 1 is the border that holds the
  // estimates.
  for (i64 i = 2; i <= 5; ++i) est(i) = b[static_cast<std::size_t>(i - 2)][0];
  // The border goes in before the sweep, so that the sweep updates the estimates together with the
  // inverse. The corner value 2.5 must come through unchanged.
  g5vkds(C, 5, 2.5, est);
  Error_handler errh;
  g5vkdr(errh, C, 5, 3, 4);  // equations 3 and 4: columns 1 and 2 of X
  ASSERT_FALSE(errh.terminate);
  auto [Vr, br] = fit({0, 3});
  // Equations 2 and 5 are columns 0 and 3 of X, in the order that fit({0, 3}) returns them.
  const i64 kept[] = {2, 5};
  EXPECT_DOUBLE_EQ(C(1), 2.5);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(C(packed_lower(kept[i], 1)), br[static_cast<std::size_t>(i)][0], 1e-12);
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(C(packed_lower(kept[i], kept[j])), Vr[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)],
                  1e-12);
  }
  for (i64 e : {3, 4}) {
    EXPECT_DOUBLE_EQ(C(packed_lower(e, e)), 0.0);
    EXPECT_DOUBLE_EQ(C(packed_lower(e, 2)), 0.0);
    EXPECT_DOUBLE_EQ(C(packed_lower(5, e)), 0.0);
  }
  EXPECT_DOUBLE_EQ(C(packed_lower(3, 1)), est(3));  // the first pivot's border stays
}

TEST(PackedFixedEffects, SweepOfAZeroPivotChangesNothing) {
  // The packed rows are (1), (0.5, 2), (0.25, 0, 0) and (0.7, 0.1, 0, 3). Equation 3 has a zero
  // pivot, and dividing by it would spread infinities or NaN, so all ten values must stay exactly
  // as they were, the border entry 0.25 included.
  Array1<double> C = Array1<double>::from({1.0, 0.5, 2.0, 0.25, 0.0, 0.0, 0.7, 0.1, 0.0, 3.0});
  const Array1<double> before = C;
  Error_handler errh;
  g5vkdr(errh, C, 4, 3, 3);
  EXPECT_EQ(C, before);
}

TEST(PackedFixedEffects, ClearingInactiveEquations) {
  const i64 n = 4, len = 10;
  Array2<double> set(1, len, 0, 1, 0.0);
  // Each entry gets its own value, its packed position plus 10 in the second column, so a wrongly
  // cleared or moved entry can be recognised.
  for (i64 col = 0; col <= 1; ++col)
    for (i64 k = 1; k <= len; ++k) set(k, col) = double(k + 10 * col);
  Array2<double> all_active = set;
  Array1<double> ones(1, n, 1.0);
  g5vkzr(ones, all_active, 1, n);
  // Even with every equation active, the corner at position 1 is cleared in both columns.
  for (i64 col = 0; col <= 1; ++col)
    for (i64 k = 1; k <= len; ++k) EXPECT_DOUBLE_EQ(all_active(k, col), k == 1 ? 0.0 : set(k, col));
  // Equations 1 and 3 are inactive. Row and column 3 go to zero, packed positions 4, 5, 6 and 9,
  // but for equation 1 the corner alone is cleared: entries (2,1) and (4,1) keep their values.
  Array1<double> d = Array1<double>::from({0.0, 1.0, 0.0, 1.0});
  g5vkzr(d, set, 1, n);
  for (i64 col = 0; col <= 1; ++col) {
    for (i64 r = 1; r <= n; ++r)
      for (i64 c = 1; c <= r; ++c) {
        const double original = double(packed_lower(r, c) + 10 * col);
        const bool cleared = (r == 1 && c == 1) || r == 3 || (c == 3 && r == 4);
        EXPECT_DOUBLE_EQ(set(packed_lower(r, c), col), cleared ? 0.0 : original) << r << "," << c;
      }
  }
}

}  // namespace
}  // namespace tarvex
