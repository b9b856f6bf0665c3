// The fit driver: set-up, the iteration loop with its outcome handling and
// convergence tests, and the end of the fit.
#include "aiwork.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_units.hpp"
#include "iteration/glmm/aiglmm.hpp"
#include "iteration/psi_bound_release.hpp"
#include "equations/equation_export.hpp"
#include "iteration/glmm/aiquad.hpp"
#include "iteration/imputation/g5vimp.hpp"
#include "g5vitr_internal.hpp"
#include "g5vupd.hpp"
#include "handle_trace.hpp"
#include "l_write_binres_file.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/packed_storage.hpp"
#include "debug_categories.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "text_output.hpp"
#include "time_utilities.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/have_rcov.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/own_models.hpp"
#include "term_kept_out.hpp"
#include "inadmissible_step.hpp"
#include "creep_extrapolation.hpp"
#include "rejected_step.hpp"
#include "residual_scale_bound.hpp"
#include "equations/g5vemv.hpp"
#include "data/option_slots.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double second_test_start = 1e-22;
constexpr double logl_change_small = static_cast<double>(0.005f);
constexpr double step_near_full = static_cast<double>(0.9f);
constexpr double logl_per_iteration = 0.002f;  // widened after the single-precision product
constexpr double second_test_tolerance = 0.001;
// The LogL that releasing the held parameters may still promise at a
// converged point.
constexpr double score_gain_tolerance = 0.005;
// The LogL that a Newton step of the estimated parameters of a
// factor-analytic fit may still promise at a converged point.
constexpr double free_gain_tolerance = 1e-5;
// The same in a fit of scalar parameters: well above rounding, and well
// below the changes of LogL that the LogL test lets pass, yet above what
// an update swinging in a short cycle about a poorly determined
// correlation leaves at its best points.
constexpr double scalar_free_gain_tolerance = 1e-4;
// The LogL a ratio growing without bound beside a singular residual scale
// may still promise at a converged point: it is never gained, so any
// measurable amount says the point is short of the maximum.
constexpr double singular_scale_gain_tolerance = 1e-5;
// Relative change of a quadrature fit's marginal -2 log L between iterations
// below which it has settled.
constexpr double quadrature_deviance_tolerance = 1e-12;
// The score of a parameter that the AI matrix shows singular vanishes
// where releasing it adds less than this to the LogL that a Newton step of
// the estimated parameters promises: far above rounding, and far below what
// a parameter frozen short of its maximum leaves.
constexpr double singular_gain_tolerance = 0.005;
// A parameter marked singular again this many iterations in a row after
// being estimated again, its score still not vanishing, is stuck once LogL
// is steady: the fit ends there, not converged.
constexpr int singular_releases_limit = 3;
constexpr std::string_view ai_singularity_text = "Singularity in Average Information Matrix";
constexpr double decrease_tolerance = static_cast<double>(0.001f);
constexpr double local_maximum_margin = 0.1;
constexpr double logl_base_threshold = 120000.0;
constexpr double logl_base_unit = 100000.0;

std::string n(i64 v) { return std::to_string(v); }

// Step 8 of the set-up: the thread count in use, which the passes take
// from the fit state, and the note about it.
void set_threads(Error_handler& errh, const Array1<i64>& aiopt, Fit_state& s) {
  const i64 m = omp_get_max_threads();
  if (aiopt(aiopt_threads) >= 1 && aiopt(aiopt_threads) < m) {
    omp_set_num_threads(static_cast<int>(aiopt(aiopt_threads)));
    s.threads = aiopt(aiopt_threads);
  } else {
    s.threads = m;
  }
  if (s.threads == m) {
    eht_add(errh, concat({"this job uses all of the ", n(m), " processor threads"}), etype_note);
  } else {
    eht_add(errh, concat({"this job uses ", n(s.threads), " of the ", n(m), " processor threads"}),
            etype_note);
  }
}

// Pass step 11: the LogL base, the "SM" character and the notices of the
// iteration's outcome. Returns false when the loop must end.
// without_likelihood: the call solved the equations iteratively and formed
// no log-likelihood, so it takes no part in the best LogL.
bool iteration_outcome(Error_handler& errh, Aiwork_context& c, i64& us_total, double& best, double& previous,
                       bool without_likelihood) {
  Fit_state& s = c.state;
  if (s.fault == 0) s.fault = -s.update_status;
  double logl = s.logl;
  if (std::isnan(logl)) c.fault_counter = 3;
  if (c.comm.sa_like && std::fabs(logl - c.logl_base) >= logl_base_threshold) {
    const double base = logl_base_unit * static_cast<double>(static_cast<std::int32_t>(logl / logl_base_unit));
    previous = previous + c.logl_base - base;
    c.logl_base = base;
    eht_add(errh, concat({"LogL values are reported relative to a base of ", to_string_real_wp(base, "g15.8")}),
            etype_notice);
  }
  c.logl = logl - c.logl_base;
  if (s.fault <= 0 && !without_likelihood) best = std::max(best, c.logl);
  const i64 u = s.update.us_modified;
  c.sm = ' ';
  if (u > 0) {
    c.sm = static_cast<char>('0' + std::min<i64>(u, 9));
    us_total += u;
    if (us_total <= 9) {
      eht_add(errh,
              c.comm.sa_like ? concat({"US matrix updates modified ", n(u), " time(s) at iteration ", n(c.k),
                                       " to keep them positive definite"})
                             : concat({"US matrix updates modified ", n(u), " time(s) to keep them positive definite"}),
              etype_notice);
    }
  }
  if (s.evaluation.negative_pivots > 0)
    eht_add(errh, concat({n(s.evaluation.negative_pivots), " negative pivot(s) in MME treated as singular"}),
            etype_notice);
  if (s.fault == 2130) {
    eht_add(errh, concat({"residual Sum of squares is ", to_string_real_wp(s.xsmd(1), "g13.6")}), etype_error);
  } else if (s.fault == 1006) {
    eht_add(errh, Eht_add_args{.message = "failed to invert a spatially indexed correlation structure, , the data may "
                                          "have duplicate points or the correlations may be too high",
                               .etype = etype_error, .terminate = true});
  }
  return s.fault <= 0;
}

// Singular equations of the design: the absorption also counts the empty
// equations of the terms the pass keeps out, which are no singularity.
i64 design_singularities(const Aiwork_context& c) {
  const Fit_state& s = c.state;
  const G5vitr_model& m = c.model;
  i64 kept_out = 0;
  const i64 terms = std::min({m.NFACT, s.term_mark.ubound(), s.termdf.ubound(), m.RLEVEL.ubound()});
  for (i64 i = 1; i <= terms; ++i)
    if (term_kept_out(s.term_mark(i), m.pass_mark)) kept_out += std::max<i64>(m.RLEVEL(i) - s.termdf(i), 0);
  return std::max<i64>(s.n_singular - kept_out, 0);
}

// The terms that hold singular equations, with their counts ("x2 (1)"),
// so that the notice names what was found aliased.
std::string singular_terms(const Aiwork_context& c) {
  const Fit_state& s = c.state;
  const G5vitr_model& m = c.model;
  const i64 terms = std::min({m.NFACT, s.term_mark.ubound(), s.termdf.ubound(), m.RLEVEL.ubound(),
                              m.term_names.ubound()});
  std::string out;
  for (i64 i = 1; i <= terms; ++i) {
    if (term_kept_out(s.term_mark(i), m.pass_mark)) continue;
    const i64 singular = m.RLEVEL(i) - s.termdf(i);
    if (singular <= 0) continue;
    out += (out.empty() ? "" : ", ") + std::string(without_surrounding_blanks(m.term_names(i))) + " (" + n(singular) +
           ")";
  }
  return out;
}

// Pass step 16: singular equations of the design.
void singularity_notices(Error_handler& errh, const Aiwork_context& c, i64& remembered, i64& remembered_nu) {
  const i64 now = design_singularities(c);
  if (now <= remembered) return;
  const i64 d = now - remembered;
  const i64 tolerance = tolerance_in_force(c.state.settled, c.AIOPT(aiopt_tolerance));
  if (c.k == 1) {
    if (tolerance != 0) {
      eht_add(errh,
              concat({n(d), "singularties detected (tolerance: ", n(tolerance), " ",
                      n(c.AIOPT(aiopt_tolerance_later)), ")"}),
              etype_notice);
    } else {
      eht_add(errh, concat({n(d), " singularities detected in design matrix"}), etype_notice);
    }
    if (const std::string where = singular_terms(c); !where.empty())
      eht_add(errh, "singular equations by term: " + where, etype_continuation);
  } else if (c.state.nu != remembered_nu) {
    eht_add(errh, concat({n(d), " more singularities detected in design"}), etype_warning);
    eht_add(errh,
            concat({"reset tolerance to ", n(tolerance + 1), " ", n(c.AIOPT(aiopt_tolerance_later) + 1),
                    " if the new DF are correct, otherwise try ", n(tolerance - 1), " ",
                    n(c.AIOPT(aiopt_tolerance_later) - 1)}),
            etype_continuation);
  }
  remembered = now;
  remembered_nu = c.state.nu;
}

void update_errtxt(std::string& status, std::string_view text) {
  status = status == status_converged ? concat({without_trailing_blanks(status), "; ", text}) : std::string(text);
}

// Pass step 18: the trace row, the monitor message and the listing line.
// The row shows the parameters at which the iteration formed its LogL
// (evaluated), beside that LogL and residual scale, not those its update
// moved on to.
void trace(Error_handler& errh, Aiwork_context& c, const std::vector<double>& evaluated) {
  const std::string flag(1, c.sm);
  const bool shown = c.last_reported >= c.first_reported;
  Array1<double> at = c.point.vs().gammas;
  if (static_cast<std::size_t>(at.size()) == evaluated.size()) std::copy(evaluated.begin(), evaluated.end(), at.begin());
  handle_trace(errh, c.comm, c.store, standard_text_output(),
               {.row_hint = c.MAXIT, .iteration = c.k, .logl = c.logl, .sigma2 = c.state.sigma2, .df = c.state.nu,
                .clock = c.clock, .flag = std::string_view(flag), .gammas = shown ? &at : nullptr,
                .first = c.first_reported, .last = shown ? c.last_reported : 0});
}

// The parameters and codes an iteration started from, and the point at
// which it formed its LogL: the one recorded then (the structure evaluation
// and the pass may have changed some parameters first), else the start.
struct Iteration_point {
  std::vector<double> gammas;
  std::vector<i64> codes;
};

Iteration_point evaluated_point(const Fit_state& s, const Iteration_point& start) {
  if (s.evaluated_gammas.size() == start.gammas.size() && s.evaluated_codes.size() == start.codes.size())
    return {s.evaluated_gammas, s.evaluated_codes};
  return start;
}

// At the end of the fit the parameters and codes go back to the point at
// which the last iteration formed LogL, the solutions, the predictions,
// the AI matrix and the scores, so that everything the fit reports belongs
// to one point. The last update's values, never evaluated, are kept only
// in the restart files, for a later fit to start from. The previous values
// (the percentage change of the report) become the point evaluated one
// iteration before (earlier; the reported point itself when there is
// none), so the change shown is the last step into the reported point.
void restore_evaluated_point(Variance_structure_tables& vs, Fit_state& s, const Iteration_point& last,
                             const std::vector<double>& earlier) {
  const std::size_t np = static_cast<std::size_t>(vs.gammas.size());
  if (last.gammas.size() != np || last.codes.size() != static_cast<std::size_t>(vs.gcon.size())) return;
  std::copy(last.gammas.begin(), last.gammas.end(), vs.gammas.begin());
  std::copy(last.codes.begin(), last.codes.end(), vs.gcon.begin());
  if (!s.previous.allocated()) return;
  const std::vector<double>& before = earlier.size() == np ? earlier : last.gammas;
  for (i64 i = s.previous.lbound(); i <= s.previous.ubound(); ++i) {
    const std::size_t at = static_cast<std::size_t>(i - vs.gammas.lbound());
    if (at < before.size()) s.previous(i) = before[at];
  }
}

// A GLM fit runs the working-variate pass before every call of the
// iteration: when the model is not normal with identity link, or
// hierarchical sections are present.
bool runs_glm_passes(const Glm_fit* glm) {
  return glm != nullptr && glm->hglm.NHSECT + glm->distbn * glm->link >= 2;
}

// The iterative weights of the last GLM pass into the weight matrix that the
// iteration reads (the structures' weights position), and into the matrix of every later
// residual section, which holds the weights of that section's rows.
void l_copy_wts_into_amtxs(Error_handler& errh, Ainv_mtxs& known, const Variance_structure_tables& vs,
                           const Glm_fit& glm, i64 position) {
  if (position < 1 || position > known.mused) {
    eht_add(errh, Eht_add_args{.message = "a GLM fit needs the weight matrix of its records", .etype = etype_internal,
                               .terminate = true});
    return;
  }
  Ainv_mtx& w = known.m(position);
  // A tri-diagonal matrix of k x k blocks holds 2 values per row, the last
  // one of all (beyond the last block) not stored.
  const i64 n = glm.weight_values();
  const i64 stored = glm.thresholds >= 2 ? n - 1 : n;
  if (!w.ainv.allocated() || w.ainv.size() < stored || glm.weights.size() < n) {
    eht_add(errh, Eht_add_args{.message = "the GLM weight matrix does not hold every record",
                               .etype = etype_internal, .terminate = true});
    return;
  }
  for (i64 r = 1; r <= std::min(n, w.ainv.size()); ++r) w.ainv(r) = glm.weights(r);
  section_weights_from(errh, vs, known, glm.weights);
}

// The solution notices; returns true when a fault was reported.
bool solution_notices(Error_handler& errh, Aiwork_context& c) {
  const i64 F = c.state.fault;
  if (F > 0) {
    eht_add(errh, "the estimation was ABORTED because a fault occurred", etype_warning);
    eht_add(errh,
            "the standard errors of variance components, solutions, derived quantities and other results are probably "
            "partly wrong, but are output to help you locate possible causes",
            etype_continuation);
    return true;
  }
  if (c.blup_only > 0) {
    eht_add(errh, "variance parameters were not estimated because the !BLUP qualifier was specified", etype_notice);
    eht_add(errh, "the Standard Errors of variance components (and solutions?) and derived quantities are wrong",
            etype_continuation);
    eht_add(errh, "use !MAXIT 1 instead of !BLUP to get correct standard errors", etype_continuation);
    return c.blup_only == 1;
  }
  if (c.fault_counter > 2) {
    eht_add(errh, "iteration was aborted because model is not converging", etype_notice);
    eht_add(errh, "consider changing the starting values, the model or use !CONTINUE to push on regardless",
            etype_continuation);
    c.status_text = "Convergence failed";
  }
  return false;
}

// The scalars of a finished fit.
void register_scalars(Error_handler& errh, Aiwork_context& c, bool imputation) {
  const double P = imputation ? 0.0 : c.state.evaluation.n_parameters;
  const double logl = c.logl + c.logl_base;
  const Quadrature_setup* q = c.glm != nullptr ? c.glm->quadrature : nullptr;
  const i64 residual_df = q != nullptr ? quadrature_residual_df(*q, c.state.nu) : c.state.nu;
  const double nu = static_cast<double>(residual_df);
  if (P > 0.0) {
    const double aic = 2.0 * P - 2.0 * logl;
    const double bic = P * std::log(nu) - 2.0 * logl;
    otst_save_scalar_real_wp(c.store, errh, sn_aic, aic);
    otst_save_scalar_integer(c.store, errh, sn_aic_nparam, static_cast<i64>(std::round(P)));
    otst_save_scalar_real_wp(c.store, errh, sn_bic, bic);
  }
  if (c.glm != nullptr && c.glm->deviance != 0.0) {
    // The pass leaves minus the deviance; its degrees of freedom are the
    // residual degrees of freedom of the working model.
    const double D = -c.glm->deviance;
    const i64 df = residual_df;
    otst_save_scalar_integer(c.store, errh, sn_glmdf, df);
    otst_save_scalar_real_wp(c.store, errh, sn_glmdev, D);
    otst_save_scalar_real_wp(c.store, errh, sn_glmddf, df != 0 ? D / static_cast<double>(df) : 0.0);
  }
  otst_save_scalar_real_wp(c.store, errh, sn_loglik, c.logl);
  otst_save_scalar_integer(c.store, errh, sn_df, residual_df);
  otst_save_scalar_real_wp(c.store, errh, sn_sigma2, c.state.sigma2);
}

// The set-up the iteration reads must be complete and consistent; anything
// else is a fault of an earlier stage, reported instead of read out of range.
bool model_is_complete(const G5vitr_model& m, const Variance_structure_tables& vs) {
  const auto holds = [](const auto& a, i64 n) { return n <= 0 || (a.allocated() && a.lbound() == 1 && a.ubound() >= n); };
  bool ok = m.NEQ >= 1 && m.NEQD >= 1 && m.NEQD <= m.NEQ && vs.nsect >= 1 && m.n_records >= 0 &&
            holds(m.RLEVEL, m.NFACT) && holds(vs.tyfact, m.NFACT) && holds(vs.gammas, vs.ngamma) &&
            holds(vs.gcon, vs.ngamma) && holds(vs.gtype, vs.ngamma) && holds(m.term_names, m.NFACT) &&
            vs.nrsect.allocated() && vs.nrsect.ubound2() >= vs.nsect &&
            (m.n_records == 0 || (m.design.row_start.allocated() && m.design.row_start.size() >= m.n_records));
  if (!ok) return false;
  i64 equations = 1, records = 0;
  for (i64 t = 1; t <= m.NFACT; ++t) equations += m.RLEVEL(t);
  for (i64 sec = 1; sec <= vs.nsect; ++sec) {
    records += vs.nrsect(nrsect_size, sec);
    const i64 p = vs.nrsect(nrsect_variance, sec);
    if (p < 1 || p > vs.ngamma) return false;
  }
  return equations == m.NEQ && records == m.n_records;
}


// The per-record residual store of the fit: the residual, R^-1 e and P_jj of
// every record (the residual pass writes the last two on the final
// iteration). One column per residual dimension plus one, and never fewer
// than the three the residual pass writes. Until a residual pass has written
// them its values are missing: a fit that converges without a final
// iteration has no R^-1 e or P_jj to report.
constexpr i64 residual_store_columns = 3;

bool allocate_residual_store(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs,
                             Fit_state& s) {
  const i64 columns = std::max<i64>(vs.nspat + 1, residual_store_columns);
  const i64 rows = std::max<i64>(m.n_records, 1);
  if (s.record_stats.allocated() && s.record_stats.rows() == rows && s.record_stats.columns() == columns) {
    s.record_stats.fill(emv_missing);
    return true;
  }
  if (!s.record_stats.try_allocate(1, rows, 1, columns, emv_missing)) {
    eht_add_alloc_fail(errh, rows * columns);
    return false;
  }
  return true;
}

// End-of-fit step: the data rows with the residual store into the binary
// residual file. The store holds one row per analysed record, so the file
// is written when those are the data records (a univariate fit).
void write_binres(Error_handler& errh, Aiwork_context& c) {
  const Aiwork_binres& b = c.binres;
  Fit_state& s = c.state;
  if (b.option == 0 || b.store == nullptr || b.recode == nullptr || b.factors == nullptr) return;
  const i64 option = b.option == 2 ? -1 : b.option;
  if (c.model.n_records != b.data_records || !s.record_stats.allocated()) {
    eht_add(errh,
            concat({"binary residual file not written: the fit has ", n(c.model.n_records), " analysed records for ",
                    n(b.data_records), " data records"}),
            etype_warning);
    return;
  }
  // The residuals of the final iteration (the residual pass copies them too,
  // but not in every kind of fit).
  for (i64 r = 1; r <= std::min(s.record_stats.rows(), s.residuals.size()); ++r)
    s.record_stats(r, 1) = s.residuals(r);
  // Each record's weight beside each of its residual columns.
  const i64 n_columns = s.record_stats.columns();
  Array2<double> weights;
  const bool weighted = b.record_weights != nullptr && b.record_weights->allocated() &&
                        b.record_weights->columns() >= b.data_records && n_columns > 0;
  if (weighted) {
    if (!weights.try_allocate(1, b.data_records, 1, n_columns, 0.0)) {
      eht_add_alloc_fail(errh, b.data_records * n_columns);
      return;
    }
    for (i64 r = 1; r <= b.data_records; ++r)
      for (i64 k = 1; k <= n_columns; ++k) weights(r, k) = (*b.record_weights)(1, r);
  }
  l_write_binres_file(errh, c.comm,
                      Binres_args{.n_records = b.data_records, .n = n_columns, .weights = weighted ? &weights : nullptr,
                                  .store = *b.store,
                                  .recode = *b.recode, .nfactor = b.nfactor, .factors = *b.factors,
                                  .nrecode = b.nrecode, .residuals = &s.record_stats, .G = b.G,
                                  .response_position = b.response_position, .file_root = b.file_root,
                                  .option = option,
                                  .weight_option = weighted ? 1 : 0, .weight_record_has_values = weighted});
}

// The imputation rounds: each iteration passes over the submodels in turn;
// pass r fits the terms of submodel r (with the terms of every pass) to the
// responses less the latest effects of the other submodels' blocks.
struct Imputation {
  bool on = false;
  i64 R = 0;                       // burn-in rounds
  i64 submodels = 0;
  i64 r = 0;                       // submodel of the current pass (0 between rounds)
  i64 retained = 0;                // n_r
  i64 G = 0;                       // values per round in the .aiv file
  i64 rounds = 0;                  // rounds written
  Array2<i64> blocks;              // (1, j) first, (2, j) last equation of submodel j; 0 0 when it has none
  Array1<double> A, P, V, current, y, working_copy, bases;
  Array2<double> copies;
  Array1<i64> positions;
  Design_mtx design;               // the design rows with the working responses
  std::int32_t aiv = 0, bui = 0;   // 0 when not open (new units are negative)
  ~Imputation() {
    if (aiv != 0) fu_close(aiv);
    if (bui != 0) fu_close(bui);
  }
};

// The iteration's view of pass r: the working responses and the pass mark.
G5vitr_model imputation_model(const G5vitr_model& m, const Design_mtx& design, i64 r) {
  return G5vitr_model{.comm = m.comm, .timing = m.timing, .known = m.known,
                      .design = design, .RLEVEL = m.RLEVEL, .term_names = m.term_names, .file_root = m.file_root,
                      .submodels = m.submodels, .NEQ = m.NEQ, .NEQD = m.NEQD, .NFACT = m.NFACT,
                      .n_records = m.n_records, .pass_mark = r, .negligible_check = m.negligible_check,
                      .finer_tolerance = m.finer_tolerance, .initial_value_check = m.initial_value_check,
                      .vsf = m.vsf};
}

// Set-up of the rounds: the submodel blocks, the accumulators and the
// monitor files. False when the fit cannot run.
bool imputation_setup(Error_handler& errh, Aiwork_context& c, Imputation& imp, bool glm_passes) {
  const G5vitr_model& m = c.model;
  const Variance_structure_tables& vs = c.point.vs();
  imp.R = c.imputation.R;
  imp.on = imp.R > 0;
  if (!imp.on) return true;
  if (glm_passes) {
    eht_add(errh, Eht_add_args{.message = "imputation rounds of a generalised linear model are not available in "
                                          "this build",
                               .etype = etype_error, .terminate = true});
    return false;
  }
  const i64 terms = m.submodels != nullptr ? std::min(m.NFACT, m.submodels->ubound()) : 0;
  for (i64 t = 1; t <= terms; ++t) imp.submodels = std::max(imp.submodels, (*m.submodels)(t));
  if (imp.submodels < 2) {
    eht_add(errh, Eht_add_args{.message = "the model must have at least 2 submodels to use RBGIBBS",
                               .etype = etype_error, .terminate = true});
    return false;
  }
  const i64 N = m.NEQ, NG = std::max<i64>(vs.ngamma, 1), K = imp.submodels;
  if (!imp.blocks.try_allocate(1, 2, 1, K, 0) || !imp.A.try_allocate(1, 4 * N, 0.0) ||
      !imp.P.try_allocate(1, 3 * NG, 0.0) || !imp.V.try_allocate(1, 2 * N, 0.0) ||
      !imp.current.try_allocate(1, N, 0.0) || !imp.bases.try_allocate(1, K, 0.0) ||
      !imp.copies.try_allocate(1, 0, 1, K, 0.0) || !imp.working_copy.try_allocate(1, 0, 0.0) ||
      !imp.y.try_allocate(1, std::max<i64>(m.n_records, 1), emv_missing) ||
      !imp.positions.try_allocate(1, std::max<i64>(m.n_records, 1), 0)) {
    eht_add_alloc_fail(errh, 2 * K + 4 * N + 3 * NG + 2 * N + N + K + 2 * m.n_records);
    return false;
  }
  // Each submodel's block: the equations of its terms, which must follow one
  // another.
  i64 first = 2;
  for (i64 t = 1; t <= m.NFACT; ++t) {
    const i64 j = t <= terms ? (*m.submodels)(t) : 0;
    const i64 last = first + m.RLEVEL(t) - 1;
    if (j >= 1 && m.RLEVEL(t) > 0) {
      if (imp.blocks(1, j) != 0 && imp.blocks(2, j) != first - 1) {
        eht_add(errh, Eht_add_args{.message = concat({"the terms of submodel ", n(j),
                                                      " must follow one another in the model to use RBGIBBS"}),
                                   .etype = etype_error, .terminate = true, .iv = j});
        return false;
      }
      if (imp.blocks(1, j) == 0) imp.blocks(1, j) = first;
      imp.blocks(2, j) = last;
    }
    first = last + 1;
  }
  // The working responses live in a copy of the design rows.
  imp.design = m.design;
  for (i64 r = 1; r <= m.n_records; ++r) {
    const i64 p = m.design.row_start(r) + 1;
    imp.positions(r) = p;
    // A row without its response element has a missing response.
    if (p <= m.design.nentries && m.design.columns(p) == 1) imp.y(r) = m.design.values(p);
  }
  if (c.comm.output_to_file) {
    fu_write_formatted(unit_res, "(' Itn    SM      LogL       Sigma^2  ')", {});
    const std::string root = c.imputation.file_root.substr(0, c.imputation.file_root.find("  "));
    for (const auto& [unit, ext, wanted] :
         {std::tuple<std::int32_t*, const char*, bool>{&imp.aiv, ".aiv", true}, {&imp.bui, ".bui", imp.R % 2 == 1}}) {
      if (!wanted) continue;
      const std::string name = root + ext;
      if (fu_open_new_unit(*unit, {.file = name, .status = "unknown"}) != fu_ok) {
        *unit = 0;
        eht_add(errh, Eht_add_args{.message = "unable to open file " + name, .etype = etype_error, .terminate = true});
        return false;
      }
    }
  }
  return true;
}

// The values g5vimps packs for a round (sigma^2 first when the first
// parameter is 0 and sigma^2 is not 1): their number.
i64 packed_round_values(const Array1<double>& gammas, i64 NG, double sigma2) {
  i64 G = NG >= 1 && gammas(1) == 0.0 && sigma2 != 1.0 ? 1 : 0;
  for (i64 i = 1; i <= NG; ++i)
    if (std::abs(gammas(i)) > imp_parameter_floor) ++G;
  return G;
}

// The parameters of the terms a pass keeps out are held fixed for that pass:
// their equations are empty, so their scores and AI rows are zero and the
// update would otherwise take them for parameters that cannot be estimated
// and hold them there for the rest of the fit. Returns the parameters held,
// whose codes the caller gives back after the pass.
std::vector<std::pair<i64, i64>> hold_kept_out_parameters(const G5vitr_model& m, Variance_structure_tables& vs,
                                                          i64 pass) {
  std::vector<std::pair<i64, i64>> held;
  const auto hold = [&](i64 p) {
    if (p < 1 || p > vs.ngamma || p > vs.gcon.ubound() || vs.gcon(p) == gcon_fixed) return;
    held.emplace_back(p, vs.gcon(p));
    vs.gcon(p) = gcon_fixed;
  };
  const i64 terms = m.submodels != nullptr ? std::min(m.NFACT, m.submodels->ubound()) : 0;
  for (i64 t = 1; t <= terms; ++t) {
    const i64 mark = (*m.submodels)(t);
    if (mark <= 0 || mark == pass || t > vs.tyfact.ubound()) continue;
    const i64 code = vs.tyfact(t);
    if (code >= 1 && code < tyfact_structure_unit) {
      hold(code);
    } else if (code > tyfact_structure_unit) {
      const i64 first = code % tyfact_structure_unit, count = code / tyfact_structure_unit;
      for (i64 f = first; f < first + count && f <= vs.struc.ubound2(); ++f)
        for (i64 p = vs.struc(struc_first, f); p < vs.struc(struc_first, f) + vs.struc(struc_nparam, f); ++p) hold(p);
    }
  }
  return held;
}

// The user's program of every OWN structure, run on the structures' current
// parameters before a pass; the status text names the exchange meanwhile.
// An OWN structure without a program is an error that says how to give one.
void own_structures(Error_handler& errh, Aiwork_context& c) {
  Variance_structure_tables& vs = c.point.vs();
  bool any = false;
  for (i64 j = 1; j <= vs.nstruc && j <= vs.struc.ubound2(); ++j)
    any = any || variance_class(vs.struc(struc_class, j)).host_model;
  if (!any) return;
  if (without_trailing_blanks(c.own.program).empty()) {
    eht_add(errh, {.message = "the model has an OWN structure but the job names no program to compute it: give the "
                              "program's path in the job option own_program",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  const std::string kept = c.status_text;
  c.status_text = " READING OWN structures " + c.own.file_root;
  own_exchange(errh, Own_exchange_args{.t = vs, .known = c.known, .file_root = c.own.file_root,
                                       .program = c.own.program, .scratch = !c.comm.output_to_file});
  c.status_text = kept;
}

// One imputation round: the pass of every submodel in turn at the same
// iteration number, then the round's monitor records. False when the loop
// must end (a fault of a pass, or a terminated handler).
bool imputation_round(Error_handler& errh, Aiwork_context& c, Imputation& imp, i64& us_total, double& best,
                      double& previous) {
  const G5vitr_model& m = c.model;
  Variance_structure_tables& vs = c.point.vs();
  Fit_state& s = c.state;
  const Array1<i64>& AIOPT = c.AIOPT;
  const i64 N = m.NEQ;
  for (i64 j = 1; j <= imp.submodels; ++j) {
    // Each submodel keeps its own LogL base.
    imp.bases(imp.r >= 1 ? imp.r : imp.submodels) = c.logl_base;
    imp.r = j;
    c.logl_base = imp.bases(j);
    if (imp.blocks(1, j) == 0) continue;
    const i64 lo = imp.blocks(1, j), hi = imp.blocks(2, j);
    s.request.block_first = lo;
    for (i64 e = 1; e <= N; ++e) imp.current(e) = imp.A(e);
    g5vimpy(errh, G5vimpy_args{.block = j, .blocks = imp.blocks, .design = imp.design, .n_records = m.n_records,
                               .y = imp.y, .working_response = imp.design.values, .positions = imp.positions,
                               .solutions = imp.current, .NEQ = N, .K = imp.submodels, .copies = imp.copies,
                               .working_copy = imp.working_copy, .initialise = c.k == 1, .m = 0});
    if (errh.terminate) return false;
    for (i64 e = lo; e <= hi; ++e) imp.A(e) = imp.current(e);
    s.settled.keep_order = c.k == 1 ? 0 : 1;
    // The kept symbolic factor belongs to the last pass, whose equations
    // held another submodel's terms: this pass sets it up again.
    s.symbolic.invalidate();
    s.fault = 0;
    const std::vector<std::pair<i64, i64>> held = hold_kept_out_parameters(m, vs, j);
    own_structures(errh, c);
    if (errh.terminate) return false;
    s.request.pass_mode =
        g5vitr(errh, imputation_model(m, imp.design, j), c.point, s, s.request, AIOPT, c.AIREAL, c.k).pass_mode;
    for (const auto& [p, code] : held) vs.gcon(p) = code;
    if (errh.terminate) return false;
    if (c.k <= 2) g5vtme(unit_listing, " Iteration complete", s.timing_report);
    if (!iteration_outcome(errh, c, us_total, best, previous, false) || errh.terminate || s.fault != 0) return false;
    // After the iteration the pivot vector holds the diagonal of C^-1 in
    // the order of the equations: sigma^2 times it is the within-round
    // sampling variance of a solution.
    for (i64 e = 1; e <= N; ++e) {
      imp.V(e) = s.sol(e);
      imp.V(N + e) = 0.0;
    }
    g5vimpaccum({.lo = lo, .hi = hi, .A = imp.A, .V = imp.V, .D = s.dpiv, .N = N, .sigma2 = s.sigma2,
                 .retained = c.k > imp.R});
    if (c.comm.output_to_file) {
      const std::string flag(1, c.sm);
      fu_write_formatted(unit_listing,
                         s.nu <= 999999 ? "(i3, i2, ' T2: LogL=', g13.6, ' S2=', g12.5, i7,    ' df', a1)"
                                        : "(i3, i2, ' T1: LogL=', g13.6, ' S2=', g12.5, i9,    ' df', a1)",
                         {c.k, j, c.logl, s.sigma2, s.nu, flag});
      std::vector<Fortran_value> line{c.k, j, c.logl, s.sigma2};
      for (i64 i = c.first_reported; i <= c.last_reported; ++i) line.emplace_back(vs.gammas(i));
      fu_write_formatted(unit_res, "(i4, i3, (6g12.5,/,8x))", line);
    }
  }
  imp.r = 0;
  if (c.k == 1) imp.G = packed_round_values(vs.gammas, vs.ngamma, s.sigma2);
  const i64 rc = g5vimps(G5vimps_args{.print = c.comm.output_to_file, .R = c.k, .N = N, .s = imp.V, .A = imp.A,
                                      .D = s.dpiv, .bui_unit = imp.bui, .aiv_unit = imp.aiv, .b = imp.R,
                                      .J = c.imputation.damping, .n_retained = imp.retained, .previous = s.previous,
                                      .GAMMAS = vs.gammas, .P = imp.P, .sigma2 = s.sigma2,
                                      .NGAMMA = vs.ngamma});
  if (rc != 0) {
    eht_add(errh, Eht_add_args{.message = "unable to write the imputation monitor files", .etype = etype_error,
                               .terminate = true, .iv = rc});
    return false;
  }
  ++imp.rounds;
  return true;
}

// The end of the rounds: the files closed, and with two or more retained
// rounds the averaged parameters and solutions, "TABLE_VPARSUM", the
// convergence plots and the restart files with the averaged values.
void imputation_results(Error_handler& errh, Aiwork_context& c, Imputation& imp) {
  Fit_state& s = c.state;
  const G5vitr_model& m = c.model;
  Variance_structure_tables& vs = c.point.vs();
  for (std::int32_t* unit : {&imp.aiv, &imp.bui}) {
    if (*unit != 0) fu_close(*unit);
    *unit = 0;
  }
  if (imp.retained <= 1) return;
  i64 id = otst_find_table(c.store, tn_vparsum);
  if (id == 0) otst_register_table(c.store, errh, id);
  if (errh.terminate || id == 0) return;
  if (!s.imputation_variances.try_allocate(1, std::max<i64>(m.NEQ, 1), 0.0)) {
    eht_add_alloc_fail(errh, m.NEQ);
    return;
  }
  g5vimpt(errh, G5vimpt_args{.table = c.store.table(id), .averages = s.sol, .variances = s.imputation_variances,
                             .A = imp.A, .sigma2 = s.sigma2, .N = m.NEQ, .n_retained = imp.retained,
                             .GAMMAS = vs.gammas, .P = imp.P, .NGAMMA = vs.ngamma});
  if (errh.terminate) return;
  if (c.comm.output_to_file) {
    ott_pretty_print(c.store.table(id), errh, Ott_print_args{.unit = unit_listing});
    if (errh.terminate) return;
    g5vimplt(errh, G5vimplt_args{.G = imp.G, .rounds = imp.rounds, .file_root = c.imputation.file_root,
                                 .unit = unit_res});
    if (errh.terminate) return;
  }
  if (c.save_values) c.save_values(errh);
}

}  // namespace

void end_of_fit_notices(Error_handler& errh, const End_of_fit_notices& in) {
  // The EM fall-back of a rejected AI update, by the EM flag mod 10.
  static constexpr std::string_view em_updates[10] = {
      "Single standard EM update when AI update unacceptable", "Iterated EM update when AI update unacceptable",
      "Iterated PXEM update when AI update unacceptable",      "Iterated EM update when AI update unacceptable",
      "Iterated PXEM update when AI update unacceptable",      "Single standard EM update when AI update unacceptable",
      "Single step PXEM update when AI update unacceptable",   "Two step EM update when AI update unacceptable",
      "One EM and one PXEM update when AI update unacceptable", "Iterated EM update when AI update unacceptable"};
  if (in.us_modifications > 0) {
    eht_add(errh, concat({"US structures were modified ", n(in.us_modifications), " times to make them positive definite"}),
            etype_notice);
    eht_add(errh, "if the structure has been fixed [flagged by B], it may not have converged to a maximum likelihood solution",
            etype_continuation);
    const std::string_view t = em_updates[((in.emflag % 10) + 10) % 10];
    eht_add(errh,
            in.sa_like ? concat({"used !EMFLAG ", n(in.emflag), " ", t, ", ",
                                 "you could try !GU (negative definite US) or use XFA instead"})
                       : concat({"used ", t, ", ", "you could try negative definite US or XFA instead"}),
            etype_continuation);
  }
  if (in.negative_weights > 0) {
    eht_add(errh, concat({n(in.negative_weights), " ", "negative weight(s) may have been treated as zero"}), etype_warning);
    eht_add(errh,
            "they should be reset to 1; especially if associated with missing response values that need to be "
            "predicted (model term mv)",
            etype_continuation);
    eht_add(errh, "it is not safe to use zero weights to remove records from analysis", etype_continuation);
  }
  if (in.non_normal) {
    eht_add(errh,
            "while convergence of the LogL value indicates that the model has stabilized, its value CANNOT be used to "
            "formally test differences between Generalized Linear (Mixed) Models",
            etype_notice);
  }
}

void end_of_fit_singularity_notices(Error_handler& errh, const End_of_fit_notices& in) {
  if (in.negative_pivots > 0) {
    eht_add(errh,
            concat({"the singularity count includes ", n(in.negative_pivots), " equation(s) with negative pivot(s)"}),
            etype_warning);
  }
  if (in.ai_singularities > 0) eht_add(errh, concat({n(in.ai_singularities), " singularities in AI matrix"}), etype_warning);
}

// Whether an estimated correlation moved by more than a hundredth in the
// last update (values_before: the parameters at the start of the pass).
bool correlation_still_moving(const Variance_structure_tables& vs, const std::vector<double>& values_before) {
  constexpr double still = 0.01;
  for (i64 p = 1; p <= vs.ngamma; ++p) {
    const std::size_t at = static_cast<std::size_t>(p - vs.gammas.lbound());
    if (at >= values_before.size() || p > vs.gtype.ubound() || p > vs.gcon.ubound()) break;
    const i64 type = vs.gtype(p), code = vs.gcon(p);
    if (type != gtype_correlation && type != gtype_partial_correlation) continue;
    const i64 base = without_modified_mark(code);
    if (base < gcon_positive || base > gcon_unbounded) continue;
    if (std::fabs(vs.gammas(p) - values_before[at]) > still) return true;
  }
  return false;
}

// Whether an estimated loading moved by more than a hundredth of the
// largest loading in the last update. A loading whose specific variance is
// on its bound at zero can swing to and fro across its maximum (the
// average information leaves out the curvature that the bound's score puts
// on it), with LogL the same at both ends of the swing.
// Whether LogL still creeps up: its last two changes both rises, the later
// not much smaller than the earlier, so that the rises still to come (a
// geometric series of their ratio) add up to more than the tolerance. A fit
// whose parameters crawl along a flat ridge gains a little each iteration,
// below the LogL test, for as long as it is let run.
bool logl_still_creeping(const std::vector<double>& logls) {
  constexpr double creep_tolerance = 0.002;
  constexpr double rounding_rise = 1e-10;
  const std::size_t n = logls.size();
  if (n < 3) return false;
  const double d1 = logls[n - 2] - logls[n - 3], d2 = logls[n - 1] - logls[n - 2];
  if (!(d1 > 0.0) || !(d2 > 0.0)) return false;
  // Rises at the rounding level of LogL say nothing of a ridge.
  if (d2 <= rounding_rise * std::max(1.0, std::fabs(logls[n - 1]))) return false;
  const double r = d2 / d1;
  if (r >= 1.0) return true;
  return d2 * r / (1.0 - r) > creep_tolerance;
}

// The LogL still to come where the residual scale of a single-section fit
// has been marked singular in the AI matrix: in the ratio parametrisation
// that is a residual variance heading for 0 while a ratio to it grows
// without bound, LogL nearing its limit as L - c / gamma. A rising ratio
// gamma with score g = c / gamma^2 then leaves gamma g to come, which the
// fit never gains (LogL steadies, the ratio creeps on). 0 when the scale is
// not singular or no ratio rises.
double gain_beyond_singular_scale(const Variance_structure_tables& vs, const Fit_state& s) {
  if (vs.nsect != 1 || !s.scores.allocated() || !s.pmap.allocated()) return 0.0;
  const i64 scale = vs.nrsect(nrsect_variance, 1);
  if (scale < 1 || scale > vs.ngamma || scale > vs.gcon.ubound() ||
      without_modified_mark(vs.gcon(scale)) != gcon_singular)
    return 0.0;
  double gain = 0.0;
  for (i64 j = 1; j <= std::min({s.nvp, s.scores.ubound(), s.pmap.columns()}); ++j) {
    const i64 p = s.pmap(2, j);
    if (p < 1 || p > vs.ngamma || p > vs.gtype.ubound() || p == scale) continue;
    const i64 code = without_modified_mark(vs.gcon(p));
    const bool free = code == gcon_positive || code == gcon_liable || code == gcon_unbounded;
    if (!free || (vs.gtype(p) != gtype_gamma && vs.gtype(p) != gtype_variance)) continue;
    if (vs.gammas(p) > 0.0 && s.scores(j) > 0.0) gain = std::max(gain, vs.gammas(p) * s.scores(j));
  }
  return gain;
}

bool loading_still_moving(const Variance_structure_tables& vs, const std::vector<double>& values_before) {
  constexpr double still = 0.01;
  double largest = 0.0;
  for (i64 p = 1; p <= vs.ngamma && p <= vs.gtype.ubound(); ++p)
    if (vs.gtype(p) == gtype_loading) largest = std::max(largest, std::fabs(vs.gammas(p)));
  if (!(largest > 0.0)) return false;
  for (i64 p = 1; p <= vs.ngamma; ++p) {
    const std::size_t at = static_cast<std::size_t>(p - vs.gammas.lbound());
    if (at >= values_before.size() || p > vs.gtype.ubound() || p > vs.gcon.ubound()) break;
    if (vs.gtype(p) != gtype_loading) continue;
    const i64 base = without_modified_mark(vs.gcon(p));
    if (base < gcon_positive || base > gcon_unbounded) continue;
    if (std::fabs(vs.gammas(p) - values_before[at]) > still * largest) return true;
  }
  return false;
}

// The first specific variance of an extended factor-analytic structure
// that the fit set to 0 (its equations folded into the common factors) and
// that the user did not fix there: the score of such a variance at 0 is not
// formed, so a steady LogL there does not show the maximum. 0 when none.
i64 unconfirmed_zero_specific_variance(const Variance_structure_tables& vs) {
  for (i64 j = 1; j <= vs.nstruc; ++j) {
    if (!variance_class(vs.struc(struc_class, j)).factors_in_equations) continue;
    const i64 k = vs.struc(struc_argument, j), f = vs.struc(struc_first, j), o = vs.struc(struc_order, j);
    for (i64 z = 1; z <= o - k; ++z) {
      const i64 q = f + z - 1;
      if (q < 1 || q > vs.ngamma || q > vs.gcon.ubound()) break;
      const i64 code = without_modified_mark(vs.gcon(q));
      if (vs.gammas(q) == 0.0 && code != gcon_fixed && code != gcon_constrained) return q;
    }
  }
  return 0;
}

// The parameters that the last update marked singular in the AI matrix
// (code S) while their scores do not vanish: released, each adds more than
// the tolerance to the Newton gain of the estimated parameters (the AI
// matrix and scores of the last evaluation, directions of no information
// left out), so LogL still rises as it moves and the point is not a
// maximum. A parameter aliased with an estimated one adds nothing (its
// score lies along the other's), nor does one of no information. The
// residual scale of a single section, whose score is not formed, is judged
// the same way (marked singular it keeps the steps of the others from
// being Newton steps), unless a ratio beside it grows without bound, which
// its own rules answer.
std::vector<std::pair<i64, double>> singular_with_score(const Variance_structure_tables& vs, const Fit_state& s) {
  std::vector<std::pair<i64, double>> out;
  if (!s.scores.allocated() || !s.pmap.allocated() || s.pmap.rows() < 2 || !s.ai_matrix.allocated()) return out;
  const i64 positions = std::min({s.nvp, s.scores.ubound(), s.pmap.ubound2()});
  if (packed_size(positions) > s.ai_matrix.ubound()) return out;
  std::vector<i64> free, singular;
  for (i64 j = 1; j <= positions; ++j) {
    const i64 p = s.pmap(2, j);
    if (p < 1 || p > vs.ngamma || p > vs.gcon.ubound()) continue;
    const i64 code = without_modified_mark(vs.gcon(p));
    if (moves_freely(code)) free.push_back(j);
    if (code == gcon_singular) singular.push_back(j);
  }
  if (singular.empty()) return out;
  const double base = newton_gain(free, s.ai_matrix, s.scores);
  if (base < 0.0) return out;
  const bool scale_rules = gain_beyond_singular_scale(vs, s) > 0.0;
  for (const i64 j : singular) {
    const i64 p = s.pmap(2, j);
    if (scale_rules && vs.nsect == 1 && p == vs.nrsect(nrsect_variance, 1)) continue;
    std::vector<i64> released = free;
    released.push_back(j);
    std::sort(released.begin(), released.end());
    const double gain = newton_gain(released, s.ai_matrix, s.scores);
    if (gain - base > singular_gain_tolerance) out.emplace_back(p, s.scores(j));
  }
  return out;
}

// The name of a parameter in messages: the model term whose variance it
// is, or its number.
std::string parameter_name(const Variance_structure_tables& vs, const Array1<std::string>& term_names, i64 p) {
  for (i64 t = 1; t <= std::min(vs.tyfact.ubound(), term_names.ubound()); ++t)
    if (vs.tyfact(t) == p) return concat({"parameter ", n(p), " (", without_trailing_blanks(term_names(t)), ")"});
  return concat({"parameter ", n(p)});
}

bool l_converged(const Convergence_input& in, Update_result& update, double& Q, double& previous) {
  if (!in.xfa_pending) {
    if (in.nvp == 1 && in.normal_identity) return true;
    const double d = std::fabs(previous - in.logl);
    if (d < logl_change_small && in.step > step_near_full) update.change /= 2;
    const double limit = static_cast<double>(static_cast<float>(logl_per_iteration * static_cast<float>(in.k)));
    if (d < limit && update.step_status == step_status_full && update.change <= 2 && update.restrained == 0)
      return true;
  }
  previous = in.logl;
  const double q = static_cast<double>(update.restrained) + in.logl;
  const bool converged = std::fabs(q - Q) < second_test_tolerance && update.change <= 1 &&
                         update.step_status >= 500 && update.step_status <= 1500;
  Q = q;
  return converged;
}

void reported_parameters(const G5vitr_model& m, const Variance_structure_tables& vs, i64& F, i64& L) {
  const i64 G = vs.ngamma;
  L = G;
  if (G < F) return;
  L = F - 1;
  if (vs.nsect != 1 || vs.nspat != 1) return;
  const i64 r = vs.nrsect(nrsect_variance, 1);
  if (r < G) return;
  if (r == G) {
    // The residual scale closes the list; the analysis-of-deviance marks
    // are all clear in a plain fit.
    L = G - 1;
  } else if (G == m.NFACT + 1) {
    L = vs.gammas(m.NFACT) == 0.0 ? m.NFACT - 1 : m.NFACT;
  } else if (F == m.NFACT + 1) {
    ++F;
  }
}

namespace {

// What a step of the fit asks of the iteration loop.
enum class Step {
  go_on,           // on to the next step of this iteration
  next_iteration,  // on to the next iteration
  leave_loop,      // the iterations end: on to the end of the fit
  stop,            // the fit ends at once
};

// The state of one fit that lives across its iterations, and the steps
// of the fit as methods on it.
struct Fit_run {
  Error_handler& errh;
  Aiwork_context& c;
  const G5vitr_model& m;
  Variance_structure_tables& vs;  // of the fit's point
  Fit_state& s;
  const Array1<i64>& AIOPT;

  double Q = second_test_start;
  // GLM passes: N inner passes per iteration, paced by the countdown.
  bool glm_passes = false;
  i64 N = 1, countdown = 0, phase = 0;
  double previous = logl_unset;
  double best = logl_unset;
  Imputation imp;
  bool fault_reported = false;
  i64 us_total = 0, remembered_singular = 0, remembered_nu = 0;
  i64 old_mused = -1;
  bool final_iteration = false;
  // The iteration limit the job set; the tests may lower c.MAXIT to end
  // the fit early (end_scheduled), never raise it.
  i64 user_limit = 0;
  bool end_scheduled = false;
  // The current iteration is the last the limit allows and nothing ended
  // the fit before it: it runs with the switches of a final iteration, and
  // where it converges, the evaluation at the converged parameters still
  // follows (it does not count against the limit).
  bool at_limit = false;
  bool cut_by_limit = false;  // the fit ended at its limit, not converged
  // The prediction rows as set up, kept while an iteration at the limit
  // absorbs them (the absorption consumes them): a final pass that
  // follows absorbs them again.
  struct Prediction_rows {
    Array1<tylinklist::Linklist> rows;
    std::int64_t used = 0;
    Array2<std::int64_t> columns;
  };
  std::optional<Prediction_rows> kept_prediction_rows;
  // Per parameter: its code before the AI matrix marked it singular, and
  // how many iterations in a row it was estimated again since.
  std::vector<i64> code_before_singular;
  std::vector<int> singular_releases;
  bool without_likelihood = false;
  double quadrature_previous = logl_unset;

  std::vector<double> values_before;
  std::vector<double> logl_trail;  // LogL of every completed iteration
  Inadmissible_step inadmissible;
  Creep_extrapolation creep;
  Rejected_step rejected;
  // What the current iteration started from, the point it evaluated, and
  // the points evaluated by the last two iterations that were traced
  // (completed: whether the current one is among them).
  Iteration_point start, evaluated;
  std::vector<double> completed_point, earlier_point;
  bool completed = false;

  // Of the current iteration only.
  bool stepped_back = false;
  i64 xfa_pending = 0;
  i64 logl_decreases = 0;  // consecutive iterations whose LogL fell (test mode; no reader)
  bool converged = false;  // after the convergence tests
  bool steady = false;     // LogL steady by the first tests alone

  bool set_up();
  Step start_iteration();
  Step evaluate();
  Step record_iteration();
  Step test_convergence();
  Step act_on_convergence();
  void end_fit();
};

// The set-up before the first iteration: the checks of the model, the
// stores the loop needs, the options it reads and the notes of the job.
// The trace's clock starts here, so the first iteration's "time" is its
// own duration, not a reading of the clock. Returns false when the fit
// ends here.
bool Fit_run::set_up() {
  c.status_text.clear();
  c.return_status = 0;
  timings(c.clock);
  if (!model_is_complete(m, vs)) {
    eht_add(errh, Eht_add_args{.message = "the set-up of the fit is incomplete or inconsistent",
                               .etype = etype_internal, .terminate = true});
    return false;
  }
  if (!allocate_residual_store(errh, m, vs, s)) return false;
  if (c.MAXIT < 1) {
    eht_add(errh, concat({"model not processed because maximum number of iterations was set to ", n(c.MAXIT)}),
            etype_warning);
    c.return_status = 2;
    return false;
  }
  c.status_text = status_not_converged;
  if (c.one_iteration_only) {
    c.status_text = " Warning: Only one iteration performed";
    c.MAXIT = 1;
  }
  if (c.MAXIT == 1) s.step = 1.0;
  user_limit = c.MAXIT;
  code_before_singular.assign(static_cast<std::size_t>(std::max<i64>(vs.ngamma, 0)), gcon_positive);
  singular_releases.assign(code_before_singular.size(), 0);
  s.fault = 0;
  c.fault_counter = 0;
  if (!s.previous.try_allocate(1, std::max<i64>(vs.ngamma, 1), 0.0)) {
    eht_add_alloc_fail(errh, vs.ngamma);
    return false;
  }
  for (i64 i = 1; i <= vs.ngamma; ++i) s.previous(i) = vs.gammas(i);
  if (!keepgm_initialise(errh, s.history, std::max<i64>(vs.ngamma, 1))) return false;
  // A term of a positive submodel takes part only in that submodel's passes
  // (main effects the set-up added for interactions, for one).
  if (!s.term_mark.try_allocate(1, std::max<i64>(m.NFACT, 1), 0)) {
    eht_add_alloc_fail(errh, m.NFACT);
    return false;
  }
  if (m.submodels != nullptr)
    for (i64 t = 1; t <= std::min(m.NFACT, m.submodels->ubound()); ++t) s.term_mark(t) = std::max<i64>((*m.submodels)(t), 0);
  s.sigma2 = 1.0;
  if (c.test_mode) {
    eht_add(errh,
            "!TESTMODE has been selected, results from the following qualifiers have not been thoroughly validated:",
            etype_notice);
    eht_add(errh, "!KADJ, !IMPUTE, !SINGG, !FAMILY, !EM, !PXEM, !DOMINANCE", etype_continuation);
  }
  set_threads(errh, AIOPT, s);
  // GLM passes: N inner passes per iteration, paced by the countdown; the
  // first iteration runs two more.
  glm_passes = runs_glm_passes(c.glm);
  if (c.glm != nullptr) {
    hit_reset(c.glm->hglm);
    N = std::max<i64>(c.glm->inner_passes, 1);
    countdown = 2 * (N + 1);
  }
  reported_parameters(m, vs, c.first_reported, c.last_reported);
  s.score_files = true;
  Update_schedule& schedule = s.schedule;
  if (!schedule.started)
    schedule = {.em_flag = AIOPT(aiopt_emflag), .xfa_stage = c.restart_xfa_schedule.value_or(AIOPT(aiopt_xfa_schedule)), .started = true};
  if (schedule.xfa_stage >= c.MAXIT)
    schedule.xfa_stage = static_cast<i64>(0.75f * static_cast<float>(c.MAXIT));
  if (c.MAXIT == 1) {
    schedule.damping = 0;
  } else if (schedule.damping == 0) {
    schedule.damping = 1;
  }
  c.logl = logl_unset;
  c.logl_base = 0.0;
  c.k = 0;
  if (!imputation_setup(errh, c, imp, glm_passes)) return false;
  // What the known matrices keep for the structure evaluation (a
  // log-determinant, a spatial block table) is formed here, before the
  // first pass (an iteration 1): the passes only read the store.
  G5vvsf_args first_pass = m.vsf;
  first_pass.iteration = 1;
  form_known_matrix_memos(errh, vs, c.known, first_pass);
  if (errh.terminate) return false;
  // The messages of the set-up reach the host's monitor before the first
  // iteration, which may take long.
  intermediate_einfo_output(errh, c.comm);
  if (errh.terminate) return false;
  return true;
}

// The start of an iteration: its starting point, the check that the
// stores do not grow, the switches of a final iteration and the fit
// stage's work before the solve.
Step Fit_run::start_iteration() {
  ++c.k;
  completed = false;
  values_before.assign(vs.gammas.begin(), vs.gammas.end());
  for (i64 p = 1; p <= std::min<i64>(vs.ngamma, static_cast<i64>(code_before_singular.size())); ++p) {
    const i64 code = without_modified_mark(vs.gcon(p));
    if (code != gcon_singular) code_before_singular[static_cast<std::size_t>(p - 1)] = code;
  }
  start = {values_before, std::vector<i64>(vs.gcon.begin(), vs.gcon.end())};
  s.evaluated_gammas.clear();
  s.evaluated_codes.clear();
  inadmissible_step_start(errh, vs, inadmissible);
  rejected_step_start(vs, s, rejected);
  stepped_back = false;
  if (old_mused < 0) {
    old_mused = m.known.mused;
  } else if (m.known.mused > old_mused) {
    eht_add(errh, Eht_add_args{.message = concat({"looks like the size of AMTXS is growing per iteration - it shouldnt: "
                                                  "iteration = ",
                                                  n(c.k), ", old_mused = ", n(old_mused), ", mused = ",
                                                  n(m.known.mused)}),
                               .etype = etype_internal, .terminate = true});
    return Step::stop;
  }
  final_iteration = c.k >= c.MAXIT;
  // A one-iteration run and an imputation run end at their limit whatever
  // the tests say.
  at_limit = final_iteration && !end_scheduled && user_limit > 1 && !imp.on;
  if (at_limit && c.predictions_requested && s.pred_values.allocated() && s.pred_values.size() >= 1 &&
      s.pred_values(1) == prediction_unabsorbed)
    kept_prediction_rows = Prediction_rows{s.pred_rows, s.pred_used, s.pred_columns};
  if (final_iteration) s.request.residual_pass = true;
  // The prediction rows are absorbed once, at the parameters of the last iteration.
  if (final_iteration && c.predictions_requested) s.request.predict = true;
  xfa_pending = 0;
  for (i64 i = 1; i <= vs.ngamma; ++i)
    if (vs.gcon(i) == 11) ++xfa_pending;
  // The fit stage's work before the solve (a relationship matrix formed
  // again from the last solve's marker effects).
  if (c.before_iteration) {
    c.before_iteration(errh);
    if (errh.terminate) return Step::stop;
  }
  return Step::go_on;
}

// The evaluation at the iteration's parameters: an imputation round, or
// the GLM passes and the pass of the equations, with a step that cannot be
// evaluated or that lowered LogL by much taken back.
Step Fit_run::evaluate() {
  // Inner re-entry point: the GLM passes run as partial iterations (pass
  // phase > 0, the request's pass mode) at the same parameters; only the last pass of the
  // iteration (phase 0) updates them. An imputation round runs the pass of
  // every submodel instead, and only its final round goes on to the trace
  // and the tests.
  if (imp.on) {
    if (!imputation_round(errh, c, imp, us_total, best, previous)) {
      if (errh.terminate) return Step::stop;
      fault_reported = solution_notices(errh, c);
      return Step::leave_loop;
    }
    if (c.k < c.MAXIT) return Step::next_iteration;
  }
  for (; !imp.on;) {
    --countdown;
    if (glm_passes) {
      bool abort = false;
      if (c.glm->quadrature != nullptr) {
        aiquad_fit_pass(errh, *c.glm, s.sol, m.NEQ);
      } else {
        aiglmm(errh, *c.glm, {.sol = s.sol, .NEQ = m.NEQ, .iteration = c.k + phase, .abort = abort});
      }
      if (errh.terminate || abort) return Step::stop;
      l_copy_wts_into_amtxs(errh, c.known, vs, *c.glm, vs.weights_position);
      if (errh.terminate) return Step::stop;
      phase = countdown / N;
      s.request.pass_mode = phase;
    }
    s.fault = 0;
    without_likelihood = s.request.pass_mode > 3 && c.k == 1;  // g5vitr's rule for its iterative branch
    own_structures(errh, c);
    if (errh.terminate) return Step::stop;
    s.score_gain = -1.0;  // an iteration that forms no AI matrix gives no score test
    s.request.pass_mode = g5vitr(errh, m, c.point, s, s.request, AIOPT, c.AIREAL, c.k).pass_mode;
    if (errh.terminate) {
      // Parameters at which a structure cannot be evaluated: the step
      // is halved and the iteration runs again.
      stepped_back = !glm_passes && inadmissible_step_back(errh, vs, inadmissible);
      if (stepped_back) break;
      return Step::stop;
    }
    inadmissible_step_evaluated(inadmissible);
    if (!glm_passes || phase == 0 || s.fault > 0) break;
  }
  if (stepped_back) {
    --c.k;
    return Step::next_iteration;
  }
  // A step that lowered LogL by much is replaced by a shorter one and the
  // iteration runs again.
  if (!glm_passes && !imp.on && !final_iteration && s.fault <= 0 && !without_likelihood &&
      rejected_step_check(errh, vs, s, s.logl, rejected)) {
    --c.k;
    return Step::next_iteration;
  }
  return Step::go_on;
}

// The completed iteration: its outcome and notices, the trace, the stops
// it calls for, the saved values and the parameter history.
Step Fit_run::record_iteration() {
  if (glm_passes) countdown = 2 * N;
  evaluated = evaluated_point(s, start);
  if (!imp.on) {
    if (c.k <= 2) g5vtme(unit_listing, " Iteration complete", s.timing_report);
    if (!iteration_outcome(errh, c, us_total, best, previous, without_likelihood)) {
      fault_reported = solution_notices(errh, c);
      return Step::leave_loop;
    }
  }
  if (errh.terminate) return Step::stop;
  // The decrease counter (only a test-mode fit counts).
  logl_decreases = (c.test_mode && c.logl < previous - decrease_tolerance) ? logl_decreases + 1 : 0;
  singularity_notices(errh, c, remembered_singular, remembered_nu);
  earlier_point = std::move(completed_point);
  completed_point = evaluated.gammas;
  completed = true;
  if (c.blup_only > 0) {
    c.status_text = "BLUP run done";
    trace(errh, c, evaluated.gammas);
    fault_reported = solution_notices(errh, c);
    return Step::leave_loop;
  }
  trace(errh, c, evaluated.gammas);
  // An abort answered by the host's monitor ends the fit after this
  // iteration, which is complete: its results are kept and reported with
  // the abort message, which the stopping test below finds.
  if (errh.terminate && errh.terminate_code == ehc_user_abort) eht_reset_terminate(errh);
  // A host array found too small for what it asked is the host's to mend
  // on its next request: it does not end the fit.
  if (errh.terminate && errh.terminate_code != ehc_too_small) return Step::stop;
  if (std::isnan(c.logl)) {
    eht_add(errh,
            "convergence has failed, this may be because you have specified  an inappropriate model for your data "
            "structure",
            etype_error);
    eht_add(errh,
            "or because the data does not fit the model well, if you cannot resolve the problem, please report it "
            "to the library's maintainers  for investigation",
            etype_continuation);
    c.status_text = "Job aborted";
    return Step::leave_loop;
  }
  if (imp.on) {
    c.status_text = "RBG run finished";
  } else if (s.update.ai_singular > 0) {
    if (s.update.ai_singular == c.ignore_ai_singularities) {
      update_errtxt(c.status_text, "Singularity in Average Information Matrix");
    } else {
      eht_add(errh,
              concat({n(s.update.ai_singular), " singularities appeared in Average Information matrix, ",
                      "this could be a problem of scale or a problem with the model"}),
              etype_notice);
      eht_add(errh,
              "it is preferable to revise the model to remove the singularity, you can specify aising to force "
              "the job to continue",
              etype_continuation);
      update_errtxt(c.status_text, "Singularity in Average Information Matrix");
    }
  }

  // The restart and parameter files hold the values of the last completed
  // iteration, so that a later fit can start from them.
  if (c.save_values) {
    c.save_values(errh);
    if (errh.terminate) return Step::stop;
  }

  // The parameter history: the iteration's values and LogL, with
  // oscillating parameters pulled back before the next iteration.
  bool block_ready = false;
  keepgm_save_and_adjust(errh, s.history,
                         {.q = &s.previous, .r = &vs.gammas, .NGAMMA = vs.ngamma, .kind = &vs.gtype,
                          .iteration = c.k, .LogL = c.logl, .change = s.update.change,
                          .step_size = s.update.step_status, .adjusted = s.update.restrained,
                          .print_history = c.comm.output_to_file, .step_factor = &s.step,
                          .block_ready = &block_ready});
  if (errh.terminate) return Step::stop;
  keepgm_to_resfile(s.history, {.print_history = c.comm.output_to_file, .unit = unit_res, .r = &vs.gammas,
                                .format_values = &vs.gammas, .NGAMMA = vs.ngamma, .kind = &vs.gtype,
                                .block_ready = block_ready});
  return Step::go_on;
}

// The tests of convergence: the LogL test, and the checks that a steady
// LogL is a maximum. Sets converged and steady.
Step Fit_run::test_convergence() {
  // The final pass, or an iteration at the limit, ends the loop; one at the
  // limit is tested first, since a fit that converges within the limit is
  // a converged fit. What would carry it on (a held or released bound, an
  // extrapolation) is not done there.
  if (final_iteration && !at_limit) return Step::leave_loop;
  // A residual variance heading for 0 while a ratio to it grows without
  // bound: the scale is held at its bound, and the fit goes on from there.
  if (!at_limit && !glm_passes && !imp.on &&
      hold_residual_scale_at_bound(vs, s, s.history, gain_beyond_singular_scale(vs, s))) {
    eht_add(errh,
            "the residual variance heads for 0 (its scale singular while a variance ratio grows without bound): "
            "it is held at its bound (code B) and the other variances are estimated as variances",
            etype_note);
    c.status_text = status_not_converged;
    logl_trail.clear();
    completed_point.clear();  // the parameters changed their form: no step into the next point to show
    return Step::next_iteration;
  }
  // An update creeping along a flat ridge at a steady ratio is carried
  // on to the limit of its sequence; the point reached is not yet
  // evaluated, so it is not a converged one.
  bool extrapolated = false;
  if (!at_limit && !glm_passes && !imp.on) {
    const std::size_t t = logl_trail.size();
    extrapolated = creep_extrapolate(
        vs,
        {.before = &values_before,
         .logl_change = t >= 1 ? c.logl - logl_trail[t - 1] : 0.0,
         .previous_change = t >= 2 ? logl_trail[t - 1] - logl_trail[t - 2] : 0.0,
         .full_step = s.update.step_status == step_status_full && s.update.restrained == 0},
        creep);
  }
  if (s.update.change / 10 + s.update.restrained <= 1) s.step = 1.0;
  converged =
      l_converged({.logl = c.logl, .k = c.k, .nvp = s.nvp, .normal_identity = !glm_passes,
                   .xfa_pending = xfa_pending > 0, .step = s.step},
                  s.update, Q, previous);
  // A jump after the fit was called converged (in its extra iterations)
  // takes the word back until it converges again.
  if (extrapolated) {
    converged = false;
    c.status_text = status_not_converged;
  }
  steady = converged;
  // A steady LogL is not a maximum while a correlation still swings: its
  // restrained steps keep the second test's sum steady as it jumps
  // between two values, and a variance that the swing pushed to its
  // bound never comes back. Such a pass goes on.
  if (converged && correlation_still_moving(vs, values_before)) converged = false;
  if (converged && loading_still_moving(vs, values_before)) converged = false;
  if (converged && specific_variance_still_growing(vs, values_before)) converged = false;
  // A specific variance held at 0 whose score is not formed: LogL is
  // steady, but nothing shows it is the maximum. The fit ends after one
  // more iteration and says so rather than call the point converged.
  if (converged) {
    if (const i64 q = unconfirmed_zero_specific_variance(vs); q > 0) {
      if (at_limit) {
        cut_by_limit = true;
        return Step::leave_loop;
      }
      eht_add(errh, Eht_add_args{.message = concat({"the specific variance (parameter ", n(q),
                                                    ") of a factor analytic structure reached 0 and is held there; "
                                                    "its score at 0 is not formed, so this point is not shown to be "
                                                    "the maximum: fix it at 0 or start from other values"}),
                                 .etype = etype_warning});
      c.status_text = status_not_converged;
      c.MAXIT = c.k + 1;  // one last iteration, as after convergence
      end_scheduled = true;
      return Step::next_iteration;
    }
  }
  // A steady LogL is not a maximum while the scores of the parameters
  // that the update holds have not vanished: a block held as almost
  // singular, or a parameter frozen on a bound that its score leads away
  // from, keeps LogL steady below the maximum.
  if (converged && s.score_gain > score_gain_tolerance) converged = false;
  // The update of a factor-analytic structure converges slowly: its LogL
  // changes by less than the test allows while the fit still lies 1e-3
  // short of the maximum, so the scores of its estimated parameters must
  // vanish as well (a held gain of -1: no AI matrix in this iteration).
  // So must those of a fit of scalar parameters: where one is poorly
  // determined (a variance ratio beside a residual scale near 0) LogL is
  // steady while the updates still swing it by percents, and the point
  // the fit would stop at is not the maximum.
  if (converged && s.score_gain >= 0.0 &&
      free_score_gain(vs, s.pmap, s.nvp, s.ai_matrix, s.scores) >
          (has_extended_factor_analytic(vs) ? free_gain_tolerance : scalar_free_gain_tolerance))
    converged = false;
  if (converged && gain_beyond_singular_scale(vs, s) > singular_scale_gain_tolerance) converged = false;
  // A residual scale held at its bound whose score points back inside is
  // estimated again.
  if (converged && !at_limit &&
      release_residual_scale_from_bound(vs, s, s.history, s.evaluation.ypy,
                                                     static_cast<double>(s.nu))) {
    eht_add(errh, "the residual variance held at its bound is estimated again: its score points away from 0",
            etype_note);
    converged = false;
    completed_point.clear();  // as when it was held
  }
  // A parameter that the AI matrix shows singular while its score does
  // not vanish is not at its maximum: the point is not converged. It is
  // estimated again in the next iteration (the update marks it singular
  // again where the AI matrix still is); one that stays so while LogL is
  // steady is stuck, and ends the fit, not converged, with a warning naming
  // it.
  if (!imp.on) {
    const std::vector<std::pair<i64, double>> stuck = singular_with_score(vs, s);
    if (!stuck.empty()) converged = false;
    std::vector<int> releases(singular_releases.size(), 0);
    for (const auto& [p, score] : stuck) {
      const std::size_t at = static_cast<std::size_t>(p - 1);
      if (at >= releases.size()) continue;
      releases[at] = singular_releases[at] + 1;
      if (releases[at] <= singular_releases_limit || at_limit || !steady) continue;
      const std::string name = parameter_name(vs, m.term_names, p);
      eht_add(errh,
              concat({"the average information matrix stays singular in ", name, " while its score (",
                      to_string_real_wp(score, "g12.4"),
                      ") does not vanish: the parameter is stuck and the fit is not converged; start it from other "
                      "values, or fix or remove the parameter"}),
              etype_warning);
      c.status_text = concat({without_trailing_blanks(status_not_converged), "; ", name,
                              " stuck (singular in the Average Information Matrix)"});
      singular_releases = std::move(releases);
      return Step::leave_loop;
    }
    singular_releases = std::move(releases);
    if (!at_limit)
      for (const auto& [p, score] : stuck)
        if (static_cast<std::size_t>(p - 1) < code_before_singular.size())
          vs.gcon(p) = code_before_singular[static_cast<std::size_t>(p - 1)];
  }
  // A steady LogL is not a maximum while it still rises by a ratio that
  // leaves more than the tolerance to come.
  logl_trail.push_back(c.logl);
  if (converged && logl_still_creeping(logl_trail)) converged = false;
  if (glm_passes && c.glm->quadrature != nullptr) {
    // The quadrature passes climb the marginal likelihood at the rate of
    // an EM algorithm: the working model's LogL settles long before the
    // estimates do, so the marginal -2 log L must settle too.
    const double deviance = -c.glm->deviance;
    converged = converged && std::fabs(deviance - quadrature_previous) <
                                 quadrature_deviance_tolerance * std::max(1.0, std::fabs(deviance));
    quadrature_previous = deviance;
  }
  return Step::go_on;
}

// What the outcome of the tests leads to: another iteration (with a stop
// asked by the host's monitor honoured), or the extra and final
// iterations of a converged fit.
Step Fit_run::act_on_convergence() {
  const bool steady_but_not_maximum = steady && !converged;
  if (!converged) {
    // An iteration after the fit was called converged (one of its extra
    // iterations) whose steady LogL the checks below show not to be a
    // maximum takes the word back until the fit converges again.
    if (steady_but_not_maximum && c.status_text == status_converged) {
      c.status_text = status_not_converged;
    }
    // Cut by the limit.
    if (at_limit) {
      // It says so also where its last AI matrix was singular.
      const bool singular = c.status_text.find(ai_singularity_text) != std::string::npos;
      c.status_text = singular ? concat({without_trailing_blanks(status_not_converged), "; ", ai_singularity_text})
                               : std::string(status_not_converged);
      cut_by_limit = true;
      return Step::leave_loop;
    }
    i64 code = 0;
    check_for_user_abort(errh, code);
    if (errh.terminate && code != ehc_user_abort && code != ehc_user_finish) return Step::stop;
    // A user stop keeps the messages: an abort ends the loop with the
    // results of the last complete iteration, a finish runs one more.
    if (code == ehc_user_abort) {
      eht_reset_terminate(errh);
      c.status_text = "JOB ABORTED by USER";
      return Step::leave_loop;
    }
    if (code == ehc_user_finish) {
      eht_reset_terminate(errh);
      c.status_text = "JOB INTERUPTED by USER";
      c.MAXIT = std::min(c.MAXIT, c.k + 1);
      end_scheduled = true;
    }
    return Step::next_iteration;
  }
  previous = c.logl;
  c.status_text = status_converged;
  // A fit that converges at its limit while still in the extra iterations
  // it asked for ends there, converged, as the iterations it was given.
  if (at_limit && c.extra_iterations > 0) return Step::leave_loop;
  if (c.extra_iterations > 0) {
    --c.extra_iterations;
    if (c.extra_iterations == 0) {
      c.MAXIT = c.k + 1;
      end_scheduled = true;
    }
    return Step::next_iteration;
  }
  // Every converged fit runs its final iteration, whatever it was asked to
  // report: predictions, adjusted denominator df and outlier statistics
  // are formed there, and a request for them must not change the fit. It
  // is not one the limit counts: a fit that converges in the last
  // iteration the limit allows runs it too, with the prediction rows that
  // iteration absorbed put back.
  if (at_limit && kept_prediction_rows) {
    s.pred_rows = std::move(kept_prediction_rows->rows);
    s.pred_used = kept_prediction_rows->used;
    s.pred_columns = std::move(kept_prediction_rows->columns);
    s.pred_values(1) = prediction_unabsorbed;
  }
  kept_prediction_rows.reset();
  c.MAXIT = c.k + 1;
  end_scheduled = true;
  return Step::next_iteration;
}

// The end of the fit: the point reported, the notices of the whole fit,
// the results it registers and the files it writes.
void Fit_run::end_fit() {

  // The reported point is the one evaluated last (the start of the last
  // iteration where it ended before forming its LogL); the change shown
  // into it is from the point the iteration before evaluated. An
  // imputation run reports the values it combined over its rounds.
  if (!imp.on) restore_evaluated_point(vs, s, evaluated, completed ? earlier_point : completed_point);

  // End of the fit. A GLM's LogL is that of its working model, which
  // changes with the working variates from pass to pass: an earlier, higher
  // LogL belongs to another working model and says nothing about a local
  // maximum, so only a normal model with identity link is checked. A fit
  // cut by its iteration limit did not finish anywhere: it is reported not
  // converged, and an earlier, higher LogL says only that it was cut
  // after a step that lowered LogL.
  if (!glm_passes && !imp.on && !cut_by_limit && c.logl < best - local_maximum_margin) {
    eht_add(errh,
            concat({"it appears we may have finished at a local maximum LogL, rather than at the true maximum since an "
                    "interim LogL was ",
                    to_string_real_wp(best - c.logl, "f18.2"), " better, adjust the step size or use slow"}),
            etype_warning);
    c.status_text = concat({without_trailing_blanks(c.status_text), "; Possibly a local maxima"});
  }
  const End_of_fit_notices notices{.us_modifications = us_total,
                                    .emflag = s.schedule.em_flag,
                                    .sa_like = c.comm.sa_like,
                                    .negative_weights = c.negative_weights,
                                    .non_normal = c.glm != nullptr && c.glm->distbn != 1,
                                    .negative_pivots = s.evaluation.negative_pivots,
                                    .ai_singularities = s.update.ai_singular};
  end_of_fit_notices(errh, notices);
  if (imp.on) {
    imputation_results(errh, c, imp);
    if (errh.terminate) return;
  }
  register_scalars(errh, c, imp.on);
  end_of_fit_singularity_notices(errh, notices);
  if ((AIOPT(aiopt_export_assembled) > 0 || AIOPT(aiopt_export_ordered) > 0 || AIOPT(aiopt_export_absorbed) > 0) &&
      c.comm.output_to_file) {
    eht_add(errh, "model order for equations written to CMAT.bin, CPMAT.bin or CAMAT.bin", etype_note);
    camat(m.NFACT, m.RLEVEL, s.term_mark, m.term_names);
  }
  if (s.nvp > 1)
    keepgm_print(s.history, {.print_history = c.comm.output_to_file, .unit = unit_res, .current = &vs.gammas,
                             .final_values = &vs.gammas, .NGAMMA = vs.ngamma, .kind = &vs.gtype,
                             .compare_a = c.k, .compare_b = s.history.blocks});
  if (c.MAXIT == 1 && c.status_text.find("performed") != std::string::npos &&
      c.status_text.find("performed") >= 20) {
    c.status_text = " Parameters unchanged after one iteration.";
  }
  // The binary residual file of a fit without a reported fault.
  if (!fault_reported && s.fault <= 0) {
    write_binres(errh, c);
    if (errh.terminate) return;
  }
  if (s.fault > 0) {
    c.fault_counter = s.fault;
    c.return_status = 1;
  }
}

}  // namespace

void aiwork(Error_handler& errh, Aiwork_context& c) {
  Frame frame(errh, "AIWORK");
  const G5vitr_model& m = c.model;
  Fit_state& s = c.state;
  const Array1<i64>& AIOPT = c.AIOPT;
  ts_start(m.timing, "AIWORK", "AIWORK");
  // The timing report runs with the timings debug category; its last line
  // and the timer's end come on every way out.
  s.timing_report.enabled = debug_dump(errh.debug_level, "TIMINGS") ? 1 : 0;
  g5vtme(unit_listing, g5vtme_start_label, s.timing_report);
  // The thread counts belong to the host's process: the fit sets its own
  // for OpenMP and keeps BLAS on one thread (the kernels run their own
  // teams, and BLAS threads spinning beside them only cost time), then gives
  // both back on every way out.
  struct Fit_end {
    Timing_store& t;
    Timing_record& report;
    int omp_threads;
    int blas_threads;
    ~Fit_end() {
      g5vtme(unit_listing, " Ending", report);
      ts_end(t, "AIWORK", "AIWORK");
      omp_set_num_threads(omp_threads);
      if (blas_threads > 0) blas_set_threads(blas_threads);
    }
  } fit_end{m.timing, s.timing_report, omp_get_max_threads(), blas_get_threads()};
  blas_set_threads(1);

  Fit_run r{.errh = errh, .c = c, .m = m, .vs = c.point.vs(), .s = s, .AIOPT = AIOPT};
  if (!r.set_up()) return;
  for (;;) {
    Step next = r.start_iteration();
    if (next == Step::go_on) next = r.evaluate();
    if (next == Step::go_on) next = r.record_iteration();
    if (next == Step::go_on) next = r.test_convergence();
    if (next == Step::go_on) next = r.act_on_convergence();
    if (next == Step::stop) return;
    if (next == Step::leave_loop) break;
  }
  r.end_fit();
}

}  // namespace tarvex
