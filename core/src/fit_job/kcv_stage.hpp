// k-fold cross validation of a fit job: the job's "kcv" option names the
// factor whose effects are cross-validated, "foldfactor" the factor that
// gives every data record its fold. After the fit on all data, the fit is
// repeated once per fold with that fold's records left out; the KCV effects
// of the levels of the fold left out are their predictions from the other
// folds. The results are "TABLE_KCV" and a notice with the correlation of
// the cross-validated and the all-data effects.
//
// Two roads leave the records out. A single-trait fit whose residual is
// made of units sections (normal, or generalised by working variates) is
// refitted from the all-data estimates with the fold's records at weight 0
// (a generalised model's prior weight). Fits by quadrature, cumulative
// multinomial fits and fits of several traits (whose records are more than
// one design row, or whose design rows are not all records) run the whole
// job again without the fold's records, as a data filter drops them; this
// needs a residual that keeps records apart.
#pragma once

#include <cstdint>
#include <functional>

#include "fit_job/core_data_type.hpp"
#include "fit_job/unbuilt_stages.hpp"
#include "iteration/glmm/glm_fit_type.hpp"
#include "json/communication_type.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Frame "KCV_REFITS". Runs after the all-data fit (aiwork_stage); `glm` is
// that fit's GLM state (nullptr for a normal fit with identity link).
void kcv_refits(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                const Glm_fit* glm);

// Whether the fit's cross validation runs the whole job per fold (see above).
bool kcv_by_job_refits(const Core_data& core);

// Runs the job on `fold` (a copy of the fit state) without the records
// that the fit on all data stored with fold c (`stored_record_folds`: the
// fold of each stored record), its messages on `errh` and its tables in
// `store`.
using Kcv_job_refit = std::function<void(Error_handler& errh, Core_data& fold, Output_table_store& store,
                                         const Array1<std::int64_t>& stored_record_folds, std::int64_t c)>;

// Frame "KCV_REFITS". After the job on all data: the refits of the fits
// that kcv_by_job_refits names, through `refit`, then the table.
void kcv_job_refits(Error_handler& errh, Core_data& core, Output_table_store& store, const Kcv_job_refit& refit);

}  // namespace tarvex
