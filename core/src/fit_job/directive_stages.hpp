// The fit job's stages for the job's directive members: "spline", "fam",
// "gindex", "pval", "contrast" (with subsets and groups), "fown", "tpredict"
// and "tabulate". Each reads its member from the job tree into the fit
// object's tables (the tabulations into the tabulation file); a job without
// the member passes through unchanged.
#pragma once

#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "json_value.hpp"

namespace tarvex {

void handle_spline(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);
void handle_fam(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);
void handle_gindex(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);
void handle_pval(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);
void handle_tpredict(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);
void handle_tabulate(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                     Core_data& core);
void handle_contrast_subgroup_group(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root,
                                    Core_data& core);
void handle_fown(Error_handler& errh, Communication& comm, Json_context& json, Json_value* root, Core_data& core);

}  // namespace tarvex
