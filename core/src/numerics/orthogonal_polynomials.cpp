// Orthonormal polynomials over the points by the Stieltjes three-term
// recurrence: with the current column p and the previous one pprev,
// next = ((x - xbar) - f) p - g pprev, f = sum p^2 (x - xbar),
// g = sum pprev (x - xbar) p, then normalised.
#include "orthogonal_polynomials.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvex {

namespace {

// Single-precision 1e-6: below this sum of squares the column is lost.
constexpr double degree_too_high = 9.999999974752427e-7;

bool points_distinct(const Array1<double>& x, std::int64_t n) {
  std::vector<double> sorted;
  sorted.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) sorted.push_back(x(i));
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// Divides p by its length, or reports ifail 3 when the column has vanished.
void normalise(Array1<double>& p, std::int64_t n, std::int32_t& ifail) {
  double ss = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) ss += p(i) * p(i);
  if (ss <= degree_too_high) {
    ifail = 3;
    return;
  }
  const double scale = 1.0 / std::sqrt(ss);
  for (std::int64_t i = 1; i <= n; ++i) p(i) *= scale;
}

}  // namespace

void gorpol(std::int64_t k, const Array1<double>& x, Array1<double>& p, Array1<double>& pprev,
            std::int64_t n, double& xbar, std::int32_t& ifail) {
  ifail = 0;
  if (n < 1) {
    ifail = 3;
    return;
  }
  if (k <= 0) {
    const double c = 1.0 / std::sqrt(static_cast<double>(n));
    for (std::int64_t i = 1; i <= n; ++i) p(i) = pprev(i) = c;
    if (!points_distinct(x, n)) ifail = 2;
    return;
  }
  if (k == 1) {
    double sum = 0.0;
    for (std::int64_t i = 1; i <= n; ++i) sum += x(i);
    xbar = sum / static_cast<double>(n);
    for (std::int64_t i = 1; i <= n; ++i) p(i) = x(i) - xbar;
    // All points equal leave nothing to normalise: the same verdict as a
    // degree too high, instead of a division by zero.
    normalise(p, n, ifail);
    return;
  }
  double f = 0.0, g = 0.0;
  for (std::int64_t i = 1; i <= n; ++i) {
    const double d = x(i) - xbar;
    f += p(i) * p(i) * d;
    g += pprev(i) * d * p(i);
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    const double next = ((x(i) - xbar) - f) * p(i) - g * pprev(i);
    pprev(i) = p(i);
    p(i) = next;
  }
  normalise(p, n, ifail);
}

}  // namespace tarvex
