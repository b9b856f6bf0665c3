// Gamma and log-gamma. Gamma is reduced by recurrence to [1, 2), where a
// Chebyshev expansion of double accuracy takes over; log-gamma uses the same
// route up to 15 and Stirling's series with a Chebyshev-fitted correction
// beyond. Coefficients were computed at 50 significant digits.
#include <cmath>

#include "machine_constants.hpp"
#include "special_functions.hpp"
#include "special_functions_detail.hpp"

namespace tarvex {

namespace {

// Gamma(x) on [1, 2] in t = 2x - 3.
constexpr double gamma_cs[] = {
    1.8835711955909893,      4.4153813248410068e-3,  5.6850436815993634e-2,
    -4.2198353964185605e-3,  1.3268081812124602e-3,  -1.8930245297988804e-4,
    3.6069253274412453e-5,   -6.0567619044608642e-6, 1.0558295463022833e-6,
    -1.811967365542384e-7,   3.1177249647153223e-8,  -5.3542196390196871e-9,
    9.1932755198595889e-10,  -1.5779412802883398e-10, 2.7079806229349545e-11,
    -4.6468186538257301e-12, 7.9733501920074197e-13, -1.368078209830916e-13,
    2.3473194865638007e-14,  -4.0274326149490669e-15, 6.9100517473721009e-16,
    -1.1855845002219929e-16, 2.034148542496374e-17,  -3.4900543417174058e-18,
};
constexpr int gamma_terms = sizeof(gamma_cs) / sizeof(gamma_cs[0]);

// x (ln Gamma(x) - Stirling) for x >= 15, in t = 450/x^2 - 1.
constexpr double stirling_cs[] = {
    1.6665433271296133e-1, -6.1650253328641483e-6, 1.9499045094787905e-9,
    -1.6127860194824069e-12, 2.5025240917247795e-15,
};

// Taylor coefficients of 1/Gamma(1 + z) from z^1 on.
constexpr double recip_gamma_taylor[] = {
    5.7721566490153286e-1,  -6.5587807152025388e-1, -4.2002635034095236e-2,
    1.6653861138229149e-1,  -4.2197734555544337e-2, -9.6219715278769736e-3,
    7.2189432466630995e-3,  -1.1651675918590651e-3, -2.1524167411495097e-4,
    1.2805028238811619e-4,  -2.0134854780788239e-5, -1.2504934821426707e-6,
    1.1330272319816959e-6,  -2.0563384169776071e-7, 6.1160951044814158e-9,
    5.0020076444692229e-9,  -1.1812745704870201e-9, 1.0434267116911005e-10,
    7.7822634399050713e-12, -3.6968056186422057e-12, 5.100370287454476e-13,
    -2.0583260535665068e-14, -5.348122539423018e-15, 1.2267786282382608e-15,
    -1.1812593016974588e-16, 1.1866922547516003e-18, 1.4123806553180318e-18,
    -2.2987456844353702e-19, 1.7144063219273374e-20,
};

constexpr double gamma_overflow_result = 8.7e36;
constexpr double gamma_tiny_result = 1.6949152542372881e38;
constexpr double ln_sqrt_2pi = 0.9189385332046728;

// Gamma(x) for 0 < |x| <= 34, x not a non-positive integer.
double gamma_reduced(double x) {
  double y = x;
  double g = 1.0;
  while (y >= 2.0) {
    y -= 1.0;
    g *= y;
  }
  while (y < 1.0) {
    g /= y;
    y += 1.0;
  }
  return g * csevl(2.0 * y - 3.0, gamma_cs, gamma_terms);
}

}  // namespace

double s14aaf(double x, std::int32_t& ifail) {
  ifail = 0;
  if (x > 34.0) {
    ifail = p01abf(ifail, 1, "S14AAF");
    return gamma_overflow_result;
  }
  if (x < -34.0) {
    ifail = p01abf(ifail, 2, "S14AAF");
    return 0.0;
  }
  const double ax = std::fabs(x);
  if (ax < 5.9e-39) {
    ifail = p01abf(ifail, 3, "S14AAF");
    return std::copysign(gamma_tiny_result, x);
  }
  if (ax <= 1e-17) return 1.0 / x;
  if (x < 0.0 && x == std::floor(x)) {
    ifail = p01abf(ifail, 4, "S14AAF");
    return gamma_overflow_result;
  }
  return gamma_reduced(x);
}

double s14abf(double x, std::int32_t& ifail) {
  ifail = 0;
  if (x <= 0.0) {
    ifail = p01abf(ifail, 1, "S14ABF");
    return 0.0;
  }
  if (x <= 1e-19) return -std::log(x);
  if (x <= 15.0) return std::log(gamma_reduced(x));
  if (x > 2.05e36) {
    ifail = p01abf(ifail, 2, "S14ABF");
    return 1.69e38;
  }
  const double stirling = (x - 0.5) * std::log(x) - x + ln_sqrt_2pi;
  if (x > 3.1e8) return stirling;
  const double t = 450.0 / (x * x) - 1.0;
  return stirling + csevl(t, stirling_cs, 5) / x;
}

namespace detail {

double recip_gamma_1p_minus_1(double z) {
  double s = 0.0;
  for (int k = static_cast<int>(sizeof(recip_gamma_taylor) / sizeof(double)) - 1; k >= 0; --k) {
    s = (s + recip_gamma_taylor[k]) * z;
  }
  return s;
}

double temme_gamma1(double mu) {
  // -(c1 + c3 mu^2 + c5 mu^4 + ...), the odd Taylor coefficients c_k of 1/Gamma(1+z).
  double s = 0.0;
  const double mu2 = mu * mu;
  for (int k = static_cast<int>(sizeof(recip_gamma_taylor) / sizeof(double)) - 1; k >= 0; --k) {
    if (k % 2 == 0) s = s * mu2 + recip_gamma_taylor[k];
  }
  return -s;
}

double exp_minus_1(double z) {
  if (std::fabs(z) >= 0.5) return std::exp(z) - 1.0;
  double term = z;
  double sum = z;
  for (int k = 2; k <= 30 && std::fabs(term) > 1e-18 * std::fabs(sum); ++k) {
    term *= z / k;
    sum += term;
  }
  return sum;
}

}  // namespace detail

}  // namespace tarvex
