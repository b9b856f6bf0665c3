// spatvg accumulates, for every pair of points, the squared difference of
// their residuals in a (direction, distance) cell and prints half the mean
// as a percentage of the mean squared residual, with a character plot;
// s2dsvg does the same on a grid by row and column lag, drawing each cell
// as one of eleven characters between the smallest and largest shown
// value; rowplt draws each profile of the grid seven lines high.
#include "reports/spatial_residual_plots.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Prints text pictures of how residuals vary in space. spatvg takes points with coordinates,
// s2dsvg and rowplt take a grid stored row by row, and their output goes to a file unit. Both
// variograms work in the same stages: a helper maps each pair to a class, sums and counts are
// gathered per cell, and only then are means, scale and characters derived. The arrays are local
// to each call, so nothing carries over between reports.
constexpr i64 distance_classes = 13;  // 0..12
constexpr i64 max_directions = 8;
constexpr i64 plot_rows = 35;
constexpr i64 plot_columns = 78;
// Just under 12, so that a distance equal to the divisor's range lands in class 11 and not in 12.
// The constant is rounded to single precision before it is widened; a plain double literal would
// move the class limits slightly.
const double one_d_span = static_cast<double>(11.988f);
const float w4_steep = 2.42f, w4_flat = 0.42f;
const float w6_steep = 3.732f, w6_flat = 0.268f;
const float w8_mid = 0.67f, w8_flat = 0.2f;

constexpr i64 lag_classes = 21;
constexpr i64 lag_pair_reach = 164;
// A cell needs at least six counted pairs to be shown and to take part in the range.
constexpr i64 lag_shown_above = 5;
const double lag_symbol_span = static_cast<double>(10.99f);
constexpr const char* lag_symbols = "<LOo-.+xXH>";

// Works from the slope dy / dx, which is the same whichever point of the pair comes first.
// Vertical pairs have no slope and are caught by the dx tests. With q = 4, dx = 2 and dy = 2 give
// w = 1, between 0.42 and 2.42, hence class 3, which spatvg prints as 45 * (4 - 3) = 45 degrees.
i64 direction_class(double dx, double dy, i64 q) {
  const double w = dx != 0.0 ? dy / dx : 0.0;
  if (q == 4) {
    if (dx == 0.0) return 2;
    if (std::fabs(w) > static_cast<double>(w4_steep)) return 2;
    if (w > static_cast<double>(w4_flat)) return 3;
    if (w < -static_cast<double>(w4_flat)) return 1;
    return 4;
  }
  if (q == 6) {
    if (dx == 0.0) return 3;
    if (std::fabs(w) > static_cast<double>(w6_steep)) return 3;
    if (w > 1.0) return 4;
    if (w > static_cast<double>(w6_flat)) return 5;
    if (w > -static_cast<double>(w6_flat)) return 6;
    if (w < -1.0) return 1;
    return 2;
  }
  if (dx == 0.0) return 5;
  if (std::fabs(w) > 5.0) return 5;
  if (w > 1.5) return 4;
  if (w > static_cast<double>(w8_mid)) return 3;
  if (w > static_cast<double>(w8_flat)) return 2;
  if (w > -static_cast<double>(w8_flat)) return 1;
  if (w > -static_cast<double>(w8_mid)) return 8;
  if (w > -1.5) return 7;
  return 6;
}

// The largest row or column distance of lag class c.
i64 lag_class_end(i64 c) { return c <= 8 ? c - 1 : c + (c - 8) * (c - 8) - 1; }

}  // namespace

void spatvg(const Spatvg_args& a) {
  if (a.section < 1) {
    fu_write_formatted(a.unit, "(/, ' Spatial variogram for ', a)", {std::string(without_trailing_blanks(a.name))});
  } else {
    fu_write_formatted(a.unit, "(/, ' Spatial variogram for section ', i3)", {a.section});
  }
  // Two-dimensional data get 4, 6 or 8 directions: sectors is rounded down to an even number and
  // held to that range, so 7 gives 6 and 1 gives 4.
  const i64 q = a.dimensions == 1 ? 1 : 2 * std::min<i64>(std::max<i64>(a.sectors / 2, 2), 4);
  const i64 n = std::max<i64>(a.n, 0);
  // Input that fails this test adds no pairs, but the table is still printed, filled with zeros.
  const bool usable = (a.dimensions == 1 || a.dimensions == 2) &&
                      static_cast<i64>(a.residuals.size()) >= n &&
                      static_cast<i64>(a.coords.size()) >= n * std::max<i64>(a.dimensions, 1);
  // The mean squared residual, taken about zero and not about the mean; it is the 100 percent
  // level of the printed rows.
  double t = 0.0;
  if (usable && n > 0) {
    for (i64 i = 0; i < n; ++i) t += a.residuals[static_cast<std::size_t>(i)] * a.residuals[static_cast<std::size_t>(i)];
    t /= static_cast<double>(n);
  }
  std::vector<std::int64_t> count(static_cast<std::size_t>(max_directions * distance_classes), 0);
  std::vector<double> sum(count.size(), 0.0);
  // Directions count from 1 and distances from 0, so direction 2 at distance 0 is element 13.
  auto cell = [](i64 dir, i64 dist) { return static_cast<std::size_t>((dir - 1) * distance_classes + dist); };
  auto e = [&](i64 i) { return a.residuals[static_cast<std::size_t>(i)]; };
  if (usable && a.dimensions == 1) {
    double lo = 0.0, hi = 0.0;
    for (i64 i = 0; i < n; ++i) {
      const double x = a.coords[static_cast<std::size_t>(i)];
      // Starts from the first point and not from 0, so that the range is not stretched to include
      // the origin.
      lo = i == 0 ? x : std::min(lo, x);
      hi = i == 0 ? x : std::max(hi, x);
    }
    const double b = std::trunc(hi);
    for (i64 i = 0; i < n; ++i)
      for (i64 j = i + 1; j < n; ++j) {
        const double d = std::fabs(a.coords[static_cast<std::size_t>(i)] - a.coords[static_cast<std::size_t>(j)]);
        // With lo = 1 and hi = 13, a distance of 6 gives 11.988 / 12 * 6 = 5.994, class 5. When hi
        // has a fraction, b is smaller than hi and the quotient can pass 12, which the clamp
        // catches. A range that is not positive puts every pair in class 0.
        const i64 k = b > lo ? std::clamp<i64>(static_cast<i64>(one_d_span / (b - lo) * d), 0, 12) : 0;
        count[cell(1, k)] += 1;
        sum[cell(1, k)] += (e(i) - e(j)) * (e(i) - e(j));
      }
  } else if (usable && a.dimensions == 2) {
    auto x = [&](i64 i) { return a.coords[static_cast<std::size_t>(2 * i)]; };
    auto y = [&](i64 i) { return a.coords[static_cast<std::size_t>(2 * i + 1)]; };
    double xl = 0.0, xh = 0.0, yl = 0.0, yh = 0.0;
    for (i64 i = 0; i < n; ++i) {
      xl = i == 0 ? x(i) : std::min(xl, x(i));
      xh = i == 0 ? x(i) : std::max(xh, x(i));
      yl = i == 0 ? y(i) : std::min(yl, y(i));
      yh = i == 0 ? y(i) : std::max(yh, y(i));
    }
    const double span = std::max(xh - xl, yh - yl);
    for (i64 i = 0; i < n; ++i)
      for (i64 j = i + 1; j < n; ++j) {
        const double dx = x(i) - x(j), dy = y(i) - y(j);
        // The span is the longer side, so a diagonal can exceed it: with span 10, offsets 3 and 4
        // give 5 * 12 / 10 = class 6, while 10 and 10 give 16.97, cut to 12. Coinciding points
        // leave span 0 and use class 0.
        const i64 k = span > 0.0 ? std::min<i64>(static_cast<i64>(std::sqrt(dx * dx + dy * dy) * 12.0 / span), 12) : 0;
        const i64 dir = direction_class(dx, dy, q);
        count[cell(dir, k)] += 1;
        sum[cell(dir, k)] += (e(i) - e(j)) * (e(i) - e(j));
      }
  }
  std::vector<double> gamma(count.size(), -1.0);
  double largest = 0.0;
  for (i64 dir = 1; dir <= q; ++dir)
    for (i64 k = 0; k < distance_classes; ++k) {
      const std::size_t c = cell(dir, k);
      // A value of -1 marks a cell without pairs, which the plot skips; an empty distance 0
      // becomes 0 and is plotted.
      gamma[c] = count[c] > 0 ? 0.5 * sum[c] / static_cast<double>(count[c]) : (k == 0 ? 0.0 : -1.0);
      largest = std::max(largest, gamma[c]);
    }
  std::vector<std::string> plot(static_cast<std::size_t>(plot_rows), std::string(static_cast<std::size_t>(plot_columns), ' '));
  auto put = [&](i64 row, i64 col, char ch) {
    plot[static_cast<std::size_t>(std::clamp<i64>(row, 1, plot_rows) - 1)][static_cast<std::size_t>(col - 1)] = ch;
  };
  for (i64 dir = 1; dir <= q; ++dir) {
    std::vector<Fortran_value> row{(180 / q) * (q - dir)};
    std::vector<Fortran_value> pairs;
    for (i64 k = 0; k < distance_classes; ++k) {
      const std::size_t c = cell(dir, k);
      // The empty marker is printed as 0.0, so the row of pair counts below is what tells an empty
      // cell from a true zero.
      row.emplace_back(t > 0.0 ? std::max(gamma[c], 0.0) / t * 100.0 : 0.0);
      pairs.emplace_back(count[c]);
    }
    fu_write_formatted(a.unit, "(i4, 13f7.1)", row);
    fu_write_formatted(a.unit, "(2x, 13i7)", pairs);
    const double g0 = gamma[cell(dir, 0)];
    put(std::min<i64>(static_cast<i64>(g0 / 3.0 + 1.0), plot_rows), 1, static_cast<char>(55 - dir));
  }
  const double v = 0.03 * largest;
  for (i64 dir = 1; dir <= q; ++dir)
    for (i64 k = 0; k < distance_classes; ++k) {
      const double g = gamma[cell(dir, k)];
      if (g < 0.0) continue;
      const i64 row = v > 0.0 ? std::min<i64>(static_cast<i64>(g / v + 1.0), plot_rows) : 1;
      // Distance 12 with direction 8 reaches column 2 + 72 + 4 = 78, the last one, so more classes
      // or directions need a wider plot. Directions 2 and 3 share a column, and on the same line
      // the later digit replaces the earlier.
      put(row, 2 + 6 * k + dir / 2, static_cast<char>('0' + dir));
    }
  i64 top = plot_rows;
  while (top >= 1 && is_all_blank(plot[static_cast<std::size_t>(top - 1)])) --top;
  for (i64 row = top; row >= 1; --row)
    fu_write_formatted(a.unit, "(i5, 1x, a)", {3 * row - 1, plot[static_cast<std::size_t>(row - 1)]});
  if (q == 4) {
    fu_write_formatted(a.unit, "(' Angles: 135  90  45  0')", {});
  } else if (q == 6) {
    fu_write_formatted(a.unit, "(' Angles:  150  120   90   60   30   0')", {});
  } else {
    fu_write_formatted(a.unit, "(' Angles: 157  135  112  90  68  45  22  0')", {});
  }
}

// Distances 0 to 7 have a class each, then the classes widen: 8 to 9 is class 9, 10 to 13 is class
// 10. Class 21 takes everything from 164 on.
std::int64_t s2dsvg_lag_class(std::int64_t d) {
  if (d <= 7) return d + 1;
  i64 c = 9;
  while (c < lag_classes && d > lag_class_end(c)) ++c;
  return c;
}

void s2dsvg(Error_handler& errh, const S2dsvg_args& a) {
  Frame frame(errh, "S2DSVG");
  const i64 R = a.rows, C = a.columns;
  if (R < 1 || C < 1 || static_cast<i64>(a.grid.size()) < R * C) return;
  // Cells by row class 1..21 and column class -21..21.
  constexpr i64 width = 2 * lag_classes + 1;
  std::vector<double> sum, cnt;
  sum.resize(static_cast<std::size_t>(lag_classes * width), 0.0);
  cnt.resize(sum.size(), 0.0);
  // Column classes are shifted by 21 so that negative signed lags still give a valid index.
  auto cell = [&](i64 rc, i64 cc) { return static_cast<std::size_t>((rc - 1) * width + (cc + lag_classes)); };
  auto value = [&](i64 col, i64 row) { return a.grid[static_cast<std::size_t>((row - 1) * C + col - 1)]; };
  for (i64 r = 1; r <= R; ++r)
    for (i64 l = 1; l <= C; ++l) {
      const double x = value(l, r);
      if (x == a.missing) continue;
      // Only rows up to r are visited, so a pair in different rows is met once. A pair within one
      // row is met from both ends: signed lags put the two visits on opposite sides, unsigned lags
      // count the pair twice in one cell, which leaves the mean alone but helps it past the
      // display limit.
      for (i64 m = 1; m <= r; ++m) {
        const i64 rc = s2dsvg_lag_class(r - m);
        if (rc == lag_classes) continue;
        for (i64 j = std::max<i64>(1, l - lag_pair_reach); j <= std::min(C, l + lag_pair_reach); ++j) {
          const double y = value(j, m);
          if (y == a.missing) continue;
          i64 cc = s2dsvg_lag_class(std::llabs(l - j));
          // Signed classes are centred on 0: class 3 becomes 2 or -2, and class 1 becomes 0 from
          // either side.
          if (a.signed_lags) cc = l >= j ? cc - 1 : 1 - cc;
          sum[cell(rc, cc)] += (x - y) * (x - y);
          cnt[cell(rc, cc)] += 1.0;
        }
      }
    }
  // The class holding the largest lag is left out. Ten rows reach lag 9, class 9, so classes 1 to
  // 8 are shown; a single row leaves none and nothing is printed.
  const i64 row_last = std::min<i64>(s2dsvg_lag_class(R - 1), lag_classes) - 1;
  const i64 k = std::min<i64>(s2dsvg_lag_class(C - 1) - 1, 20);
  const i64 col_first = a.signed_lags ? -(k - 1) : 1, col_last = a.signed_lags ? k - 1 : k;
  // This cell holds only points paired with themselves, whose zero differences would pull the
  // minimum down to 0; without a count it is drawn as NA.
  cnt[cell(1, a.signed_lags ? 0 : 1)] = 0.0;
  const double s2 = a.scale * a.scale;
  std::vector<double> g(sum.size(), 0.0);
  double H = 0.0, G = 0.0;
  bool any = false;
  for (i64 rc = 1; rc <= row_last; ++rc)
    for (i64 cc = col_first; cc <= col_last; ++cc) {
      const std::size_t q = cell(rc, cc);
      if (cnt[q] > 0.0) g[q] = sum[q] * 0.5 / (s2 * cnt[q]);
      if (cnt[q] > static_cast<double>(lag_shown_above)) {
        H = any ? std::min(H, g[q]) : g[q];
        G = any ? std::max(G, g[q]) : g[q];
        any = true;
      }
    }
  if (!any || !a.print) return;
  const std::string name(without_trailing_blanks(a.name));
  const std::size_t dot = name.find('.');
  if (dot != std::string::npos) {
    fu_write_formatted(a.unit,
                       "(' Abbreviated Variogram of ', a, '; rows relate to ', a, /, ' range', f12.3, "
                       "' <LOo-.+xXH>', f12.3, ' as Percent of max')",
                       {name, name.substr(0, dot + 1), s2 * H, s2 * G});
  } else {
    fu_write_formatted(a.unit,
                       "(' Abbreviated Variogram of ', a, ';', /, ' range', f12.3, ' <LOo-.+xXH>', f12.3, "
                       "' as Percent of max')",
                       {name, s2 * H, s2 * G});
  }
  // Equal values would make the divisor below zero. The change comes after the heading, which has
  // printed the true range, but it also feeds the percentages and the multiplier N.
  if (G <= H + 1e-8) G = H + 1.0;
  std::vector<i64> listed;
  for (i64 rc = 1; rc <= row_last; ++rc) {
    std::string chars;
    std::vector<Fortran_value> items{lag_class_end(rc)};
    bool shown = false;
    for (i64 cc = col_first; cc <= col_last; ++cc) {
      const std::size_t q = cell(rc, cc);
      if (cnt[q] > static_cast<double>(lag_shown_above)) {
        shown = true;
        // The smallest value gives 1 and the largest 11.99, cut to 11. A value halfway gives
        // 6.495, the sixth character, a dot.
        const i64 p = std::clamp<i64>(static_cast<i64>((g[q] - H) * lag_symbol_span / (G - H) + 1.0), 1, 11);
        chars += lag_symbols[p - 1];
      } else {
        chars += '*';
      }
    }
    // The first lag with too few pairs in every column ends the listing, even if a later lag would
    // have enough.
    if (!shown) break;
    items.emplace_back(chars);
    // Cells drawn as NA still print their number here. They had no part in finding G, so they can
    // exceed 100.
    for (i64 cc = col_first; cc <= col_last; ++cc) items.emplace_back(std::llround(g[cell(rc, cc)] / G * 100.0));
    fu_write_formatted(a.unit, "(' Lag', i3, ' ', a, 1x, 25i4)", items);
    listed.push_back(rc);
  }
  fu_write_formatted(a.unit,
                     "(' Legend: The characters <, L, O, o, -, ., +, x, X, H and > each represent', /, 24x, "
                     "'9% of the range; * represents NA.')",
                     {});
  // Keeps the numbers within the narrow f5.2 fields. Outside 1 to 10 the middle of the range is
  // scaled to 1: G = 30 and H = 10 give N = 0.05, so the extremes print as 1.50 and 0.50.
  const double N = G > 1.0 && G < 10.0 ? 1.0 : 2.0 / (G + H);
  fu_write_formatted(a.unit, "(' Variogram values (times ', g11.4, ')')", {N});
  for (const i64 rc : listed) {
    std::vector<Fortran_value> items{lag_class_end(rc)};
    for (i64 cc = col_first; cc <= col_last; ++cc) items.emplace_back(g[cell(rc, cc)] * N);
    fu_write_formatted(a.unit, "(' Lag', i3, 41f5.2)", items);
  }
}

void rowplt(std::span<const double> grid, std::int64_t columns, std::int64_t rows, std::int32_t unit) {
  const i64 C = columns, R = rows;
  if (C < 1 || R < 1 || static_cast<i64>(grid.size()) < R * C) return;
  constexpr i64 width = 77, lines = 7;
  constexpr double missing = -1e-37;
  double M = 0.0;
  for (i64 q = 0; q < R * C; ++q) {
    const double x = grid[static_cast<std::size_t>(q)];
    if (!std::isnan(x)) M = std::max(M, std::fabs(x));
  }
  // All residuals zero or missing: every value is drawn on the middle line.
  if (M == 0.0) M = 1.0;
  // Profiles run along the longer side of the grid, which gives fewer and longer curves.
  const bool along_rows = R >= C;  // profiles down the columns
  const i64 profiles = along_rows ? C : R, L = along_rows ? R : C;
  // A profile takes L columns plus a closing bar. For L = 10 the first guess is 7, which needs 77
  // columns, so 6 are drawn side by side.
  i64 per_block = 76 / L;
  if (per_block + L * per_block > 76) --per_block;
  if (76 / L < 2 || per_block < 1) per_block = 1;
  std::vector<std::string> block(static_cast<std::size_t>(lines), "|" + std::string(width - 1, ' '));
  i64 pos = 1;
  auto put = [&](i64 line, char ch) { block[static_cast<std::size_t>(line - 1)][static_cast<std::size_t>(pos - 1)] = ch; };
  auto write_block = [&] {
    fu_write_formatted(unit, "(1x, a)", {std::string(width, ' ')});
    for (i64 line = lines; line >= 1; --line) fu_write_formatted(unit, "(1x, a)", {block[static_cast<std::size_t>(line - 1)]});
  };
  auto advance = [&] {
    // A profile that runs past the width continues in a fresh block, which starts without the left
    // border.
    if (pos + 1 > width) {
      write_block();
      for (std::string& s : block) s.assign(static_cast<std::size_t>(width), ' ');
      pos = 1;
    } else {
      ++pos;
    }
  };
  i64 in_block = 0;
  for (i64 p = 1; p <= profiles; ++p) {
    for (i64 i = 1; i <= L; ++i) {
      const double x = along_rows ? grid[static_cast<std::size_t>((i - 1) * C + p - 1)]
                                  : grid[static_cast<std::size_t>((p - 1) * C + i - 1)];
      // Moving before drawing keeps the border in column 1 of a new block.
      advance();
      put(4, '-');
      // Must come before the conversion to an integer, which is undefined for NaN; the dash
      // already drawn marks the place.
      if (std::isnan(x)) continue;
      const i64 v = static_cast<i64>(x / M * 8.0 + 10.5);
      if (v < 4) put(1, '*');
      if (x == missing) continue;
      if (v >= 4 && v <= 17) put(v / 2 - 1, v % 2 == 0 ? ',' : '\'');
      if (v >= 18) put(7, '*');
    }
    advance();
    for (i64 line = 1; line <= lines; ++line) put(line, '|');
    // The last profile also writes the block, so a partly filled one is not lost.
    if (++in_block == per_block || p == profiles) {
      write_block();
      for (std::string& s : block) s = "|" + std::string(width - 1, ' ');
      pos = 1;
      in_block = 0;
    }
  }
}

}  // namespace tarvex
