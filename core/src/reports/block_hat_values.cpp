// Hat values of block-diagonal residuals: see block_hat_values.hpp.
#include "reports/block_hat_values.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "equations/g5vxxr.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// One section's residual: rows of `size` values, in blocks of `traits`
// rows that share the covariance matrix `block` (traits x traits, times
// 1 / weight of the row on the diagonal when `weighted`).
struct Section_form {
  i64 size = 0, traits = 1;
  std::vector<double> block;  // column-major traits x traits
  bool weighted = false;
};

double gamma_at(const Variance_structure_tables& vs, i64 p) {
  return p >= vs.gammas.lbound() && p <= vs.gammas.ubound() ? vs.gammas(p) : std::nan("");
}

bool section_form(const Variance_structure_tables& vs, i64 s, Section_form& f) {
  const i64 t = std::max<i64>(vs.ntrt, 1);
  f = Section_form{.size = vs.nrsect(nrsect_size, s), .traits = t};
  const i64 scale = vs.nrsect(nrsect_variance, s);
  double factor = scale >= 1 ? gamma_at(vs, scale) : 1.0;
  const i64 first = vs.nrsect(nrsect_first_structure, s);
  const i64 count = std::max<i64>(vs.nspat, 1);
  if (first < 1 || first + count - 1 > vs.struc.ubound2()) return false;
  f.block.assign(static_cast<std::size_t>(t * t), 0.0);
  for (i64 k = 0; k < t; ++k) f.block[static_cast<std::size_t>(k * t + k)] = 1.0;
  i64 product = 1;
  bool trait_structure = false;
  for (i64 j = first; j < first + count; ++j) {
    const i64 cls = vs.struc(struc_class, j), order = vs.struc(struc_order, j);
    const i64 np = vs.struc(struc_nparam, j), p = vs.struc(struc_first, j);
    if (order < 1) return false;
    product *= order;
    if (identity_class(cls) || variance_class(cls).record_weights) {
      if (trait_structure) return false;  // traits must be the inner structure
      if (np == 1) factor *= gamma_at(vs, p);
      else if (np != 0) return false;
      f.weighted = f.weighted || variance_class(cls).record_weights;
    } else if (t >= 2 && j == first + count - 1 && order == t && variance_class(cls).elements != Class_elements::none) {
      trait_structure = true;
      for (i64 a = 1; a <= t; ++a)
        for (i64 b = 1; b <= a; ++b) {
          double v = 0.0;
          if (variance_class(cls).elements == Class_elements::packed_lower) {
            if (np != t * (t + 1) / 2) return false;
            v = gamma_at(vs, p + packed_lower(a, b) - 1);
          } else {
            if (np != t) return false;
            v = a == b ? gamma_at(vs, p + a - 1) : 0.0;
          }
          f.block[static_cast<std::size_t>((b - 1) * t + (a - 1))] = v;
          f.block[static_cast<std::size_t>((a - 1) * t + (b - 1))] = v;
        }
    } else {
      return false;
    }
  }
  if (t >= 2 && !trait_structure) return false;
  if (product != f.size || f.size % t != 0 || !std::isfinite(factor) || factor <= 0.0) return false;
  for (double& v : f.block) v *= factor;
  for (double v : f.block)
    if (!std::isfinite(v)) return false;
  return true;
}

// The inverse of the symmetric positive definite k x k matrix m (column-major,
// k the traits of a record: small) by Gauss-Jordan elimination on the
// diagonal, which a positive definite matrix allows without pivoting.
bool spd_inverse(std::vector<double>& m, i64 k) {
  auto at = [&](i64 i, i64 j) -> double& { return m[static_cast<std::size_t>(j * k + i)]; };
  for (i64 p = 0; p < k; ++p) {
    const double d = at(p, p);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    at(p, p) = 1.0;
    for (i64 j = 0; j < k; ++j) at(p, j) /= d;
    for (i64 i = 0; i < k; ++i) {
      if (i == p) continue;
      const double f = at(i, p);
      at(i, p) = 0.0;
      for (i64 j = 0; j < k; ++j) at(i, j) -= f * at(p, j);
    }
  }
  return true;
}

// The entries of a design row that count: (equation, coefficient) of every
// equation that is not singular.
struct Row_reader {
  const Array1<double>& x;
  const Array1<i64>& col;
  const Array1<i64>& row_start;
  const Array1<i64>& pivot;
  i64 neq = 0;
  i64 end_all = 0;

  Row_reader(const Array1<double>& values, const Array1<i64>& columns, const Array1<i64>& start,
             const Array1<i64>& pivots, i64 n_equations)
      : x(values), col(columns), row_start(start), pivot(pivots), neq(n_equations),
        end_all(std::min(values.size(), columns.size())) {}

  // Row r into `row`, `observed` false when its response is missing; false
  // when the row has no response entry or names an equation past the
  // inverse.
  bool read(i64 r, std::vector<std::pair<i64, double>>& row, bool& observed) const {
    row.clear();
    observed = false;
    i64 p = row_start(r) + 1;
    if (p < 1 || p > end_all) return false;
    observed = !is_missing_value(x(p));
    for (++p; p <= end_all && col(p) >= 2; ++p) {
      const i64 h = col(p);
      if (h > neq || h > pivot.size()) return false;
      if (pivot(h) != 0) row.emplace_back(h, x(p));
    }
    return true;
  }
};

// x_i' C^-1 x_k over two rows' entries.
double row_product(const Cinv_view& c, const std::vector<std::pair<i64, double>>& a,
                   const std::vector<std::pair<i64, double>>& b) {
  double sum = 0.0;
  for (const auto& [ha, xa] : a)
    for (const auto& [hb, xb] : b) sum += xa * xb * c.at(ha, hb);
  return sum;
}

// The hat values of the rows of residual section `section` (design rows
// offset+1..offset+size) whose R^-1 rows are served from its structures,
// into `hat`. False when the section is not of that form or a row cannot be
// served.
bool served_section(const Block_hat_args& a, i64 section, i64 offset, Array1<double>& hat) {
  const Variance_structure_tables& vs = *a.structures;
  const Structure_evaluation& ev = *a.evaluation;
  const i64 first = vs.nrsect(nrsect_first_structure, section);
  const i64 count = std::max<i64>(vs.nspat, 1);
  const i64 p = vs.nrsect(nrsect_variance, section);
  const i64 n = vs.nrsect(nrsect_size, section);
  if (n < 1 || offset + n > a.n_rows || first < 1 || first + count - 1 > vs.struc.ubound2() ||
      p < vs.gammas.lbound() || p > vs.gammas.ubound() || !ev.strdsc.allocated() ||
      ev.strdsc.ubound2() < first + count - 1 || !ev.gamdsc.allocated())
    return false;
  const double scale = vs.gammas(p);
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  i64 product = 1, widest = 1;
  for (i64 j = first; j < first + count; ++j) {
    const i64 order = vs.struc(struc_order, j);
    if (order < 1) return false;
    product *= order;
    widest = std::max(widest, order);
  }
  if (product != n) return false;
  if (a.weights != nullptr && a.weights->size() < a.n_rows) return false;
  // The equations serve rows only where R is neither a scaled identity nor
  // a diagonal or known matrix (those are x' C^-1 x times the row's weight).
  Error_handler local;
  i64 kind = 0;
  double inverse_scale = 0.0, known_scale = 0.0;
  get_wt_info_uni(local, Get_wt_info_uni_args{.d = count, .struc = vs.struc, .known = *a.known, .j = first,
                                              .sigma = scale, .gammas = vs.gammas, .kind = kind,
                                              .inverse_scale = inverse_scale, .known_inverse_scale = known_scale,
                                              .square = std::nullopt});
  if (local.terminate || local.count > 0 || kind >= -1) return false;

  Array1<double> served, work;
  Array1<i64> served_columns, cursor;
  if (!served.try_allocate(1, n, 0.0) || !served_columns.try_allocate(1, n + widest + 1, 0) ||
      !work.try_allocate(1, widest, 0.0) || !cursor.try_allocate(1, widest + 1, 0))
    return false;
  // The roots of the weights, as the equations take them.
  std::vector<double> root;
  if (a.weights != nullptr) {
    root.resize(static_cast<std::size_t>(n + 1), 0.0);
    for (i64 r = 1; r <= n; ++r)
      root[static_cast<std::size_t>(r)] = (*a.weights)(offset + r) > 0.0 ? std::sqrt((*a.weights)(offset + r)) : 0.0;
  }
  const Cinv_view& c = *a.inverse;
  const Row_reader reader(*a.values, *a.columns, *a.row_start, *a.pivot, c.NEQ);
  std::vector<std::pair<i64, double>> own, other;
  for (i64 i = 1; i <= n; ++i) {
    bool observed = false, other_observed = false;
    i64 listed = 0;
    // Every row is served, in order, as in the equations.
    g5vxxr(local, G5vxxr_args{.r = i, .m = count, .struc = vs.struc, .first = first, .v = served,
                              .cols = served_columns, .count = listed, .work = ev.work, .s = scale, .special = 0,
                              .o = 0, .gamdsc = ev.gamdsc, .strdsc = ev.strdsc, .scale = nullptr, .t = 0,
                              .known = *a.known, .cursor = cursor, .v2 = work});
    if (local.terminate || !reader.read(offset + i, own, observed)) return false;
    if (!observed) continue;
    // (W C^-1 W' R^-1)_ii over the records that R^-1 couples with i (the
    // records of a missing response among them, as in the equations).
    double h = 0.0;
    for (i64 l = 1; l <= listed; ++l) {
      const i64 k = served_columns(l);
      if (k < 1 || k > n) return false;
      double r_ik = served(k);
      if (!root.empty()) r_ik *= root[static_cast<std::size_t>(i)] * root[static_cast<std::size_t>(k)];
      if (r_ik == 0.0) continue;
      if (k == i) {
        h += r_ik * row_product(c, own, own);
        continue;
      }
      if (!reader.read(offset + k, other, other_observed)) return false;
      h += r_ik * row_product(c, own, other);
    }
    hat(offset + i) = h;
  }
  return true;
}

}  // namespace

bool block_hat_values(const Block_hat_args& a, double missing, Array1<double>& hat) {
  hat.deallocate();
  if (a.values == nullptr || a.columns == nullptr || a.row_start == nullptr || a.pivot == nullptr ||
      a.inverse == nullptr || a.structures == nullptr || a.n_rows < 1 || a.row_start->size() < a.n_rows)
    return false;
  const Variance_structure_tables& vs = *a.structures;
  if (vs.nsect < 1 || !vs.nrsect.allocated() || vs.nrsect.ubound2() < vs.nsect || !vs.struc.allocated())
    return false;
  std::vector<Section_form> sections(static_cast<std::size_t>(vs.nsect));
  // A section of one trait whose R^-1 rows are served from its structures
  // (a correlated section beside others) is formed as a single section is.
  std::vector<bool> served(static_cast<std::size_t>(vs.nsect), false);
  const bool can_serve = vs.ntrt <= 1 && a.evaluation != nullptr && a.known != nullptr;
  i64 total = 0;
  for (i64 s = 1; s <= vs.nsect; ++s) {
    Section_form& f = sections[static_cast<std::size_t>(s - 1)];
    if (!section_form(vs, s, f)) {
      if (!can_serve) return false;
      served[static_cast<std::size_t>(s - 1)] = true;
      f = Section_form{.size = vs.nrsect(nrsect_size, s)};
    }
    if (f.weighted && (a.weights == nullptr || a.weights->size() < a.n_rows || f.traits > 1)) return false;
    total += f.size;
  }
  if (total != a.n_rows) return false;
  if (!hat.try_allocate(1, a.n_rows, missing)) return false;

  const Cinv_view& c = *a.inverse;
  const Row_reader reader(*a.values, *a.columns, *a.row_start, *a.pivot, c.NEQ);
  // False for a row whose response is missing.
  auto row_entries = [&](i64 r, std::vector<std::pair<i64, double>>& row) {
    bool observed = false;
    return reader.read(r, row, observed) && observed;
  };
  std::vector<std::vector<std::pair<i64, double>>> rows;
  i64 next = 1;
  for (std::size_t x = 0; x < sections.size(); ++x) {
    const Section_form& f = sections[x];
    if (served[x]) {
      if (!served_section(a, static_cast<i64>(x) + 1, next - 1, hat)) {
        hat.deallocate();
        return false;
      }
      next += f.size;
      continue;
    }
    const i64 t = f.traits;
    rows.assign(static_cast<std::size_t>(t), {});
    for (i64 first = next; first < next + f.size; first += t) {
      bool observed = true;
      for (i64 k = 0; k < t; ++k) observed = row_entries(first + k, rows[static_cast<std::size_t>(k)]) && observed;
      if (!observed) continue;
      std::vector<double> r_inverse = f.block;
      if (f.weighted) r_inverse[0] /= (*a.weights)(first);
      if (!spd_inverse(r_inverse, t)) continue;
      // Q = the record's rows of W C^-1 W'.
      std::vector<double> q(static_cast<std::size_t>(t * t), 0.0);
      for (i64 i = 0; i < t; ++i)
        for (i64 j = 0; j <= i; ++j) {
          const double sum = row_product(c, rows[static_cast<std::size_t>(i)], rows[static_cast<std::size_t>(j)]);
          q[static_cast<std::size_t>(j * t + i)] = sum;
          q[static_cast<std::size_t>(i * t + j)] = sum;
        }
      for (i64 i = 0; i < t; ++i) {
        double h = 0.0;
        for (i64 j = 0; j < t; ++j)
          h += q[static_cast<std::size_t>(j * t + i)] * r_inverse[static_cast<std::size_t>(i * t + j)];
        hat(first + i) = h;
      }
    }
    next += f.size;
  }
  return true;
}

bool served_hat_values(const Block_hat_args& a, double missing, Array1<double>& hat) {
  hat.deallocate();
  if (a.values == nullptr || a.columns == nullptr || a.row_start == nullptr || a.pivot == nullptr ||
      a.inverse == nullptr || a.structures == nullptr || a.evaluation == nullptr || a.known == nullptr ||
      a.n_rows < 1 || a.row_start->size() < a.n_rows)
    return false;
  const Variance_structure_tables& vs = *a.structures;
  if (vs.ntrt > 1 || vs.nsect != 1 || !vs.nrsect.allocated() || vs.nrsect.ubound2() < 1 || !vs.struc.allocated() ||
      vs.nrsect(nrsect_size, 1) != a.n_rows)
    return false;
  if (!hat.try_allocate(1, a.n_rows, missing)) return false;
  if (!served_section(a, 1, 0, hat)) {
    hat.deallocate();
    return false;
  }
  return true;
}

}  // namespace tarvex
