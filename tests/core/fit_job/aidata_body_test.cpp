// The fit job driver on whole job trees: the job nodes it needs, the
// options it reads itself (the debug override), the stop at the first stage
// that is not built, and the final-status scalars stored on every path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fit_job/fit_job.hpp"
#include "fit_job/fit_job_stages.hpp"
#include "set_up_only.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "string_utilities.hpp"
#include "model_description/constraint_codes.hpp"

namespace tarvex {
namespace {

// Stages land one by one: a job stops at whichever stage is the first that
// this build does not hold, with the stage named in the message.
inline constexpr std::string_view unbuilt_suffix = " is not available in this build";

// A dataset description whose variables the variable definitions read.
inline constexpr std::string_view trial_dataset = R"("dataset": {"name": "trial", "variables": [{"name": "y"}, {"name": "x"}]})";

// The host's dataset "trial": y and x on four records, column by column.
struct Job_run {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  std::string root_work = "trial.dat";
  std::vector<double> matrix = {1.0, 2.0, 4.0, 3.0, 1.0, 2.0, 3.0, 1.0};

  explicit Job_run(bool with_dataset = true) {
    if (!with_dataset) return;
    Error_handler setup;
    udst_add(core.datasets, setup,
             R"({"dataset": {"name": "trial", "storage_order": "so_column_major", "number_of_observations": 4,
                 "variables": [{"name": "y"}, {"name": "x"}]}})",
             matrix.data(), 4, 2);
    EXPECT_EQ(setup.count, 0);
  }
};

void run_job(Job_run& r, std::string_view text) {
  ct_reset(r.comm, false);
  Error_handler setup;
  cdt_initialise(r.core, setup);
  Json_context json;
  Json_tree root = json_parse(json, text);
  ASSERT_NE(root, nullptr) << json.error_message;
  aidata_body(r.errh, r.comm, json, root.get(), r.core, r.store,
              {.job_root = "trial.dat", .header = "XXXX", .version = "1", .job_root_work = &r.root_work});
}

std::vector<std::string> texts_of(const Error_handler& errh) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

// The job stopped at a stage that is not built: its first error names the
// stage, and every later message is another stage that is not built (the
// fault report of a stopped fit is one).
bool stopped_at_unbuilt_stage(const Error_handler& errh, std::string_view stage = {}) {
  if (errh.count < 1 || !errh.terminate) return false;
  std::int64_t first = 0;
  for (std::int64_t i = 1; i <= errh.count; ++i) {
    if (errh.message(i).etype < etype_error) continue;
    const std::string& m = errh.message(i).message;
    if (!(m.size() > unbuilt_suffix.size() && m.ends_with(unbuilt_suffix))) return false;
    if (first == 0) first = i;
  }
  return first != 0 && (stage.empty() || errh.message(first).message.find(stage) != std::string::npos);
}

void expect_stopped_status(const Output_table_store& store) {
  const std::int64_t f = otst_find_scalar(store, sn_convergence_flg);
  const std::int64_t m = otst_find_scalar(store, sn_final_message);
  ASSERT_NE(f, 0);
  ASSERT_NE(m, 0);
  EXPECT_EQ(store.scalar(f).ival, 0);
  // "Terminated early", with the phase the job had reached when there is one.
  EXPECT_TRUE(store.scalar(m).sval.value_or("").starts_with("Terminated early")) << store.scalar(m).sval.value_or("");
}

TEST(AidataBody, MissingJobNodesCloseTheJobBeforeAnyStage) {
  struct Case {
    std::string name, job, message;
  };
  const std::vector<Case> cases = {
      {"no model", R"({"dataset": {"name": "d"}})", "missing key model"},
      {"no dataset", R"({"model": {"response": "y"}})", "missing key dataset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job_run r;
    run_job(r, c.job);
    EXPECT_TRUE(r.errh.terminate);
    ASSERT_GE(r.errh.count, 1);
    EXPECT_EQ(r.errh.message(1).message, c.message);
    EXPECT_FALSE(stopped_at_unbuilt_stage(r.errh));
    expect_stopped_status(r.store);
  }
}

TEST(AidataBody, StopsCleanlyAtTheFirstStageNotBuilt) {
  Job_run r;
  // x as a factor of 3 levels, grouped by G: classifying the grouping
  // itself is a prediction design this build does not form.
  run_job(r, R"({"dataset": {"name": "trial", "variables": [{"name": "y"}, {"name": "x", "number_of_levels": 3}]},
                 "model": {"response": "y", "fixed": {"terms": ["mu", "x"]}},
                 "contrast": "!GRO G x 1 1 2", "predict": [{"classify": "G"}],
                 "options": {"maxiterations": 30}})");
  EXPECT_TRUE(stopped_at_unbuilt_stage(r.errh, "(g5vprd)")) << testing::PrintToString(texts_of(r.errh));
  EXPECT_EQ(r.errh.message(r.errh.count).etype, etype_error);
  EXPECT_EQ(r.errh.message(r.errh.count).ecode, ehc_not_implemented);
  EXPECT_EQ(r.errh.message(r.errh.count).routine, "AIDATA_BODY");
  expect_stopped_status(r.store);
  // The stages before it ran: options read, known-matrix store reset with
  // the relationship ids 1 and 2.
  EXPECT_EQ(r.core.maxiterations, 30);
  EXPECT_GE(r.core.fit_job.known_matrices.nainv, 2);
  EXPECT_GE(r.core.fit_job.ainv_id2_position, 1);
}

TEST(AidataBody, PreprocessEndsAfterTheInitialValues) {
  Job_run r;
  run_job(r, "{" + std::string(trial_dataset) + R"(, "model": {"response": "y", "fixed": {"terms": ["mu"]}},
                 "options": {"process_stage": "preprocess"}})");
  EXPECT_EQ(r.core.process_stage, process_stage_preprocess);
  EXPECT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
  for (std::int64_t i = 1; i <= r.errh.count; ++i) EXPECT_LT(r.errh.message(i).etype, etype_error);
  const std::int64_t f = otst_find_scalar(r.store, sn_convergence_flg);
  const std::int64_t m = otst_find_scalar(r.store, sn_final_message);
  ASSERT_NE(f, 0);
  ASSERT_NE(m, 0);
  EXPECT_EQ(r.store.scalar(f).ival, 1);
  EXPECT_EQ(r.store.scalar(m).sval.value_or(""), "Finished Preprocessing");
  EXPECT_NE(otst_find_table(r.store, tn_initvals), 0);
}

// The merged job of a host dataset holds the description given with the
// data first; a second description of the same dataset in the job text is
// not read, and the job says so instead of dropping it silently.
TEST(AidataBody, ARepeatedDatasetDescriptionIsReported) {
  const std::string warning = "dataset trial is described more than once; only its first description is used";
  struct Case {
    std::string name, second;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"same name", R"("dataset": {"name": "trial", "variables": [{"name": "x", "number_of_levels": 3}]})", true},
      {"another dataset", R"("dataset": {"name": "other", "variables": [{"name": "x"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job_run r;
    run_job(r, "{" + std::string(trial_dataset) + ", " + c.second + R"(,
                   "model": {"response": "y", "fixed": {"terms": ["mu"]}}, "options": {"process_stage": "preprocess"}})");
    EXPECT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
    const std::vector<std::string> texts = texts_of(r.errh);
    const bool warned = std::find(texts.begin(), texts.end(), warning) != texts.end();
    EXPECT_EQ(warned, c.warned) << testing::PrintToString(texts);
  }
}

TEST(AidataBody, DebugOverride) {
  struct Case {
    std::string name;
    std::int64_t debug, level;
    bool timings;
  };
  const std::vector<Case> cases = {
      {"below the override", 256, 256, true},
      {"10255 switches TIMINGS alone on", 10255, 256, true},
      {"10000 switches STANDARDISED_JSON alone on", 10000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job_run r;
    run_job(r, "{" + std::string(trial_dataset) + R"(, "model": {"response": "y", "fixed": {"terms": ["mu"]}}, "options": {"debug": )" +
                   std::to_string(c.debug) + "}}");
    EXPECT_EQ(r.errh.debug_level, c.level);
    EXPECT_EQ(r.core.timing_store.active, c.timings);
    if (c.timings) {
      EXPECT_NE(ts_find_id(r.core.timing_store, "AIDATA_BODY", "AIDATA_BODY"), 0);
    }
    EXPECT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
  }
}

// The listing and the other files of a job with output to files go into a
// folder of their own, so the test leaves nothing in the current directory.
// A converged fit is no fault: nothing reaches standard output.
TEST(AidataBody, OutputToFileStillStoresTheStatus) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("aidata_body_files_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Job_run r;
  ct_reset(r.comm, false);
  Error_handler setup;
  cdt_initialise(r.core, setup);
  r.comm.output_to_file = true;
  Json_context json;
  Json_tree root = json_parse(json, "{" + std::string(trial_dataset) + R"(, "model": {"response": "y", "fixed": {"terms": ["mu"]}}})");
  const std::string job_root = (dir / "trial.dat").string();
  testing::internal::CaptureStdout();
  aidata_body(r.errh, r.comm, json, root.get(), r.core, r.store, {.job_root = job_root});
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(std::filesystem::exists(dir / "trial.tvq"));
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
  const std::int64_t f = otst_find_scalar(r.store, sn_convergence_flg);
  const std::int64_t m = otst_find_scalar(r.store, sn_final_message);
  ASSERT_NE(f, 0);
  ASSERT_NE(m, 0);
  EXPECT_EQ(r.store.scalar(f).ival, 1);
  EXPECT_EQ(r.store.scalar(m).sval.value_or(""), "LogL Converged");
}

// Six plots with two responses, a covariate and a plot factor: the jobs below
// reach the iteration with their structures set up.
struct Plot_run {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  Fit_job_stages stages = test::set_up_only();
  std::string root_work = "plots.dat";
  std::vector<double> y = {1.0, 2.0, 4.0, 3.0, 5.0, 2.0};
  std::vector<double> y2 = {2.0, 1.0, 3.0, 5.0, 4.0, 6.0};
  std::vector<double> x = {1.0, 2.0, 3.0, 1.0, 2.0, 3.0};
  std::vector<double> matrix;

  Plot_run() {
    for (const auto* v : {&y, &y2, &x}) matrix.insert(matrix.end(), v->begin(), v->end());
    for (int p = 1; p <= 6; ++p) matrix.push_back(p);
    Error_handler setup;
    udst_add(core.datasets, setup,
             R"({"dataset": {"name": "plots", "storage_order": "so_column_major", "number_of_observations": 6,
                 "variables": [{"name": "y"}, {"name": "y2"}, {"name": "x"}, {"name": "plot"}]}})",
             matrix.data(), 6, 4);
    EXPECT_EQ(setup.count, 0);
  }
  void run(std::string_view model) {
    ct_reset(comm, false);
    Error_handler setup;
    cdt_initialise(core, setup);
    Json_context json;
    const std::string text = std::string(R"({"dataset": {"name": "plots", "variables": [{"name": "y"}, {"name": "y2"},
        {"name": "x"}, {"name": "plot", "number_of_levels": 6}]}, "model": )") + std::string(model) + "}";
    Json_tree root = json_parse(json, text);
    ASSERT_NE(root, nullptr) << json.error_message;
    aidata_body(errh, comm, json, root.get(), core, store,
                {.job_root = "plots.dat", .header = "XXXX", .version = "1", .job_root_work = &root_work,
                 .stages = &stages});
  }
};

// Column c of STRUC as (order, parameters, class, first parameter).
std::vector<std::int64_t> struc_head(const Variance_structure_tables& t, std::int64_t c) {
  return {t.struc(1, c), t.struc(2, c), t.struc(3, c), t.struc(4, c)};
}

TEST(AidataBody, RandomPlotTermAndDefaultResidualReachTheIteration) {
  Plot_run r;
  r.run(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["plot"]}})");
  ASSERT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
  const Variance_structure_tables& t = r.core.vstructs;
  const Term_table& terms = r.core.terms;
  ASSERT_EQ(terms.nfactp, 3);
  // The plot term keeps its own parameter: a scaled identity without a
  // structure column of its own.
  std::int64_t plot = 0;
  for (std::int64_t l = 1; l <= terms.nfactp; ++l)
    if (without_trailing_blanks(r.core.factors.facnam.a(terms.neword(l))) == "plot") plot = l;
  ASSERT_NE(plot, 0);
  EXPECT_EQ(t.tyfact(plot), plot);
  EXPECT_EQ(t.gammas(plot), static_cast<double>(0.1f));  // the default ratio of a random term
  EXPECT_EQ(t.gcon(plot), gcon_positive);
  // The default residual: one section of the six records, one structure, the
  // units identity, and one section variance after the term parameters.
  EXPECT_EQ(t.nsect, 1);
  EXPECT_EQ(t.ntrt, 1);
  ASSERT_EQ(t.nstruc, 1);
  EXPECT_EQ(struc_head(t, 1), (std::vector<std::int64_t>{6, 0, vclass_identity, 0}));
  EXPECT_EQ(t.struc(16, 1), 1);
  EXPECT_EQ(t.nrsect(1, 1), 6);
  EXPECT_EQ(t.nrsect(2, 1), terms.nfactp + 1);
  EXPECT_EQ(t.nrsect(3, 1), 1);
  EXPECT_EQ(t.ngamma, terms.nfactp + 1);
  EXPECT_EQ(t.gammas(terms.nfactp + 1), 1.0);
  EXPECT_EQ(t.gcon(terms.nfactp + 1), gcon_positive);
  // The design row order ranks the row starts: rows are stored in order.
  ASSERT_EQ(r.core.fit_job.design_row_order.size(), 6);
  for (std::int64_t i = 1; i <= 6; ++i) EXPECT_EQ(r.core.fit_job.design_row_order(i), i);
  // Settled for the iteration.
  EXPECT_EQ(r.core.iteration_start.first_start_value, -1.2e13);
  EXPECT_EQ(r.core.iteration_start.second_start_value, static_cast<double>(-1.2e21f));
  EXPECT_EQ(r.core.iteration_start.em_updates, 5);
  EXPECT_EQ(r.core.iteration_start.first_solver_member, 1);
  EXPECT_NE(otst_find_table(r.store, tn_initvals), 0);
}

TEST(AidataBody, TwoTraitsGetUnitsByUnstructuredTraits) {
  Plot_run r;
  r.run(R"({"response": ["y", "y2"], "fixed": {"terms": ["trait"]}})");
  ASSERT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
  const Variance_structure_tables& t = r.core.vstructs;
  EXPECT_EQ(t.ntrt, 2);
  EXPECT_EQ(t.nsect, 1);
  ASSERT_EQ(t.nstruc, 2);
  const std::int64_t p = t.nrsect(2, 1);
  EXPECT_EQ(t.nrsect(1, 1), 12);
  EXPECT_EQ(t.nrsect(3, 1), 1);
  EXPECT_EQ(struc_head(t, 1), (std::vector<std::int64_t>{6, 0, vclass_identity, 0}));
  EXPECT_EQ(struc_head(t, 2), (std::vector<std::int64_t>{2, 3, vclass_us, p + 1}));
  ASSERT_EQ(t.ngamma, p + 3);
  // The section variance is fixed at 1 and the trait covariances start at
  // 0.33 of the trait covariance the starting values use: the covariance with
  // divisor n, times 0.5 off the diagonal and 0.7 on it.
  EXPECT_EQ(t.gammas(p), 1.0);
  EXPECT_EQ(t.gcon(p), gcon_fixed);
  auto cov = [](const std::vector<double>& a, const std::vector<double>& b) {
    double sa = 0, sb = 0, sab = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      sa += a[i];
      sb += b[i];
      sab += a[i] * b[i];
    }
    const double n = static_cast<double>(a.size());
    return (sab - sa * sb / n) / n;
  };
  const double k = static_cast<double>(0.33f);
  const std::vector<double> expected = {k * 0.7 * cov(r.y, r.y), k * 0.5 * cov(r.y2, r.y), k * 0.7 * cov(r.y2, r.y2)};
  for (std::int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(t.gammas(p + 1 + i), expected[static_cast<std::size_t>(i)], 1e-12);
    EXPECT_EQ(t.gcon(p + 1 + i), gcon_positive);
  }
  EXPECT_NE(otst_find_table(r.store, tn_initvals), 0);
}

TEST(AidataBody, GeneralisedModelsAndHeldParameters) {
  {
    SCOPED_TRACE("poisson: the section scale is the dispersion, fixed at 1");
    Plot_run r;
    r.run(R"({"response": "y", "family": [{"name": "poisson"}], "fixed": {"terms": ["mu", "x"]}})");
    ASSERT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
    const Variance_structure_tables& t = r.core.vstructs;
    const std::int64_t p = t.nrsect(2, 1);
    EXPECT_EQ(t.gcon(p), gcon_fixed);
    EXPECT_EQ(t.gammas(p), 1.0);
    EXPECT_EQ(r.core.iteration_start.dispersion, 1.0);
  }
  {
    SCOPED_TRACE("hold fixes the listed term parameter");
    Plot_run r;
    r.run(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": ["plot"]}}, "options": {"hold": [3]})");
    ASSERT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
    const Variance_structure_tables& t = r.core.vstructs;
    EXPECT_EQ(t.gcon(3), gcon_fixed);
    EXPECT_EQ(t.gcon(t.nrsect(2, 1)), gcon_positive);
  }
}

TEST(AidataBody, StructureDumpBeforeTheIteration) {
  // The MODEL_STRUCTURES category dumps the initial values, the term table
  // and the structure tables on the debug channel; the job goes on to the
  // iteration as without it.
  Plot_run r;
  testing::internal::CaptureStdout();
  r.run(R"({"response": ["y", "y2"], "fixed": {"terms": ["trait"]}}, "options": {"debug": 4})");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.errh.terminate) << testing::PrintToString(texts_of(r.errh));
  for (const std::string_view part : {"JUST PRIOR TO AIWORK", "INITIAL VALUES", "NSTRUC", "STRUC", "NSECT", "NRSECT"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

std::vector<std::vector<double>> stored_rows(Core_data& core) {
  std::vector<std::vector<double>> rows;
  Error_handler errh;
  const Array2<std::int64_t> none;
  for (std::int64_t r = 1; r <= core.fit_job.records_stored; ++r) {
    std::vector<double> v(std::size_t(core.fit_job.lbin));
    dst_read_row(core.data_store, errh, none, v.data(), r, 0, none, 0, core.fit_job.lbin);
    rows.push_back(v);
  }
  return rows;
}

TEST(AidataBody, AJobReadsACsvDataFileAsItReadsTheHostDataset) {
  const std::string model = R"("model": {"response": "y", "fixed": {"terms": ["mu", "x"]}})";
  Job_run host;
  run_job(host, "{" + std::string(trial_dataset) + "," + model + "}");
  ASSERT_FALSE(host.errh.terminate) << testing::PrintToString(texts_of(host.errh));

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("aidata_body_" + std::to_string(::getpid()) + ".csv");
  std::ofstream(file) << "y,x\n1,1\n2,2\n4,3\n3,1\n";  // the host's matrix, record by record
  Job_run text(false);
  run_job(text, "{" + std::string(trial_dataset) + R"(, "data_file": {"name": ")" + file.string() +
                    R"(", "skip": 1}, )" + model + "}");
  std::filesystem::remove(file);
  EXPECT_FALSE(text.errh.terminate) << testing::PrintToString(texts_of(text.errh));
  EXPECT_EQ(text.core.fit_job.records_stored, 4);
  EXPECT_EQ(stored_rows(text.core), stored_rows(host.core));
}

}  // namespace
}  // namespace tarvex
