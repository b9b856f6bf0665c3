// The number token reader: separators, missing-value tokens, the cursor after
// each kind of token, exponent forms, conversion failures and the limits of
// the integer result. Expected values are worked out by hand from the token
// rules (cursor positions counted from 1 in the texts shown).
#include "model_parsing/tv_inintr.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "constants.hpp"

namespace tarvex {
namespace {

// What one call leaves behind: the integer and real forms of the same token, and where the next
// call would start.
struct Read {
  std::int64_t ival;
  double rval;
  std::int64_t cursor;
};

// Successive calls over one padded line, each from the cursor the last left
// (the caller's protocol: start again one past a number's last character).
std::vector<Read> read_all(Error_handler& errh, std::string text, std::int64_t cursor, int calls) {
  // The blanks let the cursor pass the text and still lie in the line: the token na fills
  // positions 1 and 2 but leaves the cursor at 4.
  std::string line = text + std::string(20, ' ');
  std::vector<Read> out;
  for (int i = 0; i < calls; ++i) {
    // Starting from -1 shows that an expected 0 was stored by the reader and not left over.
    std::int64_t iv = -1;
    double rv = 0.0;
    // The cursor is handed on unchanged. In 12,34 the first call stops at 3, on the comma; the
    // second skips it, reads 34 at 4 and 5, and stops at 6.
    tv_inintr(errh, line, cursor, iv, rv, static_cast<std::int64_t>(line.size()));
    out.push_back({iv, rv, cursor});
  }
  return out;
}

TEST(TvInintr, TokenCases) {
  struct Case {
    const char* text;
    std::int64_t start;
    int calls;
    std::vector<Read> want;
  };
  const double M = r_missing;
  // A number followed by a separator leaves the cursor one past it, but one followed by another
  // character leaves it on its last digit: 7) stays at 1. The missing tokens *, . and NA leave it
  // two past their end. A minus zero also reads as missing, while 0 and +0 are true zeros. The
  // integer is cut toward zero (-2.5 gives -2) and held at the 64-bit limits when the real value
  // lies outside them.
  const std::vector<Case> cases = {
      {"12,34", 1, 2, {{12, 12.0, 3}, {34, 34.0, 6}}},
      {"1,,3", 1, 2, {{1, 1.0, 2}, {3, 3.0, 5}}},
      {"1 ,,3", 1, 3, {{1, 1.0, 2}, {0, M, 4}, {3, 3.0, 6}}},
      {"* 5", 1, 2, {{0, M, 3}, {5, 5.0, 4}}},
      {". 5", 1, 1, {{0, M, 3}}},
      {"NA,5", 1, 2, {{0, M, 4}, {5, 5.0, 5}}},
      {"na", 1, 1, {{0, M, 4}}},
      {"1 ,NA,2", 2, 1, {{0, M, 6}}},
      {"1 ,na 2", 2, 1, {{0, M, 6}}},
      {"1 ,* 2", 2, 1, {{0, M, 5}}},
      {"1,NA,2", 2, 1, {{0, M, 6}}},
      {"7 * 2", 2, 1, {{0, M, 5}}},
      {"7 NA 2", 2, 1, {{0, M, 6}}},
      {"-0", 1, 1, {{0, M, 3}}},
      {"-0.0", 1, 1, {{0, M, 5}}},
      {"-.0", 1, 1, {{0, M, 4}}},
      {"0", 1, 1, {{0, 0.0, 2}}},
      {"+0", 1, 1, {{0, 0.0, 3}}},
      {"2.5", 1, 1, {{2, 2.5, 4}}},
      {"-2.5", 1, 1, {{-2, -2.5, 5}}},
      {"1.0e3x", 1, 1, {{1000, 1000.0, 5}}},
      {"1.5d2 ", 1, 1, {{150, 150.0, 6}}},
      {"2E-1", 1, 1, {{0, 0.2, 5}}},
      {".5", 1, 1, {{0, 0.5, 3}}},
      {"5.", 1, 1, {{5, 5.0, 3}}},
      {"7)", 1, 1, {{7, 7.0, 1}}},
      {"3-4", 1, 1, {{3, 3.0, 1}}},
      {"abc", 1, 1, {{0, M, 0}}},
      {"x", 1, 1, {{0, M, 0}}},
      {"x", 3, 1, {{0, M, 4}}},
      {"   !X", 1, 1, {{0, M, 3}}},
      {"", 1, 1, {{0, M, 2}}},
      {"   ", 0, 1, {{0, M, 2}}},
      {"9223372036854775807", 1, 1, {{std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0, 20}}},
      {"-9223372036854775808", 1, 1, {{std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0, 21}}},
      {"9223372036854775808", 1, 1, {{std::numeric_limits<std::int64_t>::max(), 9223372036854775808.0, 20}}},
      {"-1e300", 1, 1, {{std::numeric_limits<std::int64_t>::min(), -1e300, 7}}},
      {"12345678901234567", 1, 1, {{12345678901234567, 12345678901234568.0, 18}}},
      {"1e-400", 1, 1, {{0, 0.0, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error_handler errh;
    const auto got = read_all(errh, c.text, c.start, c.calls);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(got[i].ival, c.want[i].ival);
      // Exact comparison is meant here: a missing value is recognised by being equal to r_missing,
      // so a value merely close to it would not do.
      EXPECT_EQ(got[i].rval, c.want[i].rval);
      EXPECT_EQ(got[i].cursor, c.want[i].cursor);
    }
    // Missing tokens, text that is no number, clamped integers and the underflow of 1e-400 to zero
    // must all pass without a message.
    EXPECT_EQ(errh.count, 0);
    EXPECT_FALSE(errh.terminate);
  }
}

// These tokens begin like a number but cannot be converted: an exponent without digits, a sign
// without digits, or a value too large for a double. The message quotes 11 characters from the
// cursor as they stood before the first one was blanked, so 1.5E next is quoted whole although the
// line then begins with a blank.
TEST(TvInintr, FailedConversionIsReportedAndBlanksTheToken) {
  struct Case {
    const char* text;
    const char* message;
    const char* line_after;
  };
  const std::vector<Case> cases = {
      {"1.5E next", "Unable to parse value at 1.5E next  ", " .5E next"},
      {"2e+ 4", "Unable to parse value at 2e+ 4      ", " e+ 4"},
      {"-x", "Unable to parse value at -x         ", " x"},
      {"1e400", "Unable to parse value at 1e400      ", " e400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error_handler errh;
    std::string line = std::string(c.text) + std::string(20, ' ');
    std::int64_t cursor = 1, iv = 9;
    double rv = 0.0;
    tv_inintr(errh, line, cursor, iv, rv, static_cast<std::int64_t>(line.size()));
    EXPECT_EQ(iv, 0);
    EXPECT_EQ(rv, r_missing);
    // The cursor stays on the blanked character, so the rest of the token is still in the line for
    // a later call.
    EXPECT_EQ(cursor, 1);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, c.message);
    // The failure is recorded as an error but does not ask the run to stop; the caller decides
    // whether to go on.
    EXPECT_EQ(errh.message(1).etype, etype_error);
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(line.substr(0, std::string(c.line_after).size()), c.line_after);
  }
}

// The reader changes the caller's line here: a tab it meets becomes a blank. After a number the
// tab just separates. A tab at the cursor costs one call, which gives a missing value and leaves
// the cursor at 1; the next call then finds a blank there and reads the 5.
TEST(TvInintr, TabsAreBlankedAndSeparate) {
  Error_handler errh;
  std::string line = "1\t2";
  std::int64_t cursor = 1, iv = 0;
  double rv = 0.0;
  tv_inintr(errh, line, cursor, iv, rv, 3);
  EXPECT_EQ(iv, 1);
  EXPECT_EQ(cursor, 2);
  EXPECT_EQ(line, "1 2");
  tv_inintr(errh, line, cursor, iv, rv, 3);
  EXPECT_EQ(iv, 2);
  line = "\t5";
  cursor = 1;
  tv_inintr(errh, line, cursor, iv, rv, 2);
  EXPECT_EQ(rv, r_missing);
  EXPECT_EQ(cursor, 1);
  EXPECT_EQ(line, " 5");
  tv_inintr(errh, line, cursor, iv, rv, 2);
  EXPECT_EQ(iv, 5);
}

// Unpadded buffers: the reader looks past the text without reading outside it.
TEST(TvInintr, UnpaddedLinesAreNotOverrun) {
  for (const char* text : {"5", "NA", "*", ",", "1,", "-", "1e", ".", "1 ,"}) {
    SCOPED_TRACE(text);
    Error_handler errh;
    std::string line = text;
    std::int64_t cursor = 1, iv = 0;
    double rv = 0.0;
    // Later calls start at or past the end of these short texts, where looking ahead would leave
    // the buffer. The values read do not matter here, just that the line keeps its size.
    for (int i = 0; i < 3; ++i) tv_inintr(errh, line, cursor, iv, rv, static_cast<std::int64_t>(line.size()));
    EXPECT_EQ(line.size(), std::string(text).size());
  }
}

}  // namespace
}  // namespace tarvex
