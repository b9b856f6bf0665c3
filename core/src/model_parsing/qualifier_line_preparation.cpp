// Preparing a line for the qualifier scanners: 20 blanks of padding,
// upper-casing (the first word or all of it), and upper-casing the qualifier
// names that follow each "!".
#include <algorithm>

#include "model_parsing/qualifier_scanners.hpp"
#include "string_utilities.hpp"

namespace tarvex {

void temporarily_pad_this_line(std::string& line, std::int64_t& length) {
  line += std::string(20, ' ');
  length += 20;
}

void toupcase(std::string& text, bool first_word_only) {
  const std::size_t last = without_trailing_blanks(text).size();
  if (first_word_only && !text.empty() && text[0] == ' ') return;
  for (std::size_t i = 0; i < last; ++i) {
    if (first_word_only && text[i] == ' ') return;
    const auto code = static_cast<unsigned char>(text[i]);
    if (code > 0x60 && code < 0x80) text[i] = static_cast<char>(code - 32);
  }
}

void upcase_all_directives(std::string& text, std::int64_t n) {
  const auto limit = static_cast<std::size_t>(
      std::max<std::int64_t>(0, std::min<std::int64_t>(n, static_cast<std::int64_t>(without_trailing_blanks(text).size()))));
  auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::size_t i = 0;
  while (i < limit) {
    if (text[i] != '!') {
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    while (k < limit && is_ascii_letter(text[k])) {
      if (text[k] >= 'a') text[k] = static_cast<char>(text[k] - 32);
      ++k;
    }
    i = k + 1;
  }
}

}  // namespace tarvex
