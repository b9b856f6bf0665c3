// auto2d: sigma from the residual variance (or, when that is exactly 1,
// from the cells themselves); the variogram and profiles come from
// spatial_residual_plots. Autocorrelations are taken about the mean of the
// cells that are present, over column lags 0..g-1 and row lags -(f-1)..f-1,
// and printed beside the plot when the line has room, else after it.
// Outliers exceed 3.3 sigma (or, for a few long columns, 4.125 times each
// column's mean absolute residual).
#include "reports/auto2d.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "reports/spatial_residual_plots.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The marker for an empty cell is tested by exact equality, so grids must carry this very value.
// It is small enough to act as zero in sums that do not skip it.
constexpr double missing = -1e-37;
constexpr const char* symbols = "<LOo- +xXH>";
constexpr double far_multiple = 4.5;
// Widened from single precision, so the factor is slightly below 3.3 and differs from the double
// 3.3 used when an outlier is printed.
const double outlier_factor = static_cast<double>(3.3f);
constexpr double column_outlier_factor = 4.125;
constexpr i64 line_room = 76;
constexpr i64 plot_width = 75;

std::string residual_line(i64 section, i64 col, i64 cols, i64 row, i64 rows, double v) {
  return fformat("(' Residual [section', i3, ', column ', i0, ' (of ', i0, '), row ', i0, ' (of ', i0, ')] is', "
                 "f6.2, ' SD')",
                 {section, col, cols, row, rows, v});
}

}  // namespace

char auto2d_symbol(double x, double sigma) {
  if (x == missing) return ' ';
  // Bins are half a sigma wide and centred on zero: x = 0 gives k = 6, a blank; x = sigma gives
  // 8.5, cut to 8, an 'x'. The clamp sends everything from 2.25 sigma upwards to '>' and
  // everything beyond -2.25 sigma to '<'. A blank can therefore be a missing cell or a residual
  // near zero.
  const i64 k = std::clamp<i64>(static_cast<i64>(2.0 * x / sigma + 6.5), 1, 11);
  return symbols[k - 1];
}

std::int64_t auto2d(Error_handler& errh, const Auto2d_args& a) {
  Frame frame(errh, "AUTO2D");
  const i64 c = a.columns, r = a.rows;
  const std::string name(without_trailing_blanks(a.name));
  fu_write_formatted(a.unit, "(/, ' Spatial diagnostic statistics of ', a, 2i5)", {name, r, c});
  if (r * c <= 3 || c < 1 || r < 1 || static_cast<i64>(a.grid.size()) < r * c) return 0;
  // Both indices start at 1 and columns run fastest: with c = 4, column 2 of row 3 is grid element
  // 9.
  auto x = [&](i64 col, i64 row) { return a.grid[static_cast<std::size_t>((row - 1) * c + col - 1)]; };
  double sigma = std::sqrt(std::max(a.sigma2, 0.0));
  if (a.sigma2 == 1.0) {
    double ss = 0.0;
    // Empty cells add practically nothing here but still count in the divisor r * c.
    for (i64 q = 0; q < r * c; ++q) ss += a.grid[static_cast<std::size_t>(q)] * a.grid[static_cast<std::size_t>(q)];
    sigma = std::sqrt(ss / static_cast<double>(r * c));
  }
  // Written as a negation so that a NaN sigma stops here too; every later step divides by sigma or
  // compares against it.
  if (!(sigma > 0.0)) return 0;
  if (std::max(r, c) <= 9999) {
    s2dsvg(errh, {.name = name, .grid = a.grid, .rows = r, .columns = c, .scale = sigma, .unit = a.unit,
                  .print = a.variogram_print, .signed_lags = a.variogram_signed, .missing = missing});
    if (errh.terminate) return 0;
  }
  // These lines are for information only: they do not add to the returned count, which comes from
  // the outlier pass at the end.
  if (r > 1 && c > 1 && r + c <= 10000 && a.n >= r + c) {
    for (i64 col = 1; col <= c; ++col)
      for (i64 row = 1; row <= r; ++row) {
        const double v = x(col, row);
        if (v != missing && std::fabs(v) / sigma > far_multiple)
          fu_write_text(a.unit, residual_line(a.section, col, c, row, r, std::fabs(v) / sigma));
      }
  }
  // Autocorrelations about the mean of the cells present.
  double mean = 0.0;
  i64 present = 0;
  for (i64 q = 0; q < r * c; ++q)
    if (a.grid[static_cast<std::size_t>(q)] != missing) {
      mean += a.grid[static_cast<std::size_t>(q)];
      ++present;
    }
  if (present > 0) mean /= static_cast<double>(present);
  // A third of the columns, at least 3 but no more than exist, then capped at 10 lags: c = 20
  // gives g = 6, c = 2 gives g = 2.
  const i64 h = std::min<i64>(c, std::max<i64>(3, c / 3));
  const i64 g = std::min<i64>(h, 10);
  // With r = 30 and lag_limit = 12 the candidates are 10, 30 and 6, so f = 6 and e = 11 row lags
  // from -5 to 5.
  const i64 f = std::min<i64>({std::max<i64>(3, r / 3), r, std::max<i64>(a.lag_limit / 2, 1)});
  const i64 e = 2 * f - 1;
  // Sums the products over pairs with both cells inside the grid and present. The sum is not
  // divided by the number of pairs, so long lags shrink towards zero. Negative column lags are not
  // needed, because (da, db) and (-da, -db) give the same sum.
  auto lag_sum = [&](i64 da, i64 db) {
    double s = 0.0;
    for (i64 col = 1; col <= c; ++col)
      for (i64 row = 1; row <= r; ++row) {
        const i64 c2 = col + da, r2 = row + db;
        if (c2 < 1 || c2 > c || r2 < 1 || r2 > r) continue;
        const double u = x(col, row), w = x(c2, r2);
        if (u == missing || w == missing) continue;
        s += (u - mean) * (w - mean);
      }
    return s;
  };
  const double base = lag_sum(0, 0);
  // Zero when no cell is present or none departs from the mean; it is the divisor of every
  // autocorrelation.
  if (base == 0.0) return 0;
  std::vector<std::vector<double>> rho(static_cast<std::size_t>(g));
  // Row lag db sits at index db + f - 1, so the middle entry of rho[0] is exactly 1.
  for (i64 da = 0; da < g; ++da)
    for (i64 db = -(f - 1); db <= f - 1; ++db) rho[static_cast<std::size_t>(da)].push_back(lag_sum(da, db) / base);
  if (a.print_level < 0) return 0;
  fu_write_text(a.unit, "  Residual Plot   and    Autocorrelations");
  fu_write_formatted(a.unit, "('   <LOo- +xXH>  [se', f8.3, ']')",
                     {1.0 / std::sqrt(static_cast<double>(std::max<i64>(a.n, 1)))});
  auto symbol = [&](i64 col, i64 row) { return auto2d_symbol(x(col, row), sigma); };
  std::vector<std::string> plot;
  if (r <= plot_width) {
    // One line per index of the smaller dimension along the larger one.
    const bool by_row = c >= r;
    // The longer dimension is cut at 75 symbols: with c = 100 and r = 10, columns 76 to 100 are
    // not plotted.
    const i64 count = by_row ? r : c, length = std::min<i64>(by_row ? c : r, plot_width);
    for (i64 k = 1; k <= count; ++k) {
      std::string s;
      for (i64 i = 1; i <= length; ++i) s += by_row ? symbol(i, k) : symbol(k, i);
      plot.push_back(s);
    }
  } else if (c == 1) {
    // Both divisions round up to spread the cells evenly: r = 200 gives 3 lines of 67, 67 and 66
    // symbols rather than 75, 75 and 50.
    const i64 nlines = (r + plot_width - 1) / plot_width, length = (r + nlines - 1) / nlines;
    for (i64 k = 0; k < nlines; ++k) {
      std::string s;
      for (i64 i = k * length + 1; i <= std::min(r, (k + 1) * length); ++i) s += symbol(1, i);
      plot.push_back(s);
    }
  } else {
    // Folded: blocks of the smaller dimension, one per index of the larger.
    const i64 s = std::min(c, r), l = std::max(c, r);
    const i64 per_line = s >= plot_width ? 1 : std::max<i64>(1, line_room / (s + 1));
    const i64 nlines = (l + per_line - 1) / per_line;
    for (i64 k = 1; k <= nlines; ++k) {
      std::string text;
      for (i64 big = k; big <= l; big += nlines) {
        for (i64 small = 1; small <= s; ++small) text += c >= r ? symbol(big, small) : symbol(small, big);
        text += '|';
      }
      // The closing bar is added when the line is written.
      if (!text.empty()) text.pop_back();
      plot.push_back(text);
    }
  }
  i64 widest = 0;
  for (const std::string& s : plot) widest = std::max<i64>(widest, static_cast<i64>(s.size()));
  // Each autocorrelation takes 7 characters, so e = 5 leaves room for a plot up to 41 wide, and e
  // = 11 never fits.
  const bool beside = r <= plot_width && widest + 7 * e <= line_room;
  for (std::size_t k = 0; k < plot.size(); ++k) {
    std::string line = "  |" + plot[k] + "|";
    // Plot line k only shares the line with column lag k; the two are otherwise unrelated. The
    // printed index is one more than the lag.
    if (beside && static_cast<i64>(k) < g) {
      line += std::string(static_cast<std::size_t>(widest - static_cast<i64>(plot[k].size())), ' ');
      std::vector<Fortran_value> items{static_cast<i64>(k) + 1};
      for (const double v : rho[k]) items.emplace_back(v);
      line += fformat("(i4, 12f7.3)", items);
    }
    fu_write_text(a.unit, line);
  }
  if (!beside) {
    // With row lag 0 alone, the column lags go across one line instead of one value per line.
    if (e == 1) {
      std::vector<Fortran_value> items{i64{1}};
      for (i64 da = 0; da < g; ++da) items.emplace_back(rho[static_cast<std::size_t>(da)][0]);
      fu_write_formatted(a.unit, "(i4, 12f6.2)", items);
    } else {
      for (i64 k = 1; k <= g; ++k) {
        std::vector<Fortran_value> items{k};
        for (const double v : rho[static_cast<std::size_t>(k - 1)]) items.emplace_back(v);
        fu_write_formatted(a.unit, "(i4, 12f6.2)", items);
      }
    }
  }
  fu_write_formatted(a.unit, "(/, '   Residuals [Percentage of sigma = ', g11.4, ']')", {sigma});
  auto percent = [&](i64 col, i64 row) { return std::llround(100.0 * x(col, row) / sigma); };
  // Chooses which dimension runs across the page; the format starts a new line after 25 values. A
  // grid of 10 columns by 20 rows prints a line per column, one of 10 by 100 a line per row.
  if (c >= 26 || (c == 25 && r > 25) || (c < r && r <= 25)) {
    for (i64 col = 1; col <= c; ++col) {
      std::vector<Fortran_value> items;
      for (i64 row = 1; row <= r; ++row) items.emplace_back(static_cast<i64>(percent(col, row)));
      fu_write_formatted(a.unit, "(1x, 25i5)", items);
    }
  } else {
    for (i64 row = 1; row <= r; ++row) {
      std::vector<Fortran_value> items;
      for (i64 col = 1; col <= c; ++col) items.emplace_back(static_cast<i64>(percent(col, row)));
      fu_write_formatted(a.unit, "(1x, 25i5)", items);
    }
  }
  if (r * c < 10000) rowplt(a.grid, c, r, a.unit);
  // Outliers.
  double T = 0.0;
  // A sigma2 of exactly 1 was replaced by the root mean square above, so such input reaches the
  // other branch only if that is 1 as well.
  if (sigma != 1.0) {
    T = outlier_factor * sigma;
  } else {
    double s = 0.0;
    i64 k = 0;
    for (i64 q = 0; q < r * c; ++q) {
      const double v = a.grid[static_cast<std::size_t>(q)];
      if (v != 0.0 && v != missing) {
        s += std::fabs(v);
        ++k;
      }
    }
    // With a single nonzero cell T equals its size, and the strict comparison below then does not
    // report it against T.
    T = k == 1 ? s : (k > 1 ? s / static_cast<double>(k) * outlier_factor : 0.0);
  }
  // Needs more than 20 rows beyond the column count: 5 columns by 30 rows qualifies, 5 by 25 does
  // not.
  const bool per_column = c <= 19 && c + 20 < r;
  i64 found = 0;
  std::string single;
  for (i64 col = 1; col <= c; ++col) {
    double test = T;
    if (per_column) {
      double s = 0.0;
      for (i64 row = 1; row <= r; ++row) s += x(col, row) != missing ? std::fabs(x(col, row)) : 0.0;
      test = column_outlier_factor * s / static_cast<double>(r);
    }
    for (i64 row = 1; row <= r; ++row) {
      const double v = x(col, row);
      // A zero threshold, as from a column of zeros, reports nothing and would otherwise be a
      // divisor below.
      if (v == missing || !(std::fabs(v) > test) || !(test > 0.0)) continue;
      ++found;
      // Rescaled so that the threshold reads as 3.3 whichever test applied: a column mean of 2
      // gives test = 8.25, and v = -10 prints as -4.00. The sign is kept, unlike in the 4.5 sigma
      // lines.
      single = residual_line(a.section, col, c, row, r, v / test * 3.3);
      fu_write_text(a.unit, single);
    }
  }
  // `single` holds the last line written, which is the only one when found is 1, so the listing
  // can repeat it in full.
  if (found == 1) {
    fu_write_text(a.listing, single);
  } else if (found > 1) {
    fu_write_formatted(a.listing, "(i10, ' possible outliers: in section', i4, ' (see .res file)')", {found, a.section});
    const std::string t = fformat("(g20.12)", {T});
    fu_write_text(a.unit, std::to_string(found) + " possible outliers in section " + std::to_string(a.section) +
                              ": test value " + std::string(without_surrounding_blanks(t)));
  }
  return found;
}

}  // namespace tarvex
