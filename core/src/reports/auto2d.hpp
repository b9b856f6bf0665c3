// The spatial diagnostics of a residual section laid out as a grid of c
// columns by r rows (row after row, -1e-37 in empty cells): the abbreviated
// variogram, residuals beyond 4.5 sigma, a character plot of the residuals
// beside their two-dimensional autocorrelations, the residuals in percent
// of sigma, row profiles and the possible outliers, to the residual-check
// file (unit 11), with the outliers also on the listing (unit 7).
// Frame "AUTO2D".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error_handler_type.hpp"

namespace tarvex {

struct Auto2d_args {
  std::int64_t section = 1;
  std::span<const double> grid;
  double sigma2 = 1.0;             // exactly 1: sigma is the root mean square of the cells
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  std::int64_t lag_limit = 12;
  std::int64_t n = 0;              // observations
  std::int64_t print_level = 1;    // negative: nothing after the autocorrelations
  bool variogram_print = true;     // passed to the variogram printer
  bool variogram_signed = false;
  std::string_view name;
  std::int32_t unit = 11;
  std::int32_t listing = 7;
};

// The number of possible outliers found (0 when the routine stopped early).
std::int64_t auto2d(Error_handler& errh, const Auto2d_args& a);

// The plot symbol of residual x at standard deviation sigma (blank when missing).
char auto2d_symbol(double x, double sigma);

}  // namespace tarvex
