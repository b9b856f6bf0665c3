// The stage after the fit that evaluates the job's "vpredict" lines (see
// reports/new_handle_vpredict.hpp); a job without them passes unchanged.
#pragma once

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

void new_handle_vpredict(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                         Core_data& core, Output_table_store& store);

}  // namespace tarvex
