// The fit job driver's order of stages, their conditions and the driver's
// own checks and messages, run with stand-ins for the stages: a small job
// of one response y (3 records stored of 5 read) and one fixed factor x.
// The stand-ins log their names, so the tests read the order the driver
// called them in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../shared_utilities/file_test_support.hpp"
#include "file_units.hpp"
#include "fit_job/fit_job.hpp"
#include "fit_job/fit_job_stages.hpp"
#include "fit_job/unbuilt_stages.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {
namespace {

// The stand-ins' log; test code only, one test at a time.
std::vector<std::string>& stage_log() {
  // The log is one vector for the whole process. run() empties it before each job, so a test that
  // runs two jobs has to check the first job's log before it starts the second.
  static std::vector<std::string> log;
  return log;
}

// Fills row f, counted from 1, of tables that must already be sized to hold it. The name is padded
// with blanks to the full width, or cut to it, so the driver meets names in the fixed-width form
// that the listing test expects back.
void set_factor(Factor_tables& t, std::int64_t f, std::string name, std::int64_t flevel, std::int64_t nlev) {
  name.resize(factor_name_width, ' ');
  t.facnam.a.set(f, name);
  t.flevel(f) = flevel;
  t.nlev(f) = nlev;
}

// Variable definitions: fields y and x.
void variables(Error_handler&, const Communication&, Json_context&, const Json_value*, Core_data& core) {
  stage_log().push_back("new_aidtin");
  Factor_tables& t = core.factors;
  t.nfact = 2;
  t.facnam.a = Array1<std::string>::sized(2);
  t.flevel = Array1<std::int64_t>::sized(2);
  t.nlev = Array1<std::int64_t>::sized(2);
  set_factor(t, 1, "y", 1, 1);
  set_factor(t, 2, "x", 3, 1);
  // Two data columns, one for each factor with nlev 1. data() sizes its summary and counts for the
  // same two columns, so a third field would need changes in both places.
  core.fit_job.lbin = 2;
}

// The model y ~ mu + x (+ x again when the job's "model" asks for it).
void model(Error_handler& errh, Communication&, Json_context&, Json_value* model_node, Core_data& core,
           Output_table_store&) {
  stage_log().push_back("new_parse_linear_model");
  Factor_tables& t = core.factors;
  // variables() sized the tables for two factors, so room for a third must be made before row 3 is
  // written.
  reallocate_factor_information(errh, 3, t);
  t.nfact = 3;
  // mu gets nlev 0, unlike the fields y and x with nlev 1, because it is formed by the model and
  // has no data column.
  set_factor(t, 3, "mu", 1, 0);
  t.inter(inter_code, 3) = 0;
  // Only the presence of the key counts: "twice": false would repeat the term as well.
  const bool twice = json_find_child(model_node, "twice") != nullptr;
  Term_table& terms = core.terms;
  terms.nfactp = twice ? 3 : 2;
  // The entries are factor numbers: 3 is mu and 2 is x. The longer form has x at places 2 and 3,
  // which are the two numbers in the warning "[2, 3]" that the duplicate test expects.
  terms.neword = twice ? Array1<std::int64_t>::from({3, 2, 2}) : Array1<std::int64_t>::from({3, 2});
  terms.noeff = Array1<std::int64_t>::sized(terms.nfactp);
  terms.gammas = Array1<double>::sized(terms.nfactp);
  Fit_job_state& job = core.fit_job;
  // Factor 1, y, is the only response, which gives one trait.
  job.response_list = Array1<std::int64_t>::from({1});
  job.nresp = 1;
  job.ntrait = 1;
  job.nyfac = 1;
}

// The data: y takes 1, 2, 4 (or the constant of the "constant_y" title).
void data(Error_handler&, const Communication&, Json_context& json, const Json_value*, const Json_value* dataset,
          Core_data& core, const Read_data_file_args&) {
  stage_log().push_back("read_data_file");
  Fit_job_state& job = core.fit_job;
  // The key is looked up in the job's dataset node and its value is ignored, so a test can choose
  // the constant response through the job text alone.
  const bool constant = json_find_child(dataset, "constant_y") != nullptr;
  (void)json;
  job.records_read = 3;
  job.records_stored = 3;
  // Rows 1 to 4 hold smallest, sum, largest and sum of squares. For 1, 2, 4 these are 1, 7, 4 and
  // 1 + 4 + 16 = 21; for 2, 2, 2 they are 2, 6, 2 and 12. The driver later turns the sum into a
  // mean in place, so these must be the raw totals.
  job.column_summary = Array2<double>::sized(6, 2);
  job.column_summary(1, 1) = constant ? 2.0 : 1.0;
  job.column_summary(2, 1) = constant ? 6.0 : 7.0;
  job.column_summary(3, 1) = constant ? 2.0 : 4.0;
  job.column_summary(4, 1) = constant ? 12.0 : 21.0;
  job.missing_counts = Array1<std::int64_t>::sized(2);
  job.zero_counts = Array1<std::int64_t>::sized(2);
}

// Reports its outcome only through args.final_message. The tests read that text back from the
// output store, so they also show that the driver carried it there and took it as convergence.
void fit(Error_handler&, Communication&, Core_data& core, Output_table_store&, const Aiwork_args& args) {
  stage_log().push_back("aiwork");
  (void)core;
  *args.final_message = "LogL Converged";
}

// Each name gives a separate function with the plain signature of a stage, so it fits a function
// pointer. A lambda that captured the name could not be converted to one.
template <const char* Name>
void json_stage(Error_handler&, Communication&, Json_context&, Json_value*, Core_data&) {
  stage_log().push_back(Name);
}
// The same device for stages that take only the error handler and the core data.
template <const char* Name>
void core_stage(Error_handler&, Core_data&) {
  stage_log().push_back(Name);
}
// The same device for stages that also take the communication data but no JSON.
template <const char* Name>
void comm_stage(Error_handler&, Communication&, Core_data&) {
  stage_log().push_back(Name);
}

// Named arrays are needed because a string literal cannot be a template argument. The texts must
// match the entries of whole_job and the names searched for in the tests letter by letter.
constexpr char s_aipeda[] = "aipeda", s_initfll[] = "initfll", s_giv[] = "handle_giv_grm_marker_files",
               s_spline[] = "handle_spline", s_mbf[] = "handle_mbf", s_fam[] = "handle_fam",
               s_gindex[] = "handle_gindex", s_pval[] = "handle_pval", s_contrast[] = "handle_contrast_subgroup_group",
               s_fown[] = "handle_fown", s_nomain[] = "check_for_interaction_no_main", s_high[] = "handle_high",
               s_checktrn[] = "checktrn", s_reordd[] = "reordd", s_aidsum[] = "aidsum", s_aiddis[] = "aiddis",
               s_and[] = "check_and_conformity", s_reorder[] = "reorder_model_terms",
               s_layout[] = "more_aidata_setup", s_rcov[] = "new_getrcov", s_prs[] = "new_g5vprs",
               s_tpredict[] = "handle_tpredict", s_tabulate[] = "handle_tabulate", s_quad[] = "setup_quadrature_points",
               s_keynkey[] = "keynkey", s_vcm[] = "handle_vcm", s_vcc[] = "handle_vcc_constraints",
               s_rsv[] = "handle_and_open_rsv_file", s_selindex[] = "check_selindex",
               s_structurecheck[] = "structurecheck";

// Builds the table of stages that the driver calls through. Each Flow gets its own copy, so a test
// can replace one entry without affecting another test. A replacement leaves a trace in the log
// only if it writes one itself.
Fit_job_stages stand_ins() {
  Fit_job_stages s;
  s.new_aidtin = &variables;
  s.aipeda = &json_stage<s_aipeda>;
  // The argument list fits none of the templates above, so a lambda without captures is used; it
  // still converts to a plain function pointer.
  s.initfll = [](Error_handler&, Json_context&, const Json_value*, Level_label_tables&,
                 const Array1<std::int64_t>&) { stage_log().push_back(s_initfll); };
  s.handle_giv_grm_marker_files = &json_stage<s_giv>;
  s.handle_spline = &json_stage<s_spline>;
  s.handle_mbf = &json_stage<s_mbf>;
  s.handle_fam = &json_stage<s_fam>;
  s.handle_gindex = &json_stage<s_gindex>;
  s.handle_pval = &json_stage<s_pval>;
  s.handle_contrast_subgroup_group = &json_stage<s_contrast>;
  s.handle_fown = &json_stage<s_fown>;
  s.new_parse_linear_model = &model;
  s.check_for_interaction_no_main = &core_stage<s_nomain>;
  s.handle_high = &core_stage<s_high>;
  s.read_data_file = &data;
  s.checktrn = [](Error_handler&, std::int64_t, const Transformation_program&) { stage_log().push_back(s_checktrn); };
  s.reordd = [](Error_handler&, Array2<std::int64_t>&, Level_label_tables&) { stage_log().push_back(s_reordd); };
  s.aidsum = &comm_stage<s_aidsum>;
  s.aiddis = &comm_stage<s_aiddis>;
  // The cycle is logged with the name, so the whole-job test also checks the argument: the
  // expected entry is "crossvala 1".
  s.crossvala = [](Error_handler&, Core_data&, std::int64_t cycle) {
    stage_log().push_back("crossvala " + std::to_string(cycle));
  };
  s.check_and_conformity = &core_stage<s_and>;
  s.reorder_model_terms = &comm_stage<s_reorder>;
  s.more_aidata_setup = &comm_stage<s_layout>;
  s.new_getrcov = &json_stage<s_rcov>;
  s.new_g5vprs = &json_stage<s_prs>;
  s.handle_tpredict = &json_stage<s_tpredict>;
  s.handle_tabulate = &json_stage<s_tabulate>;
  // The flag is logged too. The plain job expects "aidsgn", so a driver that passed true for a
  // gaussian response would fail the order test.
  s.aidsgn = [](Error_handler&, Communication&, Core_data&, bool glm) {
    stage_log().push_back(glm ? "aidsgn glm" : "aidsgn");
  };
  s.setup_quadrature_points = &core_stage<s_quad>;
  s.big_chunk_of_aidata = [](Error_handler&, Communication&, Json_context&, Json_value*, Core_data&, std::int64_t& fault) {
    stage_log().push_back("big_chunk_of_aidata");
    // Zero lets the driver go on to keynkey. The structure fault test sets 44 here instead and
    // sees the driver go to the fault report.
    fault = 0;
  };
  s.keynkey = &core_stage<s_keynkey>;
  s.handle_vcm = &json_stage<s_vcm>;
  s.handle_vcc_constraints = &json_stage<s_vcc>;
  s.handle_and_open_rsv_file = &comm_stage<s_rsv>;
  s.check_selindex = &core_stage<s_selindex>;
  s.structurecheck = &core_stage<s_structurecheck>;
  s.store_initial_values_table = [](Error_handler&, Output_table_store&, Core_data&) {
    stage_log().push_back("store_initial_values_table");
  };
  s.aiwork = &fit;
  // This name is not in whole_job, so finding it in a log shows that the driver asked for a fault
  // report.
  s.prterrtxt = [](Error_handler&, Communication&, Core_data&, std::int64_t, std::string_view) {
    stage_log().push_back("prterrtxt");
  };
  s.new_handle_vpredict = [](Error_handler&, Communication&, Json_context&, Json_value*, Core_data&,
                             Output_table_store&) { stage_log().push_back("new_handle_vpredict"); };
  return s;
}

// The log expected of plain_job. The pedigree, label, transformation, sorting, distribution and
// fault report stages are missing from it because they run only under conditions that this job
// does not meet. The last two entries must stay the fit and the prediction output, since the
// preprocess test cuts off exactly two.
const std::vector<std::string> whole_job = {
    "new_aidtin", "handle_giv_grm_marker_files", "handle_spline", "handle_mbf", "handle_fam", "handle_gindex",
    "handle_pval", "handle_contrast_subgroup_group", "new_parse_linear_model", "handle_fown",
    "check_for_interaction_no_main", "handle_high", "read_data_file", "aidsum", "crossvala 1",
    "check_and_conformity", "reorder_model_terms", "more_aidata_setup", "new_getrcov", "new_g5vprs",
    "handle_tpredict", "handle_tabulate", "aidsgn", "setup_quadrature_points", "big_chunk_of_aidata", "keynkey",
    "handle_vcm", "handle_vcc_constraints", "handle_and_open_rsv_file", "check_selindex", "structurecheck",
    "store_initial_values_table", "aiwork", "new_handle_vpredict"};

// Holds everything the driver writes to, so that a test can inspect it after run() returns.
// Entries of stages are replaced before the run, as the driver receives a pointer to this very
// table.
struct Flow {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  Fit_job_stages stages = stand_ins();
};

// Runs the driver once on a job text. The log, the communication data and the core are set up
// afresh, but errh and store are not: a second run on the same Flow must clear those itself if it
// wants to read only its own messages and status.
void run(Flow& f, std::string_view job, bool output_to_file = false, std::string_view job_root = "trial.dat",
         bool sa_like = false) {
  stage_log().clear();
  ct_reset(f.comm, false);
  // Set after ct_reset, so that the reset cannot undo the test's choice.
  f.comm.output_to_file = output_to_file;
  f.comm.sa_like = sa_like;
  // A separate handler keeps messages from the set-up out of f.errh, whose contents the tests
  // compare exactly.
  Error_handler setup;
  cdt_initialise(f.core, setup);
  Json_context json;
  Json_tree root = json_parse(json, job);
  // A failed ASSERT returns from this helper only, not from the calling test, which then goes on
  // with an unrun job and fails at its own checks.
  ASSERT_NE(root, nullptr) << json.error_message;
  aidata_body(f.errh, f.comm, json, root.get(), f.core, f.store, {.job_root = job_root, .stages = &f.stages});
}

std::vector<std::string> texts_of(const Error_handler& errh) {
  std::vector<std::string> out;
  // Messages are numbered from 1 to count, not from 0.
  for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

std::pair<std::int64_t, std::string> status_of(const Output_table_store& store) {
  const std::int64_t f = otst_find_scalar(store, sn_convergence_flg);
  const std::int64_t m = otst_find_scalar(store, sn_final_message);
  // A find result of 0 means the scalar is absent. The answer -1 keeps that case apart from flag 0
  // of a stopped job and flag 1 of a finished one.
  if (f == 0 || m == 0) return {-1, "not stored"};
  return {store.scalar(f).ival, store.scalar(m).sval.value_or("")};
}

// The text must begin with the opening brace: the test of stops removes that one character to put
// a "predict" member in front of the others.
inline constexpr std::string_view plain_job = R"({"dataset": {"name": "d"}, "model": {"response": "y"}})";

TEST(AidataBodyFlow, WholeJobRunsEveryStageInOrder) {
  Flow f;
  run(f, plain_job);
  EXPECT_EQ(stage_log(), whole_job);
  EXPECT_EQ(f.errh.count, 0) << (f.errh.count > 0 ? f.errh.message(1).message : "");
  EXPECT_EQ(status_of(f.store), (std::pair<std::int64_t, std::string>{1, "LogL Converged"}));
  // The driver's own settings on the way.
  const Fit_job_state& job = f.core.fit_job;
  EXPECT_EQ(job.nycol, 1);
  EXPECT_EQ(job.trait_column_map(1), 1);
  EXPECT_EQ(job.trait_factor_map(1), 1);
  EXPECT_EQ(job.mvterm, 0);
  // The job names no row or column factor and has no mv term, so no grid is filled out.
  EXPECT_EQ(job.grid_state, -1);
  // 3 records times 1 trait times 1 response per record.
  EXPECT_EQ(job.working_responses.size(), 3);
  // The default limit with no imputation asked for; with "impute": 3 a later test gets 33.
  EXPECT_EQ(f.core.maxiterations, 100);
  EXPECT_EQ(f.core.factors.inter(inter_column, 2), 1);    // x is the second data column
  EXPECT_DOUBLE_EQ(job.column_summary(2, 1), 7.0 / 3.0);  // mean of y
  // The model gave two terms, but the vector is as long as the factor table, 3, with 0 in the
  // unused place.
  EXPECT_EQ(f.core.terms.neword.vec(), (std::vector<std::int64_t>{3, 2, 0}));  // regrown to NFACT
  EXPECT_EQ(job.base_name, "trial");
}

TEST(AidataBodyFlow, PreprocessStopsBeforeTheIteration) {
  Flow f;
  run(f, R"({"dataset": {"name": "d"}, "model": {"response": "y"}, "options": {"process_stage": "preprocess"}})");
  // Everything but the fit and the prediction output still runs, and the job counts as finished:
  // the flag is 1, with its own closing text.
  std::vector<std::string> expected(whole_job.begin(), whole_job.end() - 2);
  EXPECT_EQ(stage_log(), expected);
  EXPECT_EQ(status_of(f.store), (std::pair<std::int64_t, std::string>{1, "Finished Preprocessing"}));
  EXPECT_EQ(f.errh.count, 0);
}

// Each case changes one condition of the plain job and names the stages that must or must not
// appear. Only presence is tested here; the order is covered by the whole-job test.
TEST(AidataBodyFlow, StageConditions) {
  struct Case {
    std::string name;
    std::string options;
    // Null when the options alone create the condition. A lambda used here cannot capture
    // anything, as this is a plain function pointer.
    void (*prepare)(Flow&);
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"pedigree flag runs the pedigree stage", "{}",
       [](Flow& f) {
         f.stages.new_aidtin = [](Error_handler& e, const Communication& c, Json_context& j, const Json_value* d,
                                  Core_data& core) {
           variables(e, c, j, d, core);
           core.fit_job.pedigree_flag = true;
         };
       },
       {"aipeda"}, {"initfll"}},
      {"label-keyed variables build the label tables", "{}",
       [](Flow& f) {
         f.stages.new_aidtin = [](Error_handler& e, const Communication& c, Json_context& j, const Json_value* d,
                                  Core_data& core) {
           variables(e, c, j, d, core);
           // Between them these three settings bring in initfll, reordd and checktrn, none of
           // which the plain job runs.
           core.level_labels.l = 1;
           core.level_labels.sort_requested = 1;
           core.transformations.ntrn = 2;
         };
       },
       {"initfll", "reordd", "checktrn"}, {"aipeda"}},
      {"design skips the interaction check", R"({"design": true})", nullptr, {}, {"check_for_interaction_no_main"}},
      {"summary without output to file writes no distributions", R"({"summary": 1})", nullptr, {}, {"aiddis"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    if (c.prepare != nullptr) c.prepare(f);
    run(f, R"({"dataset": {"name": "d"}, "model": {"response": "y"}, "options": )" + c.options + "}");
    for (const std::string& s : c.present) {
      EXPECT_NE(std::find(stage_log().begin(), stage_log().end(), s), stage_log().end()) << s;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(std::find(stage_log().begin(), stage_log().end(), s), stage_log().end()) << s;
    }
    // An added or skipped stage must not change the outcome, so every case also has to finish with
    // flag 1.
    EXPECT_EQ(status_of(f.store).first, 1);
  }
}

TEST(AidataBodyFlow, DuplicateTermIsDroppedWithAWarning) {
  Flow f;
  run(f, R"({"dataset": {"name": "d"}, "model": {"response": "y", "twice": true}})");
  EXPECT_EQ(texts_of(f.errh), std::vector<std::string>{"second occurrence of x is droped from the model [2, 3]"});
  // {3, 2, 2} becomes {3, 2, 0}: the second x goes, the freed place is cleared and the count falls
  // from 3 to 2, while the vector keeps its length.
  EXPECT_EQ(f.core.terms.neword.vec(), (std::vector<std::int64_t>{3, 2, 0}));
  EXPECT_EQ(f.core.terms.nfactp, 2);
  // The fit converged: the held warning stays a message, with no fault report.
  EXPECT_EQ(std::find(stage_log().begin(), stage_log().end(), "prterrtxt"), stage_log().end());
  EXPECT_EQ(status_of(f.store).first, 1);

  // A fit that stops short of convergence with the warning held gets the report.
  Flow g;
  // The same job with another closing text. The warning is held in both runs, so the final message
  // alone decides whether the report is called.
  g.stages.aiwork = [](Error_handler&, Communication&, Core_data&, Output_table_store&, const Aiwork_args& args) {
    stage_log().push_back("aiwork");
    *args.final_message = "Iteration limit reached";
  };
  run(g, R"({"dataset": {"name": "d"}, "model": {"response": "y", "twice": true}})");
  EXPECT_NE(std::find(stage_log().begin(), stage_log().end(), "prterrtxt"), stage_log().end());
}

TEST(AidataBodyFlow, StopsAndTheirFinalStatus) {
  struct Case {
    std::string name;
    std::string job;
    void (*prepare)(Flow&);
    // The last stage that wrote to the log. A replaced stage that only raises an error writes
    // nothing, so for those cases this is the stage before it.
    std::string last_stage;
    std::string message;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no variation in the response", R"({"dataset": {"name": "d", "constant_y": 1}, "model": {"response": "y"}})",
       nullptr, "read_data_file", "no variation in the response variable", "Terminated early"},
      {"a stage not built", R"({"predict": [{"classify": "x"}],)" + std::string(plain_job).substr(1),
       [](Flow& f) {
         // Raises the error without logging, which is why the case names new_getrcov, the stage
         // just before, as the last one.
         f.stages.new_g5vprs = [](Error_handler& e, Communication&, Json_context&, Json_value*, Core_data&) {
           report_unbuilt_stage(e, "the prediction design stage (g5vprd) for present tables");
         };
       },
       "new_getrcov", "the prediction design stage (g5vprd) for present tables is not available in this build",
       "Terminated early"},
      {"design rows fail", std::string(plain_job),
       [](Flow& f) {
         f.stages.aidsgn = [](Error_handler& e, Communication&, Core_data&, bool) {
           // Here terminate is set by the stage itself, so the driver stops at once and its status
           // text names the design matrices.
           eht_add(e, {.message = "bad design", .etype = etype_error, .terminate = true});
         };
       },
       "handle_tabulate", "bad design", "Terminated early whilst forming design matrices"},
      {"an earlier error that did not stop", std::string(plain_job),
       [](Flow& f) {
         // Logs as the default does. The case expects handle_and_open_rsv_file as the last entry,
         // so this function must not be reached.
         f.stages.structurecheck = [](Error_handler&, Core_data&) { stage_log().push_back("structurecheck"); };
         f.stages.more_aidata_setup = [](Error_handler& e, Communication&, Core_data&) {
           stage_log().push_back("more_aidata_setup");
           // With terminate false the driver goes on through the later stages. It stops only after
           // handle_and_open_rsv_file, with a message of its own.
           eht_add(e, {.message = "a term is odd", .etype = etype_error, .terminate = false});
         };
       },
       "handle_and_open_rsv_file", "variance structure does not match data", "Terminated early whilst forming design matrices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    if (c.prepare != nullptr) c.prepare(f);
    run(f, c.job);
    // back() on an empty vector is undefined, so the test must leave here if nothing was logged.
    ASSERT_FALSE(stage_log().empty());
    EXPECT_EQ(stage_log().back(), c.last_stage);
    EXPECT_TRUE(f.errh.terminate);
    // Only the last message is compared, because the case with an earlier error holds that one as
    // well.
    EXPECT_EQ(texts_of(f.errh).back(), c.message);
    EXPECT_EQ(status_of(f.store), (std::pair<std::int64_t, std::string>{0, c.status}));
  }
}

TEST(AidataBodyFlow, ListingOnlyWithOutputToFile) {
  const std::string job = R"({"dataset": {"name": "d"}, "model": {"response": "y"},
                              "comments": ["first comment", "second comment"]})";
  {
    // The C interface's setting: names formed, nothing written.
    test::Temp_dir dir;
    Flow f;
    run(f, job, false, dir.file("trial.dat"));
    EXPECT_EQ(status_of(f.store).first, 1);
    EXPECT_EQ(f.core.fit_job.base_name, dir.file("trial"));
    // The base name is formed with its directory even though no file may be created there.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  test::Temp_dir dir;
  Flow f;
  run(f, job, true, dir.file("trial.dat"));
  EXPECT_EQ(stage_log(), whole_job);
  // The job closed its files.
  for (std::int32_t unit : {unit_listing, unit_vvp, unit_res, unit_veo}) EXPECT_FALSE(fu_is_open(unit));
  std::string y = "y";
  // The line for a single response prints the name at full width, so the expected text needs the
  // trailing blanks too.
  y.resize(factor_name_width, ' ');
  EXPECT_EQ(test::read_file(dir.file("trial.tvq")),
            "first comment\nsecond comment\n"
            "\n Univariate analysis of " + y + "\n"
            " Finished:    LogL Converged\n");
  // With output to file the status is stored too.
  EXPECT_EQ(status_of(f.store), (std::pair<std::int64_t, std::string>{1, "LogL Converged"}));
}

TEST(AidataBodyFlow, SubmodelsDoNotLeakFromAnEarlierJob) {
  Flow f;
  run(f, R"({"dataset": {"name": "d"}, "model": {"response": "y"}, "options": {"impute": 3}})");
  ASSERT_EQ(f.core.impute, 3);
  // What an earlier job (or its data reading) left in the vector.
  f.core.fit_job.term_submodels = Array1<std::int64_t>::from({4, 5});
  // run() leaves these two alone, so the first job's messages and status would otherwise still be
  // there.
  f.errh = Error_handler{};
  f.store = Output_table_store{};
  run(f, R"({"dataset": {"name": "d"}, "model": {"response": "y"}, "options": {"impute": 3}})");
  // Two terms give two entries, both 0: the 4 and 5 planted above must not survive.
  EXPECT_EQ(f.core.fit_job.term_submodels.vec(), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(f.core.fit_job.nsubmd, 0);
  EXPECT_EQ(f.core.terms.submds(1), 0);
  // The default of 100 shared over 3 imputations, in whole numbers.
  EXPECT_EQ(f.core.maxiterations, 33);
}

TEST(AidataBodyFlow, DirectiveFlavour) {
  Flow f;
  // The blanks around the part name are deliberate: the expected message shows it trimmed.
  run(f, R"({"dataset": {"name": "d"}, "model": {"response": "y"}, "part_id": " B2 ", "dopart": 1})", false,
      "trial.dat", true);
  EXPECT_EQ(texts_of(f.errh), std::vector<std::string>{"Part B2 is active"});
  EXPECT_EQ(f.errh.message(1).etype, etype_note);
  // A held note after a converged fit asks for no fault report.
  EXPECT_EQ(stage_log(), whole_job);

  // "design" in the directive flavour ends after the design rows.
  Flow d;
  // The same option in the other flavour only skips the interaction check among the stages tested;
  // here it also leaves out everything from the quadrature points to the fit.
  run(d, R"({"dataset": {"name": "d"}, "model": {"response": "y"}, "options": {"design": true}})", false,
      "trial.dat", true);
  // The prediction output stage still runs after the early end, directly behind the design rows.
  EXPECT_EQ(stage_log().back(), "new_handle_vpredict");
  EXPECT_EQ(stage_log()[stage_log().size() - 2], "aidsgn");
  EXPECT_EQ(status_of(d.store), (std::pair<std::int64_t, std::string>{1, "Forming Design Matrices"}));
}

TEST(AidataBodyFlow, StructureFaultGoesToTheFaultReport) {
  Flow f;
  f.stages.big_chunk_of_aidata = [](Error_handler&, Communication&, Json_context&, Json_value*, Core_data&, std::int64_t& fault) {
    stage_log().push_back("big_chunk_of_aidata");
    fault = 44;
  };
  run(f, plain_job);
  // The last three entries show that nothing between the faulty stage and the report ran, the fit
  // included, while the prediction output was still called.
  const std::vector<std::string> tail(stage_log().end() - 3, stage_log().end());
  EXPECT_EQ(tail, (std::vector<std::string>{"big_chunk_of_aidata", "prterrtxt", "new_handle_vpredict"}));
}

}  // namespace
}  // namespace tarvex
