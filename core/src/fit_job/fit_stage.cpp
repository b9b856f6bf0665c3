// The fit stage: Core_data to the fit driver and back.
#include "fit_stage.hpp"

#include <algorithm>

#include "fit_job/iteration_model.hpp"
#include "iteration/aiwork.hpp"
#include "reports/chunk_of_aidrpt.hpp"
#include "text_output.hpp"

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
  // The variance-component tables of the last iteration: the update left the
  // inverse of the AI matrix in the packed part of the AI workspace.
  Fit_state& s = core.fit_state;
  if (!errh.terminate && s.nvp >= 1 && s.ai.allocated() && s.pmap.allocated()) {
    Array1<double> w = Array1<double>::sized(s.nvp * (s.nvp + 1) / 2, 0.0);
    for (std::int64_t x = 1; x <= w.size(); ++x) w(x) = s.ai(x);
    const Text_output out = standard_text_output();
    chunk_of_aidrpt(errh, comm, store,
                    {.print = comm.output_to_file, .vs = core.vstructs, .terms = core.terms, .factors = core.factors,
                     .class_names = core.variance_class_names, .position_map = s.pmap, .nvp = s.nvp,
                     .residual_variance = s.sigma2, .previous = &s.previous, .out = &out, .w = w});
  }
  if (args.final_message != nullptr) *args.final_message = c.status_text;
  if (args.fault_code != nullptr) *args.fault_code = c.return_status == 1 ? c.fault_counter : 0;
}

}  // namespace tarvex
