// The factor-analytic variance models (FA in correlation form, FACV in
// covariance form, the extended reduced-rank XFA), the rotation of XFA
// loadings to principal axes, XFA start values from an unstructured matrix,
// and the row requests that serve their loading derivatives (the row server
// calls g5vvrw_factor_analytic for row codes 10001..17500). Internal to the
// structure library; the models run from the per-iteration evaluation with
// its Model_context and return a model status (idks, g5vvsf.hpp).
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

// Row codes of the loading derivatives: class 10 at 10000 + position, class 13
// at 13000 + position, XFA at 15000 + position (up to 17500).
inline constexpr std::int64_t rowcode_fa_loading = 10000;
inline constexpr std::int64_t rowcode_facv_loading = 13000;
inline constexpr std::int64_t rowcode_xfa = 15000;
inline constexpr std::int64_t rowcode_xfa_last = 17500;

// Integer values of the "not positive definite" errors of the two models.
inline constexpr std::int64_t fa_error_value = 1010;
inline constexpr std::int64_t xfa_error_value = 1015;
// Constraint code of an XFA loading held for a stage of the staged fit.
inline constexpr std::int64_t gcon_xfa_held = 11;

// The staged fit of the XFA loadings, kept by the iteration between
// evaluations: the stage counter T and the damping counter C of the update,
// the collapse switch Q (above 1: zeroed specific variances restart), the
// change of the log-likelihood at the last iteration (current minus
// previous) and a mark per parameter (X, by parameter position; none: 0).
struct Xfa_schedule {
  std::int64_t stage = 0;
  std::int64_t damping = 0;
  std::int64_t q = 0;
  double dlogl = 0.0;
  Array1<std::int64_t>* marks = nullptr;
};

// FA and FACV (classes 10, 13): status 100 for order 1 (the structure becomes
// an identity with one parameter), otherwise g5vvfa.
std::int64_t l_factor_analytic_xfa(Error_handler& errh, Model_context& m);
std::int64_t g5vvfa(Error_handler& errh, Model_context& m);

// XFA (class 15): status 100 for order 1 (identity), otherwise g5vvxf.
std::int64_t l_reduced_rank_xfa(Error_handler& errh, Model_context& m);
std::int64_t g5vvxf(Error_handler& errh, Model_context& m);

// Rotates the n x k loadings (column by column, lambda(i, r) at (r-1)*n + i)
// to principal axes in place; "Failed to rotate XFA loadings" when no
// eigenvector column can be matched to a factor.
void g5vvxfar(Error_handler& errh, double* loadings, std::int64_t n, std::int64_t k);

// XFA start values (psi_1..psi_n, then the k loading vectors) from an
// unstructured matrix packed of order n; nothing for n > 20 or when the
// eigen decomposition fails.
void us2xfa(Error_handler& errh, const double* packed, std::int64_t n, double* xfa, std::int64_t k);

// Row r (1-based) of a loading derivative (codes 10001..17500), appended to
// the row (values at listed columns, count). False with the internal error
// when the code or the stored matrices do not fit the request.
struct Fa_row_args {
  Array1<double>& row;
  Array1<std::int64_t>& cols;
  std::int64_t& count;
  std::int64_t r;
  std::int64_t n;              // order of the factor served
  std::int64_t code;
  std::int64_t second;         // second element of the triple (scale id, or +-n for XFA)
  std::int64_t x;              // matrix identifier (sign: side)
  const double* w;             // values of entry |x| (nullptr when none)
  std::int64_t factors;        // k of the structure (STRUC row 6)
};
bool g5vvrw_factor_analytic(Error_handler& errh, const Fa_row_args& a);

}  // namespace tarvex
