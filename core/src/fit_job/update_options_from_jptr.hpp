// The job options of the standardised job JSON ("options": one key per
// option) read into the per-fit state.
//
// update_options_from_jptr reads the 88 option keys right after the per-fit
// state has been reset; an option named without a value holds the text
// "NoValueSupplied" and takes the option's flag value, or is an invalid value
// where the option has none. A key outside the 88 is a warning (code 4) and
// the reading goes on; any other fault terminates at that key and skips the
// adjustments. The six options that name model factors are read afterwards,
// once the model is parsed (update_model_based_options_from_jptr). The level
// count of a factor description is update_number_of_levels.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "alloc_utils.hpp"
#include "model_description/factor_names_type.hpp"
#include "json/communication_type.hpp"
#include "json/json_value_types.hpp"
#include "core_data_type.hpp"
#include "error_handler_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Frame "UPDATE_OPTIONS_FROM_JPTR". `options` may be null (no "options"
// member): the adjustments still run. The option "debug" sets the handler's
// debug level; the seed note of "impute" reads the core's random streams.
void update_options_from_jptr(Error_handler& errh, Json_context& json, const Json_value* options, Core_data& core);

// True when `key` (trailing blanks ignored) is one of the job option keys
// that the two readers above accept.
bool is_job_option_key(std::string_view key);

// The kind of value the reader of job option `key` reads (any for a key that
// is not a job option).
Value_type job_option_type(std::string_view key);

// Frame "UPDATE_MODEL_BASED_OPTIONS_FROM_JPTR". After the model parse: the
// options "cinv", "columnfactor", "foldfactor", "kcv", "rowfactor", "section" and "tau"
// name a factor (an integer text is the factor number itself; any other
// text is standardised as a formula and looked up among the first `nfact`
// names) and store its number ("tau" minus the number). "cinv" without a
// value means -1; the others need a value. An unknown factor terminates.
void update_model_based_options_from_jptr(Error_handler& errh, const Communication& comm, Json_context& json,
                                          const Json_value* options, std::int64_t nfact,
                                          const Factor_names& facnam, Core_data& core);

}  // namespace tarvex
