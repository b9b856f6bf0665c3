// Test support for the iteration tests: a job on a host dataset runs through
// the real fit job up to the iteration, whose stage is replaced by a stand-in
// that leaves the set-up in Core_data untouched; the test then drives the
// iteration itself. Columns are given by name with their values; a column
// with levels is a factor (codes 1..levels).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fit_job/fit_job.hpp"
#include "fit_job/fit_job_stages.hpp"
#include "fit_job/iteration_model.hpp"
#include "../fit_job/set_up_only.hpp"
#include "output_tables/output_tables.hpp"

namespace tarvex::test {

struct Column {
  std::string name;
  std::vector<double> values;
  int levels = 0;  // > 0: a factor
};

struct Fit_fixture {
  Error_handler errh;
  Communication comm;
  Core_data core;
  Output_table_store store;
  std::string job_root = "sim.dat";  // the job's files go beside it when output_to_file is set
  bool output_to_file = false;
  std::string root_work = job_root;
  Fit_job_stages stages;
  Array1<std::string> names;

  // fit: run the real fit stage (otherwise the job stops before the fit and
  // leaves the set-up for the test to drive).
  explicit Fit_fixture(bool fit = false) {
    if (!fit) stages = set_up_only();
  }

  // Runs the job up to the iteration; `model` is the JSON model object,
  // `options` the JSON options object (may be empty).
  void run(const std::vector<Column>& columns, std::string_view model, std::string_view options = "{}") {
    const int n = static_cast<int>(columns.front().values.size());
    std::vector<double> matrix;
    std::string vars, defs;
    for (const Column& c : columns) {
      matrix.insert(matrix.end(), c.values.begin(), c.values.end());
      if (!vars.empty()) {
        vars += ", ";
        defs += ", ";
      }
      vars += R"({"name": ")" + c.name + R"("})";
      defs += R"({"name": ")" + c.name + "\"" +
              (c.levels > 0 ? R"(, "number_of_levels": )" + std::to_string(c.levels) : std::string()) + "}";
    }
    Error_handler setup;
    cdt_initialise(core, setup);
    udst_add(core.datasets, setup,
             R"({"dataset": {"name": "sim", "storage_order": "so_column_major", "number_of_observations": )" +
                 std::to_string(n) + R"(, "variables": [)" + vars + "]}}",
             matrix.data(), n, static_cast<std::int64_t>(columns.size()));
    ASSERT_EQ(setup.count, 0);
    ct_reset(comm, false);
    comm.output_to_file = output_to_file;
    root_work = job_root;
    Json_context json;
    const std::string text = R"({"dataset": {"name": "sim", "variables": [)" + defs + R"(]}, "model": )" +
                             std::string(model) + R"(, "options": )" + std::string(options) + "}";
    Json_tree root = json_parse(json, text);
    ASSERT_NE(root, nullptr) << json.error_message;
    aidata_body(errh, comm, json, root.get(), core, store,
                {.job_root = job_root, .header = "XXXX", .version = "1", .job_root_work = &root_work,
                 .stages = &stages});
    names = model_term_names(core);
  }

  G5vitr_model model() { return iteration_model(core, comm, names); }
  Model_point point() { return iteration_point(core); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
    return out;
  }
};

// Whether two arrays have the same bounds and equal elements (both not
// allocated counts as the same).
template <class T>
bool same_values(const Array1<T>& a, const Array1<T>& b) {
  if (a.allocated() != b.allocated()) return false;
  if (!a.allocated()) return true;
  if (a.lbound() != b.lbound() || a.ubound() != b.ubound()) return false;
  for (std::int64_t i = a.lbound(); i <= a.ubound(); ++i)
    if (!(a(i) == b(i))) return false;
  return true;
}

}  // namespace tarvex::test
