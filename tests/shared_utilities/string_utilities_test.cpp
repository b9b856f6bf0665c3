// Text operations: justification, classification, searching and words,
// editing in place (length kept), white space (ASCII only, so UTF-8 text is
// never touched), numbers read from text with error flags (texts longer than
// their field refused), ordinals, C buffers and descriptor widths.
#include "string_utilities.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using namespace std::string_literals;
using i64 = std::int64_t;

// ---- case, justification and classification ----

TEST(StringCase, AsciiLettersOnly) {
  std::string t = "abc Z1 \xC3\xA9";  // a UTF-8 e-acute stays as it is
  // Conversion works in place and byte by byte on A to Z and a to z. The two bytes of the accented
  // letter lie outside those ranges and pass through both calls unchanged.
  to_upper_case(t);
  EXPECT_EQ(t, "ABC Z1 \xC3\xA9");
  to_lower_case(t);
  EXPECT_EQ(t, "abc z1 \xC3\xA9");
}

TEST(StringJustify, CodesOneToThreeAndOthers) {
  EXPECT_EQ(justify_string("ab", 5, 1), "ab   ");
  EXPECT_EQ(justify_string("ab", 5, 2), "   ab");
  // Three spare blanks cannot be halved, so one goes in front and two behind.
  EXPECT_EQ(justify_string("ab", 5, 3), " ab  ");
  // An unknown code returns the text without any padding, so the result can be shorter than the
  // width.
  EXPECT_EQ(justify_string("ab", 5, 7), "ab");
  EXPECT_EQ(justify_string("  ab  ", 5), "ab   ");  // left-adjusted first; default code 1
  // Text longer than the width comes back whole, never cut; callers with a fixed field must allow
  // for that.
  EXPECT_EQ(justify_string("abcdef", 3, 2), "abcdef");
}

TEST(StringJustify, CodeNames) {
  EXPECT_EQ(su_justify_int_2_string(2), "su_justify_right (2)");
  EXPECT_EQ(su_justify_int_2_string(2, false), "su_justify_right");
  EXPECT_EQ(su_justify_int_2_string(9), "<UNKNOWN> (9)");
  // Trailing blanks in the name are ignored, but case is not: the upper-case form below maps to
  // the unknown code.
  EXPECT_EQ(su_justify_string_2_int("su_justify_center  "), su_justify_center);
  EXPECT_EQ(su_justify_string_2_int("SU_JUSTIFY_LEFT"), su_justify_unknown);
}

TEST(StringClassify, Characters) {
  EXPECT_TRUE(is_letter('q'));
  EXPECT_FALSE(is_letter('_'));
  // The second argument lists extra characters to accept as letters.
  EXPECT_TRUE(is_letter('_', "_."));
  EXPECT_TRUE(is_number('7'));
  EXPECT_FALSE(is_number('.'));
  EXPECT_TRUE(is_number('.', true));
  EXPECT_TRUE(is_speech_mark('"'));
  EXPECT_TRUE(is_bracket('}'));
  // The flag picks the side: true accepts opening brackets, false closing ones. Without it, either
  // kind counts.
  EXPECT_TRUE(is_bracket('[', true));
  EXPECT_FALSE(is_bracket('[', false));
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(is_whitespace(c)) << int(c);
  // Bytes 133 and 160 occur inside UTF-8 characters: never white space.
  EXPECT_FALSE(is_whitespace(static_cast<char>(133)));
  // Byte 160 ends the UTF-8 form of an a-grave and 133 that of an A-ring, so treating them as
  // blanks would cut such letters in two. Where char is signed, these values are negative, so the
  // check must hold for negative arguments as well.
  EXPECT_FALSE(is_whitespace(static_cast<char>(160)));
}

TEST(StringClassify, Texts) {
  EXPECT_TRUE(is_quoted("'abc\"  "));  // the two quotes need not match
  // One character cannot serve as both the opening and the closing quote.
  EXPECT_FALSE(is_quoted("'"));
  EXPECT_FALSE(is_quoted(" 'a'"));  // the opening quote must be in position 1
  EXPECT_TRUE(contains_characters("a b", " "));
  EXPECT_FALSE(contains_characters("ab  ", " "));  // trailing blanks do not count
  EXPECT_TRUE(ends_with("file.csv  ", ".csv "));
  // Trailing blanks are dropped from both arguments, which turns a blank ending into an empty one,
  // and every text ends with that.
  EXPECT_TRUE(ends_with("abc", "  "));
  EXPECT_FALSE(ends_with("csv", ".csv"));
}

// ---- searching and words ----

TEST(StringSearch, IndexFromPosAndSeparators) {
  // The result counts from the start of the whole text, not from the starting position: the search
  // from 2 finds the second "abc" at 4. A start outside the text, such as 0 or 7 here, gives 0.
  EXPECT_EQ(index_from_pos("abcabc", 2, "abc"), 4);
  EXPECT_EQ(index_from_pos("abcabc", 0, "abc"), 0);
  EXPECT_EQ(index_from_pos("abcabc", 7, "abc"), 0);
  // The text is a, backslash, comma, b, comma, c. The comma at 3 follows the escape character and
  // is passed over, so the one at 5 is found. When all separators are escaped, as in the last
  // line, the result is 0.
  EXPECT_EQ(index_sep("a\\,b,c", ",", std::nullopt, '\\'), 5);
  EXPECT_EQ(index_sep("a;b,c", std::nullopt, ",;"), 2);
  EXPECT_EQ(index_sep("abc"), 0);
  EXPECT_EQ(index_sep("\\,\\,", ",", std::nullopt, '\\'), 0);
}

TEST(StringSearch, Words) {
  EXPECT_EQ(next_word("abc def"), "abc");
  EXPECT_EQ(next_word("abc"), "abc");
  EXPECT_EQ(length_next_word("abc,def", ','), 3);
  EXPECT_EQ(split_string("a.b.c", '.'), "a");
  // The flag splits at the last separator and returns what follows it, instead of what precedes
  // the first one.
  EXPECT_EQ(split_string("a.b.c", '.', true), "c");
  EXPECT_EQ(split_string("abc.", '.', true), "");
  // Without a separator the two directions differ: from the back nothing follows, so the result is
  // empty, while the forward split returns the whole text.
  EXPECT_EQ(split_string("abc", '.', true), "");
  EXPECT_EQ(split_string("abc", '.'), "abc");
}

TEST(StringSearch, PosSecondWord) {
  EXPECT_EQ(pos_second_word("abc def"), 5);
  EXPECT_EQ(pos_second_word("  abc   def  "), 9);
  EXPECT_EQ(pos_second_word("abc   "), 0);
  // A run of separators counts as one, so the second word starts at 4 and no empty word is seen
  // between the commas.
  EXPECT_EQ(pos_second_word("a,,b", ","), 4);
  EXPECT_EQ(pos_second_word("a,,b", ""), 0);  // empty separator: a blank
  // With the last argument false, leading blanks are not skipped: they end an empty first word,
  // and "abc" at 3 counts as the second.
  EXPECT_EQ(pos_second_word("  abc def", std::nullopt, 1, false), 3);
  // Position 6 lies inside "def", so its remainder "ef" is taken as the first word and "ghi" at 9
  // as the second.
  EXPECT_EQ(pos_second_word("abc def ghi", std::nullopt, 6), 9);
  EXPECT_EQ(pos_second_word("abc", std::nullopt, 10), 0);
}

TEST(StringSearch, FunctionArguments) {
  // The result is the position just after the opening bracket, here 4 + 1. It is 0 when no name
  // precedes the bracket or when the closing bracket is absent; trailing blanks after the closing
  // one are allowed.
  EXPECT_EQ(start_of_fun_args("fun(a,b)  "), 5);
  EXPECT_EQ(start_of_fun_args("(a)"), 0);
  EXPECT_EQ(start_of_fun_args("fun(a"), 0);
  EXPECT_EQ(start_of_fun_args("f[a]", '[', ']'), 3);
}

TEST(StringSearch, IndexFirstNonSpace) {
  EXPECT_EQ(index_first_non_space("   x"), 4);
  EXPECT_EQ(index_first_non_space("    "), 0);
  bool none = false;
  // Passing the flag changes the result for a blank range: the position where the search began is
  // returned instead of 0, and the flag alone reports that nothing was found.
  EXPECT_EQ(index_first_non_space("    ", std::nullopt, std::nullopt, &none), 1);
  EXPECT_TRUE(none);
  EXPECT_EQ(index_first_non_space("   x", 2, 3, &none), 2);  // x lies beyond the limit
  EXPECT_TRUE(none);
  EXPECT_EQ(index_first_non_space("a  x", 2, std::nullopt, &none), 4);
  // The flag was still true from the call before, so a successful search has to reset it.
  EXPECT_FALSE(none);
}

TEST(StringSearch, NumberOfOccurences) {
  EXPECT_EQ(number_of_occurences("banana", 'a'), 3);
  EXPECT_EQ(number_of_occurences("a b c  ", ' '), 3);  // two inside, one for the trailing run
  EXPECT_EQ(number_of_occurences("a b", ' '), 1);
  // An all-blank text has no word for its blanks to follow, so the trailing run is not counted
  // either.
  EXPECT_EQ(number_of_occurences("   ", ' '), 0);
}

// ---- editing ----

TEST(StringEdit, ReplaceString) {
  EXPECT_EQ(replace_string("aXbXc", "X", "--"), "a--b--c");
  EXPECT_EQ(replace_string("aXbXc", "X", "X"), "aXbXc");
  // The first two letters become "b" and the search resumes after them, where a single "a" is too
  // short to match.
  EXPECT_EQ(replace_string("aaa", "aa", "b"), "ba");  // left to right, no overlaps
  EXPECT_EQ(replace_string("abc", "abcd", "x"), "abc");
  // An empty pattern would match without moving on: the text comes back as it is.
  EXPECT_EQ(replace_string("abc", "", "x"), "abc");
}

TEST(StringEdit, ReplaceCharAndUnquote) {
  std::string t = "a.b;c";
  replace_char(t, ".;", '_');
  EXPECT_EQ(t, "a_b_c");
  t = "a b";
  replace_char(t, "   ", ' ');  // the set equals the character: nothing
  EXPECT_EQ(t, "a b");

  struct Case {
    std::string text, expected;
  } const cases[] = {
      {"  'abc'", "  abc  "},
      {"\"x y\"  ", "x y    "},
      {"  '  ", "     "},          // a lone quote becomes a blank
      {"'abc\"", "'abc\""},       // different quotes: unchanged
      {"abc'", "abc'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string s = c.text;
    // The text between the quotes moves one place left over the opening quote, and two blanks at
    // the end make up the length: in the first case "abc" goes from position 4 to 3 while the text
    // stays 7 characters long.
    unquote_string(s);
    EXPECT_EQ(s, c.expected);
  }
}

TEST(StringEdit, ConcatenateWords) {
  // The separator is added only when both parts hold something other than blanks. The first part
  // is joined as stored, so its trailing blank ends up before the dash.
  EXPECT_EQ(concatenate_words("ab ", "cd", "-"), "ab -cd");
  EXPECT_EQ(concatenate_words("  ", "cd", "-"), "cd");
  EXPECT_EQ(concatenate_words("ab", "", "-"), "ab");
  EXPECT_EQ(concatenate_words(" ", "", "-"), "");
}

TEST(StringEdit, CompressWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    bool to_blank;
    std::string expected;
  } const cases[] = {
      {"runs to one blank", "  a \t\t b  c", true, "a b c      "},  // length 11 kept
      {"run keeps its first character", "a\t \tb", false, "a\tb  "},
      {"leading tab survives as a blank", "\t  a  ", true, " a    "},
      {"all blank", "    ", true, "    "},
      {"UTF-8 bytes 133 and 160 untouched", "\xC3\x85sa  voil\xC3\xA0 x", true, "\xC3\x85sa voil\xC3\xA0 x "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.text;
    // Text moves left in place and blanks fill the end, so the length never changes. A leading run
    // that starts with a blank vanishes, whereas one that starts with a tab leaves one blank.
    // Without to_blank, the run "tab, blank, tab" shrinks to its first tab.
    compress_white_space(s, c.to_blank);
    EXPECT_EQ(s, c.expected);
  }
  EXPECT_EQ(len_trim_whitespace("ab \t\n"), 2);
  // Lengths are counted in bytes: four letters plus the two bytes of the last character make 6,
  // and the final byte 160 is not trimmed as white space.
  EXPECT_EQ(len_trim_whitespace("voil\xC3\xA0"), 6);
}

TEST(StringEdit, BlankOutComments) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string_view> set;
    std::optional<char> escape;
    std::string expected;
  } const cases[] = {
      {"no set", "a # b", std::nullopt, std::nullopt, "a # b"},
      {"tail blanked", "a # b", "#!", std::nullopt, "a    "},
      {"escaped one skipped", "a \\# b # c", "#", '\\', "a \\# b    "},
      {"only escaped ones", "a \\# b", "#", '\\', "a \\# b"},
      {"first position", "# a", "#", '\\', "   "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.text;
    // Everything from the first unescaped comment character to the end turns into blanks, so the
    // length is kept. In "a \# b # c" the first mark is protected by the escape and stays,
    // backslash included. A mark in first position has no character before it that could escape
    // it.
    blank_out_comments(s, c.set, c.escape);
    EXPECT_EQ(s, c.expected);
  }
}

TEST(StringEdit, StandardiseJsonText) {
  EXPECT_EQ(standardise_jstr("{\n    \"x\": 1\n}"), "{\"x\": 1}");
  EXPECT_EQ(standardise_jstr("a\\n   b"), "ab");     // an escaped break as two characters
  EXPECT_EQ(standardise_jstr("a\n\n  b"), "a\n  b");  // the character after a break is kept
  // Just line breaks are removed; an escaped tab stays as its two characters, and trailing blanks
  // are dropped.
  EXPECT_EQ(standardise_jstr("a\\tb  "), "a\\tb");
}

TEST(StringEdit, SquashCharacterArray) {
  Error_handler errh;
  const Array1<std::string> a = Array1<std::string>::from({"ab ", "c  "});
  EXPECT_EQ(squash_character_array(errh, a, std::nullopt, std::nullopt, ","), "ab,c,");
  EXPECT_EQ(squash_character_array(errh, a, std::nullopt, false, ","), "ab ,c  ,");
  // By default the elements are trimmed and a NUL follows each one, the last included. The s
  // suffix is needed on the expected text, since a plain literal would end at its first NUL when
  // made into a string.
  EXPECT_EQ(squash_character_array(errh, a), "ab\0c\0"s);
  EXPECT_EQ(squash_character_array(errh, a, 1, true, ","), "ab,");
  EXPECT_EQ(squash_character_array(errh, a, 5, true, ","), "ab,c,");  // never past the array
  EXPECT_EQ(errh.count, 0);
  // The call stack kept by the error handler must be back at 0 after all the calls, so each entry
  // made on it has been taken off again.
  EXPECT_EQ(errh.stack.count, 0);
}

// ---- numbers from text ----

struct Int_case {
  const char* name;
  std::string text;
  bool allow_real;
  // In every row that expects an error the expected value is 0, so a failed read overwrites the
  // caller's variable instead of leaving it alone.
  bool error;
  i64 value;
};

TEST(StringNumbers, IntegerReads) {
  // The field holds 16 characters after surrounding blanks are dropped, and a sign uses one of
  // them. For whole reals the limits are lopsided: -2^63 is the lowest 8-byte integer and is
  // accepted, while 2^63 is one above the highest and is refused.
  const Int_case cases[] = {
      {"plain", "42", false, false, 42},
      {"inner blank ignored", "4 2", false, false, 42},
      {"blanks around", "   -17  ", false, false, -17},
      {"lone minus", "-", false, true, 0},
      {"lone minus after blanks", "  -", false, true, 0},
      {"lone point", ".", true, true, 0},
      {"blank", "   ", false, true, 0},
      {"empty", "", false, true, 0},
      {"real text", "2.0", false, true, 0},
      {"integral real allowed", "2.0", true, false, 2},
      {"exponent allowed", "1.5E1", true, false, 15},
      {"fraction refused", "2.5", true, true, 0},
      // Whole reals beyond the 4-byte range read into the 8-byte integer.
      {"real beyond 4 bytes", "3000000000.0", true, false, 3000000000},
      {"negative real beyond 4 bytes", "-3.0E9", true, false, -3000000000},
      {"real near the 8-byte limit", "9.2E18", true, false, 9200000000000000000},
      {"lowest 8-byte integer as a real", "-9.223372036854775808E18", true, false,
       std::numeric_limits<i64>::min()},
      {"real at 2^63 refused", "9.223372036854775808E18", true, true, 0},
      {"infinity refused", "Infinity", true, true, 0},
      {"fraction beyond 4 bytes refused", "3000000000.5", true, true, 0},
      {"exponent without point is no integer", "1e5", false, true, 0},
      {"letters", "12a", false, true, 0},
      {"sixteen digits", "  1234567890123456  ", false, false, 1234567890123456},
      // Cut to the field this would read as 1234567890123456: refused instead.
      {"seventeen digits", "12345678901234567", false, true, 0},
      {"seventeen characters with a sign", "-1234567890123456", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value starts at -99 and the flag at the opposite of what is expected, so a call that
    // fails to set either one is noticed.
    i64 v = -99;
    bool e = !c.error;
    to_value_integer_i8b(c.text, v, c.allow_real, &e);
    EXPECT_EQ(e, c.error);
    EXPECT_EQ(v, c.value);
  }
  EXPECT_TRUE(is_integer(" 12 "));
  EXPECT_FALSE(is_integer("1e5"));
}

TEST(StringNumbers, FourByteIntegerRange) {
  std::int32_t v = 1;
  bool e = false;
  to_value_integer_i4b("2147483648", v, std::nullopt, &e);
  EXPECT_TRUE(e);
  EXPECT_EQ(v, 0);
  to_value_integer_i4b("-2147483648", v, std::nullopt, &e);
  EXPECT_FALSE(e);
  // The lowest value is written as a difference because 2147483648 on its own does not fit a
  // 4-byte int literal.
  EXPECT_EQ(v, -2147483647 - 1);
  to_value_integer_i4b("3.0", v, true, &e);
  EXPECT_FALSE(e);
  EXPECT_EQ(v, 3);
  // Whole reals must also fit the 4-byte range: 3000000000.0, which the 8-byte read accepts, is an
  // error here and gives 0.
  to_value_integer_i4b("3000000000.0", v, true, &e);
  EXPECT_TRUE(e);
  EXPECT_EQ(v, 0);
  to_value_integer_i4b("-2147483648.0", v, true, &e);
  EXPECT_FALSE(e);
  EXPECT_EQ(v, -2147483647 - 1);
}

TEST(StringNumbers, RealReads) {
  double v = -1.0;
  bool e = true;
  // D is accepted as an exponent letter, so this reads as 1.5 times 100.
  to_value_real_wp("1.5D2", v, &e);
  EXPECT_FALSE(e);
  EXPECT_EQ(v, 150.0);
  to_value_real_wp(" -0.25 ", v, &e);
  EXPECT_EQ(v, -0.25);
  to_value_real_wp("7", v, &e);  // no point: read as an integer
  EXPECT_FALSE(e);
  EXPECT_EQ(v, 7.0);

  // With no flag to report through, unreadable text yields NaN. Blank text and a lone sign do not
  // follow this rule and give 0, so callers without a flag cannot tell those from a real zero.
  to_value_real_wp("abc", v);
  EXPECT_TRUE(std::isnan(v));
  to_value_real_wp("", v, &e);
  EXPECT_TRUE(e);
  EXPECT_EQ(v, 0.0);
  to_value_real_wp("+", v);  // a lone sign: 0 even without a flag
  EXPECT_EQ(v, 0.0);
  to_value_real_wp("1e5", v, &e);  // an exponent needs a point
  EXPECT_TRUE(e);

  // 33 characters: cut to the 32-character field it would read as 10.
  const std::string long_text = "1." + std::string(27, '0') + "E+10";
  ASSERT_EQ(long_text.size(), 33u);
  to_value_real_wp(long_text, v, &e);
  EXPECT_TRUE(e);
  to_value_real_wp(long_text, v);
  EXPECT_TRUE(std::isnan(v));
  // This one is 2 + 26 + 4 = 32 characters long and just fits the field. The three blanks on each
  // side do not count towards the limit.
  const std::string fits = "1." + std::string(26, '0') + "E+10";
  to_value_real_wp("   " + fits + "   ", v, &e);
  EXPECT_FALSE(e);
  EXPECT_EQ(v, 1e10);

  EXPECT_TRUE(is_numeric("1.5"));
  EXPECT_FALSE(is_numeric("x"));
}

TEST(StringNumbers, SliceOffLeadingInteger) {
  // The last field is the number of characters consumed, sign included, so "-5x" uses 2 and the
  // caller can go on at "x". Leading blanks are not skipped: the number must begin at the first
  // character, otherwise value and count are both 0.
  struct Case {
    std::string text;
    bool error;
    i64 value, used;
  } const cases[] = {
      {"-5x", false, -5, 2}, {"123", false, 123, 3}, {"+", true, 0, 0},
      {"  5", true, 0, 0},   {"", true, 0, 0},       {"x1", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    i64 v = 9, used = 9;
    bool e = !c.error;
    slice_off_value_integer_i8b(c.text, v, used, &e);
    EXPECT_EQ(e, c.error);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(used, c.used);
  }
  std::int32_t v4 = 0;
  i64 used = 0;
  bool e = true;
  // Reading stops at the first character that is not a digit, so what follows the number is no
  // error.
  slice_off_value_integer_i4b("77 apples", v4, used, &e);
  EXPECT_FALSE(e);
  EXPECT_EQ(v4, 77);
  EXPECT_EQ(used, 2);
}

TEST(StringNumbers, ConvertToSimplest) {
  i64 iv = 0, kind = 0;
  double rv = 0.0;
  std::string tv;
  convert_to_simplest("12", iv, rv, tv, kind);
  EXPECT_EQ(kind, su_simplest_integer);
  EXPECT_EQ(iv, 12);
  // Integer is tried first, then real, then text. "2.0" stays a real unless the last argument
  // allows whole reals to become integers, as the next call does.
  convert_to_simplest("2.0", iv, rv, tv, kind);
  EXPECT_EQ(kind, su_simplest_real);
  EXPECT_EQ(rv, 2.0);
  convert_to_simplest("3.0", iv, rv, tv, kind, true);
  EXPECT_EQ(kind, su_simplest_integer);
  EXPECT_EQ(iv, 3);
  // Text that is no number is returned without its outer blanks; inner ones remain.
  convert_to_simplest("  a b  ", iv, rv, tv, kind);
  EXPECT_EQ(kind, su_simplest_text);
  EXPECT_EQ(tv, "a b");
}

TEST(StringNumbers, Ordinals) {
  struct Case {
    i64 n;
    const char* text;
  } const cases[] = {{1, "1st"}, {2, "2nd"}, {3, "3rd"}, {11, "11th"}, {12, "12th"},
                     {21, "21th"}, {22, "22th"}, {0, "0th"}, {-1, "-1th"}};
  for (const auto& c : cases) EXPECT_EQ(to_ordinal_integer_i8b(c.n), c.text);
  EXPECT_EQ(to_ordinal_integer_i4b(3), "3rd");
  // A whole real counts as its integer, so "2.0" gets the ending of 2. Text that is no number
  // comes back unchanged, trailing blanks included.
  EXPECT_EQ(to_ordinal_string("2.0"), "2nd");
  EXPECT_EQ(to_ordinal_string("x  "), "x  ");
}

// ---- C buffers ----

TEST(StringCBuffers, FromC) {
  Error_handler errh;
  // NULs stand at positions 3 and 6, so stopping at the first gives "ab" and stopping at the last
  // gives "ab", NUL, "cd".
  const char buf[6] = {'a', 'b', '\0', 'c', 'd', '\0'};
  EXPECT_EQ(convert_cstring_to_fstring(errh, buf, 6), "ab");
  EXPECT_EQ(convert_cstring_to_fstring(errh, buf, 6, false), "ab\0"s);
  // The fourth argument decides whether the ending NUL is dropped, the fifth whether the last NUL
  // within n ends the text instead of the first.
  EXPECT_EQ(convert_cstring_to_fstring(errh, buf, 6, true, true), "ab\0cd"s);
  EXPECT_EQ(convert_cstring_to_fstring(errh, buf, 6, false, true), "ab\0cd\0"s);
  EXPECT_EQ(convert_cstring_to_fstring(errh, "xyz", 2), "xy");  // no NUL within n
  EXPECT_EQ(convert_cstring_to_fstring(errh, buf, 0), "");
  EXPECT_EQ(convert_cstring_to_fstring(errh, buf, -3), "");
  // A null pointer, like a zero or negative count, gives an empty text and reports no error.
  EXPECT_EQ(convert_cstring_to_fstring(errh, nullptr, 5), "");
  EXPECT_EQ(errh.count, 0);
}

TEST(StringCBuffers, ToC) {
  Error_handler errh;
  std::vector<char> c;
  // Trailing blanks are dropped before the NUL is added, and the vector's old contents are
  // replaced. null_terminate below keeps the blank in front of the NUL.
  convert_fstring_to_cstring(c, errh, "ab  ");
  EXPECT_EQ(c, (std::vector<char>{'a', 'b', '\0'}));
  convert_fstring_to_cstring(c, errh, "ab  ", false);
  EXPECT_EQ(c, (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(null_terminate(errh, "ab "), (std::vector<char>{'a', 'b', ' ', '\0'}));
  EXPECT_EQ(errh.stack.count, 0);

  char buf[6];
  std::fill(std::begin(buf), std::end(buf), '#');
  // The size includes the NUL, so 3 leaves room for two letters. The "#" after them shows that
  // nothing is written past the given size.
  copy_fstring_to_cstring("hello", buf, 3);
  EXPECT_EQ(std::string(buf, 4), "he\0#"s);
  std::fill(std::begin(buf), std::end(buf), '#');
  // Three characters and the NUL take 4 of the 5 bytes; the fifth keeps its "#", so the rest of
  // the buffer is not filled.
  copy_fstring_to_cstring("hi ", buf, 5);
  EXPECT_EQ(std::string(buf, 6), "hi \0##"s);
  std::fill(std::begin(buf), std::end(buf), '#');
  // Without the NUL all three bytes hold text, so the result is not a terminated C string.
  copy_fstring_to_cstring("hello", buf, 3, false);
  EXPECT_EQ(std::string(buf, 4), "hel#");
  copy_fstring_to_cstring("hello", buf, 0);  // nothing written
  EXPECT_EQ(std::string(buf, 4), "hel#");
}

// ---- edit descriptors ----

TEST(StringDescriptors, Widths) {
  std::int32_t first = -1, last = -1;
  get_format_width_pos("f12.4", first, last);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(last, 3);
  // A descriptor without a width sets both positions to 0, replacing the 2 and 3 from the call
  // before.
  get_format_width_pos("A", first, last);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(get_format_width("g14.6"), 14);
  EXPECT_EQ(get_format_width("A"), 0);
  EXPECT_EQ(get_format_width("F99999999999.2"), 2147483647);  // saturated, not overflowed

  struct Case {
    std::string text;
    std::int32_t width;
    std::string expected_text;
    std::int32_t expected_width;
  } const cases[] = {
      {"F6.2", 4, "F6.2", 6},
      {"f8.2", 12, "f12.2", 12},
      {"f8.2  ", 12, "f12.2 ", 12},  // trailing blanks make the room
      {"A", 12, "A", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t = c.text;
    std::int32_t w = c.width;
    // Both arguments are read and written. A descriptor already wider than asked keeps its text
    // and raises the width from 4 to 6; a narrower one is rewritten, 8 becoming 12. "f8.2" grows
    // by one character for this, while "f8.2  " uses up one of its blanks and keeps its length.
    // "A" has no width, so neither argument changes.
    adjust_format_width(t, w);
    EXPECT_EQ(t, c.expected_text);
    EXPECT_EQ(w, c.expected_width);
  }
}

}  // namespace
}  // namespace tarvex
