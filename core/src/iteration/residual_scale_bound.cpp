// The residual scale held at its bound: see residual_scale_bound.hpp.
#include "iteration/residual_scale_bound.hpp"

#include <algorithm>
#include <cmath>

#include "iteration/g5vupd.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The residual variance below this fraction of the largest variance of the
// random terms is heading for zero (with its scale singular and a ratio
// rising); above it the ratio form is left alone.
constexpr double heading_for_zero = 1e-2;

// Multiplies the parameters of the random terms' variances by f in the
// values, the previous values and the history, and sets the scale to
// `scale_value` in all three. With a known scale those parameters are the
// variances themselves; with a profiled one, ratios to it.
void carry_ratios(Variance_structure_tables& vs, Fit_state& s, Parameter_history& history, i64 scale, double f,
                  double scale_value) {
  auto carry = [&](double& v, i64 p) {
    if (p == scale) v = scale_value;
    else if (vs.gtype(p) == gtype_gamma && v != gamma_missing) v *= f;
  };
  for (i64 p = 1; p <= std::min(vs.ngamma, vs.gtype.ubound()); ++p) {
    carry(vs.gammas(p), p);
    if (s.previous.allocated() && p >= s.previous.lbound() && p <= s.previous.ubound()) carry(s.previous(p), p);
    if (history.H.allocated() && p <= history.H.ubound2())
      for (i64 slot = history.H.lbound1(); slot <= history.H.ubound1(); ++slot) carry(history.H(slot, p), p);
  }
}

}  // namespace

bool hold_residual_scale_at_bound(Variance_structure_tables& vs, Fit_state& s, Parameter_history& history,
                                  double gain) {
  if (s.scale_held || s.scale_released || !(gain > 0.0) || vs.nsect != 1 || vs.ntrt != 1) return false;
  const i64 scale = vs.nrsect(nrsect_variance, 1);
  if (scale < 1 || scale > vs.ngamma || scale > vs.gcon.ubound() || scale > vs.gtype.ubound() ||
      without_modified_mark(vs.gcon(scale)) != gcon_singular)
    return false;
  const double sigma2 = s.sigma2;
  if (!(sigma2 > 0.0) || !std::isfinite(sigma2)) return false;
  double largest = 0.0;
  for (i64 p = 1; p <= vs.ngamma; ++p) {
    if (p == scale || vs.gammas(p) == gamma_missing || vs.gammas(p) == 0.0) continue;
    const i64 code = without_modified_mark(vs.gcon(p));
    // Ties and constraints among the parameters, and parameters in units
    // other than a ratio's, are not carried to another scale here.
    if (code == gcon_constrained || (p <= vs.glink.ubound() && vs.glink(p) != 0)) return false;
    // The variances of the random terms must all be estimated: a ratio
    // fixed by the job would no longer follow the residual.
    const i64 type = vs.gtype(p);
    const bool free = code == gcon_positive || code == gcon_liable || code == gcon_unbounded;
    if (type == gtype_gamma && free) {
      largest = std::max(largest, vs.gammas(p) * sigma2);
    } else if (type == gtype_gamma || (type != gtype_correlation && type != gtype_partial_correlation &&
                                       code != gcon_fixed)) {
      return false;
    }
  }
  if (!(largest > 0.0) || sigma2 >= heading_for_zero * largest) return false;
  const double bound = residual_scale_bound_fraction * largest;
  s.scale_ratio_value = vs.gammas(scale);
  carry_ratios(vs, s, history, scale, sigma2, bound);
  vs.gcon(scale) = gcon_boundary;
  s.sigma2 = bound;
  s.scale_held = true;
  return true;
}

double held_residual_scale_score(const Variance_structure_tables& vs, const Fit_state& s, double ypy, double nu) {
  const i64 scale = vs.nrsect(nrsect_variance, 1);
  const double bound = vs.gammas(scale);
  double sum = 0.0;
  const i64 n = std::min({s.nvp, s.scores.allocated() ? s.scores.ubound() : 0, s.pmap.columns()});
  for (i64 j = 1; j <= n; ++j) {
    const i64 p = s.pmap(2, j);
    if (p < 1 || p == scale || p > vs.ngamma || p > vs.gtype.ubound() || vs.gtype(p) != gtype_gamma) continue;
    const bool evaluated = s.previous.allocated() && p >= s.previous.lbound() && p <= s.previous.ubound();
    const double v = evaluated ? s.previous(p) : vs.gammas(p);
    if (v != gamma_missing) sum += v * s.scores(j);
  }
  return (ypy - nu - 2.0 * sum) / (2.0 * bound);
}

bool release_residual_scale_from_bound(Variance_structure_tables& vs, Fit_state& s, Parameter_history& history,
                                       double ypy, double nu) {
  if (!s.scale_held || !(nu > 0.0) || !(held_residual_scale_score(vs, s, ypy, nu) > 0.0)) return false;
  const i64 scale = vs.nrsect(nrsect_variance, 1);
  const double bound = vs.gammas(scale);
  carry_ratios(vs, s, history, scale, 1.0 / bound, s.scale_ratio_value);
  vs.gcon(scale) = gcon_positive;
  s.sigma2 = bound * ypy / nu;
  s.scale_held = false;
  s.scale_released = true;
  return true;
}

}  // namespace tarvex
