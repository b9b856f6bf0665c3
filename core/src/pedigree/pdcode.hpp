// Codes one pedigree identifier given as a numeric data value: the value,
// truncated to an integer and written in 15 characters, is looked up in the
// identifier directory, which is never added to. Missing values code to 0;
// a value beyond 1e8 in magnitude (or NaN) codes to 0 with the new-identifier
// flag left set; an identifier not in the directory codes to 0 and is counted.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "pedigree/aipack.hpp"

namespace tarvex {

inline constexpr double pdcode_max_magnitude = 1e8;

// `isnew` out: set when the value cannot be an identifier of the directory.
// `unknown_count` in/out: identifiers not found, kept across records.
std::int64_t pdcode(Error_handler& errh, double value, Identifier_directory& dir, bool& isnew,
                    std::int64_t& unknown_count);

}  // namespace tarvex
