// Finite-range spatial correlations of one block of points (spherical,
// circular, linear in a slope, linear in a range): see power_structures.hpp.
// Pairs at or beyond the cutoff are uncorrelated. Every element of the
// packed outputs is written.
#include <algorithm>
#include <cmath>

#include "numerics/packed_storage.hpp"
#include "variance_structures/power_structures.hpp"

namespace tarvex {

namespace {

constexpr double two_over_pi = 0.6366197722844561;

}  // namespace

void powisp(const Powisp_args& a) {
  using i64 = std::int64_t;
  const i64 d = a.d;
  const double th = a.theta, w = a.w;
  for (i64 i = 1; i <= a.m; ++i) {
    const i64 row = packed_lower(i, 1) - 1;
    const double* p = a.coords + (i - 1) * d;
    for (i64 j = 1; j < i; ++j) {
      const double* q = a.coords + (j - 1) * d;
      const double dx = p[0] - q[0];
      const double c = d >= 2 ? std::sqrt(dx * dx + (p[1] - q[1]) * (p[1] - q[1])) : std::fabs(dx);
      a.smallest = std::min(a.smallest, c);
      a.largest = std::max(a.largest, c);
      // The correlation and its range derivative without the multiplier,
      // which is also the derivative in the multiplier.
      double b = 0.0, db = 0.0;
      if (c < a.cutoff) {
        const double x = c / th;
        switch (a.model) {
          case power_sph:
            b = 1.0 - 0.5 * x * (3.0 - x * x);
            db = 1.5 * c * (1.0 - x * x) / (th * th);
            break;
          case power_cir: {
            const double s = std::sqrt(std::max(0.0, 1.0 - x * x));
            b = 1.0 - two_over_pi * (x * s + std::asin(std::min(x, 1.0)));
            db = two_over_pi * x * 2.0 * s / th;
            break;
          }
          case power_lin:
            b = 1.0 - c * th;
            db = -c;
            break;
          default:
            b = 1.0 - x;
            db = c / (th * th);
            break;
        }
      }
      const double r = w * b, dr = w * db;
      a.r[row + j - 1] = r;
      a.dr1[row + j - 1] = dr;
      if (a.k >= 2 && a.dr2) a.dr2[row + j - 1] = b;
    }
    a.r[row + i - 1] = 1.0;
    a.dr1[row + i - 1] = 0.0;
    if (a.k >= 2 && a.dr2) a.dr2[row + i - 1] = 0.0;
  }
}

}  // namespace tarvex
