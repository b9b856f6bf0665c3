// Multiplying out a formula (see expand_formula_module.hpp for the contract).
//
// The formula is cut into top-level pieces at its add and drop symbols (never
// inside brackets or quotes, nor after an operator or comma, where a sign
// belongs to the next factor). Each piece has its brackets checked and is
// then read by a small recursive-descent reader:
//
//   sum     := signs? product (signs product)*
//   product := factor (operator factor)*
//   factor  := signs? segment+
//   segment := "(" sum ["," tail] ")" | call | quoted | [...] | {...} | other text
//
// A factor that is one bracketed sum stands for that sum; any other factor is
// one term whose text is its segments (function calls with their argument
// blanks tidied; a bracketed sum next to other text is written out in place,
// so "(a+b)^2" reads "a+b^2", "^" being no operator). A product of two sums
// holds every pair, left terms outer. In a formula "-" removes a term, it
// does not negate it: a pair is removed when either of its terms is, and a
// "-" before a bracket removes every term inside ("-(a-b)" removes a and b).
// A run of sign characters drops when it holds the drop symbol. A comma
// inside a bracket (or at the top of a piece) starts a tail that is appended
// to every term of the sum before it.
//
// A piece that is exactly one dsum(...) or str(...) call has the two parts of
// its argument text (split at the first top-level "|" or "," for dsum, at
// the first top-level "," for str) expanded as formulas of their own; the
// "~" of a one-sided dsum model ("dsum(~ a + b | site)") is dropped.
//
// Reading depth is bounded by the bracket check (at most 1000 open brackets);
// every sum is held to formula_max_terms and all term text made by one call
// to formula_max_chars.
#include <string>
#include <utility>
#include <vector>

#include "expand_formula_module.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

struct Signed_term {
  bool drop = false;
  std::string text;
};
using Term_sum = std::vector<Signed_term>;

std::string join_terms(const Term_sum& terms, const Formula_syntax& syn) {
  std::string out;
  bool first = true;
  for (const Signed_term& t : terms) {
    if (without_surrounding_blanks(t.text).empty()) continue;
    if (!first) out += syn.add_ch;
    if (t.drop) out += syn.drop_ch;
    out += t.text;
    first = false;
  }
  return out;
}

// State shared by one expansion: the handler, the syntax and the budget.
class Expander {
 public:
  Expander(Error_handler& errh, const Formula_syntax& syn) : errh_(errh), syn_(syn) {}

  bool failed() const { return failed_; }
  const Formula_syntax& syntax() const { return syn_; }

  // A whole formula text: its pieces, each expanded, appended to `out`.
  void expand_text(std::string_view text, Term_sum& out, bool special_calls);

  bool allow_terms(std::size_t count) {
    if (static_cast<std::int64_t>(count) <= formula_max_terms) return true;
    limit_error("the expansion would have more than " + std::to_string(formula_max_terms) + " terms");
    return false;
  }
  bool charge(std::int64_t chars) {
    chars_made_ += chars;
    if (chars_made_ <= formula_max_chars) return true;
    limit_error("the expansion would make more than " + std::to_string(formula_max_chars) + " characters of terms");
    return false;
  }

 private:
  void expand_piece(std::string_view piece, Term_sum& out, bool special_calls);
  void expand_special(std::string_view core, bool drop, bool is_dsum, Term_sum& out);
  void invalid_formula(std::string_view detail) {
    eht_add_code(errh_, ehc_invalid_syntax, "Invalid formula: " + std::string(without_surrounding_blanks(piece_)) + ".");
    eht_add(errh_, "Error: " + std::string(detail) + ".", etype_continuation);
    failed_ = true;
  }
  void limit_error(const std::string& detail) {
    if (failed_) return;
    invalid_formula(detail);
  }

  Error_handler& errh_;
  const Formula_syntax& syn_;
  bool failed_ = false;
  std::int64_t chars_made_ = 0;
  std::string piece_;  // the piece being expanded, for messages
};

// The reader of one piece.
class Reader {
 public:
  Reader(Expander& ex, std::string_view s) : ex_(ex), syn_(ex.syntax()), s_(s) {}

  std::size_t position() const { return i_; }

  Term_sum read_sum(bool in_group) {
    Term_sum out;
    while (!ex_.failed()) {
      const bool drop = read_signs();
      if (i_ >= s_.size() || s_[i_] == ',' || (in_group && s_[i_] == ')')) break;
      const std::size_t before = i_;
      Term_sum p = read_product(in_group);
      if (ex_.failed()) break;
      if (!ex_.allow_terms(out.size() + p.size())) break;
      for (Signed_term& t : p) {
        t.drop = t.drop || drop;
        out.push_back(std::move(t));
      }
      if (i_ == before) ++i_;  // nothing readable here: step over it
    }
    return out;
  }

 private:
  bool is_sign(char c) const { return c == syn_.add_ch || c == syn_.drop_ch; }
  bool is_op(char c) const { return c != ' ' && syn_.operators.find(c) != std::string::npos; }

  // A run of sign characters and blanks; true when it drops.
  bool read_signs() {
    bool drop = false;
    while (i_ < s_.size() && (is_sign(s_[i_]) || s_[i_] == ' ')) {
      if (s_[i_] == syn_.drop_ch) drop = true;
      ++i_;
    }
    return drop;
  }

  Term_sum read_product(bool in_group) {
    Term_sum acc = read_factor(in_group);
    while (!ex_.failed()) {
      std::size_t j = i_;
      while (j < s_.size() && s_[j] == ' ') ++j;
      if (j >= s_.size() || !is_op(s_[j])) break;
      const char op = s_[j];
      i_ = j + 1;
      Term_sum rhs = read_factor(in_group);
      if (ex_.failed()) break;
      acc = multiply(acc, op, rhs);
    }
    return acc;
  }

  Term_sum multiply(const Term_sum& left, char op, const Term_sum& right) {
    if (left.empty() || right.empty()) return {};
    if (!ex_.allow_terms(left.size() * right.size())) return {};
    std::int64_t left_chars = 0, right_chars = 0;
    for (const auto& t : left) left_chars += static_cast<std::int64_t>(t.text.size());
    for (const auto& t : right) right_chars += static_cast<std::int64_t>(t.text.size());
    const auto nl = static_cast<std::int64_t>(left.size());
    const auto nr = static_cast<std::int64_t>(right.size());
    if (!ex_.charge(nr * left_chars + nl * right_chars + nl * nr)) return {};
    Term_sum out;
    out.reserve(left.size() * right.size());
    for (const auto& l : left) {
      for (const auto& r : right) {
        std::string text;
        text.reserve(l.text.size() + 1 + r.text.size());
        text += l.text;
        text += op;
        text += r.text;
        out.push_back({l.drop || r.drop, std::move(text)});
      }
    }
    return out;
  }

  Term_sum read_factor(bool in_group) {
    const bool drop = read_signs();
    bool first_is_group = false;
    Term_sum first_group;
    std::string text;  // every segment after a leading group, or all of them
    std::int32_t segments = 0;
    while (i_ < s_.size() && !ex_.failed()) {
      const char c = s_[i_];
      if (c == ',' || c == ' ' || is_op(c) || is_sign(c)) break;
      if (c == ')' && in_group) break;
      if (c == '(') {
        const std::size_t close = matching_bracket(s_, i_);
        if (close == std::string_view::npos) {
          text += s_.substr(i_);
          i_ = s_.size();
          ++segments;
          break;
        }
        ++i_;
        Term_sum g = read_sum(true);
        if (ex_.failed()) return {};
        if (i_ < close && s_[i_] == ',') append_tail(g, s_.substr(i_, close - i_));
        i_ = close + 1;
        if (segments == 0) {
          first_is_group = true;
          first_group = std::move(g);
        } else {
          const std::string joined = join_terms(g, syn_);
          if (!ex_.charge(static_cast<std::int64_t>(joined.size()))) return {};
          text += joined;
        }
        ++segments;
        continue;
      }
      std::size_t e = i_ + 1;
      if (is_quote(c)) {
        e = quote_end(s_, i_);
        text += s_.substr(i_, e - i_);
      } else if (c == '[' || c == '{') {
        const std::size_t close = matching_bracket(s_, i_);
        e = close == std::string_view::npos ? s_.size() : close + 1;
        text += s_.substr(i_, e - i_);
      } else if (is_name_char(c)) {
        std::size_t j = i_;
        while (j < s_.size() && is_name_char(s_[j])) ++j;
        const std::size_t close = j < s_.size() && s_[j] == '(' ? matching_bracket(s_, j) : std::string_view::npos;
        if (close != std::string_view::npos) {
          // A function call stays whole; only its argument blanks are tidied.
          text += s_.substr(i_, j - i_);
          text += '(';
          text += normalize_spaces(s_.substr(j + 1, close - j - 1));
          text += ')';
          e = close + 1;
        } else {
          text += s_.substr(i_, j - i_);
          e = j;
        }
      } else {
        text += c;
      }
      i_ = e;
      ++segments;
    }
    if (ex_.failed()) return {};
    Term_sum out;
    if (first_is_group && segments == 1) {
      out = std::move(first_group);
    } else {
      if (first_is_group) {
        const std::string joined = join_terms(first_group, syn_);
        if (!ex_.charge(static_cast<std::int64_t>(joined.size()))) return {};
        text.insert(0, joined);
      }
      if (!ex_.charge(static_cast<std::int64_t>(text.size()) + 1)) return {};
      out.push_back({false, std::move(text)});
    }
    if (drop)
      for (auto& t : out) t.drop = true;
    return out;
  }

 public:
  void append_tail(Term_sum& terms, std::string_view raw_tail) {
    const std::string tail = normalize_spaces(raw_tail);
    if (!ex_.charge(static_cast<std::int64_t>(tail.size() * terms.size()))) return;
    for (auto& t : terms) t.text += tail;
  }

 private:
  Expander& ex_;
  const Formula_syntax& syn_;
  std::string_view s_;
  std::size_t i_ = 0;
};

void Expander::expand_text(std::string_view text, Term_sum& out, bool special_calls) {
  const std::string_view t = without_surrounding_blanks(text);
  auto is_sign = [&](char c) { return c == syn_.add_ch || c == syn_.drop_ch; };
  auto is_op = [&](char c) { return c != ' ' && syn_.operators.find(c) != std::string::npos; };
  const std::string signs{syn_.add_ch, syn_.drop_ch};
  std::size_t start = 0;
  std::size_t i = 0;
  while (!failed_) {
    // Every search starts at the top level: a piece ends only there.
    i = find_top_level(t, signs, i);
    if (i == std::string_view::npos) break;
    if (i == start) {
      ++i;
      continue;
    }
    // A run of signs at the top: it starts a new piece unless it is a sign of
    // the next factor (after an operator or a comma), a blank before an
    // operator, or trailing.
    std::size_t j = i;
    bool signed_run = false;
    while (j < t.size() && (is_sign(t[j]) || t[j] == ' ')) {
      if (t[j] != ' ') signed_run = true;
      ++j;
    }
    const std::string_view before = without_trailing_blanks(t.substr(start, i - start));
    const bool splits = !before.empty() && !is_op(before.back()) && before.back() != ',' && j < t.size() &&
                        (signed_run || !is_op(t[j]));
    if (splits) {
      expand_piece(t.substr(start, i - start), out, special_calls);
      start = i;
    }
    i = j;
  }
  if (!failed_ && start < t.size()) expand_piece(t.substr(start), out, special_calls);
}

void Expander::expand_piece(std::string_view piece, Term_sum& out, bool special_calls) {
  Frame frame(errh_, "expand_formula_term");
  const std::string_view p = without_surrounding_blanks(piece);
  if (p.empty()) return;
  // The piece's own sign run, and what follows it. Messages show the piece
  // as the user counts it: a dropped piece with one "-", an added one bare.
  std::size_t k = 0;
  bool drop = false;
  while (k < p.size() && (p[k] == syn_.add_ch || p[k] == syn_.drop_ch || p[k] == ' ')) {
    if (p[k] == syn_.drop_ch) drop = true;
    ++k;
  }
  const std::string_view core = p.substr(k);
  piece_ = drop ? concat({std::string_view(&syn_.drop_ch, 1), core}) : std::string(core);
  const Bracketcheckresult check = check_brackets(piece_);
  if (!check.is_valid) {
    eht_add_code(errh_, ehc_invalid_syntax, "Invalid formula term: " + piece_ + ".");
    eht_add(errh_, "Error: " + check.message_text + ".", etype_continuation);
    failed_ = true;
    return;
  }
  if (special_calls) {
    if (core.size() >= 7 && core.starts_with("dsum(") && matching_bracket(core, 4) == core.size() - 1) {
      expand_special(core, drop, true, out);
      return;
    }
    if (core.size() >= 6 && core.starts_with("str(") && matching_bracket(core, 3) == core.size() - 1) {
      expand_special(core, drop, false, out);
      return;
    }
  }
  Reader reader(*this, p);
  Term_sum terms = reader.read_sum(false);
  if (failed_) return;
  if (reader.position() < p.size() && p[reader.position()] == ',')
    reader.append_tail(terms, p.substr(reader.position()));
  if (failed_ || !allow_terms(out.size() + terms.size())) return;
  for (auto& t : terms) out.push_back(std::move(t));
}

void Expander::expand_special(std::string_view core, bool drop, bool is_dsum, Term_sum& out) {
  const std::size_t name_length = is_dsum ? 4 : 3;
  const std::string_view inner = core.substr(name_length + 1, core.size() - name_length - 2);
  char sep = is_dsum ? '|' : ',';
  std::int64_t k = index_top_level(inner, sep);
  if (k == 0 && is_dsum) {
    sep = ',';
    k = index_top_level(inner, sep);
  }
  std::string text(core.substr(0, name_length + 1));
  if (k == 0) {
    if (is_dsum || is_host_flavour(syn_)) {
      invalid_formula(is_dsum ? "missing second component indsum term" : "missing comma in str term");
      return;
    }
    Term_sum whole;
    expand_text(inner, whole, true);
    if (failed_) return;
    text += join_terms(whole, syn_);
  } else {
    Term_sum first, second;
    std::string_view model = without_surrounding_blanks(inner.substr(0, static_cast<std::size_t>(k - 1)));
    // dsum's model may be written as a one-sided formula, "~ a + b".
    if (is_dsum && model.starts_with('~')) model.remove_prefix(1);
    expand_text(model, first, true);
    if (failed_) return;
    expand_text(inner.substr(static_cast<std::size_t>(k)), second, true);
    if (failed_) return;
    text += without_surrounding_blanks(join_terms(first, syn_));
    text += sep;
    text += without_surrounding_blanks(join_terms(second, syn_));
  }
  text += ')';
  if (!charge(static_cast<std::int64_t>(text.size())) || !allow_terms(out.size() + 1)) return;
  out.push_back({drop, std::move(text)});
}

// Host flavour: outside quoted text, an add symbol directly before a drop
// symbol and a digit or "." goes, so a dropped number reads as a negative
// number ("x+-1" gives "x-1", "x+-b" stays).
void restore_negative_numbers(std::string& text, const Formula_syntax& syn) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_quote(c)) {
      const std::size_t e = quote_end(text, i);
      out.append(text, i, e - i);
      i = e;
      continue;
    }
    const bool number_follows = i + 2 < text.size() && text[i + 1] == syn.drop_ch && starts_number(text[i + 2]);
    if (c != syn.add_ch || !number_follows) out += c;
    ++i;
  }
  text = std::move(out);
}

}  // namespace

void expand_formula(std::string& result, Error_handler& errh, const Communication& comm, std::string_view formula) {
  Frame frame(errh, "expand_formula");
  const Formula_syntax syn = formula_syntax(comm);
  std::string text(without_surrounding_blanks(formula));
  if (is_host_flavour(syn)) {
    text = replace_spaces_with_plus(text);
    replace_all(text, "  ", " ");
  }
  Expander ex(errh, syn);
  Term_sum terms;
  ex.expand_text(text, terms, true);
  if (ex.failed()) {
    result = std::string(formula_error_result);
    return;
  }
  result = join_terms(terms, syn);
  if (is_host_flavour(syn)) restore_negative_numbers(result, syn);
}

void expand_formula_term(std::string& result, Error_handler& errh, const Formula_syntax& syn, std::string_view piece) {
  Frame frame(errh, "expand_formula_term");
  Expander ex(errh, syn);
  Term_sum terms;
  ex.expand_text(piece, terms, false);
  if (ex.failed()) {
    result = std::string(formula_error_result);
    return;
  }
  result = join_terms(terms, syn);
}

}  // namespace tarvex
