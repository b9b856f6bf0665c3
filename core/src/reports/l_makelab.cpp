// l_makelab: one variance-parameter label in the host grammar or the
// standalone fixed-field layout (see varcomp_labels.hpp). Columns in the
// comments count from 1, as the layout is described.
#include <algorithm>

#include "fortran_format.hpp"
#include "reports/varcomp_labels.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(s)); }

// The label grows left to right: prefix, term or secondary name, indices, code. The finished text
// is then compared with the labels already in `made`, so `made` has to be carried from call to
// call for repeats to be numbered.
std::string host_label(const Communication& comm, const Makelab_args& a, std::vector<std::string>& made) {
  const std::string sep = comm.var_sep_symbol;
  const std::string lev = comm.level_sep_symbol;
  const std::string prefix = trimmed(a.prefix);
  const std::string term = trimmed(a.term);
  const std::string secondary = trimmed(a.secondary);
  std::string text = prefix;
  if (!prefix.empty()) text += sep;
  if (!secondary.empty()) {
    if (a.replace || secondary == term) {
      text += secondary;
    } else {
      text += term + ";" + secondary;
    }
  } else if (term != prefix) {
    // A term equal to the prefix is not written twice; the text is then the prefix and its
    // separator alone.
    text += term;
  }
  // The sentinel is tested before the sign of jlev, as it asks for ilev alone. Any other jlev of 0
  // or less adds no index.
  if (a.jlev == label_first_index_only) {
    text += lev + to_string_integer_i8b(a.ilev);
  } else if (a.jlev > 0) {
    text += lev + to_string_integer_i8b(a.ilev) + lev + to_string_integer_i8b(a.jlev);
  }
  const std::string code = trimmed(a.code);
  if (!code.empty()) {
    // The text can already end in the separator, as when only the prefix was written, and a second
    // one would leave an empty part in the label.
    if (sep.empty() || !text.ends_with(sep)) text += sep;
    text += code;
  }
  // The count is taken before the push, and the bare text is stored without its "@" suffix. A
  // third label with the same text therefore finds two equals and ends in "@3".
  const auto equal = std::count(made.begin(), made.end(), text);
  made.push_back(text);
  if (equal > 0) text = concat({text, "@", to_string_integer_i8b(static_cast<i64>(equal) + 1)});
  return text;
}

// Writes `piece` so that its last character stands in column `last`.
void put_ending_at(std::string& field, std::string_view piece, i64 last) {
  // A piece of 10 characters with last = 34 fills columns 25 to 34. Its blanks overwrite too, and
  // characters that would fall left of column 1 are dropped. `last` must not exceed the field's
  // size.
  const i64 first = last - static_cast<i64>(piece.size()) + 1;
  for (i64 k = 0; k < static_cast<i64>(piece.size()); ++k) {
    const i64 col = first + k;
    if (col >= 1) field[static_cast<std::size_t>(col - 1)] = piece[static_cast<std::size_t>(k)];
  }
}

bool blank_at(const std::string& field, i64 col) { return field[static_cast<std::size_t>(col - 1)] == ' '; }

// The code as the standalone layout shows it: a blank, then the code up to
// one character past its first "_".
std::string standalone_code(std::string_view code) {
  const std::string c = trimmed(code);
  const auto u = c.find('_');
  // With "AB_CD" the "_" is at offset 2, so four characters are kept and the result is " AB_C".
  return " " + (u == std::string::npos ? c : c.substr(0, std::min(c.size(), u + 2)));
}

std::string standalone_label(const Makelab_args& a) {
  const auto width = static_cast<std::size_t>(standalone_label_width);
  std::string field(a.term.substr(0, std::min(a.term.size(), width)));
  const std::string secondary = trimmed(a.secondary);
  if (!secondary.empty()) {
    if (a.replace) {
      field = secondary;
    } else if (secondary != trimmed(a.term)) {
      field = trimmed(a.term) + ";" + secondary;
    }
  }
  // This only lengthens: a joined name wider than the layout keeps its full length. The writes
  // below reach column 34, so the width must be at least that.
  if (field.size() < width) field.resize(width, ' ');
  const std::string code = standalone_code(a.code);
  if (a.jlev > 0) {
    // Second index in columns 25-34, the first ending left of the blank
    // before the second's digits, the code left of the blank before the first's.
    put_ending_at(field, fformat("(I10)", {a.jlev}), 34);
    const i64 len2 = static_cast<i64>(to_string_integer_i8b(a.jlev).size());
    const i64 end1 = 34 - len2 - 1;
    put_ending_at(field, fformat("(I10)", {a.ilev}), end1);
    const i64 len1 = static_cast<i64>(to_string_integer_i8b(a.ilev).size());
    const i64 blank = end1 - len1;
    i64 end = blank - 1;
    if (end - 1 >= 1 && blank_at(field, end) && blank_at(field, end - 1)) end -= 1;
    put_ending_at(field, code, end);
  } else {
    // The search runs leftwards from `top` for two adjacent blanks and ends the code on the left
    // one. An index up to 9999 uses columns 30-34, so 29 can serve; a longer one clears 25-34
    // first. For 123456 the digits start in 29 and the code ends in 27. Without such a pair it
    // ends in 24.
    i64 top = 29;
    if (a.jlev == label_first_index_only) {
      if (a.ilev > 9999) {
        put_ending_at(field, fformat("(I10)", {a.ilev}), 34);
        top = 28;
      } else {
        put_ending_at(field, fformat("(I5)", {a.ilev}), 34);
      }
    }
    i64 end = 24;
    for (i64 p = top; p >= 25; --p) {
      if (blank_at(field, p) && blank_at(field, p + 1)) {
        end = p;
        break;
      }
    }
    put_ending_at(field, code, end);
  }
  return trimmed(field);
}

}  // namespace

std::string l_makelab(const Communication& comm, const Makelab_args& a, std::vector<std::string>& made) {
  // The standalone form never reads or extends `made`, so its repeated labels get no number.
  return a.standalone ? standalone_label(a) : host_label(comm, a, made);
}

void l_replace_makelab_front(bool flag, std::string& label, std::string_view text) {
  if (!flag) return;
  const auto width = static_cast<std::size_t>(label_front_width);
  std::string front(text.substr(0, std::min(text.size(), width)));
  front.resize(width, ' ');
  // Label and front are both brought to the full width, so a short text also blanks what is left
  // of the old front, and the columns after it keep their places.
  if (label.size() < width) label.resize(width, ' ');
  label.replace(0, width, front);
}

}  // namespace tarvex
