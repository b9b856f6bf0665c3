// The marker file reader and the fit job's relationship and marker file
// stage.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "genomic/marker_data_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"

namespace tarvex {

// Frame "GETMARKERS". Reads the marker file that the "marker_file" entry
// `node` describes into `md` (reset first). `pedigree_size` serves the
// default of "ids" 0. A marker-weighting job ("method" 4 and above) takes
// its starting effects and weights from `mef_file` when that exists.
// Failures stop the job through the handler.
void getmarkers(Error_handler& errh, const Communication& comm, const Json_value* node, Marker_data& md,
                std::int64_t pedigree_size, const std::string& mef_file = {});

}  // namespace tarvex
