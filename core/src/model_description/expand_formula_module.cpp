// Character-level operations, signed term lists and the bracket check of the
// formula expander (see expand_formula_module.hpp).
//
// Quoted text is text from a single or double quote to the next quote of the
// same kind; no operation here changes it.
#include "expand_formula_module.hpp"
#include "string_utilities.hpp"

#include <algorithm>

namespace tarvex {

namespace {

// Supplies the text-level steps of the formula expander: finding brackets and separators, holding
// lists of signed terms, turning signs round, tidying blanks and checking brackets. The scanning
// functions step over a quoted stretch with quote_end, and the splitting and position look-ups
// rest on find_top_level. check_brackets differs in that a bracket inside quotes counts like one
// outside. Lists and maps grow through their add functions, while the sign functions build a new
// list and leave their input alone.
char first_char(const std::string& s) { return s.empty() ? ' ' : s.front(); }

constexpr std::string_view normalize_set = "()*+,-/:=|";
// These two sets differ only in the round bracket. A blank after "(" or before ")" separates
// nothing, but one after ")" or before "(" stands between two terms, so "(a) b" gives "(a)+b" and
// "a (b)" gives "a+(b)".
constexpr std::string_view plus_before_set = "(|*+,-/:=";
constexpr std::string_view plus_after_set = ")|*+,-/:=";

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

}  // namespace

bool is_quote(char c) { return c == '\'' || c == '"'; }

// The result is at least i + 1 whenever i lies in the text, so a loop that jumps to it moves
// forward even when the quote is never closed.
std::size_t quote_end(std::string_view text, std::size_t i) {
  const auto q = text.find(text[i], i + 1);
  return q == std::string_view::npos ? text.size() : q + 1;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Counts brackets of the opening kind only; other kinds are passed over, so in "(a[)]" the bracket
// at 0 is closed at 3. The scan starts on the opening bracket itself, which takes depth to 1
// before a closing one can lower it. j must be the index of an opening bracket.
std::size_t matching_bracket(std::string_view text, std::size_t j) {
  const char open = text[j];
  const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
  std::int64_t depth = 0;
  std::size_t k = j;
  while (k < text.size()) {
    const char c = text[k];
    if (is_quote(c)) {
      k = quote_end(text, k);
      continue;
    }
    if (c == open) ++depth;
    if (c == close && --depth == 0) return k;
    ++k;
  }
  return std::string_view::npos;
}

std::size_t find_top_level(std::string_view text, std::string_view chars, std::size_t from) {
  std::int64_t depth = 0;
  std::size_t i = from;
  while (i < text.size()) {
    const char ch = text[i];
    if (is_quote(ch)) {
      i = quote_end(text, i);
      continue;
    }
    // The test comes before the depth changes, so a searched-for "(" is found at depth 0, while
    // the ")" that closes it is still at depth 1 and is passed over. An unmatched ")" takes depth
    // to -1, and nothing matches until a "(" brings it back to 0.
    if (depth == 0 && chars.find(ch) != std::string_view::npos) return i;
    if (ch == '(') ++depth;
    if (ch == ')') --depth;
    ++i;
  }
  return std::string_view::npos;
}

// One more part than there are separators: "a::b" split at ":" gives "a", "" and "b", and an empty
// text gives one empty part.
std::vector<std::string> split_top_level(std::string_view text, char c) {
  std::vector<std::string> parts;
  const std::string_view sep(&c, 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = find_top_level(text, sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, at - start));
    // Depth counting can begin again at 0 here because the separator itself stood at depth 0.
    start = at + 1;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

Formula_syntax formula_syntax(const Communication& comm) {
  Formula_syntax syn;
  syn.add_ch = first_char(comm.add_term_symbol);
  syn.drop_ch = first_char(comm.drop_term_symbol);
  syn.interact_ch = first_char(comm.interaction_symbol);
  syn.factorial_ch = first_char(comm.factorial_symbol);
  syn.nested_ch = first_char(comm.nested_symbol);
  // The braces list four characters, so the string has length 4 even when a symbol is a blank or
  // two symbols are the same.
  syn.operators = {syn.interact_ch, syn.factorial_ch, syn.nested_ch, '|'};
  return syn;
}

void init_term_list(Termlist& list, std::int32_t capacity) {
  // A negative capacity counts as 0; add_term can still grow such a list.
  list.term_texts.assign(static_cast<std::size_t>(std::max<std::int32_t>(capacity, 0)), std::string());
  list.n_terms = 0;
}

// The text must not be a view of one of this list's own terms, since the resize can move the
// strings before the text is copied.
void add_term(Termlist& list, std::string_view text) {
  const auto n = static_cast<std::size_t>(list.n_terms);
  // The max lets an empty list grow: capacities run 0, 1, 2, 4, and doubling 0 alone would stay at
  // 0.
  if (n >= list.term_texts.size()) list.term_texts.resize(std::max<std::size_t>(1, 2 * list.term_texts.size()));
  list.term_texts[n] = std::string(text);
  ++list.n_terms;
}

// Appends without looking for the placeholder first, so adding the same one twice makes two
// entries. The list is copied, and later changes to the caller's list do not reach the map.
void add_to_bracket_map(Bracketmap& map, std::string_view placeholder, const Termlist& list) {
  const auto n = static_cast<std::size_t>(map.n_entries);
  if (n >= map.map_entries.size()) map.map_entries.resize(std::max<std::size_t>(1, 2 * map.map_entries.size()));
  Bracketmapentry& e = map.map_entries[n];
  e.placeholder = std::string(placeholder);
  e.term_list = list;
  e.in_use = true;
  ++map.n_entries;
}

Termlist ensure_signs(const Formula_syntax& syn, const Termlist& list) {
  Termlist out;
  init_term_list(out, std::max<std::int32_t>(list.n_terms, 1));
  for (std::int32_t i = 0; i < list.n_terms; ++i) {
    // Only trailing blanks are cut: where add_ch is a blank, a leading blank is the term's sign. A
    // text of blanks alone becomes empty and is left out, so the result can be shorter than the
    // input.
    const std::string_view t = without_trailing_blanks(list.term_texts[static_cast<std::size_t>(i)]);
    if (t.empty()) continue;
    if (t.front() == syn.add_ch || t.front() == syn.drop_ch)
      add_term(out, t);
    else
      add_term(out, concat({std::string_view(&syn.add_ch, 1), t}));
  }
  return out;
}

// With "+" and "-" as the symbols, the terms "+a", "-b" and "c" become "-a", "+b" and "-c". An
// unsigned term counts as added, which is why it ends up dropped.
Termlist flip_signs(const Formula_syntax& syn, const Termlist& list) {
  Termlist out;
  init_term_list(out, std::max<std::int32_t>(list.n_terms, 1));
  for (std::int32_t i = 0; i < list.n_terms; ++i) {
    const std::string_view t = without_trailing_blanks(list.term_texts[static_cast<std::size_t>(i)]);
    if (t.empty()) continue;
    if (t.front() == syn.add_ch)
      add_term(out, concat({std::string_view(&syn.drop_ch, 1), t.substr(1)}));
    else if (t.front() == syn.drop_ch)
      add_term(out, concat({std::string_view(&syn.add_ch, 1), t.substr(1)}));
    else
      add_term(out, concat({std::string_view(&syn.drop_ch, 1), t}));
  }
  return out;
}

void replace_all(std::string& text, std::string_view pattern, std::string_view replacement) {
  const std::string_view t = without_trailing_blanks(text);
  if (pattern.empty()) {
    // t is a view into text, so the content is copied to a new string before text is overwritten.
    text = std::string(t);
    return;
  }
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    // The quote test comes before the pattern test, so a match cannot begin at a quote character.
    // An unclosed quote carries the rest of the text over unchanged.
    if (is_quote(t[i])) {
      const std::size_t e = quote_end(t, i);
      out.append(t.substr(i, e - i));
      i = e;
    } else if (t.substr(i).starts_with(pattern)) {
      // The scan goes on after the match, not inside the replacement: "aaa" with "aa" replaced by
      // "b" gives "ba".
      out.append(replacement);
      i += pattern.size();
    } else {
      out += t[i++];
    }
  }
  // Trimmed again because a replacement at the end may itself end in blanks.
  text = std::string(without_trailing_blanks(out));
}

std::int64_t index_top_level(std::string_view text, char c) {
  const std::size_t at = find_top_level(without_trailing_blanks(text), std::string_view(&c, 1));
  return at == std::string_view::npos ? 0 : static_cast<std::int64_t>(at) + 1;
}

std::string negate_top_level_terms(const Formula_syntax& syn, std::string_view text) {
  const std::string_view t = without_surrounding_blanks(text);
  if (t.empty()) return std::string(1, syn.add_ch);
  std::string out;
  out.reserve(t.size() + 1);
  std::size_t i = 0;
  // The first term is handled before the loop because it may have no sign to flip. "a+b" gets a
  // "-" in front, and the loop then turns the inner "+" round, giving "-a-b".
  if (t[0] == syn.add_ch) {
    out += '-';
    i = 1;
  } else if (t[0] == '-') {
    out += syn.add_ch;
    i = 1;
  } else {
    out += '-';
  }
  std::int64_t depth = 0;
  while (i < t.size()) {
    const char ch = t[i];
    if (is_quote(ch)) {
      const std::size_t e = quote_end(t, i);
      out.append(t.substr(i, e - i));
      i = e;
      continue;
    }
    if (ch == '(') ++depth;
    if (ch == ')') --depth;
    // Signs inside round brackets stay, since the sign before the bracket covers its whole
    // content: "a+(b+c)" gives "-a-(b+c)".
    if (depth == 0 && ch == syn.add_ch)
      out += syn.drop_ch;
    else if (depth == 0 && ch == syn.drop_ch)
      out += syn.add_ch;
    else
      out += ch;
    ++i;
  }
  return out;
}

std::string negate_first_term(const Formula_syntax& syn, std::string_view text) {
  const std::string_view t = without_trailing_blanks(text);
  // The first opening bracket outside quotes, and its partner.
  std::size_t open = std::string_view::npos;
  std::size_t i = 0;
  while (i < t.size()) {
    if (is_quote(t[i])) {
      i = quote_end(t, i);
      continue;
    }
    if (t[i] == '(') {
      open = i;
      break;
    }
    ++i;
  }
  if (open == std::string_view::npos) return negate_top_level_terms(syn, t);
  i = matching_bracket(t, open);
  if (i == std::string_view::npos) return std::string(t);
  // Text before the bracket and from its partner onwards is copied as it stands. For "(a+b):c" the
  // pair is at 0 and 4, so "a+b" is negated and "):c" follows; later brackets are not touched.
  std::string out(t.substr(0, open + 1));
  out += negate_top_level_terms(syn, t.substr(open + 1, i - open - 1));
  out += t.substr(i);
  return out;
}

std::string normalize_spaces(std::string_view text) {
  const std::string_view t = without_surrounding_blanks(text);
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    const char ch = t[i];
    if (is_quote(ch)) {
      const std::size_t e = quote_end(t, i);
      out.append(t.substr(i, e - i));
      i = e;
      continue;
    }
    if (ch != ' ') {
      out += ch;
      ++i;
      continue;
    }
    // A run of blanks between two characters (the text is trimmed).
    std::size_t j = i;
    while (j < t.size() && t[j] == ' ') ++j;
    const char before = out.empty() ? ' ' : out.back();
    // In range because t is trimmed: a run of blanks is followed by another character.
    const char after = t[j];
    bool keep = false;
    // The order of the cases matters, as ")" is also in normalize_set. "(a) + b" becomes "(a) +b":
    // the blank after ")" is kept and the one after "+" goes. Before a quote, the blank after ")"
    // goes too.
    if (before == ')' && !is_quote(after))
      keep = true;
    else if (is_quote(after))
      keep = !in(normalize_set, before);
    else
      keep = !in(normalize_set, before) && !in(normalize_set, after);
    if (keep) out += ' ';
    i = j;
  }
  return out;
}

std::string replace_spaces_with_plus(std::string_view text) {
  const std::string_view t = without_surrounding_blanks(text);
  std::string out;
  out.reserve(t.size() + t.size() / 2);
  std::int64_t open_calls = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const char ch = t[i];
    // Tested before the call count, so a bracket inside a quoted argument cannot open or close a
    // call.
    if (is_quote(ch)) {
      const std::size_t e = quote_end(t, i);
      out.append(t.substr(i, e - i));
      i = e;
      continue;
    }
    if (open_calls > 0) {
      // Inside a call every bracket counts, so a plain bracket within the
      // arguments cannot end the call early.
      if (ch == '(') ++open_calls;
      if (ch == ')') --open_calls;
      out += ch;
      ++i;
      continue;
    }
    // Only a bracket directly after a name character opens a call. "f(x y) z" gives "f(x y)+z",
    // while in "(a b)" the bracket merely groups and the result is "(a+b)".
    if (ch == '(' && i > 0 && is_name_char(t[i - 1])) {
      ++open_calls;
      out += ch;
      ++i;
      continue;
    }
    if (ch != ' ') {
      out += ch;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && t[j] == ' ') ++j;
    // No plus is added beside an operator already there, so "a + b" gives "a+b"; either way the
    // blanks themselves are dropped.
    if (!out.empty() && j < t.size() && !in(plus_before_set, out.back()) && !in(plus_after_set, t[j])) out += '+';
    i = j;
  }
  return out;
}

// Keeps the open brackets on a stack, each with its position from 1, and returns at the first
// error.
Bracketcheckresult check_brackets(std::string_view text) {
  Bracketcheckresult r;
  const std::string_view t = without_trailing_blanks(text);
  std::vector<Stackentry> stack;
  auto quoted = [](char c) { return concat({"\"", std::string_view(&c, 1), "\""}); };
  auto partner = [](char close) { return close == ')' ? '(' : close == ']' ? '[' : '{'; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char ch = t[i];
    const auto pos = static_cast<std::int32_t>(i + 1);
    if (ch == '(' || ch == '[' || ch == '{') {
      // Tested before the push, so a bracket is refused only when the full number allowed is
      // already open.
      if (static_cast<std::int32_t>(stack.size()) >= formula_max_open_brackets) {
        r.is_valid = false;
        r.message_text = "Stack overflow";
        r.error_position = pos;
        r.error_kind = bracket_overflow;
        return r;
      }
      stack.push_back({ch, pos});
    } else if (ch == ')' || ch == ']' || ch == '}') {
      if (stack.empty()) {
        r.is_valid = false;
        r.message_text = "Unexpected closing bracket " + quoted(ch) + " at position " + std::to_string(pos);
        r.error_position = pos;
        r.error_kind = bracket_unmatched_closing;
        return r;
      }
      const Stackentry top = stack.back();
      stack.pop_back();
      // A closing bracket must fit the latest one still open: "(a]" fails at position 3 and the
      // message also names the "(" at 1.
      if (top.bracket_char != partner(ch)) {
        r.is_valid = false;
        r.message_text = "Mismatched brackets: " + quoted(top.bracket_char) + " at position " +
                         std::to_string(top.bracket_position) + " closed by " + quoted(ch) + " at position " +
                         std::to_string(pos);
        r.error_position = pos;
        r.error_kind = bracket_mismatched;
        return r;
      }
    }
  }
  if (!stack.empty()) {
    r.is_valid = false;
    // Names the innermost bracket left open, not the first: "(a[b" reports "[" at position 3.
    r.message_text = "Unclosed bracket " + quoted(stack.back().bracket_char) + " at position " +
                     std::to_string(stack.back().bracket_position);
    r.error_position = stack.back().bracket_position;
    r.error_kind = bracket_unclosed;
  }
  return r;
}

}  // namespace tarvex
