// Hat values of records whose residual matrix R is block-diagonal rather than
// one variance times a diagonal: several traits of a record with a trait
// covariance matrix between them, or residual sections of their own
// variances. The hat value of design row i is
//   (W C^-1 W' R^-1)_ii = sum over rows j of i's block of w_i' C^-1 w_j (R^-1)_ji,
// where a block is the rows of one record (traits inner) within one section.
// C^-1 is read through Cinv_view: w_i and w_j of one record share a block of
// R^-1, so their equations meet in the mixed-model equations and the pairs
// needed lie inside the stored pattern of the selected inverse.
#pragma once

#include <cstdint>

#include "iteration/cinv_blocks.hpp"
#include "lbound_array.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

struct Block_hat_args {
  std::int64_t n_rows = 0;
  const Array1<double>* values = nullptr;           // design rows: coefficients (the response first)
  const Array1<std::int64_t>* columns = nullptr;    // equation of each coefficient (< 2 ends a row)
  const Array1<std::int64_t>* row_start = nullptr;  // row r begins after row_start(r)
  const Array1<std::int64_t>* pivot = nullptr;      // per equation: 0 for a singular equation
  const Cinv_view* inverse = nullptr;
  const Variance_structure_tables* structures = nullptr;
  const Array1<double>* weights = nullptr;          // per design row, for a "Weights" structure (may be null)
};

// The hat value of every design row into `hat` (allocated here, 1..n_rows);
// a row with a missing response, and every row of a record with one, keeps
// `missing`. Returns false, leaving `hat` unallocated, when the residual is
// not of the forms handled: per section an optional scale, structures of
// the identity or "Weights" class (with at most one variance each) and, for
// several traits, a last structure of the "US" or "DIAG" class over them.
bool block_hat_values(const Block_hat_args& a, double missing, Array1<double>& hat);

}  // namespace tarvex
