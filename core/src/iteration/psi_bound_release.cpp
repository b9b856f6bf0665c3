#include "iteration/psi_bound_release.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "iteration/g5vupd.hpp"
#include "numerics/dense_cholesky.hpp"
#include "numerics/packed_storage.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

// The update's rules carry a specific variance whose steps go through 0
// down by a factor of about ten per iteration and hold it at its bound once
// it cannot be told from 0; the structure keeps it positive (its equations
// stay in place), so its score is formed there. Held while that score
// points below the bound, it is the maximum on the bound; a score pointing
// inside (the other parameters have moved on since, or the early step that
// sent it there was too long) means the bound does not bind, and the
// variance is estimated again from its small value, growing by the rules'
// largest factor per iteration.
namespace {

// The step rules' factor for a variance shrinking towards 0.
const double shrink_factor = 1.5 / double(std::sqrt(250.0f));

bool estimated_code(std::int64_t code) { return moves_freely(without_modified_mark(code)); }

// The scores of the estimated parameters' AI positions solved through their
// block of the AI matrix (packed in `ai`, the scores from `scores_at` + 1 on):
// the Newton step z of those parameters, with their positions. Empty when
// the block is not positive definite.
struct Free_step {
  std::vector<std::int64_t> positions;
  std::vector<double> z;
};

Free_step free_newton_step(const Array2<std::int64_t>& map, const Array1<std::int64_t>& PSpace,
                           const Array1<double>& ai, std::int64_t scores_at) {
  Free_step out;
  for (std::int64_t m = 1; m <= map.columns() && packed_lower(m, m) <= scores_at; ++m) {
    const std::int64_t q = map(2, m);
    if (q >= 1 && q <= PSpace.ubound() && estimated_code(PSpace(q)) && scores_at + m <= ai.ubound())
      out.positions.push_back(m);
  }
  const std::size_t f = out.positions.size();
  const auto a = [&](std::size_t r, std::size_t c) {
    const std::int64_t i = out.positions[r], j = out.positions[c];
    return i >= j ? ai(packed_lower(i, j)) : ai(packed_lower(j, i));
  };
  std::vector<double> block(f * f), L;
  for (std::size_t r = 0; r < f; ++r)
    for (std::size_t c = 0; c < f; ++c) block[r * f + c] = a(r, c);
  if (!dense_cholesky(block, f, L)) return {};
  out.z.resize(f);
  for (std::size_t i = 0; i < f; ++i) out.z[i] = ai(scores_at + out.positions[i]);
  dense_cholesky_solve(L, f, out.z);
  return out;
}

// The variance of level z of an extended factor-analytic structure (its
// specific variance and the squares of its k loadings), -1 when its
// parameters lie outside the values.
double level_variance(const Array1<double>& gammas, std::int64_t first, std::int64_t specific, std::int64_t k,
                      std::int64_t z) {
  if (first < 1 || first + specific * (k + 1) - 1 > gammas.ubound()) return -1.0;
  double total = gammas(first + z - 1);
  for (std::int64_t r = 1; r <= k; ++r) {
    const double l = gammas(first + r * specific + z - 1);
    total += l * l;
  }
  return total;
}

// The size at which a specific variance is held on its bound: 1e-5 of its
// level's variance, and not below 1e-6 of the structure's largest level
// variance. Held smaller (a level whose variance is itself near 0), 1/psi
// swamps the factors' terms in the equations and their accuracy is lost.
double specific_floor(const Array1<double>& gammas, std::int64_t first, std::int64_t specific, std::int64_t k,
                      std::int64_t z) {
  constexpr double own_ratio = 1e-5, largest_ratio = 1e-6;
  double largest = 0.0;
  for (std::int64_t y = 1; y <= specific; ++y) largest = std::max(largest, level_variance(gammas, first, specific, k, y));
  return std::max(own_ratio * level_variance(gammas, first, specific, k, z), largest_ratio * largest);
}

}  // namespace

std::int64_t release_specific_variances_at_their_bound(std::int64_t nstruc, const Array2<std::int64_t>& struc,
                                                       const Array1<double>& gammas, Array1<std::int64_t>& PSpace,
                                                       const Array2<std::int64_t>& map,
                                                       const Array1<double>& scores, std::int64_t scores_at,
                                                       std::vector<Held_move>* moves) {
  std::int64_t released = 0;
  bool solved = false;
  Free_step step;
  for (std::int64_t j = 1; j <= nstruc && j <= struc.columns(); ++j) {
    if (!variance_class(struc(struc_class, j)).factors_in_equations) continue;
    const std::int64_t first = struc(struc_first, j), k = struc(struc_argument, j);
    const std::int64_t specific = struc(struc_order, j) - k;
    if (first < 1) continue;
    for (std::int64_t z = 1; z <= specific; ++z) {
      const std::int64_t q = first + z - 1;
      if (q > gammas.ubound() || q > PSpace.ubound() || q > map.columns()) break;
      const std::int64_t code = without_modified_mark(PSpace(q));
      if ((code != gcon_boundary && code != gcon_held) || !(gammas(q) > 0.0)) continue;
      const std::int64_t i = map(1, q);
      if (i < 1 || scores_at + i > scores.ubound()) continue;
      // The score with the estimated parameters at their Newton step: what
      // the variance's own score will be once the others have moved (near
      // the maximum the raw score still points below the bound while the
      // others are on their way, and the fit settles with the bound not
      // binding).
      if (!solved) {
        step = free_newton_step(map, PSpace, scores, scores_at);
        solved = true;
      }
      double g = scores(scores_at + i);
      for (std::size_t k = 0; k < step.z.size(); ++k) {
        const std::int64_t m = step.positions[k];
        g -= (i >= m ? scores(packed_lower(i, m)) : scores(packed_lower(m, i))) * step.z[k];
      }
      if (g > 0.0) {
        PSpace(q) = gcon_positive;
        ++released;
      } else if (k >= 1) {
        // The bound binds: a value held above the floor (put on the bound
        // by the step rules before it got there) goes on down to it, by the
        // rules' factor per iteration.
        const double floor = specific_floor(gammas, first, specific, k, z);
        if (moves && gammas(q) > floor) moves->push_back({q, std::max(floor, shrink_factor * gammas(q))});
      }
    }
  }
  return released;
}

std::int64_t hold_specific_variances_above_their_floor(std::int64_t nstruc, const Array2<std::int64_t>& struc,
                                                       Array1<double>& gammas, Array1<std::int64_t>& PSpace) {
  std::int64_t held = 0;
  for (std::int64_t j = 1; j <= nstruc && j <= struc.columns(); ++j) {
    if (!variance_class(struc(struc_class, j)).factors_in_equations) continue;
    const std::int64_t first = struc(struc_first, j), k = struc(struc_argument, j);
    const std::int64_t specific = struc(struc_order, j) - k;
    if (first < 1 || k < 1 || first + specific * (k + 1) - 1 > gammas.ubound() ||
        first + specific - 1 > PSpace.ubound())
      continue;
    for (std::int64_t z = 1; z <= specific; ++z) {
      const std::int64_t q = first + z - 1;
      const std::int64_t code = without_modified_mark(PSpace(q));
      if (code != gcon_positive && code != gcon_liable && code != gcon_boundary && code != gcon_held &&
          code != pspace_shrinking)
        continue;
      if (!(gammas(q) > 0.0)) continue;
      const double floor = specific_floor(gammas, first, specific, k, z);
      if (gammas(q) >= floor) continue;
      gammas(q) = floor;
      PSpace(q) = gcon_boundary;
      ++held;
    }
  }
  return held;
}

}  // namespace tarvex

namespace tarvex {

void add_loading_curvature(std::int64_t nstruc, const Array2<std::int64_t>& struc, const Array2<std::int64_t>& map,
                           const Array1<std::int64_t>& PSpace, const Array1<double>& scores, std::int64_t scores_at,
                           Array1<double>& ai) {
  for (std::int64_t j = 1; j <= nstruc && j <= struc.columns(); ++j) {
    if (!variance_class(struc(struc_class, j)).factors_in_equations) continue;
    const std::int64_t first = struc(struc_first, j), k = struc(struc_argument, j);
    const std::int64_t specific = struc(struc_order, j) - k;
    if (first < 1 || k < 1 || first + specific * (k + 1) - 1 > map.columns()) continue;
    for (std::int64_t z = 1; z <= specific; ++z) {
      const std::int64_t i = map(1, first + z - 1);
      if (i < 1 || scores_at + i > scores.ubound()) continue;
      const double g = scores(scores_at + i);
      if (!(g < 0.0)) continue;
      for (std::int64_t r = 1; r <= k; ++r) {
        const std::int64_t q = first + r * specific + z - 1;
        const std::int64_t m = map(1, q);
        if (m < 1 || without_modified_mark(PSpace(q)) >= gcon_fixed) continue;
        const std::int64_t at = packed_lower(m, m);
        if (at > scores_at) continue;
        if (-2.0 * g > ai(at)) ai(at) -= 2.0 * g;
      }
    }
  }
}

}  // namespace tarvex

namespace tarvex {

bool specific_variance_still_growing(const Variance_structure_tables& vs, const std::vector<double>& values_before) {
  constexpr double growth = 2.0;
  for (std::int64_t j = 1; j <= vs.nstruc; ++j) {
    if (!variance_class(vs.struc(struc_class, j)).factors_in_equations) continue;
    const std::int64_t first = vs.struc(struc_first, j);
    const std::int64_t specific = vs.struc(struc_order, j) - vs.struc(struc_argument, j);
    for (std::int64_t z = 1; z <= specific && first >= 1; ++z) {
      const std::int64_t q = first + z - 1;
      const std::size_t at = static_cast<std::size_t>(q - vs.gammas.lbound());
      if (q > vs.ngamma || q > vs.gcon.ubound() || at >= values_before.size()) break;
      if (!estimated_code(vs.gcon(q))) continue;
      const double before = values_before[at];
      if (before > 0.0 && vs.gammas(q) > growth * before) return true;
    }
  }
  return false;
}

}  // namespace tarvex
