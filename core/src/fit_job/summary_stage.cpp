// The variable distribution summary stage.
#include "summary_stage.hpp"

#include "design/aiddis.hpp"

namespace tarvex {

// Hands the fit object to aiddis as one argument record and does no work of its own. The store,
// tables and statistics go in as pointers into core, so whatever is written through them lands
// there. records_stored must be set beforehand.
void aiddis_stage(Error_handler& errh, Communication&, Core_data& core) {
  aiddis(errh, {.factors = &core.factors,
                .zero_counts = &core.fit_job.zero_counts,
                .column_summary = &core.fit_job.column_summary,
                .n_records = core.fit_job.records_stored,
                .data = {.store = &core.data_store,
                         .recode = &core.sorted_labels,
                         .n_label_keyed = core.level_labels.l,
                         .fllkey = &core.level_labels.fllkey,
                         .sort_requested = core.level_labels.sort_requested,
                         .n_fields = core.fit_job.lbin},
                .title = core.fit_job.title,
                .base_name = core.fit_job.base_name});
}

}  // namespace tarvex
