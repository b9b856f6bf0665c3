// One data-file job read from its JSON text into a fresh store, as the fit
// job's variable definitions and data reading do it; the benchmarks of the
// data roads time this whole step.
#pragma once

#include <cstdint>
#include <string>

#include "data/data_store_type.hpp"
#include "fit_job/new_aidtin.hpp"
#include "fit_job/read_data_file.hpp"

namespace tarvex::bench {

// The records stored, or -1 when reading failed.
inline std::int64_t read_job_data(const std::string& job) {
  Error_handler errh;
  Communication comm;
  ct_reset(comm, false);
  Json_context json;
  Json_tree root = json_parse(json, job);
  Core_data core;
  const Json_value* dataset = json_find_child(root.get(), "dataset");
  new_aidtin(errh, comm, json, dataset, core);
  read_data_file(errh, comm, json, root.get(), dataset, core, {});
  const std::int64_t stored = errh.terminate ? -1 : core.fit_job.records_stored;
  dst_reset(core.data_store);
  return stored;
}

}  // namespace tarvex::bench
