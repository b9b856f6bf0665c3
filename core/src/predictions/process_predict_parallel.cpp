// "parallel": classify factors whose values vary together. The first listed
// factor that is a base factor gets the marker 1 and names the list in
// NPTABL row 4; the others get -1. Parallel factors count once in the table
// size.
#include "json/report_json_error_ib.hpp"
#include "predictions/predict_request_helpers.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {

void process_predict_parallel(Error_handler& errh, const Communication& comm, Json_context& json,
                              const Json_value* member, const Prediction_model& model, Prediction_requests& r,
                              const Predict_statement& s) {
  Frame frame(errh, "PROCESS_PREDICT_PARALLEL");
  Array1<std::int64_t> ids;
  predict_detail::qualifier_terms(errh, comm, json, member, model.factors, ids, "in predict parallel statement");
  if (errh.terminate) return;
  if (ids.size() == 0) {
    r.nptabl(npt_parallel_first, s.ip) = -1;
    return;
  }
  for (std::int64_t i = 1; i <= ids.size(); ++i) {
    for (std::int64_t k = 1; k <= r.nbasef; ++k) {
      if (r.pftab(pft_factor, k) != ids(i)) continue;
      if (i == 1) {
        r.pftab(pft_parallel, s.ipoff + k) = 1;
        r.nptabl(npt_parallel_first, s.ip) = k;
      } else {
        r.pftab(pft_parallel, s.ipoff + k) = -1;
      }
      break;
    }
  }
  parse_any_json_errors(errh, json);
}

}  // namespace tarvex
