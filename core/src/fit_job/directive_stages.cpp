// The directive-member stages: Core_data to the member readers.
#include "directive_stages.hpp"

#include <algorithm>

#include "file_io_utilities.hpp"
#include "model_parsing/text_model.hpp"
#include "reports/tabulation.hpp"

namespace tarvex {

namespace {

// A trait count still at its initial 0 is passed on as 1, while a count of 3 stays 3, so no reader
// here is given fewer than one trait.
std::int64_t traits(const Core_data& core) { return std::max<std::int64_t>(core.fit_job.ntrait, 1); }

}  // namespace

// The inner call passes a Directive_context where this overload takes Core_data, so it resolves to
// the member reader and does not recurse.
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
  // The gindex table is held with the design rows, not in the context; handle_tpredict is handed
  // the same one.
  handle_gindex(errh, comm, json, root, d, core.design_rows.gindex, core.design_rows.gindex_term);
}

void handle_pval(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  Directive_context d{core.factors, core.fit_job.known_matrices, traits(core)};
  handle_pval(errh, comm, json, root, d);
}

// The Communication parameter is unused but must stay, because the stage has to match the
// Json_stage pointer type in Fit_job_stages.
void handle_tpredict(Error_handler& errh, Communication&, Json_context& json, Json_value* root, Core_data& core) {
  handle_tpredict(errh, json, root, core.factors, core.design_rows.gindex);
}

void handle_tabulate(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                     Core_data& core) {
  const Fit_job_state& job = core.fit_job;
  const Level_name_tables levels{core.factors,           job.known_matrices, core.level_labels,
                                 core.data_fields.fldfac, core.sorted_labels, &core.identifiers};
  // The row count is records_stored, not records_read, since records dropped at reading have no
  // row in the data store.
  Tabulation_context c{.comm = comm,
                       .t = core.factors,
                       .levels = levels,
                       .store = core.data_store,
                       .n_records = job.records_stored,
                       .lbin = job.lbin,
                       .ntrait = traits(core)};
  // Without an output folder the root is the bare base name; otherwise the folder is joined in
  // front of it.
  const Tabulation_file file{
      .root = job.output_folder.empty() ? job.base_name : concatenate_file_path(job.output_folder, job.base_name),
      .form = core.tabform,
      .title = job.title};
  handle_tabulate(errh, json, root, file, c);
}

void handle_contrast_subgroup_group(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                    Core_data& core) {
  Contrast_state st{.known = &core.fit_job.known_matrices, .ntrait = traits(core)};
  handle_contrast_subgroup_group(errh, comm, json, root, core.factors, st);
  // The state is local, so the subset number must be copied out before it goes; this overwrites
  // the job's earlier value, even after a reported error.
  core.fit_job.contrast_subset_number = st.subset_number;
}

void handle_fown(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  // This state is discarded on return, so lasting results have to reach the residual, the factors
  // or the job's matrices through the pointer.
  Fown_state st{.ntrait = traits(core), .known = &core.fit_job.known_matrices};
  handle_fown(errh, comm, json, root, core.residual, core.factors, st);
}

}  // namespace tarvex
