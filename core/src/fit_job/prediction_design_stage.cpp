// The prediction design stage (see the header).
#include "fit_job/prediction_design_stage.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "data/option_slots.hpp"
#include "fit_job/unbuilt_stages.hpp"
#include "equations/prediction_rows.hpp"
#include "predictions/g5vprd.hpp"

namespace tarvex {

// Has g5vprd form the prediction columns from the request tables and hands them to the iteration
// state, then offers a second step that rewrites those columns for centred covariates. A true
// result does not mean that columns exist: it also comes back when every statement has a negative
// status, when no column was formed or when AIOPT is too short, and predictions_requested is then
// left untouched. The centring step edits s.pred_rows in place, so it must run after the design
// has been moved there, and once only, since each run subtracts the means again.
bool prediction_design_stage(Error_handler& errh, Core_data& core, Aiwork_context& c) {
  Prediction_requests& r = core.predictions;
  bool kept = false;
  for (std::int64_t ip = 1; ip <= r.npstmt; ++ip) kept = kept || r.nptabl(npt_status, ip) >= 0;
  if (!kept) return true;
  Prediction_design d;
  g5vprd(errh,
         Prediction_design_inputs{.factors = core.factors,
                                  .terms = core.terms,
                                  .term_sizes = core.layout.term_sizes,
                                  .random = core.vstructs.tyfact,
                                  .column_summary = &core.fit_job.column_summary,
                                  .basis_register = &core.design_rows.basis_register,
                                  .known = &core.fit_job.known_matrices,
                                  .rows = &core.design_rows.rows,
                                  .n_rows = core.design_rows.n_rows,
                                  .neq = c.model.NEQ,
                                  .submodel = 0,
                                  .responses = std::max<std::int64_t>(core.fit_job.nresp, 1)},
         r, d);
  if (errh.terminate) return false;
  if (!d.unsupported.empty()) {
    report_unbuilt_stage(errh, "the prediction design stage (g5vprd) for " + d.unsupported);
    return false;
  }
  if (d.count < 1) return true;
  const Array1<std::int64_t>& aiopt = c.AIOPT;
  if (aiopt.size() < aiopt_pred_cov_length) return true;
  Fit_state& s = c.state;
  // Each column starts at the prediction_unabsorbed mark, so one that was not absorbed can be told
  // from a computed value. The variance array gets at least one element even when var_size is 0.
  if (!s.pred_values.try_allocate(1, d.count, prediction_unabsorbed) ||
      !s.pred_var.try_allocate(1, std::max<std::int64_t>(d.var_size, 1), 0.0)) {
    eht_add_alloc_fail(errh, d.var_size);
    return false;
  }
  s.pred_rows = std::move(d.rows);
  s.pred_used = d.used;
  s.pred_columns = std::move(d.columns);
  s.pred_count = d.count;
  s.pred_cov_length = d.var_size;
  c.predictions_requested = true;
  return true;
}

namespace {

// The keys and values of a sparse row as the merge of g5vprv takes them;
// false (the allocation failure reported) when they cannot be held.
bool sparse_row(Error_handler& errh, const std::vector<std::pair<std::int64_t, double>>& row,
                Array1<std::int64_t>& keys, Array1<double>& values) {
  const auto n = static_cast<std::int64_t>(row.size());
  if (!values.try_allocate(1, n, 0.0) || !keys.try_allocate(1, n, 0)) {
    eht_add_alloc_fail(errh, n);
    return false;
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    keys(i) = row[static_cast<std::size_t>(i - 1)].first;
    values(i) = row[static_cast<std::size_t>(i - 1)].second;
  }
  return true;
}

// A random slope about its covariate's mean m: a prediction a u0 + b u1 of
// the model as given is a u0c + (b - m a) u1 of the centred one, level by
// level.
void centre_random_slope_rows(Error_handler& errh, const Centred_random_slope& v, Fit_state& s) {
  std::int64_t no_free_chain = 0;
  for (std::int64_t l = 1; l <= v.levels; ++l) {
    const std::int64_t a = v.intercept + l, b = v.slope + l;
    // Both equation numbers rise with the level, so once one is past the last row head, the later
    // levels are too and the loop can end.
    if (a > s.pred_rows.ubound() || b > s.pred_rows.ubound()) return;
    std::vector<std::pair<std::int64_t, double>> row;
    // The row of an equation is a chain that starts at the element of the same number; key 0 marks
    // an empty row and next 0 the end. It is copied out first because the merge below writes to
    // the same storage.
    for (std::int64_t p = a; p != 0 && s.pred_rows(p).key != 0; p = s.pred_rows(p).next)
      row.emplace_back(s.pred_rows(p).key, s.pred_rows(p).value);
    if (row.empty()) continue;
    Array1<double> c;
    Array1<std::int64_t> keys;
    if (!sparse_row(errh, row, keys, c)) return;
    // Adds -m times the intercept row to the slope row. With m = 2, a column holding 1 on the
    // intercept and 5 on the slope ends with 5 - 2 = 3 on the slope.
    g5vprv(errh, s.pred_rows, s.pred_used, no_free_chain, b, -v.mean,
           Prediction_row_input{.c = c, .e = keys, .n = keys.size()});
    if (errh.terminate) return;
  }
}

}  // namespace

void centre_prediction_rows(Error_handler& errh, const Covariate_centring& centring, Fit_state& s) {
  if (s.pred_rows.allocated())
    for (const Centred_random_slope& v : centring.random_slopes) {
      centre_random_slope_rows(errh, v, s);
      if (errh.terminate) return;
    }
  if (centring.centred.empty() || centring.constant_terms.empty() || !s.pred_rows.allocated()) return;
  const std::vector<std::int64_t>& constant = centring.constant_terms.front();
  // The map gives each column once, in ascending order, however many of the constant term's
  // equations hold it.
  std::map<std::int64_t, double> sums;  // by column: the sum over the constant term's equations
  for (const std::int64_t e : constant) {
    if (e < 1 || e > s.pred_rows.ubound()) continue;
    for (std::int64_t p = e; p != 0 && s.pred_rows(p).key != 0; p = s.pred_rows(p).next)
      sums[s.pred_rows(p).key] += s.pred_rows(p).value;
  }
  if (sums.empty()) return;
  Array1<double> c;
  Array1<std::int64_t> keys;
  if (!sparse_row(errh, {sums.begin(), sums.end()}, keys, c)) return;
  std::int64_t no_free_chain = 0;
  for (const Centred_covariate& v : centring.centred) {
    if (v.column < 1 || v.column > s.pred_rows.ubound()) continue;
    // The same sums serve each covariate. A column with 0.5 on two constant equations sums to 1,
    // so with mean 3 a covariate entry of 10 becomes 10 - 3 = 7.
    g5vprv(errh, s.pred_rows, s.pred_used, no_free_chain, v.column, -v.mean,
           Prediction_row_input{.c = c, .e = keys, .n = keys.size()});
    if (errh.terminate) return;
  }
}

}  // namespace tarvex
