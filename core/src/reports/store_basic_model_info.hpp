// The model description kept in the object's result store: the model node of
// the standardised job as the JSON scalar "INFO_RESPONSE", so that a host can
// read back the model the fit was given.
#pragma once

#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace tarvex {

// Frame "STORE_BASIC_MODEL_INFO". A null node stores nothing.
void store_basic_model_info(Error_handler& errh, Output_table_store& store, Json_context& json,
                            const Json_value* model);

}  // namespace tarvex
