// A small field trial run through the fit job up to the iteration, so that
// the report tests label and tabulate the structures and parameters of real
// model parses: 12 plots of 4 varieties in 3 sites, 2 blocks per site, two
// responses and a covariate, handed over as the host's dataset.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../fit_job/set_up_only.hpp"
#include "fit_job/fit_job.hpp"
#include "output_tables/output_tables.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex::test {

struct Trial_job {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  std::string root_work = "trial.dat";
  std::vector<double> matrix;
  Fit_job_stages stages = test::set_up_only();

  Trial_job() {
    const std::vector<double> y = {4.1, 5.0, 3.2, 6.3, 4.8, 5.9, 3.1, 6.6, 4.4, 5.2, 2.9, 7.0};
    const std::vector<double> y2 = {1.0, 2.5, 1.7, 3.1, 2.2, 2.9, 1.4, 3.3, 2.0, 2.7, 1.1, 3.6};
    const std::vector<double> x = {1.0, 2.0, 3.0, 4.0, 1.5, 2.5, 3.5, 4.5, 1.2, 2.2, 3.2, 4.2};
    for (const auto* v : {&y, &y2, &x}) matrix.insert(matrix.end(), v->begin(), v->end());
    for (int r = 0; r < 12; ++r) matrix.push_back(r / 4 + 1);       // site
    for (int r = 0; r < 12; ++r) matrix.push_back(r % 4 + 1);       // variety
    for (int r = 0; r < 12; ++r) matrix.push_back(r % 4 < 2 ? 1 : 2);  // block
    Error_handler setup;
    udst_add(core.datasets, setup,
             R"({"dataset": {"name": "trial", "storage_order": "so_column_major", "number_of_observations": 12,
                 "variables": [{"name": "y"}, {"name": "y2"}, {"name": "x"}, {"name": "site"},
                               {"name": "variety"}, {"name": "block"}]}})",
             matrix.data(), 12, 6);
    EXPECT_EQ(setup.count, 0);
  }

  // Runs the job with the model and options members given as JSON texts.
  void run(std::string_view model, std::string_view options = "{}", std::string_view extra = {}) {
    ct_reset(comm, false);
    Error_handler setup;
    cdt_initialise(core, setup);
    Json_context json;
    const std::string text =
        std::string(R"({"dataset": {"name": "trial", "variables": [{"name": "y"}, {"name": "y2"}, {"name": "x"},
        {"name": "site", "number_of_levels": 3}, {"name": "variety", "number_of_levels": 4},
        {"name": "block", "number_of_levels": 2}]}, "model": )") +
        std::string(model) + R"(, "options": )" + std::string(options) +
        (extra.empty() ? std::string() : ", " + std::string(extra)) + "}";
    Json_tree root = json_parse(json, text);
    ASSERT_NE(root, nullptr) << json.error_message;
    aidata_body(errh, comm, json, root.get(), core, store,
                {.job_root = "trial.dat", .header = "XXXX", .version = "1", .job_root_work = &root_work,
                 .stages = &stages});
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
    return out;
  }

  // The job reached the iteration without an error.
  bool reached_the_iteration() const {
    for (std::int64_t i = 1; i <= errh.count; ++i) {
      const Error_message& m = errh.message(i);
      if (m.etype >= etype_error && m.etype != etype_continuation) return false;
    }
    return true;
  }

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (std::int64_t i = 1; i <= core.parameter_labels.size(); ++i) out.push_back(core.parameter_labels(i));
    return out;
  }
};

}  // namespace tarvex::test
