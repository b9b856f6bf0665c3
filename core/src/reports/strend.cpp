// strend: see strend.hpp. The plot's band width e = (hi - lo) / 15 + 0.001
// gives eight bands of width 2e from the top down, row r centred at
// hi - e/2 - 2e(r - 1); within a row a value just above the centre shows
// "'" and one just below ",". The text line carries over from row to row:
// a value far above a row's band clears its column, one below leaves it.
#include "reports/strend.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 plot_rows = 8;
constexpr i64 plot_width = 71;

const char* list_format(double m) {
  if (m > 99999.0) return "(8f10.0)";
  if (m > 9999.0) return "(8f10.1)";
  if (m > 999.0) return "(8f10.2)";
  if (m > 99.0) return "(8f10.3)";
  if (m >= 10.0) return "(8f10.4)";
  if (m >= 1.0) return "(8f10.5)";
  if (m >= 0.0001) return "(8f10.6)";
  return "(8g10.2)";
}

}  // namespace

void strend(std::span<const double> x, std::int32_t unit, bool plot) {
  const i64 n = static_cast<i64>(x.size());
  if (n < 1) return;
  const double hi = *std::max_element(x.begin(), x.end()), lo = *std::min_element(x.begin(), x.end());
  if (!plot) {
    std::vector<Fortran_value> items(x.begin(), x.end());
    fu_write_formatted(unit, list_format(std::max(std::fabs(hi), std::fabs(lo))), items);
    return;
  }
  const double e = (hi - lo) / 15.0 + static_cast<double>(0.001f);
  const i64 g = n / plot_width + 1;
  const i64 q = (n + n / plot_width - 1) / g + 1;
  std::string text(static_cast<std::size_t>(n + n / plot_width + 1), ' ');
  double f = hi - e / 2.0;
  for (i64 r = 1; r <= plot_rows; ++r) {
    for (i64 j = 0; j < q; ++j) {
      const double v = x[static_cast<std::size_t>(std::min(n, 1 + j * g) - 1)];
      char& c = text[static_cast<std::size_t>(j)];
      if (v > f + e) {
        c = ' ';
      } else if (v > f) {
        c = '\'';
      } else if (v > f - e) {
        c = ',';
      }
    }
    fu_write_formatted(unit, "(1x, a, f8.2)", {text.substr(0, static_cast<std::size_t>(q)), f});
    f -= 2.0 * e;
  }
}

}  // namespace tarvex
