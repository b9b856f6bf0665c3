// erfc and the normal distribution function. Between the cut-offs erfc(x) is
// exp(-x^2) times a Chebyshev expansion in t = 1 - 7.5/(|x| + 3.75), which
// maps [0, infinity) onto [-1, 1); x^2 is split so that exp(-x^2) keeps full
// relative accuracy in the tail.
#include <cmath>

#include "special_functions.hpp"
#include "special_functions_detail.hpp"

namespace tarvex {

namespace {

// exp(x^2) erfc(x) for x >= 0, in t = 1 - 7.5/(x + 3.75).
constexpr double erfcx_cs[] = {
    6.1014308192320042e-1,  -4.3484127271257747e-1, 1.763511936436055e-1,
    -6.0710795609249415e-2, 1.7712068995694114e-2,  -4.3211193855672938e-3,
    8.5421667688709868e-4,  -1.2715509060916274e-4, 1.1248167243671189e-5,
    3.1306388542182097e-7,  -2.7098806853776202e-7, 3.0737622701407688e-8,
    2.5156203848176229e-9,  -1.0289299213203191e-9, 2.9944052119949939e-11,
    2.6051789687266936e-11, -2.6348399241719694e-12, -6.4340450989063644e-13,
    1.1245740180166345e-13, 1.7281533389986098e-14, -4.2641016949423751e-15,
    -5.453719778801906e-16, 1.5869760776167123e-16, 2.0899837844334043e-17,
    -5.9005268694088062e-18, -9.4189338755442823e-19,
};
constexpr int erfcx_terms = sizeof(erfcx_cs) / sizeof(erfcx_cs[0]);

// exp(-x^2) without the rounding error of x^2: x = h + l with h on a grid
// of 1/16, so h^2 is exact and only the small remainder rounds.
double exp_minus_square(double x) {
  const double h = std::floor(x * 16.0) / 16.0;
  const double l = x - h;
  return std::exp(-h * h) * std::exp(-l * (x + h));
}

}  // namespace

namespace detail {

double erfc_scaled(double x) { return csevl(1.0 - 7.5 / (x + 3.75), erfcx_cs, erfcx_terms); }

}  // namespace detail

double s15adf(double x, std::int32_t& ifail) {
  ifail = 0;
  if (x >= 9.5) return 0.0;
  if (x <= -6.25) return 2.0;
  const double ax = std::fabs(x);
  const double y = exp_minus_square(ax) * detail::erfc_scaled(ax);
  return x < 0.0 ? 2.0 - y : y;
}

double s15abf(double x, std::int32_t& ifail) {
  constexpr double c = 0.7071067811865475;
  return 0.5 * s15adf(-c * x, ifail);
}

}  // namespace tarvex
