// Reads one number token of a text line at a cursor: separators, missing-value
// tokens (*, ., NA, na, an empty comma field, a negative zero), the token
// grammar with its d/D/e/E exponent, and the conversion with its error message.
// The conversion is checked: a token that does not read, or overflows a real,
// is reported ("Unable to parse value at ...") and gives the missing value.
#include "model_parsing/tv_inintr.hpp"
#include "model_parsing/number_token_detail.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "constants.hpp"

namespace tarvex {

namespace {

bool is_sep(char c) { return c == ' ' || c == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool above_nine(char c) { return static_cast<unsigned char>(c) > static_cast<unsigned char>('9'); }

void set_char(std::string& line, std::int64_t len, std::int64_t pos, char c) {
  const auto n = std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size()));
  if (pos >= 1 && pos <= n) line[static_cast<std::size_t>(pos - 1)] = c;
}

bool rest_blank(const std::string& line, std::int64_t len, std::int64_t from) {
  const auto n = std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size()));
  for (std::int64_t i = std::max<std::int64_t>(from, 1); i <= n; ++i) {
    if (line[static_cast<std::size_t>(i - 1)] != ' ') return false;
  }
  return true;
}

bool is_na(char a, char b) { return (a == 'N' && b == 'A') || (a == 'n' && b == 'a'); }

// The token's text converted as a list-directed real: d/D exponents are read as
// e; a token without mantissa digits, with an exponent letter but no exponent
// digits, or beyond the range of a real does not convert.
bool convert_token(std::string text, double& value) {
  bool mantissa_digit = false;
  for (char& c : text) {
    if (c == 'd' || c == 'D' || c == 'E') c = 'e';
  }
  const std::size_t e = text.find('e');
  for (std::size_t i = 0; i < std::min(e, text.size()); ++i) mantissa_digit = mantissa_digit || is_digit(text[i]);
  if (!mantissa_digit) return false;
  if (e != std::string::npos) {
    std::size_t i = e + 1;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !is_digit(text[i])) return false;
  }
  std::size_t start = (text[0] == '+') ? 1 : 0;
  double v = 0.0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ptr != last) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (keeping the sign); overflow does not read.
    const std::size_t epos = text.find('e');
    if (epos == std::string::npos || text.find('-', epos) == std::string::npos) return false;
    v = (text[0] == '-') ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return false;
  }
  value = v;
  return true;
}

std::int64_t integer_part(const std::string& token, double value) {
  // A plain integer token is taken exactly (a real holds only 53 bits).
  std::size_t start = (token[0] == '+') ? 1 : 0;
  std::int64_t exact = 0;
  const char* last = token.data() + token.size();
  const auto r = std::from_chars(token.data() + start, last, exact);
  if (r.ec == std::errc() && r.ptr == last) return exact;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

namespace number_token_detail {

void read_number_token(Error_handler& errh, std::string& line, std::int64_t& cursor, std::int64_t& ival,
                       double& rval, std::int64_t& len, const Continuation* continuation) {
  auto at = [&](std::int64_t pos) { return text_char_at(line, len, pos); };
  ival = 0;
  rval = r_missing;
  if (cursor < 1) cursor = 1;
  if (at(cursor) == ',') ++cursor;

  const std::int64_t p = cursor;
  const char c = at(p);
  if ((c == '*' || c == '.') && is_sep(at(p + 1))) {
    cursor = p + 2;
    return;
  }
  if (is_na(c, at(p + 1)) && is_sep(at(p + 2))) {
    cursor = p + 3;
    return;
  }
  if (above_nine(c)) {
    cursor = p - 1;
    return;
  }

  // The scan: separators, empty comma fields and missing tokens before the number.
  std::int64_t n = std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size()));
  std::int64_t k = p;
  for (;;) {
    // A final comma: the value continues on the next line, when the caller can give one.
    if (continuation != nullptr && at(k) == ',' && rest_blank(line, len, k + 1)) {
      if (!(*continuation)(line, len, cursor)) return;
      n = std::min<std::int64_t>(len, static_cast<std::int64_t>(line.size()));
      if (is_na(at(1), at(2)) && is_sep(at(3))) {
        cursor = 3;
        return;
      }
      if ((at(1) == '*' || at(1) == '.') && is_sep(at(2))) {
        cursor = 2;
        return;
      }
      cursor = 1;
      k = 1;
      continue;
    }
    const char ck = at(k);
    if (ck == ',' && is_na(at(k + 1), at(k + 2)) && is_sep(at(k + 3))) {
      cursor = k + 3;
      return;
    }
    if (ck == ',' && (at(k + 1) == '*' || at(k + 1) == '.') && is_sep(at(k + 2))) {
      cursor = k + 2;
      return;
    }
    if (ck == ',' && at(k + 1) == ',') {
      cursor = k + 1;
      return;
    }
    if (ck == ',') {
      cursor = k + 1;
      ++k;
      continue;
    }
    if (ck == ' ') {
      cursor = k + 1;
      if (k + 1 > n || rest_blank(line, len, k + 1)) return;
      if ((at(k + 1) == '*' || at(k + 1) == '.') && is_sep(at(k + 2))) {
        cursor = k + 3;
        return;
      }
      if (is_na(at(k + 1), at(k + 2)) && is_sep(at(k + 3))) {
        cursor = k + 4;
        return;
      }
      ++k;
      continue;
    }
    break;
  }

  // The number token at k.
  const char first = at(k);
  if (first == '\t') {
    set_char(line, len, k, ' ');
    cursor = k;
    return;
  }
  if (!(first == '+' || first == '-' || first == '.' || is_digit(first))) {
    cursor = k - 1;
    return;
  }
  std::int64_t e = k;
  if (first == '+' || first == '-') ++e;
  while (is_digit(at(e))) ++e;
  if (at(e) == '.') {
    ++e;
    while (is_digit(at(e))) ++e;
  }
  const char x = at(e);
  if (x == 'd' || x == 'D' || x == 'e' || x == 'E') {
    ++e;
    if (at(e) == '+' || at(e) == '-') ++e;
    while (is_digit(at(e))) ++e;
  }
  // The token is k .. e-1.
  std::string token;
  for (std::int64_t i = k; i < e; ++i) token += at(i);
  double value = 0.0;
  if (!convert_token(token, value)) {
    std::string shown;
    for (std::int64_t i = k; i < k + 11; ++i) shown += at(i);
    eht_add(errh, {.message = "Unable to parse value at " + shown, .etype = etype_error, .terminate = false});
    set_char(line, len, k, ' ');
    return;
  }
  rval = (first == '-' && value == 0.0) ? r_missing : value;
  ival = integer_part(token, value);
  cursor = e;
  if (at(cursor) == '\t') set_char(line, len, cursor, ' ');
  if (!is_sep(at(cursor))) cursor = e - 1;
}

}  // namespace number_token_detail

void tv_inintr(Error_handler& errh, std::string& line, std::int64_t& cursor, std::int64_t& ival,
               double& rval, std::int64_t len) {
  Frame frame(errh, "TV_ININTR");
  number_token_detail::read_number_token(errh, line, cursor, ival, rval, len, nullptr);
}

}  // namespace tarvex
