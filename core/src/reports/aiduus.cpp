// aiduus: see aiduus.hpp. The fitted variances of the columns (the scales of
// the rescaled matrix) follow the term's structure code and, for a term of
// two or more structures, the variance model of its first structure: one
// parameter for every column, a diagonal, the diagonal of an unstructured
// matrix (whose whole matrix is shown first), or the variances that follow
// a model's correlation parameters; 1 where none applies. Parameters past
// the end of the parameter vector count as 0.
#include "reports/aiduus.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numerics/packed_storage.hpp"
#include "reports/spatial_residual_plots.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 name_width = 48;
constexpr i64 most_variogram_effects = 10000;
constexpr double smallest_variance = 1e-12;
constexpr double smallest_scale = 1e-6;
constexpr double missing_value = -1e-37;
constexpr std::string_view heading = " Covariance \\\\ Variance \\\\ Correlation matrix from ";
constexpr std::string_view rescaled_heading = " Rescaled Covariance \\\\ Variance matrix from ";

std::string padded(std::string_view name) {
  std::string s(name.substr(0, static_cast<std::size_t>(name_width)));
  s.resize(static_cast<std::size_t>(name_width), ' ');
  return s;
}

i64 struc_at(const Array2<i64>& s, i64 row, i64 k) {
  return k >= 1 && s.allocated() && k <= s.ubound2() && row >= s.lbound1() && row <= s.ubound1() ? s(row, k) : 0;
}

// Rows of a packed symmetric matrix v: covariances up to the diagonal, then
// correlations v(k, l) / sqrt|v(k, k) v(l, l)|.
void write_covariance_rows(std::int32_t unit, i64 m, const Array1<double>& v) {
  for (i64 k = 1; k <= m; ++k) {
    std::vector<Fortran_value> row;
    for (i64 l = 1; l <= k; ++l) row.emplace_back(v(packed_lower(k, l)));
    for (i64 l = k + 1; l <= m; ++l)
      row.emplace_back(v(packed_lower(l, k)) /
                       std::sqrt(std::fabs(v(packed_lower(k, k)) * v(packed_lower(l, l)))));
    fu_write_formatted(unit, "(8(1x,g10.3))", row);
  }
}

}  // namespace

void aiduus(Error_handler& errh, const Aiduus_args& a) {
  Frame frame(errh, "AIDUUS");
  const i64 m = a.m, n = a.n, c = a.code;
  if (m <= 1 || c <= 1 || n < 1) return;
  if (static_cast<i64>(a.effects.size()) < m * n) {
    eht_add(errh, {.message = "variance report of " + std::string(a.name) + ": " + std::to_string(m) + " x " +
                              std::to_string(n) + " effects asked for, " + std::to_string(a.effects.size()) +
                              " given",
                   .etype = etype_internal, .terminate = true});
    return;
  }
  const i64 k = c % aiduus_single_structure;
  auto parameter = [&](i64 p) {
    return p >= 1 && a.parameters.allocated() && p >= a.parameters.lbound() && p <= a.parameters.ubound()
               ? a.parameters(p)
               : 0.0;
  };

  // The grid variogram of a term on a field with correlated rows or columns.
  if (c >= aiduus_two_structures && c < aiduus_two_structures + aiduus_single_structure && a.variogram) {
    auto correlated = [](i64 v) { return variance_class(v).lag_correlation; };
    if (correlated(struc_at(a.struc, struc_class, k)) || correlated(struc_at(a.struc, struc_class, k + 1))) {
      fu_write_formatted(a.unit, "(2x, 'M', i3)", {a.number});
      const i64 rows = struc_at(a.struc, struc_order, k), columns = struc_at(a.struc, struc_order, k + 1);
      // The grid must be the term's effects laid out by its two structures.
      if (n * m <= most_variogram_effects && rows >= 1 && columns >= 1 && rows * columns <= m * n)
        s2dsvg(errh, {.name = a.name, .grid = a.effects.first(static_cast<std::size_t>(rows * columns)),
                      .rows = rows, .columns = columns, .scale = 1.0, .unit = a.unit, .print = a.print_variogram,
                      .signed_lags = a.signed_lags, .missing = missing_value});
      return;
    }
  }
  if (c >= aiduus_single_structure && c < aiduus_two_structures) {
    std::vector<Fortran_value> entries;
    for (i64 row = 1; row <= 6; ++row) entries.emplace_back(struc_at(a.struc, row, k));
    fu_write_formatted(a.unit, "('KRIGE', 10(1x,i6))", entries);
  }
  if (n <= m + 10) return;

  Array1<double> scale, S, V;
  if (!scale.try_allocate(1, m, 1.0) || !S.try_allocate(1, packed_size(m), 0.0)) {
    eht_add_alloc_fail(errh, packed_size(m) + m);
    return;
  }
  // The fitted variances.
  const double ps = a.parameter_scale;
  if (c <= aiduus_single_structure - 1) {
    for (i64 col = 1; col <= m; ++col) scale(col) = ps * parameter(c);
  } else if (c > aiduus_two_structures) {
    const i64 v = struc_at(a.struc, struc_class, k), first = struc_at(a.struc, struc_first, k);
    const i64 nparam = struc_at(a.struc, struc_nparam, k), nonscale = struc_at(a.struc, struc_nonscale, k);
    if (variance_class(v).elements == Class_elements::diagonal) {
      for (i64 col = 1; col <= m; ++col) scale(col) = ps * parameter(first + col - 1);
    } else if (variance_class(v).elements == Class_elements::packed_lower) {
      if (!V.try_allocate(1, packed_size(m), 0.0)) {
        eht_add_alloc_fail(errh, packed_size(m));
        return;
      }
      for (i64 x = 1; x <= V.size(); ++x) V(x) = ps * parameter(first + x - 1);
      for (i64 col = 1; col <= m; ++col) {
        double& d = V(packed_lower(col, col));
        if (std::fabs(d) <= smallest_variance) d = smallest_variance;
        scale(col) = d;
      }
      fu_write_text(a.unit, "");
      fu_write_text(a.unit, std::string(heading) + padded(a.name) + "[FITTED]");
      write_covariance_rows(a.unit, m, V);
    } else if (nonscale < nparam) {
      for (i64 col = 1; col <= m; ++col) scale(col) = ps * parameter(first + nonscale + col - 1);
    }
  }

  // The empirical matrix of the predicted effects, not centred.
  auto x = [&](i64 i, i64 col) { return a.effects[static_cast<std::size_t>((col - 1) * n + i - 1)]; };
  const double divisor = static_cast<double>(n - 1);
  for (i64 p = 1; p <= m; ++p)
    for (i64 q = 1; q <= p; ++q) {
      double s = 0.0;
      for (i64 i = 1; i <= n; ++i) s += x(i, p) * x(i, q);
      S(packed_lower(p, q)) = s / divisor;
    }
  for (i64 col = 1; col <= m; ++col) {
    double& d = S(packed_lower(col, col));
    if (d <= 0.0) d = smallest_variance;
  }
  fu_write_text(a.unit, "");
  fu_write_text(a.unit, std::string(heading) + padded(a.name) + "[BLUPS]");
  write_covariance_rows(a.unit, m, S);

  // The empirical matrix rescaled to the fitted variances.
  fu_write_text(a.unit, "");
  fu_write_text(a.unit, std::string(rescaled_heading) + padded(a.name));
  for (i64 p = 1; p <= m; ++p) {
    double& s = scale(p);
    if (s < smallest_scale)
      fu_write_formatted(a.unit, "(' NEGATIVE ON DIAGONAL ', i3, ' [', g14.6, '] IGNORED')", {p, s});
    const double spp = S(packed_lower(p, p));
    if (spp <= smallest_scale) continue;
    s = std::sqrt(std::fabs(s) / spp);
    std::vector<Fortran_value> row;
    for (i64 q = 1; q <= p; ++q) row.emplace_back(s * S(packed_lower(p, q)) * scale(q));
    fu_write_formatted(a.unit, "(6(1x,g13.5))", row);
  }
}

}  // namespace tarvex
