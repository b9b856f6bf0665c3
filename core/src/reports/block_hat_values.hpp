// Hat values of records whose residual matrix R is block-diagonal rather than
// one variance times a diagonal: several traits of a record with a trait
// covariance matrix between them, or residual sections of their own
// variances. The hat value of design row i is
//   (W C^-1 W' R^-1)_ii = sum over rows j of i's block of w_i' C^-1 w_j (R^-1)_ji,
// where a block is the rows of one record (traits inner) within one section.
// C^-1 is read through Cinv_view: w_i and w_j of one record share a block of
// R^-1, so their equations meet in the mixed-model equations and the pairs
// needed lie inside the stored pattern of the selected inverse.
// A residual whose R^-1 rows are served from its structures (a spatial
// ar1(row):ar1(col), any correlated residual of one trait) couples the
// records j of the served row of i in the same way.
#pragma once

#include <cstdint>

#include "iteration/scores/cinv_blocks.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"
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
  const Array1<double>* weights = nullptr;          // per design row, the fit's record weights (may be null)
  // Served sections only: the structure matrices the equations of
  // `inverse` were formed with, and the relationship-matrix store.
  const Structure_evaluation* evaluation = nullptr;
  const Ainv_mtxs* known = nullptr;
};

// The hat value of every design row into `hat` (allocated here, 1..n_rows);
// a row with a missing response, and every row of a record with one, keeps
// `missing`. Returns false, leaving `hat` unallocated, when the residual is
// not of the forms handled: per section an optional scale, structures of
// the identity or "Weights" class (with at most one variance each) and, for
// several traits, a last structure of the "US" or "DIAG" class over them;
// with one trait and `evaluation` and `known` given, a section whose R^-1
// rows are served from its structures (as served_hat_values forms them).
// `weights` serve a "Weights" structure here.
bool block_hat_values(const Block_hat_args& a, double missing, Array1<double>& hat);

// The hat value of every design row of a fit of one trait with one residual
// section whose R^-1 rows are served from its structures, into `hat`
// (allocated here, 1..n_rows); a row with a missing response keeps
// `missing`. With record weights w the rows are those of
// W^1/2 R^-1 W^1/2, as in the equations. Returns false, leaving `hat`
// unallocated, for any other residual (a scaled diagonal or known matrix
// is airhat's, several sections or traits block_hat_values') or when a row
// cannot be served.
bool served_hat_values(const Block_hat_args& a, double missing, Array1<double>& hat);

}  // namespace tarvex
