// Packed-matrix order and nearest-integer rounding (see numeric_utilities.hpp).
// The nearest integer follows the classic NINT of a 4-byte result: halves
// round away from zero and values beyond the 4-byte range saturate, so a
// real outside that range is never taken as integral.
#include "numeric_utilities.hpp"

#include <cmath>
#include <limits>

namespace tarvex {

namespace {

std::int32_t nearest_i4b(double x) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(x)) return 0;
  const double r = std::round(x);  // halves away from zero
  if (r <= lo) return std::numeric_limits<std::int32_t>::min();
  if (r >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

std::int64_t packed_mtx_order(std::int64_t length) {
  const double root = std::sqrt(std::fma(8.0, static_cast<double>(length), 1.0));
  return std::llround((root - 1.0) / 2.0);
}

bool is_int(double x) { return std::fabs(static_cast<double>(nearest_i4b(x)) - x) <= 1e-10; }

std::int64_t to_nint(double x) { return std::isnan(x) ? 0 : nearest_i4b(x); }

}  // namespace tarvex
