// Inverse of a symmetric tridiagonal Toeplitz matrix T (a on the diagonal, b
// next to it): T^-1(i, j) = s x_min(i,j) x_(n+1-max(i,j)) with x_1 = 1,
// x_2 = -a/b, x_k = -(a/b) x_(k-1) - x_(k-2) and s = 1/(a x_n + b x_(n-1)).
// The last row is written first, copied into the first column by
// persymmetry, and the rest filled by the same recurrence along each row.
#include <cmath>

#include "numerics/packed_storage.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

bool g5vvma(double a, double b, double* packed, std::int64_t n) {
  auto at = [&](i64 i, i64 j) -> double& { return i >= j ? packed[packed_lower(i, j) - 1] : packed[packed_lower(j, i) - 1]; };
  if (n <= 0) return true;
  if (b == 0.0 || n == 1) {
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) at(i, j) = i == j ? 1.0 / a : 0.0;
    return std::isfinite(1.0 / a);
  }
  if (n == 2) {
    const double c = (a + b) * (a - b);
    at(1, 1) = a / c;
    at(2, 1) = -b / c;
    at(2, 2) = a / c;
    return std::isfinite(a / c) && std::isfinite(b / c);
  }
  const double e = a / b;
  // x_k is held in the last row for now: (n, k) = x_k.
  double xm2 = 1.0, xm1 = -e;
  at(n, 1) = 1.0;
  at(n, 2) = -e;
  for (i64 k = 3; k <= n; ++k) {
    const double x = -(e * xm1 + xm2);
    at(n, k) = x;
    xm2 = xm1;
    xm1 = x;
  }
  const double s = 1.0 / (a * at(n, n) + b * at(n, n - 1));
  for (i64 k = 1; k <= n; ++k) at(n, k) *= s;
  // Persymmetry: (n + 1 - k, 1) = (n, k).
  for (i64 k = 2; k <= n; ++k) at(n + 1 - k, 1) = at(n, k);
  // Each row i (from n - 1 up to 2) along its columns j = 2 .. i by the
  // recurrence T^-1(i, j) = -e T^-1(i, j-1) - T^-1(i, j-2) (with column 0 as
  // zero), each value also written at its persymmetric place.
  for (i64 i = n - 1; i >= 2; --i) {
    for (i64 j = 2; j <= i; ++j) {
      const double prev2 = j >= 3 ? at(i, j - 2) : 0.0;
      const double v = -e * at(i, j - 1) - prev2;
      at(i, j) = v;
      at(n + 1 - j, n + 1 - i) = v;
    }
  }
  const i64 np = n * (n + 1) / 2;
  for (i64 k = 0; k < np; ++k)
    if (!std::isfinite(packed[k])) return false;
  return true;
}

}  // namespace tarvex
