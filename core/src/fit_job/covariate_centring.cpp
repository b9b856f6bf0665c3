// Centring of covariates far from zero around a fit: see covariate_centring.hpp.
#include "fit_job/covariate_centring.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "data/option_slots.hpp"
#include "equations/g5vemv.hpp"
#include "fit_job/iteration_model.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;


std::string number(double v) {
  const std::string s = to_string_real_wp(v, "g13.6");
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return s;
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The term of each equation 1..neq (0 for the response).
Array1<i64> equation_terms(const Core_data& core, i64 neq) {
  Array1<i64> term = Array1<i64>::sized(std::max<i64>(neq, 1), 0);
  i64 e = 1;
  for (i64 t = 1; t <= core.terms.nfactp && t <= core.layout.term_sizes.size(); ++t) {
    for (i64 k = 1; k <= core.layout.term_sizes(t) && e + k <= neq; ++k) term(e + k) = t;
    e += std::max<i64>(core.layout.term_sizes(t), 0);
  }
  return term;
}

// The mean of n values from their plain sum corrected by the sum of their
// deviations from the plain mean (values far from zero put the plain mean
// off by many of their rounding units), and their spread from the squared
// deviations; far from zero when the mean exceeds centring_ratio times a
// non-zero spread.
struct Mean_and_spread {
  double mean = 0.0, spread = 0.0;
  bool far_from_zero(double ratio = centring_ratio) const {
    return std::isfinite(mean) && spread != 0.0 && std::fabs(mean) > ratio * spread;
  }
};

Mean_and_spread corrected_mean(double sum, double shift, double squares, double n) {
  const double correction = shift / n;
  return {.mean = sum / n + correction, .spread = std::sqrt(std::max(squares / n - correction * correction, 0.0))};
}

// The intercept's reduction of y'R^-1 y (its incremental sum of squares:
// the dense block is eliminated from its last equation, the intercept's,
// so it is fitted first) is r^2 / D with r = 1'H^-1 y and D = 1'H^-1 1; the
// fit of y - c 1 found it for r - c D. Both come from the dense equations
// recovered from their inverse: G = the inverse of the fixed block of
// C-inverse (by equation, through the dense positions), G b = the
// right-hand sides.
void restore_intercept_reduction(Error_handler& errh, Fit_state& s, i64 u, i64 e, i64 t, double c) {
  if (u < 2 || e < 2 || e > u || !s.cinv_dense.allocated() || s.cinv_dense.size() < packed_size(u) ||
      !s.sol.allocated() || s.sol.size() < u || !s.termss.allocated() || t < 1 || t > s.termss.size())
    return;
  const Array1<i64> position = dense_block_positions(s, u);
  Array1<double> g = Array1<double>::sized(packed_size(u - 1), 0.0);
  for (i64 i = 2; i <= u; ++i)
    for (i64 j = 2; j <= i; ++j) {
      const i64 pi = position(i), pj = position(j);
      g(packed_lower(i - 1, j - 1)) = s.cinv_dense(pi >= pj ? packed_lower(pi, pj) : packed_lower(pj, pi));
    }
  Array1<i64> perm, order;
  i64 mode = g5vsmi_mode_full, n = u - 1, nneg = 0;
  double logdet = 0.0;
  g5vsmi(errh, {.a = g, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = n, .nneg = nneg});
  if (errh.terminate) return;
  const i64 m = e - 1;
  double r = 0.0;
  for (i64 k = 2; k <= u; ++k) r += g(m >= k - 1 ? packed_lower(m, k - 1) : packed_lower(k - 1, m)) * s.sol(k);
  s.termss(t) += 2.0 * c * r + c * c * g(packed_lower(m, m));
}

// The first equation - 1 of every term (1 + the sizes of the terms before).
Array1<i64> term_starts(const Core_data& core) {
  const i64 nterm = core.terms.nfactp;
  Array1<i64> start = Array1<i64>::sized(std::max<i64>(nterm, 1), 0);
  i64 e = 1;
  for (i64 t = 1; t <= nterm && t <= core.layout.term_sizes.size(); ++t) {
    start(t) = e;
    e += std::max<i64>(core.layout.term_sizes(t), 0);
  }
  return start;
}

// A random slope g:x beside its intercept g in the rows: every row holding
// one of the two terms holds each once, at the same level, with 1 for g;
// the covariate's mean and spread, or nothing when the rows differ.
bool slope_beside_intercept(const Design_mtx& d, i64 n, i64 a, i64 b, i64 levels, Mean_and_spread& m) {
  double sum = 0.0, shift = 0.0, squares = 0.0;
  i64 count = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (i64 r = 1; r <= n; ++r) {
      i64 la = 0, lb = 0;
      double x = 0.0;
      for (i64 k = d.row_start(r) + 1; k <= dmt_row_last(d, r); ++k) {
        const i64 c = d.columns(k);
        if (c > a && c <= a + levels) {
          if (la != 0 || d.values(k) != 1.0) return false;
          la = c - a;
        } else if (c > b && c <= b + levels) {
          if (lb != 0 || !std::isfinite(d.values(k))) return false;
          lb = c - b;
          x = d.values(k);
        }
      }
      if (la != lb) return false;
      if (la == 0) continue;
      if (pass == 0) {
        sum += x;
        ++count;
      } else {
        const double dev = x - sum / static_cast<double>(count);
        shift += dev;
        squares += dev * dev;
      }
    }
    if (count < 2) return false;
  }
  m = corrected_mean(sum, shift, squares, static_cast<double>(count));
  return true;
}

// The AI positions of a block's parameters (empty when one has none).
std::vector<i64> ai_positions(const Fit_state& s, i64 first, i64 count) {
  std::vector<i64> out;
  if (!s.pmap.allocated() || s.nvp < 1) return out;
  for (i64 q = first; q < first + count; ++q) {
    const i64 p = q >= 1 && q <= s.pmap.ubound2() ? s.pmap(1, q) : 0;
    if (p < 1 || p > s.nvp) return {};
    out.push_back(p);
  }
  return out;
}

// M (count x count, row-major) on the positions of a packed symmetric
// matrix of order n at `base`: A := M A M' on those rows and columns.
void map_packed(Array1<double>& a, i64 base, i64 n, const std::vector<i64>& pos, const std::vector<double>& M) {
  const std::size_t P = pos.size();
  if (P == 0 || !a.allocated() || a.size() < base + packed_size(n)) return;
  auto el = [&](i64 i, i64 j) -> double& { return a(base + (i >= j ? packed_lower(i, j) : packed_lower(j, i))); };
  // Rows of the block: (M A)(p, c) for every column c.
  std::vector<double> rows(P * static_cast<std::size_t>(n), 0.0);
  for (std::size_t p = 0; p < P; ++p)
    for (i64 c = 1; c <= n; ++c) {
      double v = 0.0;
      for (std::size_t q = 0; q < P; ++q) v += M[p * P + q] * el(pos[q], c);
      rows[p * static_cast<std::size_t>(n) + static_cast<std::size_t>(c - 1)] = v;
    }
  // The block itself: (M A M')(p, q) = sum_r (M A)(p, pos r) M(q, r).
  std::vector<double> block(P * P, 0.0);
  for (std::size_t p = 0; p < P; ++p)
    for (std::size_t q = 0; q < P; ++q)
      for (std::size_t r = 0; r < P; ++r)
        block[p * P + q] += rows[p * static_cast<std::size_t>(n) + static_cast<std::size_t>(pos[r] - 1)] * M[q * P + r];
  for (std::size_t p = 0; p < P; ++p)
    for (i64 c = 1; c <= n; ++c)
      if (std::find(pos.begin(), pos.end(), c) == pos.end()) el(pos[p], c) = rows[p * static_cast<std::size_t>(n) + static_cast<std::size_t>(c - 1)];
  for (std::size_t p = 0; p < P; ++p)
    for (std::size_t q = 0; q <= p; ++q) el(pos[p], pos[q]) = block[p * P + q];
}

// v := M v on the positions of a vector at `base`.
void map_vector(Array1<double>& v, i64 base, const std::vector<i64>& pos, const std::vector<double>& M) {
  const std::size_t P = pos.size();
  if (P == 0 || !v.allocated()) return;
  for (const i64 p : pos)
    if (base + p < v.lbound() || base + p > v.ubound()) return;
  std::vector<double> old(P);
  for (std::size_t q = 0; q < P; ++q) old[q] = v(base + pos[q]);
  for (std::size_t p = 0; p < P; ++p) {
    double x = 0.0;
    for (std::size_t q = 0; q < P; ++q) x += M[p * P + q] * old[q];
    v(base + pos[p]) = x;
  }
}

// The matrix of the linear map random_slope_to_given(v, m) on the block's
// parameters (row-major, P x P).
std::vector<double> slope_map(const Centred_random_slope& v, double m) {
  const i64 P = packed_size(v.order);
  std::vector<double> M(static_cast<std::size_t>(P * P), 0.0);
  Centred_random_slope unit = v;
  unit.first = 1;
  for (i64 q = 1; q <= P; ++q) {
    Array1<double> e = Array1<double>::sized(P, 0.0);
    e(q) = 1.0;
    random_slope_to_given(unit, m, e);
    for (i64 p = 1; p <= P; ++p) M[static_cast<std::size_t>((p - 1) * P + (q - 1))] = e(p);
  }
  return M;
}

std::vector<double> transposed(const std::vector<double>& M, std::size_t P) {
  std::vector<double> t(M.size());
  for (std::size_t p = 0; p < P; ++p)
    for (std::size_t q = 0; q < P; ++q) t[q * P + p] = M[p * P + q];
  return t;
}

}  // namespace

void random_slope_to_given(const Centred_random_slope& v, double m, Array1<double>& values) {
  const i64 k = v.order, i = v.i, j = v.j;
  if (k < 2 || i < 1 || j < 1 || i > k || j > k || i == j || v.first < 1 ||
      v.first + packed_size(k) - 1 > values.ubound())
    return;
  auto at = [&](i64 r, i64 c) -> double& { return values(v.first - 1 + (r >= c ? packed_lower(r, c) : packed_lower(c, r))); };
  std::vector<double> row_j(static_cast<std::size_t>(k + 1), 0.0);
  for (i64 c = 1; c <= k; ++c) row_j[static_cast<std::size_t>(c)] = at(j, c);
  const double gii = at(i, i), gij = at(i, j);
  for (i64 c = 1; c <= k; ++c)
    if (c != i) at(i, c) -= m * row_j[static_cast<std::size_t>(c)];
  at(i, i) = gii - 2.0 * m * gij + m * m * row_j[static_cast<std::size_t>(j)];
}

void random_slopes_to_given(const Covariate_centring& centring, Array1<double>& gammas) {
  for (const Centred_random_slope& v : centring.random_slopes) random_slope_to_given(v, v.mean, gammas);
}

void centre_random_slopes(const Core_data& core, bool normal_identity, Design_rows& rows,
                          Covariate_centring& centring) {
  Design_mtx& d = rows.rows;
  const i64 n = rows.n_rows;
  const Variance_structure_tables& vs = core.vstructs;
  const i64 nterm = core.terms.nfactp;
  const bool outliers = core.integer_options.size() >= aiopt_outlier &&
                        outlier_in_force(core.fit_state.settled, core.integer_options(aiopt_outlier)) >= 3;
  if (!normal_identity || n < 2 || vs.ntrt > 1 || core.impute > 0 || outliers || !d.row_start.allocated() ||
      d.row_start.size() != n || !vs.tyfact.allocated() || vs.tyfact.size() < nterm ||
      !core.layout.term_sizes.allocated() || core.layout.term_sizes.size() < nterm || !vs.struc.allocated())
    return;
  const Array1<i64> start = term_starts(core);
  for (i64 t = 1; t <= nterm; ++t) {
    // A block of k terms of L levels each: us(k) crossed with an identity
    // of order L, every parameter free.
    const i64 link = vs.tyfact(t);
    if (link < tyfact_structure_unit || link / tyfact_structure_unit != 2) continue;
    const i64 col = link % tyfact_structure_unit;
    if (col < 1 || col + 1 > vs.nstruc ||
        variance_class(vs.struc(struc_class, col)).elements != Class_elements::packed_lower ||
        !identity_class(vs.struc(struc_class, col + 1)) || vs.struc(struc_formed, col) != 1)
      continue;
    const i64 k = vs.struc(struc_order, col), L = vs.struc(struc_order, col + 1);
    const i64 first = vs.struc(struc_first, col);
    if (k < 2 || L < 2 || k > nterm - t + 1 || vs.struc(struc_nparam, col) != packed_size(k) || first < 1 ||
        first + packed_size(k) - 1 > vs.ngamma)
      continue;
    bool plain = true;
    const i64 n_params = packed_size(k);
    for (i64 r = 0; r < n_params; ++r) plain = plain && moves_freely(vs.gcon(first + r)) && vs.glink(first + r) == 0;
    for (i64 m = 0; m < k; ++m) plain = plain && core.layout.term_sizes(t + m) == L;
    if (!plain) continue;
    // The intercept: the block's first term whose every value is 1; each
    // other term far from zero is a slope to centre.
    for (i64 a = 1; a <= k; ++a) {
      bool found = false;
      std::vector<std::pair<i64, Mean_and_spread>> slopes;
      for (i64 b = 1; b <= k; ++b) {
        if (b == a) continue;
        Mean_and_spread m;
        if (!slope_beside_intercept(d, n, start(t + a - 1), start(t + b - 1), L, m)) continue;
        found = true;
        if (m.far_from_zero(random_slope_centring_ratio)) slopes.emplace_back(b, m);
      }
      if (!found) continue;
      for (const auto& [b, m] : slopes)
        centring.random_slopes.push_back({.intercept = start(t + a - 1), .slope = start(t + b - 1), .levels = L,
                                          .first = first, .order = k, .i = a, .j = b, .mean = m.mean});
      break;
    }
  }
  for (Centred_random_slope& v : centring.random_slopes) {
    for (i64 r = 1; r <= n; ++r)
      for (i64 k = d.row_start(r) + 1; k <= dmt_row_last(d, r); ++k)
        if (d.columns(k) > v.slope && d.columns(k) <= v.slope + v.levels) {
          v.values.push_back(d.values(k));
          d.values(k) -= v.mean;
        }
  }
}

void centre_offset_response(const Core_data& core, bool normal_identity, i64 dense_equations, Design_rows& rows,
                            Covariate_centring& centring) {
  Design_mtx& d = rows.rows;
  const i64 n = rows.n_rows;
  // The intercept: a constant term of one equation, the last of the dense
  // block (the first the elimination takes).
  const i64 e = dense_equations;
  const bool intercept = e >= 2 && std::any_of(centring.constant_terms.begin(), centring.constant_terms.end(),
                                               [e](const std::vector<i64>& t) { return t.size() == 1 && t[0] == e; });
  if (!normal_identity || !intercept || n < 2 || core.vstructs.ntrt > 1 || core.impute > 0 || core.screen > 0 ||
      (rows.offsets.allocated() && rows.offsets.size() > 0) || !d.row_start.allocated() || d.row_start.size() != n)
    return;
  // The mean, corrected by the deviations from it, and the spread.
  double sum = 0.0;
  for (i64 r = 1; r <= n; ++r) {
    const i64 first = d.row_start(r) + 1;
    if (first > dmt_row_last(d, r) || d.columns(first) != 1) return;
    const double y = d.values(first);
    if (y == emv_missing || !std::isfinite(y)) return;
    sum += y;
  }
  const double rows_n = static_cast<double>(n);
  double shift = 0.0, squares = 0.0;
  for (i64 r = 1; r <= n; ++r) {
    const double dev = d.values(d.row_start(r) + 1) - sum / rows_n;
    shift += dev;
    squares += dev * dev;
  }
  const Mean_and_spread response = corrected_mean(sum, shift, squares, rows_n);
  if (!response.far_from_zero()) return;
  const double mean = response.mean;
  centring.response_centre = mean;
  centring.response_dense = dense_equations;
  centring.response_term = equation_terms(core, core.layout.equation_count)(e);
  centring.response_values.reserve(static_cast<std::size_t>(n));
  for (i64 r = 1; r <= n; ++r) {
    double& y = d.values(d.row_start(r) + 1);
    centring.response_values.push_back(y);
    y -= mean;
  }
  // The prediction columns' coefficients of the intercept, while the rows
  // are as formed.
  const Fit_state& s = core.fit_state;
  if (s.pred_rows.allocated() && s.pred_rows.ubound() >= e)
    for (i64 p = e; p != 0 && s.pred_rows(p).key != 0; p = s.pred_rows(p).next)
      centring.response_predictions.emplace_back(s.pred_rows(p).key, s.pred_rows(p).value);
}

Covariate_centring centre_offset_covariates(const Core_data& core, Design_rows& rows) {
  Covariate_centring out;
  Design_mtx& d = rows.rows;
  const i64 n = rows.n_rows;
  const i64 neq = core.layout.equation_count;
  const i64 nterm = core.terms.nfactp;
  // Imputation rounds fit copies of the rows and average the solutions:
  // they are left as they are.
  const bool imputation = core.impute > 0;
  if (n < 2 || neq < 3 || !d.row_start.allocated() ||
      d.row_start.size() != n || !core.layout.term_sizes.allocated() || core.layout.term_sizes.size() < nterm ||
      !core.terms.gammas.allocated() || core.terms.gammas.size() < nterm)
    return out;
  const Array1<i64> term = equation_terms(core, neq);
  // Fixed terms may lie in the dense block or in the sparse part: the
  // solutions come back in equation order either way.
  auto fixed = [&](i64 e) { return term(e) >= 1 && core.terms.gammas(term(e)) == 0.0; };

  // Per fixed column: rows holding it (a second entry in a row marks it
  // repeated) and the sum of its values; per term: its entries, the rows
  // holding it, and whether every value is 1.
  Array1<i64> col_rows = Array1<i64>::sized(neq, 0), col_last = Array1<i64>::sized(neq, 0);
  Array1<double> col_sum = Array1<double>::sized(neq, 0.0);
  Array1<i64> repeated = Array1<i64>::sized(neq, 0);
  Array1<i64> term_entries = Array1<i64>::sized(std::max<i64>(nterm, 1), 0);
  Array1<i64> term_rows = Array1<i64>::sized(std::max<i64>(nterm, 1), 0);
  Array1<i64> term_last = Array1<i64>::sized(std::max<i64>(nterm, 1), 0);
  Array1<i64> not_ones = Array1<i64>::sized(std::max<i64>(nterm, 1), 0);
  for (i64 r = 1; r <= n; ++r) {
    for (i64 k = d.row_start(r) + 1; k <= dmt_row_last(d, r); ++k) {
      const i64 c = d.columns(k);
      if (c < 2 || c > neq || !fixed(c)) continue;
      const i64 t = term(c);
      if (col_last(c) == r) repeated(c) = 1;
      if (col_last(c) != r) ++col_rows(c);
      col_last(c) = r;
      col_sum(c) += d.values(k);
      ++term_entries(t);
      if (term_last(t) != r) ++term_rows(t);
      term_last(t) = r;
      if (d.values(k) != 1.0) not_ones(t) = 1;
    }
  }
  for (i64 t = 1; t <= nterm; ++t) {
    if (term_rows(t) != n || term_entries(t) != n || not_ones(t) != 0) continue;
    std::vector<i64> used;
    for (i64 e = 2; e <= neq; ++e)
      if (term(e) == t && col_rows(e) > 0) used.push_back(e);
    out.constant_terms.push_back(std::move(used));
  }

  // Second pass, over every fixed column at once: the deviations from the
  // plain mean, whose sum corrects that mean (values far from zero put it
  // off by many of their rounding units) and whose squares give the spread.
  Array1<double> shift = Array1<double>::sized(neq, 0.0), squares = Array1<double>::sized(neq, 0.0);
  for (i64 r = 1; r <= n; ++r) {
    for (i64 k = d.row_start(r) + 1; k <= dmt_row_last(d, r); ++k) {
      const i64 c = d.columns(k);
      if (c < 2 || c > neq || col_rows(c) < 1) continue;
      const double dev = d.values(k) - col_sum(c) / static_cast<double>(col_rows(c));
      shift(c) += dev;
      squares(c) += dev * dev;
    }
  }
  Array1<i64> slot = Array1<i64>::sized(neq, 0);  // position in out.centred + 1
  for (i64 c = 2; c <= neq; ++c) {
    if (!fixed(c) || core.layout.term_sizes(term(c)) != 1 || col_rows(c) < 2 || repeated(c) != 0) continue;
    const Mean_and_spread m = corrected_mean(col_sum(c), shift(c), squares(c), static_cast<double>(col_rows(c)));
    // A constant column is aliased with the constant whatever its value.
    if (!m.far_from_zero()) continue;
    Centred_covariate v{.column = c, .mean = m.mean, .spread = m.spread};
    if (imputation || out.constant_terms.empty() || col_rows(c) != n) {
      out.uncentred.push_back(std::move(v));
      continue;
    }
    v.values.reserve(static_cast<std::size_t>(n));
    out.centred.push_back(std::move(v));
    slot(c) = static_cast<i64>(out.centred.size());
  }
  if (out.centred.empty()) return out;
  for (i64 r = 1; r <= n; ++r) {
    for (i64 k = d.row_start(r) + 1; k <= dmt_row_last(d, r); ++k) {
      const i64 c = d.columns(k);
      if (c < 2 || c > neq || slot(c) == 0) continue;
      Centred_covariate& v = out.centred[static_cast<std::size_t>(slot(c) - 1)];
      v.values.push_back(d.values(k));
      d.values(k) -= v.mean;
    }
  }
  return out;
}

void restore_offset_covariates(Error_handler& errh, Core_data& core, Covariate_centring& centring) {
  Design_mtx& d = core.design_rows.rows;
  Fit_state& s = core.fit_state;
  const i64 n = core.design_rows.n_rows;
  auto singular = [&](i64 e) {
    return s.eqorder.allocated() && e >= 1 && e <= s.eqorder.ubound2() && s.eqorder(1, e) < 0;
  };
  const Array1<std::string> names = model_term_names(core);
  const Array1<i64> term = equation_terms(core, core.layout.equation_count);
  auto name_of = [&](i64 e) {
    const i64 t = e >= 1 && e <= term.size() ? term(e) : 0;
    return t >= 1 && t <= names.size() ? names(t) : "equation " + std::to_string(e);
  };
  // The constant column as the fit left it: the first term that makes it
  // up with none of its equations singular.
  const std::vector<i64>* constant = nullptr;
  for (const std::vector<i64>& t : centring.constant_terms) {
    if (std::none_of(t.begin(), t.end(), singular)) {
      constant = &t;
      break;
    }
  }
  const bool have_solutions = s.sol.allocated();
  const bool have_stats = s.solution_stats.allocated() && s.solution_stats.columns() >= 1;
  // The response as given, and the intercept of y rather than of y - c 1
  // (the covariates' map back below reads the intercept as the fit of y
  // left it, so it comes first).
  if (centring.response_centre != 0.0) {
    const double c = centring.response_centre;
    std::size_t i = 0;
    for (i64 r = 1; r <= n && i < centring.response_values.size(); ++r) {
      const i64 first = d.row_start(r) + 1;
      if (first <= dmt_row_last(d, r) && d.columns(first) == 1) d.values(first) = centring.response_values[i++];
    }
    const i64 e = centring.response_dense;
    if (!singular(e)) {
      restore_intercept_reduction(errh, s, e, e, centring.response_term, c);
      if (have_solutions && s.sol.size() >= e) s.sol(e) += c;
      if (have_stats && s.solution_stats.rows() >= e) s.solution_stats(e, 1) += c;
      if (s.pred_values.allocated() && s.pred_values(s.pred_values.lbound()) != prediction_unabsorbed)
        for (const auto& [key, value] : centring.response_predictions)
          if (key >= s.pred_values.lbound() && key <= s.pred_values.ubound()) s.pred_values(key) += c * value;
    }
  }
  // Random slopes: the rows as given, then u0 - m u1 for every level, and
  // G, the AI matrix, its inverse and the scores of the model as given.
  for (Centred_random_slope& v : centring.random_slopes) {
    std::size_t i = 0;
    for (i64 r = 1; r <= n; ++r)
      for (i64 k = d.row_start(r) + 1; k <= dmt_row_last(d, r); ++k)
        if (d.columns(k) > v.slope && d.columns(k) <= v.slope + v.levels && i < v.values.size())
          d.values(k) = v.values[i++];
    if (have_solutions && v.intercept + v.levels <= s.sol.size() && v.slope + v.levels <= s.sol.size())
      for (i64 l = 1; l <= v.levels; ++l) s.sol(v.intercept + l) -= v.mean * s.sol(v.slope + l);
    random_slope_to_given(v, v.mean, core.vstructs.gammas);
    if (s.previous.allocated()) random_slope_to_given(v, v.mean, s.previous);
    const std::vector<i64> pos = ai_positions(s, v.first, packed_size(v.order));
    if (pos.empty()) continue;
    // g = J g_c: the inverse AI takes J . J', the AI matrix and the scores
    // the inverse transpose.
    const std::vector<double> J = slope_map(v, v.mean);
    const std::vector<double> Jit = transposed(slope_map(v, -v.mean), pos.size());
    map_packed(s.ai, 0, s.nvp, pos, J);
    map_vector(s.ai, packed_size(s.nvp), pos, Jit);
    map_packed(s.ai_matrix, 0, s.nvp, pos, Jit);
    map_vector(s.scores, 0, pos, Jit);
  }
  for (Centred_covariate& v : centring.centred) {
    std::size_t i = 0;
    for (i64 r = 1; r <= n; ++r)
      for (i64 k = d.row_start(r) + 1; k <= dmt_row_last(d, r); ++k)
        if (d.columns(k) == v.column && i < v.values.size()) d.values(k) = v.values[i++];
    // The fit solved for a + b (x - m), with the constant column the sum of
    // the constant term's columns: each of them takes a - b m.
    const i64 b = v.column;
    if (!have_solutions || b > s.sol.size() || s.sol(b) == 0.0) continue;
    if (constant == nullptr) {
      eht_add(errh, Eht_add_args{.message = concat({"the solution of ", name_of(b), " is that of ", name_of(b),
                                                    " centred at its mean ", number(v.mean),
                                                    ": the constant of the model was found singular"}),
                                 .etype = etype_warning});
      continue;
    }
    for (const i64 a : *constant) {
      if (a <= s.sol.size()) s.sol(a) -= v.mean * s.sol(b);
      if (have_stats && std::max(a, b) <= s.solution_stats.rows())
        s.solution_stats(a, 1) -= v.mean * s.solution_stats(b, 1);
    }
  }
  // A constant column found singular beside a covariate far from zero is
  // the same failure seen from the other side (the covariate eliminated
  // first).
  const bool constant_singular = std::any_of(centring.constant_terms.begin(), centring.constant_terms.end(),
                                             [&](const std::vector<i64>& t) {
                                               return std::any_of(t.begin(), t.end(), singular);
                                             });
  for (const Centred_covariate& v : centring.uncentred) {
    if (!singular(v.column) && !constant_singular) continue;
    eht_add(errh, Eht_add_args{.message = concat({"covariate ", name_of(v.column), " or the constant of the model was found singular, but ",
                                                  name_of(v.column), " lies far from zero against its spread (mean ",
                                                  number(v.mean), ", standard deviation ", number(v.spread),
                                                  "): the singularity may come from rounding; centre ",
                                                  name_of(v.column), " (subtract its mean) and fit again"}),
                               .etype = etype_warning});
  }
  centring = {};
}

}  // namespace tarvex
