// The dense Cholesky factor and solves against a matrix built here as
// L L' from a known factor, and matrices that are not positive definite.
#include "numerics/dense_cholesky.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarvex {
namespace {

// Multiplies a known lower-triangular L into A = L L', factors A, and expects L back before the
// two solves run on that computed factor. The solves are checked by building their right-hand
// sides from a chosen x, so x itself is the expected answer. The second test feeds matrices
// without a usable factor and expects a false return.
TEST(DenseCholesky, FactorAndSolvesOfAKnownFactor) {
  const std::size_t n = 3;
  const std::vector<double> L{2.0, 0.0, 0.0, -1.0, 3.0, 0.0, 0.5, 0.25, 1.5};
  std::vector<double> a(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k) a[i * n + j] += L[i * n + k] * L[j * n + k];
  std::vector<double> l;
  ASSERT_TRUE(dense_cholesky(a, n, l));
  for (std::size_t k = 0; k < n * n; ++k) EXPECT_NEAR(l[k], L[k], 1e-14) << k;
  const std::vector<double> x{1.0, -2.0, 0.5};
  std::vector<double> b(n, 0.0), lx(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      b[i] += a[i * n + j] * x[j];
      lx[i] += L[i * n + j] * x[j];
    }
  // L x is undone by the forward solve alone, here (2, -7, 0.75), while A x needs both triangular
  // solves.
  std::vector<double> forward = lx;
  dense_forward_solve(l, n, forward);
  std::vector<double> solved = b;
  dense_cholesky_solve(l, n, solved);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(forward[i], x[i], 1e-14) << i;
    EXPECT_NEAR(solved[i], x[i], 1e-13) << i;
  }
}

TEST(DenseCholesky, NotPositiveDefiniteIsAResult) {
  struct Case {
    const char* name;
    std::vector<double> a;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The second pivots are 1 - 2*2 = -3 and 1 - 1*1 = 0; order 2 needs four elements, so three must
  // be refused.
  const Case cases[] = {
      {"negative pivot", {1.0, 2.0, 2.0, 1.0}},
      {"zero pivot", {1.0, 1.0, 1.0, 1.0}},
      {"not a number", {nan, 0.0, 0.0, 1.0}},
      {"too few elements", {1.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> l;
    EXPECT_FALSE(dense_cholesky(c.a, 2, l));
  }
}

}  // namespace
}  // namespace tarvex
