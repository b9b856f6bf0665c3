// Grid completion. Sections of 0 or less are refused when noted, so every
// key that passes names a section within the bounds table.
#include "fillgrid.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "fortran_format.hpp"

namespace tarvex {

namespace {

// Packs each record's position into one integer key, finds the cells absent from every section's
// bounding rectangle and hands them back as made-up rows. Noting calls come first and store the
// key of record n at place n. The completing call scans those keys, appends one key per empty cell
// behind them and produces the first inserted row; the next-mode calls then turn the remaining
// keys into rows. The keys and grid_state carry the state between calls, so the caller must keep
// both.
constexpr std::int64_t section_unit = 1000000;
constexpr std::int64_t row_unit = 1000;
constexpr std::int64_t max_section = 2000;

// Values outside 1e15 in magnitude are pinned there because llround has no defined result for a
// number its return type cannot hold. A NaN fails the range test and comes out as -1e15.
std::int64_t nint(double x) {
  if (!(x > -1e15 && x < 1e15)) return x > 0 ? std::int64_t(1e15) : -std::int64_t(1e15);
  return std::llround(x);
}

// Grows the array when place at lies beyond its end, to the largest of at, 16 and twice the
// present size: storing at 17 with 16 places gives 32. A failed allocation leaves the old keys as
// they were.
bool store_key(Error_handler& errh, Array1<std::int64_t>& keys, std::int64_t at, std::int64_t key) {
  if (!keys.allocated() || keys.ubound() < at) {
    const std::int64_t current = keys.allocated() ? keys.size() : 0;
    const std::int64_t want = std::max<std::int64_t>(at, std::max<std::int64_t>(16, 2 * current));
    Array1<std::int64_t> b;
    if (!b.try_allocate(1, want, 0)) {
      eht_add(errh, {.ecode = -999, .iv = want, .routine = "FILLGRID"});
      return false;
    }
    for (std::int64_t i = 1; i <= current; ++i) b(i) = keys(i);
    keys = std::move(b);
  }
  keys(at) = key;
  return true;
}

// Fields with two or more levels get level 1 and the others the missing value; without flevel all
// of them count as variates. The position columns are written last because they can lie among the
// fields just filled.
void produce(Array1<double>& row, std::int64_t key, const Fillgrid_args& a) {
  for (std::int64_t c = 1; c <= a.row_width && c <= row.ubound(); ++c) {
    const bool factor = a.flevel && c <= a.flevel->ubound() && (*a.flevel)(c) >= 2;
    row(c) = factor ? 1.0 : r_missing;
  }
  if (a.section_column > 0) row(a.section_column) = double(key / section_unit);
  // Division and remainders undo the packing: key 2003045 gives section 2, row 3, column 45.
  row(a.row_column) = double((key / row_unit) % 1000);
  row(a.column_column) = double(key % 1000);
}

std::string f60(double v) { return fformat("(f6.0)", {v}); }

}  // namespace

std::int64_t fillgrid(Error_handler& errh, Array1<std::int64_t>& keys, Array1<double>& row, std::int64_t& grid_state,
                      const Fillgrid_args& a) {
  Frame frame(errh, "FILLGRID");
  const std::int64_t n = a.records_read;
  if (a.mode == fillgrid_note) {
    const double s = row(a.section_column), r = row(a.row_column), c = row(a.column_column);
    const std::int64_t is = nint(s), ir = nint(r), ic = nint(c);
    if (s > max_section || r >= 1000 || c >= 1000) {
      eht_add(errh, {.message = "at record " + std::to_string(n) +
                                " Either Section, Row or Column is too large for Filling out the Grid of plots, "
                                "Section = " + std::to_string(is) + ", Row = " + std::to_string(ir) +
                                ", Column = " + std::to_string(ic),
                     .etype = 4, .terminate = false});
      return 1;
    }
    // Section 2, row 3, column 45 pack to 2003045. The parts can be recovered only while row and
    // column stay below 1000.
    const std::int64_t key = is * section_unit + ir * row_unit + ic;
    // A section below 1 or a negative row or column cannot be told from the key.
    if (key <= 1000 || is < 1 || ir < 0 || ic < 0) {
      eht_add(errh, {.message = "invalid Spatial Grid Values at record " + std::to_string(n) + "[" + f60(s) + ", " +
                                f60(r) + ", " + f60(c) + "]",
                     .etype = 4, .terminate = false});
      return 1;
    }
    if (!store_key(errh, keys, n, key)) return 0;
    return 0;
  }
  if (a.mode == fillgrid_next) {
    // The caller's record count selects the key. With 10 records read and a completed grid of 12,
    // the completing call uses key 11, a call at count 11 uses key 12, and a call at count 12
    // returns 0.
    if (n < grid_state && keys.allocated() && n + 1 <= keys.ubound()) {
      produce(row, keys(n + 1), a);
      return 1;
    }
    return 0;
  }
  // Complete the grid.
  std::int64_t largest = 0;
  for (std::int64_t i = 1; i <= n; ++i) largest = std::max(largest, keys(i) / section_unit);
  struct Bounds {
    // A row taken from a key is at most 999, so an rmin still at 1000 marks a section without
    // records, which the loops below skip.
    std::int64_t rmin = 1000, rmax = 0, cmin = 1000, cmax = 0;
  };
  // One element more than the largest section lets the section number serve as the index.
  std::vector<Bounds> b(static_cast<std::size_t>(largest + 1));
  for (std::int64_t i = 1; i <= n; ++i) {
    const std::int64_t k = keys(i), s = k / section_unit, r = (k / row_unit) % 1000, c = k % 1000;
    Bounds& x = b[std::size_t(s)];
    x.rmin = std::min(x.rmin, r);
    x.rmax = std::max(x.rmax, r);
    x.cmin = std::min(x.cmin, c);
    x.cmax = std::max(x.cmax, c);
  }
  std::int64_t cells = 0;
  for (std::int64_t s = 1; s <= largest; ++s) {
    const Bounds& x = b[std::size_t(s)];
    if (x.rmin == 1000) continue;
    if (x.rmin < 1 || x.cmin < 1) {
      eht_add(errh, "row index " + std::to_string(x.rmin - 1) + " or column index " + std::to_string(x.cmin - 1) +
                        " in Section " + std::to_string(s) + " is invalid",
              2);
      eht_add(errh, "indexes need to be positive integers for filling out the grid, aborting attempt to fillout data "
                    "point grid",
              9999);
      return 0;
    }
    // The largest rectangle sets the size of the count buffer, which is then cleared and reused
    // for each section.
    cells = std::max(cells, (x.rmax - x.rmin + 1) * (x.cmax - x.cmin + 1));
  }
  std::vector<std::int64_t> count;
  count.resize(static_cast<std::size_t>(cells));
  grid_state = n;
  for (std::int64_t s = 1; s <= largest; ++s) {
    const Bounds& x = b[std::size_t(s)];
    if (x.rmin == 1000) continue;
    const std::int64_t nr = x.rmax - x.rmin + 1;
    std::fill(count.begin(), count.end(), 0);
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::int64_t k = keys(i);
      if (k / section_unit != s) continue;
      const std::int64_t r = (k / row_unit) % 1000, c = k % 1000;
      // Cells are numbered down the rows of each column. With rows 2 to 4 and columns 5 to 7, row
      // 3 of column 6 lands at (6 - 5) * 3 + (3 - 2) = 4.
      ++count[std::size_t((c - x.cmin) * nr + (r - x.rmin))];
    }
    // This nesting fixes the order of the inserted records: by section, then column, with rows
    // changing fastest.
    for (std::int64_t c = x.cmin; c <= x.cmax; ++c) {
      for (std::int64_t r = x.rmin; r <= x.rmax; ++r) {
        const std::int64_t m = count[std::size_t((c - x.cmin) * nr + (r - x.rmin))];
        if (m == 1) continue;
        if (m > 1) {
          eht_add(errh, std::to_string(m) + " instances of row " + std::to_string(r) + ", column " + std::to_string(c) +
                            " in Section " + std::to_string(s) + ", aborting attempt to fillout data point grid",
                  2);
          // Gives up the cells queued so far: with grid_state back at n, a next-mode call at this
          // record count finds nothing to produce.
          grid_state = n;
          return 0;
        }
        ++grid_state;
        if (!store_key(errh, keys, grid_state, s * section_unit + r * row_unit + c)) return 0;
      }
    }
  }
  if (grid_state > n) {
    eht_add(errh, std::to_string(n) + " records obtained from the data file", 1);
    eht_add(errh, std::to_string(grid_state) + " records required to complete the spatial grid", 9999);
    eht_add(errh, std::to_string(grid_state - n) + " records being inserted to complete the grid", 9999);
    // Place n + 1 holds the first appended key; later ones are left to the next-mode calls.
    produce(row, keys(n + 1), a);
    return 1;
  }
  return 0;
}

}  // namespace tarvex
