// Internal to the number readers: the token rules of tv_inintr with a hook at
// the head of every scan step, through which inintr continues a value whose
// line ends in a comma on the next line of the input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "error_handler_type.hpp"

namespace tarvex::number_token_detail {

// Called when the rest of the line from the scan position is a comma and
// blanks. True: a new line was put in `line` (with its length in `len`) and
// the scan goes on at its start. False: the value is missing, with the text
// and cursor as the hook left them.
using Continuation = std::function<bool(std::string& line, std::int64_t& len, std::int64_t& cursor)>;

void read_number_token(Error_handler& errh, std::string& line, std::int64_t& cursor, std::int64_t& ival,
                       double& rval, std::int64_t& len, const Continuation* continuation);

}  // namespace tarvex::number_token_detail
