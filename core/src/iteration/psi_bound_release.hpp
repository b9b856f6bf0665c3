// Specific variances of extended factor-analytic structures held at their
// bound near 0: released when their score points back inside.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

// For every extended factor-analytic structure among the `nstruc` columns of
// `struc`: a specific variance whose code `PSpace` holds at its bound (B or
// H) with a positive value, and whose score (`scores_at` + its AI position,
// the position from row 1 of `map`) is positive, is estimated again (code P).
// Returns the number released.
std::int64_t release_specific_variances_at_their_bound(std::int64_t nstruc, const Array2<std::int64_t>& struc,
                                                       const Array1<double>& gammas, Array1<std::int64_t>& PSpace,
                                                       const Array2<std::int64_t>& map,
                                                       const Array1<double>& scores, std::int64_t scores_at);

// A specific variance that the update carried below 1e-5 of its
// environment's variance (psi + the squares of its first two loadings), where
// the Parts' rule would set it to 0, is held at that size on its bound (code
// B): smaller, its equations lose their accuracy to the cancellation of
// 1/psi against the factors' terms. Returns the number held.
std::int64_t hold_specific_variances_above_their_floor(std::int64_t nstruc, const Array2<std::int64_t>& struc,
                                                       Array1<double>& gammas, Array1<std::int64_t>& PSpace);

}  // namespace tarvex
