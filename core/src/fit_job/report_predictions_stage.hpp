// The prediction report stage of a fit: the report of the absorbed
// predictions (predictions/prediction_report.hpp) on the fit's Core_data.
#pragma once

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Frame "NEW_G5VPRR". Does nothing when the fit formed no prediction column
// or the last iteration did not absorb them. With `listing` the tables are
// also written to the job's ".pvs" file.
void prediction_report(Error_handler& errh, Core_data& core, Output_table_store& store, bool listing = false);

}  // namespace tarvex
