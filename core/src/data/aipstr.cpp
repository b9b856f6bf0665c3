// Identifier texts. Table positions that a corrupt directory would put
// outside the table read as empty words rather than beyond it.
#include "aipstr.hpp"

#include <cstdio>

#include "to_string_utilities.hpp"

namespace tarvex {

namespace {
constexpr std::size_t aipstr_text_length = 256;

std::int64_t word(const Array1<std::int64_t>& t, std::int64_t i) {
  return (t.allocated() && i >= t.lbound() && i <= t.ubound()) ? t(i) : 0;
}
}  // namespace

Aipstr_result aipstr_integer(const Array1<std::int64_t>& table, std::int64_t code) {
  return {to_string_integer_i8b(word(table, code), 12), 12};
}

Aipstr_result aipstr(const Array1<std::int64_t>& table, std::int64_t code, std::int64_t coding,
                     std::int64_t directory_size, std::optional<std::int64_t> words_before) {
  Aipstr_result r;
  // Built in place in the text's final room: one allocation per text, as
  // reports ask for one a level.
  std::string& s = r.text;
  s.reserve(aipstr_text_length);
  if (code > directory_size) {
    s.append("Extra_").append(std::to_string(code - coding));
    r.length = 10;
  } else if (code < 1) {
    s.push_back('0');
    r.length = 4;
  } else if (coding == 1) {
    const Aipstr_result integer = aipstr_integer(table, code);
    s.append(integer.text);
    r.length = integer.length;
  } else if (coding == 2) {
    // Two 4-byte halves, each as eight hexadecimal digits: unique and 16 long.
    char b[40];
    std::snprintf(b, sizeof b, "%08llX%08llX",
                  static_cast<unsigned long long>(word(table, 2 * code - 1)) & 0xFFFFFFFFull,
                  static_cast<unsigned long long>(word(table, 2 * code)) & 0xFFFFFFFFull);
    s.append(b);
    r.length = 16;
  } else {
    const std::int64_t packed = word(table, code);
    const std::int64_t offset = packed / 128;
    const std::int64_t w = packed % 128;
    for (std::int64_t k = 1; k <= w; ++k) {
      const std::int64_t v = word(table, words_before.value_or(coding) + offset + k);
      const std::int64_t c1 = v / (128 * 128 * 128);
      const std::int64_t rest[3] = {(v / (128 * 128)) % 128, (v / 128) % 128, v % 128};
      s += static_cast<char>(c1 >= 32 && c1 < 128 ? c1 : ' ');
      for (std::int64_t c : rest) s += static_cast<char>(c < 32 ? ' ' : c);
    }
    r.length = w > 0 ? 4 * w : 0;
  }
  s.resize(aipstr_text_length, ' ');
  return r;
}

}  // namespace tarvex
