// The catalogue of the 105 model functions of the JSON model language and
// the recoding between their names and the older names the fit engine's
// model parser knows.
//
// The catalogue lives in the code: each call builds one description into
// the caller's record. Names match exactly (case matters, trailing blanks
// are ignored, no abbreviations); an unknown name leaves the record reset,
// without a message (mft_validate reports it).
#pragma once

#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "model_fun_info_type.hpp"

namespace tarvex {

// Frame "GET_MODEL_FUNCTION_INFO".
void get_model_function_info(Error_handler& errh, std::string_view name, Model_fun_info& info);

// With `to_catalogue` false: cor, corh, corv, fa, sfa become coru, coruh,
// coruv, xfa, fa; with it true the reverse (coru ... xfa, fa become cor ...
// fa, sfa). Other names come back unchanged; never with trailing blanks.
std::string get_recoded_model_fun_name(std::string_view name, bool to_catalogue = false);

}  // namespace tarvex
