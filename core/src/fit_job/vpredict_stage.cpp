// The stage of the functions of variance components after the fit: the job's
// "vpredict" lines against the variance-component tables of the fit, into
// "TABLE_PVC" and the .pvc file beside the job's other result files.
#include "fit_job/vpredict_stage.hpp"
#include "reports/new_handle_vpredict.hpp"
#include "time_utilities.hpp"

namespace tarvex {

void new_handle_vpredict(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                         Core_data& core, Output_table_store& store) {
  std::string stamp;
  get_dtetme(stamp);
  const Fit_job_state& job = core.fit_job;
  new_handle_vpredict(errh, comm, store, json, root,
                      {.folder = job.output_folder, .base_name = job.base_name, .date_time = stamp});
}

}  // namespace tarvex
