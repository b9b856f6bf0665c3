// The description of one host dataset: the JSON text handed with a matrix
// to ctvq_input_real_2d, kept as the description node printed back to text
// (`json_text`), which the model-fit object merges into its job.
//
// This module holds the record, the reading of the description node from a
// text and the reset; the reading of the variables and extents, and the
// lookups by variable name, are added with the dataset getters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Storage-order codes.
inline constexpr std::int64_t so_column_major = 1;
inline constexpr std::int64_t so_row_major = 2;
inline constexpr std::int64_t so_unknown = -99;

struct User_dataset_info {
  bool is_set = false;
  std::optional<std::string> name;
  std::int64_t number_of_observations = 0;
  std::int64_t storage_order = so_unknown;
  std::int64_t number_of_variables = 0;
  std::optional<std::string> json_text;
};

// Frame "UDIT_FROM_JSTR". Parses the text; the description is the value of
// its single "dataset" member, or the root itself when the root has
// "number_of_observations" and "variables" or "number_of_variables". Sets
// `json_text` to the description printed back and `is_set`.
void udit_from_jstr(User_dataset_info& info, Error_handler& errh, std::string_view text);
void udit_reset(User_dataset_info& info);

// "number_of_observations" and ("number_of_variables" or "variables").
bool jptr_is_dataset(const Json_value* node);

}  // namespace tarvex
