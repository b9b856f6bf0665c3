// The character-level operations and term lists of the formula expander, in
// the host flavour unless a case says otherwise.
#include "model_description/expand_formula_module.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

// Tests the small text operations that formula expansion is built from, one group at a time: the
// symbols of each flavour, growing term lists, signs, replacement, bracket and quote walks, blank
// handling and bracket checking. The helpers here turn a flavour into its symbols and convert
// between term lists and plain string vectors, which keeps the expectations readable. Positions
// follow two conventions that must not be mixed: index_top_level and check_brackets count from 1,
// while the other walks count from 0 and return npos when nothing is found.
Formula_syntax syntax(bool standalone) {
  Communication c;
  ct_reset(c, standalone);
  return formula_syntax(c);
}

Termlist list_of(const std::vector<std::string>& texts) {
  Termlist l;
  // Room for one term only, so every longer list built here also goes through the growth in
  // add_term.
  init_term_list(l, 1);
  for (const auto& t : texts) add_term(l, t);
  return l;
}

std::vector<std::string> texts_of(const Termlist& l) {
  // Copies only the first n_terms entries, since the storage can be larger than the content: three
  // terms sit in four slots after doubling.
  return {l.term_texts.begin(), l.term_texts.begin() + l.n_terms};
}

TEST(FormulaSyntax, FromTheFlavours) {
  const Formula_syntax host = syntax(false), sa = syntax(true);
  // The braces join five single characters into one string, so a failure shows all the symbols at
  // once, in the order add, drop, interact, factorial, nested.
  EXPECT_EQ(std::string({host.add_ch, host.drop_ch, host.interact_ch, host.factorial_ch, host.nested_ch}), "+-:*/");
  EXPECT_EQ(host.operators, ":*/|");
  // The standalone flavour adds terms with a blank and interacts with "."; the drop, factorial and
  // nested symbols are the same in both.
  EXPECT_EQ(std::string({sa.add_ch, sa.drop_ch, sa.interact_ch, sa.factorial_ch, sa.nested_ch}), " -.*/");
  EXPECT_EQ(sa.operators, ".*/|");
  EXPECT_TRUE(is_host_flavour(host));
  EXPECT_FALSE(is_host_flavour(sa));
}

TEST(Termlist, GrowsByDoublingAndKeepsLongTexts) {
  Termlist l;
  init_term_list(l, 1);
  add_term(l, "a");
  EXPECT_EQ(l.term_texts.size(), 1u);
  add_term(l, "b");
  // Room goes 1, 2, 4: each add to a full list doubles it, so the third term leaves one slot free,
  // which the long text below then takes.
  EXPECT_EQ(l.term_texts.size(), 2u);
  add_term(l, "c");
  EXPECT_EQ(l.term_texts.size(), 4u);
  EXPECT_EQ(texts_of(l), (std::vector<std::string>{"a", "b", "c"}));
  // A text longer than any old fixed width is kept whole.
  const std::string long_text(300, 'x');
  add_term(l, long_text);
  EXPECT_EQ(l.term_texts[3], long_text);
  // A list without room still takes a term.
  Termlist empty;
  // This list never went through init_term_list, so add_term has to make the first slot itself.
  add_term(empty, "z");
  EXPECT_EQ(texts_of(empty), (std::vector<std::string>{"z"}));
}

TEST(Bracketmap, GrowsPastAThousandEntries) {
  Bracketmap map;
  const Termlist l = list_of({"+a"});
  // Makes the placeholders "_B0_" to "_B1000_", so the last of the 1001 entries is at index 1000.
  for (int k = 0; k < 1001; ++k) add_to_bracket_map(map, "_B" + std::to_string(k) + "_", l);
  EXPECT_EQ(map.n_entries, 1001);
  EXPECT_EQ(map.map_entries[1000].placeholder, "_B1000_");
  EXPECT_TRUE(map.map_entries[1000].in_use);
  EXPECT_EQ(texts_of(map.map_entries[1000].term_list), (std::vector<std::string>{"+a"}));
}

TEST(Signs, FlipAndEnsure) {
  const Formula_syntax host = syntax(false), sa = syntax(true);
  // Covers each kind of entry: added, dropped, unsigned and blank. An unsigned term counts as
  // added, so flipping "c" gives "-c", and the blank entry is left out of both results.
  const Termlist l = list_of({"+a", "-b", "c", "  "});
  EXPECT_EQ(texts_of(flip_signs(host, l)), (std::vector<std::string>{"-a", "+b", "-c"}));
  EXPECT_EQ(texts_of(ensure_signs(host, l)), (std::vector<std::string>{"+a", "-b", "+c"}));
  const Termlist s = list_of({"-b", "c"});
  // The add symbol is a blank in this flavour, so the sign put before "c" is a leading blank and
  // must not be trimmed away.
  EXPECT_EQ(texts_of(ensure_signs(sa, s)), (std::vector<std::string>{"-b", " c"}));
  EXPECT_EQ(texts_of(flip_signs(sa, s)), (std::vector<std::string>{" b", "-c"}));
}

TEST(ReplaceAll, Cases) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  };
  // Each row gives text, pattern, replacement and result. In "a   b" the first two of three blanks
  // become one and the scan moves on, so two remain. Trailing blanks are removed before matching,
  // so "b " is not found in "a+b   " and the result is "a+b".
  const std::vector<Case> cases = {
      {"'a+ b'+ c", "+ ", "+", "'a+ b'+c"},        // quoted text is never changed
      {"a   b", "  ", " ", "a  b"},                // one pass, no overlap, no rescan
      {"a+-b+-c", "+-", "-", "a-b-c"},
      {"a,b", ",", "", "ab"},                      // empty replacement deletes
      {"a+b", "", "x", "a+b"},                     // empty pattern changes nothing
      {"     ", "a", "b", ""},
      {"a+b   ", "b ", "c", "a+b"},               // trailing blanks are not content
      {"ab", "b", "bbbbbbbb", "abbbbbbbb"},        // growth is kept, not cut
      {"\"x:y\":z", ":", ".", "\"x:y\".z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t = c.text;
    replace_all(t, c.pattern, c.replacement);
    EXPECT_EQ(t, c.expected);
  }
}

TEST(IndexTopLevel, OutsideBracketsAndQuotes) {
  // Counting from 1, the comma inside the brackets is at 4 and is passed over; the one at 7 is the
  // answer. A result of 0 means not found.
  EXPECT_EQ(index_top_level("f(a,b),c", ','), 7);
  EXPECT_EQ(index_top_level("'a,b',c", ','), 6);
  EXPECT_EQ(index_top_level("a|b", '|'), 2);
  EXPECT_EQ(index_top_level("(a|b)", '|'), 0);
  EXPECT_EQ(index_top_level("", ','), 0);
}

// The shared walks: quoted text is never looked into, only round brackets
// make depth, and an unclosed quote or bracket runs to the end.
TEST(FormulaWalks, BracketsSearchesAndSplits) {
  EXPECT_EQ(matching_bracket("f(a,(b))", 1), 7u);
  // The ")" at 3 is quoted and does not close the bracket, so the match is the last character, at
  // 6.
  EXPECT_EQ(matching_bracket("(a')'b)", 0), 6u);
  EXPECT_EQ(matching_bracket("[1,[2]]x", 0), 6u);
  EXPECT_EQ(matching_bracket("(a", 0), std::string_view::npos);
  // The result is the position just after the closing quote. In the next line the quote never
  // closes, so the result is the length of the text, 4.
  EXPECT_EQ(quote_end("'a+b'c", 0), 5u);
  EXPECT_EQ(quote_end("\"a'b", 0), 4u);
  EXPECT_EQ(find_top_level("a:(b+c)+'d+e'-f", "+-"), 7u);
  // The third argument is where the search starts, but the result still counts from the beginning
  // of the text. Starting at the quote at 8, the walk jumps over 'd+e' and finds the "-" at 13.
  EXPECT_EQ(find_top_level("a:(b+c)+'d+e'-f", "+-", 8), 13u);
  EXPECT_EQ(find_top_level("a+b+c", "+", 2), 3u);
  EXPECT_EQ(find_top_level("(a+b)", "+"), std::string_view::npos);
  EXPECT_EQ(split_top_level("a*f(b*c)*'d*e'", '*'), (std::vector<std::string>{"a", "f(b*c)", "'d*e'"}));
  // Empty pieces are kept, so three separators always give four pieces, including the ones before
  // the first and after the last.
  EXPECT_EQ(split_top_level("+a++", '+'), (std::vector<std::string>{"", "a", "", ""}));
  EXPECT_EQ(split_top_level("", '+'), (std::vector<std::string>{""}));
  EXPECT_TRUE(is_name_char('_'));
  EXPECT_FALSE(is_name_char('.'));
}

TEST(Negation, TopLevelAndFirstBracket) {
  const Formula_syntax host = syntax(false), sa = syntax(true);
  // The unsigned first term gains a "-", and each later top-level sign is swapped: +b becomes -b
  // and -c becomes +c.
  EXPECT_EQ(negate_top_level_terms(host, "a+b-c"), "-a-b+c");
  // Only the sign before the call changes; the "-" between its arguments belongs to the call and
  // stays.
  EXPECT_EQ(negate_top_level_terms(host, "-a+f(b-c)"), "+a-f(b-c)");
  EXPECT_EQ(negate_top_level_terms(host, "+a"), "-a");
  EXPECT_EQ(negate_top_level_terms(host, "  "), "+");
  EXPECT_EQ(negate_top_level_terms(host, "'a+b'+c"), "-'a+b'-c");
  EXPECT_EQ(negate_top_level_terms(sa, "a b"), "-a-b");
  // Only the inside of the first bracket is negated and ":c" is left alone. Without a bracket the
  // whole text is negated, and with an unclosed one it comes back unchanged.
  EXPECT_EQ(negate_first_term(host, "(a+b):c"), "(-a-b):c");
  EXPECT_EQ(negate_first_term(host, "a+b"), "-a-b");
  EXPECT_EQ(negate_first_term(host, "(a+b"), "(a+b");
}

TEST(NormalizeSpaces, Cases) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Blanks next to operators, commas and inside brackets go, but one between two terms must stay,
  // since it is the add symbol of the standalone flavour: "a   b" becomes "a b".
  const std::vector<Case> cases = {
      {"ar1 ( row )", "ar1(row)"},
      {"a + b", "a+b"},
      {"f(x) g", "f(x) g"},
      {"      ", ""},
      {"  site ,  1  ", "site,1"},
      {"a   b", "a b"},
      {"x 'a  b'", "x 'a  b'"},   // a run before a quote stays unless after a set character
      {"x= 'a  b'", "x='a  b'"},
      {"f(x) + g", "f(x) +g"},    // after ")" a run is kept before anything but a quote
      {"f(x) 'q'", "f(x)'q'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_spaces(c.text), c.expected);
  }
}

TEST(ReplaceSpacesWithPlus, Cases) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A blank becomes "+" only where it separates two terms: "a b" gives "a+b", but in "a: b" it is
  // just dropped. Blanks in a call stay as written, as in "at(site, 1)", while those in a plain
  // bracket are converted.
  const std::vector<Case> cases = {
      {"a b c", "a+b+c"},
      {"a + b", "a+b"},
      {"a: b", "a:b"},
      {"at(site, 1) b", "at(site, 1)+b"},
      {"  a  ", "a"},
      {"(a b) c", "(a+b)+c"},
      {"f((a) b) c", "f((a) b)+c"},  // a plain bracket inside a call does not end it
      {"'a b' c", "'a b'+c"},
      {"a - b", "a-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replace_spaces_with_plus(c.text), c.expected);
  }
}

TEST(CheckBrackets, KindsAndPositions) {
  struct Case {
    const char* text;
    bool valid;
    const char* kind;
    // Counts from 1, with -1 for valid text. An unclosed bracket is reported where it opens, a
    // mismatch where it is closed: for "(a]" that is 3.
    std::int32_t position;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a:(b+[c]){d}", true, "", -1, ""},
      {"a:(b", false, "unclosed", 3, "Unclosed bracket \"(\" at position 3"},
      {"a)", false, "unmatched_closing", 2, "Unexpected closing bracket \")\" at position 2"},
      {"(a]", false, "mismatched", 3, "Mismatched brackets: \"(\" at position 1 closed by \"]\" at position 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Bracketcheckresult r = check_brackets(c.text);
    EXPECT_EQ(r.is_valid, c.valid);
    EXPECT_EQ(r.error_kind, c.kind);
    EXPECT_EQ(r.error_position, c.position);
    EXPECT_EQ(r.message_text, c.message);
  }
  // The record of open brackets is bounded, so the 1001st one is refused and its own position is
  // reported.
  const Bracketcheckresult deep = check_brackets(std::string(1001, '('));
  EXPECT_FALSE(deep.is_valid);
  EXPECT_EQ(deep.error_kind, "overflow");
  EXPECT_EQ(deep.error_position, 1001);
  EXPECT_EQ(deep.message_text, "Stack overflow");
}

}  // namespace
}  // namespace tarvex
