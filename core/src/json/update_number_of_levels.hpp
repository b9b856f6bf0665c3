// The level count of a factor description: its "number_of_levels" when that
// is above 1, else (without that key) the number of its "factor_labels";
// otherwise the count stays as the caller set it.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Frame "UPDATE_NUMBER_OF_LEVELS".
void update_number_of_levels(Error_handler& errh, Json_context& json, const Json_value* node, std::int64_t& levels);

}  // namespace tarvex
