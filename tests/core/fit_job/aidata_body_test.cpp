// The fit job driver on whole job trees: the job nodes it needs, the
// options it reads itself (the debug override), the stop at the first stage
// that is not built, and the final-status scalars stored on every path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fit_job/fit_job.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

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

// The job stopped at a stage that is not built (its last message), and no
// other message is an error.
bool stopped_at_unbuilt_stage(const Error_handler& errh) {
  if (errh.count < 1 || !errh.terminate) return false;
  for (std::int64_t i = 1; i < errh.count; ++i) {
    if (errh.message(i).etype >= etype_error) return false;
  }
  const std::string& m = errh.message(errh.count).message;
  return m.size() > unbuilt_suffix.size() && m.ends_with(unbuilt_suffix);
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
  run_job(r, "{" + std::string(trial_dataset) + R"(,
                 "model": {"response": "y", "fixed": {"terms": ["mu", "x"]}},
                 "options": {"maxiterations": 30}})");
  EXPECT_TRUE(stopped_at_unbuilt_stage(r.errh)) << testing::PrintToString(texts_of(r.errh));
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

TEST(AidataBody, PreprocessStillStopsAtTheFirstStageNotBuilt) {
  Job_run r;
  run_job(r, "{" + std::string(trial_dataset) + R"(, "model": {"response": "y", "fixed": {"terms": ["mu"]}},
                 "options": {"process_stage": "preprocess"}})");
  EXPECT_EQ(r.core.process_stage, process_stage_preprocess);
  EXPECT_TRUE(stopped_at_unbuilt_stage(r.errh)) << testing::PrintToString(texts_of(r.errh));
  expect_stopped_status(r.store);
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
    EXPECT_TRUE(stopped_at_unbuilt_stage(r.errh)) << testing::PrintToString(texts_of(r.errh));
  }
}

TEST(AidataBody, OutputToFileStillStoresTheStatus) {
  Job_run r;
  ct_reset(r.comm, false);
  Error_handler setup;
  cdt_initialise(r.core, setup);
  r.comm.output_to_file = true;
  Json_context json;
  Json_tree root = json_parse(json, "{" + std::string(trial_dataset) + R"(, "model": {"response": "y", "fixed": {"terms": ["mu"]}}})");
  aidata_body(r.errh, r.comm, json, root.get(), r.core, r.store, {.job_root = "trial.dat"});
  EXPECT_TRUE(stopped_at_unbuilt_stage(r.errh)) << testing::PrintToString(texts_of(r.errh));
  expect_stopped_status(r.store);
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
  ASSERT_TRUE(stopped_at_unbuilt_stage(host.errh)) << testing::PrintToString(texts_of(host.errh));

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("aidata_body_" + std::to_string(::getpid()) + ".csv");
  std::ofstream(file) << "y,x\n1,1\n2,2\n4,3\n3,1\n";  // the host's matrix, record by record
  Job_run text(false);
  run_job(text, "{" + std::string(trial_dataset) + R"(, "data_file": {"name": ")" + file.string() +
                    R"(", "skip": 1}, )" + model + "}");
  std::filesystem::remove(file);
  EXPECT_TRUE(stopped_at_unbuilt_stage(text.errh)) << testing::PrintToString(texts_of(text.errh));
  EXPECT_EQ(text.core.fit_job.records_stored, 4);
  EXPECT_EQ(stored_rows(text.core), stored_rows(host.core));
}

}  // namespace
}  // namespace tarvex
