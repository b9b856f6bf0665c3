// One canonical text for a model formula written in either syntax flavour:
// white space cleaned, one add-term symbol between terms, dropped terms with
// a leading drop-term symbol, bracketed sums multiplied out (expand_formula),
// and factorial ("a*b*c") and nested ("a/b") terms written out as their main
// effects and interactions. "a*b - c" becomes "a+b+a:b+-c" in the host
// flavour and "a b a.b -c" in the standalone flavour.
//
// Every syntax character comes from the caller's Communication record. The
// routine keeps no state. The text it produces is bounded (formula_max_terms
// terms from one factorial term, formula_max_chars characters in all); a
// formula past those limits is reported, never cut, and a factorial term is
// measured before it is written out.
#pragma once

#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"

namespace tarvex {

// Frame "STANDARDISE_FORMULA_STRING". On failure an error is on the handler
// (terminate set) and `output` must not be used.
void standardise_formula_string(Error_handler& errh, const Communication& comm, std::string_view formula,
                                std::string& output);

// The text (as given, trailing blanks counted) is at least two characters
// long, begins with the vector opening brace and ends with the closing one.
bool str_is_vector(const Communication& comm, std::string_view text);

}  // namespace tarvex
