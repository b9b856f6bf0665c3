// Numbers across continuation lines: a value that continues on the reader's
// next line, the end of the input, a reader without a stream, a caller's line
// without a reader; and lists of reals with colon ranges and capacity limits.
#include "model_parsing/inintr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "shared_utilities/file_test_support.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using test::Temp_dir;
using test::write_file;

struct Three {
  std::vector<double> values;
  Error_handler errh;
  std::string line_after;
};

// Three reads from the reader's line "1 2 ,"; the command stream holds `next`
// (no stream at all when `next` is null).
Three read_three(const char* next) {
  Temp_dir dir;
  Three out;
  Gtline_data reader;
  reader.line.replace(0, 5, "1 2 ,");
  // An empty string still opens a file, one that ends at once, while null leaves command_stream at
  // its default, so the same error is reached by two routes.
  if (next != nullptr) {
    write_file(dir.file("cmd.txt"), next);
    EXPECT_EQ(fu_open(gtline_command_stream, {.file = dir.file("cmd.txt"), .status = "old", .action = "read"}),
              fu_ok);
    reader.command_stream = gtline_command_stream;
  }
  // One cursor serves the three reads, so each call goes on where the last one stopped; the third
  // finds nothing after the comma and has to take the next line.
  std::int64_t cursor = 1;
  for (int i = 0; i < 3; ++i) {
    std::int64_t iv = 0;
    double rv = 0.0;
    inintr(out.errh, {}, cursor, iv, rv, {.reader = &reader, .main_file = dir.file("cmd.txt")});
    out.values.push_back(rv);
  }
  out.line_after = std::string(without_trailing_blanks(reader.line));
  // The unit number is a shared constant, so it is released here for the next read_three to open
  // again.
  fu_close(gtline_command_stream);
  return out;
}

TEST(Inintr, ContinuationLines) {
  {
    Three t = read_three("3\n");
    EXPECT_EQ(t.values, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(t.errh.count, 0);
  }
  // The cast gives both elements the type const char*; with a bare nullptr beside "" the list type
  // could not be deduced.
  for (const char* next : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(next == nullptr ? "no stream" : "end of input");
    Three t = read_three(next);
    EXPECT_EQ(t.values, (std::vector<double>{1.0, 2.0, r_missing}));
    ASSERT_EQ(t.errh.count, 1);
    EXPECT_EQ(t.errh.message(1).message, "Failed to read continuation line");
    EXPECT_EQ(t.errh.message(1).etype, etype_error);
    EXPECT_FALSE(t.errh.terminate);
    EXPECT_EQ(t.line_after, "!STOP Unexpected End of File");
  }
  {
    // NA is accepted as a missing value; the 4 stays unread because read_three stops after three
    // reads.
    Three t = read_three("NA,4\n");
    EXPECT_EQ(t.values[2], r_missing);
  }
}

TEST(Inintr, CallerLines) {
  Error_handler errh;
  std::string line = "1 2 ,";
  // Positions count from 1, so 4 is the blank before the comma: both numbers are passed and just
  // the comma is left.
  std::int64_t cursor = 4, iv = 0;
  double rv = 0.0;
  inintr(errh, {}, cursor, iv, rv, {.line = &line, .len = 5});
  EXPECT_EQ(rv, r_missing);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "was not expecting a continuation line");
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(line, "1 2 ,");

  Error_handler e2;
  line = "7.5\t1";
  cursor = 1;
  inintr(e2, {}, cursor, iv, rv, {.line = &line, .len = 5});
  EXPECT_EQ(rv, 7.5);
  EXPECT_EQ(line, "7.5 1");  // the TAB blanked in the caller's line

  Error_handler e3;
  inintr(e3, {}, cursor, iv, rv, {});
  EXPECT_EQ(eht_last_message(e3), "was expecting either line or gd to be present");
  Gtline_data reader;
  inintr(e3, {}, cursor, iv, rv, {.reader = &reader});
  EXPECT_EQ(eht_last_message(e3), "was expecting binfle to be present if gd is present");
  EXPECT_FALSE(e3.terminate);
}

TEST(Getdpvec, Lists) {
  struct Case {
    const char* text;
    std::int64_t cursor;
    std::int64_t max;
    std::vector<double> want;  // values 1..count+1
    const char* line_after;
  };
  // The word at the cursor is blanked and gives no value, so "1 2 3" yields 2 and 3. A range 3:5
  // is stored as 3 and -5, and its colon is blanked. A zero follows the last value and takes a
  // slot of its own: with max 3 two values fit, with max 1 none do and the line stays as it was.
  const std::vector<Case> cases = {
      {"F 1 3:5 !X", 1, 10, {1.0, 3.0, -5.0, 0.0}, "  1 3 5 !X"},
      {"F 1 2 3 4", 1, 3, {1.0, 2.0, 0.0}, "  1 2 3 4"},
      {"1 2 3", 1, 10, {2.0, 3.0, 0.0}, "  2 3"},
      {"KEY -1.5 2e1", 1, 10, {-1.5, 20.0, 0.0}, "    -1.5 2e1"},
      {"F 1 2", 1, 1, {0.0}, "F 1 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error_handler errh;
    std::string line = c.text;
    std::int64_t cursor = c.cursor, count = -1;
    // The 9.0 fill proves that the zero after the last value is written by getdpvec and is not
    // left from the array's set-up.
    Array1<double> values(1, c.max, 9.0);
    getdpvec(errh, {}, line, cursor, values, count, c.max, static_cast<std::int64_t>(line.size()));
    // This has to stop the test on a mismatch, because count then bounds the indexing into want.
    ASSERT_EQ(count + 1, static_cast<std::int64_t>(c.want.size()));
    for (std::int64_t i = 1; i <= count + 1; ++i) EXPECT_EQ(values(i), c.want[i - 1]) << i;
    EXPECT_EQ(line, c.line_after);
    EXPECT_EQ(errh.count, 0);
  }
}

}  // namespace
}  // namespace tarvex
