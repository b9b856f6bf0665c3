// The directive-member stages: Core_data to the member readers.
#include "directive_stages.hpp"

#include <algorithm>

#include "model_parsing/text_model.hpp"

namespace tarvex {

namespace {

std::int64_t traits(const Core_data& core) { return std::max<std::int64_t>(core.fit_job.ntrait, 1); }

}  // namespace

void handle_spline(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  Directive_context d{core.factors, core.fit_job.known_matrices, traits(core)};
  handle_spline(errh, comm, json, root, d);
}

void handle_fam(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  Directive_context d{core.factors, core.fit_job.known_matrices, traits(core)};
  handle_fam(errh, comm, json, root, d, core.fit_job.fams);
}

void handle_gindex(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  Directive_context d{core.factors, core.fit_job.known_matrices, traits(core)};
  handle_gindex(errh, comm, json, root, d, core.design_rows.gindex);
}

void handle_contrast_subgroup_group(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                    Core_data& core) {
  Contrast_state st{.known = &core.fit_job.known_matrices, .ntrait = traits(core)};
  handle_contrast_subgroup_group(errh, comm, json, root, core.factors, st);
  core.fit_job.contrast_subset_number = st.subset_number;
}

void handle_fown(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  Fown_state st{.ntrait = traits(core), .known = &core.fit_job.known_matrices};
  handle_fown(errh, comm, json, root, core.residual, core.factors, st);
}

}  // namespace tarvex
