// The prediction columns of a fit, formed before the iterations from the
// request tables: handed to the iteration state so that the last iteration
// absorbs them. A statement that needs what this build cannot form stops
// the job with a message naming it.
#pragma once

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "fit_job/covariate_centring.hpp"
#include "iteration/aiwork.hpp"

namespace tarvex {

// False when the job must stop (the terminate flag is then set).
bool prediction_design_stage(Error_handler& errh, Core_data& core, Aiwork_context& c);

// The fit solves for covariates centred at their mean (a + b (x - m) with
// the constant column): each prediction column c is carried over to that
// form, c_x - m * (the sum of c over the constant term's equations) on the
// covariate's equation, which leaves x'b and x'C^-1 x of every estimable
// column as they are.
void centre_prediction_rows(Error_handler& errh, const Covariate_centring& centring, Fit_state& s);

}  // namespace tarvex
