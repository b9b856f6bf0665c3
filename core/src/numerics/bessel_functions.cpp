// Modified Bessel functions of real order.
//
// K: for the fractional order mu in [-1/2, 1/2], K(mu) and K(mu+1) come from
// Temme's series (x <= 2) or Steed's continued fraction (x > 2); higher
// orders follow by upward recurrence, which is stable for K.
// I: the ratio I(top+1)/I(top) at the highest order by a continued fraction,
// backward recurrence (stable for I) down to alpha, and the normalisation
// from the Wronskian I(alpha) K(alpha+1) + I(alpha+1) K(alpha) = 1/x.
// Very small arguments use the leading terms of the power series.
//
// The argument limits are those of the published routines these replace:
// 88 (unscaled) and 1e4 (scaled) for I, 705.342 (unscaled) for K.
#include <algorithm>
#include <cmath>

#include "machine_constants.hpp"
#include "special_functions.hpp"
#include "special_functions_detail.hpp"

namespace tarvex {

namespace {

constexpr double eps = 2.22e-16;
constexpr double xinf = 1.79e308;
constexpr double i_max_unscaled = 88.0;
constexpr double i_max_scaled = 1e4;
constexpr double k_max_unscaled = 705.342;
constexpr double small_argument = 1e-4;
constexpr double lentz_tiny = 1e-300;
constexpr double rescale_above = 1e250;

// 1/Gamma(1 + z) for |z| <= 1/2.
double recip_gamma_1p(double z) { return 1.0 + detail::recip_gamma_1p_minus_1(z); }

// sinh(e)/e and cosh(e) without cancellation for small e.
void sinh_cosh(double e, double& sinh_over_e, double& cosh_e) {
  if (std::fabs(e) < 0.5) {
    double term = 1.0, s = 1.0;
    const double e2 = e * e;
    for (int k = 1; k <= 15; ++k) {
      term *= e2 / ((2.0 * k) * (2.0 * k + 1.0));
      s += term;
    }
    sinh_over_e = s;
  } else {
    sinh_over_e = (std::exp(e) - std::exp(-e)) / (2.0 * e);
  }
  cosh_e = 0.5 * (std::exp(e) + std::exp(-e));
}

// K(mu, x) and K(mu+1, x) for |mu| <= 1/2, x > 0; times exp(x) when scaled.
void k_pair_temme(double x, double mu, bool scaled, double& kmu, double& kmu1) {
  const double pi = x01aaf();
  if (x <= 2.0) {
    const double x2 = 0.5 * x;
    const double pimu = pi * mu;
    const double fact = std::fabs(pimu) < eps ? 1.0 : pimu / std::sin(pimu);
    const double d = -std::log(x2);
    const double e = mu * d;
    double sinh_over_e, cosh_e;
    sinh_cosh(e, sinh_over_e, cosh_e);
    const double rg_plus = recip_gamma_1p(mu);    // 1/Gamma(1+mu)
    const double rg_minus = recip_gamma_1p(-mu);  // 1/Gamma(1-mu)
    const double gam1 = detail::temme_gamma1(mu);
    const double gam2 = 0.5 * (rg_minus + rg_plus);
    double ff = fact * (gam1 * cosh_e + gam2 * sinh_over_e * d);
    double sum = ff;
    const double ee = std::exp(e);
    double p = 0.5 * ee / rg_plus;     // (x/2)^-mu Gamma(1+mu) / 2
    double q = 0.5 / (ee * rg_minus);  // (x/2)^mu Gamma(1-mu) / 2
    double c = 1.0;
    const double dd = x2 * x2;
    double sum1 = p;
    for (int i = 1; i <= 500; ++i) {
      ff = (i * ff + p + q) / (i * static_cast<double>(i) - mu * mu);
      c *= dd / i;
      p /= (i - mu);
      q /= (i + mu);
      const double del = c * ff;
      sum += del;
      const double del1 = c * (p - i * ff);
      sum1 += del1;
      if (std::fabs(del) < std::fabs(sum) * eps) break;
    }
    kmu = sum;
    kmu1 = sum1 * 2.0 / x;
    if (scaled) {
      const double ex = std::exp(x);
      kmu *= ex;
      kmu1 *= ex;
    }
    return;
  }
  // Steed's method for the second continued fraction.
  double b = 2.0 * (1.0 + x);
  double d = 1.0 / b;
  double h = d, delh = d;
  double q1 = 0.0, q2 = 1.0;
  const double a1 = 0.25 - mu * mu;
  double q = a1, c = a1;
  double a = -a1;
  double s = 1.0 + q * delh;
  for (int i = 2; i <= 100000; ++i) {
    a -= 2.0 * (i - 1);
    c = -a * c / i;
    const double qnew = (q1 - b * q2) / a;
    q1 = q2;
    q2 = qnew;
    q += c * qnew;
    b += 2.0;
    d = 1.0 / (b + a * d);
    delh = (b * d - 1.0) * delh;
    h += delh;
    const double dels = q * delh;
    s += dels;
    if (std::fabs(dels / s) < eps) break;
  }
  h = a1 * h;
  kmu = std::sqrt(pi / (2.0 * x)) / s;
  if (!scaled) kmu *= std::exp(-x);
  kmu1 = kmu * (mu + x + 0.5 - h) / x;
}

// K(alpha, x) and K(alpha+1, x) for alpha in [0, 1).
void k_pair(double x, double alpha, bool scaled, double& ka, double& ka1) {
  if (alpha <= 0.5) {
    k_pair_temme(x, alpha, scaled, ka, ka1);
    return;
  }
  double k_alpha_minus_1, k_alpha;
  k_pair_temme(x, alpha - 1.0, scaled, k_alpha_minus_1, k_alpha);
  ka = k_alpha;
  ka1 = k_alpha_minus_1 + 2.0 * alpha / x * k_alpha;
}

bool bessel_args_valid(double alpha, std::int32_t nb, std::int32_t ize) {
  return nb > 0 && alpha >= 0.0 && alpha < 1.0 && (ize == 1 || ize == 2);
}

void out_of_range(Array1<double>& values, std::int32_t nb, std::int32_t& ncalc) {
  values.fill(0.0);
  ncalc = std::min(nb, 0) - 1;
}

}  // namespace

void ribesl(double x, double alpha, std::int32_t nb, std::int32_t ize, Array1<double>& values,
            std::int32_t& ncalc) {
  if (!values.allocated() || values.size() < std::max(nb, 1)) {
    if (!values.try_allocate(1, std::max(nb, 1))) {
      ncalc = std::min(nb, 0) - 1;
      return;
    }
  }
  if (!bessel_args_valid(alpha, nb, ize) || !(x >= 0.0) ||
      x > (ize == 1 ? i_max_unscaled : i_max_scaled)) {
    out_of_range(values, nb, ncalc);
    return;
  }
  values.fill(0.0);
  ncalc = nb;
  if (x == 0.0) {
    if (alpha == 0.0) values(1) = 1.0;
    return;
  }
  if (x < small_argument) {
    // (x/2)^nu / Gamma(nu+1) (1 + (x/2)^2 / (nu+1)), built up order by order.
    const double half = 0.5 * x;
    const double rg = alpha <= 0.5 ? recip_gamma_1p(alpha) : recip_gamma_1p(alpha - 1.0) / alpha;
    double lead = std::pow(half, alpha) * rg;
    const double scale = ize == 2 ? std::exp(-x) : 1.0;
    for (std::int32_t k = 1; k <= nb; ++k) {
      const double nu = alpha + (k - 1);
      values(k) = lead * (1.0 + half * half / (nu + 1.0)) * scale;
      lead *= half / (nu + 1.0);
    }
    return;
  }
  const double top = alpha + (nb - 1);
  // I(top+1)/I(top) by the continued fraction 1/(2(top+1)/x + 1/(2(top+2)/x + ...)).
  double f = lentz_tiny, c = lentz_tiny, d = 0.0;
  const int max_iter = 100000 + static_cast<int>(10.0 * x);
  for (int k = 1; k <= max_iter; ++k) {
    const double b = 2.0 * (top + k) / x;
    d = b + d;
    if (std::fabs(d) < lentz_tiny) d = lentz_tiny;
    c = b + 1.0 / c;
    if (std::fabs(c) < lentz_tiny) c = lentz_tiny;
    d = 1.0 / d;
    const double delta = c * d;
    f *= delta;
    if (std::fabs(delta - 1.0) < eps) break;
  }
  // Backward recurrence w(nu-1) = (2 nu / x) w(nu) + w(nu+1) from w(top) = 1.
  double w_above = f;  // w(top + 1)
  double w = 1.0;      // w(top)
  values(nb) = w;
  for (std::int32_t k = nb; k >= 2; --k) {
    const double nu = alpha + (k - 1);
    const double w_below = 2.0 * nu / x * w + w_above;
    w_above = w;
    w = w_below;
    values(k - 1) = w;
    if (std::fabs(w) > rescale_above) {
      for (std::int32_t j = k - 1; j <= nb; ++j) values(j) /= rescale_above;
      w /= rescale_above;
      w_above /= rescale_above;
    }
  }
  // w is w(alpha) and w_above is w(alpha+1).
  double ka, ka1;
  k_pair(x, alpha, ize == 2, ka, ka1);
  // Scaled I pairs with scaled K: e^-x I(alpha) = 1 / (x (e^x K(alpha+1) + r e^x K(alpha))).
  const double i_alpha = 1.0 / (x * (ka1 + (w_above / w) * ka));
  const double factor = i_alpha / w;
  for (std::int32_t k = 1; k <= nb; ++k) values(k) *= factor;
}

void rkbesl(double x, double alpha, std::int32_t nb, std::int32_t ize, Array1<double>& values,
            std::int32_t& ncalc) {
  if (!values.allocated() || values.size() < std::max(nb, 1)) {
    if (!values.try_allocate(1, std::max(nb, 1))) {
      ncalc = std::min(nb, 0) - 1;
      return;
    }
  }
  if (!bessel_args_valid(alpha, nb, ize) || !(x > 0.0) || (ize == 1 && x > k_max_unscaled)) {
    out_of_range(values, nb, ncalc);
    return;
  }
  values.fill(0.0);
  double ka, ka1;
  k_pair(x, alpha, ize == 2, ka, ka1);
  values(1) = ka;
  ncalc = 1;
  if (!std::isfinite(ka)) {
    values(1) = 0.0;
    ncalc = 0;
    return;
  }
  if (nb == 1) return;
  if (!std::isfinite(ka1)) return;
  values(2) = ka1;
  ncalc = 2;
  for (std::int32_t k = 3; k <= nb; ++k) {
    const double nu = alpha + (k - 2);
    const double t = 2.0 * nu / x;
    // Stop before K(nu+1) = K(nu-1) + t K(nu) would overflow.
    if (values(k - 1) > (xinf - values(k - 2)) / t) return;
    values(k) = values(k - 2) + t * values(k - 1);
    ncalc = k;
  }
}

double g5vbek(double x, double nu, double& kprev, Array1<double>& work, std::int32_t ize) {
  const double a = std::fabs(x);
  kprev = 0.0;
  if (a > 700.0) return 0.0;
  if (a <= 1e-12) return 1e300;
  const double anu = std::fabs(nu);
  const std::int32_t m = static_cast<std::int32_t>(std::min(std::floor(anu), 1000.0));
  const double alpha = anu - m;
  std::int32_t ncalc = 0;
  rkbesl(a, alpha, m + 1, ize, work, ncalc);
  const double value = work(m + 1);
  if (m >= 1) {
    kprev = work(m);
  } else if (alpha > 0.0) {
    // K(|nu| - 1) = K(1 - |nu|).
    rkbesl(a, 1.0 - alpha, 1, ize, work, ncalc);
    kprev = work(1);
  } else {
    // Order 0: K(-1) = K(1), the second value of the series from order 0.
    rkbesl(a, 0.0, 2, ize, work, ncalc);
    kprev = work(2);
  }
  return value;
}

double g5vbei(double x, double nu, std::int32_t ize) {
  const double a = std::fabs(x);
  const double anu = std::fabs(nu);
  if (a <= 1e-12) return anu < 1e-10 ? 1.0 : 0.0;
  const std::int32_t m = static_cast<std::int32_t>(std::min(std::floor(anu), 1000.0));
  Array1<double> work;
  std::int32_t ncalc = 0;
  ribesl(a, anu - m, m + 1, ize, work, ncalc);
  if (!work.allocated() || work.size() < m + 1) return 0.0;
  double value = work(m + 1);
  if (nu < 0.0 && std::fabs(anu - std::nearbyint(anu)) >= 1e-10) {
    double kprev = 0.0;
    Array1<double> kwork;
    double k = g5vbek(a, anu, kprev, kwork, ize);
    // Scaled, I comes as exp(-a) I and K as exp(a) K: the K term needs
    // exp(-2a) to join I's scaling.
    if (ize == 2) k *= std::exp(-2.0 * a);
    value += 0.6366197722844561 * std::sin(3.141592654 * anu) * k;
  }
  return value;
}

double g5vnus(double z, double b) {
  const double mm = std::nearbyint(2.0 * z + 20.0);
  if (!(mm >= 0.0)) return 0.0;
  const int terms = static_cast<int>(std::min(mm, 100.0));
  const auto ratio = [](double s) {
    std::int32_t ifail = 0;
    return g5cpsi(s) / s14aaf(s, ifail);
  };
  double sum = 0.0;
  double power = 1.0;  // z^i / i!
  for (int i = 0; i <= terms; ++i) {
    const double s = b + i;
    double r;
    if (s < 0.5 && std::fabs(s - std::nearbyint(s)) < 1e-8) {
      r = 0.5 * (ratio(s - 1e-5) + ratio(s + 1e-5));
    } else {
      r = ratio(s);
    }
    sum += r * power;
    power *= z / (i + 1);
  }
  return sum;
}

}  // namespace tarvex
