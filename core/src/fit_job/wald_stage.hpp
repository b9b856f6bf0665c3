// The Wald F tests of the fixed terms at the end of a fit: gathers what the
// tests read from the converged fit (the inverse coefficient matrix of the
// fixed equations, their solutions, the reductions and ranks of the fixed
// terms, the variance parameters and the inverse AI matrix), turns the
// job's options into the denominator-DF route, and supplies the perturbed
// fixed-effect matrices by re-running one iteration on a copy of the fit
// state (the fit's own state and parameters are left as they were).
#pragma once

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "iteration/g5vitr.hpp"
#include "json/communication_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// `marginal_covariance` (NEQ x NEQ) set: the covariance of the solutions of
// a fit by quadrature, from the information of its marginal likelihood; the
// tests are then formed from it and the solutions alone (scale 1, no
// denominator DF), not from the working model's equations.
void wald_stage(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                const G5vitr_model& model, const Array2<double>* marginal_covariance = nullptr);

}  // namespace tarvex
