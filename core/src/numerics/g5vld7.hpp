// Log-determinant of a sparse symmetric matrix stored by its lower triangle
// (row starts, then columns, as a known matrix of storage kind 7 holds it),
// with the counts of singular (|d| <= 1e-7) and negative pivots of its L D L'
// factorisation in the stored order. Dense elimination when the matrix is
// small and dense enough, otherwise an up-looking sparse L D L' along the
// elimination tree. A singular pivot is left out (its row and column take no
// further part). Adds a note with the order, the log-determinant and the two
// counts. Work storage that cannot be had adds code -999.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

inline constexpr double g5vld7_singular_pivot = 1e-7;
// Orders up to which the dense path may be taken (also bounded by its storage).
inline constexpr std::int64_t g5vld7_dense_limit = 39999;

struct G5vld7_args {
  std::int64_t n;                  // order
  const double* values;            // nnz values, row by row
  const std::int64_t* row_starts;  // n entries: entries stored before each row
  const std::int64_t* columns;     // nnz column numbers (from 1), each row ending on its diagonal
  // out
  double& logdet;
  std::int64_t& n_singular;
  std::int64_t& n_negative;
};

// Frame "G5VLD7".
void g5vld7(Error_handler& errh, const G5vld7_args& a);

}  // namespace tarvex
