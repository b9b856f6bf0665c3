// The fit job's quadrature stage: for a GLMM with a quadrature grouping
// factor ("quadgf"), the group rows and the point set of the fit
// (setup_quadrature_points) and the group of every data record.
#pragma once

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"

namespace tarvex {

// Does nothing (and leaves core.quadrature empty) when no quadrature points
// are asked for. The first model term carries the n(n+1)/2 columns of the
// random effects' covariance factor; the grouping factor must be a data
// variable with levels.
void setup_quadrature_points(Error_handler& errh, Core_data& core);

}  // namespace tarvex
