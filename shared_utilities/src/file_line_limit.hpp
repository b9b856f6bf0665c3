// The bound on one line of a formatted read. fu_read_line and fu_read_chars
// take a whole line into memory before handing it out: a file without line
// ends (a device, a binary file given as text) must not fill the memory, so a
// line longer than fu_max_line_length is refused with fu_err_line_too_long
// (the rest of that line stays unread), and a line that cannot be held is
// fu_err_no_memory, never the end of the file.
#pragma once

#include <cstdint>

namespace tarvex {

inline constexpr std::int64_t fu_err_line_too_long = 5011;
inline constexpr std::int64_t fu_max_line_length = std::int64_t{1} << 26;

}  // namespace tarvex
