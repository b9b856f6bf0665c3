// The user read format compiler: the worked examples (field offsets, line
// advances, repeats, counted groups and the wrap at the closing bracket),
// blank modes, lower-case letters, and each compilation error with its
// identifier. Expected columns are worked out by hand from the layout rules.
#include "model_parsing/aidfmt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

// Each case compiles a format and checks two numbers for each field. Row 2 packs the position: in
// "(A4,2F6.1)" the third value 100601 is offset 10, width 6 and 1 decimal. Row 1 adds 10 for each
// line advance to the blank mode, so "(I2,2/I3)" gives 21 for its second field: two advances plus
// mode 1.
TEST(Aidfmt, Layouts) {
  struct Case {
    const char* format;
    std::int64_t fields;
    std::vector<std::int64_t> row1, row2;
    const char* text_after;
  };
  const std::vector<Case> cases = {
      {"(A4,2F6.1)", 3, {1, 1, 1}, {400, 40601, 100601}, "         )"},
      {"(a4,2f6.1)", 3, {1, 1, 1}, {400, 40601, 100601}, "         )"},
      {"(I3/I3)", 2, {1, 11}, {300, 300}, "      )"},
      {"(I2)", 3, {1, 11, 11}, {200, 200, 200}, "   )"},
      {"(F8.2)", 1, {1}, {802}, "     )"},
      {"(F8.0)", 1, {1}, {800}, "     )"},
      {"(BZ,F4.1)", 1, {0}, {401}, "        )"},
      {"(BN,I2,BM,I2)", 2, {2, 1}, {200, 20200}, "            )"},
      {"(T5,I2)", 1, {1}, {50200}, "      )"},
      {"(I4,5X,I2)", 2, {1, 1}, {400, 90200}, "         )"},
      {"(2(I2,1X))", 4, {1, 1, 11, 11}, {200, 30200, 200, 200}, "     ,1X))"},
      {"(2A6,F8.2,/,T10,I4)", 4, {1, 1, 1, 11}, {600, 60600, 120802, 100400}, "                  )"},
      {"(I2,2/I3)", 2, {1, 21}, {200, 300}, "        )"},
      {"x (I2)", 1, {1}, {200}, "     )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Error_handler errh;
    std::string text = c.format;
    Array2<std::int64_t> fmt;
    aidfmt(errh, text, fmt, c.fields, static_cast<std::int64_t>(text.size()));
    ASSERT_FALSE(errh.terminate) << eht_last_message(errh);
    EXPECT_EQ(errh.count, 0);
    for (std::int64_t i = 1; i <= c.fields; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fmt(1, i), c.row1[i - 1]);
      EXPECT_EQ(fmt(2, i), c.row2[i - 1]);
    }
    // The text keeps its length and is blanked only through the descriptor that supplied the last
    // field asked for, which is why "(2(I2,1X))" still shows ",1X))" after four fields.
    EXPECT_EQ(text, c.text_after);
  }
}

// The same format can pass or fail by the field count: "(I2)" compiles for 3 fields above but is
// refused for 501.
TEST(Aidfmt, Errors) {
  struct Case {
    const char* format;
    std::int64_t fields;
    std::int32_t id;
  };
  const std::vector<Case> cases = {
      {"A4,I2", 2, 1},          {"(I2)", 501, 1},          {"(A4, I2)", 2, 2},      {"(I2", 2, 2},
      {"(X)", 1, 2},            {"(/)", 1, 2},             {"(F3.4)", 1, 3},        {"(2(I2,3(I1)))", 4, 4},
      {"(Q2)", 1, 5},           {"(T-5,I2)", 1, 5},        {"(A)", 1, 5},           {"(9999999999X,I2)", 1, 5},
      {"(T2048,I2)", 1, 6},     {"(3000X,A1)", 1, 6},       {"(A100)", 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Error_handler errh;
    std::string text = c.format;
    Array2<std::int64_t> fmt;
    aidfmt(errh, text, fmt, c.fields, static_cast<std::int64_t>(text.size()));
    EXPECT_TRUE(errh.terminate);
    ASSERT_GE(errh.count, 1);
    // The last message is the one checked, because the count is only required to be at least one.
    const Error_message& m = errh.message(errh.count);
    EXPECT_EQ(text, c.format);  // nothing blanked after an error
    EXPECT_EQ(m.message, "error parsing the format: " + text);
    EXPECT_EQ(m.ecode, ehc_invalid_syntax);
    EXPECT_EQ(m.id, c.id);
  }
}

// The error comes at the third descriptor, so the first two columns are already stored: 20300 is
// offset 2 and width 3. The third column stays zero.
TEST(Aidfmt, FieldsBeforeAnErrorAreKept) {
  Error_handler errh;
  std::string text = "(I2,I3,Q)";
  Array2<std::int64_t> fmt;
  aidfmt(errh, text, fmt, 3, static_cast<std::int64_t>(text.size()));
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(fmt(2, 1), 200);
  EXPECT_EQ(fmt(2, 2), 20300);
  EXPECT_EQ(fmt(2, 3), 0);
  EXPECT_EQ(text, "(I2,I3,Q)");
}

}  // namespace
}  // namespace tarvex
