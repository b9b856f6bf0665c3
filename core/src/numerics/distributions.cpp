// Distribution functions and critical values. The normal tail follows AS 66
// with single-precision coefficients; chi-square goes through the
// incomplete gamma ratio; F through the incomplete beta ratio, summed as a
// continued fraction for the tail on the near side of the mean, with a
// normal limit only when both degrees of freedom are very large. The beta
// prefactor is formed from Stirling remainders and ln(1 + x) of the
// deviation from the mean whenever a or b is large, so that nothing cancels.
// Tukey's values are quantiles of the studentized range at the df given.
#include "distributions.hpp"

#include <cmath>
#include <numbers>

#include "dense_inverse.hpp"
#include "machine_constants.hpp"
#include "numeric_utilities.hpp"
#include "packed_storage.hpp"
#include "special_functions.hpp"
#include "studentized_range.hpp"

namespace tarvex {

namespace {

constexpr double sp(float v) { return static_cast<double>(v); }

bool is_lower(char tail) { return tail == 'L' || tail == 'l'; }
bool is_upper(char tail) { return tail == 'U' || tail == 'u'; }

// Degrees of freedom above which, in both, the F distribution uses its
// normal limit.
constexpr double large_df = 100000.0;

// Relative width at which the Bonferroni search stops when its absolute
// width of 0.01 is out of reach.
constexpr double relative_width = 1e-12;

// The beta fraction takes about 540 terms at the mean of a = b = 1e6 and far
// fewer elsewhere; one that has not converged after this many never will.
constexpr std::int64_t max_fraction_terms = 1000000;

// c = b x - a y, which is x (a + b) - a when y = 1 - x: how far x lies from
// the mean a/(a+b), scaled by a + b, formed in extended precision so that
// nothing cancels near the mean.
double beta_deviation(double x, double y, double a, double b) {
  Array1<double> xs = Array1<double>::from({x, y});
  Array1<double> ba = Array1<double>::from({b, -a});
  X03aaf_args dot{.a = &xs, .lena = 2, .b = &ba, .lenb = 2, .n = 2, .extended = true};
  x03aaf(dot);
  return dot.sum + dot.err;
}

// ln(x^(a-1) y^(b-1) / B(a, b)) with y = 1 - x given on its own, so that
// whichever of x and y is small keeps its digits. The Stirling form writes
// both powers as ln(1 + something) of the deviation from the mean and the
// gamma functions through their Stirling remainders: no large terms cancel,
// which the plain log-gamma form cannot promise once a or b is large.
double log_beta_density(double x, double y, double a, double b, bool stirling) {
  if (!stirling) {
    std::int32_t ignored = 0;
    return (a - 1.0) * std::log(x) + (b - 1.0) * std::log(y) - s14abf(a, ignored) -
           s14abf(b, ignored) + s14abf(a + b, ignored);
  }
  const double c = beta_deviation(x, y, a, b);
  const double apb = a + b;
  double log1, log2;  // ln(x (a+b) / a) and ln(y (a+b) / b)
  if (c >= 0.0) {
    log1 = g01bju(c / a);
    log2 = -g01bju(c / (y * apb));
  } else {
    log1 = -g01bju(-c / (apb * x));
    log2 = g01bju(-c / b);
  }
  return (a - 1.0) * log1 + (b - 1.0) * log2 + std::log(apb) + g01bjv(apb) - g01bjv(a) -
         g01bjv(b);
}

// The continued fraction of I_x(a, b) a B(a, b) / (x^a y^b) for x below
// (a+1)/(a+b+2), where it converges quickly whatever the size of a and b (a
// power series in x would need of the order of a + b terms). With
// d(2m+1) = -(a+m)(a+b+m) x / ((a+2m)(a+2m+1)) and
// d(2m) = m (b-m) x / ((a+2m-1)(a+2m)), the value is 1/D with
//   D = 1 + d1/(1 + d2/(1 + d3/(1 + ...))),
// taken here in its odd contraction
//   D = e1 + n1/(e2 + d2 + n2/(e3 + d4 + ...)),  e(k) = 1 + d(2k-1),
//   n(k) = -d(2k-1) d(2k),
// where e(k) is formed from lambda = a y - b x without cancellation:
//   e(k) = (A (lambda + (k-1) y + 2k - 1) + k (k-1)) / ((a+2k-2)(a+2k-1)),
// A = a + k - 1. Near the mean, with a large and x near 1, 1 + d(2k-1) is a
// small difference of numbers near 1, and the plain fraction would carry
// the rounding of x multiplied by a; here every term is positive (for
// b > k) and keeps its relative accuracy. Modified Lentz; returns false
// when the cap is reached (h then holds the last convergent).
bool beta_fraction(double x, double y, double a, double b, double lambda, double acu, double& h) {
  constexpr double tiny = 1e-300;
  const auto guarded = [](double v) { return std::fabs(v) < tiny ? tiny : v; };
  const auto d_odd = [&](double m) {  // d(2m+1)
    return -(a + m) * (a + b + m) * x / ((a + 2.0 * m) * (a + 2.0 * m + 1.0));
  };
  const auto d_even = [&](double m) {  // d(2m)
    return m * (b - m) * x / ((a + 2.0 * m - 1.0) * (a + 2.0 * m));
  };
  const auto e = [&](double k) {
    const double big_a = a + k - 1.0;
    return (big_a * (lambda + (k - 1.0) * y + 2.0 * k - 1.0) + k * (k - 1.0)) /
           ((a + 2.0 * k - 2.0) * (a + 2.0 * k - 1.0));
  };
  double f = guarded(e(1.0));
  double c = f;
  double d = 0.0;
  for (std::int64_t k = 1; k <= max_fraction_terms; ++k) {
    const double dk = static_cast<double>(k);
    const double de = d_even(dk);
    const double an = -d_odd(dk - 1.0) * de;
    const double bn = e(dk + 1.0) + de;
    d = 1.0 / guarded(bn + an * d);
    c = guarded(bn + an / c);
    const double del = c * d;
    f *= del;
    if (std::fabs(del - 1.0) <= acu) {
      h = 1.0 / f;
      return true;
    }
    if (!std::isfinite(f)) break;  // a NaN argument: no term will ever meet the test
  }
  h = 1.0 / f;
  return false;
}

// p = I_x(a, b), q = 1 - p and the beta density at x, with y = 1 - x given
// separately. The fraction is summed for the tail on the near side of
// (a+1)/(a+b+2) (exchanging x with y and a with b beyond it), so the smaller
// tail comes straight from the fraction and keeps its relative accuracy.
// Returns 0, 3 (the fraction did not converge; its last value is used) or 4
// (x^a y^(b-1) / B(a, b) in the summed frame underflowed: that tail is 0).
std::int32_t beta_ratio(double x, double y, double a, double b, double tol, double& p, double& q,
                        double& pdf) {
  p = q = pdf = 0.0;
  if (x == 0.0) {
    q = 1.0;
    return 0;
  }
  if (y == 0.0) {
    p = 1.0;
    return 0;
  }
  const double eps = x02ajf();
  const double acu = (tol < 10.0 * eps || tol >= 1.0) ? 10.0 * eps : tol;
  const bool swapped = x * (a + b + 2.0) > a + 1.0;
  const double xx = swapped ? y : x;
  const double yy = swapped ? x : y;
  const double pp = swapped ? b : a;
  const double qq = swapped ? a : b;

  std::int32_t status = 0;
  const double lambda = -beta_deviation(xx, yy, pp, qq);
  double h = 0.0;
  if (!beta_fraction(xx, yy, pp, qq, lambda, acu, h)) status = 3;

  const double log_density = log_beta_density(xx, yy, pp, qq, pp > 10.0 || qq > 10.0);
  double ps, qs;
  if (std::log(xx) + log_density < std::log(x02akf())) {
    status = 4;
    ps = 0.0;
    qs = 1.0;
  } else {
    pdf = std::exp(log_density);
    ps = std::exp(log_density + std::log(xx) + std::log(yy)) * h / pp;
    if (ps < 0.0) ps = 0.0;
    if (ps > 1.0) ps = 1.0;
    qs = 1.0 - ps;
  }
  p = swapped ? qs : ps;
  q = swapped ? ps : qs;
  return status;
}

}  // namespace

double alnorm(double x, bool upper) {
  constexpr double ltone = 7.0, utzero = 14.66, con = 1.28;
  const double p = sp(0.398942280444f), q = sp(0.399903438504f), r = sp(0.398942280385f);
  const double a1 = sp(5.75885480458f), a2 = sp(2.62433121679f), a3 = sp(5.92885724438f);
  const double b1 = sp(-29.8213557807f), b2 = sp(48.6959930692f);
  const double c1 = sp(-3.8052e-8f), c2 = sp(3.98064794e-4f), c3 = sp(-0.151679116635f),
               c4 = sp(4.8385912808f), c5 = sp(0.742380924027f), c6 = sp(3.99019417011f);
  const double d1 = sp(1.00000615302f), d2 = sp(1.98615381364f), d3 = sp(5.29330324926f),
               d4 = sp(-15.1508972451f), d5 = sp(30.789933034f);
  bool up = upper;
  double z = x;
  if (z < 0.0) {
    up = !up;
    z = -z;
  }
  double far = 0.0;
  if (z <= ltone || (up && z <= utzero)) {
    const double y = 0.5 * z * z;
    if (z > con) {
      far = r * std::exp(-y) /
            (z + c1 + d1 / (z + c2 + d2 / (z + c3 + d3 / (z + c4 + d4 / (z + c5 + d5 / (z + c6))))));
    } else {
      far = 0.5 - z * (p - q * y / (y + a1 + b1 / (y + a2 + b2 / (y + a3))));
    }
    if (far < 0.0) far = 0.0;
  }
  return up ? far : 1.0 - far;
}

double g01ecf(char tail, double x, double df, std::int32_t& ifail) {
  ifail = 0;
  std::int32_t ierror = 0;
  if (x < 0.0) {
    ierror = 2;
  } else if (df <= 0.0) {
    ierror = 3;
  } else if (!is_lower(tail) && !is_upper(tail)) {
    ierror = 1;
  }
  if (ierror != 0) {
    ifail = p01abf(ifail, ierror, "G01ECF");
    return 0.0;
  }
  double p = 0.0, q = 0.0;
  std::int32_t gamma_fail = 0;
  s14baf(0.5 * df, 0.5 * x, 5e-17, p, q, gamma_fail);
  if (gamma_fail == 3) ifail = p01abf(ifail, 4, "G01ECF");
  return is_lower(tail) ? p : q;
}

double g01edf(char tail, double f, double df1, double df2, std::int32_t& ifail) {
  ifail = 0;
  std::int32_t ierror = 0;
  if (df1 <= 0.0 || df2 <= 0.0) {
    ierror = 3;
  } else if (f < 0.0) {
    ierror = 2;
  } else if (!is_lower(tail) && !is_upper(tail)) {
    ierror = 1;
  }
  if (ierror != 0) {
    ifail = p01abf(ifail, ierror, "G01EDF");
    return 0.0;
  }
  const bool lower = is_lower(tail);
  // The ends of the range exactly; the limit branches below would divide by f.
  if (f == 0.0) return lower ? 0.0 : 1.0;
  if (std::isinf(f)) return lower ? 1.0 : 0.0;

  if (df1 > large_df && df2 > large_df) {
    const double a = 2.0 / (9.0 * df1), b = 2.0 / (9.0 * df2);
    const double g = std::pow(f, 1.0 / 3.0);
    double z = (a + g * (1.0 - b) - 1.0) / std::sqrt(b * g * g + a);
    if (!lower) z = -z;
    std::int32_t ignored = 0;
    return s15abf(z, ignored);
  }
  // The beta ratio at x = df1 f / (df2 + df1 f), with 1 - x formed on its own
  // so that a large f keeps the digits of the upper tail; summed to full
  // precision for any size of the other df (a chi-square limit would be off
  // by the order of 1/df there).
  // With r = df1 f / df2: x = r / (1 + r), y = 1 / (1 + r), formed from r or
  // from 1/r, whichever is at most 1, so that neither overflows.
  const double ratio = df2 / df1;
  double x, y;
  if (f < ratio) {
    const double r = f / ratio;
    x = r / (1.0 + r);
    y = 1.0 / (1.0 + r);
  } else {
    const double s = ratio / f;
    x = 1.0 / (1.0 + s);
    y = s / (1.0 + s);
  }
  double p = 0.0, q = 0.0, pdf = 0.0;
  if (beta_ratio(x, y, 0.5 * df1, 0.5 * df2, 0.0, p, q, pdf) == 4) {
    ifail = p01abf(ifail, 4, "G01EDF");
  }
  return lower ? p : q;
}

double g01bju(double x) {
  if (x >= 1.0) return std::log(x + 1.0);
  std::int32_t ignored = 0;
  const double h = 1.0 + 0.5 * x;
  return x * s21baf(h * h, 1.0 + x, ignored);
}

double g01bjv(double x) {
  if (x == 0.0) return 0.0;
  // Stirling's series cut after seven terms is off by about 3e-8 at x = 2.5
  // and below 1e-16 from x = 10; up to there the log-gamma form loses less.
  if (x <= 10.0) {
    std::int32_t ignored = 0;
    return s14abf(x + 1.0, ignored) - x * std::log(x) + x;
  }
  // 0.5 ln(2 pi x) + (1/12 - 1/(360 x^2) + ...) / x, in Horner form in 1/x^2.
  const double w = 1.0 / (x * x);
  const double series =
      1.0 / 12.0 +
      w * (-1.0 / 360.0 +
           w * (1.0 / 1260.0 +
                w * (-1.0 / 1680.0 + w * (1.0 / 1188.0 + w * (-691.0 / 360360.0 + w * (1.0 / 156.0))))));
  return 0.5 * std::log(2.0 * x01aaf() * x) + series / x;
}

double g01bjw(double x, double a, double b, double& out) {
  out = log_beta_density(x, 1.0 - x, a, b, true);
  return out;
}

void g01eef(double x, double a, double b, double tol, double& p, double& q, double& pdf,
            std::int32_t& ifail) {
  ifail = 0;
  p = q = pdf = 0.0;
  std::int32_t ierror = 0;
  if (!(x >= 0.0 && x <= 1.0)) {
    ierror = 1;
  } else if (!(a > 0.0 && b > 0.0) || a > 1e6 || b > 1e6) {
    ierror = 2;
  }
  if (ierror != 0) {
    ifail = p01abf(ifail, ierror, "G01EEF");
    return;
  }
  const std::int32_t status = beta_ratio(x, 1.0 - x, a, b, tol, p, q, pdf);
  if (status != 0) ifail = p01abf(ifail, status, "G01EEF");
}

double fish(double f, double df1, double df2) {
  if (f <= 0.0 || df1 <= 0.0 || df2 <= 0.0) return 1.0;
  std::int32_t ifail = 0;
  return g01edf('L', f, df1, df2, ifail);
}

double bfcv(std::int32_t level, std::int64_t c, double df) {
  const double alpha = level <= 1 ? sp(0.05f) : level == 2 ? sp(0.01f) : sp(0.001f);
  // Fewer than two means have no pair to compare; they get the value of one
  // comparison rather than a division by zero. c (c - 1) is even, so the
  // halving is exact (and no product overflows in double).
  const double pairs =
      c < 2 ? 1.0 : 0.5 * static_cast<double>(c) * static_cast<double>(c - 1);
  // The search is for the F(1, df) quantile at 1 - alpha/pairs. It compares
  // upper tails with alpha/pairs: 1 - alpha/pairs itself keeps only the
  // leading digits of a small alpha/pairs, which for one df is all the
  // quantile depends on.
  const double target = alpha / pairs;
  const auto upper = [df](double f) {
    std::int32_t ifail = 0;
    return g01edf('U', f, 1.0, df, ifail);
  };

  double lo, hi;
  if (target < upper(6.0)) {
    lo = 6.0;
    hi = 9.0;
  } else {
    lo = 3.5;
    hi = 6.0;
  }
  double ulo = upper(lo), uhi = upper(hi);
  const double down = sp(0.9f);
  // Moving up doubles the bracket, so a quantile of 1e21 (one df, 10^4
  // means at 0.1%) is reached in about 70 rounds; near the answer the
  // bracket halves or steps down by a tenth. Beyond 1e12 a width of 0.01 is
  // finer than the spacing of the numbers, so the width is also measured
  // against the bracket's end. The cap only guards against a target that
  // the probabilities can never meet.
  for (int round = 0;
       round < 10000 && !(hi - lo < 0.01) && !(hi - lo <= relative_width * hi); ++round) {
    if (target < ulo) {
      if (target > uhi) {
        lo = 0.5 * (lo + hi);
        ulo = upper(lo);
      } else {
        const double width = 2.0 * (hi - lo);
        lo = hi;
        ulo = uhi;
        hi = hi + width;
        uhi = upper(hi);
      }
    } else {
      hi = lo;
      uhi = ulo;
      lo = down * lo;
      ulo = upper(lo);
    }
  }
  return std::sqrt(0.5 * (lo + hi));
}

double tukey(std::int32_t level, std::int64_t r, double df) {
  // Levels beyond the three take the nearest one. The studentized range
  // covers both signs of a difference, so its quantile takes alpha whole.
  constexpr double alphas[3] = {0.05, 0.01, 0.001};
  const std::int32_t lv = level < 1 ? 1 : level > 3 ? 3 : level;
  // Fewer than two means have no pair: the value for two, Student's t.
  const std::int64_t means = r < 2 ? 2 : r;
  return studentized_range_quantile(1.0 - alphas[lv - 1], means, df) / std::numbers::sqrt2;
}

double aotss(Error_handler& errh, const Array1<double>& c, std::int64_t first, std::int64_t nrow,
             std::int64_t count) {
  Frame frame(errh, "AOTSS");
  const double s = c.size() >= 1 ? c(1) : 0.0;
  if (!(s > 0.0)) return 0.0;
  // An empty block has no statistic (and would divide by a zero count); a
  // count above the rows offered can never be met.
  if (count < 1 || count > nrow) return 0.0;
  std::int64_t order = packed_mtx_order(c.size());
  while (order > 0 && packed_size(order) > c.size()) --order;
  if (first < 1 || first + nrow - 1 > order) {
    eht_add(errh, {.message = "rows of the quadratic form lie outside the matrix",
                   .etype = etype_internal});
    return 0.0;
  }
  Array1<std::int64_t> rows;
  if (!rows.try_allocate(1, count)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = count});
    return 0.0;
  }
  std::int64_t selected = 0;
  for (std::int64_t i = first; i <= first + nrow - 1; ++i) {
    if (c(packed_lower(i, 1)) == 0.0) continue;
    if (selected == count) return 0.0;
    rows(++selected) = i;
  }
  if (selected != count) return 0.0;

  const auto b = [&](std::int64_t k) { return c(packed_lower(rows(k), 1)); };
  const auto m = [&](std::int64_t k, std::int64_t l) {
    const std::int64_t i = rows(k), j = rows(l);
    return i >= j ? c(packed_lower(i, j)) : c(packed_lower(j, i));
  };
  double h = 0.0;
  // A singular block has no quadratic form: 0, as for the general case below.
  if (count == 1) {
    if (m(1, 1) == 0.0) return 0.0;
    h = b(1) * b(1) / m(1, 1);
  } else if (count == 2) {
    const double det = m(1, 1) * m(2, 2) - m(2, 1) * m(2, 1);
    if (det == 0.0) return 0.0;
    h = (b(1) * b(1) * m(2, 2) - 2.0 * b(1) * b(2) * m(2, 1) + b(2) * b(2) * m(1, 1)) / det;
  } else {
    Array1<double> inv;
    Array1<std::int64_t> perm, ord;
    if (!inv.try_allocate(1, packed_size(count)) || !perm.try_allocate(1, count) ||
        !ord.try_allocate(1, count)) {
      eht_add(errh, {.ecode = ehc_alloc_fail, .iv = count});
      return 0.0;
    }
    for (std::int64_t k = 1; k <= count; ++k) {
      for (std::int64_t l = 1; l <= k; ++l) inv(packed_lower(k, l)) = m(k, l);
    }
    double logdet = 0.0;
    std::int64_t mode = g5vsmi_mode_default, n = count, nneg = 0;
    g5vsmi(errh, {.a = inv, .logdet = logdet, .perm = perm, .order = ord, .mode = mode, .n = n,
                  .nneg = nneg});
    if (errh.terminate) return 0.0;
    if (mode != 0 || n != count) return 0.0;
    for (std::int64_t k = 1; k <= count; ++k) {
      for (std::int64_t l = 1; l <= count; ++l) {
        const double v = k >= l ? inv(packed_lower(k, l)) : inv(packed_lower(l, k));
        h += b(k) * v * b(l);
      }
    }
  }
  return h / s / static_cast<double>(count);
}

}  // namespace tarvex
