// The option vectors carry the job's settings only: after their own set-up
// (the defaults and the job's "options") no stage of a whole job writes a
// slot. What a job finds out or settles on the way (a count of the data
// read, the outlier switch in force, the stage of the factor-analytic
// schedule a restart chooses, the identity-order marker a restart restores)
// lives in records of its own. Each job below takes one of those roads, and
// the options it leaves are compared, slot by slot, with the options as
// they stood when their set-up ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../../API/genotype_environment_data.hpp"
#include "../../shared_utilities/file_test_support.hpp"
#include "../model_description/model_description_test_support.hpp"
#include "fit_job/fit_job.hpp"
#include "fit_job/fit_job_stages.hpp"
#include "fit_job/new_aidtin.hpp"
#include "model_description/api_model_description.hpp"
#include "output_tables/output_tables.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The option vectors as the first stage after their set-up finds them.
struct Set_up_options {
  std::vector<i64> integer;
  std::vector<double> real;
  bool taken = false;
};

Set_up_options& set_up_options() {
  static Set_up_options s;
  return s;
}

// The variable definitions, the first stage after the options' set-up,
// with a look at the options before it runs.
void variables_after_options(Error_handler& errh, const Communication& comm, Json_context& json,
                             const Json_value* dataset, Core_data& core) {
  Set_up_options& s = set_up_options();
  if (!s.taken) {
    s.integer = core.integer_options.vec();
    s.real = core.real_options.vec();
    s.taken = true;
  }
  new_aidtin(errh, comm, json, dataset, core);
}

constexpr int gens = 30;

const test::Met& met() {
  static const test::Met m = test::simulate_met(9191, gens);
  return m;
}

// Record weights of the genotype-by-environment records, one of them negative.
std::vector<double> weights_with_one_negative() {
  std::vector<double> w;
  for (std::size_t r = 0; r < met().y.size(); ++r) w.push_back(1.0 + 0.5 * static_cast<double>(r % 3));
  w[7] = -2.0;
  return w;
}

// One job of a fresh model-fit object on the genotype-by-environment data
// (y, env, gen, w), its result files under `root`.
struct Options_job {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;

  void run(const std::string& root, const std::string& model, const std::string& options) {
    ct_reset(comm, false);
    comm.output_to_file = true;
    const test::Met& m = met();
    Error_handler setup;
    cdt_initialise(core, setup);
    std::vector<double> matrix = m.y;
    for (const std::vector<double>* column : {&m.env, &m.gen}) matrix.insert(matrix.end(), column->begin(), column->end());
    const std::vector<double> w = weights_with_one_negative();
    matrix.insert(matrix.end(), w.begin(), w.end());
    const int n = static_cast<int>(m.y.size());
    udst_add(core.datasets, setup,
             R"({"dataset": {"name": "met", "storage_order": "so_column_major", "number_of_observations": )" +
                 std::to_string(n) +
                 R"(, "variables": [{"name": "y"}, {"name": "env"}, {"name": "gen"}, {"name": "w"}]}})",
             matrix.data(), n, 4);
    ASSERT_EQ(setup.count, 0);
    Json_context json;
    Json_tree tree = json_parse(json, R"({"dataset": {"name": "met", "variables": [{"name": "y"}, {"name": "env", )"
                                      R"("number_of_levels": )" + std::to_string(test::met_envs) +
                                      R"(}, {"name": "gen", "number_of_levels": )" + std::to_string(gens) +
                                      R"(}, {"name": "w"}]}, "model": )" + model + R"(, "options": )" + options +
                                      "}");
    ASSERT_NE(tree, nullptr) << json.error_message;
    api_standardise_and_expand_json(errh, comm, json, tree.get(), true);
    ASSERT_FALSE(errh.terminate) << testing::PrintToString(messages());
    set_up_options() = {};
    std::string root_work = root;
    Fit_job_stages stages{};
    stages.new_aidtin = &variables_after_options;
    aidata_body(errh, comm, json, tree.get(), core, store,
                {.job_root = root, .header = "XXXX", .version = "1", .job_root_work = &root_work, .stages = &stages});
  }

  std::vector<std::string> messages() const { return model_description_test::texts(errh); }
  bool has(const std::string& text) const {
    const std::vector<std::string> m = messages();
    return std::find(m.begin(), m.end(), text) != m.end();
  }
};

// The outlier statistics fill the third column of the solution statistics
// ((K - s K C^-1 K)_jj of the random effects).
bool outlier_statistics_formed(const Fit_state& s) {
  const Array2<double>& stats = s.solution_stats;
  if (!stats.allocated() || stats.columns() < 3) return false;
  for (i64 j = 1; j <= stats.rows(); ++j)
    if (stats(j, 3) != 0.0) return true;
  return false;
}

struct Options_case {
  const char* name;
  // A first job that writes the restart files the case's job continues from.
  const char* earlier_random = nullptr;
  const char* model;
  const char* options;
  // What shows that the job took its road.
  const char* message = nullptr;
  bool outlier_statistics = false;
  bool xfa_schedule_chosen = false;
};

TEST(JobOptions, NoStageOfAJobWritesTheOptionsAfterTheirSetUp) {
  const Options_case cases[] = {
      {.name = "a negative record weight",
       .model = R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": "gen", "weights": "w"})",
       .options = R"({"maxiterations": 40})",
       .message = "1 negative weight(s) may have been treated as zero"},
      {.name = "outlier statistics",
       .model = R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": "gen"})",
       .options = R"({"maxiterations": 40, "outlier": true})",
       .outlier_statistics = true},
      {.name = "a factor-analytic model of one more factor continued from a restart",
       .earlier_random = "fa(env,1):gen",
       .model = R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": "fa(env,2):gen"})",
       .options = R"({"maxiterations": 40, "continue": 1})",
       .xfa_schedule_chosen = true},
      {.name = "a restart that keeps the equation order",
       .earlier_random = "gen",
       .model = R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": "gen"})",
       .options = R"({"maxiterations": 40, "continue": 1})",
       .message = "Equation order retrieved from .veo file."},
  };
  for (const Options_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Temp_dir dir;
    const std::string root = dir.file("met.dat");
    if (c.earlier_random != nullptr) {
      Options_job earlier;
      earlier.run(root,
                  std::string(R"({"response": "y", "fixed": {"terms": ["mu", "env"]}, "random": ")") +
                      c.earlier_random + "\"}",
                  R"({"maxiterations": 40})");
      ASSERT_FALSE(earlier.errh.terminate) << testing::PrintToString(earlier.messages());
      ASSERT_EQ(earlier.core.fit_job.final_message, "LogL Converged");
    }
    Options_job job;
    job.run(root, c.model, c.options);
    ASSERT_FALSE(job.errh.terminate) << testing::PrintToString(job.messages());
    ASSERT_EQ(job.core.fit_job.final_message, "LogL Converged") << testing::PrintToString(job.messages());
    if (c.message != nullptr) {
      EXPECT_TRUE(job.has(c.message)) << testing::PrintToString(job.messages());
    }
    if (c.earlier_random != nullptr) {
      EXPECT_TRUE(job.has("restart values taken from " + dir.file("met.rsv")))
          << testing::PrintToString(job.messages());
    }
    EXPECT_EQ(outlier_statistics_formed(job.core.fit_state), c.outlier_statistics);
    EXPECT_EQ(job.core.restart.xfa_schedule.has_value(), c.xfa_schedule_chosen);

    const Set_up_options& before = set_up_options();
    ASSERT_TRUE(before.taken);
    const std::vector<i64> integer = job.core.integer_options.vec();
    const std::vector<double> real = job.core.real_options.vec();
    ASSERT_EQ(integer.size(), before.integer.size());
    ASSERT_EQ(real.size(), before.real.size());
    for (std::size_t i = 0; i < integer.size(); ++i)
      EXPECT_EQ(integer[i], before.integer[i]) << "integer option " << i + 1;
    for (std::size_t i = 0; i < real.size(); ++i) EXPECT_EQ(real[i], before.real[i]) << "real option " << i + 1;
  }
}

}  // namespace
}  // namespace tarvex
