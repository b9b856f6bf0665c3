// The per-term variance report of a random term whose effects form a levels
// x columns array (several effects per level, the columns advancing
// slowest), written to a numbered unit (the residual-check file): the
// variance matrix the model fitted for the term, the empirical covariance
// \ variance \ correlation matrix of its predicted effects (uncentred cross
// products over n - 1), and that empirical matrix rescaled to the fitted
// variances. A term laid out on a two-dimensional grid whose rows or
// columns are correlated (AR, MA or ARMA) gets the grid variogram of its
// effects (s2dsvg) instead. Nothing is kept between calls; an allocation
// failure is code -999 on the handler.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Structure codes of a term as aiduus reads them.
inline constexpr std::int64_t aiduus_single_structure = 10000;  // 10000 + k: one (kriging) structure k
inline constexpr std::int64_t aiduus_two_structures = 20000;    // 20000 + k: structures k and k + 1

struct Aiduus_args {
  // in
  std::span<const double> effects;         // (level i, column a) at (a - 1) n + i
  std::int64_t m = 0;                      // columns (traits)
  std::int64_t n = 0;                      // levels
  const Array2<std::int64_t>& struc;       // the structure table, one column per structure
  std::int64_t code = 0;                   // the term's structure code
  const Array1<double>& parameters;        // the fitted variance parameters
  // Multiplies the variance parameters: the residual variance when they are
  // ratios to it, else 1.
  double parameter_scale = 1.0;
  std::string_view name;                   // the term's name (shown at 48 characters)
  std::int32_t unit = 11;
  bool variogram = true;
  std::int64_t number = 0;                 // shown on the variogram's "M" line
  bool print_variogram = true;             // passed to s2dsvg
  bool signed_lags = false;                // passed to s2dsvg
};

// Frame "AIDUUS".
void aiduus(Error_handler& errh, const Aiduus_args& a);

}  // namespace tarvex
