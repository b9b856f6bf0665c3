// The fit job: the driver that runs one job's stages in their fixed order
// (aidata_body) and its own checks between stages. The routines it runs
// around the stages live in their layers: the job's file names and report
// files (reports/aiopen.hpp), the data-field rows of the factor tables and
// the move of the mv term (model_parsing/data_field_rows.hpp), and the
// final-status report of the job (reports/process_errtxt.hpp).
// Every routine reports through the error handler; callers test the
// terminate flag after each call.
//
// Its public headers besides this one, included here:
//   core_data_type.hpp            the per-fit state of a model-fit object
//   update_options_from_jptr.hpp  the job options of the standardised job JSON
//                                 read into the per-fit state
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alloc_utils.hpp"
#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "fit_job/update_options_from_jptr.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "model_parsing/data_field_rows.hpp"
#include "reports/aiopen.hpp"
#include "reports/process_errtxt.hpp"
#include "text_output.hpp"

namespace tarvex {

struct Fit_job_stages;

// ---- the driver ----

struct Aidata_body_args {
  // in
  bool fresh_job = true;
  std::string_view date_time;          // 24-character stamp of the call
  std::string_view job_root;           // the file root of the job
  std::string_view file_position = "ASIS";
  std::string_view header;
  std::string_view version;
  std::int64_t cycle = 1;
  std::int64_t last_cycle = 0;
  std::string_view cycle_value;
  // in/out: a work copy of the job root; on return the job's base name, cut
  // or blank-padded to the copy's length. May be null.
  std::string* job_root_work = nullptr;
  // The stage routines; null: the routines of the stages' own names.
  const Fit_job_stages* stages = nullptr;
};

// Frame "AIDATA_BODY". One whole fit job on the standardised job tree `root`.
// Runs every stage in order, testing the terminate flag after each; every
// path ends in the closing, which stores SCALAR_CONVERGENCE_FLG and
// SCALAR_FINAL_MESSAGE in `store`.
void aidata_body(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core,
                 Output_table_store& store, const Aidata_body_args& args);

}  // namespace tarvex
