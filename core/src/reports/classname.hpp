// The display name of one level of a term: the text it is given (a term's
// name, blank-padded to its declared length), a dot and the level's label;
// an empty text becomes the label alone. The result keeps the text's length:
// a label that does not fit is cut at its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"
#include "reports/tabulation.hpp"

namespace tarvex {

// The joining rule alone, with the label given.
void classname_join(std::string& text, std::string_view label);

// Frame "CLASSNAME". The label is that of level `level` of factor `factor`
// (the term's factor); a sat() factor counts its levels from entry 4 of its
// definition row.
void classname(Error_handler& errh, std::string& text, std::int64_t factor, std::int64_t level,
               const Level_name_tables& tables);

}  // namespace tarvex
