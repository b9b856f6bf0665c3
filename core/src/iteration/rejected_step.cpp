// Taking back a step that lowered LogL: the damped Newton step from the
// last accepted point.
#include "rejected_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "creep_extrapolation.hpp"
#include "g5vupd.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/dense_cholesky.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/power_structures.hpp"

namespace tarvex {

using i64 = std::int64_t;

namespace {

// A fall of LogL above this takes the step back (from the second in a fit
// on); smaller falls are the update's own affair (its damping answers them).
constexpr double fall_tolerance = 0.01;
// Damped steps from one accepted point, and in one fit, before the fit
// goes on with what the last one gave.
constexpr i64 max_retries = 6;
constexpr i64 max_total = 30;
// The damping factors tried: lambda_first times 2^k.
constexpr double lambda_first = 1e-6;
constexpr int lambda_tries = 90;
// A damped step keeps within this part of the failed step's scaled length.
constexpr double radius_shrink = 0.5;

bool free_code(i64 code) { return moves_freely(without_modified_mark(code)); }

// Solves a x = b for the symmetric n x n matrix a; false when a is not
// positive definite.
bool cholesky_solve(const std::vector<double>& a, std::size_t n, std::vector<double>& b) {
  std::vector<double> l;
  if (!dense_cholesky(a, n, l)) return false;
  dense_cholesky_solve(l, n, b);
  return true;
}

// Whether parameter p may move from `from` to `to` in one damped step: a
// variance keeps its sign and shrinks by at most a factor 10, a spatial
// correlation stays inside (0, its largest value) likewise, a correlation
// inside (-1, 1), a range above its lower bound.
bool admissible(const Variance_structure_tables& vs, const Fit_state& s, i64 p, double from, double to) {
  if (!std::isfinite(to)) return false;
  const i64 type = p <= vs.gtype.ubound() ? vs.gtype(p) : gtype_unknown;
  switch (type) {
    case gtype_variance:
    case gtype_gamma:
      return from > 0.0 ? to >= 0.1 * from : true;
    case gtype_partial_correlation:
      return to >= 0.1 * from && to <= from + 0.9 * (power_theta_high - from);
    case gtype_correlation:
      return std::fabs(to) <= std::fabs(from) + 0.9 * (1.0 - std::fabs(from));
    case gtype_bounded: {
      const double beta = s.range_bounds.allocated() && p <= s.range_bounds.ubound() ? s.range_bounds(p) : 0.0;
      return to > beta;
    }
    default:
      return true;
  }
}

void keep_start(const Variance_structure_tables& vs, const Fit_state& s, Iteration_start& t) {
  t.gammas.assign(vs.gammas.begin(), vs.gammas.end());
  t.codes.assign(vs.gcon.begin(), vs.gcon.end());
  t.previous.assign(s.previous.begin(), s.previous.end());
  t.step = s.step;
  t.saved_scale = s.saved_scale;
  t.damping_factor = s.damping_factor;
  t.update = s.update;
  t.schedule = s.schedule;
  t.evaluation = s.evaluation;
  t.request = s.request;
  t.settled = s.settled;
}

// False (nothing restored) when an array no longer has the size it had.
bool restore_start(const Iteration_start& t, Variance_structure_tables& vs, Fit_state& s) {
  const auto same = [](const auto& kept, const auto& now) { return kept.size() == static_cast<std::size_t>(now.size()); };
  if (!same(t.gammas, vs.gammas) || !same(t.codes, vs.gcon) || !same(t.previous, s.previous))
    return false;
  std::copy(t.gammas.begin(), t.gammas.end(), vs.gammas.begin());
  std::copy(t.codes.begin(), t.codes.end(), vs.gcon.begin());
  std::copy(t.previous.begin(), t.previous.end(), s.previous.begin());
  s.step = t.step;
  s.saved_scale = t.saved_scale;
  s.damping_factor = t.damping_factor;
  s.update = t.update;
  s.schedule = t.schedule;
  s.evaluation = t.evaluation;
  s.request = t.request;
  s.settled = t.settled;
  return true;
}

// The evaluation just made becomes the accepted point.
void accept(const Variance_structure_tables& vs, const Fit_state& s, double logl, Rejected_step& st) {
  st.have_accepted = false;
  const i64 nvp = s.nvp;
  if (nvp < 1 || !s.ai_matrix.allocated() || s.ai_matrix.size() < packed_size(nvp) || !s.scores.allocated() ||
      s.scores.size() < nvp || !s.pmap.allocated() || s.pmap.columns() < nvp)
    return;
  st.point = st.start.gammas;
  st.point_codes = st.start.codes;
  st.logl = logl;
  st.ai.assign(s.ai_matrix.begin(), s.ai_matrix.begin() + packed_size(nvp));
  st.scores.assign(s.scores.begin(), s.scores.begin() + nvp);
  st.param_at.assign(static_cast<std::size_t>(nvp), 0);
  for (i64 j = 1; j <= nvp; ++j) st.param_at[static_cast<std::size_t>(j - 1)] = s.pmap(2, j);
  const i64 scale = vs.nsect >= 1 ? vs.nrsect(nrsect_variance, 1) : 0;
  st.held = (vs.nsect == 1 && scale >= 1 && scale <= vs.ngamma && vs.gcon(scale) < gcon_fixed) ? scale : 0;
  st.retries = 0;
  st.have_accepted = true;
}

// Whether a spatial correlation is on the largest value the kernels
// evaluate: the update holds it there once a step still points beyond it,
// so a shorter step leaves it there, and a step that reached it is kept.
bool on_its_limit(const Variance_structure_tables& vs, i64 p, double value) {
  return p <= vs.gtype.ubound() && vs.gtype(p) == gtype_partial_correlation && value >= power_theta_high;
}

// The AI system of the accepted point over the parameters that move: free
// there and free after the step (`codes`), and with keep_limits not on a
// limit the update put them on; the held residual scale eliminated (its
// Schur complement, as the update's own step has it).
struct Reduced {
  std::vector<i64> par;
  std::vector<double> a, g, d;  // a column-major, d its diagonal
  std::size_t n = 0;
};

bool reduce(const Variance_structure_tables& vs, const Rejected_step& st, const std::vector<i64>& codes, Reduced& r,
            bool keep_limits = false) {
  const auto code_at = [&](i64 p) { return static_cast<std::size_t>(p - vs.gcon.lbound()); };
  const auto ai = [&](std::size_t x, std::size_t y) {
    const i64 i = static_cast<i64>(x) + 1, k = static_cast<i64>(y) + 1;
    return st.ai[static_cast<std::size_t>((i >= k ? packed_lower(i, k) : packed_lower(k, i)) - 1)];
  };
  std::vector<std::size_t> pos;
  std::size_t held = st.param_at.size();
  for (std::size_t j = 0; j < st.param_at.size(); ++j) {
    const i64 p = st.param_at[j];
    if (p < vs.gcon.lbound() || code_at(p) >= codes.size() || code_at(p) >= st.point_codes.size()) continue;
    if (p == st.held) {
      held = j;
    } else if (free_code(st.point_codes[code_at(p)]) && free_code(codes[code_at(p)]) &&
               !(keep_limits && on_its_limit(vs, p, vs.gammas(p)))) {
      pos.push_back(j);
      r.par.push_back(p);
    }
  }
  r.n = pos.size();
  if (r.n == 0) return false;
  const bool eliminate = held < st.param_at.size() && ai(held, held) > 0.0;
  r.a.assign(r.n * r.n, 0.0);
  r.g.assign(r.n, 0.0);
  r.d.assign(r.n, 0.0);
  for (std::size_t x = 0; x < r.n; ++x) {
    for (std::size_t y = 0; y < r.n; ++y) {
      double v = ai(pos[x], pos[y]);
      if (eliminate) v -= ai(pos[x], held) * ai(held, pos[y]) / ai(held, held);
      r.a[y * r.n + x] = v;
    }
    r.g[x] = st.scores[pos[x]];
    r.d[x] = r.a[x * r.n + x];
    if (!(r.d[x] > 0.0) || !std::isfinite(r.d[x])) return false;
  }
  return true;
}

double scaled_length(const Reduced& r, const std::vector<double>& step) {
  double l = 0.0;
  for (std::size_t x = 0; x < r.n; ++x) l += r.d[x] * step[x] * step[x];
  return std::sqrt(l);
}

// The step of the parameters in r from the accepted point to `to`.
std::vector<double> step_to(const Variance_structure_tables& vs, const Rejected_step& st, const Reduced& r,
                            const std::vector<double>& to) {
  std::vector<double> step(r.n);
  for (std::size_t x = 0; x < r.n; ++x) {
    const std::size_t at = static_cast<std::size_t>(r.par[x] - vs.gammas.lbound());
    step[x] = to[at] - st.point[at];
  }
  return step;
}

// The damped step (AI + lambda D) s = g of scaled length within the
// radius that keeps every parameter admissible, lambda the smallest tried.
bool damped_step(const Variance_structure_tables& vs, const Fit_state& s, const Rejected_step& st, const Reduced& r,
                 double radius, std::vector<double>& step) {
  double lambda = lambda_first;
  for (int t = 0; t < lambda_tries; ++t, lambda *= 2.0) {
    std::vector<double> m = r.a;
    step = r.g;
    for (std::size_t x = 0; x < r.n; ++x) m[x * r.n + x] += lambda * r.d[x];
    if (!cholesky_solve(m, r.n, step) || scaled_length(r, step) > radius) continue;
    bool inside = true;
    for (std::size_t x = 0; x < r.n && inside; ++x) {
      const double from = st.point[static_cast<std::size_t>(r.par[x] - vs.gammas.lbound())];
      inside = admissible(vs, s, r.par[x], from, from + step[x]);
    }
    if (inside) return true;
  }
  return false;
}

void move_to(Variance_structure_tables& vs, const Rejected_step& st, const Reduced& r,
             const std::vector<double>& step) {
  for (std::size_t x = 0; x < r.n; ++x)
    vs.gammas(r.par[x]) = st.point[static_cast<std::size_t>(r.par[x] - vs.gammas.lbound())] + step[x];
}

}  // namespace

void rejected_step_start(const Variance_structure_tables& vs, const Fit_state& s, Rejected_step& st) {
  keep_start(vs, s, st.start);
}

bool rejected_step_check(Error_handler& errh, Variance_structure_tables& vs, Fit_state& s, double logl,
                         Rejected_step& st) {
  if (!straight_steps_allowed(vs)) return false;
  // A step that put a spatial correlation on its limit is kept: only an
  // evaluation there lets the update hold it there when its score points
  // beyond.
  bool limit_probe = false;
  for (i64 p = vs.gammas.lbound(); p < vs.gammas.lbound() + static_cast<i64>(st.start.gammas.size()); ++p)
    limit_probe = limit_probe || on_its_limit(vs, p, st.start.gammas[static_cast<std::size_t>(p - vs.gammas.lbound())]);
  bool fallen = st.have_accepted && !limit_probe && std::isfinite(logl) && st.logl - logl > fall_tolerance;
  // The first fall of the fit is the update's own affair: its damping
  // answers it, and most fits climb on from there. A fit whose LogL falls
  // again is one the damping does not hold.
  if (fallen && st.falls++ == 0) fallen = false;
  Reduced r;
  if (fallen && st.retries < max_retries && st.total < max_total && st.start.gammas.size() == st.point.size() &&
      reduce(vs, st, st.start.codes, r)) {
    const double failed = scaled_length(r, step_to(vs, st, r, st.start.gammas));
    std::vector<double> step;
    if (failed > 0.0 && damped_step(vs, s, st, r, radius_shrink * failed, step) &&
        restore_start(st.start, vs, s)) {
      move_to(vs, st, r, step);
      st.radius = radius_shrink * failed;
      st.step_length = scaled_length(r, step);
      st.proposed.assign(vs.gammas.begin(), vs.gammas.end());
      ++st.retries;
      ++st.total;
      if (!st.noticed) {
        eht_add(errh,
                "an update lowered LogL by " + std::to_string(st.logl - logl) +
                    ": it was replaced by a shorter step from the parameters of the last iteration",
                etype_note);
        st.noticed = true;
      }
      return true;
    }
  }
  // Once a step was taken back, the later ones keep within a radius that
  // halves when LogL fell (by less than the tolerance) and doubles when a
  // step that went as far as the radius let it gained: on a ridge the
  // quadratic model promises far more than the steps gain, yet they climb.
  if (st.radius > 0.0 && st.have_accepted && st.proposed == st.start.gammas) {
    if (logl < st.logl) {
      st.radius *= 0.5;
    } else if (st.step_length >= 0.9 * st.radius) {
      st.radius *= 2.0;
    }
  }
  accept(vs, s, logl, st);
  if (!(st.radius > 0.0) || !st.have_accepted) return false;
  const std::vector<i64> codes(vs.gcon.begin(), vs.gcon.end());
  const std::vector<double> proposed(vs.gammas.begin(), vs.gammas.end());
  if (proposed.size() != st.point.size() || !reduce(vs, st, codes, r, true)) return false;
  std::vector<double> step = step_to(vs, st, r, proposed);
  if (scaled_length(r, step) > st.radius && damped_step(vs, s, st, r, st.radius, step)) move_to(vs, st, r, step);
  st.step_length = scaled_length(r, step);
  st.proposed.assign(vs.gammas.begin(), vs.gammas.end());
  return false;
}

}  // namespace tarvex
