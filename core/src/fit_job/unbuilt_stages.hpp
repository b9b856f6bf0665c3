// Stages of the fit job whose routines are not part of this build yet. Each
// has the stage's own name and the arguments the driver hands it, and each
// stops the job with a terminating error that names the stage (type 4, code
// 4): a job never passes a stage that did not run. A stage that serves a
// member of the job (fam, gindex, predict, …) does nothing for a job
// without that member, as its routine will. A stage's real routine replaces
// its declaration here when it lands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json_value.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "design/design.hpp"
#include "fit_job/quadrature_stage.hpp"
#include "genomic/genomic.hpp"

namespace tarvex {

// The terminating error of a stage that is not built: "<stage> is not
// available in this build".
inline void report_unbuilt_stage(Error_handler& errh, std::string_view stage) {
  eht_add(errh, {.message = std::string(stage) + " is not available in this build",
                 .etype = etype_error,
                 .ecode = ehc_not_implemented,
                 .terminate = true});
}

// ---- directive members ----

// ---- data ----
// The k-fold cross-validation set-up (kcv_stage.cpp): with "kcv" and
// "foldfactor", every KCV level's fold from the data records.
void crossvala(Error_handler& errh, Core_data& core, std::int64_t cycle);


// ---- the fit and after it ----
struct Aiwork_args {
  std::int64_t cycle = 1;
  std::int64_t last_cycle = 0;
  bool debug_override = false;
  bool binomial_counts = false;
  std::string* final_message = nullptr;  // in/out
  std::int64_t* fault_code = nullptr;    // in/out
  // A generalised fit's prior weight of every design row (the refits of
  // k-fold cross validation give the left-out records 0); nullptr: 1.
  const Array1<double>* prior_weights = nullptr;
};

}  // namespace tarvex
