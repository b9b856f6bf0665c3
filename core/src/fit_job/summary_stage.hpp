// The variable distribution summary stage: the fit object's data store,
// factor table and column statistics to the ".tvs" writer.
#pragma once

#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"

namespace tarvex {

void aiddis_stage(Error_handler& errh, Communication& comm, Core_data& core);

}  // namespace tarvex
