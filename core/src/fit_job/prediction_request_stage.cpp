// The prediction request stage (see the header).
#include "fit_job/prediction_request_stage.hpp"

#include "predictions/predictions.hpp"

namespace tarvex {

// Bundles the job's factors, terms, first link code, response power and design registers into a
// Prediction_model and passes it to the overload that reads the requests under root into
// core.predictions. The model holds pointers into core, so core must stay in place during the
// call.
void new_g5vprs(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  const Prediction_model model{.factors = core.factors,
                               .terms = core.terms,
                               .submodel = 0,
                               .link = core.fit_job.link_codes[0],
                               .power = core.model_parse.response_power,
                               .column_summary = &core.fit_job.column_summary,
                               .basis_register = &core.design_rows.basis_register,
                               .known = &core.fit_job.known_matrices,
                               .factor_reals = nullptr};
  Prediction_requests& r = core.predictions;
  new_g5vprs(errh, static_cast<const Communication&>(comm), json, static_cast<const Json_value*>(root), model, r);
}

}  // namespace tarvex
