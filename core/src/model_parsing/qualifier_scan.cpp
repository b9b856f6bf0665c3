// The search for a qualifier and the argument scan shared by tv_option and
// tv_option_full: qualifier letters, a sign, up to 13 separators, and an
// integer read digit by digit with a check of the 64-bit range.
#include "model_parsing/qualifier_scan.hpp"

#include <algorithm>
#include <limits>

#include "model_parsing/tv_inintr.hpp"
#include "string_utilities.hpp"

namespace tarvex::qualifier_detail {

namespace {
// The smaller of the declared length and the real string size, never negative, so indexing below
// this limit stays inside the string even when len is larger than the text.
std::int64_t line_limit(const std::string& line, std::int64_t len) {
  return std::max<std::int64_t>(0, std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size())));
}
}  // namespace

// The first form is sought over the whole line before the second is tried, so with "!SKI!ski" an
// upper-case match late in the line wins over an earlier lower-case one. A literal too short to
// hold two forms of length n counts as not found.
std::int64_t find_qualifier(const std::string& line, std::string_view literal, std::int64_t n, std::int64_t len) {
  if (n < 1 || static_cast<std::int64_t>(literal.size()) < 2 * n) return 0;
  const std::string_view text(line.data(), static_cast<std::size_t>(line_limit(line, len)));
  for (int form = 0; form < 2; ++form) {
    const std::size_t at = text.find(literal.substr(static_cast<std::size_t>(form * n), static_cast<std::size_t>(n)));
    if (at != std::string_view::npos) return static_cast<std::int64_t>(at) + 1;
  }
  return 0;
}

void blank_range(std::string& line, std::int64_t len, std::int64_t from, std::int64_t to) {
  const std::int64_t last = std::min(to, line_limit(line, len));
  for (std::int64_t i = std::max<std::int64_t>(from, 1); i <= last; ++i) line[static_cast<std::size_t>(i - 1)] = ' ';
}

std::string text_span(const std::string& line, std::int64_t len, std::int64_t from, std::int64_t to) {
  std::string out;
  for (std::int64_t i = from; i <= to; ++i) out += text_char_at(line, len, i);
  return std::string(without_trailing_blanks(out));
}

// Reading "!SKIP 2" with n = 4: positions 1 to 4 are blanked, "P" is passed as the rest of the
// name, the blank makes separators 1, and "2" gives result 2 with 1 to 7 blanked.
Scan_end scan_argument(Error_handler& errh, std::string& line, std::string_view literal, std::int64_t n,
                       std::int64_t default_value, std::int64_t len, Scan_state& s) {
  s.sign = 1;
  s.result = default_value;
  blank_range(line, len, s.q, s.q + n - 1);
  // A form that ends in a blank already contains its separator, so a letter right after it starts
  // a word argument.
  std::int64_t separators = (literal[static_cast<std::size_t>(n - 1)] == ' ') ? 1 : 0;
  const std::int64_t limit = line_limit(line, len);
  std::int64_t j = s.q + n;
  for (;; ++j) {
    if (j > limit) {
      blank_range(line, len, s.q, limit);
      // The sign applies to the default too: a lone "-" with default 1 returns -1.
      s.result = s.sign * default_value;
      return Scan_end::done;
    }
    const char c = line[static_cast<std::size_t>(j - 1)];
    const auto code = static_cast<unsigned char>(c);
    if (c == '!' || c == '~') {
      // Blanking stops before the "!" or "~", so the next qualifier on the line can still be
      // found.
      blank_range(line, len, s.q, j - 1);
      s.result = s.sign * default_value;
      return Scan_end::done;
    }
    if (c == '"' || c == '\'') {
      s.j = j;
      return Scan_end::quote;
    }
    if (c == '-') {
      s.sign = -1;
      continue;
    }
    if (code > 64) {
      // Until a separator is seen, letters belong to the qualifier's own name, of which the
      // literal holds only the first n characters.
      if (separators == 0) continue;
      s.j = j;
      return Scan_end::word;
    }
    if (c >= '0' && c <= '9') {
      std::int64_t value = 0;
      std::int64_t k = j;
      bool overflow = false;
      for (; k <= limit && line[static_cast<std::size_t>(k - 1)] >= '0' && line[static_cast<std::size_t>(k - 1)] <= '9';
           ++k) {
        const std::int64_t d = line[static_cast<std::size_t>(k - 1)] - '0';
        // Tested before multiplying, because signed overflow is undefined. 9223372036854775807
        // passes; a last digit of 8 does not. After an overflow the loop still runs, so the whole
        // number is reported and blanked.
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) overflow = true;
        if (!overflow) value = value * 10 + d;
      }
      if (overflow) {
        eht_add(errh, {.message = "qualifier value out of range: " + text_span(line, len, j, k - 1),
                       .etype = etype_error, .terminate = false});
        value = default_value;
      }
      blank_range(line, len, s.q, k - 1);
      s.result = s.sign * value;
      return Scan_end::done;
    }
    if (code >= 58 && code <= 64) {
      ++separators;
      continue;
    }
    // Tested before counting: starting from 0, thirteen separators are passed and the fourteenth
    // ends the scan. Characters ":" to "@" raise the count above but never end the scan
    // themselves.
    if (separators > 12) {
      blank_range(line, len, s.q, j - 1);
      s.result = s.sign * default_value;
      return Scan_end::done;
    }
    ++separators;
  }
}

void take_quoted_string(std::string& line, std::int64_t len, const Scan_state& s, std::string* string,
                        std::int64_t* string_length) {
  const char quote = text_char_at(line, len, s.j);
  std::int64_t b = s.j + 1;
  while (text_char_at(line, len, b) != ' ') ++b;
  std::int64_t last = b - 1;
  // The bound keeps a lone opening quote from being taken as its own closing quote.
  if (last > s.j && text_char_at(line, len, last) == quote) --last;
  std::string text;
  for (std::int64_t i = s.j + 1; i <= last; ++i) text += text_char_at(line, len, i);
  // Measured before the text is moved out, since the blanking below still needs it.
  const auto length = static_cast<std::int64_t>(text.size());
  if (string) *string = std::move(text);
  if (string_length) *string_length = length;
  blank_range(line, len, s.q, s.j + length + 1);
}

void take_word_string(std::string& line, std::int64_t len, std::int64_t q, std::int64_t start, std::string* string,
                      std::int64_t* string_length) {
  std::int64_t b = start;
  while (text_char_at(line, len, b) != ' ') ++b;
  std::string text;
  for (std::int64_t i = start; i < b; ++i) text += text_char_at(line, len, i);
  if (string_length) *string_length = static_cast<std::int64_t>(text.size());
  if (string) *string = std::move(text);
  // Through the blank that ends the word: the next word stays whole.
  blank_range(line, len, q, b);
}

bool is_string_qualifier(std::string_view literal, std::int64_t n, bool string_wanted) {
  std::string first(literal.substr(0, static_cast<std::size_t>(n)));
  // Padding to four characters keeps both substr calls in range for short forms.
  first.resize(std::max<std::size_t>(first.size(), 4), ' ');
  const std::string_view c24 = std::string_view(first).substr(1, 3);
  const std::string_view c34 = std::string_view(first).substr(2, 2);
  return ((c24 == "NAM" || c24 == "USE") && string_wanted) || c24 == "CON" || c34 == "SV";
}

}  // namespace tarvex::qualifier_detail
