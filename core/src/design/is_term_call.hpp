// Does a term's text call the named model function in the job's syntax
// flavour (the text, trimmed, begins with the name and the opening brace).
#pragma once

#include <string_view>

#include "json/communication_type.hpp"

namespace tarvex {

bool is_term_call(const Communication& comm, std::string_view text, std::string_view function_name);

}  // namespace tarvex
