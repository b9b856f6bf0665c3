// Text operations (see string_utilities.hpp for the contract).
//
// Numbers are read through the shared formatter with the classic input
// fields "(I16)" and "(E32.25)": blanks inside a number are ignored, a real
// without a point has 25 implied decimals. A text longer than its field is
// refused instead of being cut to the field, which would read a different
// number. Allocation failures of the C-buffer conversions become code -999
// messages with the requested length.
#include "string_utilities.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "alloc_failure.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

// ---- blank-padded texts ----

std::string_view without_trailing_blanks(std::string_view text) {
  // Blanks alone are cut; tabs and line breaks stay. The result is a view into the caller's text
  // and is valid as long as that text is.
  const auto last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view without_surrounding_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return without_trailing_blanks(text.substr(first));
}

// The lengths are summed first so that the appends fit into the reserved storage without growing
// it again.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t total = 0;
  for (const std::string_view p : parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (const std::string_view p : parts) out.append(p.data(), p.size());
  return out;
}

// An empty text counts as blank; a tab does not.
bool is_all_blank(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

// "ab" and "ab  " are the same text here, but " ab" differs because leading blanks count.
bool same_padded_text(std::string_view a, std::string_view b) {
  return without_trailing_blanks(a) == without_trailing_blanks(b);
}

namespace {

// The widths must agree with the formats below them: the length checks compare against the
// numbers, while the reads use the formats.
constexpr std::size_t integer_field_width = 16;
constexpr std::size_t real_field_width = 32;
constexpr std::string_view integer_field = "(I16)";
constexpr std::string_view real_field = "(E32.25)";

// Equal when the shorter is padded with blanks.

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A lone sign or point reads as zero under the input rules; it is no number.
bool is_sign_or_point_only(std::string_view trimmed) {
  return trimmed.empty() || trimmed == "." || trimmed == "+" || trimmed == "-";
}

// The integer of an "(I16)" field holding `trimmed` (no leading or trailing blanks).
bool read_integer_field(std::string_view trimmed, std::int64_t& value) {
  // value is 0 after every failure, whatever the formatted read may have left in it.
  value = 0;
  if (trimmed.size() > integer_field_width) return false;
  if (!fortran_read_integer(trimmed, integer_field, value)) {
    value = 0;
    return false;
  }
  return true;
}

// Because of the implied decimals, "12" read here would become 12e-25. to_value_real_wp therefore
// sends texts without a point through the integer read.
bool read_real_field(std::string_view trimmed, double& value) {
  value = 0.0;
  if (trimmed.size() > real_field_width) return false;
  if (!fortran_read_real(trimmed, real_field, value)) {
    value = 0.0;
    return false;
  }
  return true;
}

// Steps shared by the two integer reads; `fits` tells whether a value is in
// the target range.
template <class Fits>
bool read_integer_text(std::string_view text, bool allow_real, std::int64_t& value, Fits fits) {
  value = 0;
  const std::string_view t = without_surrounding_blanks(text);
  if (is_sign_or_point_only(t)) return false;
  std::int64_t v = 0;
  // The integer field is tried first, and a value outside the target range counts as a failed
  // read.
  bool ok = read_integer_field(t, v) && fits(v);
  if (!ok && allow_real) {
    // A real that is a whole number within the 8-byte range is that integer
    // (writing it back as text would only reach the 4-byte range); `fits`
    // then narrows to the target.
    double r = 0.0;
    // The upper bound is exclusive because 2**63 itself does not fit into 8 bytes, and converting
    // it would be undefined; -2**63 does fit. "12.0" fails as an integer field, is read here as
    // 12.0 and yields 12, while "12.5" fails the whole-number test.
    if (read_real_field(t, r) && std::isfinite(r) && r == std::trunc(r) && r >= -0x1p63 && r < 0x1p63) {
      v = static_cast<std::int64_t>(r);
      ok = fits(v);
    }
  }
  // The result is handed over after all tests have passed; otherwise the 0 set at the top remains.
  if (ok) value = v;
  return ok;
}

// Takes the longest leading run of digits, with an optional sign in first place, and converts that
// run alone. "12abc" gives value 12 and used 2. A leading blank is not skipped, so " 12" fails
// with used 0.
template <class Int>
void slice_off(std::string_view text, Int& value, std::int64_t& used, bool* error) {
  value = 0;
  used = 0;
  const std::string_view t = without_trailing_blanks(text);
  std::size_t i = 0;
  while (i < t.size() && (is_digit(t[i]) || (i == 0 && (t[i] == '+' || t[i] == '-')))) ++i;
  bool failed = true;
  // A lone sign gets this far with i = 1, but the conversion refuses it, so value and used stay 0.
  if (i > 0) {
    Int v = 0;
    bool e = true;
    // The size of Int picks the matching conversion at compile time; the 4-byte one also refuses
    // values outside its range.
    if constexpr (sizeof(Int) == 8) {
      to_value_integer_i8b(t.substr(0, i), v, false, &e);
    } else {
      to_value_integer_i4b(t.substr(0, i), v, false, &e);
    }
    if (!e) {
      value = v;
      used = static_cast<std::int64_t>(i);
      failed = false;
    }
  }
  // A caller that passes no error flag can still recognise failure by used being 0, since success
  // consumes at least one character.
  if (error) *error = failed;
}

}  // namespace

// ---- case, justification and classification ----

void to_lower_case(std::string& text) {
  // Works on the ASCII letters alone and does not depend on the locale; other characters, accented
  // letters included, stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void to_upper_case(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// Surrounding blanks are removed before the width is applied. A text that fills or exceeds the
// width is returned whole, not cut, and an unrecognised code gives the trimmed text without
// padding.
std::string justify_string(std::string_view text, std::int32_t width, std::optional<std::int64_t> code) {
  const std::string_view t = without_surrounding_blanks(text);
  // The comparison is made on signed 8-byte values, so a zero or negative width simply returns the
  // trimmed text, and pad cannot wrap around.
  const std::int64_t w = width;
  const std::int64_t len = static_cast<std::int64_t>(t.size());
  if (len >= w) return std::string(t);
  const std::size_t pad = static_cast<std::size_t>(w - len);
  switch (code.value_or(su_justify_left)) {
    case su_justify_left:
      return std::string(t) + std::string(pad, ' ');
    case su_justify_right:
      return std::string(pad, ' ') + std::string(t);
    case su_justify_center:
      // An odd blank goes to the right: "ab" in width 5 has pad 3 and becomes " ab  ".
      return std::string(pad / 2, ' ') + std::string(t) + std::string(pad - pad / 2, ' ');
    default:
      return std::string(t);
  }
}

// Names must match exactly, case included; anything else maps to su_justify_unknown. Output of
// su_justify_int_2_string reads back to its code when that was made with show_code false, since
// the code suffix would not match.
std::int64_t su_justify_string_2_int(std::string_view text) {
  const std::string_view t = without_trailing_blanks(text);
  if (t == "su_justify_center") return su_justify_center;
  if (t == "su_justify_left") return su_justify_left;
  if (t == "su_justify_right") return su_justify_right;
  return su_justify_unknown;
}

std::string su_justify_int_2_string(std::int64_t code, std::optional<bool> show_code) {
  std::string name;
  switch (code) {
    case su_justify_unknown: name = "su_justify_unknown"; break;
    case su_justify_left: name = "su_justify_left"; break;
    case su_justify_right: name = "su_justify_right"; break;
    case su_justify_center: name = "su_justify_center"; break;
    default: name = "<UNKNOWN>"; break;
  }
  if (show_code.value_or(true)) name += " (" + to_string_integer_i8b(code) + ")";
  return name;
}

// extra adds single characters that shall also count as letters, such as an underscore; it is a
// set, not a substring.
bool is_letter(char c, std::optional<std::string_view> extra) {
  return is_ascii_letter(c) || (extra && extra->find(c) != std::string_view::npos);
}

bool is_number(char c, std::optional<bool> allow_point) {
  return is_digit(c) || (c == '.' && allow_point.value_or(false));
}

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
bool is_whitespace(char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool is_speech_mark(char c) { return c == '\'' || c == '"'; }

// Without opening, either kind of bracket counts; true restricts the test to opening and false to
// closing ones.
bool is_bracket(char c, std::optional<bool> opening) {
  const std::string_view open = "([{";
  const std::string_view close = ")]}";
  if (!opening) return open.find(c) != std::string_view::npos || close.find(c) != std::string_view::npos;
  return (*opening ? open : close).find(c) != std::string_view::npos;
}

// Trailing blanks are ignored but leading ones are not, so " 'a'" is not quoted. The size test
// keeps a single mark from serving as both ends. The two marks may be of different kinds, whereas
// unquote_string needs them equal.
bool is_quoted(std::string_view text) {
  const std::string_view t = without_trailing_blanks(text);
  return t.size() >= 2 && is_speech_mark(t.front()) && is_speech_mark(t.back());
}

// Trailing blanks are cut first, so a blank in set matches a leading or inner blank but not the
// padding.
bool contains_characters(std::string_view text, std::string_view set) {
  return without_trailing_blanks(text).find_first_of(set) != std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  const std::string_view s = without_trailing_blanks(suffix);
  // A blank or empty suffix fits the end of any text.
  if (s.empty()) return true;
  return without_trailing_blanks(text).ends_with(s);
}

// ---- searching and words ----

std::int64_t index_from_pos(std::string_view text, std::int64_t start, std::string_view substring) {
  // The result counts from the start of the text, not from start: searching "abcabc" for "a" from
  // position 2 gives 4. A start outside the text gives 0.
  if (start < 1 || start > static_cast<std::int64_t>(text.size())) return 0;
  const auto p = text.find(substring, static_cast<std::size_t>(start - 1));
  return p == std::string_view::npos ? 0 : static_cast<std::int64_t>(p) + 1;
}

std::int64_t index_sep(std::string_view text, std::optional<std::string_view> separator,
                       std::optional<std::string_view> set, std::optional<char> escape) {
  // When both are given, separator wins and set is ignored; with neither there is nothing to find.
  if (!separator && !set) return 0;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto p = separator ? text.find(*separator, from) : text.find_first_of(*set, from);
    if (p == std::string_view::npos) return 0;
    // An occurrence directly after the escape character is passed over and the search goes on one
    // character later. With separator "," and escape "\", the text "a\,b,c" gives 5, the second
    // comma.
    if (escape && p > 0 && text[p - 1] == *escape) {
      from = p + 1;
      continue;
    }
    return static_cast<std::int64_t>(p) + 1;
  }
  return 0;
}

// Without a separator the whole length counts as the word, trailing blanks included. A text that
// starts with the separator gives 0, so next_word is then empty.
std::int64_t length_next_word(std::string_view text, std::optional<char> separator) {
  const auto p = text.find(separator.value_or(' '));
  return static_cast<std::int64_t>(p == std::string_view::npos ? text.size() : p);
}

std::string next_word(std::string_view text, std::optional<char> separator) {
  return std::string(text.substr(0, static_cast<std::size_t>(length_next_word(text, separator))));
}

std::int64_t pos_second_word(std::string_view text, std::optional<std::string_view> separator,
                             std::optional<std::int64_t> start, std::optional<bool> skip_leading) {
  // Just the first character of separator is used; a missing or empty one means a blank.
  const char sep = (separator && !separator->empty()) ? (*separator)[0] : ' ';
  // With a blank separator the padding must not count as text. For other separators the trailing
  // blanks are part of the last word.
  const std::int64_t end = static_cast<std::int64_t>(sep == ' ' ? without_trailing_blanks(text).size() : text.size());
  const auto at = [&](std::int64_t i) { return text[static_cast<std::size_t>(i - 1)]; };
  std::int64_t i = std::max<std::int64_t>(start.value_or(1), 1);
  if (i > end) return 0;
  // If leading separators are not skipped, a text that starts with one has an empty first word. "
  // ab" then gives 2 for its second word, while with skipping it gives 0.
  if (skip_leading.value_or(true)) {
    while (i <= end && at(i) == sep) ++i;
    if (i > end) return 0;
  }
  while (i <= end && at(i) != sep) ++i;
  if (i > end) return 0;
  while (i <= end && at(i) == sep) ++i;
  // After the first word and the run of separators behind it, i stands on the second word, or past
  // the end if there is none. "ab  cd" gives 5.
  return i > end ? 0 : i;
}

// Forward gives what precedes the first separator, backward what follows the last one: "a.b.c"
// split at "." gives "a" or "c". Without a separator the forward call returns the whole text and
// the backward call an empty one.
std::string split_string(std::string_view text, char separator, std::optional<bool> back) {
  if (!back.value_or(false)) {
    const auto p = text.find(separator);
    return std::string(p == std::string_view::npos ? text : text.substr(0, p));
  }
  const auto p = text.rfind(separator);
  if (p == std::string_view::npos || p + 1 == text.size()) return {};
  return std::string(text.substr(p + 1));
}

std::int64_t start_of_fun_args(std::string_view text, std::optional<char> opening,
                               std::optional<char> closing) {
  const auto p = text.find(opening.value_or('('));
  const std::string_view t = without_trailing_blanks(text);
  // There must be a name before the opening character, and the last non-blank character must be
  // the closing one. What lies between them is not checked for nesting.
  if (p == std::string_view::npos || p == 0 || t.empty() || t.back() != closing.value_or(')')) return 0;
  // p counts from 0, so the position after the bracket, counted from 1, is p + 2: "f(x)" has p = 1
  // and gives 3. For "f()" the result is the position of the closing bracket.
  return static_cast<std::int64_t>(p) + 2;
}

std::int64_t index_first_non_space(std::string_view text, std::optional<std::int64_t> start,
                                   std::optional<std::int64_t> limit, bool* none_found) {
  const std::int64_t s = start.value_or(1);
  std::int64_t n = static_cast<std::int64_t>(text.size());
  // limit can shorten the searched stretch but not extend it beyond the text.
  if (limit) n = std::min(n, *limit);
  for (std::int64_t i = std::max<std::int64_t>(s, 1); i <= n; ++i) {
    if (text[static_cast<std::size_t>(i - 1)] != ' ') {
      if (none_found) *none_found = false;
      return i;
    }
  }
  // The failure result depends on the flag: with none_found the caller gets its own start back,
  // unchanged even if it was below 1, and without it 0.
  if (none_found) {
    *none_found = true;
    return s;
  }
  return 0;
}

std::int64_t number_of_occurences(std::string_view text, char c) {
  if (c != ' ') return static_cast<std::int64_t>(std::count(text.begin(), text.end(), c));
  // For blanks, the padding at the end counts as one occurrence however long it is: "a b  " gives
  // 2. An all-blank text gives 0.
  const std::string_view t = without_trailing_blanks(text);
  if (t.empty()) return 0;
  const auto inner = static_cast<std::int64_t>(std::count(t.begin(), t.end(), ' '));
  return inner + (text.size() > t.size() ? 1 : 0);
}

// ---- editing ----

std::string replace_string(std::string_view text, std::string_view old_text, std::string_view new_text) {
  // An empty pattern matches everywhere without moving on: nothing to replace.
  if (same_padded_text(old_text, new_text) || old_text.empty()) return std::string(text);
  std::string out;
  std::size_t i = 0;
  // Matches are taken from left to right without overlap, and inserted text is not searched again,
  // so replacing "a" by "aa" ends. "aaa" with "aa" replaced by "b" becomes "ba".
  while (i + old_text.size() <= text.size()) {
    if (text.compare(i, old_text.size(), old_text) == 0) {
      out += new_text;
      i += old_text.size();
    } else {
      out += text[i];
      ++i;
    }
  }
  // The rest is shorter than the pattern and cannot match, so it is copied as it is.
  out += text.substr(i);
  return out;
}

void replace_char(std::string& text, std::string_view set, char new_char) {
  // Returns early when the set consists of the new character itself, since the replacement would
  // change nothing.
  if (same_padded_text(set, std::string_view(&new_char, 1))) return;
  for (char& c : text)
    if (set.find(c) != std::string_view::npos) c = new_char;
}

void unquote_string(std::string& text) {
  // The text keeps its length and its leading blanks. The first non-blank character must be a
  // quotation mark and the last one the same mark; otherwise nothing is changed.
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos || !is_speech_mark(text[first])) return;
  const auto last = text.find_last_not_of(' ');
  if (text[last] != text[first]) return;
  // A lone mark is first and last at once; it is blanked here, because the shift below needs two
  // positions.
  if (first == last) {
    text[first] = ' ';
    return;
  }
  // The inner characters move one place to the left over the opening mark, and the two freed
  // places at the end become blanks: "'ab'" turns into "ab  ".
  for (std::size_t i = first; i + 1 < last; ++i) text[i] = text[i + 1];
  text[last - 1] = ' ';
  text[last] = ' ';
}

// The separator is placed when both texts have content, so a blank one leaves no stray separator.
// The texts are joined with their own blanks, not trimmed.
std::string concatenate_words(std::string_view first, std::string_view second, std::string_view separator) {
  const bool has_first = !is_all_blank(first);
  const bool has_second = !is_all_blank(second);
  if (has_first && has_second) {
    std::string out(first);
    out += separator;
    out += second;
    return out;
  }
  if (has_first) return std::string(first);
  if (has_second) return std::string(second);
  return {};
}

void compress_white_space(std::string& text, std::optional<bool> to_blank) {
  // Just blanks are cut at the ends. A leading tab belongs to the kept stretch and is reduced like
  // any other white space.
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return;
  const auto last = text.find_last_not_of(' ');
  const bool blank = to_blank.value_or(true);
  std::string out;
  out.reserve(text.size());
  bool previous_white = false;
  for (std::size_t i = first; i <= last; ++i) {
    const char c = text[i];
    if (is_whitespace(c)) {
      // The first character of a run stands for the whole run: as a blank by default, or as itself
      // when to_blank is false.
      if (!previous_white) out += blank ? ' ' : c;
      previous_white = true;
    } else {
      out += c;
      previous_white = false;
    }
  }
  // The length is restored with blanks, so "  a   b" becomes "a b    ", still 7 characters.
  out.resize(text.size(), ' ');
  text = std::move(out);
}

// Unlike without_trailing_blanks this also passes over tabs and line breaks at the end.
std::int64_t len_trim_whitespace(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && is_whitespace(text[n - 1])) --n;
  return static_cast<std::int64_t>(n);
}

void blank_out_comments(std::string& text, std::optional<std::string_view> comment_set,
                        std::optional<char> escape) {
  // Without a comment set no character starts a comment, and the text stays unchanged.
  if (!comment_set) return;
  auto p = text.find_first_of(*comment_set);
  if (p == std::string::npos) return;
  if (escape) {
    // An escaped occurrence is passed over; later ones are searched as a whole text.
    while (p > 0 && text[p - 1] == *escape) {
      p = text.find(*comment_set, p + 1);
      if (p == std::string::npos) return;
    }
  }
  // The comment is overwritten with blanks, from its starting character on, and the length of the
  // text is kept.
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(p), text.end(), ' ');
}

std::string standardise_jstr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const bool line_feed = text[i] == '\n';
    // A break is either a real line feed or the two characters backslash and "n"; the test of i +
    // 1 keeps a backslash at the end from reading past the text.
    const bool escaped_break = text[i] == '\\' && i + 1 < n && text[i + 1] == 'n';
    if (!line_feed && !escaped_break) {
      out += text[i++];
      continue;
    }
    // The break and the blanks after it are dropped without replacement, so "ab", a line feed and
    // "  cd" become "abcd". The character that follows is copied untested, so the second of two
    // adjacent breaks survives.
    i += line_feed ? 1 : 2;
    while (i < n && text[i] == ' ') ++i;
    if (i < n) out += text[i++];  // kept as it is, even a second break
  }
  return std::string(without_trailing_blanks(out));
}

std::string squash_character_array(Error_handler& errh, const Array1<std::string>& array,
                                   std::optional<std::int64_t> count, std::optional<bool> trim,
                                   std::optional<std::string_view> separator) {
  Frame frame(errh, "SQUASH_CHARACTER_ARRAY");
  static constexpr char nul = '\0';
  // The default separator is one NUL character. Its length is given explicitly because a view made
  // from a C string would end before the NUL and be empty.
  const std::string_view sep = separator.value_or(std::string_view(&nul, 1));
  const bool trimmed = trim.value_or(true);
  // A count that is negative or larger than the array is brought into range, which keeps the
  // element reads inside it.
  const std::int64_t n = std::clamp<std::int64_t>(count.value_or(array.size()), 0, array.size());
  const auto element = [&](std::int64_t i) -> std::string_view {
    // The array may start at any index, so the offset is added to its lower bound.
    const std::string& e = array(array.lbound() + i);
    return trimmed ? without_trailing_blanks(e) : std::string_view(e);
  };
  // The exact length is computed first, so that the one guarded reserve covers all appends below.
  // Elements "ab " and "c" with the defaults need (2 + 1) + (1 + 1) = 5 characters.
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < n; ++i)
    total += static_cast<std::int64_t>(element(i).size() + sep.size());
  std::string out;
  if (!eht_try_alloc(errh, total, [&] { out.reserve(static_cast<std::size_t>(total)); })) return {};
  for (std::int64_t i = 0; i < n; ++i) {
    out += element(i);
    out += sep;
  }
  return out;
}

// ---- numbers from text ----

void to_value_integer_i8b(std::string_view text, std::int64_t& value, std::optional<bool> allow_real,
                          bool* error) {
  // Every 8-byte value is accepted, so failure comes from the text alone; value is then 0.
  const bool ok = read_integer_text(text, allow_real.value_or(false), value, [](std::int64_t) { return true; });
  if (error) *error = !ok;
}

void to_value_integer_i4b(std::string_view text, std::int32_t& value, std::optional<bool> allow_real,
                          bool* error) {
  // The value is read in 8 bytes and checked against the 4-byte range before narrowing. After a
  // failure v is 0, so the cast cannot lose anything.
  std::int64_t v = 0;
  const bool ok = read_integer_text(text, allow_real.value_or(false), v, [](std::int64_t x) {
    return x >= std::numeric_limits<std::int32_t>::min() && x <= std::numeric_limits<std::int32_t>::max();
  });
  value = static_cast<std::int32_t>(v);
  if (error) *error = !ok;
}

void to_value_real_wp(std::string_view text, double& value, bool* error) {
  value = 0.0;
  const std::string_view t = without_surrounding_blanks(text);
  if (is_sign_or_point_only(t)) {
    if (error) *error = true;
    return;
  }
  bool ok = false;
  // A point decides the route. "1.5" is read as a real; "12" is read as an integer and converted,
  // which avoids the implied decimals. "1e5" has no point, so it goes to the integer read and is
  // refused.
  if (t.find('.') != std::string_view::npos) {
    ok = read_real_field(t, value);
  } else {
    std::int64_t v = 0;
    bool e = true;
    to_value_integer_i8b(t, v, false, &e);
    ok = !e;
    value = static_cast<double>(v);
  }
  // Failure shows in one of two ways: with an error flag the flag is set and value is 0; without
  // one value is NaN, so that it cannot pass for a number.
  if (error) {
    *error = !ok;
  } else if (!ok) {
    value = std::numeric_limits<double>::quiet_NaN();
  }
}

void slice_off_value_integer_i8b(std::string_view text, std::int64_t& value, std::int64_t& used,
                                 bool* error) {
  slice_off(text, value, used, error);
}

void slice_off_value_integer_i4b(std::string_view text, std::int32_t& value, std::int64_t& used,
                                 bool* error) {
  slice_off(text, value, used, error);
}

bool is_numeric(std::string_view text) {
  double v = 0.0;
  // The flag is passed so that the verdict comes from the read itself; the value is thrown away.
  bool e = true;
  to_value_real_wp(text, v, &e);
  return !e;
}

bool is_integer(std::string_view text) {
  std::int64_t v = 0;
  bool e = true;
  // Reals are not allowed here, so "12.0" is not an integer although it is a whole number.
  to_value_integer_i8b(text, v, false, &e);
  return !e;
}

// Writes kind and the one output that belongs to it; the other outputs keep their earlier
// contents, so callers must look at kind first. "12" gives an integer, "1.5" a real and " ab " the
// text "ab".
void convert_to_simplest(std::string_view text, std::int64_t& integer_value, double& real_value,
                         std::string& text_value, std::int64_t& kind, std::optional<bool> allow_real) {
  bool e = true;
  std::int64_t iv = 0;
  // The integer must be tried first, because "12" would also pass as a real. With allow_real,
  // "12.0" is an integer as well.
  to_value_integer_i8b(text, iv, allow_real.value_or(false), &e);
  if (!e) {
    integer_value = iv;
    kind = su_simplest_integer;
    return;
  }
  double rv = 0.0;
  to_value_real_wp(text, rv, &e);
  if (!e) {
    real_value = rv;
    kind = su_simplest_real;
    return;
  }
  text_value = std::string(without_surrounding_blanks(text));
  kind = su_simplest_text;
}

std::string to_ordinal_integer_i8b(std::int64_t value) {
  if (value == 1) return "1st";
  if (value == 2) return "2nd";
  if (value == 3) return "3rd";
  return to_string_integer_i8b(value) + "th";
}

std::string to_ordinal_integer_i4b(std::int32_t value) { return to_ordinal_integer_i8b(value); }

std::string to_ordinal_string(std::string_view text) {
  std::int64_t v = 0;
  bool e = true;
  // Whole reals are accepted, so "2.0" gives "2nd"; a text that is no integer comes back
  // unchanged.
  to_value_integer_i8b(text, v, true, &e);
  return e ? std::string(text) : to_ordinal_integer_i8b(v);
}

// ---- C buffers ----

std::string convert_cstring_to_fstring(Error_handler& errh, const char* buffer, std::int32_t n,
                                       std::optional<bool> drop_nul, std::optional<bool> whole_buffer) {
  // A null buffer or a size below 1 gives an empty text without touching the buffer.
  if (n <= 0 || buffer == nullptr) return {};
  const bool drop = drop_nul.value_or(true);
  std::size_t len = static_cast<std::size_t>(n);
  if (!whole_buffer.value_or(false)) {
    // The search is limited to n bytes, so the buffer needs no terminator; without one all n bytes
    // are taken.
    const void* p = std::memchr(buffer, '\0', len);
    if (p != nullptr) {
      const auto pos = static_cast<std::size_t>(static_cast<const char*>(p) - buffer);
      len = drop ? pos : pos + 1;
    }
  } else if (drop && buffer[len - 1] == '\0') {
    --len;
  }
  std::string out;
  // If the allocation fails the error handler has the report and out is still empty, which is what
  // the caller gets.
  eht_try_alloc(errh, static_cast<std::int64_t>(len), [&] { out.assign(buffer, len); });
  return out;
}

void convert_fstring_to_cstring(std::vector<char>& c_text, Error_handler& errh, std::string_view text,
                                std::optional<bool> terminate) {
  const std::string_view t = without_trailing_blanks(text);
  // Trailing blanks are dropped and the terminator is counted: "ab " needs 3 characters, or 2
  // without termination.
  const std::size_t len = t.size() + (terminate.value_or(true) ? 1 : 0);
  const bool made = eht_try_alloc(errh, static_cast<std::int64_t>(len), [&] {
    c_text.assign(t.begin(), t.end());
    // The resize adds exactly the terminator, or nothing when none was asked for.
    c_text.resize(len, '\0');
  });
  // After a failure the result is empty and holds no part of the text or of its earlier contents.
  if (!made) c_text.clear();
}

void copy_fstring_to_cstring(std::string_view text, char* buffer, std::int32_t size,
                             std::optional<bool> terminate) {
  if (size <= 0 || buffer == nullptr) return;
  // Copies at most size characters, trailing blanks included, and cuts a longer text. Bytes of the
  // buffer beyond the copy and its terminator are left as they were.
  const std::size_t n = std::min(static_cast<std::size_t>(size), text.size());
  std::memcpy(buffer, text.data(), n);
  // With a full buffer the terminator replaces the last copied character: "abcd" in 4 bytes
  // becomes "abc" and a NUL. size is at least 1 here, so n - 1 is a valid index in that case.
  if (terminate.value_or(true)) buffer[n < static_cast<std::size_t>(size) ? n : n - 1] = '\0';
}

// Unlike convert_fstring_to_cstring this keeps trailing blanks, so the result is one longer than
// the text as given. An empty text gives the terminator alone, a failed allocation an empty
// vector.
std::vector<char> null_terminate(Error_handler& errh, std::string_view text) {
  Frame frame(errh, "NULL_TERMINATE");
  std::vector<char> out;
  const bool made = eht_try_alloc(errh, static_cast<std::int64_t>(text.size()) + 1, [&] {
    out.assign(text.begin(), text.end());
    out.push_back('\0');
  });
  if (!made) return {};
  return out;
}

// ---- edit descriptors ----

void get_format_width_pos(std::string_view text, std::int32_t& first, std::int32_t& last) {
  first = 0;
  last = 0;
  // Finds the first run of digits and reports its first and last positions, counted from 1.
  // "(F12.4)" gives 3 and 4; the digits after the point are not looked at. Both are 0 when there
  // is no digit.
  const auto f = std::find_if(text.begin(), text.end(), is_digit);
  if (f == text.end()) return;
  const auto l = std::find_if_not(f, text.end(), is_digit);
  first = static_cast<std::int32_t>(f - text.begin()) + 1;
  last = static_cast<std::int32_t>(l - text.begin());
}

std::int32_t get_format_width(std::string_view text) {
  std::int32_t first = 0, last = 0;
  get_format_width_pos(text, first, last);
  if (first == 0) return 0;
  std::int64_t v = 0;
  for (std::int32_t i = first; i <= last; ++i) {
    // The sum is held in 8 bytes and tested after each digit, so it cannot overflow before the
    // limit is noticed, however long the run is.
    v = v * 10 + (text[static_cast<std::size_t>(i - 1)] - '0');
    // A width beyond the 4-byte range is no width a field can have.
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(v);
}

// Widens the descriptor or the request, whichever is smaller: a width already large enough is
// handed back through width, otherwise the descriptor is rewritten. Without digits both stay
// unchanged.
void adjust_format_width(std::string& descriptor, std::int32_t& width) {
  std::int32_t first = 0, last = 0;
  get_format_width_pos(descriptor, first, last);
  if (first == 0) return;
  const std::int32_t current = get_format_width(descriptor);
  if (current >= width) {
    width = current;
    return;
  }
  const std::size_t old_length = descriptor.size();
  // first and last count from 1, so the pieces kept are those before first and after last. "(F8.3)
  // " widened to 12 becomes "(F12.3) ": one trailing blank is given up and the length stays 8.
  std::string out = descriptor.substr(0, static_cast<std::size_t>(first - 1));
  out += to_string_integer_i4b(width);
  out += descriptor.substr(static_cast<std::size_t>(last));
  // Keep the text's length where its trailing blanks leave room.
  while (out.size() > old_length && out.back() == ' ') out.pop_back();
  // The new text can be shorter when the old width had leading zeros: "(I0005)" widened to 12
  // gives "(I12)" and is filled up to 7 characters again.
  if (out.size() < old_length) out.resize(old_length, ' ');
  descriptor = std::move(out);
}

std::string read_file_to_string(std::int32_t unit) {
  constexpr std::size_t line_width = 200;
  std::string out;
  std::string line;
  // The loop ends at the first status other than fu_ok, and the text gathered up to then is
  // returned.
  while (fu_read_line(unit, line) == fu_ok) {
    // The cut comes before the compression, so the limit applies to the line as read, blanks
    // included.
    if (line.size() > line_width) line.resize(line_width);
    compress_white_space(line);
    // Trimming is needed after the compression, which pads the line to its old length. Lines are
    // joined with nothing between them: "ab" and "cd" give "abcd".
    out += without_surrounding_blanks(line);
  }
  return out;
}

}  // namespace tarvex
