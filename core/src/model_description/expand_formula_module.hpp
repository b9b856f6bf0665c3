// Multiplying out model formulas, and the character-level operations and
// signed term lists it is built from.
//
// expand_formula turns a formula text into a flat sum of signed terms: sums
// in round brackets are distributed over the interaction, factorial, nested
// and "|" operators, function calls stay whole as single factors, and the
// result is the terms joined by the flavour's add-term symbol, a dropped term
// written with a leading "-" ("a:b+-c" in the host flavour, "a.b -c" in the
// standalone one). A "-" removes a term rather than negating it: a "-" before
// a bracket removes every term inside, a product is removed when any of its
// factors is, and removing twice still removes ("(a-b):(c-d)" keeps only
// a:c). Terms keep their order (left factors outer, right factors inner) and
// are never merged or cancelled. In the host flavour a dropped number keeps
// the form of a negative number ("x - 1" gives "x-1"); the standardiser
// reads it back as a term of its own. Factorial and nested terms ("a*b",
// "a/b") are left for the formula standardiser to write out.
//
// The syntax characters travel in a Formula_syntax record made from the
// caller's Communication record; nothing here keeps state between calls.
// Texts may be of any length: nothing is cut. The expansion refuses to grow
// past fixed limits (terms in one sum, characters produced, open brackets),
// naming the limit in its message, so no formula can make it allocate
// without bound. Failures are messages on the handler with its terminate
// flag set, and the result is then "*** Error in formula ***".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error_handler_type.hpp"
#include "json/communication_type.hpp"

namespace tarvex {

inline constexpr std::string_view formula_error_result = "*** Error in formula ***";
// Most terms one expanded sum may hold.
inline constexpr std::int64_t formula_max_terms = 100000;
// Most characters of term text one expansion may produce.
inline constexpr std::int64_t formula_max_chars = 10000000;
// Most brackets that may be open at once.
inline constexpr std::int32_t formula_max_open_brackets = 1000;

// The syntax characters of one flavour: the first character of the
// Communication record's add-term, drop-term, interaction, factorial and
// nested symbols (a blank when the field is empty), and the four operators
// interaction, factorial, nested and "|".
struct Formula_syntax {
  char add_ch = ' ';
  char drop_ch = ' ';
  char interact_ch = ' ';
  char factorial_ch = ' ';
  char nested_ch = ' ';
  std::string operators;
};
Formula_syntax formula_syntax(const Communication& comm);
// The host flavour writes "+" between terms; the standalone flavour a blank.
inline bool is_host_flavour(const Formula_syntax& syn) { return syn.add_ch == '+'; }

// A list of signed term texts: term_texts.size() is the capacity, the first
// n_terms are in use. A term text is an optional leading add or drop symbol
// followed by the term.
struct Termlist {
  std::vector<std::string> term_texts;
  std::int32_t n_terms = 0;
};
// Releases the list and makes room for `capacity` blank texts.
void init_term_list(Termlist& list, std::int32_t capacity);
// Appends the text whole, doubling the capacity when the list is full.
void add_term(Termlist& list, std::string_view text);

struct Bracketmapentry {
  std::string placeholder;
  Termlist term_list;
  bool in_use = false;
};
// Placeholders and the sums they stand for; grows as entries are added.
struct Bracketmap {
  std::vector<Bracketmapentry> map_entries;
  std::int32_t n_entries = 0;
};
void add_to_bracket_map(Bracketmap& map, std::string_view placeholder, const Termlist& list);

// One term for every non-blank term of the list, each with a leading sign:
// ensure_signs keeps a sign and gives add_ch to a term without one;
// flip_signs swaps add_ch and drop_ch and gives drop_ch to a term without one.
Termlist ensure_signs(const Formula_syntax& syn, const Termlist& list);
Termlist flip_signs(const Formula_syntax& syn, const Termlist& list);

// One left-to-right pass: outside quoted text every complete match of the
// pattern within the content (trailing blanks are not content) is replaced.
// Matches do not overlap and replaced text is not scanned again. An empty
// pattern changes nothing. The result is the content, without trailing blanks.
void replace_all(std::string& text, std::string_view pattern, std::string_view replacement);

// Position (from 1) of the first `c` outside quoted text at round-bracket
// depth 0; 0 when there is none.
std::int64_t index_top_level(std::string_view text, char c);

// Flips the sign of every top-level term of a sum ("a+b-c" gives "-a-b+c"
// in the host flavour); a blank text gives add_ch.
std::string negate_top_level_terms(const Formula_syntax& syn, std::string_view text);
// Negates the sum inside the first round bracket ("(a+b):c" gives
// "(-a-b):c"), or the whole text when it has no bracket; an unmatched
// bracket leaves the text as it is.
std::string negate_first_term(const Formula_syntax& syn, std::string_view text);

// Blanks tidied outside quoted text: leading and trailing ones dropped, each
// inner run one blank or none (none next to ( ) * + , - / : = |, except that
// a run after ")" is kept before anything but a quote).
std::string normalize_spaces(std::string_view text);
// Blank-separated terms into explicit sums, outside function brackets and
// quoted text: "a b c" gives "a+b+c", "at(site, 1) b" gives "at(site, 1)+b".
std::string replace_spaces_with_plus(std::string_view text);

// ---- walking formula text ----
// Every formula routine reads quotes and brackets the same way: quoted text
// runs from a single or double quote to the next quote of the same kind and
// is never looked into; only round brackets make the depth of a top level.

bool is_quote(char c);
// End (exclusive) of the quoted stretch that opens at i; the text's end when
// the quote is never closed.
std::size_t quote_end(std::string_view text, std::size_t i);
// Letters, digits and the underscore: the characters of a function name.
bool is_name_char(char c);
// A digit or ".": after a drop symbol, the start of a negative number.
inline bool starts_number(char c) { return (c >= '0' && c <= '9') || c == '.'; }
// The bracket that closes the round, square or curly bracket opening at j
// (quoted text skipped); npos when it is never closed.
std::size_t matching_bracket(std::string_view text, std::size_t j);
// The first character of `chars` at or after `from` that stands outside
// quoted text and at round-bracket depth 0, counting depth from `from`;
// npos when there is none.
std::size_t find_top_level(std::string_view text, std::string_view chars, std::size_t from = 0);
// The parts of the text between its top-level occurrences of `c`, empty
// parts included.
std::vector<std::string> split_top_level(std::string_view text, char c);

// ---- bracket check ----

struct Stackentry {
  char bracket_char = ' ';
  std::int32_t bracket_position = 0;
};

inline constexpr std::string_view bracket_unmatched_closing = "unmatched_closing";
inline constexpr std::string_view bracket_mismatched = "mismatched";
inline constexpr std::string_view bracket_unclosed = "unclosed";
inline constexpr std::string_view bracket_overflow = "overflow";

struct Bracketcheckresult {
  bool is_valid = true;
  std::string message_text;
  std::int32_t error_position = -1;
  std::string error_kind;  // one of the four kinds above; empty when valid
};
// Round, square and curly brackets, checked without regard to quotes.
Bracketcheckresult check_brackets(std::string_view text);

// ---- expansion ----

// Frame "expand_formula". `result` receives the trimmed expansion of the
// whole formula, or "*** Error in formula ***" after a failure.
void expand_formula(std::string& result, Error_handler& errh, const Communication& comm, std::string_view formula);

// Frame "expand_formula_term". One piece of a formula (no special treatment
// of dsum and str) expanded on its own, in the same output form.
void expand_formula_term(std::string& result, Error_handler& errh, const Formula_syntax& syn, std::string_view piece);

}  // namespace tarvex
