// The stand-ins of the stages that are not built yet: each stops the job
// with an error that names its stage.
#include "fit_job/unbuilt_stages.hpp"

#include <initializer_list>
#include <string>

namespace tarvex {

namespace {

// A stage that serves a member of the job does nothing for a job without
// that member (an empty array or null counts as absent), as its own routine
// will; only a job that asks for it stops there. The same holds for stages
// that serve an option (cross-validation folds, quadrature rows, a restart).
bool job_asks_for(const Json_value* node, std::initializer_list<std::string_view> names) {
  if (node == nullptr) return false;
  for (std::string_view name : names) {
    for (std::int64_t i = 1; i <= node->child_count(); ++i) {
      const Json_value* m = node->child(i);
      if (m->name() != name || m->kind() == Json_kind::null) continue;
      if (m->is_container() && m->child_count() == 0) continue;
      return true;
    }
  }
  return false;
}

}  // namespace

void report_unbuilt_stage(Error_handler& errh, std::string_view stage) {
  eht_add(errh, {.message = std::string(stage) + " is not available in this build",
                 .etype = etype_error,
                 .ecode = ehc_not_implemented,
                 .terminate = true});
}

void new_g5vprs(Error_handler& errh, Communication&, Json_context&, Json_value* root, Core_data&) {
  if (!job_asks_for(root, {"predict"})) return;
  report_unbuilt_stage(errh, "the prediction request stage (new_g5vprs)");
}

void new_handle_vpredict(Error_handler& errh, Communication&, Json_context&, Json_value* root, Core_data&, Output_table_store&) {
  if (!job_asks_for(root, {"vpredict"})) return;
  report_unbuilt_stage(errh, "the vpredict stage (new_handle_vpredict)");
}

}  // namespace tarvex
