// The job's final status (process_errtxt): the final message becomes the
// convergence flag and the final-message scalar a host reads after every
// process call.
#pragma once

#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "text_output.hpp"

namespace tarvex {

// Frame "PROCESS_ERRTXT". Classifies the job's final message and stores
// SCALAR_CONVERGENCE_FLG and SCALAR_FINAL_MESSAGE; with output to file the
// " Finished: " line goes to the listing as well.
void process_errtxt(Error_handler& errh, const Communication& comm, Output_table_store& store,
                    std::string_view message, const Text_output& out);

}  // namespace tarvex
