// The fit stage: Core_data to the fit driver and back.
#include "fit_stage.hpp"

#include <algorithm>

#include "fit_job/iteration_model.hpp"
#include "iteration/aiwork.hpp"

namespace tarvex {

void aiwork_stage(Error_handler& errh, Communication& comm, Core_data& core, Output_table_store& store,
                  const Aiwork_args& args) {
  core.fit_state = Fit_state{};
  const Array1<std::string> names = model_term_names(core);
  const G5vitr_model model = iteration_model(core, comm, names);
  Aiwork_context c{.comm = comm,
                   .store = store,
                   .model = model,
                   .state = core.fit_state,
                   .AIOPT = core.integer_options,
                   .AIREAL = core.real_options,
                   .MAXIT = core.maxiterations,
                   .first_reported = std::max<std::int64_t>(core.iteration_start.first_free, 1),
                   .fixed_equations = model.NEQD - 1};
  aiwork(errh, c);
  if (args.final_message != nullptr) *args.final_message = c.status_text;
  if (args.fault_code != nullptr) *args.fault_code = c.return_status == 1 ? c.fault_counter : 0;
}

}  // namespace tarvex
