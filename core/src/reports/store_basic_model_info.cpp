// The model node under "INFO_RESPONSE".
#include "reports/store_basic_model_info.hpp"

#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {

// Hands the model node as it is to otst_save_json; the save is the last step, so anything it
// reports is left in errh for the caller.
void store_basic_model_info(Error_handler& errh, Output_table_store& store, Json_context& json,
                            const Json_value* model) {
  Frame frame(errh, "STORE_BASIC_MODEL_INFO");
  if (model == nullptr) return;
  otst_save_json(store, errh, sn_info_response, json, model);
}

}  // namespace tarvex
