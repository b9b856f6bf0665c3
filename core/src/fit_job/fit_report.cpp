// The end-of-fit report of solutions and fitted values: see fit_report.hpp.
#include "fit_job/fit_report.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "text_output.hpp"
#include "data/option_slots.hpp"
#include "equations/g5vwvi.hpp"
#include "fit_job/iteration_model.hpp"
#include "iteration/glmm/aiquad.hpp"
#include "iteration/aiwork.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/block_hat_values.hpp"
#include "reports/c_inverse_export.hpp"
#include "reports/factor_matrix_report.hpp"
#include "reports/new_aidrst.hpp"
#include "reports/solution_labels.hpp"
#include "reports/solution_table.hpp"
#include "reports/tabulation.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;


bool singular(const Fit_state& s, i64 e) {
  return s.eqorder.allocated() && e >= 1 && e <= s.eqorder.ubound2() && s.eqorder(1, e) < 0;
}

// C-inverse of the last iteration in assembly order, read through Cinv_view:
// the rows the iteration copied out of the factor when they are still those
// (no equations were folded into them since), else a copy made here. On a
// large model the copy is the size of the factor again, and it would be
// made while everything else of the fit is still held.
struct Inverse_rows {
  Sparse_mtx_llist own_rows;
  Array1<i64> own_last;
  const Sparse_mtx_llist* rows = &own_rows;
  const Array1<i64>* last = &own_last;
  bool ok = false;

  Inverse_rows() = default;
  Inverse_rows(const Inverse_rows&) = delete;
  Inverse_rows& operator=(const Inverse_rows&) = delete;
};

// Whether the fit state's rows of C-inverse are the copy of its factor that
// the last iteration made.
bool kept_rows_current(const Fit_state& s, i64 neq) {
  return !s.zero_specific && s.cinv_rows.kind == sm_compressed_reverse && s.cinv_rows.IX.allocated() &&
         s.cinv_rows.X.allocated() && s.cinv_last.allocated() && s.cinv_last.lbound() == 0 &&
         s.cinv_last.ubound() == neq && s.cinv_rows.LX == s.cinv_last(neq) && s.cinv_rows.LX <= s.cinv_rows.SIZE;
}

void inverse_rows(const Core_data& core, Inverse_rows& out) {
  const Fit_state& s = core.fit_state;
  const i64 neq = core.layout.equation_count;
  const i64 neqd = std::max<i64>(core.layout.dense_end, 1);
  if (!s.inverse_formed || neq < 1 || !s.xsmd.allocated() || s.xsmd.size() < neqd * (neqd + 1) / 2 ||
      !s.eqorder.allocated() || s.eqorder.ubound2() < neq)
    return;
  if (neq > neqd) {
    if (kept_rows_current(s, neq)) {
      out.rows = &s.cinv_rows;
      out.last = &s.cinv_last;
      out.ok = true;
      return;
    }
    if (!s.coltop.allocated() || s.coltop.ubound() < neq || !s.factor.IX.allocated()) return;
    // A failure here is ours, not the host's: the report goes without
    // standard errors rather than stopping a finished fit.
    Error_handler local;
    g5vwvi(local, G5vwvi_args{.factor = &s.factor, .NEQD = neqd, .NEQ = neq, .eqorder = &s.eqorder,
                              .coltop = &s.coltop, .cinv = &out.own_rows, .last = &out.own_last});
    if (local.terminate || local.count > 0) return;
  } else {
    out.own_last = Array1<i64>::sized(neq + 1, 0);
  }
  out.rows = &out.own_rows;
  out.last = &out.own_last;
  out.ok = true;
}

// Prints a table into its report file; a file that cannot be opened is an
// error that names it.
void print_report_file(Error_handler& errh, const Output_table& table, const std::string& file) {
  std::int32_t unit = -1;
  if (fu_open_new_unit(unit, {.file = file, .status = "replace", .action = "write"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file + " for output", .etype = etype_error,
                   .terminate = true});
    return;
  }
  ott_pretty_print(table, errh, standard_text_output(), {.unit = unit});
  fu_close(unit);
}

// Equations folded into the factors' (a specific variance of 0) have no
// rows in the factor's own inverse; the services' rows were expanded from
// the factors' after the inverse was formed. Empty where there are none.
std::optional<Cinv_view> expanded_view(const Fit_state& s, i64 neq, i64 neqd) {
  const bool expanded_rows = s.zero_specific && s.cinv_last.allocated() && s.cinv_last.ubound() == neq &&
                             s.cinv_dense.allocated() && s.cinv_dense.size() >= neqd * (neqd + 1) / 2;
  if (!expanded_rows) return std::nullopt;
  return Cinv_view{.xsmd = &s.cinv_dense, .rows = &s.cinv_rows, .last = &s.cinv_last, .NEQD = neqd, .NEQ = neq};
}

}  // namespace

std::string report_file_name(std::string_view root, std::string_view ext, i64 form) {
  std::string base(without_trailing_blanks(root));
  const std::string ending = concat({".", ext});
  if (base.size() > ending.size() && base.compare(base.size() - ending.size(), ending.size(), ending) == 0)
    base.resize(base.size() - ending.size());
  if (form <= 0) return base + ending;
  const char* kind = form == 1 ? ".txt" : form == 3 ? ".tex" : ".csv";
  return base + "_" + std::string(ext) + kind;
}

bool c_inverse_block(const Core_data& core, std::int64_t first, std::int64_t n, Array2<double>& block) {
  const i64 neq = core.layout.equation_count;
  if (n < 1 || first < 1 || first + n > neq) return false;
  const std::function<double(i64, i64)> c = c_inverse_elements(core);
  if (!c) return false;
  if (!block.try_allocate(1, n, 1, n, 0.0)) return false;
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = j; i <= n; ++i) {
      const double v = c(first + i, first + j);
      block(i, j) = v;
      block(j, i) = v;
    }
  return true;
}

std::function<double(i64, i64)> c_inverse_elements(const Core_data& core) {
  const Fit_state& s = core.fit_state;
  const i64 neq = core.layout.equation_count;
  const i64 neqd = std::max<i64>(core.layout.dense_end, 1);
  if (s.zero_specific) {
    // Equations folded into the factors' (a specific variance of 0) have no
    // rows in the factor's own inverse. The services' rows hold them where
    // the pattern stores them; any other element of a folded equation (with
    // another environment's effect of the same level, say) is the
    // combination of the kept equations' entries it stands for, which the
    // pattern does store.
    const std::optional<Cinv_view> expanded = expanded_view(s, neq, neqd);
    if (!expanded || !core.vstructs.gammas.allocated()) return {};
    auto ex = std::make_shared<const Xfa_expander>(s.xfa_folds, core.vstructs.gammas, neq);
    return [ex, c = *expanded, &s, neq, a = Xfa_expansion{}, b = Xfa_expansion{}](i64 i, i64 j) mutable {
      if (i < 1 || j < 1 || i > neq || j > neq || singular(s, i) || singular(s, j)) return 0.0;
      if (!ex->removed(i) && !ex->removed(j)) return c.at(i, j);
      ex->expand(i, a);
      ex->expand(j, b);
      return xfa_combined(c, a, b);
    };
  }
  auto inv = std::make_shared<Inverse_rows>();
  inverse_rows(core, *inv);
  if (!inv->ok) return {};
  const Cinv_view c{.xsmd = &s.xsmd, .rows = inv->rows, .last = inv->last, .NEQD = neqd, .NEQ = neq};
  return [inv, c, &s, neq](i64 i, i64 j) {
    if (i < 1 || j < 1 || i > neq || j > neq || singular(s, i) || singular(s, j)) return 0.0;
    return c.at(i, j);
  };
}

Fit_report_inverse fit_report_inverse(const Core_data& core, const Covariate_centring& centring) {
  Fit_report_inverse out;
  const Fit_state& s = core.fit_state;
  const i64 neq = core.layout.equation_count;
  const i64 neqd = std::max<i64>(core.layout.dense_end, 1);
  // With equations folded into the factors' the services' expanded rows
  // serve every equation (those of the others are the factor's own, as the
  // selected inverse left them), and no copy of the factor's is made.
  const std::optional<Cinv_view> expanded = s.inverse_formed ? expanded_view(s, neq, neqd) : std::nullopt;
  Inverse_rows inv;
  if (!expanded) {
    inverse_rows(core, inv);
    if (!inv.ok) return out;
  }
  const Cinv_view c =
      expanded ? *expanded : Cinv_view{.xsmd = &s.xsmd, .rows = inv.rows, .last = inv.last, .NEQD = neqd, .NEQ = neq};
  auto at = [&](i64 i, i64 j) {
    return (singular(s, i) || singular(s, j)) ? 0.0 : c.at(i, j);
  };
  out.pev = Array1<double>::sized(neq, 0.0);
  for (i64 e = 2; e <= neq; ++e) out.pev(e) = at(e, e);
  // The inverse the leverages read; none for folded equations without
  // expanded rows.
  const Cinv_view* hat_inverse = !s.zero_specific || expanded ? &c : nullptr;
  // Centred covariates: the constant of the model as given is a - sum m_b b,
  // so its variance takes the covariances of a with the slopes.
  const std::vector<i64>* constant = nullptr;
  for (const std::vector<i64>& t : centring.constant_terms)
    if (std::none_of(t.begin(), t.end(), [&](i64 e) { return singular(s, e); })) {
      constant = &t;
      break;
    }
  if (constant != nullptr && !centring.centred.empty()) {
    for (const i64 a : *constant) {
      if (a < 2 || a > neq) continue;
      double v = at(a, a);
      for (const Centred_covariate& x : centring.centred) {
        if (x.column < 2 || x.column > neq) continue;
        v -= 2.0 * x.mean * at(a, x.column);
        for (const Centred_covariate& z : centring.centred)
          if (z.column >= 2 && z.column <= neq) v += x.mean * z.mean * at(x.column, z.column);
      }
      out.pev(a) = v;
    }
  }
  // Random slopes fitted about their covariate's mean: the intercept of the
  // model as given is u0 - m u1.
  for (const Centred_random_slope& v : centring.random_slopes)
    for (i64 l = 1; l <= v.levels; ++l) {
      const i64 a = v.intercept + l, b = v.slope + l;
      if (a < 2 || b < 2 || a > neq || b > neq) continue;
      out.pev(a) = at(a, a) - 2.0 * v.mean * at(a, b) + v.mean * v.mean * at(b, b);
    }
  // Leverages of a single residual section of one trait: R is r / w_j on
  // row j, or the rows of a correlated structure.
  const Variance_structure_tables& vs = core.vstructs;
  const Design_rows& dr = core.design_rows;
  const Design_mtx& d = dr.rows;
  const i64 n = dr.n_rows;
  out.leverage = Array1<double>::sized(std::max<i64>(n, 1), r_missing);
  const i64 scale = vs.nsect == 1 && vs.nrsect.allocated() ? vs.nrsect(nrsect_variance, 1) : 0;
  if (vs.ntrt <= 1 && vs.nsect == 1 && scale >= 1 && scale <= vs.gammas.ubound() && vs.gammas(scale) > 0.0 &&
      d.row_start.allocated() && d.row_start.size() >= n) {
    const double r = vs.gammas(scale);
    const Ainv_mtx* weights = nullptr;
    const i64 q = core.vstructs.weights_position;
    const Ainv_mtxs& known = core.fit_job.known_matrices;
    if (q >= 1 && q <= known.m.ubound() && known.m(q).storage_type == storage_diagonal &&
        known.m(q).ainv.size() >= n)
      weights = &known.m(q);
    if (s.leverage_scale == 1.0 / r && s.leverages.allocated() && s.leverages.size() == n &&
        s.leverage_missing_marks.size() == n) {
      // The services after the fit formed these from the same inverse, scale
      // and weights: x' C^-1 x is the costly part of the report.
      for (i64 j = 1; j <= n; ++j)
        if (s.leverage_missing_marks(j) == 0.0 && s.leverages(j) != leverage_missing)
          out.leverage(j) = s.leverages(j);
    } else if (hat_inverse != nullptr) {
      Array1<i64> pivot = Array1<i64>::sized(std::max<i64>(neq, 1), 1);
      for (i64 e = 1; e <= neq; ++e) pivot(e) = singular(s, e) ? 0 : 1;
      Array1<double> h, missing;
      if (served_hat_values({.n_rows = n, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                             .pivot = &pivot, .inverse = hat_inverse, .structures = &vs,
                             .weights = weights != nullptr ? &weights->ainv : nullptr, .evaluation = &core.vsf,
                             .known = &known},
                            r_missing, h)) {
        for (i64 j = 1; j <= n; ++j) out.leverage(j) = h(j);
      } else {
        // x' C^-1 x / r by the leverage service, then the record's weight.
        Error_handler local;
        airhat(local, {.n_records = n, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                       .pivot = &pivot, .inverse = hat_inverse, .scale = 1.0 / r, .leverage = &h,
                       .missing = &missing});
        if (!local.terminate && h.size() >= n)
          for (i64 j = 1; j <= n; ++j)
            if (missing(j) == 0.0 && h(j) != leverage_missing)
              out.leverage(j) = h(j) * (weights != nullptr ? weights->ainv(j) : 1.0);
      }
    }
  } else if (hat_inverse != nullptr && s.leverage_blocks && s.leverages.allocated() && s.leverages.size() == n &&
             s.leverage_missing_marks.size() == n) {
    // Several traits or sections, their block hat values formed by the
    // services after the fit from the same inverse.
    for (i64 j = 1; j <= n; ++j)
      if (s.leverage_missing_marks(j) == 0.0 && s.leverages(j) != leverage_missing) out.leverage(j) = s.leverages(j);
  } else if (hat_inverse != nullptr && d.row_start.allocated() && d.row_start.size() >= n) {
    // Several traits or sections: R is block-diagonal by record and section.
    Array1<i64> pivot = Array1<i64>::sized(std::max<i64>(neq, 1), 1);
    for (i64 e = 1; e <= neq; ++e) pivot(e) = singular(s, e) ? 0 : 1;
    const i64 q = core.vstructs.weights_position;
    const Ainv_mtxs& known = core.fit_job.known_matrices;
    const bool weighted = q >= 1 && q <= known.m.ubound() && known.m(q).storage_type == storage_diagonal &&
                          known.m(q).ainv.size() >= n;
    Array1<double> h;
    if (block_hat_values({.n_rows = n, .values = &d.values, .columns = &d.columns, .row_start = &d.row_start,
                          .pivot = &pivot, .inverse = hat_inverse, .structures = &vs,
                          .weights = weighted ? &known.m(q).ainv : nullptr},
                         r_missing, h))
      for (i64 j = 1; j <= n; ++j) out.leverage(j) = h(j);
  }
  out.available = true;
  return out;
}

void new_aidrpt(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                const Fit_report_args& a) {
  Frame frame(errh, "AIDRPT");
  const Fit_state& s = core.fit_state;
  const i64 neq = core.layout.equation_count;
  if (!s.sol.allocated() || s.sol.size() < neq || neq < 1) return;
  const bool converged = a.status.starts_with(status_converged);
  const std::string early = "the fit did not converge (" + std::string(without_trailing_blanks(a.status)) +
                            "): these values are those of its last iteration";

  // Standard errors: square roots of the prediction-error variances; a
  // value at or below 0 (a singular equation) stays as it is.
  Array1<double> se = Array1<double>::sized(neq, r_missing);
  const double se_scale = a.inverse.available ? a.se_scale : 1.0;
  if (a.inverse.available)
    for (i64 e = 1; e <= neq; ++e) {
      const double v = a.inverse.pev(e);
      se(e) = v > 0.0 ? std::sqrt(v) : v;
    }
  // Variances given as they stand are divided by the table's scale, which
  // multiplies every standard error.
  if (a.variance != nullptr && se_scale > 0.0)
    for (i64 e = 1; e <= neq && e <= a.variance->ubound(); ++e)
      if ((*a.variance)(e) > 0.0) se(e) = std::sqrt((*a.variance)(e)) / se_scale;

  // Solutions.
  if (core.slnform >= 0) {
    const Array1<std::string> names = model_term_names(core);
    const Level_name_tables levels{core.factors, core.fit_job.known_matrices, core.level_labels,
                                   core.data_fields.fldfac, core.sorted_labels, &core.identifiers};
    const Factor_tables& ft = core.factors;
    Term_level_labels labels{.levels = levels, .basis_register = &core.design_rows.basis_register,
                             .interaction_symbol = std::string(without_trailing_blanks(comm.interaction_symbol))};
    // The levels of the factor over the responses are the responses.
    const Array1<i64>& responses = core.fit_job.response_list;
    for (i64 v = 1; responses.allocated() && v <= std::min<i64>(core.fit_job.nresp, responses.size()); ++v) {
      const i64 r = responses(v);
      labels.responses.push_back(r >= 1 && r <= ft.facnam.a.ubound()
                                     ? std::string(without_surrounding_blanks(ft.facnam.a(r)))
                                     : std::to_string(v));
    }
    std::vector<Solution_block> blocks;
    const Variance_structure_tables& vs = core.vstructs;
    auto valid_factor = [](const Factor_tables& t, i64 f) {
      return f >= 1 && f <= t.nfact && t.inter.allocated() && f <= t.inter.ubound2() && f <= t.flevel.ubound();
    };
    for (i64 t = 1; t <= core.terms.nfactp && t <= core.layout.term_sizes.size(); ++t) {
      const i64 f = t <= core.terms.neword.size() ? core.terms.neword(t) : 0;
      // A variance model on a factor (code -40, the factor in entry 3)
      // reports as that factor: iexp(fac(x, y)) is a fac() term on a
      // spatial structure.
      i64 base = f;
      for (int depth = 0; depth < 4 && valid_factor(ft, base) && ft.inter(inter_code, base) == fcode_variance_model &&
                          valid_factor(ft, ft.inter(inter_wrapped, base));
           ++depth)
        base = ft.inter(inter_wrapped, base);
      const bool known_factor = valid_factor(ft, base);
      const i64 cls = known_factor ? ft.inter(inter_code, base) : 0,
                second = known_factor ? ft.inter(inter_link, base) : 0;
      blocks.push_back(Solution_block{
          .name = t <= names.size() ? names(t) : std::string(),
          .size = core.layout.term_sizes(t),
          // Only a term outside the fit keeps its submodel: the table lists
          // the fitted effects (those of the fit's submodel 0).
          .submodel = term_outside_fit(core, t) ? core.terms.submds(t) : 0,
          .term_class = cls,
          .second_code = second,
          .structure_code = vs.tyfact.allocated() && t <= vs.tyfact.ubound() ? vs.tyfact(t) : 0,
          .columns = cls >= 1 && valid_factor(ft, cls) ? ft.flevel(cls) : 1,
          .level_label = [&labels, f](i64 level) { return term_level_label(labels, f, level); }});
    }
    Array2<double> soln = Array2<double>::sized(neq, 1, 0.0);
    for (i64 e = 1; e <= neq; ++e) soln(e, 1) = s.sol(e);
    i64 id = 0;
    otst_register_table(store, errh, id);
    if (errh.terminate || id == 0) return;
    Output_table& table = store.table(id);
    const Solution_side_reports side{.vs = vs, .known = core.fit_job.known_matrices,
                                     .parameter_scale = factor_report_scale(vs, s.sigma2), .unit = unit_res,
                                     .basis_register = &core.design_rows.basis_register};
    l_aidrpt_slnform_dump(errh, comm,
                          {.blocks = blocks, .soln = soln, .columns = 1, .first_equation = 2, .se = se,
                           .se_scale = se_scale, .current_submodel = 0,
                           .all_submodels = false, .side = &side},
                          table);
    if (errh.terminate) return;
    if (!converged) ott_add_footnote(table, errh, early);
    if (!a.inverse.available)
      ott_add_footnote(table, errh, "standard errors are missing: the last iteration formed no inverse");
    if (errh.terminate) return;
    if (comm.output_to_file) print_report_file(errh, table, report_file_name(a.file_root, "sln", core.slnform));
    if (errh.terminate) return;
  }

  // Fitted values.
  const Design_rows& dr = core.design_rows;
  const Design_mtx& d = dr.rows;
  const Glm_fit* g = a.glm;
  // A quadrature fit: one row per data record (its group rows carry second
  // moments, not records), fitted at the random effects' posterior mean
  // under the rule, from the observed responses; the working model's
  // residual statistics are not the fit's.
  const Quadrature_setup* quadrature = g != nullptr && g->started ? g->quadrature : nullptr;
  Array1<double> quadrature_working, quadrature_linear;
  if (quadrature != nullptr && !aiquad_fitted(errh, *g, s.sol, neq, quadrature_working, quadrature_linear)) return;
  const i64 n = quadrature != nullptr ? quadrature->data_records : dr.n_rows;
  if (n < 0 || !s.residuals.allocated() || s.residuals.size() < n || !d.row_start.allocated() ||
      d.row_start.size() < n)
    return;
  // One position per record read in a fit of one trait (a record dropped
  // at reading or from the design shows as missing), else one per design row.
  const Fit_job_state& job = core.fit_job;
  const i64 stored = job.records_stored;
  const bool by_record = core.vstructs.ntrt <= 1 && dr.row_records.allocated() && dr.row_records.size() >= n &&
                         stored >= n && static_cast<i64>(job.stored_from.size()) == stored &&
                         job.records_read >= stored;
  const i64 positions = by_record ? job.records_read : n;
  Array1<i64> row_of = Array1<i64>::sized(std::max<i64>(positions, 1), 0);
  for (i64 k = 1; k <= n; ++k) {
    const i64 r = by_record ? dr.row_records(k) : k;
    const i64 p = by_record && r >= 1 && r <= stored ? job.stored_from[static_cast<std::size_t>(r - 1)] : r;
    if (p >= 1 && p <= positions) row_of(p) = k;
  }
  // R^-1 e and its variance when the residual pass of the last iteration left them.
  const bool stats = quadrature == nullptr && s.record_stats.allocated() && s.record_stats.rows() >= n &&
                     s.record_stats.columns() >= 3 && n >= 1 && s.record_stats(1, 3) != r_missing;
  const i64 columns = stats ? 3 : 1;
  Array1<i64> record = Array1<i64>::sized(std::max<i64>(positions, 1), 0);
  Array1<double> response = Array1<double>::sized(std::max<i64>(positions, 1), r_missing);
  Array1<double> leverage = Array1<double>::sized(std::max<i64>(positions, 1), r_missing);
  Array2<double> resid = Array2<double>::sized(std::max<i64>(positions, 1), columns, 0.0);
  // The offsets and the binomial totals only where the fit has them: the
  // table reads neither otherwise.
  const bool offsets = dr.offsets.allocated() && dr.offsets.size() >= n;
  const bool totals = g != nullptr && g->total.allocated() && g->total.size() >= n;
  Array1<double> offset = offsets ? Array1<double>::sized(std::max<i64>(positions, 1), 0.0) : Array1<double>{};
  Array1<double> total = totals ? Array1<double>::sized(std::max<i64>(positions, 1), 1.0) : Array1<double>{};
  for (i64 p = 1; p <= positions; ++p) {
    record(p) = p;
    const i64 k = row_of(p);
    if (k < 1) continue;
    const i64 first = d.row_start(k) + 1;
    if (first <= dmt_row_last(d, k) && d.columns(first) == 1) response(p) = d.values(first);
    if (a.inverse.available && k <= a.inverse.leverage.size()) leverage(p) = a.inverse.leverage(k);
    if (offsets) offset(p) = dr.offsets(k);
    if (totals) total(p) = g->total(k);
    resid(p, 1) = s.residuals(k);
    if (quadrature != nullptr) {
      response(p) = quadrature_working(k);
      resid(p, 1) = is_missing_value(quadrature_working(k)) ? 0.0 : quadrature_working(k) - quadrature_linear(k);
    }
    if (stats)
      for (i64 j = 2; j <= 3; ++j) resid(p, j) = s.record_stats(k, j);
  }
  double trace = 0.0;
  i64 id = 0;
  otst_register_table(store, errh, id);
  if (errh.terminate || id == 0) return;
  Output_table& table = store.table(id);
  new_aidrst(errh, New_aidrst_args{.record = record, .n = positions, .leverage = leverage, .residual_divisor = 1.0,
                                   .distribution = g != nullptr ? g->distbn : 1,
                                   .link = g != nullptr ? g->link : 1,
                                   .block_length = g != nullptr ? std::max<i64>(g->thresholds, 1) : 1,
                                   .residual_kind = core.model_parse.residual_kind,
                                   .fitted_scale = core.model_parse.fitted_value_scale,
                                   .dispersion = g != nullptr ? g->shape : 1.0,
                                   .offset_flag = offsets, .offset = &offset,
                                   .columns = columns, .total = totals ? &total : nullptr, .resid = resid, .response = response,
                                   .leverage_sum = trace, .table = table});
  if (errh.terminate) return;
  if (!converged) ott_add_footnote(table, errh, early);
  if (errh.terminate) return;
  if (comm.output_to_file) {
    if (core.yhtform >= 0) print_report_file(errh, table, report_file_name(a.file_root, "yht", core.yhtform));
    if (errh.terminate) return;
    if (fu_is_open(unit_res))
      write_line(standard_text_output(), unit_res, fformat("(10x, 'Trace of W(W''R^W+G^)^W''', g15.8)", {trace}));
  }
  // The Wald tables of the fixed terms follow here in the report.
}

}  // namespace tarvex
