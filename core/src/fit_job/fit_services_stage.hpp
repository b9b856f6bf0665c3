// After a fit: the block of the inverse coefficient matrix that the job's
// "cinv" option asks for ("TABLE_CINV_INFO", "TABLE_CINV" and, with output
// to files, the .cii file under the job's file root), the leverage of every
// data record, kept in the fit state, and the regression screen of the
// fixed terms that the "screen" option asks for ("TABLE_AISCREEN"). All read
// the C-inverse that the last iteration left in the fit state; without one
// nothing is done. Covariates that the fit centred are screened as given.
#pragma once

#include "fit_job/core_data_type.hpp"
#include "fit_job/covariate_centring.hpp"
#include "iteration/g5vitr.hpp"
#include "json/communication_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Frame "FIT_SERVICES_STAGE".
void fit_services_stage(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                     const G5vitr_model& model, const Covariate_centring& centring);

}  // namespace tarvex
