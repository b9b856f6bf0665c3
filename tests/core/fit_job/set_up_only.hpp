// Test support: the fit job's stages with the fit replaced by a stand-in
// that leaves Core_data as the set-up made it, so tests of the set-up read
// the tables the iteration would start from.
#pragma once

#include "fit_job/fit_job_stages.hpp"

namespace tarvex::test {

Fit_job_stages set_up_only();

}  // namespace tarvex::test
