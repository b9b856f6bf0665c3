// residual_checks: splits the design rows into the residual sections by
// their sizes (one section of all rows when the sizes do not add up), forms
// the fitted values as response minus residual, and hands each section to
// the diagnostics that its layout allows. A section of two structures
// whose orders multiply to its size is a grid: the first structure's levels
// are its rows, the second's advance fastest (as the records are held).
#include "reports/residual_checks.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "reports/auto2d.hpp"
#include "reports/reschk.hpp"
#include "reports/spatial_residual_plots.hpp"
#include "reports/varres.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 grid_lag_limit = 12;
constexpr i64 grid_print_level = 1;
constexpr i64 variogram_sectors = 4;
constexpr i64 kind_packed = 9;
constexpr i64 kind_diagonal = 2;
constexpr i64 max_pairwise_points = 10000;

// Classes that make a section a field grid (correlation along rows or columns).
bool grid_class(i64 c) { return variance_class(c).field_grid; }

}  // namespace

Residual_checks_result residual_checks(Error_handler& errh, const Residual_checks_args& a) {
  Frame frame(errh, "RESIDUAL_CHECKS");
  Residual_checks_result out;
  const Variance_structure_tables& vs = a.vs;
  const i64 n = a.n_rows;
  if (!fu_is_open(a.unit) || n < 1 || !a.residuals.allocated() || a.residuals.size() < n ||
      !a.rows.row_start.allocated() || a.rows.row_start.ubound() < n)
    return out;
  std::vector<double> e(static_cast<std::size_t>(n)), fitted(static_cast<std::size_t>(n), 0.0);
  for (i64 r = 1; r <= n; ++r) {
    const double x = a.residuals(r);
    e[static_cast<std::size_t>(r - 1)] = x;
    const i64 at = a.rows.row_start(r) + 1;
    const double y = at >= 1 && at <= a.rows.values.ubound() ? a.rows.values(at) : r_missing;
    if (!is_missing_value(x) && !is_missing_value(y)) fitted[static_cast<std::size_t>(r - 1)] = y - x;
  }
  // Section sizes.
  std::vector<i64> sizes;
  if (vs.nsect >= 1 && vs.nrsect.allocated()) {
    i64 total = 0;
    for (i64 k = 1; k <= vs.nsect; ++k) {
      sizes.push_back(vs.nrsect(nrsect_size, k));
      total += sizes.back();
    }
    if (total != n) sizes.clear();
  }
  const bool by_sections = !sizes.empty();
  if (!by_sections) sizes = {n};
  i64 before = 0;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    const i64 section = static_cast<i64>(s) + 1, ns = sizes[s];
    const std::span<const double> es(e.data() + before, static_cast<std::size_t>(ns));
    const std::span<const double> fs(fitted.data() + before, static_cast<std::size_t>(ns));
    before += ns;
    if (ns < 1) continue;
    i64 j1 = 0, o1 = 0, o2 = 0;
    if (by_sections && vs.nspat == 2 && vs.struc.allocated()) {
      j1 = vs.nrsect(nrsect_first_structure, section);
      if (j1 >= 1 && j1 + 1 <= vs.struc.ubound2()) {
        o1 = vs.struc(struc_order, j1);
        o2 = vs.struc(struc_order, j1 + 1);
      }
    }
    const bool crossed = o1 >= 1 && o2 >= 1 && o1 * o2 == ns;
    const i64 t = vs.ntrt > 1 && ns % vs.ntrt == 0 ? vs.ntrt : 1;
    // Outlier lines name the records by their place in the data.
    std::span<const std::int64_t> numbers;
    const i64 first_record = (before - ns) / t;
    if (a.record_order != nullptr && a.record_order->allocated() && a.record_order->size() * t == n &&
        first_record + ns / t <= a.record_order->size())
      numbers = std::span<const std::int64_t>(a.record_order->data() + first_record, static_cast<std::size_t>(ns / t));
    const Reschk_result r = reschk(errh, {.section = section, .residuals = es, .fitted = fs, .n = ns / t, .t = t,
                                          .unit = a.unit, .listing = a.listing, .record_numbers = numbers});
    if (errh.terminate) return out;
    ++out.sections_checked;
    out.outliers += r.outliers;
    if (crossed && t > 1) {
      const i64 c2 = vs.struc(struc_class, j1 + 1), f2 = vs.struc(struc_first, j1 + 1);
      const i64 p2 = vs.struc(struc_nparam, j1 + 1);
      Varres_fitted fit;
      if (f2 >= 1 && f2 + p2 - 1 <= vs.gammas.ubound()) {
        const std::span<const double> values(vs.gammas.data() + (f2 - vs.gammas.lbound()), static_cast<std::size_t>(p2));
        if (variance_class(c2).elements == Class_elements::packed_lower) fit = {.kind = kind_packed, .values = values};
        if (variance_class(c2).elements == Class_elements::diagonal) fit = {.kind = kind_diagonal, .values = values};
      }
      varres(errh, {.section = section, .residuals = es, .order1 = o1, .order2 = o2, .class2 = c2, .fitted = fit,
                    .stride = o2, .unit = a.unit, .divisor = ns, .name = "Residuals   ",
                    .class_names = &a.class_names});
      if (errh.terminate) return out;
      ++out.covariance_matrices;
    } else if (crossed && t == 1 && grid_class(vs.struc(struc_class, j1)) &&
               grid_class(vs.struc(struc_class, j1 + 1)) &&
               !(identity_class(vs.struc(struc_class, j1)) && identity_class(vs.struc(struc_class, j1 + 1)))) {
      // Points at (row, column) of the grid.
      std::vector<double> xy;
      xy.reserve(static_cast<std::size_t>(2 * ns));
      for (i64 i = 0; i < ns; ++i) {
        xy.push_back(static_cast<double>(i / o2 + 1));
        xy.push_back(static_cast<double>(i % o2 + 1));
      }
      // Every pair of points is visited: large fields keep to the grid
      // variogram of auto2d, as its row plots do.
      if (ns < max_pairwise_points)
        spatvg({.section = section, .coords = xy, .n = ns, .dimensions = 2, .residuals = es, .unit = a.unit,
                .sectors = variogram_sectors});
      i64 present = 0;
      for (const double x : es) present += is_missing_value(x) ? 0 : 1;
      out.outliers += auto2d(errh, {.section = section, .grid = es, .sigma2 = a.sigma2, .columns = o2, .rows = o1,
                                    .lag_limit = grid_lag_limit, .n = present, .print_level = grid_print_level,
                                    .name = "Section " + std::to_string(section), .unit = a.unit,
                                    .listing = a.listing});
      if (errh.terminate) return out;
      ++out.grids;
    }
  }
  return out;
}

}  // namespace tarvex
