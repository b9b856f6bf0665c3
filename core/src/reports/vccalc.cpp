// The component calculators (see vccalc.hpp).
#include "reports/vccalc.hpp"

#include <cmath>
#include <string>

#include "fortran_format.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string i2s(i64 v) { return to_string_integer_i8b(v); }

double se_of(double variance) { return variance > 0.0 ? std::sqrt(variance) : variance; }

}  // namespace

// All indices are checked before the set is touched, so a refused gradient leaves it as it was. An
// index may occur more than once in g: its derivatives add up, which callers rely on when a
// component enters a product with itself.
bool vps_append(Error_handler& errh, Vpredict_set& ws, double value, const Vc_gradient& g) {
  const i64 n = ws.n;
  for (const auto& [j, d] : g) {
    (void)d;
    if (j < 1 || j > n) {
      eht_add(errh, {.message = "VPREDICT internal: gradient index " + i2s(j) + " outside 1.." + i2s(n),
                     .etype = etype_internal,
                     .terminate = true});
      return false;
    }
  }
  if (!vps_reserve(errh, ws, n + 1)) return false;
  const i64 m = n + 1;
  ws.theta(m) = value;
  // Row m of the packed covariance: each entry is the gradient applied to column i of the existing
  // components. For g = {(1, 2.0)} this gives 2 V(1, i), and the variance below becomes 4 V(1, 1).
  for (i64 i = 1; i <= n; ++i) {
    double s = 0.0;
    for (const auto& [j, d] : g) s += d * l_cov(ws, i, j);
    ws.v(vps_packed(m, i)) = s;
  }
  // g'Vg reuses the row just stored, so this sum has to follow the loop above.
  double var = 0.0;
  for (const auto& [j, d] : g) var += d * ws.v(vps_packed(m, j));
  ws.v(vps_packed(m, m)) = var;
  ws.labels(m) = vps_label("");
  // The count is raised last, once value, covariances and label are all in place.
  ws.n = m;
  return true;
}

bool vccalc1(Error_handler& errh, Vpredict_set& ws, const Array1<double>& k) {
  Frame frame(errh, "VCCALC1");
  const i64 n = ws.n;
  if (k.size() < n + 1) {
    eht_add(errh, {.message = "VPREDICT internal: coefficient vector shorter than " + i2s(n + 1),
                   .etype = etype_internal,
                   .terminate = true});
    return false;
  }
  Vc_gradient g;
  // The constant term adds to the value but has no place in the gradient, so it leaves the
  // variance unchanged.
  double value = k(n + 1);
  for (i64 i = 1; i <= n; ++i) {
    // A zero coefficient adds nothing to the value or to a covariance; dropping it keeps the
    // gradient short.
    if (k(i) == 0.0) continue;
    g.emplace_back(i, k(i));
    value += k(i) * ws.theta(i);
  }
  return vps_append(errh, ws, value, g);
}

Vc_estimate vccalc2(const Vpredict_set& ws, i64 a, i64 b) {
  Vc_estimate r;
  if (a < 1 || b < 1 || std::max(a, b) > ws.n) return r;
  const double ta = ws.theta(a), tb = ws.theta(b);
  if (ta == 0.0 || tb <= 0.0) return r;
  r.value = ta / tb;
  // The squared ratio times the relative variances of both parts less twice their relative
  // covariance. With theta 2 and 4, variances 0.04 and 0.16 and no covariance: 0.25 (0.01 + 0.01)
  // = 0.005. The division by ta is why a zero numerator is turned away above.
  const double t =
      r.value * r.value * (l_cov(ws, a, a) / (ta * ta) + l_cov(ws, b, b) / (tb * tb) - 2.0 * l_cov(ws, a, b) / (ta * tb));
  r.se = se_of(t);
  return r;
}

Vc_estimate vccalc3(const Vpredict_set& ws, i64 a, i64 b, i64 c) {
  Vc_estimate r;
  if (a < 1 || b < 1 || c < 1 || std::max({a, b, c}) > ws.n) return r;
  const double ta = ws.theta(a), tb = ws.theta(b), tc = ws.theta(c);
  // Only the two variances are tested; the covariance tb may be zero or negative.
  if (ta <= 0.0 || tc <= 0.0) return r;
  r.value = tb / std::sqrt(ta * tc);
  // The derivative with respect to the covariance is 1/sqrt(ta tc), which
  // stays defined when the covariance is zero.
  const double db = 1.0 / std::sqrt(ta * tc), da = -r.value / (2.0 * ta), dc = -r.value / (2.0 * tc);
  // The full quadratic form of the three derivatives, each cross term counted twice. For ta = 4,
  // tb = 3, tc = 9 the value is 0.5, with db = 1/6, da = -0.0625 and dc = -1/36.
  const double t = l_cov(ws, b, b) * db * db + l_cov(ws, a, a) * da * da + l_cov(ws, c, c) * dc * dc +
                   2.0 * (dc * l_cov(ws, c, b) * db + da * l_cov(ws, c, a) * dc + da * l_cov(ws, b, a) * db);
  r.se = se_of(t);
  return r;
}

bool vccalc4(Error_handler& errh, Vpredict_set& ws, i64 a, i64 b, double& se) {
  Frame frame(errh, "VCCALC4");
  se = 0.0;
  if (a < 1 || b < 1 || std::max(a, b) > ws.n) {
    eht_add(errh, {.message = "VPREDICT product of components " + i2s(a) + " and " + i2s(b) + ": only " +
                              i2s(ws.n) + " components are defined",
                   .etype = etype_error,
                   .location = 2});
    return false;
  }
  const double ta = ws.theta(a), tb = ws.theta(b);
  // Each factor's derivative is the other factor. When a equals b the two entries add up to 2
  // theta(a), the derivative of the square: theta 3 with variance 0.5 gives variance 36 x 0.5 =
  // 18.
  if (!vps_append(errh, ws, ta * tb, {{a, tb}, {b, ta}})) return false;
  // ws.n now numbers the component just appended, so this is its own variance.
  se = std::sqrt(ws.v(vps_packed(ws.n, ws.n)));
  return true;
}

bool vccalc5(Error_handler& errh, Vpredict_set& ws, i64 I, i64 J) {
  Frame frame(errh, "VCCALC5");
  if (I < 1 || I > ws.n + 1 || J < 1 || J > ws.n) {
    eht_add(errh, {.message = "Cannot copy parameter " + i2s(J) + " to parameter " + i2s(I) + ": Now have " + i2s(ws.n),
                   .etype = etype_internal,
                   .terminate = true});
    return false;
  }
  if (I == J) return true;
  // Storage is reserved and the count raised before the copy, so that the loop below also reaches
  // the new diagonal element.
  if (I == ws.n + 1) {
    if (!vps_reserve(errh, ws, I)) return false;
    ws.n = I;
  }
  for (i64 i = 1; i <= ws.n; ++i) {
    if (i == I) {
      ws.v(vps_packed(I, I)) = l_cov(ws, J, J);
    } else {
      ws.v(vps_packed(I, i)) = l_cov(ws, J, i);
    }
  }
  // The covariance of the copy with the original is the original's variance.
  ws.v(vps_packed(I, J)) = l_cov(ws, J, J);
  ws.theta(I) = ws.theta(J);
  return true;
}

bool l_vsqrt(Error_handler& errh, Vpredict_set& ws, i64 b) {
  if (b < 1 || b > ws.n) {
    eht_add(errh, {.message = "VPREDICT square root of component " + i2s(b) + ": only " + i2s(ws.n) +
                              " components are defined",
                   .etype = etype_error,
                   .location = 2});
    return false;
  }
  const double tb = ws.theta(b);
  // The derivative 1 / (2q) would divide by zero here, so the test comes before anything is
  // appended.
  if (tb == 0.0) {
    eht_add(errh, {.message = "SQRT(0) of component " + i2s(b) + " (" + vps_display(ws.labels(b)) +
                              ") has no standard error: the square root is not formed",
                   .etype = etype_error,
                   .location = 2});
    return false;
  }
  // There is no return in this branch: after the message the root of the absolute value is still
  // appended.
  if (tb < 0.0)
    eht_add(errh, {.message = "SQRT(" + fformat("(f13.4)", {tb}) + ") is invalid,  sign is ignored",
                   .etype = etype_error,
                   .location = 2});
  const double q = std::sqrt(std::abs(tb));
  // For a component of 4, q is 2 and the derivative 0.25, so the variance of the root is 0.0625
  // times that of the component.
  return vps_append(errh, ws, q, {{b, 1.0 / (2.0 * q)}});
}

}  // namespace tarvex
