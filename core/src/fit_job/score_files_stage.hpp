// The score and AI-matrix files of the last iteration (.sco and .aim under
// the job's file root), written when the fit writes files.
#pragma once

#include "json/communication_type.hpp"
#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"

namespace tarvex {

// Writes nothing when the fit has no AI system, when files are off, or when
// the parameters do not take the AI positions in their own order (the score
// file numbers the positions by walking the parameters); a note says so in
// the last case.
void score_files_stage(Error_handler& errh, const Communication& comm, Core_data& core);

}  // namespace tarvex
