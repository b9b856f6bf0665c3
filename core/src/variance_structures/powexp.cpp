// Exponential-type spatial correlations of one block of points: see
// power_structures.hpp. The caller has zeroed the outputs: a pair whose
// later point had to be moved (two coordinates on one place) keeps its
// zeros in this evaluation. The smallest distance part seen so far sizes
// that move; before any real distance is seen it is the smallest real one
// of the block, so a repeated first pair moves by a fraction of the layout's
// spacing, not by a huge step.
#include <algorithm>
#include <cmath>

#include "numerics/packed_storage.hpp"
#include "variance_structures/power_structures.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Single-precision 0.01 widened: the fraction of the smallest distance by
// which a repeated point moves.
constexpr double move_fraction = 0.009999999776482582;
constexpr double smallest_start = 1e10;

struct Parts {
  double a = 0.0, u = 0.0;
};

Parts distance_parts(const double* p, const double* q, i64 d, i64 metric, i64 k) {
  const double dx = p[0] - q[0];
  if (d < 2) return {metric == 2 ? dx * dx : std::fabs(dx), 0.0};
  const double dy = p[1] - q[1];
  if (metric == 1) return k >= 2 ? Parts{std::fabs(dx), std::fabs(dy)} : Parts{std::fabs(dx) + std::fabs(dy), 0.0};
  if (metric == 3) return {std::sqrt(dx * dx + dy * dy), 0.0};
  return k >= 2 ? Parts{dx * dx, dy * dy} : Parts{dx * dx + dy * dy, 0.0};
}

}  // namespace

void powexp(Error_handler& errh, const Powexp_args& a) {
  const i64 d = a.d, m = a.m;
  double smallest = smallest_start;
  bool reported = false;
  auto point = [&](i64 i) { return a.coords + (i - 1) * d; };
  // The smallest real distance part of the block (the ruling for a repeated
  // point met before any real distance).
  auto smallest_real = [&]() {
    double s = smallest_start;
    for (i64 i = 2; i <= m; ++i)
      for (i64 j = 1; j < i; ++j) {
        const Parts p = distance_parts(point(i), point(j), d, a.metric, a.k);
        const double e = p.a + p.u;
        if (e > power_same_point) s = std::min(s, e);
      }
    return s;
  };
  for (i64 i = 1; i <= m; ++i) {
    const i64 row = packed_lower(i, 1) - 1;
    for (i64 j = 1; j < i; ++j) {
      const Parts p = distance_parts(point(i), point(j), d, a.metric, a.k);
      const double e = p.a + p.u;
      if (e > power_same_point) {
        smallest = std::min(smallest, e);
      } else {
        if (!reported)
          eht_add(errh, Eht_add_args{.message = "Repeated point in spatial layout", .etype = etype_error,
                                     .terminate = false, .no_duplicates = true});
        reported = true;
        if (d >= 2) {
          if (smallest >= smallest_start) smallest = smallest_real();
          const double step = move_fraction * (smallest < smallest_start ? smallest : 1.0);
          point(i)[0] += step;
          point(i)[1] += step;
          continue;
        }
      }
      const double r = std::exp(-a.phi1 * p.a - a.phi2 * p.u);
      a.r[row + j - 1] = r;
      a.dr1[row + j - 1] = r * p.a / a.theta1;
      if (a.k >= 2 && a.dr2) a.dr2[row + j - 1] = r * p.u / a.theta2;
    }
    a.r[row + i - 1] = 1.0;
    a.dr1[row + i - 1] = 0.0;
    if (a.k >= 2 && a.dr2) a.dr2[row + i - 1] = 0.0;
  }
}

}  // namespace tarvex
