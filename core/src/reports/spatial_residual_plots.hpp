// Text plots of residual diagnostics on a numbered unit (the residual-check
// file in practice): the sample variogram of scattered points by distance
// and direction class (spatvg), the abbreviated variogram of a rows x
// columns grid by row and column lag (s2dsvg), and residual profiles along
// the longer side of a grid (rowplt). A grid holds C values per row, row
// after row: (column j, row i) at (i - 1) C + j. None keeps state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error_handler_type.hpp"

namespace tarvex {

struct Spatvg_args {
  std::int64_t section = 0;           // 0 or below: the name is used instead
  std::span<const double> coords;     // one per point (1-D), x then y per point (2-D)
  std::int64_t n = 0;
  std::int64_t dimensions = 2;        // 1 or 2; other values give an empty table
  std::span<const double> residuals;
  std::int32_t unit = 11;
  std::string_view name;
  std::int64_t sectors = 4;           // S: 4, 6 or 8 direction classes
};
void spatvg(const Spatvg_args& a);

// The lag class (1..21) of a distance of d rows or columns.
std::int64_t s2dsvg_lag_class(std::int64_t d);

struct S2dsvg_args {
  std::string_view name;
  std::span<const double> grid;
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  double scale = 1.0;                 // s; the caller passes the root mean square
  std::int32_t unit = 11;
  bool print = true;
  bool signed_lags = false;
  double missing = -1e-37;
};
// Frame "S2DSVG"; an allocation failure adds code -999 with R x C.
void s2dsvg(Error_handler& errh, const S2dsvg_args& a);

void rowplt(std::span<const double> grid, std::int64_t columns, std::int64_t rows, std::int32_t unit);

}  // namespace tarvex
