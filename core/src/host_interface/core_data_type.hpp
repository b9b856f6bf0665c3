// The per-fit state of a model-fit object. The fit job receives it at every
// process call and hands its fields to the phases of the fit. It holds the
// host's datasets, which stay across process calls.
//
// This module holds the record with its dataset store, its initialisation
// and release, and the debug categories; the option fields and the fit
// job's work arrays are added with the fit job that reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error_handler_type.hpp"
#include "user_dataset_store_type.hpp"

namespace tarvex {

struct Core_data {
  User_dataset_store datasets;
};

// Frame "CDT_INITIALISE". `full` (default true) at the object's creation,
// false at the start of each fit. Never touches `datasets`.
void cdt_initialise(Core_data& core, Error_handler& errh, std::optional<bool> full = std::nullopt);
// Releases everything the record holds, the datasets included.
void cdt_destroy(Core_data& core);

// True when the bit of the named debug category ("STANDARDISED_JSON" 1 ...
// "DATA_SUMMARY" 512; any case) is set in `debug_level`; false for a name
// that is no category.
bool debug_dump(std::int64_t debug_level, std::string_view category);

}  // namespace tarvex
