// The prediction report stage: the report's inputs taken from Core_data.
#include "fit_job/report_predictions_stage.hpp"

#include "data/option_slots.hpp"
#include "predictions/prediction_report.hpp"
#include "reports/tabulation.hpp"

namespace tarvex {

// Gathers the inputs of the prediction report from the fit's shared data, namely the requests,
// fitted state, factor and level-name tables and job naming, and passes them with the output store
// and the listing flag to the routine that makes the tables.
void prediction_report(Error_handler& errh, Core_data& core, Output_table_store& store, bool listing) {
  // The options array must reach this slot; a shorter one ends the stage with no tables and no
  // message.
  if (core.integer_options.size() < aiopt_pred_cov_length) return;
  const Prediction_report_inputs in{
      .requests = core.predictions,
      .fit = core.fit_state,
      .total = core.fit_state.pred_count,
      .factors = core.factors,
      .terms = core.terms,
      .tyfact = core.vstructs.tyfact,
      .response_list = core.fit_job.response_list,
      .nresp = core.fit_job.nresp,
      .response_power = core.model_parse.response_power,
      .column_summary = core.fit_job.column_summary,
      .levels = Level_name_tables{core.factors, core.fit_job.known_matrices, core.level_labels,
                                  core.data_fields.fldfac, core.sorted_labels, &core.identifiers},
      .output_folder = core.fit_job.output_folder,
      .base_name = core.fit_job.base_name,
      .title = core.fit_job.title};
  prediction_report_tables(errh, in, store, listing);
}

}  // namespace tarvex
