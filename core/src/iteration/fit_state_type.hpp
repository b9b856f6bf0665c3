// What the fit driver owns for the whole fit and hands to every iteration
// besides the option vectors AIOPT and AIREAL (which the fit object keeps as
// its integer and real options): the previous parameter values, the per-term marks, the
// equations with the factor and its kept structure, the packed parameter map
// with the AI workspace, the missing-value patterns, the residuals and the
// results of the last iteration. The iteration keeps nothing of its own:
// what must survive from one iteration to the next lives here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "equations/absorption_symbolic.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vwva.hpp"
#include "equations/g5vxxs_work.hpp"
#include "equations/kept_storage.hpp"
#include "equations/xfa_fold_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "equations/tylinklist.hpp"
#include "g5vtme.hpp"
#include "iteration/scores/g5vscr.hpp"
#include "keepgm.hpp"
#include "equations/wv_triplet_pool.hpp"
#include "evaluation_type.hpp"
#include "update_result_type.hpp"
#include "update_schedule_type.hpp"

namespace tarvex {

// A term whose variance became negligible leaves the equations with this mark.
inline constexpr std::int64_t term_mark_dropped = 11;
// The marker the first prediction value holds until the rows are absorbed.
inline constexpr double prediction_unabsorbed = -1.23e23;

struct Settled_options {
  bool tolerance_rescued = false;
  bool assembled_export_marked = false;
  bool outlier_overflow = false;  // the record pool overflowed: no outlier statistics
  // The identity-order marker once the fit has set it: the count of
  // equations whose order is kept (the identity order of a small system, an
  // order the restart save wrote or restored), 0 where the passes order
  // their own equations. Unset, the option's value is in force.
  std::optional<std::int64_t> keep_order;
};

// The tolerance option as the passes hold it.
inline std::int64_t tolerance_in_force(const Settled_options& settled, std::int64_t option) {
  return settled.tolerance_rescued ? -1 : option;
}

// The identity-order marker as the passes hold it.
inline std::int64_t keep_order_in_force(const Settled_options& settled, std::int64_t option) {
  return settled.keep_order.value_or(option);
}

// The outlier switch the option settles: 3 computes the outlier statistics,
// 1 leaves them out.
inline std::int64_t outlier_switch(std::int64_t option) { return option >= 1 ? 3 : 1; }

// The outlier switch as the passes hold it (1, off, after an overflow).
inline std::int64_t outlier_in_force(const Settled_options& settled, std::int64_t option) {
  return settled.outlier_overflow ? 1 : outlier_switch(option);
}

struct Fit_state {
  Array1<double> previous;            // GAMMAS of the previous iteration
  Array1<std::int64_t> term_mark;     // per term: 0 always in, m > 0 only in pass m, 11 dropped

  // The equations of the current iteration and the factor kept between them.
  Sparse_mtx_llist store;
  Sparse_mtx_llist factor;
  Array1<double> xsmd;                // packed dense block; y'Py after absorption
  Array2<std::int64_t> eqorder;       // (1, e) term of equation e, (2, p) equation at position p
  Absorption_symbolic symbolic;       // the factor's kept structure (colstart 0..2*NEQ)
  // Bytes from which storage the size of the factor is given back after
  // the phase that uses it (kept_storage.hpp).
  double kept_storage_limit = large_storage_bytes;
  // Bytes from which the pattern with values and the copied-out rows of
  // C-inverse share one storage (kept_storage.hpp), and the slots of it
  // that the last absorption handed to cinv_rows (0: none).
  double shared_storage_limit = shared_storage_bytes;
  std::int64_t cinv_room = 0;
  // Bytes of the factor's storage from which the work kept from one
  // iteration to the next is given back once the last is done
  // (release_iteration_work.hpp); a smaller fit keeps it. Also the bytes
  // from which the absorption's dense run blocks are given back after each
  // absorption (Absorption_symbolic::release_large_run_blocks).
  double iteration_work_limit = shared_storage_bytes;
  G5veorb_memo order_memo;            // the last ordering's inputs and order
  Array1<std::int64_t> coltop;        // 1..NEQ+1
  Array1<double> dpiv;                // reciprocal pivots, 0 for a singular equation
  Array1<double> sol;                 // solutions 1..NEQ
  // Set when the last iteration left C-inverse on the factor's pattern in
  // factor, xsmd and dpiv (the selected inverse ran); the end-of-fit report
  // reads standard errors and leverages from it only then.
  bool inverse_formed = false;
  // A units term whose variance the spatial residual took a share of in
  // this pass (folded_nugget, its parameter; 0: none): GAMMAS holds the
  // rest, the value the equations give the term, until the pass puts back
  // folded_value before the update.
  std::int64_t folded_nugget = 0;
  double folded_value = 0.0;
  // The same fold of the pass's last structure evaluation, kept after the
  // pass: what a stage that reassembles those equations must give the term.
  std::int64_t equations_folded_nugget = 0;
  double equations_folded_share = 0.0;
  Array1<double> termss;              // per term: reduction of y'R^-1y
  Array1<std::int64_t> termdf;        // per term: non-singular equations
  // Ranks of the fixed terms of the dense block as the absorption passes
  // each term boundary (g5vkam2): (j, j) the rank of block j after the
  // blocks after it, (i, j) that of block i's diagonal block at that point.
  Array2<std::int64_t> numdf;
  std::array<std::int64_t, 2> saved_sizes{0, 0};  // sparse rows reserved, factor elements
  std::int64_t delayed_pivots = 0;

  // The parameters in the AI system: (1, i) AI position of parameter i,
  // (2, p) parameter at position p; nvp positions.
  Array2<std::int64_t> pmap;
  std::int64_t nvp = 0;
  Array1<double> ai;                  // packed AI lower triangle, then the nvp scores
  // The AI matrix of the last evaluation itself (packed lower triangle on
  // the AI positions), kept before the update leaves its inverse in `ai`.
  Array1<double> ai_matrix;

  // The working-variate pools: per-equation G-side rows, per-equation rows
  // that the AI step absorbs, and per-record lists of the current block.
  Wv_pool g_pool;
  Wv_pool abs_pool;
  Wv_pool record_pool;
  // The absorption rows of the scalar-R^-1 record pass, kept for the fit
  // (all zero between passes).
  Wv_dense_rows abs_dense;
  // Where the records of each residual section add to the scores' trace
  // matrix, kept while the design and the pattern of C-inverse stay.
  std::vector<G5vscr_positions> score_positions;
  G5vscr_work score_work;
  // The residual assembly's work arrays (its batch of sparse products above
  // all), kept for the fit.
  G5vxxs_work assembly_work;

  // The update's own state carried between iterations.
  double damping_factor = 1.0;
  double saved_scale = 1.0;
  std::int64_t aliased_count = 0;
  Update_schedule schedule;
  Array1<double> reduced_ai;
  Array2<double> reduced_scores;
  Array1<double> us_quadratic;
  Array1<double> scores;              // the scores of the last iteration, by AI position
  // The LogL that the parameters held by the update (not on a binding
  // bound) would still add at the last evaluated point, by a Newton step
  // (-1: not formed); a fit whose held scores have not vanished is not
  // converged.
  double score_gain = 0.0;
  // The residual scale held at its bound where the residual variance's
  // maximum is 0 (residual_scale_bound.hpp): whether it is held, whether it
  // was released (it is not held again), and the scale parameter's value
  // in the ratio form, restored on release.
  bool scale_held = false;
  bool scale_released = false;
  double scale_ratio_value = 1.0;

  // Missing-value patterns of multivariate records (built on the first iteration).
  Array2<std::int64_t> patterns;
  Array1<std::int64_t> lcode;
  std::int64_t NECODE = 0;
  Array1<double> pattern_weights;     // per pattern (one value when NECODE is 0)

  // The parameter history with its oscillation control, and the optional
  // timing report of the fit.
  Parameter_history history;
  Timing_record timing_report;

  // Results of the last iteration.
  Array1<double> residuals;           // per record; -1e-37 for a missing response
  // Residual diagnostics, asked for by giving record_stats more than one
  // column (3 are needed): per record the residual, (R^-1 e) and P_jj,
  // filled when the request asks for a residual pass (the fit driver
  // allocates it, so the final iteration fills it). solution_stats (NEQ x
  // 3): solutions, K u and (K - s K C^-1 K)_jj of the random terms, filled
  // when the outlier switch in force (outlier_in_force) is 3.
  Array2<double> record_stats;
  Array2<double> solution_stats;
  // After imputation rounds: per equation the variance of the averaged
  // solution (between rounds plus the mean within-round variance, over sigma^2).
  Array1<double> imputation_variances;
  // Per parameter: the lower bound of a finite-range spatial model's range
  // (1.01 x the smallest distance between its points), set by the
  // structure evaluation and honoured by the update; 0 elsewhere.
  Array1<double> range_bounds;
  // The records' square-root weights over all records in this iteration
  // (unallocated without record weights): the pass makes them and releases
  // them on leaving.
  Array1<double> root_weights;
  // The thread count of the passes: the fit's driver settles it from the
  // option and the processor threads before its first pass; where no
  // driver did (0), a pass takes the option's, at least one.
  std::int64_t threads = 0;
  // The fit reached its iteration loop: the score and AI-matrix files are
  // written from what it leaves.
  bool score_files = false;
  // The switch of denominator DF by algebraic derivatives was declined
  // (with its notice) by a pass of this fit.
  bool algebraic_ddf_declined = false;
  // What the fit settles of four options and keeps as long as the options
  // themselves (over a refit of the job; a fresh set of options clears
  // them): a pivot a pass assumes not singular turns the tolerance option
  // to -1, a "cmat.rcv" file beside the file root turns the first pass's
  // export of the assembled equations from 0 to -1, and an overflow of the
  // outlier statistics' record pool turns the outlier switch off (1), and
  // the identity-order marker is set by the passes, the imputation rounds
  // and the restart save.
  Settled_options settled;
  double weight_sum = 1.0;
  double logl = 0.0;
  // What the driver asks of the passes (pass mode, residual pass,
  // prediction absorption, imputation block): the request of the last
  // pass, which evaluations at other parameters repeat.
  Evaluation_request request;
  // What the last pass returned (LogL, its change, y'Py, the
  // log-determinant's parts, the update's parameter count): the next pass
  // measures its change from it, and the staged factor-analytic fit reads
  // the change before the pass forms its own.
  Evaluation evaluation;
  // The variance parameters and their constraint codes at which logl was
  // formed: the structure evaluation may floor, hold or rotate some and the
  // pass may drop a term before the equations are formed, and the update
  // moves them on afterwards. The solutions, the prediction rows, the AI
  // matrix and the scores of the iteration belong to this point. Empty
  // until an evaluation forms its LogL.
  std::vector<double> evaluated_gammas;
  std::vector<std::int64_t> evaluated_codes;
  double logdet = 0.0;                // S, the accumulated log-determinant
  double sigma2 = 1.0;
  std::int64_t nu = 0;                // residual degrees of freedom
  double step = 1.0;                  // step factor shared with the update
  std::int64_t fault = 0;
  std::int64_t update_status = 0;
  // How the last update went (its step, restraints, AI singularities) and
  // the US matrices the last pass modified.
  Update_result update;
  std::int64_t n_singular = 0;        // singular equations of the design
  std::int64_t skipped = 0;           // records the assembly skipped
  bool zero_specific = false;         // extended factor-analytic equations folded out
  std::vector<Xfa_fold> xfa_folds;    // the removed equations as assembled (this pass)
  Array1<double> xfa_py;              // Z_e' P y of the removed equations (g5vwve), by equation

  // The prediction rows that the prediction design set up, and what their
  // absorption leaves (on the iteration whose request asks for it).
  Array1<tylinklist::Linklist> pred_rows;  // heads 1..NEQ by equation, keyed by prediction
  std::int64_t pred_used = 0;              // elements of pred_rows in use
  std::int64_t pred_count = 0;             // prediction values
  std::int64_t pred_cov_length = 0;        // values of pred_var the absorption fills
  Array2<std::int64_t> pred_columns;       // 2 x pred_count: (1, j) offset of j's covariances;
                                           // (2, j) group start, negated when not estimable
  Array1<double> pred_values;              // element 1 prediction_unabsorbed until absorbed
  Array1<double> pred_var;                 // variances and covariances, pred_cov_length values

  // C-inverse of the last iteration that formed it, for the services after
  // the fit (the block export and the leverages): the sparse rows of the
  // equations after NEQD (g5vwvi's layout, rows 0..NEQ in cinv_last) and the
  // inverted dense block as it stood then (packed, response row first).
  Sparse_mtx_llist cinv_rows;
  Array1<std::int64_t> cinv_last;
  G5vwva_kept selinv_kept;            // g5vwva's storage kept with cinv_rows
  Array1<double> cinv_dense;
  // Per record: x' C^-1 x times the residual scale, and the missing marks
  // (-1e-37) of records without a response; filled at the end of the fit.
  Array1<double> leverages;
  Array1<double> leverage_missing_marks;
  // The factor the leverages of a single residual section were formed with
  // (1 / its variance), 0 when they were not formed from the last
  // iteration's inverse or the residual has several sections or traits:
  // the end-of-fit report takes them as they are only then.
  double leverage_scale = 0.0;
  // The leverages are the block hat values of several sections or traits,
  // formed from the last iteration's inverse: the report takes them as
  // they are.
  bool leverage_blocks = false;
};

// The iteration's root weights as the records' passes take them (nullptr: none).
inline const Array1<double>* root_weights_or_null(const Fit_state& s) {
  return s.root_weights.allocated() ? &s.root_weights : nullptr;
}

}  // namespace tarvex
