// fit_services_stage: see fit_services_stage.hpp. The residual scale multiplies
// the library's C-inverse (formed for the parameters as ratios to it) into
// the inverse of the equations in the response's units; a fit whose scale
// is held at a value other than 1 has its equations in those units already.
// The leverages are the hat matrix's diagonal: x' C^-1 x over the residual
// variance in those units, times the record's weight where there is one;
// for a correlated residual, several traits or sections, the rows of R^-1
// that couple each design row with others.
#include "fit_job/fit_services_stage.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "data/option_slots.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "output_tables/output_table_type.hpp"
#include "reports/block_hat_values.hpp"
#include "reports/c_inverse_export.hpp"
#include "reports/regression_screen.hpp"
#include "text_output.hpp"
#include "string_utilities.hpp"
#include "fit_job/stage_views.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/residual_scale.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The scale of the exported inverse and of the leverages.
double residual_scale(const Core_data& core) {
  const Variance_structure_tables& vs = core.vstructs;
  const double sigma2 = core.fit_state.sigma2;
  if (vs.ntrt != 1 || vs.nsect != 1 || !vs.nrsect.allocated()) return sigma2;
  const i64 p = vs.nrsect(nrsect_variance, 1);
  const i64 first = vs.nrsect(nrsect_first_structure, 1) + 1;
  if (p < 1 || p > vs.ngamma || !residual_scale_known(vs, p) || vs.gammas(p) == 1.0) return sigma2;
  if (first < 1 || !vs.struc.allocated() || first > vs.struc.ubound2() || vs.struc(2, first) != 0) return sigma2;
  return 1.0;
}

// The constant column of the screened equations, as a list of equations.
const std::vector<i64>* constant_column(const Covariate_centring& centring, i64 u) {
  for (const std::vector<i64>& t : centring.constant_terms)
    if (!t.empty() && std::all_of(t.begin(), t.end(), [&](i64 e) { return e >= 2 && e <= u; })) return &t;
  return nullptr;
}

// The fit solved for a centred covariate x - m 1; the screen's subsets are
// of the covariates as given. With c the columns that make up the constant
// 1, the design as given is X T, T = I + m c e_x', so its equations are
// T' E T (the border, the right-hand sides X'y, taking T' alone). Only the
// dense equations are screened, so only covariates and a constant term
// among them are mapped.
bool as_given(const Covariate_centring& centring, i64 u, Array1<double>& equations) {
  const std::vector<i64>* constant = constant_column(centring, u);
  if (constant == nullptr || centring.centred.empty()) return false;
  // The whole symmetric matrix (row and column 1 the border), 0-based.
  const std::size_t n = static_cast<std::size_t>(u);
  std::vector<double> a(n * n, 0.0);
  for (i64 r = 1; r <= u; ++r)
    for (i64 c = 1; c <= r; ++c) {
      const double v = equations(packed_lower(r, c));
      a[static_cast<std::size_t>(r - 1) * n + static_cast<std::size_t>(c - 1)] = v;
      a[static_cast<std::size_t>(c - 1) * n + static_cast<std::size_t>(r - 1)] = v;
    }
  auto at = [&](i64 r, i64 c) -> double& {
    return a[static_cast<std::size_t>(r - 1) * n + static_cast<std::size_t>(c - 1)];
  };
  for (const Centred_covariate& x : centring.centred) {  // E T: columns
    if (x.column < 2 || x.column > u) continue;
    for (i64 r = 1; r <= u; ++r)
      for (const i64 e : *constant) at(r, x.column) += x.mean * at(r, e);
  }
  for (const Centred_covariate& x : centring.centred) {  // T' (E T): rows
    if (x.column < 2 || x.column > u) continue;
    for (i64 c = 1; c <= u; ++c)
      for (const i64 e : *constant) at(x.column, c) += x.mean * at(e, c);
  }
  for (i64 r = 1; r <= u; ++r)
    for (i64 c = 1; c <= r; ++c) equations(packed_lower(r, c)) = at(r, c);
  return true;
}


// The regression screen of the dense terms: their equations are recovered
// from the fit's inverse of the dense block (C = its generalised inverse,
// the right-hand sides C b from the estimates b), bordered by sigma^2.
void regression_screen_stage(Error_handler& errh, Core_data& core,
                             Output_table_store& store, const G5vitr_model& model,
                             const Covariate_centring& centring) {
  const Fit_state& s = core.fit_state;
  const i64 u = model.NEQD;
  if (u < 3 || s.cinv_dense.size() < packed_size(u) || s.sol.size() < u) return;
  // The terms that make up the dense equations.
  std::vector<i64> dense_terms;
  for (i64 t = 1, e = 2; t <= model.NFACT && e <= u; e += model.RLEVEL(t), ++t) dense_terms.push_back(t);
  const i64 nt = static_cast<i64>(dense_terms.size());
  Array1<double> g = Array1<double>::sized(packed_size(u - 1), 0.0);
  for (i64 r = 2; r <= u; ++r)
    for (i64 c = 2; c <= r; ++c) g(packed_lower(r - 1, c - 1)) = s.cinv_dense(packed_lower(r, c));
  {
    Array1<i64> perm, order;
    i64 mode = g5vsmi_mode_full, n = u - 1, nneg = 0;
    double logdet = 0.0;
    g5vsmi(errh, {.a = g, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = n, .nneg = nneg});
    if (errh.terminate) return;
  }
  Array1<double> equations = Array1<double>::sized(packed_size(u), 0.0);
  equations(1) = s.sigma2;
  for (i64 r = 2; r <= u; ++r) {
    double rhs = 0.0;
    for (i64 c = 2; c <= u; ++c) {
      const double v = r - 1 >= c - 1 ? g(packed_lower(r - 1, c - 1)) : g(packed_lower(c - 1, r - 1));
      rhs += v * s.sol(c);
      if (c <= r) equations(packed_lower(r, c)) = v;
    }
    equations(packed_lower(r, 1)) = rhs;
  }
  Array1<double> given = equations;
  const bool centred = as_given(centring, u, given);
  Array1<i64> terms = Array1<i64>::sized(std::max<i64>(nt, 1), 0), df = terms, sizes = terms, flags = terms;
  for (i64 k = 1; k <= nt; ++k) {
    const i64 t = dense_terms[static_cast<std::size_t>(k - 1)];
    terms(k) = t;
    df(k) = t <= s.termdf.size() ? s.termdf(t) : model.RLEVEL(t);
    sizes(k) = model.RLEVEL(t);
    const i64 f = t <= core.terms.neword.size() ? core.terms.neword(t) : 0;
    flags(k) = f >= 1 && f <= core.factors.inter.ubound2() && core.factors.inter(inter_code, f) > 0 ? 1 : 0;
  }
  // Each term's part in the centring: the equations it spans.
  Array1<i64> roles = Array1<i64>::sized(std::max<i64>(nt, 1), 0);
  if (centred) {
    const std::vector<i64>& constant = *constant_column(centring, u);
    for (i64 k = 1, e = 2; k <= nt; e += sizes(k), ++k) {
      const i64 last = e + sizes(k) - 1;
      if (std::all_of(constant.begin(), constant.end(), [&](i64 q) { return q >= e && q <= last; }))
        roles(k) = screen_role_constant;
      for (const Centred_covariate& x : centring.centred)
        if (x.column >= e && x.column <= last) roles(k) = screen_role_centred;
    }
  }
  i64 id = 0;
  otst_register_table(store, errh, id);
  if (errh.terminate || id == 0) return;
  Output_table& table = store.table(id);
  aiscrn(errh, table,
         {.equations = &equations, .u = u, .d = s.nu, .terms = &terms, .df = &df, .sizes = &sizes,
          .flags = &flags, .min_size = std::max<i64>(core.screen, 1), .max_size = nt,
          .as_given = centred ? &given : nullptr, .roles = centred ? &roles : nullptr});
  // The listing shows the table after the brief listing (report_listing_stage).
}

}  // namespace

void fit_services_stage(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                     const G5vitr_model& model, const Covariate_centring& centring) {
  Frame frame(errh, "FIT_SERVICES_STAGE");
  Fit_state& s = core.fit_state;
  s.leverage_scale = 0.0;
  s.leverage_blocks = false;
  if (!s.cinv_last.allocated() || s.cinv_last.ubound() != model.NEQ || !s.cinv_dense.allocated() ||
      !s.eqorder.allocated())
    return;
  const Cinv_view inverse{.xsmd = &s.cinv_dense, .rows = &s.cinv_rows, .last = &s.cinv_last, .NEQD = model.NEQD,
                          .NEQ = model.NEQ};
  const double scale = residual_scale(core);
  // x' C^-1 x of the equations in the response's units, over the residual
  // variance: the diagonal of the hat matrix W C^-1 W' R^-1 (scaling it by
  // the residual variance would give the fitted values' variances instead).
  const double hat_scale = core.fit_state.sigma2 > 0.0 ? scale / core.fit_state.sigma2 : 1.0;

  if (core.cinv != 0) {
    // The option names a factor; its term is the one built from it.
    i64 t = core.cinv;
    if (t >= 1) {
      t = 0;
      for (i64 u = 1; u <= model.NFACT && u <= core.terms.neword.size(); ++u)
        if (core.terms.neword(u) == core.cinv) t = u;
      if (t == 0) return;
    }
    const bool named = t >= 1;
    i64 first = 2;
    for (i64 u = 1; named && u < t; ++u) first += model.RLEVEL(u);
    const std::string name = named ? std::string(without_trailing_blanks(model.term_names(t))) : std::string();
    if (named && first <= model.NEQD) {
      eht_add(errh, {.message = "the term " + name + " is not in the sparse model, so unable to output the associated"
                                " part of C-Inverse",
                     .etype = etype_notice});
    } else if (named || t == cinv_all_random_terms) {
      if (comm.output_to_file)
        eht_add(errh, {.message = (named ? name : std::string("all random terms")) +
                                  " portion of C-Inverse written to file",
                       .etype = etype_note});
      aircinv(errh, store,
              {.write_file = comm.output_to_file, .inverse = &inverse, .nfact = model.NFACT,
               .term_sizes = &model.RLEVEL, .term = t, .scale = scale, .file_root = restart_output_base(core),
               .term_names = &model.term_names, .excluded = nullptr, .renumber = false});
      if (errh.terminate) return;
    }
  }

  // A singular equation (negative ordering mark) adds nothing to a leverage.
  Array1<i64> pivot = Array1<i64>::sized(std::max<i64>(model.NEQ, 1), 1);
  for (i64 e = 1; e <= model.NEQ && e <= s.eqorder.ubound2(); ++e) pivot(e) = s.eqorder(1, e) < 0 ? 0 : 1;
  const Design_mtx& d = model.design;
  if (core.screen > 0) {
    regression_screen_stage(errh, core, store, model, centring);
    if (errh.terminate) return;
  }

  const i64 q = core.vstructs.weights_position;
  const Array1<double>* weights = nullptr;
  if (q >= 1 && q <= model.known.mused) {
    const Ainv_mtx& w = model.known.m(q);
    if (w.storage_type == storage_diagonal && w.ainv.allocated() && w.ainv.size() >= model.n_records)
      weights = &w.ainv;
  }
  // A correlated residual (its R^-1 rows served from its structures)
  // couples each record with its neighbours, and the traits of a record or
  // residual sections of their own variances weight the rows apart:
  // x' C^-1 x times one scale is the hat diagonal in neither, and airhat
  // only checks the rows and marks the missing.
  const Variance_structure_tables& vs = core.vstructs;
  const Block_hat_args rows{.n_rows = model.n_records, .values = &d.values, .columns = &d.columns,
                            .row_start = &d.row_start, .pivot = &pivot, .inverse = &inverse, .structures = &vs,
                            .weights = weights, .evaluation = &core.vsf, .known = &model.known};
  Array1<double> formed;
  const bool correlated = served_hat_values(rows, leverage_missing, formed);
  const bool blocks = !correlated && (vs.ntrt > 1 || vs.nsect > 1) && block_hat_values(rows, leverage_missing, formed);
  airhat(errh, {.n_records = model.n_records, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                .pivot = &pivot, .inverse = &inverse, .scale = hat_scale,
                .threads = fit_thread_count(core),
                .form = !correlated && !blocks, .leverage = &s.leverages,
                .missing = &s.leverage_missing_marks});
  if (errh.terminate) return;
  if (correlated || blocks) {
    for (i64 r = 1; r <= model.n_records && r <= s.leverages.size(); ++r) {
      if (s.leverage_missing_marks(r) != 0.0) continue;
      s.leverages(r) = formed(r);
      // Every trait of a record with a missing response goes without.
      if (formed(r) == leverage_missing) s.leverage_missing_marks(r) = leverage_missing;
    }
    // Formed with the rows of R^-1 as the equations took them: over the
    // section's scale.
    if (correlated && s.inverse_formed) s.leverage_scale = 1.0 / vs.gammas(vs.nrsect(nrsect_variance, 1));
    s.leverage_blocks = blocks && s.inverse_formed;
    return;
  }
  // A weighted record's residual variance is sigma^2 / w: R^-1 carries the
  // weight, so the hat diagonal is w x' C^-1 x / sigma^2.
  if (weights != nullptr)
    for (i64 r = 1; r <= model.n_records && r <= s.leverages.size(); ++r)
      if (s.leverage_missing_marks(r) == 0.0) s.leverages(r) *= (*weights)(r);
  // The stored rows hold the inverse of the equations as the model gives
  // them, folded factor-analytic equations included (their rows were
  // expanded from the factors' after the inverse was formed).
  if (s.inverse_formed) s.leverage_scale = hat_scale;
}

}  // namespace tarvex
