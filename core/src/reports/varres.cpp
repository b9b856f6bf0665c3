// varres: sums the cross-products of every replicate's p residuals into a
// packed p x p array, scales it by p / divisor (the divisor counts all the
// residuals, so this is the mean cross-product per replicate), and prints
// each row as its covariances up to the diagonal followed by its
// correlations. A zero variance gives correlations of 0.
#include "reports/varres.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 kind_packed = 9;
constexpr i64 kind_diagonal = 2;
constexpr i64 kind_diagonal_weights = 8;

}  // namespace

void varres(Error_handler& errh, const Varres_args& a) {
  Frame frame(errh, "VARRES");
  if (!a.print) return;
  const i64 p = std::min(a.order1, a.order2), q = std::max(a.order1, a.order2);
  if (p < 1 || q < 1) return;
  // Over the first structure when it is the smaller (or equal): element
  // (first a, second b) at (a - 1) stride + b.
  const bool over_first = a.order1 <= a.order2;
  const i64 stride = a.stride > 0 ? a.stride : a.order2;
  auto at = [&](i64 first, i64 second) -> i64 { return (first - 1) * stride + second - 1; };
  const i64 last = over_first ? at(p, q) : at(q, p);
  if (last >= static_cast<i64>(a.residuals.size())) {
    eht_add(errh, {.message = "residual covariance: section " + std::to_string(a.section) + " holds " +
                              std::to_string(a.residuals.size()) + " residuals, its structures need " +
                              std::to_string(last + 1),
                   .etype = etype_internal,
                   .terminate = true});
    return;
  }
  Array1<double> S, sd;
  if (!S.try_allocate(1, packed_lower(p, p), 0.0) || !sd.try_allocate(1, p, 0.0)) {
    eht_add_alloc_fail(errh, p);
    return;
  }
  fu_write_formatted(a.unit, "(/, a, i3)",
                     {"  Covariance/Variance/Correlation matrix of " + std::string(a.name) + " Section", a.section});
  for (i64 rep = 1; rep <= q; ++rep) {
    auto e = [&](i64 k) {
      return a.residuals[static_cast<std::size_t>(over_first ? at(k, rep) : at(rep, k))];
    };
    for (i64 i = 1; i <= p; ++i)
      for (i64 j = 1; j <= i; ++j) S(packed_lower(i, j)) += e(j) * e(i);
  }
  const double factor = static_cast<double>(p) / static_cast<double>(a.divisor > 0 ? a.divisor : 1);
  for (i64 x = 1; x <= S.size(); ++x) S(x) *= factor;
  for (i64 i = 1; i <= p; ++i) sd(i) = std::sqrt(std::max(S(packed_lower(i, i)), 0.0));
  for (i64 i = 1; i <= p; ++i) {
    std::vector<Fortran_value> row;
    for (i64 j = 1; j <= i; ++j) row.emplace_back(S(packed_lower(i, j)));
    for (i64 j = i + 1; j <= p; ++j) {
      const double d = sd(i) * sd(j);
      row.emplace_back(d > 0.0 ? S(packed_lower(j, i)) / d : 0.0);
    }
    fu_write_formatted(a.unit, "(2x, 8f9.3)", row);
  }
  if (a.fitted.kind == 0) return;
  std::string text;
  if (a.class_names != nullptr && a.class_names->allocated() && a.class2 >= a.class_names->lbound() &&
      a.class2 <= a.class_names->ubound())
    text = (*a.class_names)(a.class2);
  fu_write_formatted(a.unit, "(/, a, i3)", {"  Fitted Covariance/Variance matrix of " + std::string(a.name) + " is " + text});
  const i64 n = static_cast<i64>(a.fitted.values.size());
  if (a.fitted.kind == kind_packed && n >= packed_lower(p, p)) {
    for (i64 i = 1; i <= p; ++i) {
      std::vector<Fortran_value> row;
      for (i64 j = 1; j <= i; ++j) row.emplace_back(a.fitted.values[static_cast<std::size_t>(packed_lower(i, j) - 1)]);
      fu_write_formatted(a.unit, "(2x, 8f9.3)", row);
    }
  } else if ((a.fitted.kind == kind_diagonal || a.fitted.kind == kind_diagonal_weights) && n >= p) {
    std::vector<Fortran_value> row;
    for (i64 i = 0; i < p; ++i) row.emplace_back(a.fitted.values[static_cast<std::size_t>(i)]);
    fu_write_formatted(a.unit, "(2x, 8f9.3)", row);
  }
}

}  // namespace tarvex
