// What one evaluation of the variance structures leaves for the rest of the
// iteration: the work store of named matrices, the descriptor of every
// structure (STRDSC, rows 7..12) and of every parameter (GAMDSC, rows 1..6),
// each structure's log-determinant (STRLDT) and each parameter's
// d log|V| / d theta (GAMDLD). AINLDT, the log-determinants of the known
// matrices keyed by their store position, is kept from one evaluation to the
// next as a cache. Everything else is rebuilt at every evaluation, so
// identifiers and descriptors are valid for one iteration only.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"

namespace tarvex {

// Descriptor entries: a triple for the matrix side, one for the inverse side.
inline constexpr std::int64_t dsc_row_code = 1;
inline constexpr std::int64_t dsc_scale = 2;
inline constexpr std::int64_t dsc_matrix = 3;
inline constexpr std::int64_t dsc_inverse_row_code = 4;
inline constexpr std::int64_t dsc_inverse_scale = 5;
inline constexpr std::int64_t dsc_inverse_matrix = 6;
// STRDSC numbers its rows 7..12: entry e of a descriptor is row e + 6.
inline constexpr std::int64_t strdsc_row_offset = 6;

struct Structure_evaluation {
  Ainv_mtxs work;                 // the named work matrices of this evaluation
  Array2<std::int64_t> strdsc;    // (7:12, NSTRUC)
  Array2<std::int64_t> gamdsc;    // (1:6, NGAMMA)
  Array1<double> strldt;          // NSTRUC
  Array1<double> gamdld;          // NGAMMA
  Array1<double> ainldt;          // by known-matrix store position, kept across evaluations
  std::int64_t n_repairs = 0;     // unstructured matrices accepted after repair
  std::int32_t zeroed_variance = 0;
  // A nugget folded into a spatial residual by this evaluation: the
  // parameter of the units term (0: none) and the share of its variance
  // ratio that the residual's matrix took on its diagonal. The equations of
  // the evaluation must give the term only the rest (see g5vvdg).
  std::int64_t folded_nugget = 0;
  double folded_share = 0.0;
};

}  // namespace tarvex
