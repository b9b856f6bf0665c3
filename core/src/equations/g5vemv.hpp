// Missing-value patterns of the units of a multivariate analysis. A unit
// (n consecutive values, one per trait) is coded by its present traits,
// w = sum_k b_k 2^(n-k) with the first trait the most significant bit; the
// distinct codes of each residual section form the pattern table, whose
// columns 3..5 are left for the row references of the patterns' inverses.
// g5vemv allocates its outputs; a failed allocation is code -999.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// The missing-value code of a response.
inline constexpr double emv_missing = -1e-37;
// Element 2 of a pattern: (C + 1) * this + the number of its units.
inline constexpr std::int64_t emv_structure_unit = 100000000;
// The most traits whose presence bits fit a pattern code.
inline constexpr std::int64_t max_pattern_traits = 63;

struct G5vemv_args {
  // in
  const Array1<double>& responses;    // reached through `index`
  const Array1<std::int64_t>& index;  // position of value k (units' values consecutive)
  std::int64_t n_traits;
  std::int64_t n_sections;
  const Array2<std::int64_t>& sections;  // (3, n_sections): values, -, first structure
  // out
  Array2<std::int64_t>& patterns;  // (5, units)
  std::int64_t& n_patterns;        // P (NECODE)
  Array1<std::int64_t>& lcode;     // pattern of each unit, 0 when all traits missing
};

// Frame "G5VEMV".
void g5vemv(Error_handler& errh, const G5vemv_args& a);

// sums(1..P) = sum over units i with lcode(i) > 0 of values(1 + (i-1)*stride).
void g5vemc(const Array1<std::int64_t>& lcode, std::int64_t n_units, const double* values, std::int64_t stride,
            Array1<double>& sums, std::int64_t n_patterns);

}  // namespace tarvex
