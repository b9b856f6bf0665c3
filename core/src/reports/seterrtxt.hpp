// The failure text of a fit that the iteration driver abandons with a
// failure code: every 8-byte code maps to one fixed text (the code space is
// banded by the phase that failed), written blank-padded over the first 60
// characters of the caller's status text, whose characters beyond them
// stay. Code 3020 also explains itself on the listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text_output.hpp"

namespace tarvex {

inline constexpr std::size_t failure_text_width = 60;
// The reading of a code that names no failure of its own.
inline constexpr std::string_view failure_text_default = "Convergence Failed";

// The failure text of a code, without padding.
std::string_view failure_text(std::int64_t code);

// The text over the first 60 characters of `text` (grown to 60 when
// shorter; a failure text longer than 60 is written whole). For code 3020
// three explanatory lines go to the listing (unit 7) through `out`.
void seterrtxt(std::int64_t code, std::string& text, const Text_output& out);

}  // namespace tarvex
