// The fit job's data phase: settles the "data_file" options, picks the data
// source (a named data file, else the host's first dataset), opens the files
// that reading needs (data file, scratch store, binary copy, echo
// file), runs the record loop into the data store and keeps the level-list
// file in step. The options it settles name the record source the loop reads:
// the host dataset, a binary file, or a text file (free format, CSV, fixed
// columns) through the line reader and the line parser.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json_value.hpp"

namespace tarvex {

struct Read_data_file_args {
  // in
  std::string file_root;       // the job's file root: folder and base name of its files
  std::string tmp_file_root;   // names the fit's scratch files: the scratch store goes in its folder
  bool output_to_file = false; // the object writes result files
  std::int64_t residuals = 0;  // the job's residuals option
  bool missing_response_prohibited = false;
  std::int64_t grid_state = -1;  // 0: fill the spatial grid
  std::int64_t row_column = 0;
  std::int64_t column_column = 0;
  std::int64_t section_column = 0;
  // A fit without one fold of a cross validation (see Record_loop_args).
  const Array1<std::int64_t>* stored_record_folds = nullptr;
  std::int64_t left_out_fold = 0;
};

// Frame "READ_DATA_FILE".
void read_data_file(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* root,
                    const Json_value* dataset, Core_data& core, const Read_data_file_args& args);

// The supplied integer level values of integer-coded factors (their
// "factor_labels"), one level-value column per FLLKEY column.
void l_get_supplied_numeric_levels(Error_handler& errh, Json_context& json, const Json_value* dataset, Core_data& core);

}  // namespace tarvex
