// Specific variances of extended factor-analytic structures held at their
// bound near 0: released when their score points back inside.
#pragma once

#include <cstdint>
#include <vector>

#include "lbound_array.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// For every extended factor-analytic structure among the `nstruc` columns of
// `struc`: a specific variance whose code `PSpace` holds at its bound (B or
// H) with a positive value is estimated again (code P) when its score
// (`scores_at` + its AI position, the position from row 1 of `map`), taken
// with the other estimated parameters at their Newton step, is positive;
// otherwise, when its value lies above the floor of the next function, its
// move down towards it (by the step rules' factor) is added to `moves`.
// Returns the number released.
struct Held_move {
  std::int64_t parameter = 0;
  double value = 0.0;
};
std::int64_t release_specific_variances_at_their_bound(std::int64_t nstruc, const Array2<std::int64_t>& struc,
                                                       const Array1<double>& gammas, Array1<std::int64_t>& PSpace,
                                                       const Array2<std::int64_t>& map,
                                                       const Array1<double>& scores, std::int64_t scores_at,
                                                       std::vector<Held_move>* moves = nullptr);

// A specific variance that the update carried below its floor (1e-5 of its
// environment's variance, psi + the squares of its loadings, and at least
// 1e-6 of the structure's largest such variance), where the plain update
// would set it to 0, is held at that size on its bound (code B): smaller,
// its equations lose their accuracy to the cancellation of 1/psi against
// the factors' terms. Returns the number held.
std::int64_t hold_specific_variances_above_their_floor(std::int64_t nstruc, const Array2<std::int64_t>& struc,
                                                       Array1<double>& gammas, Array1<std::int64_t>& PSpace);

}  // namespace tarvex

namespace tarvex {

// The curvature that the product of the loadings adds to the information of
// a loading: d2 G(z, z) / d lambda(z, r)^2 = 2, so the information of each
// loading of level z gains -2 times the score of its specific variance
// (the score of G(z, z)) where that score is negative. Added to the packed
// AI matrix `ai` (the scores from `scores_at` + 1 on, positions from row 1
// of `map`).
void add_loading_curvature(std::int64_t nstruc, const Array2<std::int64_t>& struc, const Array2<std::int64_t>& map,
                           const Array1<std::int64_t>& PSpace, const Array1<double>& scores, std::int64_t scores_at,
                           Array1<double>& ai);

}  // namespace tarvex

namespace tarvex {

// Whether an estimated specific variance of an extended factor-analytic
// structure more than doubled in the last iteration (from `values_before`,
// the values from the lower bound of vs.gammas on): one released from its
// bound grows by the update's largest factor per iteration, while LogL
// already changes by less than the convergence test allows.
bool specific_variance_still_growing(const Variance_structure_tables& vs, const std::vector<double>& values_before);

}  // namespace tarvex
