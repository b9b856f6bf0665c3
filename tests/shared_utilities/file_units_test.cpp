// The unit layer: opening by status, access, form, position and action; new
// units; inquiry; lines read whole and in pieces (end of record told from end
// of file); free-form reads; unformatted records checked byte for byte
// against files a Fortran runtime (gfortran 12) wrote; direct access; and the
// refusal of corrupt record markers before anything is allocated.
#include "file_units.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "file_line_limit.hpp"
#include "file_test_support.hpp"

namespace tarvex {
namespace {

using test::read_file;
using test::Temp_dir;
using test::write_file;
using Bytes = std::vector<std::uint8_t>;

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes b;
  for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

// ---- opening ----

TEST(FileUnitsOpen, StatusRules) {
  Temp_dir dir;
  const std::string f = dir.file("a.txt");
  std::int32_t u = 0;
  EXPECT_EQ(fu_open_new_unit(u, {.file = f, .status = "old"}), fu_err_os);  // missing
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "new"}), fu_ok);
  EXPECT_GE(u, fu_first_new_unit);
  EXPECT_EQ(fu_write_text(u, "one"), fu_ok);
  EXPECT_EQ(fu_close(u), fu_ok);
  EXPECT_EQ(fu_open_new_unit(u, {.file = f, .status = "new"}), fu_err_os);  // exists
  // Unknown keeps the contents; replace empties the file.
  ASSERT_EQ(fu_open(21, {.file = f}), fu_ok);
  std::string line;
  EXPECT_EQ(fu_read_line(21, line), fu_ok);
  EXPECT_EQ(line, "one");
  EXPECT_EQ(fu_close(21), fu_ok);
  ASSERT_EQ(fu_open(21, {.file = f, .status = "REPLACE  "}), fu_ok);  // case and trailing blanks do not count
  EXPECT_EQ(fu_read_line(21, line), fu_end_of_file);
  EXPECT_EQ(fu_close(21), fu_ok);
}

// An earlier file that an "unknown" open writes over from its start is this
// process's own from then on, so the clean-up may delete it; one that is only
// read, appended to or written in place by direct access keeps what it held
// and stays the user's.
TEST(FileUnitsOpen, AFileWrittenOverFromItsStartIsRegistered) {
  struct Case {
    const char* name;
    Fu_open_spec spec;
    bool write;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"unknown, written", {.status = "unknown"}, true, true},
      {"unknown write-only, written", {.status = "unknown", .action = "write"}, true, true},
      {"unknown, only read", {.status = "unknown"}, false, false},
      {"unknown, appended to", {.status = "unknown", .position = "append"}, true, false},
      {"old, written", {.status = "old"}, true, false},
      {"direct access", {.status = "unknown", .access = "direct", .recl = 4}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    const std::string f = dir.file("earlier.res");
    write_file(f, "an earlier run's results\n");
    Fu_open_spec spec = c.spec;
    spec.file = f;
    std::int32_t u = 0;
    ASSERT_EQ(fu_open_new_unit(u, spec), fu_ok);
    if (c.write && spec.access == "direct") {
      ASSERT_EQ(fu_write_direct(u, 1, as_bytes("abcd")), fu_ok);
    } else if (c.write) {
      ASSERT_EQ(fu_write_text(u, "this run"), fu_ok);
    } else {
      std::string line;
      ASSERT_EQ(fu_read_line(u, line), fu_ok);
    }
    ASSERT_EQ(fu_close(u), fu_ok);
    EXPECT_EQ(fu_delete_created_file(f), c.registered);
    EXPECT_EQ(std::filesystem::exists(f), !c.registered);
  }
}

TEST(FileUnitsOpen, RefusedSettingsAndNames) {
  Temp_dir dir;
  std::int32_t u = 77;
  struct Case {
    const char* name;
    Fu_open_spec spec;
    std::int64_t expected;
  };
  const std::string f = dir.file("x");
  const std::string with_nul = f + std::string(1, '\0') + "y";
  const Case cases[] = {
      {"empty name", {.file = ""}, fu_err_bad_name},
      {"NUL byte in the name", {.file = with_nul}, fu_err_bad_name},
      {"unknown status", {.file = f, .status = "maybe"}, fu_err_bad_option},
      {"unknown access", {.file = f, .access = "stream"}, fu_err_bad_option},
      {"direct without a record length", {.file = f, .access = "direct"}, fu_err_bad_option},
      {"formatted direct", {.file = f, .access = "direct", .form = "formatted", .recl = 8}, fu_err_bad_option},
      {"replace for reading", {.file = f, .status = "replace", .action = "read"}, fu_err_bad_option},
      {"scratch in a folder that does not exist", {.file = f, .status = "scratch"}, fu_err_os},
      {"a folder", {.file = dir.path(), .status = "old", .action = "read"}, fu_err_os},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fu_open_new_unit(u, c.spec), c.expected);
    EXPECT_EQ(u, 77);  // not written on failure
  }
  EXPECT_EQ(fu_open(-3, {.file = f}), fu_err_bad_option);  // no unit is negative
}

TEST(FileUnitsOpen, NewUnitsAreDistinctAndNeverFixed) {
  Temp_dir dir;
  std::int32_t a = 0, b = 0;
  ASSERT_EQ(fu_open_new_unit(a, {.file = dir.file("a")}), fu_ok);
  ASSERT_EQ(fu_open_new_unit(b, {.file = dir.file("b")}), fu_ok);
  EXPECT_NE(a, b);
  // Positive, as callers take a unit below 0 for one not open (the data
  // reader's level report skipped the lines left in a file on a new unit).
  EXPECT_GE(a, fu_first_new_unit);
  EXPECT_GE(b, fu_first_new_unit);
  EXPECT_TRUE(fu_is_open(a));
  fu_close(a);
  fu_close(b);
  EXPECT_FALSE(fu_is_open(a));
  EXPECT_TRUE(fu_is_open(fu_stdout_unit));
  EXPECT_TRUE(fu_is_open(fu_stderr_unit));
}

TEST(FileUnitsOpen, OneFileOneUnitAndInquiry) {
  Temp_dir dir;
  const std::string f = dir.file("shared.txt");
  Fu_inquiry q;
  EXPECT_EQ(fu_inquire_file(f, q), fu_ok);
  EXPECT_FALSE(q.exists);
  ASSERT_EQ(fu_open(31, {.file = f}), fu_ok);
  EXPECT_EQ(fu_write_text(31, "abc"), fu_ok);
  fu_flush(31);
  EXPECT_EQ(fu_open(32, {.file = f}), fu_err_already_open);
  EXPECT_FALSE(fu_is_open(32));
  EXPECT_EQ(fu_inquire_file(f, q), fu_ok);
  EXPECT_TRUE(q.exists);
  EXPECT_TRUE(q.opened);
  EXPECT_EQ(q.unit, 31);
  EXPECT_EQ(q.size, 4);
  // Reopening the unit on the same file is allowed.
  EXPECT_EQ(fu_open(31, {.file = f, .position = "append"}), fu_ok);
  EXPECT_EQ(fu_close(31, "delete"), fu_ok);
  EXPECT_EQ(fu_inquire_file(f, q), fu_ok);
  EXPECT_FALSE(q.exists);
  EXPECT_EQ(fu_inquire_file("", q), fu_err_bad_name);
  EXPECT_EQ(fu_close(31), fu_ok);  // not open: nothing to do
}

TEST(FileUnitsOpen, ActionLimitsAndForms) {
  Temp_dir dir;
  const std::string f = dir.file("r.txt");
  write_file(f, "line\n");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old", .action = "read"}), fu_ok);
  EXPECT_EQ(fu_write_text(u, "x"), fu_err_wrong_mode);
  EXPECT_EQ(fu_write_record(u, Bytes{1}), fu_err_wrong_mode);
  fu_close(u);
  EXPECT_EQ(read_file(f), "line\n");
  EXPECT_EQ(fu_write_text(12345, "x"), fu_err_not_connected);
}

TEST(FileUnitsOpen, ScratchFileIsGoneWhenClosed) {
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.status = "scratch", .access = "direct", .recl = 16}), fu_ok);
  EXPECT_EQ(fu_write_direct(u, 3, as_bytes("abc")), fu_ok);
  Bytes got;
  EXPECT_EQ(fu_read_direct(u, 3, got), fu_ok);
  EXPECT_EQ(got.size(), 16U);
  EXPECT_EQ(fu_close(u, "delete"), fu_ok);
}

TEST(FileUnitsOpen, DirectWritesInAndOutOfOrder) {
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.status = "scratch", .access = "direct", .recl = 4}), fu_ok);
  // Consecutive records (no seek between them), a jump back, a read, then on again.
  for (const auto& [record, text] : std::vector<std::pair<int, std::string>>{
           {3, "cc"}, {4, "dddd"}, {5, "e"}, {1, "aaaa"}, {2, "bbbb"}}) {
    ASSERT_EQ(fu_write_direct(u, record, as_bytes(text)), fu_ok);
  }
  Bytes got;
  ASSERT_EQ(fu_read_direct(u, 4, got), fu_ok);
  EXPECT_EQ(got, as_bytes("dddd"));
  ASSERT_EQ(fu_write_direct(u, 3, as_bytes("CCCC")), fu_ok);
  const std::vector<std::string> expected = {"aaaa", "bbbb", "CCCC", "dddd", std::string("e\0\0\0", 4)};
  for (int r = 1; r <= 5; ++r) {
    ASSERT_EQ(fu_read_direct(u, r, got), fu_ok);
    EXPECT_EQ(got, as_bytes(expected[std::size_t(r - 1)])) << r;
  }
  fu_close(u);
}

TEST(FileUnitsOpen, ScratchFileInAGivenFolderLeavesNothingThere) {
  Temp_dir dir;
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = dir.path(), .status = "scratch", .access = "direct", .recl = 8}), fu_ok);
  EXPECT_EQ(fu_write_direct(u, 2, as_bytes("abcdefgh")), fu_ok);
  Bytes got;
  EXPECT_EQ(fu_read_direct(u, 2, got), fu_ok);
  EXPECT_EQ(got, as_bytes("abcdefgh"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(fu_close(u), fu_ok);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- formatted lines ----

TEST(FileUnitsText, SequentialWriteEndsTheFile) {
  Temp_dir dir;
  const std::string f = dir.file("t.txt");
  write_file(f, "1\n2\n3\n");
  ASSERT_EQ(fu_open(41, {.file = f}), fu_ok);
  std::string line;
  EXPECT_EQ(fu_read_line(41, line), fu_ok);
  EXPECT_EQ(fu_write_text(41, "new"), fu_ok);  // becomes the last line
  fu_close(41);
  EXPECT_EQ(read_file(f), "1\nnew\n");
  ASSERT_EQ(fu_open(41, {.file = f, .position = "append"}), fu_ok);
  EXPECT_EQ(fu_write_text(41, "more", false), fu_ok);
  EXPECT_EQ(fu_write_formatted(41, "(1X,I3,A)", {std::int64_t{7}, std::string("!")}, false), fu_ok);
  EXPECT_EQ(fu_end_line(41), fu_ok);
  EXPECT_EQ(fu_end_line(41), fu_ok);
  EXPECT_EQ(fu_write_list(41, {std::int32_t{5}, std::string("x")}), fu_ok);
  EXPECT_EQ(fu_write_formatted(41, "(I2/I2)", {std::int64_t{1}, std::int64_t{2}}), fu_ok);
  EXPECT_EQ(fu_write_formatted(41, "(Q9)", {std::int64_t{1}}), fu_err_format);
  EXPECT_EQ(fu_rewind(41), fu_ok);
  EXPECT_EQ(fu_read_line(41, line), fu_ok);
  EXPECT_EQ(line, "1");
  fu_close(41);
  EXPECT_EQ(read_file(f), "1\nnew\nmore   7!\n\n           5 x\n 1\n 2\n");
}

// The same file and the same 100-character pieces as a gfortran program that
// reads with advance='no', size= and iostat=, and then line by line: its
// outcomes and sizes are the expected values (a line of exactly 100
// characters completes, and the next piece ends the record with nothing;
// the last line without a line end ends its record before the end of file; a
// carriage return before the line end is not part of the line).
// A line left open keeps the position that trailing position editing
// reached, as gfortran 12 prints "ab     " and "ef     g" for the same writes.
TEST(FileUnitsText, OpenLineContinuesAfterTrailingBlanks) {
  Temp_dir dir;
  const std::string f = dir.file("x.txt");
  ASSERT_EQ(fu_open(45, {.file = f, .status = "replace"}), fu_ok);
  EXPECT_EQ(fu_write_formatted(45, "(A,5X)", {std::string("ab")}, false), fu_ok);
  EXPECT_EQ(fu_end_line(45), fu_ok);
  EXPECT_EQ(fu_write_formatted(45, "(A,5X)", {std::string("ef")}, false), fu_ok);
  EXPECT_EQ(fu_write_formatted(45, "(A)", {std::string("g")}, false), fu_ok);
  EXPECT_EQ(fu_end_line(45), fu_ok);
  EXPECT_EQ(fu_write_formatted(45, "(A,5X)", {std::string("h")}), fu_ok);  // an ended line drops them
  fu_close(45);
  EXPECT_EQ(read_file(f), "ab     \nef     g\nh\n");
}

TEST(FileUnitsText, PiecesTellEndOfRecordFromEndOfFile) {
  Temp_dir dir;
  const std::string f = dir.file("in.txt");
  write_file(f, "abc\n" + std::string(100, 'x') + "\n" + std::string(250, 'y') + "\n\ncr\r\nlast");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old", .action = "read"}), fu_ok);
  struct Piece {
    std::int64_t status;
    std::size_t size;
  };
  const Piece expected[] = {{-2, 3}, {0, 100}, {-2, 0}, {0, 100}, {0, 100},
                            {-2, 50}, {-2, 0}, {-2, 2}, {-2, 4}, {-1, 0}};
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    SCOPED_TRACE(k + 1);
    std::string piece;
    std::size_t size = 99;
    EXPECT_EQ(fu_read_chars(u, 100, piece, size), expected[k].status);
    EXPECT_EQ(size, expected[k].size);
    if (expected[k].status != fu_end_of_file) {
      EXPECT_EQ(piece.size(), 100U);
    }
  }
  ASSERT_EQ(fu_rewind(u), fu_ok);
  const std::string lines[] = {"abc", std::string(100, 'x'), std::string(250, 'y'), "", "cr", "last"};
  for (const auto& want : lines) {
    std::string line;
    EXPECT_EQ(fu_read_line(u, line), fu_ok);
    EXPECT_EQ(line, want);
  }
  std::string line;
  EXPECT_EQ(fu_read_line(u, line), fu_end_of_file);
  fu_close(u);
}

TEST(FileUnitsText, PieceThenRestOfLine) {
  Temp_dir dir;
  const std::string f = dir.file("p.txt");
  write_file(f, "label    1.5 2.5\nnext\n");
  ASSERT_EQ(fu_open(42, {.file = f, .status = "old"}), fu_ok);
  std::string piece;
  std::size_t n = 0;
  EXPECT_EQ(fu_read_chars(42, 5, piece, n), fu_ok);
  EXPECT_EQ(piece, "label");
  std::string rest;
  EXPECT_EQ(fu_read_line(42, rest), fu_ok);
  EXPECT_EQ(rest, "    1.5 2.5");
  EXPECT_EQ(fu_read_line(42, rest), fu_ok);
  EXPECT_EQ(rest, "next");
  fu_close(42);
}

// Lines are read whole across the reader's blocks (a line of 200,000
// characters, line ends CR LF or none at the end); a file without line ends
// is refused at the line limit instead of filling the memory.
TEST(FileUnitsText, LinesAreBoundedByTheLineLimit) {
  Temp_dir dir;
  const std::string wide(200000, 'w');
  write_file(dir.file("t.txt"), "a\r\n" + wide + "\nlast\r");
  std::int32_t u = -1;
  ASSERT_EQ(fu_open_new_unit(u, {.file = dir.file("t.txt"), .status = "old", .action = "read"}), fu_ok);
  std::string line;
  EXPECT_EQ(fu_read_line(u, line), fu_ok);
  EXPECT_EQ(line, "a");
  EXPECT_EQ(fu_read_line(u, line), fu_ok);
  EXPECT_EQ(line, wide);
  EXPECT_EQ(fu_read_line(u, line), fu_ok);
  EXPECT_EQ(line, "last\r");  // a carriage return goes only before a line feed
  EXPECT_EQ(fu_read_line(u, line), fu_end_of_file);
  fu_close(u);

  ASSERT_EQ(fu_open_new_unit(u, {.file = "/dev/zero", .status = "old", .action = "read"}), fu_ok);
  std::string text;
  std::size_t count = 0;
  EXPECT_EQ(fu_read_chars(u, 10, text, count), fu_err_line_too_long);
  EXPECT_EQ(count, 0u);
  fu_close(u);
}

TEST(FileUnitsText, FreeFormValues) {
  Temp_dir dir;
  const std::string f = dir.file("l.txt");
  write_file(f, "NAME : 1, 2\n 'a b' \"it''s\"  3 extra\n4 / 5\n6\n");
  ASSERT_EQ(fu_open(43, {.file = f, .status = "old"}), fu_ok);
  std::vector<std::string> v;
  EXPECT_EQ(fu_read_list(43, 3, v), fu_ok);
  EXPECT_EQ(v, (std::vector<std::string>{"NAME", ":", "1"}));  // the rest of the line is skipped
  EXPECT_EQ(fu_read_list(43, 3, v), fu_ok);
  EXPECT_EQ(v, (std::vector<std::string>{"a b", "it''s", "3"}));
  EXPECT_EQ(fu_read_list(43, 3, v), fu_ok);  // the slash ends the read early
  EXPECT_EQ(v, (std::vector<std::string>{"4"}));
  EXPECT_EQ(fu_read_list(43, 2, v), fu_end_of_file);  // values spread over lines until the end
  EXPECT_EQ(v, (std::vector<std::string>{"6"}));
  fu_close(43);
}

TEST(FileUnitsText, StandardOutputCanBeConnectedToAFile) {
  Temp_dir dir;
  const std::string f = dir.file("six.txt");
  ASSERT_EQ(fu_open(fu_stdout_unit, {.file = f, .status = "replace"}), fu_ok);
  EXPECT_EQ(fu_write_text(fu_stdout_unit, "to the file"), fu_ok);
  EXPECT_EQ(fu_close(fu_stdout_unit), fu_ok);
  EXPECT_EQ(read_file(f), "to the file\n");
  EXPECT_TRUE(fu_is_open(fu_stdout_unit));  // back on standard output
}

// ---- unformatted sequential records ----

// Written by gfortran 12 for: write(u) 1_4; write(u) 42_8, 1.5d0, 'ID', -7_8; write(u)
const Bytes gfortran_records = bytes_of({
    0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  //
    0x1a, 0x00, 0x00, 0x00,                                                  //
    0x2a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f,                          //
    0x49, 0x44,                                                              //
    0xf9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,                          //
    0x1a, 0x00, 0x00, 0x00,                                                  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});

// Written by gfortran 12 compiled with -fmax-subrecord-length=8 for records
// of the bytes 1..20, 1..8 and 1..3: the 20-byte record becomes subrecords of
// 8, 8 and 4 bytes with negated markers on the inner sides.
const Bytes gfortran_subrecords = bytes_of({
    0xf8, 0xff, 0xff, 0xff, 1,    2,    3,    4,    5,    6,    7,    8,    0x08, 0x00, 0x00, 0x00,  //
    0xf8, 0xff, 0xff, 0xff, 9,    10,   11,   12,   13,   14,   15,   16,   0xf8, 0xff, 0xff, 0xff,  //
    0x04, 0x00, 0x00, 0x00, 17,   18,   19,   20,   0xfc, 0xff, 0xff, 0xff,                          //
    0x08, 0x00, 0x00, 0x00, 1,    2,    3,    4,    5,    6,    7,    8,    0x08, 0x00, 0x00, 0x00,  //
    0x03, 0x00, 0x00, 0x00, 1,    2,    3,    0x03, 0x00, 0x00, 0x00});

TEST(FileUnitsRecords, WrittenBytesMatchTheFortranRuntime) {
  Temp_dir dir;
  const std::string f = dir.file("rec.bin");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "replace", .form = "unformatted"}), fu_ok);
  Fu_record_builder flag;
  flag.put_i32(1);
  Fu_record_builder items;
  items.put_i64(42);
  items.put_f64(1.5);
  items.put_text("ID");
  items.put_i64(-7);
  EXPECT_EQ(fu_write_record(u, flag.bytes()), fu_ok);
  EXPECT_EQ(fu_write_record(u, items.bytes()), fu_ok);
  EXPECT_EQ(fu_write_record(u, Bytes{}), fu_ok);
  fu_close(u);
  EXPECT_EQ(as_bytes(read_file(f)), gfortran_records);
}

TEST(FileUnitsRecords, SubrecordLayoutMatchesTheFortranRuntime) {
  Temp_dir dir;
  const std::string f = dir.file("sub.bin");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "replace", .form = "unformatted"}), fu_ok);
  Bytes b;
  for (int i = 1; i <= 20; ++i) b.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(detail::fu_write_record_limited(u, b, 8), fu_ok);
  EXPECT_EQ(detail::fu_write_record_limited(u, std::span(b).first(8), 8), fu_ok);
  EXPECT_EQ(detail::fu_write_record_limited(u, std::span(b).first(3), 8), fu_ok);
  fu_close(u);
  EXPECT_EQ(as_bytes(read_file(f)), gfortran_subrecords);
}

TEST(FileUnitsRecords, FortranFilesReadBack) {
  Temp_dir dir;
  const std::string f = dir.file("in.bin");
  write_file(f, as_string(gfortran_records) + as_string(gfortran_subrecords));
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old", .form = "unformatted", .action = "read"}), fu_ok);
  Bytes p;
  ASSERT_EQ(fu_read_record(u, p), fu_ok);
  Fu_record_reader r1(p);
  std::int32_t flag = 0;
  EXPECT_TRUE(r1.get_i32(flag));
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(r1.remaining(), 0U);
  ASSERT_EQ(fu_read_record(u, p), fu_ok);
  Fu_record_reader r2(p);
  std::int64_t i = 0, j = 0;
  double x = 0;
  std::string t;
  EXPECT_TRUE(r2.get_i64(i));
  EXPECT_TRUE(r2.get_f64(x));
  EXPECT_TRUE(r2.get_text(2, t));
  EXPECT_TRUE(r2.get_i64(j));
  EXPECT_FALSE(r2.get_i32(flag));  // nothing left
  EXPECT_EQ(i, 42);
  EXPECT_EQ(x, 1.5);
  EXPECT_EQ(t, "ID");
  EXPECT_EQ(j, -7);
  ASSERT_EQ(fu_read_record(u, p), fu_ok);
  EXPECT_TRUE(p.empty());
  ASSERT_EQ(fu_read_record(u, p), fu_ok);
  ASSERT_EQ(p.size(), 20U);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(p[static_cast<std::size_t>(k)], k + 1);
  ASSERT_EQ(fu_read_record(u, p), fu_ok);
  EXPECT_EQ(p.size(), 8U);
  ASSERT_EQ(fu_read_record(u, p), fu_ok);
  EXPECT_EQ(p.size(), 3U);
  EXPECT_EQ(fu_read_record(u, p), fu_end_of_file);
  fu_close(u);
}

TEST(FileUnitsRecords, CorruptMarkersAreRefusedBeforeAllocating) {
  Temp_dir dir;
  // A record cut short by the end of the file is told apart from one whose
  // markers disagree, so readers can say which.
  struct Case {
    const char* name;
    Bytes bytes;
    std::int64_t code;
  };
  const Case cases[] = {
      {"length far beyond the file", bytes_of({0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4}), fu_err_truncated},
      {"negated length far beyond the file", bytes_of({0x01, 0x00, 0x00, 0x80, 1, 2}), fu_err_truncated},
      {"truncated payload", bytes_of({0x08, 0x00, 0x00, 0x00, 1, 2, 3, 4, 0x08, 0x00, 0x00, 0x00}),
       fu_err_truncated},
      {"trailing marker differs", bytes_of({0x02, 0x00, 0x00, 0x00, 1, 2, 0x03, 0x00, 0x00, 0x00}), fu_err_corrupt},
      {"half a marker", bytes_of({0x02, 0x00}), fu_err_truncated},
      {"continuation missing", bytes_of({0xfe, 0xff, 0xff, 0xff, 1, 2, 0x02, 0x00, 0x00, 0x00}), fu_err_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir.file("bad.bin");
    write_file(f, as_string(c.bytes));
    std::int32_t u = 0;
    ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old", .form = "unformatted", .action = "read"}), fu_ok);
    Bytes p;
    EXPECT_EQ(fu_read_record(u, p), c.code);
    fu_close(u);
  }
}

TEST(FileUnitsRecords, RemainingBytes) {
  Temp_dir dir;
  const std::string f = dir.file("r.bin");
  write_file(f, as_string(gfortran_records));
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old", .form = "unformatted"}), fu_ok);
  std::int64_t left = 0;
  EXPECT_EQ(fu_remaining_bytes(u, left), fu_ok);
  EXPECT_EQ(left, static_cast<std::int64_t>(gfortran_records.size()));
  Bytes p;
  fu_read_record(u, p);
  EXPECT_EQ(fu_remaining_bytes(u, left), fu_ok);
  EXPECT_EQ(left, static_cast<std::int64_t>(gfortran_records.size()) - 12);
  std::string line;
  EXPECT_EQ(fu_read_line(u, line), fu_err_wrong_mode);
  fu_close(u);
}

// ---- direct access ----

TEST(FileUnitsDirect, FixedRecordsMatchTheFortranRuntime) {
  Temp_dir dir;
  const std::string f = dir.file("d.bin");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "replace", .access = "direct", .recl = 12}), fu_ok);
  Fu_record_builder r2;
  r2.put_i32(1);
  r2.put_i32(2);
  r2.put_i32(3);
  Fu_record_builder r1;
  r1.put_i32(7);
  EXPECT_EQ(fu_write_direct(u, 2, r2.bytes()), fu_ok);
  EXPECT_EQ(fu_write_direct(u, 1, r1.bytes()), fu_ok);  // short: padded with zeros
  Bytes p;
  EXPECT_EQ(fu_read_direct(u, 1, p), fu_ok);
  EXPECT_EQ(p, bytes_of({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fu_read_direct(u, 3, p), fu_err_record_number);
  EXPECT_EQ(fu_read_direct(u, 0, p), fu_err_record_number);
  EXPECT_EQ(fu_write_direct(u, 1, Bytes(13, 0)), fu_err_record_length);
  fu_close(u);
  // The same records written by gfortran 12 (recl=12, write(u,rec=2) [1,2,3]; write(u,rec=1) 7).
  EXPECT_EQ(as_bytes(read_file(f)), bytes_of({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
}

TEST(FileUnitsGuard, ClosesOnScopeExit) {
  Temp_dir dir;
  std::int32_t u = 0;
  {
    ASSERT_EQ(fu_open_new_unit(u, {.file = dir.file("g")}), fu_ok);
    Unit_guard guard(u);
  }
  EXPECT_FALSE(fu_is_open(u));
}

TEST(FileUnitsGuard, TextOutputReachesOpenUnits) {
  Temp_dir dir;
  const std::string f = dir.file("o.txt");
  ASSERT_EQ(fu_open(46, {.file = f, .status = "replace"}), fu_ok);
  const Text_output out = unit_text_output();
  out.write(46, "part ");
  write_line(out, 46, "line");
  out.flush(46);
  EXPECT_EQ(read_file(f), "part line\n");
  fu_close(46);
}

}  // namespace
}  // namespace tarvex
