// The fit stage: Core_data to the fit driver and back.
#include "fit_stage.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "fit_job/fit_services_stage.hpp"
#include "fit_job/covariate_centring.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "fit_job/fit_report.hpp"
#include "fit_job/marker_effects_stage.hpp"
#include "fit_job/marker_weighting_stage.hpp"
#include "fit_job/stage_views.hpp"
#include "fit_job/wald_stage.hpp"
#include "fit_job/iteration_model.hpp"
#include "fit_job/kcv_stage.hpp"
#include "fit_job/score_files_stage.hpp"
#include "iteration/glmm/aiquad.hpp"
#include "predictions/marginal_predictions.hpp"
#include "alloc_failure.hpp"
#include "iteration/aiwork.hpp"
#include "iteration/release_iteration_work.hpp"
#include "fit_job/prediction_design_stage.hpp"
#include "fit_job/report_predictions_stage.hpp"
#include "fit_job/report_listing_stage.hpp"
#include "reports/chunk_of_aidrpt.hpp"
#include "reports/factor_matrix_report.hpp"
#include "reports/residual_checks.hpp"
#include "text_output.hpp"
#include "file_units.hpp"
#include "variance_parameters/restart_files.hpp"
#include "variance_structures/rotate_reported_loadings.hpp"
#include "data/option_slots.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

// Record-point evaluations allowed for the numerical information of a
// quadrature fit's marginal likelihood (a minute or two at most).
constexpr double marginal_information_budget = 2e9;

// The GLM settings of a univariate generalised model; false when the model
// is normal with identity link (no GLM passes) or cannot be fitted here.
bool glm_settings(Error_handler& errh, Core_data& core, const Array1<double>* prior, Glm_fit& glm) {
  const Fit_job_state& job = core.fit_job;
  if (job.family_codes[0] == family_gaussian && job.link_codes[0] == link_identity) return false;
  // A cumulative multinomial fit has one trait per threshold: its rows are
  // the thresholds of one response.
  const bool cumulative = job.family_codes[0] == family_multinomial;
  if ((cumulative ? job.ntrait != job.threshold_count || job.ntrait < 2 : job.ntrait > 1) ||
      job.family_codes[1] != family_gaussian || job.link_codes[1] != link_identity) {
    eht_add(errh, {.message = "generalised linear models of more than one trait are not available in this build",
                   .etype = etype_error,
                   .terminate = true});
    return false;
  }
  // The thresholds of a record share its tri-diagonal weight matrix, which
  // the default residual of the fit serves as its trait structure; another
  // residual model would leave them without it.
  if (cumulative) {
    const Variance_structure_tables& vs = core.vstructs;
    const std::int64_t j = vs.nsect == 1 && vs.nrsect.allocated() ? vs.nrsect(nrsect_first_structure, 1) + 1 : 0;
    if (j < 2 || !vs.struc.allocated() || j > vs.struc.ubound2() ||
        !variance_class(vs.struc(struc_class, j)).record_weights) {
      eht_add(errh, {.message = "a cumulative multinomial fit takes its residual from the weights of its thresholds: "
                                "leave the residual model out",
                     .etype = etype_error,
                     .terminate = true});
      return false;
    }
  }
  const Design_rows& rows = core.design_rows;
  glm.distbn = job.family_codes[0];
  glm.link = job.link_codes[0];
  glm.shape = core.model_parse.phi[0];
  glm.dispersion = core.iteration_start.dispersion > 0.0 ? core.iteration_start.dispersion : 1.0;
  glm.quadrature_points = core.model_parse.quadrature_points;
  glm.thresholds = cumulative ? job.ntrait : 1;
  if (core.quadrature.n > 0) glm.quadrature = &core.quadrature;
  glm.design = &core.design_rows.rows;
  glm.n_records = rows.n_rows;
  // The offsets of the records' rows (the quadrature's group rows have none).
  if (rows.offsets.allocated()) glm.offset = rows.offsets;
  if (prior != nullptr) glm.prior = *prior;
  // Binomial totals are the records' weights (the total's data field).
  const bool totals = job.family_codes[0] == family_binomial && core.model_parse.total_factor[0] != 0;
  glm.weight_variable = totals ? job.ncol : 0;
  glm.total = Array1<double>::sized(std::max<std::int64_t>(rows.n_rows, 1), 1.0);
  if (totals && rows.row_weights.allocated() && rows.row_weights.columns() >= rows.n_rows)
    for (std::int64_t r = 1; r <= rows.n_rows; ++r) glm.total(r) = rows.row_weights(1, r);
  // A response given with named totals is a count of them, also when no
  // count exceeds 1 (rare events); only a response that is not a whole
  // number is read as a proportion of its total.
  if (totals) {
    const Design_mtx& d = rows.rows;
    bool whole = true;
    for (std::int64_t r = 1; r <= rows.n_rows && whole; ++r) {
      const double y = d.values(d.row_start(r) + 1);
      if (!is_missing_value(y) && std::isfinite(y)) whole = y == std::floor(y);
    }
    glm.counts = whole;
  }
  // The iterative weights need a weight matrix; the set-up makes one for
  // every generalised model, this is the fallback should it not have.
  if (core.vstructs.weights_position <= 0) {
    Ainv_mtxs& known = core.fit_job.known_matrices;
    const std::int64_t q = amtxs_get_free_pos(errh, known);
    if (errh.terminate) return false;
    Ainv_mtx& w = known.m(q);
    amtx_reserve(errh, w, {.n = std::max<std::int64_t>(rows.n_rows, 1), .add = false, .kind = storage_diagonal,
                           .exact = true, .keep = false});
    if (errh.terminate) return false;
    w.storage_type = storage_diagonal;
    w.nrow = rows.n_rows;
    w.is_wts = true;
    w.ainv.fill(1.0);
    core.vstructs.weights_position = q;
  }
  return true;
}

// The residual of several traits takes no record weights: with an identity
// units structure they would reach the weight sum but not the equations,
// and a units structure made of them has no working variates for the trait
// parameters.
bool weights_reach_the_residual(const Core_data& core) {
  return core.vstructs.weights_position <= 0 || core.vstructs.ntrt < 2;
}

}  // namespace

void aiwork_stage(Error_handler& errh, Communication& comm, Core_data& core, Output_table_store& store,
                  const Aiwork_args& args) {
  // The limit of kept storage outlives the reset: a test lowers it to take
  // a small fit down the roads of a large one. So do the update's schedule
  // and the record of the last update, which a refit of the job (a
  // cross-validation fold) starts from: an iteration that makes no update
  // of its own (the iterative solve of a first iteration) is traced and
  // tested with that record. So do what the last pass returned (the first
  // pass of a refit measures its change of LogL from it) and what the
  // passes were asked (a refit keeps the residual pass the fit's last
  // iteration switched on), and what the passes settled of the options
  // (a rescued tolerance, a marked export), which live as long as those.
  const double kept_limit = core.fit_state.kept_storage_limit;
  const double shared_limit = core.fit_state.shared_storage_limit;
  const double iteration_work_limit = core.fit_state.iteration_work_limit;
  const Update_result last_update = core.fit_state.update;
  const Update_schedule schedule = core.fit_state.schedule;
  const Evaluation evaluation = core.fit_state.evaluation;
  const Evaluation_request request = core.fit_state.request;
  const Settled_options settled = core.fit_state.settled;
  core.fit_state = Fit_state{};
  core.fit_state.kept_storage_limit = kept_limit;
  core.fit_state.shared_storage_limit = shared_limit;
  core.fit_state.iteration_work_limit = iteration_work_limit;
  core.fit_state.update = last_update;
  core.fit_state.schedule = schedule;
  core.fit_state.evaluation = evaluation;
  core.fit_state.request = request;
  core.fit_state.settled = settled;
  const Array1<std::string> names = model_term_names(core);
  const G5vitr_model model = iteration_model(core, comm, names);
  Model_point point = iteration_point(core);
  Aiwork_context c{.comm = comm,
                   .store = store,
                   .model = model,
                   .point = point,
                   .known = core.fit_job.known_matrices,
                   .state = core.fit_state,
                   .AIOPT = core.integer_options,
                   .AIREAL = core.real_options,
                   .MAXIT = core.maxiterations,
                   .extra_iterations = core.extra,
                   .first_reported = std::max<std::int64_t>(core.iteration_start.first_free, 1),
                   .fixed_equations = model.NEQD - 1,
                   .negative_weights = core.fit_job.negative_weights,
                   .restart_xfa_schedule = core.restart.xfa_schedule};
  Glm_fit glm;
  if (glm_settings(errh, core, args.prior_weights, glm)) c.glm = &glm;
  if (errh.terminate) return;
  if (c.glm == nullptr && !weights_reach_the_residual(core)) {
    eht_add(errh, {.message = "weights in a model of more than one trait are not available in this build",
                   .etype = etype_error,
                   .terminate = true});
    return;
  }
  c.save_values = [&comm, &core](Error_handler& e) { save_restart_files(e, comm, core); };
  // The marker weighting re-forms G from the last solve's marker effects
  // before each iteration's solve.
  Marker_weighting_state weighting;
  c.before_iteration = [&core, &c, &weighting](Error_handler& e) {
    marker_weighting_step(e, core, weighting, c.k, c.extra_iterations);
  };
  const Fit_job_state& job = core.fit_job;
  c.binres = Aiwork_binres{.option = core.residuals, .store = &core.data_store, .recode = &core.sorted_labels,
                           .nfactor = core.level_labels.l, .factors = &core.level_labels.fllkey,
                           .nrecode = core.level_labels.sort_requested, .G = job.lbin,
                           .data_records = job.records_stored, .response_position = job.nycol,
                           .file_root = restart_output_base(core),
                           .record_weights = core.model_parse.weights_factor != 0 ? &core.design_rows.row_weights
                                                                                  : nullptr};
  c.imputation = Aiwork_imputation{.R = core.impute, .file_root = restart_output_base(core)};
  c.own = Aiwork_own{.file_root = restart_output_base(core), .program = core.own_program};
  // Covariates far from zero are fitted about their mean and mapped back
  // (the rows and solutions as given) before anything reads the fit.
  // The prediction columns: formed before the iterations, absorbed in the last.
  if (!prediction_design_stage(errh, core, c)) return;
  // The prediction rows just formed wait for the last iteration.
  if (c.predictions_requested) core.fit_state.request.predict = false;
  // A quadrature fit's predictions are formed from the covariance of its
  // marginal likelihood, not from the absorption that uses the rows up: the
  // rows as given are kept for them.
  Array1<tylinklist::Linklist> quadrature_prediction_rows;
  if (c.glm != nullptr && c.glm->quadrature != nullptr && core.fit_state.pred_rows.allocated() &&
      !eht_try_alloc(errh, core.fit_state.pred_rows.size(),
                     [&] { quadrature_prediction_rows = core.fit_state.pred_rows; }))
    return;
  Covariate_centring centring = centre_offset_covariates(core, core.design_rows);
  centre_random_slopes(core, c.glm == nullptr, core.design_rows, centring);
  centre_prediction_rows(errh, centring, core.fit_state);
  // The values saved while the fit runs are those of the model as given.
  if (!centring.random_slopes.empty())
    c.save_values = [&comm, &core, &centring](Error_handler& e) {
      const Array1<double> fitted = core.vstructs.gammas;
      random_slopes_to_given(centring, core.vstructs.gammas);
      save_restart_files(e, comm, core);
      core.vstructs.gammas = fitted;
    };
  centre_offset_response(core, c.glm == nullptr, model.NEQD, core.design_rows, centring);
  if (errh.terminate) {
    restore_offset_covariates(errh, core, centring);
    return;
  }
  aiwork(errh, c);
  // What the iterations of a large fit kept only for the next one goes
  // before the services and the reports lay their tables out beside it.
  release_large_iteration_work(core.fit_state, core.fit_state.iteration_work_limit);
  // Loadings of extended factor-analytic structures fitted with rotation are
  // reported on principal axes: the last update left them off those axes.
  if (!errh.terminate) rotate_reported_loadings(errh, core.vstructs);
  // The services that read the last iteration's inverse (the C-inverse
  // block, the records' leverages, the regression screen), while the design
  // rows are still those the equations were formed from (centred covariates
  // included).
  if (!errh.terminate) fit_services_stage(errh, comm, core, store, model, centring);
  // What the end-of-fit report reads of C-inverse, taken while the design
  // rows are still those the equations were built from.
  const Fit_report_inverse report_inverse =
      errh.terminate ? Fit_report_inverse{} : fit_report_inverse(core, centring);
  const Covariate_centring listing_centring = centring_for_listing(centring);
  restore_offset_covariates(errh, core, centring);
  // A quadrature fit's working equations carry the posterior's complete-data
  // information, not the marginal likelihood's: the solutions' covariance is
  // taken from the observed information of the marginal likelihood, at the
  // solutions as given, and their standard errors, the Wald tests and the
  // predictions are formed from it. A model with random terms besides the
  // integrated one keeps the equations' values.
  Array1<double> marginal_variance;
  Array2<double> marginal_covariance;
  const bool marginal = !errh.terminate && c.glm != nullptr && c.glm->quadrature != nullptr && c.glm->started &&
                        model.NEQ <= model.NEQD && core.fit_state.sol.allocated();
  if (marginal) {
    const Fit_state& fs = core.fit_state;
    std::vector<bool> free(static_cast<std::size_t>(model.NEQ), false);
    for (std::int64_t e = 2; e <= model.NEQ; ++e)
      free[static_cast<std::size_t>(e - 1)] =
          !(fs.eqorder.allocated() && e <= fs.eqorder.ubound2() && fs.eqorder(1, e) < 0);
    // About 2 P^2 evaluations of the likelihood, each over every record at
    // every point: beyond the budget the working model's values stay, and
    // the listing says so.
    double P = 0.0;
    for (const bool f : free) P += f ? 1.0 : 0.0;
    const Quadrature_setup& q = *c.glm->quadrature;
    const double work = (2.0 * P * P + 2.0 * P + 1.0) * static_cast<double>(q.data_records) * static_cast<double>(q.s);
    marginal_variance = Array1<double>::sized(model.NEQ, 0.0);
    if (work > marginal_information_budget) {
      marginal_variance.deallocate();
      eht_add(errh,
              "the information of the marginal likelihood was not formed (" + std::to_string(std::llround(P)) +
                  " parameters, " + std::to_string(q.data_records) + " records, " + std::to_string(q.s) +
                  " points): the standard errors are those of the working model",
              etype_warning);
    } else if (aiquad_marginal_covariance(errh, *c.glm, fs.sol, model.NEQ, free, marginal_covariance)) {
      for (std::int64_t e = 1; e <= model.NEQ; ++e) marginal_variance(e) = marginal_covariance(e, e);
    } else {
      marginal_variance.deallocate();
      if (!errh.terminate)
        eht_add(errh,
                "the information of the marginal likelihood is not positive definite at the estimates: the "
                "standard errors are those of the working model",
                etype_warning);
    }
  }
  // The .msv file stays open across the iterations of one fit only.
  fu_close(unit_parameter_file);
  // The variance-component tables of the last iteration: the update left the
  // inverse of the AI matrix in the packed part of the AI workspace.
  Fit_state& s = core.fit_state;
  Chunk_of_aidrpt_result varcomp;
  if (!errh.terminate && s.nvp >= 1 && s.ai.allocated() && s.pmap.allocated()) {
    Array1<double> w = Array1<double>::sized(s.nvp * (s.nvp + 1) / 2, 0.0);
    for (std::int64_t x = 1; x <= w.size(); ++x) w(x) = s.ai(x);
    const Text_output out = standard_text_output();
    varcomp = chunk_of_aidrpt(errh, comm, store,
                    {.print = comm.output_to_file, .vs = core.vstructs, .terms = core.terms, .factors = core.factors,
                     .class_names = core.variance_class_names, .position_map = s.pmap, .nvp = s.nvp,
                     .residual_variance = s.sigma2, .previous = &s.previous, .out = &out, .w = w});
  }
  // The score and AI-matrix files of the last iteration.
  if (!errh.terminate) score_files_stage(errh, comm, core);
  // Marker effects back-solved from a genomic term on G formed from markers,
  // with their standard errors and the marker-effect file; a weighting fit
  // whose weights had not settled is not converged.
  if (!errh.terminate && c.return_status != 1) {
    marker_weighting_end(errh, core, weighting, c.status_text);
    marker_effects_stage(errh, core, restart_output_base(core), comm.output_to_file);
  }
  // The fitted unstructured and factor-analytic matrices of the model
  // terms, with their eigen analyses.
  if (!errh.terminate && s.nvp >= 1) {
    factor_matrix_report(errh, store,
                         {.vs = core.vstructs, .term_names = names, .class_names = core.variance_class_names,
                          .residual_variance = s.sigma2});
  }
  // The Wald F tests of the fixed terms, with their denominator DF.
  if (!errh.terminate && c.return_status != 1 && s.nvp >= 1 && s.ai.allocated() && s.pmap.allocated()) {
    wald_stage(errh, comm, core, store, model,
               marginal_covariance.allocated() ? &marginal_covariance : nullptr);
  }
  // The end-of-fit report: solutions with their standard errors, fitted
  // values and residuals.
  if (!errh.terminate)
    new_aidrpt(errh, comm, core, store,
               {.inverse = report_inverse, .se_scale = varcomp.sqrt_scale, .glm = c.glm,
                .variance = marginal_variance.allocated() ? &marginal_variance : nullptr, .status = c.status_text,
                .file_root = restart_output_base(core)});
  // The listing's part of the report: messages, the Wald table, the brief
  // listing and the selection index.
  if (!errh.terminate)
    report_listing_stage(errh, comm, core, store,
                         {.centring = &listing_centring, .se_scale = varcomp.sqrt_scale,
                          .file_root = restart_output_base(core), .parameters_scaled = varcomp.gamma_form,
                          .parameter_scale = varcomp.scale});
  // Residual checks, covariance matrices, variograms and spatial
  // diagnostics of every section, to the residual-check file after the
  // report's trace line.
  if (!errh.terminate && comm.output_to_file && s.residuals.allocated()) {
    residual_checks(errh, {.vs = core.vstructs, .residuals = s.residuals, .rows = core.design_rows.rows,
                           .n_rows = core.design_rows.n_rows, .sigma2 = s.sigma2,
                           .class_names = core.variance_class_names,
                           .record_order = &core.fit_job.residual_record_order});
  }
  // The prediction tables of the predict statements, from the columns the
  // last iteration absorbed.
  // A quadrature fit's: at random effect 0, from the marginal covariance.
  // Without that covariance the predictions would rest on the working
  // model's equations and the covariance factor's column averaged in as a
  // covariate, which are not the fit's: none are reported, and a warning
  // says why.
  bool report_predictions = true;
  if (!errh.terminate && quadrature_prediction_rows.allocated() && s.pred_values.allocated() &&
      s.pred_values(1) != prediction_unabsorbed) {
    if (marginal_covariance.allocated()) {
      const std::int64_t count = s.pred_count;
      marginal_predictions(errh, {.rows = quadrature_prediction_rows, .sol = s.sol, .covariance = marginal_covariance,
                                  .NEQ = model.NEQ, .left_out_first = 2,
                                  .left_out_last = 1 + quadrature_factor_columns(c.glm->quadrature->n),
                                  .pairs = s.pred_columns, .count = count, .values = s.pred_values,
                                  .cov = s.pred_var});
      if (errh.terminate) return;
    } else {
      eht_add(errh,
              "the predictions of a quadrature fit are formed from the information of its marginal likelihood, "
              "which was not formed: no predictions are reported",
              etype_warning);
      report_predictions = false;
    }
  }
  if (!errh.terminate && report_predictions) prediction_report(errh, core, store, comm.output_to_file);
  // k-fold cross validation: the fits without each fold, after this one.
  if (!errh.terminate && core.kcv_state.kcv_factor > 0) kcv_refits(errh, comm, core, store, c.glm);
  if (args.final_message != nullptr) *args.final_message = c.status_text;
  if (args.fault_code != nullptr) *args.fault_code = c.return_status == 1 ? c.fault_counter : 0;
}

}  // namespace tarvex
