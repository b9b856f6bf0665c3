// Centring of covariates far from zero around a fit: see covariate_centring.hpp.
#include "fit_job/covariate_centring.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "equations/g5vemv.hpp"
#include "fit_job/iteration_model.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

i64 row_end(const Design_mtx& d, i64 r) { return r < d.row_start.size() ? d.row_start(r + 1) : d.nentries; }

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
  bool far_from_zero() const { return std::isfinite(mean) && spread != 0.0 && std::fabs(mean) > centring_ratio * spread; }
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

}  // namespace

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
    if (first > row_end(d, r) || d.columns(first) != 1) return;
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
    for (i64 k = d.row_start(r) + 1; k <= row_end(d, r); ++k) {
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
    for (i64 k = d.row_start(r) + 1; k <= row_end(d, r); ++k) {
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
    for (i64 k = d.row_start(r) + 1; k <= row_end(d, r); ++k) {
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
      if (first <= row_end(d, r) && d.columns(first) == 1) d.values(first) = centring.response_values[i++];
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
  for (Centred_covariate& v : centring.centred) {
    std::size_t i = 0;
    for (i64 r = 1; r <= n; ++r)
      for (i64 k = d.row_start(r) + 1; k <= row_end(d, r); ++k)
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
