// aidata_body: one whole fit job. The stages run in a fixed order: job
// options, variable definitions, file names, pedigree, level labels,
// relationship files, data-field rows and directive members, the model
// parse, traits and model checks, the data file, the data and term
// summaries, duplicate terms, term order and the residual model, design
// rows, nesting, structures, parameters, the iteration and what follows it;
// for a cross validation that leaves records out of the data, the job again
// per fold.
// The terminate flag is tested after every stage; every path ends in the
// closing, which prints the messages, stores the final-status scalars and
// closes the job's files. The driver keeps no state of its own: what it
// makes lives in the fit state, the output store and the error handler.
#include "fit_job/fit_job.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debug_utilities.hpp"
#include "error_handler_output.hpp"
#include "file_units.hpp"
#include "fit_job/aidata_body_steps.hpp"
#include "fit_job/fit_job_stages.hpp"
#include "fit_job/kcv_stage.hpp"
#include "fit_job/stage_views.hpp"
#include "data/g5vcormsg.hpp"
#include "genomic/getmarkers.hpp"
#include "json/get_value_from_jptr_ib.hpp"
#include "json/nwk_dump_json_ib.hpp"
#include "json/nwk_general_json_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "fit_job/update_options_from_jptr.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/varcomp_table_guts.hpp"
#include "string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "data/option_slots.hpp"

namespace tarvex {

namespace {

inline constexpr std::string_view timer_group = "AIDATA_BODY";
inline constexpr double missing_value = -1e-37;
inline constexpr std::int64_t fault_no_report = 2;
// The constraint code the set-up gives the parameters of its constraint-14 list.
inline constexpr std::int64_t gcon_listed_for_hold = 14;

// Where a job goes when it leaves the run of its stages.
enum class Job_end { close, after_fit };

// What the driver holds for one job besides the fit state.
struct Job {
  Error_handler& errh;
  Communication& comm;
  Json_context& json;
  Json_value* root;
  Core_data& core;
  Output_table_store& store;
  const Aidata_body_args& args;
  const Fit_job_stages& stage;
  Text_output out;
  Json_value* model = nullptr;
  Json_value* options = nullptr;
  Json_value* dataset = nullptr;
  std::string title;
  std::string part_id;
  std::int64_t fault_code = 0;
  bool debug_override = false;
  bool binomial_counts = false;
  // A refit of a cross validation: the fold of each record that the fit on
  // all data stored, and the fold this job leaves out (0: an ordinary job).
  const Array1<std::int64_t>* stored_record_folds = nullptr;
  std::int64_t left_out_fold = 0;
};

// The words (runs of letters, digits, '_' and '.') of the text of member
// `key` of `node`, in order; none when there is no such member.
std::vector<std::string> words_of_member(const Json_value* node, std::string_view key) {
  std::vector<std::string> words;
  const Json_value* member = node != nullptr ? json_find_child(node, key) : nullptr;
  if (member == nullptr) return words;
  const std::string text = json_print(member);
  std::string word;
  for (const char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '.') {
      word += ch;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Runs one stage under its timer.
template <class Stage>
void timed(Job& j, std::string_view name, Stage&& stage) {
  ts_start(j.core.timing_store, name, timer_group);
  stage();
  ts_end(j.core.timing_store, name, timer_group);
}

// The messages not yet in the listing. Each is listed once, at the first
// print after it was added; all stay on the handler for the host.
void print_messages(Job& j) {
  if (!j.comm.output_to_file) return;
  std::int64_t& listed = j.core.fit_job.listed_messages;
  g5vcormsg_print(j.errh, j.out, 1, unit_listing, {.first = std::min(listed, j.errh.count) + 1});
  listed = j.errh.count;
}

// A dataset described both with the host's data and again in a job text
// appears twice in the merged job; only the first description is read, so
// settings in the later one (factor levels, say) would otherwise be lost
// without a word.
void warn_of_repeated_dataset(Error_handler& errh, Json_context& json, const Json_value* primary) {
  std::string name;
  bool named = false;
  get_value_from_jptr_string_by_key(errh, json, primary, "name", name, {.found = &named});
  if (errh.terminate || !named) return;
  for (const Json_value* c = primary->next_sibling(); c != nullptr; c = c->next_sibling()) {
    if (without_trailing_blanks(c->name()) != "dataset") continue;
    std::string other;
    bool present = false;
    get_value_from_jptr_string_by_key(errh, json, c, "name", other, {.found = &present});
    if (errh.terminate) return;
    if (!present || !same_padded_text(other, name)) continue;
    eht_add(errh, concat({"dataset ", without_trailing_blanks(name),
                          " is described more than once; only its first description is used"}),
            etype_warning);
    return;
  }
}

// Steps 1 to 5: the job's nodes, the fresh-job reset and the options.
bool start_job(Job& j) {
  Error_handler& errh = j.errh;
  Core_data& core = j.core;
  j.model = json_find_child(j.root, "model");
  if (j.model == nullptr) {
    report_json_error(errh, {.key = "model", .code = rje_missing_key, .etype = etype_error, .terminate = true});
    return false;
  }
  j.options = json_find_child(j.root, "options");
  get_primary_data_description(errh, j.json, j.root, j.dataset);
  if (errh.terminate) return false;
  warn_of_repeated_dataset(errh, j.json, j.dataset);

  Fit_job_state& job = core.fit_job;
  if (j.args.fresh_job) {
    job.best_loglik_text.clear();
    job.best_loglik = missing_value;
  }
  // No stage before the model parse fills the term submodel vector: a job
  // starts it empty rather than with what an earlier job left there.
  job.term_submodels.deallocate();
  msr_reset(core.model_parse);
  msr_reset(core.residual);
  msr_reset(core.layout);
  it_reset(core.initial_values);
  amtxs_reset(job.known_matrices);
  amtxs_register_to_ainv(errh, job.known_matrices, 1);
  job.ainv_id2_position = amtxs_register_to_ainv(errh, job.known_matrices, 2);
  if (errh.terminate) return false;

  get_value_from_jptr_string_by_key(errh, j.json, j.root, "title", j.title, {.default_value = std::string()});
  job.title = j.title;
  get_value_from_jptr_string_by_key(errh, j.json, j.root, "part_id", j.part_id, {.default_value = std::string()});
  if (errh.terminate) return false;

  cdt_initialise(core, errh, false);
  if (errh.terminate) return false;

  update_options_from_jptr(errh, j.json, j.options, core);
  if (errh.terminate) return false;
  errh.debug_level = debug_mask_override(errh.debug_level, j.debug_override);
  core.timing_store.verbose = debug_dump(errh.debug_level, "INTERMEDIATE_TIMINGS");
  core.timing_store.active = debug_dump(errh.debug_level, "TIMINGS") && core.timing_store.timers.allocated();
  ts_start(core.timing_store, "AIDATA_BODY", timer_group);
  if (debug_dump(errh.debug_level, "STANDARDISED_JSON")) {
    nwk_dump_json(j.json, j.root, {.title = "STANDARDISED JSON", .unit = debug_channel()});
  }
  if (debug_dump(errh.debug_level, "USER_DATA")) {
    udst_dump(core.datasets, {.unit = debug_channel(), .title = "USER SUPPLIED DATA"});
  }
  return true;
}

// Steps 6 to 12: variable definitions through the model parse.
bool set_up_model(Job& j) {
  Error_handler& errh = j.errh;
  Core_data& core = j.core;
  Fit_job_state& job = core.fit_job;
  Factor_tables& factors = core.factors;

  factors.flevel.deallocate();
  factors.nlev.deallocate();
  factors.facnam.a.deallocate();
  j.stage.new_aidtin(errh, j.comm, j.json, j.dataset, core);
  if (errh.terminate) return false;
  job.n_label_keyed = core.level_labels.l;
  job.sort_requested = core.level_labels.sort_requested;
  job.ntrn = core.transformations.ntrn;

  std::string root_work(j.args.job_root);
  if (j.args.job_root_work != nullptr) *j.args.job_root_work = root_work;
  job.base_name.clear();
  job.output_folder.clear();
  aiopen(errh, j.comm, j.json,
         {.options = j.options,
          .yvar = core.yvar,
          .rename = core.rename,
          .part = j.part_id,
          .append = false,
          .job_root = j.args.job_root_work != nullptr ? j.args.job_root_work : &root_work,
          .stripped_length = &job.stripped_root_length,
          .base_name = &job.base_name,
          .output_folder = &job.output_folder});
  if (errh.terminate) return false;
  if (j.comm.output_to_file) {
    output_json_array(errh, j.json, j.root, j.out, {.key = "comments", .unit = unit_listing});
    if (errh.terminate) return false;
  }

  job.relationship_id_count = 2;
  if (!job.pedigree_flag) {
    job.pedigree_size = 0;
  } else {
    timed(j, "AIPEDA", [&] { j.stage.aipeda(errh, j.comm, j.json, j.root, core); });
    if (errh.terminate) return false;
    print_messages(j);
  }

  if (job.n_label_keyed >= 1 || job.identity_mode >= 5) {
    timed(j, "INITFLL", [&] {
      j.stage.initfll(errh, j.json, j.dataset, core.level_labels, core.data_fields.first_field);
    });
    if (errh.terminate) return false;
  }

  timed(j, "GIV_GRM", [&] { j.stage.handle_giv_grm_marker_files(errh, j.comm, j.json, j.root, core); });
  if (errh.terminate) return false;
  l_print_some_things(j.comm, job, j.out);

  initialise_inter_faconst(errh, job.pedigree_size, factors);
  if (errh.terminate) return false;
  job.ntrait = 0;
  for (Fit_job_stages::Json_stage stage :
       {j.stage.handle_spline, j.stage.handle_mbf, j.stage.handle_fam, j.stage.handle_gindex, j.stage.handle_pval,
        j.stage.handle_contrast_subgroup_group}) {
    stage(errh, j.comm, j.json, j.root, core);
    if (errh.terminate) return false;
  }
  if (j.comm.sa_like) {
    std::int64_t dopart = 0;
    get_value_from_jptr_integer_i8b_by_key(errh, j.json, j.root, "dopart", dopart, {.default_value = 0});
    if (errh.terminate) return false;
    if (dopart >= 1) {
      eht_add(errh, "Part " + std::string(without_surrounding_blanks(j.part_id)) + " is active", etype_note);
    }
    output_json_object(errh, j.json, j.root, j.out,
                       {.key = "macro_variables", .title = "macro variable", .unit = unit_listing});
    if (errh.terminate) return false;
  }

  job.mvterm = 0;
  core.terms.neword.deallocate();
  core.terms.noeff.deallocate();
  core.terms.gammas.deallocate();
  factors.facflg.deallocate();
  job.response_list.deallocate();
  timed(j, "MODEL_PARSE", [&] { j.stage.new_parse_linear_model(errh, j.comm, j.json, j.model, core, j.store); });
  if (errh.terminate) return false;
  update_model_based_options_from_jptr(errh, j.comm, j.json, j.options, factors.nfact, factors.facnam, core);
  if (errh.terminate) return false;
  // A refit without one fold gives its KCV effects only: it cross-validates
  // nothing itself, and the fit services of the job are the all-data fit's.
  if (j.left_out_fold > 0) {
    core.kcv = 0;
    core.cinv = 0;
    core.screen = 0;
  }
  j.stage.handle_fown(errh, j.comm, j.json, j.root, core);
  if (errh.terminate) return false;
  reallocate_factor_information(errh, factors.nfact, factors);
  if (errh.terminate) return false;
  Term_table& terms = core.terms;
  reallocate_integer_i8b_1d(errh, terms.neword, {.n = factors.nfact, .keep = true, .exact = true, .fill = 0});
  reallocate_integer_i8b_1d(errh, terms.noeff, {.n = factors.nfact, .keep = true, .exact = true, .fill = 0});
  reallocate_real_wp_1d(errh, terms.gammas, {.n = factors.nfact, .keep = true, .exact = true, .fill = 0.0});
  if (errh.terminate) return false;
  for (std::int64_t l = terms.nfactp + 1; l <= factors.nfact; ++l) terms.neword(l) = 0;
  l_set_submodels(errh, core);
  if (errh.terminate) return false;
  shift_mv_to_end(terms.nfactp, factors.inter, terms.neword, job.term_submodels, terms.noeff, terms.gammas);
  if (job.contrast_subset_number == 0 && job.nsubmd == 0 && !core.design) {
    j.stage.check_for_interaction_no_main(errh, core);
    if (errh.terminate) return false;
  }
  return true;
}

// The data field of a data variable's factor named by a job option; 0 when
// the option names none.
std::int64_t data_field_of(const Factor_tables& factors, std::int64_t f) {
  if (f < 1 || f > factors.nfact) return 0;
  return factors.inter(inter_column, f) + 1;
}

// Steps 13 to 20: traits, the data and the model checks.
bool check_model_and_read_data(Job& j) {
  Error_handler& errh = j.errh;
  Core_data& core = j.core;
  Fit_job_state& job = core.fit_job;
  const Factor_tables& factors = core.factors;

  l_set_trait_maps(errh, j.comm, core);
  if (errh.terminate) return false;
  if (!l_check_model_terms(errh, core) || errh.terminate) return false;
  if (!l_set_nycol(errh, core) || errh.terminate) return false;
  set_missing_value_mode(core.asmv, job.mvterm, job.multivariate_glm_flag, job.ntrait, job.family_codes,
                         job.link_codes);
  j.stage.handle_high(errh, core);
  if (errh.terminate) return false;

  // The categories of an ordinal response declared as an integer factor are
  // its codes in numeric order, as for a variate; numbered by first
  // appearance they would reverse or shuffle the thresholds.
  if (job.family_codes[0] == family_multinomial && job.nycol >= 1 &&
      job.nycol <= core.data_fields.fldfac.ubound()) {
    Level_label_tables& ll = core.level_labels;
    const std::int64_t c = core.data_fields.fldfac(job.nycol);
    if (c >= 1 && c <= ll.l && ll.fllkey(5, c) == label_kind_integer) {
      ll.fllkey(3, c) = 0;
      ll.sort_requested = 1;
      job.sort_requested = 1;
    }
  }

  job.grid_state = l_grid_fill_state(errh, core);
  job.zero_counts.deallocate();
  job.missing_counts.deallocate();
  job.column_summary.deallocate();
  const Read_data_file_args data_args{.file_root = job.base_name,
                                      .tmp_file_root = std::string(j.args.job_root),
                                      .output_to_file = j.comm.output_to_file,
                                      .residuals = core.residuals,
                                      .missing_response_prohibited = core.y_missing_values,
                                      .grid_state = job.grid_state,
                                      .row_column = data_field_of(factors, core.rowfactor),
                                      .column_column = data_field_of(factors, core.columnfactor),
                                      .section_column = data_field_of(factors, core.section),
                                      .stored_record_folds = j.stored_record_folds,
                                      .left_out_fold = j.left_out_fold};
  timed(j, "READ_DATA_FILE",
        [&] { j.stage.read_data_file(errh, j.comm, j.json, j.root, j.dataset, core, data_args); });
  if (errh.terminate) return false;
  // A genotype of the data that the marker file lacks has no row of G.
  check_genotype_levels(errh, core.marker_data, core.level_labels);
  if (errh.terminate) return false;
  if (job.ntrn >= 1) {
    j.stage.checktrn(errh, core.data_fields.lread, core.transformations);
    if (errh.terminate) return false;
  }
  if (job.sort_requested >= 1) {
    core.sorted_labels.deallocate();
    j.stage.reordd(errh, core.sorted_labels, core.level_labels);
    if (errh.terminate) return false;
  }

  l_set_threshold_traits(errh, j.comm, core);
  if (errh.terminate) return false;

  adjust_data_summary(errh, job.column_summary, job.lbin, job.records_read, job.missing_counts, job.nycol,
                      job.zero_counts);
  if (errh.terminate) return false;
  print_messages(j);
  l_add_bi_uni_mult_info_line(j.comm, job, core.factors, j.out);
  job.predicted_names = words_of_member(j.root, "predict");
  job.left_out_records_predicted = j.left_out_fold > 0;
  timed(j, "AIDSUM", [&] { j.stage.aidsum(errh, j.comm, core); });
  if (errh.terminate) return false;
  if (core.summary >= 1 && j.comm.output_to_file) {
    j.stage.aiddis(errh, j.comm, core);
    if (errh.terminate) return false;
  }

  j.binomial_counts = l_binomial_count_flag(core);

  j.stage.crossvala(errh, core, j.args.cycle);
  if (errh.terminate) return false;
  print_messages(j);

  job.final_message = " Invalid factor in model";
  drop_duplicate_terms(errh, core);
  if (errh.terminate) return false;
  j.stage.check_and_conformity(errh, core);
  if (errh.terminate) return false;

  timed(j, "REORDER_MODEL_TERMS", [&] { j.stage.reorder_model_terms(errh, j.comm, core); });
  if (errh.terminate) return false;
  j.stage.more_aidata_setup(errh, j.comm, core);
  if (errh.terminate) return false;
  j.stage.new_getrcov(errh, j.comm, j.json, j.model, core);
  if (errh.terminate) return false;
  timed(j, "G5VPRS", [&] { j.stage.new_g5vprs(errh, j.comm, j.json, j.root, core); });
  if (errh.terminate) return false;
  j.stage.handle_tpredict(errh, j.comm, j.json, j.root, core);
  if (errh.terminate) return false;
  j.stage.handle_tabulate(errh, j.comm, j.json, j.root, core);
  return !errh.terminate;
}

// The first n columns of a table (fewer when it holds fewer).
Array2<std::int64_t> leading_columns(const Array2<std::int64_t>& a, std::int64_t n) {
  Array2<std::int64_t> out;
  if (!a.allocated()) return out;
  const std::int64_t cols = std::clamp<std::int64_t>(n, 0, a.columns());
  if (!out.try_allocate(1, a.rows(), 1, cols, 0)) return out;
  for (std::int64_t c = 1; c <= cols; ++c)
    for (std::int64_t r = 1; r <= a.rows(); ++r) out(r, c) = a(r, c);
  return out;
}

// A generalised model keeps each residual section's scale at the model's
// dispersion: fixed, or positive when the dispersion is estimated. A normal
// model of one trait given a dispersion has a known residual scale: its
// sections are fixed there (with record weights, var(e_i) = d / w_i).
void set_dispersion_parameters(Core_data& core) {
  const Fit_job_state& job = core.fit_job;
  const bool generalised = job.family_codes[0] >= 2 || job.family_codes[1] >= 2 || job.link_codes[0] >= 2 ||
                           job.link_codes[1] >= 2;
  Variance_structure_tables& vs = core.vstructs;
  if (!generalised) {
    if (!core.model_parse.dispersion_given || vs.ntrt >= 2) return;
    for (std::int64_t s = 1; s <= std::min(vs.nsect, vs.nrsect.allocated() ? vs.nrsect.columns() : 0); ++s) {
      const std::int64_t p = vs.nrsect(2, s);
      if (p < 1 || p > vs.gcon.ubound() || p > vs.gammas.ubound()) continue;
      vs.gcon(p) = gcon_fixed;
      vs.gammas(p) = core.model_parse.dispersion;
    }
    return;
  }
  const double dispersion = core.model_parse.dispersion;
  for (std::int64_t s = 1; s <= std::min(vs.nsect, vs.nrsect.allocated() ? vs.nrsect.columns() : 0); ++s) {
    const std::int64_t p = vs.nrsect(2, s);
    if (p < 1 || p > vs.gcon.ubound() || p > vs.gammas.ubound()) continue;
    vs.gcon(p) = core.model_parse.dispersion_flag != 0 ? gcon_unbounded : gcon_fixed;
    vs.gammas(p) = dispersion;
  }
  core.iteration_start.dispersion = dispersion;
}

// The tables the iteration receives, on the debug channel. The structure
// tables join the dump when the variance structures land.
void dump_model_structures(Job& j) {
  const Factor_tables& t = j.core.factors;
  dump_title("JUST PRIOR TO AIWORK", {.framed = true, .channel = debug_channel()});
  const std::int64_t id = otst_find_table(j.store, tn_initvals);
  if (id != 0) {
    dump_title("INITIAL VALUES", {.channel = debug_channel()});
    ott_pretty_print(j.store.table(id), j.errh, {.unit = debug_channel()});
  } else {
    dump_title("INITIAL VALUES", {.channel = debug_channel()});
    fu_write_text(debug_channel(), "no information available");
  }
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(t.nfact, 0));
  if (t.facnam.a.size() >= t.nfact && t.flevel.size() >= t.nfact && t.nlev.size() >= t.nfact) {
    dump_term_info({.n_terms = t.nfact,
                    .names = std::span<const std::string>(t.facnam.a.array().data(), n),
                    .flevel = std::span<const std::int64_t>(t.flevel.data(), n),
                    .nlev = std::span<const std::int64_t>(t.nlev.data(), n),
                    .inter = &t.inter,
                    .faconst = &t.faconst,
                    .nfactp = j.core.terms.nfactp,
                    .neword = &j.core.terms.neword,
                    .submds = &j.core.terms.submds});
  }
  const Variance_structure_tables& vs = j.core.vstructs;
  pp_dump_integer_i8b_matrix("FLLKEY", j.core.level_labels.fllkey);
  pp_dump_integer_i8b_scalar("NSTRUC", vs.nstruc);
  pp_dump_integer_i8b_matrix("STRUC", leading_columns(vs.struc, vs.nstruc));
  pp_dump_integer_i8b_scalar("NSECT", vs.nsect);
  pp_dump_integer_i8b_matrix("NRSECT", leading_columns(vs.nrsect, vs.nsect));
  dump_title("JUST PRIOR TO AIWORK", {.framed = true, .closing = true, .channel = debug_channel()});
}

// Steps 21 to 25: design rows, nesting, structures, parameters and the fit.
Job_end fit_model(Job& j) {
  Error_handler& errh = j.errh;
  Core_data& core = j.core;
  Fit_job_state& job = core.fit_job;

  l_check_before_design(errh, j.comm, core);
  if (errh.terminate) return Job_end::close;
  l_size_working_responses(errh, core);
  if (errh.terminate) return Job_end::close;
  job.final_message = "Forming Design Matrices";
  const bool glm = !(job.family_codes[0] == family_gaussian && job.family_codes[1] == family_gaussian);
  timed(j, "AIDSGN", [&] { j.stage.aidsgn(errh, j.comm, core, glm); });
  if (errh.terminate) return Job_end::close;
  if (core.design && !j.comm.sa_like) {
    store_design_mtx_table(errh, j.store, core.design_rows);
    if (errh.terminate) return Job_end::close;
  }
  if (core.design && j.comm.sa_like) {
    writedesignmat(errh, core.design_rows, restart_output_base(core));
    return errh.terminate ? Job_end::close : Job_end::after_fit;
  }
  j.stage.setup_quadrature_points(errh, core);
  if (errh.terminate) return Job_end::close;

  resolve_nesting(errh, j.comm, core, j.out);

  Iteration_start& it = core.iteration_start;
  it = Iteration_start{};
  if (core.integer_options(aiopt_emflag) != 0) {
    eht_add(errh, "allowing EM updates on US x I structures", etype_note);
  }
  if (core.design_rows.rows.is_setup && core.design_rows.rows.columns.allocated()) {
    dmt_finalise(core.design_rows.rows);
  }
  it.fault_count = 0;
  it.second_fault_count = 0;
  it.first_start_value = -1.2e13;
  const std::int64_t n_dense = std::max<std::int64_t>(core.layout.dense_end - 1, 0);
  it.dense_packed_size = n_dense * (n_dense + 1) / 2;
  timed(j, "BIG_CHUNK_OF_AIDATA",
        [&] { j.stage.big_chunk_of_aidata(errh, j.comm, j.json, j.root, core, j.fault_code); });
  if (errh.terminate) return j.fault_code != 0 ? Job_end::after_fit : Job_end::close;
  if (j.fault_code != 0) return Job_end::after_fit;
  j.stage.keynkey(errh, core);
  if (errh.terminate) return Job_end::close;

  set_dispersion_parameters(core);
  Variance_structure_tables& vs = core.vstructs;
  l_adjust_nfrstg(it.first_free, vs.ngamma, vs.gammas);
  j.stage.handle_vcm(errh, j.comm, j.json, j.root, core);
  if (errh.terminate) return Job_end::close;
  j.stage.handle_vcc_constraints(errh, j.comm, j.json, j.root, core);
  if (errh.terminate) return Job_end::close;
  core.restart.relationship_flag = 1;
  j.stage.handle_and_open_rsv_file(errh, j.comm, core);
  if (errh.terminate) return Job_end::close;
  l_adjust_nfrstg(it.first_free, vs.ngamma, vs.gammas);
  core.maxiterations = default_maxiterations(core.maxiterations, core.impute);
  it.second_start_value = static_cast<double>(-1.2e21f);
  it.iteration_count = 0;
  it.second_iteration_count = 0;
  it.first_solver_member = 1;
  choose_solver(errh, core.blup, core.maxiterations, job.family_codes, job.link_codes, job.n_equations);
  it.solver = core.blup;
  if (core.hold.allocated()) {
    // "hold" fixes the parameters that the set-up's constraint list named.
    for (std::int64_t p = std::max<std::int64_t>(it.first_free, 1); p <= std::min(vs.ngamma, vs.gcon.ubound()); ++p) {
      if (vs.gcon(p) == gcon_listed_for_hold) vs.gcon(p) = gcon_fixed;
    }
  }
  it.third_iteration_count = 0;
  it.em_updates = core.integer_options(aiopt_emflag) < 1 ? 5 : core.integer_options(aiopt_emflag);
  if (g5verrlev(errh, etype_error) >= 1) {
    eht_add(errh, {.message = "variance structure does not match data", .etype = etype_error, .terminate = true});
    return Job_end::close;
  }
  j.stage.check_selindex(errh, core);
  if (errh.terminate) return Job_end::close;
  j.stage.structurecheck(errh, core);
  if (errh.terminate) return Job_end::close;
  // The labels were made before the start-up checks added variance
  // parameters in the middle of the vectors and the tidying moved others up:
  // made again from the final tables, each label stays with its parameter.
  if (core.parameter_labels.allocated()) {
    make_parameter_labels(errh, j.comm, core.vstructs, core.terms, core.factors, core.variance_class_names,
                          core.fit_job.ncol >= 1 ? 1 : 0, core.parameter_labels);
    if (errh.terminate) return Job_end::close;
  }
  j.stage.store_initial_values_table(errh, j.store, core);
  if (errh.terminate) return Job_end::close;

  if (debug_dump(errh.debug_level, "MODEL_STRUCTURES")) dump_model_structures(j);
  if (core.process_stage == process_stage_preprocess) {
    job.final_message = "Finished Preprocessing";
    return Job_end::close;
  }
  j.stage.aiwork(errh, j.comm, core, j.store,
         {.cycle = j.args.cycle,
          .last_cycle = j.args.last_cycle,
          .debug_override = j.debug_override,
          .binomial_counts = j.binomial_counts,
          .final_message = &job.final_message,
          .fault_code = &j.fault_code});
  return Job_end::after_fit;
}

// Step 26: the fault report and the vpredict requests.
void after_fit(Job& j) {
  Error_handler& errh = j.errh;
  // The fault report is for a fit that failed: a fit that converged without a
  // fault code keeps its notes and warnings for the listing and the host, and
  // prints nothing on standard output.
  const bool converged = j.fault_code < 1 && without_trailing_blanks(j.core.fit_job.final_message) == "LogL Converged";
  if (j.fault_code != fault_no_report && !converged && (j.fault_code >= 1 || errh.count > 0)) {
    j.stage.prterrtxt(errh, j.comm, j.core, j.fault_code, j.core.fit_job.final_message);
  }
  j.core.level_labels.fctrll.deallocate();
  j.core.fit_job.n_label_keyed = 0;
  if (errh.terminate) return;
  j.stage.new_handle_vpredict(errh, j.comm, j.json, j.root, j.core, j.store);
}

// The refits of a cross validation that leave each fold's records out of
// the data: the whole job again on a copy of the fit state, quietly (no
// files, no listing), its messages and tables kept apart.
void kcv_job_refits(Job& all) {
  const Kcv_job_refit refit = [&all](Error_handler& errh, Core_data& fold, Output_table_store& store,
                                     const Array1<std::int64_t>& stored_record_folds, std::int64_t c) {
    Communication quiet = all.comm;
    quiet.output_to_file = false;
    Aidata_body_args args = all.args;
    args.job_root_work = nullptr;
    Job j{.errh = errh,
          .comm = quiet,
          .json = all.json,
          .root = all.root,
          .core = fold,
          .store = store,
          .args = args,
          .stage = all.stage,
          .out = all.out,
          .stored_record_folds = &stored_record_folds,
          .left_out_fold = c};
    fold.fit_job.final_message.clear();
    fold.fit_job.listed_messages = 0;
    if (start_job(j) && set_up_model(j) && check_model_and_read_data(j)) fit_model(j);
  };
  kcv_job_refits(all.errh, all.core, all.store, refit);
}

// Step 27: every path ends here.
void close_job(Job& j) {
  Error_handler& errh = j.errh;
  Core_data& core = j.core;
  if (j.comm.output_to_file && errh.terminate) {
    eht_dump(errh, j.out, {.unit = unit_listing});
  }
  print_messages(j);
  process_errtxt(errh, j.comm, j.store, core.fit_job.final_message, j.out);
  if (j.comm.output_to_file) {
    dst_reset(core.data_store, true);
    for (std::int32_t unit : {unit_listing, unit_vvp, unit_res, unit_scratch_16, unit_veo}) fu_close(unit);
  }
  ts_end(core.timing_store, "AIDATA_BODY", timer_group);
  ts_dump(core.timing_store, {.title = "END OF AIDATA_BODY"});
  if (debug_dump(errh.debug_level, "ALL_OUTPUT_FULL")) {
    otst_dump(j.store, "ALL OUTPUT");
  } else if (debug_dump(errh.debug_level, "ALL_OUTPUT_INFO")) {
    otst_dump(j.store, "ALL OUTPUT", std::nullopt, {.with_data = false});
  }
}

}  // namespace

void aidata_body(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core,
                 Output_table_store& store, const Aidata_body_args& args) {
  Frame frame(errh, "AIDATA_BODY");
  const Fit_job_stages default_stages{};
  Job j{.errh = errh,
        .comm = comm,
        .json = json,
        .root = root,
        .core = core,
        .store = store,
        .args = args,
        .stage = args.stages != nullptr ? *args.stages : default_stages,
        .out = unit_text_output()};
  core.fit_job.final_message.clear();
  core.fit_job.listed_messages = 0;
  Job_end end = Job_end::close;
  if (root != nullptr && start_job(j) && set_up_model(j) && check_model_and_read_data(j)) end = fit_model(j);
  if (end == Job_end::after_fit) after_fit(j);
  if (end == Job_end::after_fit && !errh.terminate) kcv_job_refits(j);
  close_job(j);
}

}  // namespace tarvex
