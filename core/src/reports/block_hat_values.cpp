// Hat values of block-diagonal residuals: see block_hat_values.hpp.
#include "reports/block_hat_values.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "constants.hpp"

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
    if (cls == vclass_identity || cls == vclass_weights) {
      if (trait_structure) return false;  // traits must be the inner structure
      if (np == 1) factor *= gamma_at(vs, p);
      else if (np != 0) return false;
      f.weighted = f.weighted || cls == vclass_weights;
    } else if (t >= 2 && j == first + count - 1 && order == t && (cls == vclass_us || cls == vclass_diag)) {
      trait_structure = true;
      for (i64 a = 1; a <= t; ++a)
        for (i64 b = 1; b <= a; ++b) {
          double v = 0.0;
          if (cls == vclass_us) {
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
  i64 total = 0;
  for (i64 s = 1; s <= vs.nsect; ++s) {
    Section_form& f = sections[static_cast<std::size_t>(s - 1)];
    if (!section_form(vs, s, f)) return false;
    if (f.weighted && (a.weights == nullptr || a.weights->size() < a.n_rows || f.traits > 1)) return false;
    total += f.size;
  }
  if (total != a.n_rows) return false;
  if (!hat.try_allocate(1, a.n_rows, missing)) return false;

  const Cinv_view& c = *a.inverse;
  const Array1<double>& x = *a.values;
  const Array1<i64>& col = *a.columns;
  const i64 end_all = std::min(x.size(), col.size());
  // The entries of one row that count: (equation, coefficient); empty with
  // `observed` false for a row whose response is missing.
  auto row_entries = [&](i64 r, std::vector<std::pair<i64, double>>& row) {
    row.clear();
    i64 p = (*a.row_start)(r) + 1;
    if (p < 1 || p > end_all || is_missing_value(x(p))) return false;
    for (++p; p <= end_all && col(p) >= 2; ++p) {
      const i64 h = col(p);
      if (h > c.NEQ || h > a.pivot->size()) return false;
      if ((*a.pivot)(h) != 0) row.emplace_back(h, x(p));
    }
    return true;
  };
  std::vector<std::vector<std::pair<i64, double>>> rows;
  i64 next = 1;
  for (const Section_form& f : sections) {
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
          double sum = 0.0;
          for (const auto& [hi, xi] : rows[static_cast<std::size_t>(i)])
            for (const auto& [hj, xj] : rows[static_cast<std::size_t>(j)]) sum += xi * xj * c.at(hi, hj);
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

}  // namespace tarvex
