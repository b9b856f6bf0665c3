// String arrays: storage states, set/append/remove/resize, find (plain and
// binary), heapsort with an index, squash, concatenate, dump; and the text
// splitter with quotes, brackets, kept separators and part limits.
#include "string_array_type.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// The resize to 0 comes first so that an empty list still yields an array with storage. Each
// sat_set without counter or index then adds one element at the end, so list order becomes
// positions 1, 2, 3 and so on.
String_array make(const std::vector<std::string>& texts) {
  Error_handler errh;
  String_array sa;
  sat_resize(sa, errh, 0);
  for (const auto& t : texts) sat_set(sa, errh, t);
  EXPECT_FALSE(errh.terminate);
  return sa;
}

// Positions are 1-based. An array without storage has size 0 and so gives an empty vector, just
// like a used array with no elements; pair this with sat_is_used where the difference matters.
// Absent elements are checked through elements(i).text instead.
std::vector<std::string> texts_of(const String_array& sa) {
  std::vector<std::string> v;
  for (std::int64_t i = 1; i <= sat_size(sa); ++i) v.push_back(sa.at(i));
  return v;
}

using V = std::vector<std::string>;

// An array without storage and one with storage of size 0 both count as empty and both have size
// 0. sat_is_used tells them apart, and sat_is_same treats them as different, while two arrays
// without storage are the same.
TEST(StringArray, StorageStates) {
  Error_handler errh;
  String_array sa;
  EXPECT_EQ(sat_size(sa), 0);
  EXPECT_FALSE(sat_is_used(sa));
  EXPECT_TRUE(sat_is_empty(sa));
  sat_resize(sa, errh, 0);
  EXPECT_TRUE(sat_is_used(sa));
  EXPECT_TRUE(sat_is_empty(sa));
  String_array none;
  EXPECT_FALSE(sat_is_same(sa, none));
  EXPECT_TRUE(sat_is_same(String_array{}, none));
  // With storage but no elements the answer is vacuously true; without storage it is false.
  EXPECT_TRUE(sat_all_integers(sa));
  EXPECT_FALSE(sat_all_integers(none));
  // Emptying gives up the storage itself, so the array returns to its initial state rather than to
  // size 0.
  sat_empty(sa);
  EXPECT_FALSE(sat_is_used(sa));
}

TEST(StringArray, SetWithCounterIndexAndGrowth) {
  Error_handler errh;
  String_array sa;
  sat_set(sa, errh, "first");
  EXPECT_EQ(texts_of(sa), V{"first"});
  std::int64_t counter = 4;
  // The counter is raised before the store: 4 becomes 5, the text lands at position 5, and the
  // array grows from 1 to 5 elements to hold it.
  sat_set(sa, errh, "fifth", &counter);
  EXPECT_EQ(counter, 5);
  EXPECT_EQ(sat_size(sa), 5);
  EXPECT_FALSE(sa.elements(3).text.has_value());  // positions skipped stay absent
  sat_set(sa, errh, "second  ", nullptr, 2);
  EXPECT_EQ(sa.at(2), "second  ");  // stored at its full length
  // Absent positions 3 and 4 add nothing, while the trailing blanks of "second  " do count, giving
  // 5 + 8 + 5 = 18. Limited to the first two elements, the sum is 5 + 8 = 13.
  EXPECT_EQ(sat_combined_length(sa), 5 + 8 + 5);
  EXPECT_EQ(sat_combined_length(sa, 2), 13);
  EXPECT_FALSE(sat_all_integers(sa));  // absent elements are not integers
  sat_set(sa, errh, "x", nullptr, 0);   // no position 0: an internal error, nothing written
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  EXPECT_EQ(sat_size(sa), 5);
}

TEST(StringArray, ResizeKeepAndSameSize) {
  Error_handler errh;
  String_array sa = make({"a", "b", "c"});
  sat_resize(sa, errh, 3, 0);  // same size: nothing changes whatever keep says
  EXPECT_EQ(texts_of(sa), (V{"a", "b", "c"}));
  // Growing with a keep count of 1 carries over just "a"; positions 2 to 5 come out absent,
  // although "b" and "c" were stored before. The later shrink names no keep count and still
  // retains the element that fits.
  sat_resize(sa, errh, 5, 1);
  EXPECT_EQ(sat_size(sa), 5);
  EXPECT_EQ(sa.at(1), "a");
  EXPECT_FALSE(sa.elements(2).text.has_value());
  sat_resize(sa, errh, 1);
  EXPECT_EQ(texts_of(sa), V{"a"});
  EXPECT_FALSE(errh.terminate);
}

TEST(StringArray, ResizeFailureReportsAndKeepsContents) {
  Error_handler errh;
  String_array sa = make({"a"});
  const std::int64_t huge = std::int64_t{1} << 62;
  sat_resize(sa, errh, huge);
  // A fatal assertion is needed here because the lines below read message 1, which exists only if
  // the resize has reported. The message carries the requested size in iv, and the old element
  // must survive the failed request.
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(errh.message(1).iv, huge);
  EXPECT_EQ(errh.message(1).id, 2);
  EXPECT_EQ(errh.message(1).routine, "SAT_RESIZE");
  EXPECT_EQ(texts_of(sa), V{"a"});
}

TEST(StringArray, AppendAndRemove) {
  struct Case {
    const char* name;
    std::int64_t first;
    std::optional<std::int64_t> count, last;
    V expected;
  };
  // With neither count nor last, removal runs to the end. In the third row count 1 would remove
  // just "2", but last = 3 decides, so "2" and "3" go. A first of -3 becomes 1, and a count of 99
  // stops at the fifth element.
  const std::vector<Case> cases = {
      {"first 2 count 2", 2, 2, std::nullopt, {"1", "4", "5"}},
      {"first 4 to the end", 4, std::nullopt, std::nullopt, {"1", "2", "3"}},
      {"last wins over count", 2, 1, 3, {"1", "4", "5"}},
      {"first below 1 is raised", -3, std::nullopt, 2, {"3", "4", "5"}},
      {"empty range", 4, std::nullopt, 2, {"1", "2", "3", "4", "5"}},
      {"all", 1, 99, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    String_array sa = make({"1", "2", "3", "4", "5"});
    sat_remove(sa, errh, c.first, c.count, c.last);
    EXPECT_EQ(texts_of(sa), c.expected);
    // Removing every element leaves a used array of size 0; it does not release the storage as
    // sat_empty does.
    EXPECT_TRUE(sat_is_used(sa));
  }
  Error_handler errh;
  String_array sa = make({"x"});
  // The range 2 to 9 is cut to the four elements the source has, so b, c and d are appended.
  sat_append(sa, errh, make({"a", "b", "c", "d"}), 2, 9);
  EXPECT_EQ(texts_of(sa), (V{"x", "b", "c", "d"}));
  sat_append(sa, errh, String_array{});  // no storage: nothing
  sat_append(sa, errh, make({"a"}), 3);  // empty range: nothing
  EXPECT_EQ(sat_size(sa), 4);
  String_array target = make({"old"});
  // The move replaces what the target held, so "old" disappears, and it leaves the source without
  // storage rather than with size 0.
  sat_move(sa, target);
  EXPECT_FALSE(sat_is_used(sa));
  EXPECT_EQ(texts_of(target), (V{"x", "b", "c", "d"}));
}

TEST(StringArray, FindPlainAndSorted) {
  String_array sa = make({"b", "ab  ", "c", "ab"});
  EXPECT_EQ(sat_find(sa, "ab"), 2);  // trailing blanks do not count; the first of two
  EXPECT_EQ(sat_find(sa, "zz"), 0);
  EXPECT_EQ(sat_find(sa, "c", 2), 0);  // beyond n
  // A limit beyond the array is cut to its size, so 99 still searches all four elements and finds
  // position 3.
  EXPECT_EQ(sat_find(sa, "c", 99), 3);

  // The binary search relies on ascending order, which this list has. Looking up all six positions
  // covers both ends as well as the middle; "epsilon" would fall between "delta" and "gamma", so
  // the search has to narrow down to nothing and return 0.
  String_array sorted = make({"alpha", "beta", "delta", "gamma", "omega", "zeta"});
  for (std::int64_t i = 1; i <= 6; ++i) EXPECT_EQ(sat_find(sorted, sorted.at(i), std::nullopt, true), i);
  EXPECT_EQ(sat_find(sorted, "epsilon", std::nullopt, true), 0);
  // The limit applies to the binary search too: "zeta" stands at position 6, outside the first 5.
  EXPECT_EQ(sat_find(sorted, "zeta", 5, true), 0);
  String_array one = make({"a"});
  EXPECT_EQ(sat_find(one, "a", std::nullopt, true), 1);
  EXPECT_EQ(sat_find(String_array{}, "a", std::nullopt, true), 0);
}

TEST(StringArray, SortWithIndex) {
  String_array sa = make({"b", "a", "c"});
  auto index = Array1<std::int64_t>::from({1, 2, 3});
  // The index is permuted together with the texts. Starting from 1, 2, 3 it ends up holding the
  // old position of each sorted text: "a" was second, so the first entry is 2.
  sat_sort(sa, &index);
  EXPECT_EQ(texts_of(sa), (V{"a", "b", "c"}));
  EXPECT_EQ(index.vec(), (std::vector<std::int64_t>{2, 1, 3}));

  // Blank padding orders "a" before "a b" and "a" equal to "a  ".
  String_array words = make({"pear", "a b", "apple", "a", "Zed", "pea", "b", "A"});
  auto idx = Array1<std::int64_t>::from({1, 2, 3, 4, 5, 6, 7, 8});
  sat_sort(words, &idx);
  // Order follows character codes, so the capitals "A" and "Zed" come before all the lower-case
  // words. "pea" precedes "pear" because the padding blank sorts below "r".
  EXPECT_EQ(texts_of(words), (V{"A", "Zed", "a", "a b", "apple", "b", "pea", "pear"}));
  EXPECT_EQ(idx.vec(), (std::vector<std::int64_t>{8, 5, 4, 2, 3, 7, 6, 1}));

  String_array single = make({"only"});
  sat_sort(single);
  EXPECT_EQ(texts_of(single), V{"only"});
  String_array partial = make({"c", "b", "a"});
  // A count of 2 sorts just the first two elements: c, b becomes b, c, and "a" stays third
  // although it is the smallest.
  sat_sort(partial, nullptr, 2);
  EXPECT_EQ(texts_of(partial), (V{"b", "c", "a"}));
}

TEST(StringArray, Squash) {
  Error_handler errh;
  // The separator follows every element, the last one included, unlike in sat_concatenate, which
  // puts it between elements.
  EXPECT_EQ(sat_squash(make({"a", "b"}), errh, {.separator = ","}), "a,b,");
  EXPECT_EQ(sat_squash(make({"a", "b"}), errh), "ab");
  EXPECT_EQ(sat_squash(make({"a  ", "b "}), errh, {.trim = true, .separator = ";"}), "a;b;");
  EXPECT_EQ(sat_squash(make({"a  ", "b "}), errh, {.n = 1}), "a  ");
  EXPECT_FALSE(errh.terminate);
}

TEST(StringArray, Concatenate) {
  struct Case {
    const char* name;
    V elements;
    Sat_concatenate_args args;
    std::string expected;
  };
  // In the first row "(" gets the default blank in front, "x" is glued because it follows "(", and
  // ")" is glued by the other set, giving "f (x)". Blank elements are skipped while the separator
  // is not empty; with an empty separator they are copied, so "a", two blanks and "b" give "a  b".
  const std::vector<Case> cases = {
      {"brackets glued", {"f", "(", "x", ")"}, {.no_separator_before = ")", .no_separator_after = "("}, "f (x)"},
      {"blanks skipped", {"", "a", " ", "b"}, {}, "a b"},
      {"all blank gives the last as stored", {"", "  "}, {}, "  "},
      {"empty separator keeps blanks", {"a", "  ", "b"}, {.separator = ""}, "a  b"},
      {"range and trim", {"x", "a  ", "b  ", "y"}, {.separator = "+", .first = 2, .last = 3, .trim = true}, "a+b"},
      {"untrimmed", {"a  ", "b"}, {.separator = ","}, "a  ,b"},
      {"sets ignored for the first element", {"(", "x"}, {.no_separator_after = "("}, "( x"},
      {"blank resets glue", {"(", "", "x"}, {.separator = "-", .no_separator_after = "("}, "(-x"},
      {"last below first", {"a", "b"}, {.first = 2, .last = 1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sat_concatenate(make(c.elements), c.args), c.expected);
  }
  EXPECT_EQ(sat_concatenate(String_array{}), "");
}

TEST(StringArray, AllIntegers) {
  EXPECT_FALSE(sat_all_integers(make({"1", "-2", "x"})));
  // Signs and leading blanks are accepted, but a single element that is not an integer makes the
  // whole answer false.
  EXPECT_TRUE(sat_all_integers(make({"1", "-2", " 30"})));
}

TEST(StringArray, Dump) {
  std::map<std::int32_t, std::string> texts;
  // Captured text is collected in the map under its unit number, so the three dumps below use
  // units 7, 9 and 10 to keep their output apart.
  const Text_output out = capture_text_output(texts);
  Error_handler errh;
  String_array sa = make({"a  ", "bb", "c"});
  // Growing from 3 to 4 leaves an absent last element for the dump to show.
  sat_resize(sa, errh, 4);
  sat_dump(sa, out, {.title = "Names", .per_line = 3, .separator = ";", .unit = 7, .numbered = true});
  // Three elements fill a line, so the fourth starts a new one. The separator stands between
  // elements but not at the end of a line, and the trailing blanks of "a  " are dropped.
  EXPECT_EQ(texts[7], " Names...\n1 a;2 bb;3 c\n4 <not allocated>\n ...Names\n");
  sat_dump(String_array{}, out, {.unit = 9});
  EXPECT_EQ(texts[9], " None\n");
  sat_dump(make({"x", "y"}), out, {.unit = 10});
  EXPECT_EQ(texts[10], " x\n y\n");
}

// ---- splitting ----

struct Split_case {
  const char* name;
  std::string text;
  // Options a row leaves out keep their defaults: white space is tidied, brackets stay in their
  // part, separators are dropped and the number of parts has no limit.
  Parse_string_args args;
  V expected;
};

TEST(ParseString, Cases) {
  // In "f(g(x,y),z),w" the commas inside either bracket level do not separate, so just the last
  // one splits the text. With open set "' and close set " the first character pairs with the given
  // close, while ' has no partner and closes itself. A bracket left open keeps the remaining text
  // together, later separators included.
  const std::vector<Split_case> cases = {
      {"empty parts never made", "a,b,,c", {.separators = ","}, {"a", "b", "c"}},
      {"leading and trailing separators", ",a,", {.separators = ","}, {"a"}},
      {"trailing separator", "a,b,", {.separators = ","}, {"a", "b"}},
      {"brackets kept whole", "a, (b, c), d", {.separators = ",", .open = "(", .close = ")"}, {"a", "(b, c)", "d"}},
      {"a lone opening set pairs with itself", "a, (b, c), d", {.separators = ",", .open = "("}, {"a", "(b, c), d"}},
      {"nested brackets", "f(g(x,y),z),w", {.separators = ",", .open = "(", .close = ")"}, {"f(g(x,y),z)", "w"}},
      {"split brackets", "f(x,y)", {.separators = ",", .open = "(", .close = ")", .split_brackets = true}, {"f", "x,y"}},
      {"split brackets keeping separators", "f(x,y)",
       {.separators = ",", .open = "(", .close = ")", .split_brackets = true, .keep_separators = true},
       {"f", "(", "x,y", ")"}},
      {"empty bracket pair", "f()", {.open = "(", .close = ")", .split_brackets = true}, {"f", ")"}},
      {"kept separators", "x+y", {.separators = "+", .keep_separators = true}, {"x", "+", "y"}},
      {"kept separator set", "x+y", {.kept_separators = "+"}, {"x", "+", "y"}},
      {"quotes kept whole", "a,\"b,c\",d", {.separators = ",", .open = "\""}, {"a", "\"b,c\"", "d"}},
      {"quote closes itself when close is short", "'a,b',\"c,d\"", {.separators = ",", .open = "\"'", .close = "\""},
       {"'a,b'", "\"c,d\""}},
      {"unclosed bracket", "(a,b", {.separators = ",", .open = "("}, {"(a,b"}},
      {"unclosed bracket ending in a separator", "(a,", {.separators = ",", .open = "("}, {"(a,"}},
      {"unclosed quote split", "x\"abc", {.open = "\"", .split_brackets = true}, {"x", "abc"}},
      {"max parts", "a,b,c", {.separators = ",", .max_parts = 2}, {"a", "b"}},
      {"tidy compresses white space", "  one \t  two ,three", {.separators = ","}, {"one two", "three"}},
      {"untidy keeps blanks", " a , b", {.separators = ",", .tidy = false}, {" a ", " b"}},
      {"separator string", "a::b:c::", {.separator_string = "::"}, {"a", "b:c"}},
      {"empty separator string separates nothing", "a,b", {.separator_string = ""}, {"a,b"}},
      {"kept blank separator stays a blank", "a b", {.separators = " ", .keep_separators = true}, {"a", " ", "b"}},
      {"no separators", "abc", {}, {"abc"}},
      {"identifier parts", "OPTIONAL:TABLE_X:COL", {.separators = ":"}, {"OPTIONAL", "TABLE_X", "COL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const String_array parts = parse_string(c.text, c.args);
    // Even a text that is all blank, as below, returns an array with storage and zero parts, never
    // one without storage.
    EXPECT_TRUE(sat_is_used(parts));
    EXPECT_EQ(texts_of(parts), c.expected);
  }
  const String_array blank = parse_string("   ", {.separators = ","});
  EXPECT_TRUE(sat_is_used(blank));
  EXPECT_EQ(sat_size(blank), 0);
}

TEST(ParseFunctionString, NameAndArguments) {
  std::string name = "stale";
  String_array args = make({"stale"});
  // Both outputs start with stale contents, so each must be replaced, not added to. The outer
  // blanks are dropped and the quoted comma does not split the second argument.
  parse_function_string("  f(a, \"b,c\") ", name, args);
  EXPECT_EQ(name, "f");
  EXPECT_EQ(texts_of(args), (V{"a", "\"b,c\""}));

  // The first bracket opens the argument list; the inner pair belongs to an argument, so
  // "ar1(row)" stays whole.
  parse_function_string("at(site, ar1(row))", name, args);
  EXPECT_EQ(name, "at");
  EXPECT_EQ(texts_of(args), (V{"site", "ar1(row)"}));

  // A call without arguments sets the name but leaves args without storage, so callers must test
  // the name to tell it from a text that is no call, where the name is empty.
  parse_function_string("f()", name, args);
  EXPECT_EQ(name, "f");
  EXPECT_FALSE(sat_is_used(args));

  parse_function_string("plain", name, args);
  EXPECT_EQ(name, "");
  EXPECT_FALSE(sat_is_used(args));

  parse_function_string("(x)", name, args);  // bracket first: not a call
  EXPECT_EQ(name, "");
  EXPECT_FALSE(sat_is_used(args));

  parse_function_string("g[1;2]", name, args, {.open = "[", .close = "]", .separator = ";"});
  EXPECT_EQ(name, "g");
  EXPECT_EQ(texts_of(args), (V{"1", "2"}));
}

}  // namespace
}  // namespace tarvex
