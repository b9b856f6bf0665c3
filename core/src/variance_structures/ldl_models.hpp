// The Cholesky (class 11, V = L D L') and antedependence (class 12,
// V^-1 = U Delta U') variance models: the evaluation of a structure from its
// factor parameters (n(n+1)/2, packed lower by rows: the pivot on the
// diagonal, L(i, j) or U(j, i) below it), and the rows of each parameter's
// derivative that the row server forms from the stored factors instead of
// storing n(n+1)/2 matrices. Band values hold elements at zero (STRUC row
// 6). Start values given as a variance matrix are factorised at iteration 1.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

// Row codes of the parameters: the code less its base is the parameter's
// packed position within the structure.
inline constexpr std::int64_t rowcode_chol = 6000;
inline constexpr std::int64_t rowcode_ante = 7000;
inline constexpr std::int64_t rowcode_ldl_last = 10000;

// Magnitude below which a Cholesky pivot is fixed with its column.
inline constexpr double chol_small_pivot = 1e-6;
// Antedependence pivots: fixed above at iteration 1, capped at later ones.
inline constexpr double ante_fixed_pivot = 1e6;
inline constexpr double ante_pivot_cap = 1e5;

// Class 11 and class 12 of the evaluation (model status idks).
std::int64_t l_ldl_on_variance_scale(Error_handler& errh, Model_context& m);
std::int64_t l_ldl_on_information_scale(Error_handler& errh, Model_context& m);

// Row r of the derivative of a Cholesky or antedependence parameter (row
// codes 6001..10000) into a.row / a.cols / a.count, in ascending columns.
// The sign of the triple's matrix identifier tells the side: positive dV,
// negative V^-1 dV V^-1. Internal error "undefined structure" when the
// stored factors are missing.
void g5vvrw_ldl(Error_handler& errh, const G5vvrw_args& a, std::int64_t r);

}  // namespace tarvex
