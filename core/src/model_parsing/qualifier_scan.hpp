// Internal to the qualifier scanners: the search for a qualifier and the
// argument scan that tv_option and tv_option_full share, with the helpers
// that take string arguments and blank what was read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error_handler_type.hpp"

namespace tarvex::qualifier_detail {

// Position (1-based) of the first form, else of the second, within the first
// len characters; 0 when neither occurs.
std::int64_t find_qualifier(const std::string& line, std::string_view literal, std::int64_t n, std::int64_t len);
// Blanks positions from..to (clamped to the line).
void blank_range(std::string& line, std::int64_t len, std::int64_t from, std::int64_t to);

// How the argument scan ended.
enum class Scan_end { done, quote, word };

struct Scan_state {
  std::int64_t q = 0;       // the qualifier's position
  std::int64_t j = 0;       // where the scan stopped (the quote or the word)
  std::int64_t sign = 1;
  std::int64_t result = 0;  // the value to return when done
};

// Steps shared by the integer-or-string scanners: blanks the name at once, then
// consumes qualifier letters, signs and separators; ends at "!", "~", the line's
// end, too many separators or an integer (done, result set and blanked), or
// stops at a quote or a word argument for the caller.
Scan_end scan_argument(Error_handler& errh, std::string& line, std::string_view literal, std::int64_t n,
                       std::int64_t default_value, std::int64_t len, Scan_state& s);

// The quoted string argument at the quote s.j: the text after the quote up to
// the first blank, a closing quote left out. Blanks through the closing quote.
void take_quoted_string(std::string& line, std::int64_t len, const Scan_state& s, std::string* string,
                        std::int64_t* string_length);
// The word argument at `start`: up to the first blank; blanks from q through
// that blank.
void take_word_string(std::string& line, std::int64_t len, std::int64_t q, std::int64_t start, std::string* string,
                      std::int64_t* string_length);
// True when the first form names a string qualifier (NAM/USE with a string
// wanted, CON, or SV in its third and fourth characters).
bool is_string_qualifier(std::string_view literal, std::int64_t n, bool string_wanted);
// The trailing-trimmed text of positions from..to (blanks past the line).
std::string text_span(const std::string& line, std::int64_t len, std::int64_t from, std::int64_t to);

}  // namespace tarvex::qualifier_detail
