// The views of the per-fit state that the stages below the driver take, and
// the Core_data forms of those stages.
#include "fit_job/stage_views.hpp"

#include "data/option_slots.hpp"
#include "json/report_json_error_ib.hpp"
#include "reports/prterrtxt.hpp"
#include "reports/store_basic_model_info.hpp"

namespace tarvex {

// Gathers the parts of Core_data that the design stages use, so that aidsum,
// check_for_interaction_no_main, check_and_conformity, check_selindex and aidsgn below can be
// called with the whole state. Each of those forms builds a new view for its call, and since the
// view refers into core, what one stage changes there is what the next one sees.
Design_view design_view(Core_data& core) {
  Fit_job_state& job = core.fit_job;
  // Designated initialisers must follow the order in which the view declares its members, so a new
  // entry has to go at its declared place, not at the end. The nested fit_job part is not a plain
  // copy of the job's member list: kcv sits in it but comes from core itself.
  return {.brief = core.brief,
          .gkrige = core.gkrige,
          .knots = core.knots,
          .missing_values = core.missing_values,
          .ppoints = core.ppoints,
          .y_missing_values = core.y_missing_values,
          .variance_class_names = core.variance_class_names,
          .factors = core.factors,
          .terms = core.terms,
          .fit_job = {.lbin = job.lbin,
                      .nyfac = job.nyfac,
                      .nycol = job.nycol,
                      .ncol = job.ncol,
                      .ntrait = job.ntrait,
                      .trait_column_map = job.trait_column_map,
                      .trait_factor_map = job.trait_factor_map,
                      .mvterm = job.mvterm,
                      .term_submodels = job.term_submodels,
                      .family_codes = job.family_codes,
                      .link_codes = job.link_codes,
                      .records_stored = job.records_stored,
                      .column_summary = job.column_summary,
                      .missing_counts = job.missing_counts,
                      .zero_counts = job.zero_counts,
                      .pedigree_size = job.pedigree_size,
                      .known_matrices = job.known_matrices,
                      .contrast_subset_number = job.contrast_subset_number,
                      .fams = job.fams,
                      .pedigree_flag = job.pedigree_flag,
                      .relationship_id_count = job.relationship_id_count,
                      .predicted_names = job.predicted_names,
                      .left_out_records_predicted = job.left_out_records_predicted,
                      .kcv = core.kcv},
          .model_parse = core.model_parse,
          .data_fields = core.data_fields,
          .level_labels = core.level_labels,
          .transformations = core.transformations,
          .data_store = core.data_store,
          .sorted_labels = core.sorted_labels,
          .design_rows = core.design_rows,
          .marker_data = core.marker_data};
}

// Serves handle_giv_grm_marker_files, handle_mbf and mbf_sbf_zed. Unlike design_view it hands
// several members over by address, so those pointers stay good only while core exists and is not
// moved elsewhere.
Genomic_view genomic_view(Core_data& core) {
  Fit_job_state& job = core.fit_job;
  // The thread count is worked out here, when the view is built, and is not a link to the state. A
  // view made before the fit has settled fit_state.threads carries the option's number, and a
  // later change to the setting does not reach it.
  return {.brief = core.brief,
          .factors = core.factors,
          .fit_job = {.lbin = job.lbin,
                      .ntrait = job.ntrait,
                      .records_stored = job.records_stored,
                      .pedigree_size = job.pedigree_size,
                      .known_matrices = job.known_matrices,
                      .relationship_id_count = &job.relationship_id_count,
                      .base_name = &job.base_name,
                      .output_folder = &job.output_folder,
                      .threads = fit_thread_count(core)},
          .level_labels = core.level_labels,
          .data_store = core.data_store,
          .sorted_labels = core.sorted_labels,
          .design_rows = core.design_rows,
          .marker_data = core.marker_data,
          .variance_class_names = &core.variance_class_names,
          .datasets = &core.datasets,
          .data_fields = &core.data_fields};
}

// Shared by the linear-model parse, the residual parse, term reordering, handle_high and
// more_aidata_setup. It has no entry for the known matrices, the initial values or the datasets,
// so the forms that need those pass them in a separate argument beside the view.
Model_parse_view model_parse_view(Core_data& core) {
  Fit_job_state& job = core.fit_job;
  return {.reorder_terms = core.reorder_terms,
          .dense = core.dense,
          .gdense = core.gdense,
          .maxiterations = core.maxiterations,
          .factors = core.factors,
          .terms = core.terms,
          .fit_job = {.nyfac = job.nyfac,
                      .ncol = job.ncol,
                      .ntrait = job.ntrait,
                      .nresp = job.nresp,
                      .response_list = job.response_list,
                      .mvterm = job.mvterm,
                      .nsubmd = job.nsubmd,
                      .family_codes = job.family_codes,
                      .link_codes = job.link_codes,
                      .threshold_count = job.threshold_count,
                      .records_stored = job.records_stored,
                      .relationship_id_count = job.relationship_id_count},
          .model_parse = core.model_parse,
          .residual = core.residual,
          .layout = core.layout};
}

// The variance class names go in under the shorter name class_names; they are the same list that
// design_view and genomic_view pass as variance_class_names. The ainv_id2_position named here is
// also the member that handle_high below passes on as pedigree_matrix_position, so the two stages
// meet in that one field.
Pedigree_view pedigree_view(Core_data& core) {
  Fit_job_state& job = core.fit_job;
  return {.testmode = core.testmode,
          .fit_job = {.pedigree_size = job.pedigree_size,
                      .identity_mode = job.identity_mode,
                      .pedigree_groups = job.pedigree_groups,
                      .pedigree_records = job.pedigree_records,
                      .uppercase_identifiers = job.uppercase_identifiers,
                      .known_matrices = job.known_matrices,
                      .ainv_id2_position = job.ainv_id2_position,
                      .relationship_id_count = job.relationship_id_count,
                      .base_name = job.base_name,
                      .output_folder = job.output_folder},
          .identifiers = core.identifiers,
          .class_names = core.variance_class_names};
}

// Serves the restart, parameter-file and output-name forms below. From the iteration state it
// takes just first_free, and from the fit state just the equation order and keep_order, which is
// lifted out of the nested settled part; a restart stage that needs more of either must have it
// added both here and in the view type.
Restart_view restart_view(Core_data& core) {
  Fit_job_state& job = core.fit_job;
  return {.continue_from_msv = core.continue_from_msv,
          .continue_from_tsv = core.continue_from_tsv,
          .continue_ = core.continue_,
          .aipenalty = core.aipenalty,
          .maxiterations = core.maxiterations,
          .step_size = core.step_size,
          .continue_file = core.continue_file,
          .integer_options = core.integer_options,
          .factors = core.factors,
          .terms = core.terms,
          .fit_job = {.nyfac = job.nyfac, .base_name = job.base_name, .output_folder = job.output_folder},
          .layout = core.layout,
          .vstructs = core.vstructs,
          .restart = core.restart,
          .iteration_start = {.first_free = core.iteration_start.first_free},
          .fit_state = {.eqorder = core.fit_state.eqorder, .keep_order = core.fit_state.settled.keep_order}};
}

// The forms from here on share their names with the stages they call. The type of the state
// argument picks the overload: passing the view reaches the stage, while passing core again would
// call this same function without end. The view is a temporary that dies when the call returns, so
// a stage must not keep a pointer to it.
void aidsum(Error_handler& errh, Communication& comm, Core_data& core) { aidsum(errh, comm, design_view(core)); }

void check_for_interaction_no_main(Error_handler& errh, Core_data& core) {
  check_for_interaction_no_main(errh, design_view(core));
}

void check_and_conformity(Error_handler& errh, Core_data& core) { check_and_conformity(errh, design_view(core)); }

void check_selindex(Error_handler& errh, Core_data& core) { check_selindex(errh, design_view(core)); }

// The glm choice is the caller's and travels beside the view, since it is not read from core here.
void aidsgn(Error_handler& errh, Communication& comm, Core_data& core, bool glm) {
  aidsgn(errh, comm, design_view(core), glm);
}

// The JSON context and the job root are not part of Core_data, so they are passed on as they come;
// only the state is narrowed.
void handle_giv_grm_marker_files(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                 Core_data& core) {
  handle_giv_grm_marker_files(errh, comm, json, root, genomic_view(core));
}

void handle_mbf(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  handle_mbf(errh, comm, json, root, genomic_view(core));
}

// The caller owns rows, which the stage gets by reference, and the stage's return value is handed
// back unchanged.
std::int64_t mbf_sbf_zed(Error_handler& errh, const Communication& comm, Core_data& core, const Mbf_match_args& args,
                         Array1<std::int64_t>& rows) {
  return mbf_sbf_zed(errh, comm, genomic_view(core), args, rows);
}

// This form drops the description pointer that the stage returns; a caller that wants the
// description stored uses the overload with an Output_table_store.
void new_parse_linear_model(Error_handler& errh, Communication& comm, Json_context& json, Json_value* model,
                            Core_data& core) {
  // The options are a sibling of the model, so they are looked up through its parent. With a null
  // model, or one that has no parent, root is null and the stage gets null options instead of a
  // lookup through a null pointer.
  const Json_value* root = model != nullptr ? model->parent() : nullptr;
  new_parse_linear_model(errh, comm, json, model, model_parse_view(core),
                         {.options = root != nullptr ? json_find_child(root, "options") : nullptr,
                          .known = &core.fit_job.known_matrices,
                          .initial_values = &core.initial_values,
                          .datasets = &core.datasets});
}

// Calls the stage itself and not the shorter form above, because that form returns nothing and the
// description is needed here. The argument lists of the two must therefore be kept in step: an
// extra input added to one has to be added to the other.
void new_parse_linear_model(Error_handler& errh, Communication& comm, Json_context& json, Json_value* model,
                            Core_data& core, Output_table_store& store) {
  const Json_value* root = model != nullptr ? model->parent() : nullptr;
  const Json_value* described =
      new_parse_linear_model(errh, comm, json, model, model_parse_view(core),
                             {.options = root != nullptr ? json_find_child(root, "options") : nullptr,
                              .known = &core.fit_job.known_matrices,
                              .initial_values = &core.initial_values,
                              .datasets = &core.datasets});
  // A null result means there is no description to keep, so both the store and the JSON error pass
  // below are left out.
  if (described == nullptr) return;
  store_basic_model_info(errh, store, json, described);
  // Comes after the store call because that call works on the same JSON context; run earlier, this
  // pass could not take in anything the storing had recorded there.
  parse_any_json_errors(errh, json);
}

// Takes the same known matrices, initial values and datasets as the linear-model parse but no
// options, so no parent is looked up. The cast only adds const: the stage reads the model through
// a pointer that does not let it change the tree.
void new_getrcov(Error_handler& errh, Communication& comm, Json_context& json, Json_value* model, Core_data& core) {
  new_getrcov(errh, comm, json, static_cast<const Json_value*>(model), model_parse_view(core),
              {.known = &core.fit_job.known_matrices,
               .initial_values = &core.initial_values,
               .datasets = &core.datasets});
}

void reorder_model_terms(Error_handler& errh, Communication& comm, Core_data& core) {
  reorder_model_terms(errh, comm, model_parse_view(core));
}

// The known matrices, pedigree size and matrix position are read from the fit job at the time of
// the call, so whatever sets them has to run first.
void handle_high(Error_handler& errh, Core_data& core) {
  handle_high(errh, model_parse_view(core),
              {.known = &core.fit_job.known_matrices,
               .pedigree_size = core.fit_job.pedigree_size,
               .pedigree_matrix_position = core.fit_job.ainv_id2_position});
}

void more_aidata_setup(Error_handler& errh, Communication& comm, Core_data& core) {
  more_aidata_setup(errh, comm, model_parse_view(core));
}

void aipeda(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core) {
  aipeda(errh, comm, json, root, pedigree_view(core));
}

// The base name and output folder reach the stage through the view. score_files_stage takes its
// file root from here too, which keeps the score files under the same base as the restart files.
std::string restart_output_base(Core_data& core) { return restart_output_base(restart_view(core)); }

void aidcon_save(Error_handler& errh, const Communication& comm, Core_data& core) {
  aidcon_save(errh, comm, restart_view(core));
}

void aidcon_retrieve(Error_handler& errh, const Communication& comm, Core_data& core, std::string_view file_name) {
  aidcon_retrieve(errh, comm, restart_view(core), file_name);
}

// The column and the saved structure describe the values being converted and belong to the caller;
// core supplies only the current state through the view.
void convert_restart_values(Error_handler& errh, Core_data& core, std::int64_t column, const Saved_structure& saved) {
  convert_restart_values(errh, restart_view(core), column, saved);
}

// Writer and reader take the same argument type and the same view, so a member added to
// restart_view is open to both directions.
void tsvio_write(Error_handler& errh, const Communication& comm, Core_data& core, const Tsvio_args& a) {
  tsvio_write(errh, comm, restart_view(core), a);
}

void tsvio_read(Error_handler& errh, const Communication& comm, Core_data& core, const Tsvio_args& a) {
  tsvio_read(errh, comm, restart_view(core), a);
}

void handle_and_open_rsv_file(Error_handler& errh, Communication& comm, Core_data& core) {
  handle_and_open_rsv_file(errh, comm, restart_view(core));
}

// A settled count above zero wins, then the option, then 1. With 8 settled the result is 8
// whatever the option says; with 0 settled and an option of 4 it is 4.
std::int64_t fit_thread_count(const Core_data& core) {
  if (core.fit_state.threads > 0) return core.fit_state.threads;
  // The size test guards the read: an options array that is empty or ends before this slot gives
  // 1. The option is returned as it stands, with no lower limit applied.
  return core.integer_options.size() >= aiopt_threads ? core.integer_options(aiopt_threads) : 1;
}

void save_restart_files(Error_handler& errh, const Communication& comm, Core_data& core) {
  save_restart_files(errh, comm, restart_view(core));
}

// A fault can come before the set-up has filled every table, so each table is passed by address
// only once it is allocated and as null until then. The counts nsect, nstruc and ngamma are passed
// as they stand, so a count above zero does not prove that its table is there.
void stage_prterrtxt(Error_handler& errh, Communication& comm, Core_data& core, std::int64_t fault_code,
                     std::string_view final_message) {
  const Variance_structure_tables& vs = core.vstructs;
  const Factor_tables& f = core.factors;
  const bool sizes = core.layout.term_sizes.allocated();
  // type_line_count is tied to the same test as term_types, so a missing type table comes with a
  // count of 0. The report holds pointers into core and a view of final_message, so both must stay
  // unchanged until the call returns.
  prterrtxt(errh, comm, standard_text_output(),
            {.fault_code = fault_code,
             .fault_text = final_message,
             .nterms = core.terms.nfactp,
             .term_levels = sizes ? &core.layout.term_sizes : nullptr,
             .term_factor = core.terms.neword.allocated() ? &core.terms.neword : nullptr,
             .nsect = vs.nsect,
             .sections = vs.nrsect.allocated() ? &vs.nrsect : nullptr,
             .term_types = vs.tyfact.allocated() ? &vs.tyfact : nullptr,
             .type_line_count = vs.tyfact.allocated() ? core.terms.nfactp : 0,
             .nstruc = vs.nstruc,
             .structures = vs.struc.allocated() ? &vs.struc : nullptr,
             .n_special = core.fit_job.known_matrices.mused,
             .n_parameters = vs.ngamma,
             .position_code = 1,
             .factor_listing = -1,
             .nfactors = f.nfact,
             .cols = f.nlev.allocated() ? &f.nlev : nullptr,
             .codes = f.inter.allocated() ? &f.inter : nullptr,
             .factor_levels = f.flevel.allocated() ? &f.flevel : nullptr,
             .gammas = vs.gammas.allocated() ? &vs.gammas : nullptr,
             .labels = f.facnam.a.allocated() ? &f.facnam.a.array() : nullptr,
             .heading2 = "",
             .heading = "Fault report"});
}

}  // namespace tarvex
