// g5vsmisg: inverse of a relationship matrix G (a dense packed known matrix)
// that may be singular or have empty rows (diagonal equal to the missing-value
// code), by eliminating the augmented matrix [[E, I], [I, -G]] of order 2n
// from the bottom. Rows that cannot be eliminated stay in the result as added
// (Lagrangian) rows, so the returned inverse has order m >= n: its leading
// n x n block is the inverse of the regular part of G, rows n+1..m the added
// rows. Singularities and negative pivots are reported in one notice, never
// as errors. An allocation failure adds code -999 (value 2n^2 + n) and leaves
// the known matrix unchanged.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "numerics/ainv_mtx_type.hpp"

namespace tarvex {

struct G5vsmisg_args {
  // in/out: dense packed (kind 9) of order n; on return order m, the first
  // m(m+1)/2 values the augmented inverse, ldet the sum of log|pivot|
  Ainv_mtx& g;
  // in/out: set to 0 on entry, then the number of negative pivots of G
  std::int64_t& nneg;
  // out: receives nempty only when no rows were added and no negative pivot met
  std::int64_t& nempty_out;
  // in
  std::int64_t nempty;  // empty rows the caller counted
  double tol;           // pivot tolerance: |pivot| <= tol is singular
  // out
  std::int64_t& nadded;    // m - n
  std::int64_t& nneg_out;  // negative pivots of G
};

// Frame "G5VSMISG".
void g5vsmisg(Error_handler& errh, const G5vsmisg_args& args);

}  // namespace tarvex
