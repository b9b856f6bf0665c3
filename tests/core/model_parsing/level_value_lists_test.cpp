// Level lists (one item into a level number: digits, labels, integer codes,
// sorted ranks) and value lists (numbers, ranges, repeats, divisions, braced
// groups, secondary files), each checked against values worked by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/level_label_tables_type.hpp"
#include "model_parse_test_support.hpp"
#include "model_parsing/text_model.hpp"

namespace tarvex {
namespace {

// What one call of the list reader leaves behind. The values read before a refusal are kept, so
// failed has to be checked apart from values.
struct List_out {
  std::vector<double> values;
  std::int32_t failed = 0;
  std::vector<std::string> messages;
  std::int64_t cursor = 0;
};

// Runs tv_g5vpvclit on one line and collects the outcome. The line is taken by value because it is
// padded here before reading. No next_line is set, so a list that asks for a continuation has
// nowhere to get one.
List_out read_list(std::string line, std::int64_t capacity = 100, std::int64_t kind = 0, bool confine = false,
                   const std::string& root = "") {
  auto len = static_cast<std::int64_t>(line.size());
  temporarily_pad_this_line(line, len);
  Value_list v{.kind = kind, .confine = confine, .secondary_root = root};
  v.values = Array1<double>::sized(capacity);
  Error_handler errh;
  // The list reader starts with the cursor at 0, before the first character, whereas the tv_levnum
  // tests below start at 1.
  std::int64_t cursor = 0;
  tv_g5vpvclit(errh, line, cursor, v, len);
  List_out out;
  // The array has room for capacity values, but just the first count of them belong to the list.
  for (std::int64_t i = 1; i <= v.count; ++i) out.values.push_back(v.values(i));
  out.failed = v.failed;
  out.messages = test::texts(errh);
  out.cursor = cursor;
  return out;
}

void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
  // The sizes must agree before the loop indexes both vectors. A failed ASSERT leaves this helper
  // alone; the calling test goes on with its next check.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "value " << i + 1;
}

TEST(ValueLists, NumbersRangesRepeatsAndGroups) {
  struct Case {
    const char* line;
    std::int64_t kind;
    std::int64_t capacity;
    std::vector<double> values;
    std::int32_t failed;
    std::size_t messages;
  };
  // Two numbers before a colon can set the step: "2.0 4 : 10" steps by 4 - 2 = 2, while the
  // integers "2 4 : 10" go on by 1 from 4 unless the kind is value_list_reals. A divisor after a
  // closed group applies to the whole group, but in the unclosed "{1 2 / 2" it reaches just the 2,
  // giving 1 and 1. A range that does not fit is dropped after its first value: "1 : 9" with 5
  // slots keeps the 1, not five values.
  const std::vector<Case> cases = {
      {"1 2 3", 0, 100, {1, 2, 3}, 0, 0},
      {"1,2,3", 0, 100, {1, 2, 3}, 0, 0},
      {"1 : 4", 0, 100, {1, 2, 3, 4}, 0, 0},
      {"4 : 1", 0, 100, {4, 3, 2, 1}, 0, 1},
      {"1...3", 0, 100, {1, 2, 3}, 0, 0},
      {"2 4 : 10", 0, 100, {2, 4, 5, 6, 7, 8, 9, 10}, 0, 0},
      {"2.0 4 : 10", 0, 100, {2, 4, 6, 8, 10}, 0, 1},
      {"2 4 : 10", value_list_reals, 100, {2, 4, 6, 8, 10}, 0, 1},
      {"0 0.25 : 1", 0, 100, {0, 0.25, 0.5, 0.75, 1}, 0, 1},
      {"3*7", 0, 100, {7, 7, 7}, 0, 0},
      {"6 / 4", 0, 100, {1.5}, 0, 0},
      {"{1 2} / 2", 0, 100, {0.5, 1}, 0, 0},
      {"{10 12 : 20}/3", 0, 100, {10. / 3, 12. / 3, 13. / 3, 14. / 3, 15. / 3, 16. / 3, 17. / 3, 18. / 3, 19. / 3, 20. / 3},
       0, 0},
      {"{1 2}", 0, 100, {1, 2}, 1, 0},
      {"{1 2 / 2", 0, 100, {1, 1}, 1, 1},
      {"1 (2) 3", 0, 100, {1, 2, 3}, 0, 4},
      {"1 2 3 4", 0, 3, {1, 2, 3}, 1, 0},
      {"1 : 9", 0, 5, {1}, 1, 0},
      {": 3", 0, 100, {}, 1, 0},
      {"4 / 0", 0, 100, {4}, 1, 0},
      {"1 2 !SKIP", 0, 100, {1, 2}, 0, 0},
      {"1 2 level", 0, 100, {1, 2}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const List_out r = read_list(c.line, c.capacity, c.kind);
    expect_values(r.values, c.values);
    EXPECT_EQ(r.failed, c.failed);
    // Here messages are just counted; the wording of some of them is checked after the loop by
    // reading the same lines again.
    EXPECT_EQ(r.messages.size(), c.messages) << (r.messages.empty() ? "" : r.messages.front());
  }
  EXPECT_EQ(read_list("1 (2) 3").messages.front(), "illegal character '(' in predict is ignored");
  EXPECT_EQ(read_list("{1 2 / 2").messages.front(),
            "invalid syntax on predict statement weight/values list, valid syntax example is {10 12 : 20} / 3 ");
  // Counting from 1, position 4 is the blank before the exclamation mark, so a caller can go on to
  // the qualifier from there.
  EXPECT_EQ(read_list("1 2 !SKIP").cursor, 4);
  EXPECT_EQ(read_list("4 : 1").messages.front(), "Expanded ... 4 : 1  with STEP of  -1.000    ");
}

// The worked lists of the list syntax: ranges keep an integer step unless
// a real was seen, a range's first value is always written, repeats,
// scaled groups, the "..." form, refusals, and a stop before a qualifier.
TEST(ValueLists, WorkedExamples) {
  struct Case {
    const char* line;
    std::vector<double> values;
    std::int32_t failed;
    std::vector<std::string> messages;
  };
  // An end between two steps can be overshot: "1 : 1.5" gives 1 and 2. A range whose ends are
  // equal keeps its value but is marked as failed, without a message.
  const std::vector<Case> cases = {
      {"1 2 : 5", {1, 2, 3, 4, 5}, 0, {}},
      // The notice quotes the 11 characters ending at the cursor, which the
      // number reader leaves on the character after the range's end.
      {"1.0 1.5 : 3", {1.0, 1.5, 2.0, 2.5, 3.0}, 0, {"Expanded ... .0 1.5 : 3  with STEP of  0.5000    "}},
      {"10 12 : 20", {10, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0, {}},
      {"{10 12 : 20} / 3",
       {10. / 3, 12. / 3, 13. / 3, 14. / 3, 15. / 3, 16. / 3, 17. / 3, 18. / 3, 19. / 3, 20. / 3}, 0, {}},
      {"3*0.5", {0.5, 0.5, 0.5}, 0, {}},
      {"5 : 1", {5, 4, 3, 2, 1}, 0, {"Expanded ... 5 : 1  with STEP of  -1.000    "}},
      {"1 ... 4", {1, 2, 3, 4}, 0, {}},
      {"1 : 1.5", {1, 2}, 0, {}},
      {"2 : 2", {2}, 1, {}},
      {"{1 2", {1, 2}, 1,
       {"invalid syntax on predict statement weight/values list, valid syntax example is {10 12 : 20} / 3 "}},
      {"7 8 !KEY 3", {7, 8}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const List_out r = read_list(c.line);
    expect_values(r.values, c.values);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.messages, c.messages);
  }
  // The list stops before the qualifier's exclamation mark.
  EXPECT_EQ(read_list("7 8 !KEY 3").cursor, 4);
}

// Lists read from a file go on over line ends: after FORCE ending the first
// line until the output is full, or after a line that ends with a comma. A
// file that ends while a line is wanted refuses the list and keeps its values.
TEST(ValueLists, ContinuationLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::int64_t capacity;
    std::vector<double> values;
    std::int32_t failed;
    bool ended;
    std::size_t lines_read;  // further lines taken from the file
  };
  // The two forms stop differently. FORCE goes on until capacity is reached: with 5 slots, "1 2",
  // "3" and "4 5" fill it and the line "6" is not fetched. A comma asks for one more line, so "1
  // 2," followed by "3" ends there despite the free slots. FORCE counts just as a word of its own,
  // hence no line is taken after XFORCE.
  const std::vector<Case> cases = {
      {"force_until_full", {"1 2 FORCE", "3", "4 5", "6"}, 5, {1, 2, 3, 4, 5}, 0, false, 2},
      {"force_alone", {"FORCE", "7 8", "9"}, 2, {7, 8}, 0, false, 1},
      {"force_range_across_lines", {"1 : FORCE", "4"}, 4, {1, 2, 3, 4}, 0, false, 1},
      {"force_dots_on_next_line", {"1 FORCE", "2...4"}, 4, {1, 2, 3, 4}, 0, false, 1},
      {"force_file_ends", {"1 2 FORCE", "3"}, 5, {1, 2, 3}, 1, true, 1},
      {"force_within_a_word", {"1 2 XFORCE", "3"}, 5, {1, 2}, 0, false, 0},
      {"comma", {"1 2,", "3", "4"}, 100, {1, 2, 3}, 0, false, 1},
      {"comma_twice", {"1,", " 2,", "3"}, 100, {1, 2, 3}, 0, false, 2},
      {"comma_file_ends", {"1 2,"}, 100, {1, 2}, 1, true, 0},
      {"no_continuation", {"1 2", "3"}, 100, {1, 2}, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.lines.front();
    auto len = static_cast<std::int64_t>(line.size());
    temporarily_pad_this_line(line, len);
    std::size_t next = 1;
    // Stands in for the file: it replaces the reader's text with the next line, or returns false
    // once the lines are used up, which is what sets ended. It captures next and c by reference,
    // so it must be used within this turn of the loop.
    Value_list v{.next_line = [&](std::string& text) {
      if (next >= c.lines.size()) return false;
      text = c.lines[next++] + std::string(20, ' ');
      return true;
    }};
    v.values = Array1<double>::sized(c.capacity);
    Error_handler errh;
    std::int64_t cursor = 0;
    tv_g5vpvclit(errh, line, cursor, v, len);
    std::vector<double> got;
    for (std::int64_t i = 1; i <= v.count; ++i) got.push_back(v.values(i));
    expect_values(got, c.values);
    EXPECT_EQ(v.failed, c.failed);
    EXPECT_EQ(v.ended, c.ended);
    EXPECT_EQ(next - 1, c.lines_read);
    // The streamed text is evaluated when the check fails, so front() is not called on an empty
    // list of messages.
    EXPECT_EQ(errh.count, 0) << test::texts(errh).front();
  }
  // Text that has no further lines (the job's own) ends with its line.
  const List_out alone = read_list("FORCE");
  EXPECT_TRUE(alone.values.empty());
  EXPECT_EQ(read_list("1 2 FORCE").values, (std::vector<double>{1, 2}));
  EXPECT_EQ(read_list("1 2,").values, (std::vector<double>{1, 2}));
}

// Gives each test a folder of its own with an inner folder that can serve as the allowed root, and
// a file beside it that lies outside that root.
class SecondaryFiles : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not write into or delete
    // each other's files.
    dir = std::filesystem::temp_directory_path() /
          ("tarvex_values_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "inner");
    // The lines cover a trailing comment, an empty line, a tab with a word among the numbers, and
    // a plain row. The temporary stream closes at the end of the statement, so the text is on disk
    // before it is read.
    std::ofstream(dir / "inner" / "v.txt") << "1, 2 # comment 9\n\n3\tx 4\n5 6 7\n";
    std::ofstream(dir / "outside.txt") << "8\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(SecondaryFiles, NumbersOrOneFieldOfEveryLine) {
  const std::string file = (dir / "inner" / "v.txt").string();
  const List_out all = read_list("'" + file + "' 99");
  // The 4 is missing because the rest of a line is dropped from the first non-numeric word on, as
  // the quoted "x 4" shows. The 99 after the file name is not read either.
  expect_values(all.values, {1, 2, 3, 5, 6, 7});
  ASSERT_EQ(all.messages.size(), 2u);
  EXPECT_EQ(all.messages[0], "Ignoring non-numeric value:  x 4");
  EXPECT_EQ(all.failed, 0);
  const List_out second = read_list("\"" + file + "\",2");
  // The second fields are 2, x and 6; the word x holds its place as r_missing, and the empty line
  // adds nothing.
  expect_values(second.values, {2, r_missing, 6});
  const List_out full = read_list("'" + file + "'", 2);
  expect_values(full.values, {1, 2});
  // rfind with start 0 can match at the front alone, so this tests for a prefix.
  EXPECT_EQ(full.messages.back().rfind("Exhausted space for levels list:", 0), 0u);
  const List_out missing = read_list("'" + (dir / "none.txt").string() + "' 4 5");
  // A file that cannot be opened does not end the list: reading goes on with the numbers after its
  // name.
  expect_values(missing.values, {4, 5});
  EXPECT_EQ(missing.messages.front(), "Failed to open " + (dir / "none.txt").string());
}

// A quoted file and ",2": the second field of every line that has one;
// nothing after the file on the list line is read.
TEST_F(SecondaryFiles, SecondFieldAndNothingAfter) {
  const std::string file = (dir / "pairs.txt").string();
  std::ofstream(file) << "1 10\n2\n\n3 30 300\n";
  const List_out r = read_list("'" + file + "',2 55 66");
  // The line "2" has no second field and is passed over, unlike a non-numeric field, which gives
  // r_missing.
  expect_values(r.values, {10, 30});
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(r.messages.empty()) << r.messages.front();
}

TEST_F(SecondaryFiles, ConfinedToTheAllowedFolders) {
  const std::string root = (dir / "inner").string();
  // The bare name is found under root, not in the working directory; field 1 of the three filled
  // lines gives 1, 3 and 5.
  expect_values(read_list("'v.txt',1", 100, 0, true, root).values, {1, 3, 5});
  // Both the climbing relative path and the absolute one name a file that exists and holds 8, so
  // the missing 8 comes from the refusal and not from a failed open. The 4 after the name is still
  // read.
  for (const std::string& name : {std::string("../outside.txt"), (dir / "outside.txt").string()}) {
    SCOPED_TRACE(name);
    const List_out r = read_list("'" + name + "' 4", 100, 0, true, root);
    expect_values(r.values, {4});
    EXPECT_EQ(r.messages, (std::vector<std::string>{"secondary input file " + name +
                                                   " is outside the folders allowed for it"}));
  }
}

// A labelled factor "site" (field 6, labels north south east) and a factor
// "plot" coded by the integer values 10 20 30 (field 7).
struct Levels_fixture {
  Factor_tables t;
  Level_label_tables labels;
  Array1<std::int16_t> fldfac = Array1<std::int16_t>::sized(8);
  Array2<std::int64_t> sorted;
  Levels_fixture() {
    // The order matters: site is the sixth variable and plot the seventh, matching the entries of
    // fldfac set below.
    t = test::data_variables({{"y", 0}, {"x", 0}, {"A", 2}, {"B", 3}, {"C", 4}, {"site", 3}, {"plot", 3}});
    labels.fllkey = Array2<std::int64_t>::sized(5, 3);
    labels.fllkey(1, 1) = 0;
    // With -1 here a label gives its level number; the rank test sets this entry to 0 to select a
    // sorted set.
    labels.fllkey(3, 1) = -1;
    labels.fllkey(5, 1) = label_kind_text;
    labels.fllkey(1, 2) = fllkey_integer_levels;
    labels.fllkey(3, 2) = -1;
    labels.fllkey(5, 2) = label_kind_integer;
    labels.l = 2;
    labels.fctrll = Array1<std::string>::sized(3);
    labels.fctrll(1) = label_element("north", labels.e);
    labels.fctrll(2) = label_element("south", labels.e);
    labels.fctrll(3) = label_element("east", labels.e);
    labels.level_values = Array1<Ragged_column>::sized(2);
    // The position of a code is its level, so 20 is level 2. The index 2 is the key column that
    // fldfac gives for plot.
    labels.level_values(2).values = Array1<std::int64_t>::from({10, 20, 30});
    fldfac(6) = 1;
    fldfac(7) = 2;
  }
  // Called anew for each read, so that changes a test has made to labels or sorted are seen.
  Text_level_lookup lookup() const { return {labels, fldfac, sorted}; }
};

TEST(LevelLists, OneItemIntoALevelNumber) {
  struct Case {
    const char* line;
    std::int64_t factor;
    std::int64_t result;
    std::vector<std::string> messages;
  };
  // Digits name a level directly for site, but for plot they are matched with the codes: 20 gives
  // 2 and 40 gives -1. A closing parenthesis ends a label, so "east)" is read as east. With factor
  // 0 there are no labels to search, and a word is refused as not being a number.
  const std::vector<Case> cases = {
      {" 3", 6, 3, {}},
      {"south", 6, 2, {}},
      {"'east'", 6, 3, {}},
      {"\"north\"", 6, 1, {}},
      {"east)", 6, 3, {}},
      {"west", 6, -1, {"error in list: west is not recognised as a level of site", "west ..."}},
      {"20", 7, 2, {}},
      {"40", 7, -1, {"error in list: 40 is not recognised as a level of plot", "40 ..."}},
      {"2x", 7, -1, {"error in list at position 2 (only numbers are allowed!)", "2x ..."}},
      {"north", 0, -1, {"error in list at position 0 (only numbers are allowed!)", " ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Levels_fixture fx;
    std::string line = std::string(c.line) + std::string(20, ' ');
    std::int64_t cursor = 1;
    Error_handler errh;
    EXPECT_EQ(tv_levnum(errh, line, cursor, c.factor, fx.t, fx.lookup(), static_cast<std::int64_t>(line.size())),
              c.result);
    EXPECT_EQ(test::texts(errh), c.messages);
  }
  // A label read is blanked in the line, so the caller scans on.
  Levels_fixture fx;
  std::string line = "south east" + std::string(20, ' ');
  std::int64_t cursor = 1;
  Error_handler errh;
  const auto len = static_cast<std::int64_t>(line.size());
  EXPECT_EQ(tv_levnum(errh, line, cursor, 6, fx.t, fx.lookup(), len), 2);
  EXPECT_EQ(cursor, 5);
  // The cursor was left on the last letter of "south", position 5, so the caller steps past it
  // before reading the next label.
  ++cursor;
  EXPECT_EQ(tv_levnum(errh, line, cursor, 6, fx.t, fx.lookup(), len), 3);
  EXPECT_TRUE(without_trailing_blanks(line).empty());
}

TEST(LevelLists, SortedSetsGiveTheRankInLabelOrder) {
  Levels_fixture fx;
  // Sorted labels: east (3), north (1), south (2); the set is the first one (offset 0).
  fx.labels.fllkey(3, 1) = 0;
  // Row 1 lists the levels in label order, and the answer is the column in which the level stands:
  // north is level 1, found in column 2, so its rank is 2.
  fx.sorted = Array2<std::int64_t>::sized(2, 3);
  fx.sorted(1, 1) = 3;
  fx.sorted(1, 2) = 1;
  fx.sorted(1, 3) = 2;
  for (const auto& [label, rank] : std::vector<std::pair<std::string, std::int64_t>>{{"east", 1}, {"north", 2}, {"south", 3}}) {
    SCOPED_TRACE(label);
    std::string line = label + std::string(20, ' ');
    std::int64_t cursor = 1;
    Error_handler errh;
    EXPECT_EQ(tv_levnum(errh, line, cursor, 6, fx.t, fx.lookup(), static_cast<std::int64_t>(line.size())), rank);
  }
  // Before the sorted table exists, the level itself.
  fx.sorted.deallocate();
  // The key entry still selects a sorted set here, so the missing table alone makes the result
  // fall back from rank 1 to level 3.
  std::string line = "east" + std::string(20, ' ');
  std::int64_t cursor = 1;
  Error_handler errh;
  EXPECT_EQ(tv_levnum(errh, line, cursor, 6, fx.t, fx.lookup(), static_cast<std::int64_t>(line.size())), 3);
}

TEST(LevelLists, LevelListArgumentOfTheQualifierScanner) {
  Levels_fixture fx;
  std::string line = "!SUB 'south' rest" + std::string(20, ' ');
  Error_handler errh;
  // The level reader is bound to factor 6, so the quoted label after the qualifier comes back as
  // its level, 2 for south.
  EXPECT_EQ(tv_option_full(errh, fx.t, line, "!SUB!sub", 4, {.levels = text_level_reader(fx.t, fx.lookup(), 6)},
                           static_cast<std::int64_t>(line.size())),
            2);
  EXPECT_TRUE(test::texts(errh).empty());
  // Both the qualifier and its argument are gone from the line, which leaves the remaining text
  // for the next scan.
  EXPECT_EQ(std::string(without_surrounding_blanks(line)), "rest");
}

}  // namespace
}  // namespace tarvex
