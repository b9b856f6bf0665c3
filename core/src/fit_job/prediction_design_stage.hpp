// The prediction columns of a fit, formed before the iterations from the
// request tables: handed to the iteration state so that the last iteration
// absorbs them. A statement that needs what this build cannot form stops
// the job with a message naming it.
#pragma once

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "iteration/aiwork.hpp"

namespace tarvex {

// False when the job must stop (the terminate flag is then set).
bool prediction_design_stage(Error_handler& errh, Core_data& core, Aiwork_context& c);

}  // namespace tarvex
