// Two digamma functions and the Chebyshev helpers. psi: Chebyshev series of
// psi(1 + y) on [0, 1] with recurrence for |x| < 2, and ln x - 1/(2x) plus an
// asymptotic Chebyshev correction in 8/x^2 - 1 beyond, reflecting for
// negative x. g5cpsi: Stirling's series in (10/y)^2 for |x| >= 10, otherwise
// recurrence into [1, 2) and a Chebyshev series there, switching to a Taylor
// expansion about the positive zero x0 where the series would lose relative
// accuracy. Coefficients were computed at 50 significant digits.
#include <cmath>

#include "machine_constants.hpp"
#include "special_functions.hpp"

namespace tarvex {

namespace {

// psi(1 + y), y in [0, 1], in t = 2y - 1.
constexpr double psi_cs[] = {
    -3.8057080835217922e-2, 4.9141539302938713e-1,  -5.681574782124473e-2,
    8.3578212259143131e-3,  -1.3332328579943426e-3, 2.2031328706930825e-4,
    -3.7040238178456884e-5, 6.2837936548549899e-6,  -1.071263908506185e-6,
    1.8312839465484166e-7,  -3.135350936180851e-8,  5.3728087762007766e-9,
    -9.2116814159784276e-10, 1.5798126521481823e-10, -2.7098646132380443e-11,
    4.6487228599096835e-12, -7.975272563830369e-13, 1.3682723857476992e-13,
    -2.3475156060658973e-14, 4.0276307155603541e-15, -6.9102518531179038e-16,
    1.185604713886335e-16,  -2.0341689616261559e-17,
};
constexpr std::int32_t psi_cs_terms = 23;

// psi(x) - ln x + 1/(2x) for x >= 2, in t = 8/x^2 - 1.
constexpr double apsi_cs[] = {
    -2.0474904467818467e-2, -1.0180127153485878e-2, 5.5971872538757899e-5,
    -1.2917176570869153e-6, 5.728586068743287e-8,   -3.8213539514203861e-9,
    3.3974342402722174e-10, -3.7483843796129766e-11, 4.8990707910684597e-12,
    -7.3445500568640219e-13, 1.2338025506527893e-13, -2.2820742143332375e-14,
    4.5848977094911717e-15, -9.8990677485814216e-16, 2.2770820507307765e-16,
    -5.5413765768759827e-17,
};
constexpr std::int32_t apsi_cs_terms = 16;

// The number of terms needed and the large-argument limit, fixed once from
// the machine precision. A function-local constant is initialised exactly
// once even under concurrent first calls.
struct Psi_limits {
  std::int32_t ntpsi;
  std::int32_t ntapsi;
  double xbig;
};

const Psi_limits& psi_limits() {
  static const Psi_limits limits = [] {
    const double eta = 0.1 * r1mach(3);
    return Psi_limits{inits(psi_cs, psi_cs_terms, eta), inits(apsi_cs, apsi_cs_terms, eta),
                      1.0 / std::sqrt(r1mach(3))};
  }();
  return limits;
}

// psi on [1, 2] in t = 2(x - 1) - 1.
constexpr double g5c_cs[] = {
    -3.8057080835217922e-2, 4.9141539302938713e-1,  -5.681574782124473e-2,
    8.3578212259143131e-3,  -1.3332328579943426e-3, 2.2031328706930825e-4,
    -3.7040238178456884e-5, 6.2837936548549899e-6,  -1.071263908506185e-6,
    1.8312839465484166e-7,  -3.135350936180851e-8,  5.3728087762007766e-9,
    -9.2116814159784276e-10, 1.5798126521481823e-10, -2.7098646132380443e-11,
    4.6487228599096835e-12, -7.975272563830369e-13, 1.3682723857476992e-13,
    -2.3475156060658973e-14, 4.0276307155603541e-15, -6.9102518531179038e-16,
    1.185604713886335e-16,  -2.0341689616261559e-17, 3.4900749686463044e-18,
    -5.9880146934976711e-19, 1.0273801628080588e-19, -1.7627049424561071e-20,
    3.024322801815692e-21,
};
constexpr std::int32_t g5c_cs_terms = 28;

// B_2k / (2k 10^2k), k = 1..14: Stirling's series of psi in w = (10/y)^2.
constexpr double g5c_asymptotic[] = {
    8.3333333333333333e-4,  -8.3333333333333333e-7, 3.9682539682539683e-9,
    -4.1666666666666667e-11, 7.5757575757575758e-13, -2.1092796092796093e-14,
    8.3333333333333333e-16, -4.4325980392156863e-17, 3.0539543302701197e-18,
    -2.6456212121212121e-19, 2.8146014492753623e-20, -3.6075105463980464e-21,
    5.4827583333333333e-22, -9.7493682385057471e-23,
};

// psi(x0 + h) = h * sum of c_n h^(n-1), c_n = psi^(n)(x0) / n!.
constexpr double g5c_zero_taylor[] = {
    9.6767224544762117e-1,  -4.4276316898359211e-1, 2.5849976095565101e-1,
    -1.6394270544240653e-1, 1.0782405069126237e-1,  -7.2199561256454711e-2,
    4.8804288164143107e-2,  -3.3161126474847359e-2, 2.2597648232218105e-2,
    -1.5424765904948959e-2,
};
// The zero of psi in four parts, so that y - x0 is formed without loss.
constexpr double x0_parts[] = {1.461632144957548, 1.0814333893452229e-11,
                               1.6587028681465423e-22, 2.89392992820415e-33};
constexpr double x0 = 1.4616321449683623;

double pi_cot_pi(double x) {
  const double pi = x01aaf();
  return pi * std::cos(pi * x) / std::sin(pi * x);
}

}  // namespace

double csevl(double x, const double* cs, std::int32_t n) {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  const double twox = 2.0 * x;
  for (std::int32_t i = n - 1; i >= 0; --i) {
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + cs[i];
  }
  return 0.5 * (b0 - b2);
}

std::int32_t inits(const double* cs, std::int32_t n, double eta) {
  double err = 0.0;
  std::int32_t i = n;
  for (; i >= 1; --i) {
    err += std::fabs(cs[i - 1]);
    if (err > eta) break;
  }
  return i < 1 ? 1 : i;
}

double psi(double x) {
  const Psi_limits& lim = psi_limits();
  const double y = std::fabs(x);
  if (y < 2.0) {
    std::int64_t n = static_cast<std::int64_t>(x);
    if (x < 0.0) --n;
    const double frac = x - static_cast<double>(n);
    n -= 1;
    double value = csevl(2.0 * frac - 1.0, psi_cs, lim.ntpsi);
    // Only n = 0 (x in [1, 2)) and negative n occur for |x| < 2.
    for (std::int64_t i = 1; i <= -n; ++i) value -= 1.0 / (x + static_cast<double>(i - 1));
    return value;
  }
  const double aux = y < lim.xbig ? csevl(8.0 / (y * y) - 1.0, apsi_cs, lim.ntapsi) : 0.0;
  if (x < 0.0) return std::log(y) - 0.5 / x + aux - pi_cot_pi(x);
  return std::log(x) - 0.5 / x + aux;
}

double g5csev(double x, const double* cs, std::int32_t n) { return csevl(x, cs, n); }

double g5cps0(double y) {
  const double h = (((y - x0_parts[0]) - x0_parts[1]) - x0_parts[2]) - x0_parts[3];
  double poly = 0.0;
  for (int i = static_cast<int>(sizeof(g5c_zero_taylor) / sizeof(double)) - 1; i >= 0; --i) {
    poly = poly * h + g5c_zero_taylor[i];
  }
  return h * poly;
}

double g5cpsi(double x) {
  if (x == 0.0) return 0.0;
  if (x <= -0x1p52) return 0.0;
  if (x < 0.0 && x == std::floor(x)) return 0.0;
  const double ax = std::fabs(x);
  if (ax < 1e-35 && ax * x02alf() <= 1.000000001) return 0.0;

  if (ax >= 10.0) {
    const double y = x > 0.0 ? x : 1.0 - x;
    const double w = (10.0 / y) * (10.0 / y);
    double s = 0.0;
    for (int k = 13; k >= 0; --k) s = (s + g5c_asymptotic[k]) * w;
    double value = std::log(y) - (0.5 / y + s);
    if (x < 0.0) value -= pi_cot_pi(x);
    return value;
  }

  double y = x;
  double shift = 0.0;
  while (y >= 2.0) {
    y -= 1.0;
    shift += 1.0 / y;
  }
  while (y < 1.0) {
    shift -= 1.0 / y;
    y += 1.0;
  }
  if (std::fabs(y - x0) < 0.02) return g5cps0(y) + shift;
  return g5csev(2.0 * (y - 1.0) - 1.0, g5c_cs, g5c_cs_terms) + shift;
}

}  // namespace tarvex
