// The fit stage of the fit job: runs the fit driver on the set-up that the
// earlier stages left in Core_data, keeps the fit's equations and results
// in Core_data for the stages after it, and hands the fit's status text and
// fault code back to the job.
#pragma once

#include "fit_job/unbuilt_stages.hpp"

namespace tarvex {

void aiwork_stage(Error_handler& errh, Communication& comm, Core_data& core, Output_table_store& store,
                  const Aiwork_args& args);

}  // namespace tarvex
