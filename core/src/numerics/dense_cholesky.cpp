/*
 * Builds the factor row by row, taking each entry from parts of rows i and j that are already
 * finished. The solves divide by its diagonal untested, so they need a factor for which
 * dense_cholesky returned true.
 */
#include "numerics/dense_cholesky.hpp"

#include <cmath>

namespace tarvex {

bool dense_cholesky(const std::vector<double>& a, std::size_t n, std::vector<double>& l) {
  l.assign(n * n, 0.0);
  if (a.size() < n * n) return false;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) sum -= l[i * n + k] * l[j * n + k];
      if (i == j) {
        // The negated comparison makes a NaN sum fail too.
        if (!(sum > 0.0) || !std::isfinite(sum)) return false;
        l[i * n + i] = std::sqrt(sum);
      } else {
        l[i * n + j] = sum / l[j * n + j];
      }
    }
  return true;
}

void dense_forward_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& x) {
  for (std::size_t i = 0; i < n; ++i) {
    double sum = x[i];
    for (std::size_t k = 0; k < i; ++k) sum -= l[i * n + k] * x[k];
    x[i] = sum / l[i * n + i];
  }
}

void dense_cholesky_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& x) {
  dense_forward_solve(l, n, x);
  for (std::size_t i = n; i-- > 0;) {
    double sum = x[i];
    // Column i of l below the diagonal is row i of L', so no transpose is formed.
    for (std::size_t k = i + 1; k < n; ++k) sum -= l[k * n + i] * x[k];
    x[i] = sum / l[i * n + i];
  }
}

}  // namespace tarvex
