#include "iteration/psi_bound_release.hpp"

#include <algorithm>

#include "iteration/g5vupd.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/structure_tables_type.hpp"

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
std::int64_t release_specific_variances_at_their_bound(std::int64_t nstruc, const Array2<std::int64_t>& struc,
                                                       const Array1<double>& gammas, Array1<std::int64_t>& PSpace,
                                                       const Array2<std::int64_t>& map,
                                                       const Array1<double>& scores, std::int64_t scores_at) {
  std::int64_t released = 0;
  for (std::int64_t j = 1; j <= nstruc && j <= struc.columns(); ++j) {
    if (struc(struc_class, j) != vclass_xfa) continue;
    const std::int64_t first = struc(struc_first, j);
    const std::int64_t specific = struc(struc_order, j) - struc(struc_argument, j);
    if (first < 1) continue;
    for (std::int64_t z = 1; z <= specific; ++z) {
      const std::int64_t q = first + z - 1;
      if (q > gammas.ubound() || q > PSpace.ubound() || q > map.columns()) break;
      const std::int64_t code = without_modified_mark(PSpace(q));
      if ((code != gcon_boundary && code != gcon_held) || !(gammas(q) > 0.0)) continue;
      const std::int64_t i = map(1, q);
      if (i < 1 || scores_at + i > scores.ubound()) continue;
      if (scores(scores_at + i) > 0.0) {
        PSpace(q) = gcon_positive;
        ++released;
      }
    }
  }
  return released;
}

std::int64_t hold_specific_variances_above_their_floor(std::int64_t nstruc, const Array2<std::int64_t>& struc,
                                                       Array1<double>& gammas, Array1<std::int64_t>& PSpace) {
  constexpr double floor_ratio = 1e-5;
  std::int64_t held = 0;
  for (std::int64_t j = 1; j <= nstruc && j <= struc.columns(); ++j) {
    if (struc(struc_class, j) != vclass_xfa) continue;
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
      double psi = gammas(q);
      if (!(psi > 0.0)) continue;
      double total = psi;
      for (std::int64_t r = 1; r <= std::min<std::int64_t>(k, 2); ++r) {
        const double l = gammas(first + r * specific + z - 1);
        total += l * l;
      }
      if (psi >= floor_ratio * total) continue;
      psi = floor_ratio * total;
      gammas(q) = psi;
      PSpace(q) = gcon_boundary;
      ++held;
    }
  }
  return held;
}

}  // namespace tarvex
