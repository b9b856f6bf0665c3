// The equation order before any reordering: pair p holds (term of the
// equation, equation placed at position p). Equation 1, the response, belongs
// to no term; each term's equations follow in term order. A term whose type
// code is -999 is marked by a negative term number. The ordering later
// rewrites the second members and the absorption negates the first member of
// a singular equation.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

// Type code of a term whose equations are marked by a negative term number.
inline constexpr std::int64_t g5vmor_marked_type = -999;

// eqorder must hold (2, 1 + sum of the counts) pairs.
void g5vmor(std::int64_t nfact, const Array1<std::int64_t>& term_size, Array2<std::int64_t>& eqorder,
            const Array1<std::int64_t>& tyfact);

}  // namespace tarvex
