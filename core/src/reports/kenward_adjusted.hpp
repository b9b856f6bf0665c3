// The bias-adjusted variance matrix of the fixed effects for the adjusted
// Wald statistics, formed after convergence from the fixed-effect matrix at
// nearby parameter values (no derivatives gathered during the iterations):
//
//   Phi_A = Phi + 2 Phi {sum_ij W_ij (Q_ij - P_i Phi P_j)} Phi
//         = Phi - sum_ij W_ij d2(Phi)/dv_i dv_j
//
// the second form holding when V is linear in the parameters v (P_i, Q_ij
// the first and second cross-products X'V^-1 V_i V^-1 (V_j V^-1) X). The
// model's own parameters (ratios to the residual scale) are carried to the
// natural scale, where variance components enter V linearly, with W moved
// by the exact Jacobian; the double sum is taken along the eigenvectors of
// W by central second differences, two fixed-effect matrices per
// parameter. Reads the caller's parameter list and evaluator; writes one
// packed matrix. Failures go through the handler (allocation: -999; an
// evaluation failure ends the routine); the caller keeps the plain matrix.
#pragma once

#include <cstdint>
#include <functional>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// The fixed-effect block of the inverse coefficient matrix (packed, order
// n, rows and columns 2..n; the border is not read) with the listed
// parameters set to `values` (list order). False on failure.
using Fixed_matrix_at =
    std::function<bool(Error_handler& errh, const Array1<double>& values, Array1<double>& packed)>;

// How a parameter enters V on the natural scale: multiplied by the residual
// scale to this power (1 variance ratios and covariances, 1/2 loadings, 0
// correlations and every parameter of a model without a single scale).
inline constexpr double kenward_scale_power_ratio = 1.0;
inline constexpr double kenward_scale_power_loading = 0.5;
inline constexpr double kenward_scale_power_none = 0.0;

struct Kenward_adjusted_args {
  // in
  std::int64_t n = 0;                         // order of the bordered matrix
  std::int64_t q = 0;                         // listed parameters
  const Array1<double>* theta = nullptr;      // their values (list order)
  const Array1<double>* power = nullptr;      // their scale powers (list order)
  const Array1<std::int64_t>* varies = nullptr; // 0: held (no derivative)
  const Array1<std::int64_t>* bounded = nullptr; // 1: must stay inside (-1, 1) (correlations); may be null
  std::int64_t residual_column = 0;           // the residual scale's list position, 0 for none
  double s = 1.0;                             // the scale that divides the Wald statistics
  const Array1<double>* W = nullptr;          // packed inverse AI over the listed parameters
  Fixed_matrix_at evaluate;
  // out: the adjusted matrix on the scale of the packed store (border
  // column left as the caller set it)
  Array1<double>* adjusted = nullptr;
};
void kenward_adjusted_matrix(Error_handler& errh, const Kenward_adjusted_args& args);

}  // namespace tarvex
