// Carlson's degenerate elliptic integral R_C(x, y) by the duplication
// algorithm. R_C is homogeneous of degree -1/2, so arguments near the ends of
// the range are scaled by a power of 4 (exact in binary, and its square root
// is exact too) before duplicating.
#include <cmath>

#include "machine_constants.hpp"
#include "special_functions.hpp"

namespace tarvex {

namespace {

// R_C for x >= 0, y > 0.
double rc_positive(double x, double y) {
  const double tiny = 16.0 * x02akf();
  const double big = x02alf() / 16.0;
  double factor = 1.0;
  const double m = std::fmax(x, y);
  if (m > big || m < tiny) {
    // Scale so that the larger argument lies in [1, 4).
    int e = 0;
    std::frexp(m, &e);  // m = f 2^e, f in [0.5, 1)
    const int k = -((e - 1) >> 1);  // 4^k m in [1, 4) up to one binary place
    x = std::ldexp(x, 2 * k);
    y = std::ldexp(y, 2 * k);
    factor = std::ldexp(1.0, k);  // R_C(4^k x, 4^k y) = 2^-k R_C(x, y)
  }
  double mu = (x + 2.0 * y) / 3.0;
  double s = (y + mu) / mu - 2.0;
  while (std::fabs(s) >= 0.0019) {
    const double lambda = 2.0 * std::sqrt(x) * std::sqrt(y) + y;
    x = (x + lambda) * 0.25;
    y = (y + lambda) * 0.25;
    mu = (x + 2.0 * y) / 3.0;
    s = (y + mu) / mu - 2.0;
  }
  const double series = 1.0 + s * s * (0.3 + s * (1.0 / 7.0 + s * (0.375 + s * 9.0 / 22.0)));
  return factor * series / std::sqrt(mu);
}

}  // namespace

double s21baf(double x, double y, std::int32_t& ifail) {
  ifail = 0;
  if (x < 0.0) {
    ifail = p01abf(ifail, 1, "S21BAF");
    return 0.0;
  }
  if (y == 0.0) {
    ifail = p01abf(ifail, 2, "S21BAF");
    return 0.0;
  }
  if (y > 0.0) return rc_positive(x, y);
  // Cauchy principal value.
  return std::sqrt(x / (x - y)) * rc_positive(x - y, -y);
}

}  // namespace tarvex
