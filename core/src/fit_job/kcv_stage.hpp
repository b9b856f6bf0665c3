// k-fold cross validation of a fit job: the job's "kcv" option names the
// factor whose effects are cross-validated, "foldfactor" the factor that
// gives every data record its fold. After the fit on all data, the fit is
// repeated once per fold with that fold's records left out (their weight,
// or a generalised model's prior weight, set to 0) from the all-data
// estimates; the KCV effects of the levels of the fold left out are their
// predictions from the other folds. The results are "TABLE_KCV" and a
// notice with the correlation of the cross-validated and the all-data
// effects.
#pragma once

#include "fit_job/core_data_type.hpp"
#include "fit_job/unbuilt_stages.hpp"
#include "iteration/glm_fit_type.hpp"
#include "json/communication_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Frame "KCV_REFITS". Runs after the all-data fit (aiwork_stage); `glm` is
// that fit's GLM state (nullptr for a normal fit with identity link).
void kcv_refits(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                const Glm_fit* glm);

}  // namespace tarvex
