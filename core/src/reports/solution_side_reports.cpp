// solution_side_reports: see solution_side_reports.hpp. Which term gets
// which report: a term made by fac() whose single structure is spatial
// gets the variogram of its effects at the structure's points (the first
// coordinate entry of the store, from position 3 on, of the structure's
// kind and of the term's size); a random interaction of two factors gets
// the variance report of its effects as levels of its second factor by
// levels of its first.
#include "reports/solution_side_reports.hpp"

#include <algorithm>
#include <string>

#include "file_units.hpp"
#include "numerics/ainv_mtx_type.hpp"
#include "reports/aiduus.hpp"
#include "model_description/factor_tables.hpp"
#include "reports/spatial_residual_plots.hpp"
#include "reports/strend.hpp"
#include "variance_structures/power_structures.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 first_searched_entry = 3;
constexpr i64 least_structure_code = 2;
// Every pair of points is visited: larger fields are left out, as the
// residual variogram leaves them.
constexpr i64 most_variogram_points = 10000;

void spatial_variogram(const Solution_side_reports& r, const Solution_block& b, std::span<const double> effects) {
  const Variance_structure_tables& vs = r.vs;
  const i64 j = b.structure_code - tyfact_structure_unit;
  if (j < 1 || !vs.struc.allocated() || j > vs.struc.ubound2() ||
      !variance_class(vs.struc(struc_class, j)).spatial_coordinates)
    return;
  const Ainv_mtxs& known = r.known;
  if (!known.m.allocated()) return;
  for (i64 q = std::max(first_searched_entry, known.m.lbound()); q <= known.m.ubound(); ++q) {
    const Ainv_mtx& e = known.m(q);
    if (e.storage_type != storage_spatial + j || e.nrow != b.size) continue;
    const i64 d = e.lainv.allocated() && e.lainv.size() >= power_header_ncoord
                      ? e.lainv(e.lainv.lbound() + power_header_ncoord - 1)
                      : 0;
    if (d < 1 || d > 2 || !e.ainv.allocated() || e.ainv.size() < d * b.size || b.size >= most_variogram_points)
      return;
    spatvg({.section = 0, .coords = std::span<const double>(e.ainv.data(), static_cast<std::size_t>(d * b.size)),
            .n = b.size, .dimensions = d, .residuals = effects, .unit = r.unit, .name = b.name,
            .sectors = r.sectors});
    return;
  }
}

}  // namespace

void fitted_spline_listing(Error_handler& errh, const Solution_side_reports& r, const Solution_block& b,
                           std::span<const double> effects, std::int64_t& last_listed) {
  if (!fu_is_open(r.unit) || b.term_class != fcode_spline || b.size < 1 || r.basis_register == nullptr) return;
  const Array2<i64>& reg = *r.basis_register;
  const i64 row = b.second_code;
  if (!reg.allocated() || row < 1 || row > reg.ubound2()) return;
  const i64 q = reg(1, row), start = reg(2, row), end = reg(3, row);
  const Ainv_mtxs& known = r.known;
  if (q == last_listed || !known.m.allocated() || q < known.m.lbound() || q > known.m.ubound()) return;
  const Ainv_mtx& e = known.m(q);
  // One variable: the points, then the basis point by point.
  const i64 points = e.nrow;
  if (e.storage_type != storage_spline || points < 1 || start != points || end <= start ||
      (end - start) % points != 0 || !e.ainv.allocated() || e.ainv.size() < end)
    return;
  const i64 columns = (end - start) / points;
  if (b.size % columns != 0 || static_cast<i64>(effects.size()) < b.size) return;
  last_listed = q;
  const double* v = e.ainv.data();
  fu_write_formatted(r.unit, "(/, ' Fitted Spline', i4, a, i4)", {points, " (X) for " + b.name});
  strend(std::span<const double>(v, static_cast<std::size_t>(points)), r.unit, false);
  Array1<double> fitted;
  if (!fitted.try_allocate(1, points, 0.0)) {
    eht_add_alloc_fail(errh, points);
    return;
  }
  const std::string short_name = b.name.substr(0, b.name.find(' '));
  for (i64 j = 1; j <= b.size / columns; ++j) {
    for (i64 u = 1; u <= points; ++u) {
      double s = 0.0;
      for (i64 c = 1; c <= columns; ++c)
        s += v[static_cast<std::size_t>(start + (u - 1) * columns + c - 1)] *
             effects[static_cast<std::size_t>((j - 1) * columns + c - 1)];
      fitted(u) = s;
    }
    if (fitted(points) == 0.0) continue;
    fu_write_formatted(r.unit, "(/, ' Fitted Spline', i4, a, i4)", {points, " (Y) for " + short_name, j});
    strend(std::span<const double>(fitted.data(), static_cast<std::size_t>(points)), r.unit, true);
  }
}

void solution_side_reports(Error_handler& errh, const Solution_side_reports& r, const Solution_block& b,
                           std::int64_t t, std::span<const double> effects) {
  if (!fu_is_open(r.unit) || b.structure_code < least_structure_code || b.size < 1 ||
      static_cast<i64>(effects.size()) < b.size)
    return;
  if (b.term_class == fac_factor_type && b.structure_code >= tyfact_structure_unit &&
      b.structure_code < 2 * tyfact_structure_unit) {
    spatial_variogram(r, b, effects.first(static_cast<std::size_t>(b.size)));
  } else if (b.term_class > 0 && b.second_code > 0 && b.columns >= 1 && b.size % b.columns == 0) {
    aiduus(errh, {.effects = effects.first(static_cast<std::size_t>(b.size)), .m = b.columns,
                  .n = b.size / b.columns, .struc = r.vs.struc, .code = b.structure_code, .parameters = r.vs.gammas,
                  .parameter_scale = r.parameter_scale, .name = b.name, .unit = r.unit, .variogram = true,
                  .number = t});
  }
}

}  // namespace tarvex
