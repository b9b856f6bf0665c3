// Test support: a job's data definitions set up by new_aidtin, with the
// stored rows and the handler's messages read back, for the tests of the
// data stage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fit_job/new_aidtin.hpp"

namespace tarvex::test {

struct Data_job {
  Error_handler errh;
  Communication comm;
  Json_context json;
  Json_tree root;
  Core_data core;

  // Sets up the definitions of the JSON text `job`, read from its member
  // `at`, or from the root where `at` is null.
  Data_job(const std::string& job, const char* at) {
    ct_reset(comm, false);
    root = json_parse(json, job);
    new_aidtin(errh, comm, json, at ? json_find_child(root.get(), at) : root.get(), core);
  }
  // Record r of the data store, every field read.
  std::vector<double> row(std::int64_t r) {
    std::vector<double> v(static_cast<std::size_t>(core.fit_job.lbin));
    const Array2<std::int64_t> none;
    dst_read_row(core.data_store, errh, none, v.data(), r, 0, none, 0, core.fit_job.lbin);
    return v;
  }
  bool said(const std::string& text) const {
    for (std::int64_t i = 1; i <= errh.count; ++i)
      if (errh.message(i).message == text) return true;
    return false;
  }
};

}  // namespace tarvex::test
