// The structure row server: one row of one factor of a direct product of
// structures (a structure matrix, its inverse, or the derivative of either
// with respect to one parameter) as the evaluation described it by a row
// code, a scale identifier and a matrix identifier. Rows come as values at
// listed columns of a full-length row array; zero elements of stored matrices
// are left out. Also get_wt_info_uni, the inverse scale of a univariate
// one-dimensional residual section. Called from serial code in the innermost
// loops: nothing here allocates. Failures are internal errors (type 999).
#pragma once

#include <cstdint>
#include <optional>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// Row codes served here.
inline constexpr std::int64_t rowcode_zero = -1;
inline constexpr std::int64_t rowcode_scalar = 0;
inline constexpr std::int64_t rowcode_toeplitz = 2;
inline constexpr std::int64_t rowcode_band1 = 3;
inline constexpr std::int64_t rowcode_band2 = 4;
inline constexpr std::int64_t rowcode_band3 = 5;
inline constexpr std::int64_t rowcode_diagonal = 8;
inline constexpr std::int64_t rowcode_dense = 9;
inline constexpr std::int64_t rowcode_diag_derivative = 100;    // + level
inline constexpr std::int64_t rowcode_us_derivative = 1000;     // + packed position
inline constexpr std::int64_t rowcode_band_derivative = 5000;   // + band (<= 100)
inline constexpr std::int64_t rowcode_corr_derivative = 5100;   // + packed position

struct G5vvrw_args {
  // out
  Array1<double>& row;          // full length; only listed columns are meaningful
  Array1<std::int64_t>& cols;   // listed columns
  std::int64_t& count;          // 0 on entry
  // in/out: 0-based level index of the whole product; left as index div n
  std::int64_t& index;
  // in
  std::int64_t n;               // order of this factor
  const std::int64_t* triple;   // row code, scale identifier, matrix identifier
  const std::int64_t* struc;    // the structure's 16 STRUC fields (field i at struc[i-1])
  const Ainv_mtxs& work;
  std::int64_t b;               // derivative selector of the scaling
  std::int64_t vclass;          // the structure's class code
  const Ainv_mtxs& known;
  Array1<std::int64_t>& cursor; // per-row cursors for sparse known matrices
};

// Frame "G5VVRW".
void g5vvrw(Error_handler& errh, const G5vvrw_args& a);

struct Get_wt_info_uni_args {
  std::int64_t d;                       // dimensions of the section
  const Array2<std::int64_t>& struc;
  const Ainv_mtxs& known;
  std::int64_t j;                       // the section's structure column
  double sigma;                         // the section's variance
  const Array1<double>& gammas;
  // out
  std::int64_t& kind;
  double& inverse_scale;
  double& known_inverse_scale;
  std::optional<bool> square;           // square the parameter value
};
void get_wt_info_uni(Error_handler& errh, const Get_wt_info_uni_args& a);

}  // namespace tarvex
