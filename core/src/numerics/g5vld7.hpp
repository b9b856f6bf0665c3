// Log-determinants. g5vld7: of a sparse symmetric matrix stored by its lower
// triangle (row starts, then columns, as a known matrix of storage kind 7
// holds it). Small dense matrices go through a Cholesky determinant, and when
// that fails through the dense generalised inverse's factorisation, which
// counts singular and negative pivots; everything else through an L D L'
// elimination in increasing-degree order that leaves out pivots at or below
// 1e-7 without counting them. g5vldi and g5vldl work on packed L D L' factors.
// Work storage that cannot be had adds code -999; a row that does not end on
// its diagonal adds "issue calculating the log determinant".
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

inline constexpr double g5vld7_singular_pivot = 1e-7;
// Orders up to which the dense method may be taken.
inline constexpr std::int64_t g5vld7_dense_limit = 39999;
// g5vldi leaves pivots at or below this in magnitude out of the sum.
inline constexpr double g5vldi_small_pivot = 1e-20;

struct G5vld7_args {
  // in
  std::int64_t n;                  // order
  const double* values;            // nnz values, row by row
  const std::int64_t* row_starts;  // n entries: entries stored before each row (the first 0)
  const std::int64_t* columns;     // nnz column numbers (from 1), each row ending on its diagonal
  // out
  double& logdet;
  std::int64_t& n_singular;  // dense method only
  std::int64_t& n_negative;  // dense method only
};

// Frame "G5VLD7". After the dense method with singular or negative pivots a
// note gives the order, the log-determinant and the counts.
void g5vld7(Error_handler& errh, const G5vld7_args& a);

// a holds packed L D L' factors of order n (unit L below the diagonal, d on
// it). logdet = sum of log|d(i)| over |d(i)| > 1e-20; those d(i) become 1/d(i)
// and L becomes L^-1.
void g5vldi(Array1<double>& a, double& logdet, std::int64_t n);

// a holds packed L D L' factors of order n; on return it holds L D L'.
void g5vldl(Array1<double>& a, std::int64_t n);

}  // namespace tarvex
