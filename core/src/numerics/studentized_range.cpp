// The studentized range distribution as a double integral.
//
// Range of r standard normals: P_R(w) = r Int phi(z) (Phi(z) - Phi(z - w))^(r-1) dz
// and its density f_R(w) = r (r-1) Int phi(z) phi(z - w) (...)^(r-2) dz, on a
// fixed composite rule over [-8.5, 8.5] (phi beyond is below 2e-16).
// Studentized: P(Q <= q) = Int g(u) P_R(q e^u) du over u = log s, s the scale
// sqrt(chi2_df / df), whose density is proportional to
// exp(-df (expm1(2u)/2 - u)); the rule spans the u where that falls by no
// more than e^-38 from its mode, on panels no wider than the density's own
// width or the width over which P_R moves, and the density is normalised by
// the same rule so that no Gamma-function constant has to cancel at large df.
#include "studentized_range.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numbers>

namespace tarvex {

namespace {

// The 10-point Gauss-Legendre rule on [-1, 1], positive half.
constexpr std::array<double, 5> gl_nodes = {0.1488743389816312108848260, 0.4333953941292471907992659,
                                            0.6794095682990244062343274, 0.8650633666889845107320967,
                                            0.9739065285171717200779640};
constexpr std::array<double, 5> gl_weights = {0.2955242247147528701738930, 0.2692667193099963550912269,
                                              0.2190863625159820439955349, 0.1494513491505805931457763,
                                              0.0666713443086881375935688};

constexpr double z_limit = 8.5;
constexpr int z_max_panels = 17;
constexpr int z_max_count = z_max_panels * 10;

// Beyond this range width the range distribution is 1 to double precision
// for any realistic r: 1 - P_R(w) <= 2 r Phi(-w/2), and Phi(-10) = 7.6e-24.
constexpr double w_certain = 20.0;

// The scale density's span grows as 1/df: below about 0.004 df the panels
// reach this many, where the quantile at 0.1 % is already beyond 1e300, and
// are widened instead of multiplied.
constexpr double most_panels = 40000.0;

// Beyond this df the scale is 1 to within 1e-6.
constexpr double huge_df = 1e12;

// The scale density is followed down to e^-38 of its mode value.
constexpr double density_drop = 38.0;

// Two rules: a coarse one that finds the quantile to about 1e-5, and the
// fine one that the last Newton steps use (its quantiles agree with R's to
// 5e-8 over 2..75 means and 2..200 df, and with a rule of twice the inner
// and ten times the outer nodes to 2e-7 for 450 means). Outer panels are no
// wider than `widest_panel` in log scale (P_R(q e^u) rises over a few tenths
// in u for a few hundred means) nor than `density_widths` times the scale
// density's width at its mode.
struct Rule {
  int z_panels;
  double widest_panel;
  double density_widths;
};
constexpr Rule coarse_rule{.z_panels = 8, .widest_panel = 1.0, .density_widths = 4.0};
constexpr Rule fine_rule{.z_panels = z_max_panels, .widest_panel = 0.5, .density_widths = 2.0};

double normal_lower(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }
double normal_density(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi); }

// The inner rule with phi and Phi at its nodes.
struct Normal_nodes {
  Rule rule;
  int count = 0;
  std::array<double, z_max_count> z{}, weight{}, density{}, lower{};
};

Normal_nodes normal_nodes(const Rule& rule) {
  Normal_nodes n;
  n.rule = rule;
  n.count = rule.z_panels * 10;
  const double h = 2.0 * z_limit / rule.z_panels;
  int k = 0;
  for (int p = 0; p < rule.z_panels; ++p) {
    const double mid = -z_limit + (p + 0.5) * h;
    for (std::size_t i = 0; i < gl_nodes.size(); ++i) {
      for (const double sign : {-1.0, 1.0}) {
        const double z = mid + sign * 0.5 * h * gl_nodes[i];
        n.z[k] = z;
        n.weight[k] = 0.5 * h * gl_weights[i];
        n.density[k] = normal_density(z);
        n.lower[k] = normal_lower(z);
        ++k;
      }
    }
  }
  return n;
}

struct Value_and_slope {
  double value = 0.0;
  double slope = 0.0;
};

// P_R(w) and f_R(w) for r >= 2 means.
Value_and_slope range_distribution(const Normal_nodes& n, double r, double w) {
  if (!(w > 0.0)) return {};
  if (w >= w_certain) return {1.0, 0.0};
  double sum = 0.0, slope = 0.0;
  for (int k = 0; k < n.count; ++k) {
    const double shifted = n.z[k] - w;
    const double d = n.lower[k] - normal_lower(shifted);
    if (!(d > 0.0)) continue;
    const double power = std::exp((r - 2.0) * std::log(d));
    sum += n.weight[k] * n.density[k] * power * d;
    slope += n.weight[k] * n.density[k] * normal_density(shifted) * power;
  }
  return {std::fmin(r * sum, 1.0), r * (r - 1.0) * slope};
}

// -log of the scale density relative to its mode, per degree of freedom.
double scale_deviance(double u) { return 0.5 * std::expm1(2.0 * u) - u; }

// The u on the side `sign` of 0 where df * scale_deviance(u) = density_drop.
double scale_limit(double df, double sign) {
  const double target = density_drop / df;
  double inner = 0.0, outer = std::sqrt(target) + 1.0;
  while (scale_deviance(sign * outer) < target) outer *= 2.0;
  for (int it = 0; it < 200 && outer - inner > 1e-14 * outer; ++it) {
    const double mid = 0.5 * (inner + outer);
    if (scale_deviance(sign * mid) < target) {
      inner = mid;
    } else {
      outer = mid;
    }
  }
  return sign * outer;
}

Value_and_slope studentized(const Normal_nodes& n, double q, double r, double df) {
  if (!(q > 0.0)) return {};
  // So narrow a scale density is below what its deviance resolves: the
  // range of normals itself.
  if (df >= huge_df) return range_distribution(n, r, q);
  const double lo = scale_limit(df, -1.0), hi = scale_limit(df, 1.0);
  // The density's width at its mode is 1/sqrt(2 df).
  const double width = std::fmin(n.rule.widest_panel, n.rule.density_widths / std::sqrt(2.0 * df));
  const double panels = std::min(std::ceil((hi - lo) / width), most_panels);
  const double h = (hi - lo) / panels;
  // P_R(w) <= r (w / sqrt(2 pi))^(r-1): below this width it is negligible.
  const double w_negligible =
      std::sqrt(2.0 * std::numbers::pi) * std::exp(-(40.0 * std::numbers::ln10 + std::log(r)) / (r - 1.0));
  double total = 0.0, sum = 0.0, slope = 0.0;
  for (double p = 0.0; p < panels; p += 1.0) {
    const double mid = lo + (p + 0.5) * h;
    for (std::size_t i = 0; i < gl_nodes.size(); ++i) {
      for (const double sign : {-1.0, 1.0}) {
        const double u = mid + sign * 0.5 * h * gl_nodes[i];
        const double g = 0.5 * h * gl_weights[i] * std::exp(-df * scale_deviance(u));
        total += g;
        const double s = std::exp(u), w = q * s;
        if (w < w_negligible) continue;
        const Value_and_slope v = range_distribution(n, r, w);
        sum += g * v.value;
        slope += g * s * v.slope;
      }
    }
  }
  return {std::fmin(sum / total, 1.0), slope / total};
}

bool valid(std::int64_t r, double df) { return r >= 2 && df > 0.0; }

}  // namespace

double studentized_range_cdf(double q, std::int64_t r, double df) {
  if (!valid(r, df) || std::isnan(q)) return std::numeric_limits<double>::quiet_NaN();
  const Normal_nodes n = normal_nodes(fine_rule);
  return studentized(n, q, static_cast<double>(r), df).value;
}

double studentized_range_quantile(double p, std::int64_t r, double df) {
  if (!valid(r, df) || !(p > 0.0 && p < 1.0)) return std::numeric_limits<double>::quiet_NaN();
  const double rr = static_cast<double>(r);
  const Normal_nodes coarse = normal_nodes(coarse_rule);
  const Normal_nodes fine = normal_nodes(fine_rule);
  // Newton steps kept inside a bracket [below, above] of the root; while
  // there is no upper end q grows at least 4 times (squared beyond 1000: at
  // a fraction of one df the quantile runs to 1e60 and beyond); a step
  // that leaves the bracket is replaced by the geometric mean of a wide
  // bracket, else by the midpoint. The coarse
  // rule runs until its step is below `coarse_step` of q; the fine rule then
  // polishes until its step is below `fine_step` (Newton's error after such a
  // step is of the step's square).
  constexpr double coarse_step = 1e-5, fine_step = 1e-8;
  double q = 3.0;
  for (const Normal_nodes* n : {&coarse, &fine}) {
    const double tolerance = n == &coarse ? coarse_step : fine_step;
    double below = 0.0, above = std::numeric_limits<double>::infinity();
    bool done = false;
    for (int it = 0; it < 500 && !done; ++it) {
      const Value_and_slope v = studentized(*n, q, rr, df);
      if (v.value < p) {
        below = q;
      } else {
        above = q;
      }
      double next = v.slope > 0.0 ? q - (v.value - p) / v.slope : std::numeric_limits<double>::quiet_NaN();
      // Below the root with no upper end yet, grow at least by the jump:
      // Newton steps from below stay below where the tail is heavy.
      // (The fine rule starts at the coarse root and only polishes.)
      constexpr double largest = std::numeric_limits<double>::max();
      const double jump = q < 1e3              ? 4.0 * q
                          : q >= largest       ? std::numeric_limits<double>::infinity()
                          : q > 1e154          ? largest
                                               : q * q;
      if (n == &coarse && std::isinf(above) && !(next >= jump)) next = jump;
      if (!(next > below && next < above)) {
        if (std::isinf(above)) {
          next = jump;
        } else if (below > 0.0 && above > 2.0 * below) {
          next = std::sqrt(below) * std::sqrt(above);
        } else {
          next = 0.5 * (below + above);
        }
      }
      if (!std::isfinite(next)) return next;
      done = std::fabs(next - q) <= tolerance * q || (std::isfinite(above) && above - below <= 1e-13 * above);
      q = next;
    }
  }
  return q;
}

}  // namespace tarvex
