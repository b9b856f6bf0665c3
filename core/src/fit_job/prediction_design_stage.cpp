// The prediction design stage (see the header).
#include "fit_job/prediction_design_stage.hpp"

#include <algorithm>

#include "data/option_slots.hpp"
#include "fit_job/unbuilt_stages.hpp"
#include "predictions/g5vprd.hpp"

namespace tarvex {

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
                                  .neq = c.model.NEQ,
                                  .submodel = 0},
         r, d);
  if (errh.terminate) return false;
  if (!d.unsupported.empty()) {
    report_unbuilt_stage(errh, "the prediction design stage (g5vprd) for " + d.unsupported);
    return false;
  }
  if (d.count < 1) return true;
  Array1<std::int64_t>& aiopt = c.AIOPT;
  if (aiopt.size() < aiopt_pred_cov_length) return true;
  Fit_state& s = c.state;
  if (!s.pred_values.try_allocate(1, d.count, prediction_unabsorbed) ||
      !s.pred_var.try_allocate(1, std::max<std::int64_t>(d.var_size, 1), 0.0)) {
    eht_add_alloc_fail(errh, d.var_size);
    return false;
  }
  s.pred_rows = std::move(d.rows);
  s.pred_used = d.used;
  s.pred_columns = std::move(d.columns);
  aiopt(aiopt_predict) = 0;  // the last iteration switches the absorption on
  aiopt(aiopt_pred_count) = d.count;
  aiopt(aiopt_pred_cov_length) = d.var_size;
  c.predictions_requested = true;
  return true;
}

}  // namespace tarvex
