// The stand-ins of the stages that are not built yet: each stops the job
// with an error that names its stage.
#include "fit_job/unbuilt_stages.hpp"

#include <string>

namespace tarvex {

void report_unbuilt_stage(Error_handler& errh, std::string_view stage) {
  eht_add(errh, {.message = std::string(stage) + " is not available in this build",
                 .etype = etype_error,
                 .ecode = ehc_not_implemented,
                 .terminate = true});
}

}  // namespace tarvex
