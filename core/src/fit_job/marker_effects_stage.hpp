// The end of a fit with a genomic term whose relationship matrix the fit
// formed from a marker file: the marker effects back-solved from the
// term's BLUPs, their standard errors, and the marker-effect file.
#pragma once

#include <string>

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"

namespace tarvex {

// The model term on the G-inverse at store position `position` (the term
// whose structure's class is -position): its number (0 when the model has
// none), its structure, its variance parameter, the equation before its
// first and its variance (parameter times the residual scale).
struct Marker_term {
  std::int64_t term = 0;
  std::int64_t structure = 0;
  std::int64_t parameter = 0;
  std::int64_t first_equation = 0;
  double variance = 0.0;
};
Marker_term find_marker_term(const Core_data& core, std::int64_t position);

// Frame "MARKER_EFFECTS_STAGE". Nothing when no marker data were read. The
// marker term is the model term on the markers' G-inverse; when the model
// has none, method becomes -1 and nothing is written. Otherwise the
// effects (and, with "pev", their standard errors) go into the marker data
// and "<file_root>.mef".
// Without `result_files` the marker-effect file is a scratch file that is
// gone when the fit ends.
void marker_effects_stage(Error_handler& errh, Core_data& core, const std::string& file_root, bool result_files);

}  // namespace tarvex
