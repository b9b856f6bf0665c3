// The marker weighting between iterations: effects from the last solve,
// new weights, and G re-formed from them before the next solve.
#include "fit_job/marker_weighting_stage.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "fit_job/fit_report.hpp"
#include "genomic/gblupeffects.hpp"
#include "genomic/gblupgiv.hpp"
#include "iteration/aiwork.hpp"
#include "model_description/constraint_codes.hpp"
#include "text_output.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
// Replaces only a count of 0; any other count passed in stays as it is.
constexpr i64 weighting_extra_iterations = 6;
}  // namespace

// Both the weighting step and the final effects stage call this. A nonzero term_index marks the
// work as done, so a later call cannot reset the offset.
void marker_term_found(Core_data& core, const Marker_term& term) {
  Marker_data& md = core.marker_data;
  if (md.term_index != 0 || term.term == 0) return;
  md.term_index = term.structure;
  const Array1<i64>& gcon = core.vstructs.gcon;
  if (md.rtmethod == 0 && gcon.allocated() && term.parameter >= gcon.lbound() && term.parameter <= gcon.ubound() &&
      gcon(term.parameter) <= gcon_unbounded)
    md.mdfoffset = 0;
}

void marker_weighting_end(Error_handler& errh, const Core_data& core, const Marker_weighting_state& state,
                          std::string& status) {
  const Marker_data& md = core.marker_data;
  // A model without the marker term got method -1 from the weighting step, so it leaves here with
  // its status unchanged.
  if (!md.read || md.method < 1 || state.weight_change <= marker_weight_tolerance) return;
  eht_add(errh, {.message = "the marker weights still changed by " + to_string_real_wp(state.weight_change, "E10.3") +
                            " of the largest weight at the last iteration: the weighting has not settled; allow "
                            "more iterations",
                 .etype = etype_warning});
  // Only the leading convergence text is exchanged; whatever follows it in the status is kept.
  if (status.starts_with(status_converged)) status = std::string(status_not_converged) + status.substr(status_converged.size());
}

void marker_weighting_step(Error_handler& errh, Core_data& core, Marker_weighting_state& state, i64 k,
                           i64& extra_iterations) {
  Marker_data& md = core.marker_data;
  if (!md.read || md.matrix_position < 1 || md.method < 1) return;
  Frame frame(errh, "MARKER_WEIGHTING");
  if (k == 1 && extra_iterations == 0) extra_iterations = weighting_extra_iterations;
  Ainv_mtxs& store = core.fit_job.known_matrices;
  const i64 p = md.matrix_position;
  const Marker_term mt = find_marker_term(core, p);
  const i64 n = md.ids;
  if (mt.term == 0 || p > store.mused || core.layout.term_sizes(mt.term) != n) {
    eht_add(errh, {.message = "the marker-weighting method (\"method\" " + std::to_string(md.method) +
                              ") needs a model term on the relationship matrix of the marker file; the model has "
                              "none, so the markers are not weighted",
                   .etype = etype_notice});
    // With method -1 each later call returns at the first test, so the notice is given once.
    md.method = -1;
    md.mdfoffset = 0;
    return;
  }
  marker_term_found(core, mt);
  // Iteration 1 has no earlier solve to take effects from. After the step for k = 3, reformed_for
  // is 3, so a repeated head of iteration 3 returns here and k = 4 goes on; otherwise one
  // iteration could move the weights twice.
  if (k < 2 || k <= state.reformed_for) return;
  state.reformed_for = k;
  const Fit_state& s = core.fit_state;
  if (!s.sol.allocated() || s.sol.ubound() < mt.first_equation + n) {
    eht_add(errh, {.message = "the marker term's solutions are missing after an iteration", .etype = etype_internal,
                   .terminate = true});
    return;
  }
  Array1<double> u = Array1<double>::sized(n, 0.0);
  for (i64 i = 1; i <= n; ++i) u(i) = s.sol(mt.first_equation + i);
  Ainv_mtx& entry = store.m(p);
  // A copy, because gblupeffects puts the new weights into md.weights and the change is measured
  // against the old ones.
  const Array1<double> before = md.weights;
  gblupeffects(errh, md, {.ginv = &entry.ainv, .blups = &u, .sigma2 = mt.variance, .res_unit = unit_res});
  if (errh.terminate) return;
  double largest = 0.0, change = 0.0;
  for (i64 j = 1; j <= md.markers; ++j) {
    largest = std::max(largest, std::fabs(md.weights(j)));
    change = std::max(change, std::fabs(md.weights(j) - before(j)));
  }
  // A largest new weight of 2.0 and a largest change of 0.5 give 0.25, far above the tolerance, so
  // at least two extra iterations remain. If all new weights are 0 the result is 0, which avoids
  // dividing by zero.
  state.weight_change = largest > 0.0 ? change / largest : 0.0;
  if (state.weight_change > marker_weight_tolerance) extra_iterations = std::max<i64>(extra_iterations, 2);
  // G is formed and inverted aside; the entry takes only the new values and
  // log-determinant and keeps everything else the fit set on it.
  Ainv_mtx formed;
  gblupgiv(errh, formed, md, 0);
  if (errh.terminate) return;
  // Only the values and the log-determinant are exchanged below, so the row count and storage type
  // kept in the entry must still describe them.
  if (formed.nrow != entry.nrow || formed.storage_type != entry.storage_type) {
    eht_add(errh, {.message = "the re-formed marker relationship matrix does not match the one the fit started with",
                   .etype = etype_internal,
                   .terminate = true});
    return;
  }
  entry.ainv = std::move(formed.ainv);
  entry.ldet = formed.ldet;
  // Saves from entry, since formed gave up its values in the move.
  if (md.save >= 1) save_grm_inverse(errh, entry, md, md.save_folder);
}

}  // namespace tarvex
