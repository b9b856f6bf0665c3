// gpack: a line of blank-separated words as a delimited record.
#include <string>
#include <string_view>

#include "reports/tabulation.hpp"
#include "string_utilities.hpp"

namespace tarvex {

// Splits the text at blanks and rejoins the words with the first character of code, swapping the
// last separator for characters three and four; a code shorter than four gives blanks, which the
// final trim removes.
void gpack(std::string& text, std::string_view code) {
  const char separator = code.empty() ? ' ' : code[0];
  const std::string terminator = code.size() >= 4 ? std::string(code.substr(2, 2)) : std::string("  ");
  std::string out;
  std::size_t p = 0;
  while (true) {
    p = text.find_first_not_of(' ', p);
    if (p == std::string::npos) break;
    const std::size_t e = std::min(text.find(' ', p), text.size());
    out.append(text, p, e - p);
    out += separator;
    p = e;
  }
  if (!out.empty()) {
    out.pop_back();
    out += terminator;
  }
  text = std::string(without_trailing_blanks(out));
}

}  // namespace tarvex
