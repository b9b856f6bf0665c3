// subsetfac: the position of a level value among a factor's stored level
// values, within 1e-7; 0 when it is none of them. Longer lists (more than
// 8 values) are taken as ascending, so the scan stops at the first larger
// value and values outside the list's range give 0 at once.
#include "design/subsetfac.hpp"

#include <cmath>

namespace tarvex {

std::int64_t subsetfac(double x, const Array1<double>& v, std::int64_t n) {
  constexpr double tolerance = 1e-7;
  if (!v.allocated()) return 0;
  n = std::min(n, v.ubound());
  if (n < 1) return 0;
  if (n > 8) {
    if (x < v(1) - tolerance || x > v(n) + tolerance) return 0;
    if (std::abs(x - v(n)) <= tolerance) return n;
    for (std::int64_t i = 1; i <= n; ++i) {
      if (std::abs(x - v(i)) <= tolerance) return i;
      if (v(i) > x) return 0;
    }
    return 0;
  }
  for (std::int64_t i = 1; i <= n; ++i)
    if (std::abs(x - v(i)) <= tolerance) return i;
  return 0;
}

}  // namespace tarvex
