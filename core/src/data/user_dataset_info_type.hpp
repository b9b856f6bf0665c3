// The description of one host dataset: the JSON text handed with a matrix to
// ctvq_input_real_2d, read into its name, number of observations, storage
// order, variable names and tags, and kept as the description node printed
// back to text (`json_text`), which the model-fit object merges into its job.
//
// A description is either an object whose single "dataset" member holds it,
// or the description object itself ("number_of_observations" with
// "variables" or "number_of_variables"). Faults are reported on the error
// handler (code 1 for a description that cannot be used, terminating errors
// for unnamed or repeated variables) and leave `is_set` false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/info_consts.hpp"
#include "json_value.hpp"
#include "string_array_type.hpp"

namespace tarvex {

struct User_dataset_info {
  bool is_set = false;
  std::optional<std::string> name;
  std::int64_t number_of_observations = 0;
  std::int64_t storage_order = so_unknown;
  std::int64_t number_of_variables = 0;
  std::optional<std::string> json_text;
  String_array variable_names;  // in the order of the variables in the matrix
  String_array tags;
};

// Frame "UDIT_FROM_JSTR". Parses the text and reads the description from its
// single "dataset" member or from the root; then `json_text` holds the
// description node as JSON text.
void udit_from_jstr(User_dataset_info& info, Error_handler& errh, std::string_view text);

// Frame "UDIT_FROM_JSON". Reads the description from `node`, or from its
// "dataset" child when it has one. A description read twice warns and
// replaces the first.
void udit_from_json(User_dataset_info& info, Error_handler& errh, Json_context& json, const Json_value* node);

// Position of the variable among the described names (trailing blanks
// ignored, case-sensitive); 1 when it is none of them but is the dataset's
// own (non-blank) name; else 0.
std::int64_t udit_find_var(const User_dataset_info& info, std::string_view name);

void udit_reset(User_dataset_info& info);

// On the debug channel: "none specified" for a description not read, else
// its fields and the JSON text.
void udit_dump(const User_dataset_info& info, std::optional<std::int64_t> indent = std::nullopt);

}  // namespace tarvex
