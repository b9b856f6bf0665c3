// Display names of the parts of a model, for messages about where a model
// function may stand.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::json_schema {

// "fixed", "random", "residual", "response" and "sparse" name themselves;
// any other text gives "<UNKNOWN:" + the text without trailing blanks + ">".
std::string pretty_type(std::string_view name);

}  // namespace tarvex::json_schema
