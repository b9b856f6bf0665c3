// Constraint codes: letters both ways, the expansion of repeat counts, the
// term-level code read from "ps_constraints", and the status letter and
// percentage change of the variance-component table.
#include "model_description/constraint_codes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Checks how constraint codes pass between letters, numbers and repeat counts, and what the
// variance-component table shows for them. The letters P, Z, U, F, C, S, B and H stand for codes 1
// to 8, and the tests use that numbering throughout. Expansion rewrites a string in place and
// reports failure through a flag, optionally bounded by a parameter count. The remaining tests
// read a code from a JSON node and turn a code with its estimates into status text, a flag and a
// percentage change.
TEST(ConstraintCodes, LettersBothWays) {
  EXPECT_EQ(get_constraint_id("p"), 0);
  EXPECT_EQ(get_constraint_id("Positive"), 1);
  EXPECT_EQ(get_constraint_id("A"), 0);
  EXPECT_EQ(get_constraint_id(" F"), 0);
  EXPECT_EQ(get_constraint_id(""), 0);
  EXPECT_EQ(get_constraint_id("3"), 0);
  // The letter for a code sits at index code - 1, so 'F' at index 3 is code 4. Both directions are
  // checked against this one string.
  const std::string letters = "PZUFCSBH";
  for (i64 code = 1; code <= 8; ++code) {
    EXPECT_EQ(get_constraint_id(std::string(1, letters[code - 1])), code);
    EXPECT_EQ(get_constraint_flag(code), letters[code - 1]);
  }
  EXPECT_EQ(get_constraint_flag(6), 'S');
  // A code past the eight letters still gives a letter, here 'H', whereas zero and negative codes
  // give '.'.
  EXPECT_EQ(get_constraint_flag(21), 'H');
  EXPECT_EQ(get_constraint_flag(0), '.');
  EXPECT_EQ(get_constraint_flag(-3), '.');
}

TEST(ConstraintCodes, ExpandConstraints) {
  struct Case {
    const char* in;
    // Passed as the third argument. When false, "3f2p" is only put in upper case; when true, its
    // counts are written out as repeated letters.
    bool counts;
    const char* out;
    bool error;
  };
  // A count applies to the one letter after it, so "2fp" gives "FFP", and a count of 0 acts as 1.
  // A leading "*" asks for expansion by itself, which is why "*3A2B" gives "AAABB" with either
  // setting. A count with no letter after it, as in "F3" or "3", is an error.
  const Case cases[] = {
      {"3f2p", false, "3F2P", false}, {"3F2P", true, "FFFPP", false},  {"1F2P", true, "FPP", false},
      {"12U", true, "UUUUUUUUUUUU", false}, {"2fp", true, "FFP", false}, {"*3A2B", false, "AAABB", false},
      {"*3A2B", true, "AAABB", false}, {"0F", true, "F", false},       {"F3", true, "", true},
      {"3", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + (c.counts ? " counts" : ""));
    std::string s = c.in;
    bool error = false;
    expand_constraints(s, error, c.counts);
    EXPECT_EQ(error, c.error);
    // After an error the contents of the string are not fixed by this test, so the empty out of
    // those rows is never compared.
    if (!c.error) {
      EXPECT_EQ(s, c.out);
    }
  }
}

// A few kilobytes of counts once expanded to gigabytes before the count
// check: with the caller's parameter count the text grows to one character
// more than that count and stops, whatever the counts ask for.
TEST(ConstraintCodes, ExpansionStopsPastTheParameterCount) {
  struct Case {
    std::string name, in;
    std::int64_t longest;
    std::string out;
  };
  std::string huge;
  // Makes 2100 characters that ask for 300 x 999999 = 299999700 letters, while the row using it
  // allows 6 and expects 7.
  for (int k = 0; k < 300; ++k) huge += "999999F";
  // The one extra letter lets a caller tell "too long" from "exactly right": "2P9F" with 4 gives
  // five letters, "2P2F" with 4 gives four. Plain letters are cut in the same way, and a count of
  // 0 is a real limit that still leaves one letter.
  const std::vector<Case> cases{
      {"300 runs of 999999", huge, 6, "FFFFFFF"},
      {"one run past the count", "2P9F", 4, "PPFFF"},
      {"letters past the count", "PPPPPPPP", 3, "PPPP"},
      {"exactly the count", "2P2F", 4, "PPFF"},
      {"within the count", "F2P", 12, "FPP"},
      {"no parameters", "F", 0, "F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.in;
    // Starts as true so that the check below proves the call clears it; the test above starts from
    // false and proves that it is set.
    bool error = true;
    expand_constraints(s, error, true, c.longest);
    // Running past the count is not reported as an error here; only the length of the text shows
    // it.
    EXPECT_FALSE(error);
    EXPECT_EQ(s, c.out);
  }
}

TEST(ConstraintCodes, TermLevelCode) {
  struct Case {
    const char* json;
    i64 code;
    bool terminates;
  };
  // A missing member, "NoValueSupplied" and a text of more than one letter all give the default 1.
  // A single letter that is not a code, such as the lower-case "f", gives 0 and asks for
  // termination.
  const Case cases[] = {{R"({"name": "a"})", 1, false},
                        {R"({"ps_constraints": "F"})", 4, false},
                        {R"({"ps_constraints": "FF"})", 1, false},
                        {R"({"ps_constraints": "NoValueSupplied"})", 1, false},
                        {R"({"ps_constraints": "f"})", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json_context json;
    Json_tree node = json_parse(json, c.json);
    Error_handler errh;
    EXPECT_EQ(get_gmcstr(errh, json, node.get()), c.code);
    EXPECT_EQ(errh.terminate, c.terminates);
    if (c.terminates) {
      bool seen = false;
      // Messages are numbered from 1. All of them are searched, so the test does not depend on
      // where the wanted one stands or on the text around it.
      for (i64 i = 1; i <= errh.count; ++i)
        seen = seen || errh.message(i).message.find("f is not a valid value for a constraint code") !=
                           std::string::npos;
      EXPECT_TRUE(seen);
    }
  }
}

TEST(ConstraintCodes, StatusLetterAndPercentage) {
  struct Case {
    const char* name;
    i64 code;
    double inv_se, current, previous, scale;
    std::optional<i64> type;
    const char* text;
    std::int32_t flag;
    i64 percent, counted;
    double change;
  };
  // The percentage is 100 times the change, cut to a whole number in these rows and held at 999:
  // 1.0 to 12.0 is a change of 11.0, so 1100 becomes 999. A change of 0.004 gives 0 and is not
  // counted. A previous value of 0 gives a change of 0, which avoids dividing by it.
  const Case cases[] = {
      {"P without se", 1, 0.0, 1.0, 1.0, 1.0, {}, "?   ", 1, 0, 0, 0.0},
      {"P with se", 1, 2.0, 1.5, 1.0, 3.0, {}, "P   ", 0, 300, 1, 3.0},
      {"P with se type 1", 1, 2.0, 1.5, 1.0, 3.0, 1, "P   ", 0, 100, 1, 1.0},
      {"F", 4, 0.0, 1.0, 1.0, 1.0, {}, "F   ", 0, 0, 0, 0.0},
      {"11", 11, 0.0, 1.0, 1.0, 1.0, {}, "?   ", 1, 0, 0, 0.0},
      {"17", 17, 0.0, 1.0, 1.0, 1.0, {}, "B   ", 1, 0, 0, 0.0},
      {"none", -2, 0.0, 1.0, 1.0, 1.0, {}, ".   ", 0, 0, 0, 0.0},
      {"from zero", 3, 0.0, 0.5, 0.0, 1.0, {}, "U   ", 0, 0, 0, 0.0},
      {"small step", 3, 0.0, 1.004, 1.0, 1.0, {}, "U   ", 0, 0, 0, 0.004},
      {"large step", 3, 0.0, 12.0, 1.0, 1.0, {}, "U   ", 0, 999, 1, 11.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t flag = 0;
    // Filled with 'x' so that the trailing blanks in the expected text prove that all four places
    // are written.
    std::string text(4, 'x');
    // Starts at a value no row expects, as percent does, so an output left unwritten fails. The
    // counter starts at 0 because the rows expect what one call adds to it.
    double change = -1.0;
    i64 percent = -1, counted = 0;
    // The results come back through the locals named in this argument bundle. Designated
    // initialisers must follow the order in which the members are declared, so they cannot be
    // rearranged freely.
    get_sflag_gflag_gmv_and_pc({.status_flag = flag, .status_text = text, .change = change,
                                .percentage = percent, .code = c.code, .inverse_se = c.inv_se,
                                .current = c.current, .previous = c.previous, .scale = c.scale,
                                .parameter_type = c.type, .changed_count = counted});
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(percent, c.percent);
    EXPECT_EQ(counted, c.counted);
    EXPECT_NEAR(change, c.change, 1e-12);
  }
}

}  // namespace
}  // namespace tarvex
