// The fit job's stages between the design rows and the iteration: the
// variance-structure set-up, the design row order, the structure checks and
// the initial-values table. Each takes what its routine needs from the fit
// state (the data store for the responses, the design rows for the weights
// and the number of data values, the model parse for families and weights)
// so that the driver calls every stage alike through its stage record.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json_value.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// The G and R structures, parameters and initial values of the fit;
// `fault_code` takes the set-up's status word (0 when every check passed).
void stage_big_chunk_of_aidata(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                               Core_data& core, std::int64_t& fault_code);

// The design row order: the rank of each design row's start among all starts.
void stage_keynkey(Error_handler& errh, Core_data& core);

// The variance-component model and the variance-parameter constraints of
// the job ("vcm_values" / "initial_values" and "vcc_constraint").
void stage_handle_vcm(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                      Core_data& core);
void stage_handle_vcc_constraints(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                  Core_data& core);

// The start-up checks of the structures against the data.
void stage_structurecheck(Error_handler& errh, Core_data& core);

// "TABLE_INITVALS" from the parameters' labels, values and constraints.
void stage_store_initial_values_table(Error_handler& errh, Output_table_store& store, Core_data& core);

// The responses of the stored records, (trait, record), -1e-37 missing; each
// trait's raw data field as the record holds it.
void stored_responses(Error_handler& errh, Core_data& core, Array2<double>& y);

}  // namespace tarvex
