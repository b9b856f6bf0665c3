// Functions of variance components after a fit: the job's "vpredict" lines
// are evaluated against the estimates ("TABLE_VARCOMP") and their sampling
// covariance matrix ("TABLE_VARVAR"), each result with its delta-method
// standard error, into the table "TABLE_PVC" and, with file output on, the
// file <base>.pvc. The first element of the "vpredict" array is a heading
// and is not interpreted. Frame "NEW_HANDLE_VPREDICT".
//
// Before a function line is evaluated its component names are rewritten
// into component numbers (l_recode_vlabel). A name is matched exactly, never
// as a part of a label: it stands for the component whose whole label it is,
// else for the components of the term it names (the label up to its first
// "!" or blank), else for those of the term it is one ":"-factor of; a name
// that fits components of two terms is an error. "name[a]" or "name[a:b]"
// picks within the components of its term.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "reports/vpredict_working_set.hpp"

namespace tarvex {

struct New_handle_vpredict_args {
  // in
  std::int64_t cycle = 0;                 // > 0 in a repeated run: a cycle heading in the .pvc file
  std::string folder;                     // result files: folder (may be empty) ...
  std::string base_name;                  // ... and base name
  std::string date_time;                  // the run's stamp for the file's first line
  std::string cycle_value;
  bool append = false;                    // the result files are appended to (later cycles)
  std::string position = "asis";          // "APPEND" in the later cycles of a repeated run
  std::vector<std::int64_t> responses;    // response-variable indices ...
  std::vector<std::string> variable_names;  // ... into these names (from 1)
};

void new_handle_vpredict(Error_handler& errh, const Communication& comm, Output_table_store& store, Json_context& json,
                         const Json_value* root, const New_handle_vpredict_args& args);

// Rewrites the names of a function line into component numbers in place;
// false (with the messages) when a name matches no component or is ambiguous.
bool l_recode_vlabel(Error_handler& errh, const Vpredict_set& ws, std::string& line);

// The label of a component from its "TABLE_VARCOMP" text: the first word,
// with " V" when the second word holds "_V" (not "IDV_V") and the third word
// after it, blank-padded or cut to 48 characters.
std::string vpredict_component_label(std::string_view text);

}  // namespace tarvex
