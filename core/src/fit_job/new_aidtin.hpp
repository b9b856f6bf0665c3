// The variable definitions of a fit job: the "variables" list of the dataset
// description becomes the first factors (one per variable), the per-field
// codes, the FLLKEY columns of the label-keyed variables, the compiled
// transformations, the level adjustments and the field counts LBIN and lread.
// A "group" of G fields gives every one of its fields the variable's field
// code and level adjustment, so a group is coded like G copies of the variable.
// Errors go to the handler; the caller stops on the terminate flag.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Frame "NEW_AIDTIN". `dataset` is the node that holds "variables".
void new_aidtin(Error_handler& errh, const Communication& comm, Json_context& json, const Json_value* dataset,
                Core_data& core);

// Fields read from each record: LBIN less the trailing fields that only
// assignments set (fields of a group never count as such).
std::int64_t l_calculate_lread(Error_handler& errh, std::int64_t lbin, const Transformation_program& program,
                               const Array1<std::int64_t>& nlev, const Array1<std::int64_t>& first_field);

// Frame "L_PREPARE_FACTOR_LEVEL_REORDER": the level maps of
// "recode_factor_labels_from".
void l_prepare_factor_level_reorder(Error_handler& errh, Json_context& json, const Json_value* variables,
                                    Factor_adjustments& adjustments);

// Frame "L_PREPARE_DATA_REORDER": one adjustment per field read, owned by the
// user's column ("user_column_number").
void l_prepare_data_reorder(Error_handler& errh, Json_context& json, const Json_value* variables,
                            std::int64_t lread, const Array1<std::int64_t>& nlev, Factor_adjustments& adjustments);

}  // namespace tarvex
