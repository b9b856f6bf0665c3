// Aitken's extrapolation of an update that creeps along a flat ridge.
#include "creep_extrapolation.hpp"

#include <algorithm>
#include <cmath>

#include "g5vupd.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/power_structures.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

using i64 = std::int64_t;

namespace {

// LogL rises above this are not a creep: the update is still on its way.
constexpr double creep_change = 0.01;
// Successive steps this close in direction (cosine) continue each other.
constexpr double same_direction = 0.99;
// The ratio of successive step lengths inside which the sequence is taken
// as geometric. Above r_high two steps in one direction do not show a
// sequence that converges: steps that grew and then shrink have a ratio just below 1 at
// their turn, and 1 / (1 - r) would take the parameters many steps beyond
// the last one (a variance ratio from 195 to 591 where its maximum was 279,
// and its Newton step there pointed below 0 every iteration, so it stayed).
constexpr double ratio_low = 0.25, ratio_high = 0.8;
// A parameter's own scale for comparing steps: its value, not below this.
constexpr double scale_floor = 1e-3;

bool matrix_class(i64 cls) { return variance_class(cls).jointly_positive_definite; }

bool free_code(i64 code) { return moves_freely(without_modified_mark(code)); }

// Whether `to` keeps parameter p well inside its bounds, starting from
// `from`. Only variances, variance ratios and correlations are moved: a
// parameter of another kind (a range with its own lower bound, the shape
// of a Matern kernel, a loading) refuses the extrapolation.
bool well_inside(const Variance_structure_tables& vs, i64 p, double from, double to) {
  if (!std::isfinite(to)) return false;
  const i64 type = p <= vs.gtype.ubound() ? vs.gtype(p) : gtype_unknown;
  if (type == gtype_correlation) return std::fabs(to) <= std::fabs(from) + 0.5 * (1.0 - std::fabs(from));
  // The correlation of a spatial kernel lies in (0, power_theta_high].
  if (type == gtype_partial_correlation)
    return from > 0.0 && to >= 0.5 * from && to <= from + 0.5 * (power_theta_high - from);
  if (type != gtype_variance && type != gtype_gamma) return false;
  if (without_modified_mark(vs.gcon(p)) == gcon_positive) return to >= 0.5 * from;
  return true;
}

}  // namespace

bool straight_steps_allowed(const Variance_structure_tables& vs) {
  for (i64 p = 1; p <= std::min(vs.ngamma, vs.glink.allocated() ? vs.glink.ubound() : 0); ++p)
    if (vs.glink(p) != 0) return false;
  for (i64 j = 1; j <= vs.nstruc; ++j) {
    if (!matrix_class(vs.struc(struc_class, j))) continue;
    const i64 first = vs.struc(struc_first, j), count = vs.struc(struc_nparam, j);
    for (i64 q = std::max<i64>(first, 1); q < first + count && q <= vs.ngamma; ++q)
      if (free_code(vs.gcon(q))) return false;
  }
  return true;
}

bool creep_extrapolate(Variance_structure_tables& vs, const Creep_step& in, Creep_extrapolation& st) {
  const std::vector<double>& before = *in.before;
  // before holds the parameters from the lower bound of vs.gammas on.
  const i64 lb = vs.gammas.lbound();
  const i64 np = std::min<i64>(vs.ngamma, static_cast<i64>(before.size()) + lb - 1);
  if (np < 1) return false;
  std::vector<double> step(static_cast<std::size_t>(np), 0.0), scale(static_cast<std::size_t>(np), 1.0);
  std::vector<i64> codes(static_cast<std::size_t>(np), 0);
  for (i64 p = 1; p <= np; ++p) {
    const std::size_t at = static_cast<std::size_t>(p - 1), b = static_cast<std::size_t>(p - lb);
    codes[at] = without_modified_mark(vs.gcon(p));
    scale[at] = 1.0 / std::max(std::fabs(before[b]), scale_floor);
    if (free_code(codes[at])) step[at] = vs.gammas(p) - before[b];
  }
  const std::vector<double> last = st.last_step;
  const bool same_codes = st.last_codes == codes;
  st.last_step = step;
  st.last_codes = codes;
  const bool creeping = in.full_step && in.logl_change > 0.0 && in.logl_change < creep_change &&
                        in.previous_change > in.logl_change && same_codes && last.size() == step.size() &&
                        straight_steps_allowed(vs);
  if (!creeping) return false;
  double dot = 0.0, now = 0.0, then = 0.0;
  // Both steps are measured on the scale of the parameters now.
  for (std::size_t i = 0; i < step.size(); ++i) {
    const double a = step[i] * scale[i], b = last[i] * scale[i];
    dot += a * b;
    now += a * a;
    then += b * b;
  }
  if (!(now > 0.0) || !(then > 0.0)) return false;
  // Steps that turn back (an update that overshoots and swings about the
  // limit) have a negative ratio: the limit lies short of the last step.
  const double cosine = dot / std::sqrt(now * then);
  if (std::fabs(cosine) < same_direction) return false;
  const double length = std::sqrt(now / then);
  if (length < ratio_low || length >= 1.0 || (cosine > 0.0 && length >= ratio_high)) return false;
  const double r = cosine > 0.0 ? length : -length;
  const double factor = 1.0 / (1.0 - r);
  std::vector<double> target(static_cast<std::size_t>(np));
  for (i64 p = 1; p <= np; ++p) {
    const std::size_t at = static_cast<std::size_t>(p - 1), b = static_cast<std::size_t>(p - lb);
    target[at] = vs.gammas(p);
    if (!free_code(codes[at])) continue;
    target[at] = before[b] + factor * (vs.gammas(p) - before[b]);
    if (!well_inside(vs, p, before[b], target[at])) return false;
  }
  for (i64 p = 1; p <= np; ++p) vs.gammas(p) = target[static_cast<std::size_t>(p - 1)];
  // The next extrapolation waits for two plain updates again.
  st.last_step.clear();
  ++st.extrapolations;
  return true;
}

}  // namespace tarvex
