// The number token reader shared by every free-text argument: qualifier
// values, value and level lists, term arguments and read formats. It reads
// the next number (or missing-value token) of a line at a 1-based cursor and
// leaves the cursor where the callers expect to scan on from.
//
// The line is changed in two ways only: a TAB met is blanked, and the first
// character of a token that fails to convert is blanked. Positions beyond the
// declared length read as blanks, so a short buffer is never overrun.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "error_handler_type.hpp"

namespace tarvex {

// Character `pos` (1-based) of the first `len` characters of `line`; a blank
// outside them. The text readers look a few characters past their scan
// position and rely on this instead of the caller's padding.
inline char text_char_at(const std::string& line, std::int64_t len, std::int64_t pos) {
  const auto n = std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size()));
  return (pos >= 1 && pos <= n) ? line[static_cast<std::size_t>(pos - 1)] : ' ';
}

// Frame "TV_ININTR". ival/rval are 0 and the missing code when nothing reads.
// ival is the value truncated toward zero; a plain integer token is taken
// exactly, and a value beyond the 64-bit range gives the nearest limit (the
// real result still holds the value).
void tv_inintr(Error_handler& errh, std::string& line, std::int64_t& cursor, std::int64_t& ival,
               double& rval, std::int64_t len);

}  // namespace tarvex
