// The fit job's prediction request stage: the job's "predict" array read
// into the request tables of the per-fit state. The prediction design that
// turns the tables into prediction columns runs with the fit
// (prediction_design_stage.hpp).
#pragma once

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex {

void new_g5vprs(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);

}  // namespace tarvex
