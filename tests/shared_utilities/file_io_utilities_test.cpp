// Paths, opening with a check, line and field counts, the delimited matrix
// readers and the result-file openers, on small files in a temporary folder.
#include "file_io_utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "file_test_support.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using test::read_file;
using test::Temp_dir;
using test::write_file;

// Runs the test body inside the folder, so result files named by a bare root land there.
class In_folder {
 public:
  // The old folder is saved in the initialiser list, before the body changes it. The working
  // folder belongs to the whole process, so tests sharing the process must not depend on it at the
  // same time.
  explicit In_folder(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  // Declare this object after the Temp_dir it points into: destruction runs in reverse order, so
  // the old working folder is restored before the Temp_dir destructor runs.
  ~In_folder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// ---- paths ----

TEST(FilePaths, Concatenate) {
  EXPECT_EQ(concatenate_file_path("out/", "a", ".txt"), "out/a.txt");
  // The slash and the dot are added only where missing, so "out" with "txt" gives the same path as
  // "out/" with ".txt".
  EXPECT_EQ(concatenate_file_path("out", "a", "txt"), "out/a.txt");
  EXPECT_EQ(concatenate_file_path(std::nullopt, "a"), "a");
  // A folder of blanks counts as no folder, so no leading slash appears; a blank extension
  // likewise adds no dot.
  EXPECT_EQ(concatenate_file_path("   ", "job", "sln"), "job.sln");
  EXPECT_EQ(concatenate_file_path("out   ", "job", "   "), "out/job");
  EXPECT_EQ(concatenate_file_path(), "");
}

TEST(FilePaths, Split) {
  struct Case {
    const char* path;
    const char* folder;
    const char* base;
    const char* extension;
  };
  // The path is cut at its last slash, then the remaining name at its last dot. So "x.tar.gz"
  // gives "x.tar" and "gz", while "a/b." loses its dot and has an empty extension.
  const Case cases[] = {
      {"data/run1.csv", "data", "run1", "csv"},
      {"run1", "", "run1", ""},
      // Mended: a "." in a folder name is no extension.
      {"dir.old/file", "dir.old", "file", ""},
      {"../runs/job.tvq", "../runs", "job", "tvq"},
      {"a/b.", "a", "b", ""},
      {"/", "", "", ""},
      {"x.tar.gz", "", "x.tar", "gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The "?" start values show that every output is written, even when the part is empty.
    std::string folder = "?", base = "?", extension = "?";
    split_file_path(c.path, &folder, &base, &extension);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(extension, c.extension);
  }
  std::string only_extension;
  // A null pointer may be passed for a part the caller does not want.
  split_file_path("x.csv", nullptr, nullptr, &only_extension);
  EXPECT_EQ(only_extension, "csv");
}

TEST(FilePaths, StripAndSeparators) {
  EXPECT_EQ(strip_extension("a.b.c"), "a.b");
  EXPECT_EQ(strip_extension("noext"), "noext");
  EXPECT_EQ(strip_extension("../runs/job"), "../runs/job");  // mended as split_file_path
  EXPECT_EQ(strip_extension("../runs/job.as"), "../runs/job");
  EXPECT_EQ(strip_path("x/y/z"), "x/y");
  // With no slash in it the text comes back whole, not empty.
  EXPECT_EQ(strip_path("z"), "z");
  // The extension is compared without regard to case. Only ".csv" selects a comma; otherwise the
  // caller's separator is used, or a blank if none is given.
  EXPECT_EQ(default_sep_char("DATA.CSV"), ",");
  EXPECT_EQ(default_sep_char("data.txt"), " ");
  EXPECT_EQ(default_sep_char("data.txt", ";"), ";");
  // The ".csv" here belongs to the folder, so it must not decide the separator.
  EXPECT_EQ(default_sep_char("dir.csv/data"), " ");
}

// ---- opening ----

TEST(OpenAndCheckFile, OpensAndReports) {
  Temp_dir dir;
  Error_handler errh;
  std::int32_t u = 0;
  // With new_unit the routine picks a free unit and hands it back through u; the caller then has
  // to close it.
  open_and_check_file(errh, {.new_unit = &u, .folder = dir.path(), .name = "job", .extension = "sln"});
  EXPECT_EQ(errh.count, 0);
  ASSERT_TRUE(fu_is_open(u));
  fu_close(u);
  Fu_inquiry q;
  fu_inquire_file(dir.file("job.sln"), q);
  EXPECT_TRUE(q.exists);

  // Status "old" demands an existing file, so the open fails. By default that is a terminating
  // error, and the unit is left closed.
  open_and_check_file(errh, {.unit = 51, .folder = dir.path(), .name = "missing", .status = "old"});
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unable to open file " + dir.file("missing"));
  EXPECT_EQ(errh.message(1).etype, etype_error);
  EXPECT_EQ(errh.message(1).routine, "OPEN_AND_CHECK_FILE");
  EXPECT_TRUE(errh.terminate);
  EXPECT_FALSE(fu_is_open(51));

  Error_handler warn;
  // The caller can soften a failure: message_type lowers it to a warning and terminate = false
  // keeps the handler's flag down.
  open_and_check_file(warn, {.unit = 51, .name = dir.file("missing"), .status = "old", .message_type = etype_warning,
                             .terminate = false});
  ASSERT_EQ(warn.count, 1);
  EXPECT_EQ(warn.message(1).etype, etype_warning);
  EXPECT_FALSE(warn.terminate);
}

TEST(OpenAndCheckFile, InquiryOnly) {
  Temp_dir dir;
  Error_handler errh;
  // With neither unit nor new_unit set, nothing is opened and the file is only inquired about.
  open_and_check_file(errh, {.name = dir.file("not_there")});  // a missing file is no failure of an inquiry
  EXPECT_EQ(errh.count, 0);
  open_and_check_file(errh, {});  // an empty name is refused
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unable to open file ");
}

TEST(OpenAndCheckFile, FormFollowsAccess) {
  Temp_dir dir;
  Error_handler errh;
  open_and_check_file(errh, {.unit = 52, .name = dir.file("d.bin"), .record_length = 8, .access = "direct"});
  ASSERT_EQ(errh.count, 0);
  // Only record 2 is written. Records are 8 bytes long, so it covers bytes 9 to 16, and the file
  // is 16 bytes although two bytes of data were passed.
  EXPECT_EQ(fu_write_direct(52, 2, std::vector<std::uint8_t>{1, 2}), fu_ok);  // unformatted by default
  fu_close(52);
  EXPECT_EQ(read_file(dir.file("d.bin")).size(), 16U);
}

// ---- measuring and counting ----

TEST(FileCounts, LineLengthsInPieces) {
  Temp_dir dir;
  const std::string f = dir.file("l.txt");
  // The lines are read in pieces of 100 characters. The fourth has 50 letters and 60 blanks: the
  // first piece is full and counts as 100, the last 10 blanks do not. The fifth has 100 blanks and
  // one letter, giving 101.
  write_file(f, "abc\n" + std::string(100, 'x') + "\n" + std::string(250, 'y') + "   \n" + std::string(50, 'z') +
                    std::string(60, ' ') + "\n" + std::string(100, ' ') + "a\n\nzz");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old", .action = "read"}), fu_ok);
  // Blanks ending the last piece do not count; blanks inside earlier full pieces do.
  const std::int64_t expected[] = {3, 100, 250, 100, 101, 0, 2};
  // Each call consumes one line, so the order of the expected values is the order of the lines.
  // The last one, "zz", has no line end and still counts with status 0.
  for (const std::int64_t want : expected) {
    std::int64_t length = -1, status = -1;
    get_file_line_length(u, length, status);
    EXPECT_EQ(length, want);
    EXPECT_EQ(status, 0);
  }
  std::int64_t length = -1, status = 0;
  get_file_line_length(u, length, status);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(status, fu_end_of_file);
  fu_close(u);
}

TEST(FileCounts, LinesAndFields) {
  Temp_dir dir;
  const std::string empty = dir.file("empty.txt");
  write_file(empty, "");
  const std::string f = dir.file("f.txt");
  std::string long_line;
  // Each field takes two characters, so the 400 that count hold 200 of the 225 fields.
  for (int k = 0; k < 225; ++k) long_line += "1 ";  // 450 characters: only 400 count
  write_file(f, "a b  c\n1,2\n\tx\ty\n" + long_line + "\n");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = empty, .status = "old"}), fu_ok);
  EXPECT_EQ(count_lines_in_file(u), 0);
  EXPECT_EQ(count_columns_in_file(u), 0);
  fu_close(u);
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old"}), fu_ok);
  EXPECT_EQ(count_lines_in_file(u), 4);
  // The second argument is the number of lines to look at, and the widest of them decides. Split
  // at blanks, the first three lines give 3 from "a b  c"; split at commas, they give 2 from
  // "1,2".
  EXPECT_EQ(count_columns_in_file(u, 3), 3);
  EXPECT_EQ(count_columns_in_file(u, 3, ","), 2);
  EXPECT_EQ(count_columns_in_file(u, 1), 3);
  // By default the look reaches the long fourth line, hence 200.
  EXPECT_EQ(count_columns_in_file(u), 200);
  std::string line;
  EXPECT_EQ(fu_read_line(u, line), fu_ok);  // rewound
  EXPECT_EQ(line, "a b  c");
  fu_close(u);
}

// ---- matrices ----

TEST(MatrixReaders, LinesAsRowsWithHeader) {
  Temp_dir dir;
  const std::string f = dir.file("m.txt");
  write_file(f, "h1 h2 h3 h4\n1 2 3 4\n5 abc 7 8\n9 10 11 12\n");
  Error_handler errh;
  Array2<double> m;
  // The matrix is sized by the reader: the header line is left out, and three data lines of four
  // fields make 3 x 4.
  read_real_array_from_file(errh, m, f, {.lines_as_columns = false});
  ASSERT_EQ(errh.count, 0);
  ASSERT_EQ(m.rows(), 3);
  ASSERT_EQ(m.columns(), 4);
  EXPECT_EQ(m(1, 1), 1.0);
  EXPECT_EQ(m(1, 4), 4.0);
  // A field that is not a number becomes NaN in its own place, without a message and without
  // shifting its neighbours.
  EXPECT_TRUE(std::isnan(m(2, 2)));
  EXPECT_EQ(m(3, 4), 12.0);
  Fu_inquiry q;
  fu_inquire_file(f, q);
  EXPECT_FALSE(q.opened);  // closed again
}

TEST(MatrixReaders, DefaultLinesAsColumnsFillAsSized) {
  // The default makes each line fill one column of the 3 x 4 matrix sized
  // from 3 data lines of 4 fields: 3 columns get 3 values each, the fourth
  // column is never written.
  Temp_dir dir;
  const std::string f = dir.file("m.txt");
  write_file(f, "h\n1 2 3 4\n5 6 7 8\n9 10 11 12\n");
  Error_handler errh;
  Array2<double> m;
  read_real_array_from_file(errh, m, f);
  ASSERT_EQ(m.rows(), 3);
  ASSERT_EQ(m.columns(), 4);
  EXPECT_EQ(m(1, 1), 1.0);
  // Line one fills column 1 from the top, and a column has three rows, so its fourth value, 4, has
  // no place. The second line then starts at m(1, 2).
  EXPECT_EQ(m(3, 1), 3.0);
  EXPECT_EQ(m(1, 2), 5.0);
  EXPECT_EQ(m(3, 3), 11.0);
  EXPECT_EQ(m(1, 4), 0.0);
}

TEST(MatrixReaders, ShortLinesPadWithNaNAndAChangedCountStops) {
  Temp_dir dir;
  const std::string f = dir.file("m.csv");
  write_file(f, "a,b\n1,2\n3,4\n5,6,7\n8,9\n");
  Error_handler errh;
  Array2<double> m;
  // Looking at two lines only hides the three-field line from the sizing, so the matrix gets two
  // columns and the surplus shows up later, during reading.
  read_real_array_from_file(errh, m, f, {.lines_as_columns = false, .lines_to_inspect = 2});
  ASSERT_EQ(m.rows(), 4);
  ASSERT_EQ(m.columns(), 2);
  EXPECT_EQ(m(2, 2), 4.0);
  ASSERT_EQ(errh.count, 1);
  // The line number counts data lines without the header: "5,6,7" is the fourth line of the file
  // but the third one of data.
  EXPECT_EQ(errh.message(1).message, "number of words read in changed from 2 to 3 at line 3");
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(m(4, 1), 0.0);  // reading stopped before it

  // Fewer values than the matrix's width: the rest of the line's slot is NaN.
  const std::string g = dir.file("g.txt");
  write_file(g, "1\n2\n");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = g, .status = "old"}), fu_ok);
  // The reader that takes a unit fills the matrix it is given, so the caller sizes it first; here
  // it is made wider than the data on purpose.
  Array2<double> wide = Array2<double>::sized(2, 3);
  Error_handler e2;
  read_real_array_from_unitno(e2, wide, u, {.header = false, .lines_as_columns = false});
  fu_close(u);
  // Both lines have one field, so the field count never changes and no message is added; being
  // narrower than the matrix is not an error.
  EXPECT_EQ(e2.count, 0);
  EXPECT_EQ(wide(2, 1), 2.0);
  EXPECT_TRUE(std::isnan(wide(1, 2)));
  EXPECT_TRUE(std::isnan(wide(2, 3)));
}

TEST(MatrixReaders, Failures) {
  Temp_dir dir;
  Error_handler errh;
  Array2<double> m;
  // The trailing blanks are dropped before the name is used, as the text of the message shows.
  read_real_array_from_file(errh, m, dir.file("none.txt") + "   ");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unable to open data file: " + dir.file("none.txt"));
  EXPECT_EQ(errh.message(1).etype, etype_error);
  EXPECT_TRUE(errh.terminate);

  const std::string f = dir.file("m.txt");
  write_file(f, "h\n1 2\n3 4\n");
  Error_handler again;
  // The reader makes the matrix itself, so one that already has a size is refused as an allocation
  // failure. The iv of 4 is the number of values wanted, 2 x 2.
  Array2<double> held = Array2<double>::sized(1, 1);
  read_real_array_from_file(again, held, f);
  ASSERT_EQ(again.count, 1);
  EXPECT_EQ(again.message(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(again.message(1).iv, 4);
  EXPECT_EQ(again.message(1).routine, "READ_REAL_ARRAY_FROM_FILE");
  Fu_inquiry q;
  fu_inquire_file(f, q);
  EXPECT_FALSE(q.opened);  // closed on the failure path too
}

TEST(MatrixReaders, RowLabels) {
  Temp_dir dir;
  const std::string f = dir.file("l.txt");
  write_file(f, "plot7 1.5 2.5\n3 4\n");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old"}), fu_ok);
  Array2<double> m = Array2<double>::sized(2, 2);
  Array1<String_array> labels;
  Error_handler errh;
  // "plot7" is not a number, so it goes to the labels and the values after it start at column 1.
  // The first line has three fields and the second two, which adds the one message counted below.
  read_real_array_with_row_labels_from_unitno(errh, m, u, labels, {.header = false, .lines_as_columns = false});
  fu_close(u);
  // The second line has fewer fields than the first: the count check stops there.
  ASSERT_EQ(labels.size(), 2);
  ASSERT_EQ(sat_size(labels(1)), 1);
  EXPECT_EQ(labels(1).at(1), "plot7");
  EXPECT_EQ(m(1, 1), 1.5);
  EXPECT_EQ(m(1, 2), 2.5);
  EXPECT_EQ(errh.count, 1);

  const std::string g = dir.file("g.txt");
  write_file(g, "name x y\nplot7 1.5 2.5\nplot8 3 4\n");
  Error_handler e2;
  Array2<double> n;
  Array1<String_array> l2 = Array1<String_array>::sized(5);
  read_real_array_with_row_labels_from_file(e2, n, g, l2, {.lines_as_columns = false});
  EXPECT_EQ(e2.count, 0);
  ASSERT_EQ(n.rows(), 2);
  // Each line has three fields, but the label takes up no matrix column, so two remain.
  ASSERT_EQ(n.columns(), 2);
  ASSERT_EQ(l2.size(), 2);  // emptied and made again for the lines read
  EXPECT_EQ(l2(2).at(1), "plot8");
  EXPECT_EQ(n(2, 2), 4.0);

  // No labels on a line: its element holds one empty text.
  const std::string h = dir.file("h.txt");
  write_file(h, "1 2\n");
  ASSERT_EQ(fu_open_new_unit(u, {.file = h, .status = "old"}), fu_ok);
  Array2<double> one = Array2<double>::sized(1, 2);
  Array1<String_array> l3;
  Error_handler e3;
  read_real_array_with_row_labels_from_unitno(e3, one, u, l3, {.header = false, .lines_as_columns = false});
  fu_close(u);
  ASSERT_EQ(sat_size(l3(1)), 1);
  EXPECT_EQ(l3(1).at(1), "");
}

// ---- result files ----

TEST(ResultFiles, TextKindsNamesAndDelimiters) {
  Temp_dir dir;
  // The roots below are bare names, so the working folder must be the temporary one before the
  // first file is opened.
  In_folder here(dir.path());
  struct Case {
    std::string root;
    std::int64_t kind;
    const char* file;
    std::string delimiter;
  };
  // The delimiter is padded with blanks to the four characters the caller supplied; for kind 3 it
  // also holds the row ending. Kind 7 has no form of its own and behaves like kind 2.
  const Case cases[] = {
      {"job", 0, "job.sln", "    "},
      {"job", 1, "job_sln.txt", "\t   "},
      {"job", 2, "job_sln.csv", ",   "},
      {"job", 3, "job_sln.tex", "& \\\\"},
      {"job", 7, "job_sln.csv", ",   "},
      {"job.sln", 1, "job_sln.txt", "\t   "},  // the root's own ".sln" ending is dropped
      {"a.sln  ", 0, "a.sln", "    "},          // five characters: loses the ending too
      {".sln", 0, ".sln.sln", "    "},           // four characters: keeps it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " kind " + std::to_string(c.kind));
    Error_handler errh;
    std::string delimiter(4, '?');
    std::int32_t u = 0;
    // The position word is passed in capitals with trailing blanks, and neither matters.
    opentxtcsv(errh, c.root, "sln", c.kind, delimiter, "ASIS  ", std::nullopt, &u);
    EXPECT_EQ(errh.count, 0);
    EXPECT_EQ(delimiter, c.delimiter);
    EXPECT_TRUE(fu_is_open(u));
    fu_close(u);
    EXPECT_TRUE(std::filesystem::exists(c.file));
  }
  const std::pair<std::int64_t, std::string> narrow[] = {{0, " "}, {1, "\t"}, {2, ","}, {3, "&"}};
  for (const auto& [kind, want] : narrow) {
    Error_handler errh;
    // With room for a single character only the separator itself fits, so kind 3 yields "&"
    // without the row ending.
    std::string delimiter = "?";
    opentxtcsv(errh, "w", "sln", kind, delimiter, "asis", 61);
    EXPECT_EQ(delimiter, want);
    fu_close(61);
  }
}

TEST(ResultFiles, TextFileFailures) {
  Temp_dir dir;
  std::string delimiter = "????";
  Error_handler both;
  std::int32_t u = 0;
  // Exactly one way of naming the unit is allowed. The check comes before any other work, so the
  // delimiter keeps its old text and unit 62 stays closed.
  opentxtcsv(both, dir.file("job"), "sln", 0, delimiter, "asis", 62, &u);
  ASSERT_EQ(both.count, 1);
  EXPECT_EQ(both.message(1).message, "expected exactly one of unitno and newunitno");
  EXPECT_EQ(both.message(1).etype, etype_internal);
  EXPECT_TRUE(both.terminate);
  EXPECT_EQ(delimiter, "????");
  EXPECT_FALSE(fu_is_open(62));
  Error_handler neither;
  opentxtcsv(neither, dir.file("job"), "sln", 0, delimiter, "asis");
  EXPECT_EQ(neither.count, 1);

  Error_handler missing;
  // Missing folders are not created, so the open fails and the message names the full path that
  // was built.
  opentxtcsv(missing, dir.file("no/such/job"), "sln", 2, delimiter, "asis", 62);
  ASSERT_EQ(missing.count, 1);
  EXPECT_EQ(missing.message(1).message, "unable to open file " + dir.file("no/such/job") + "_sln.csv");
  EXPECT_EQ(missing.message(1).etype, etype_error);
  EXPECT_TRUE(missing.terminate);
  EXPECT_FALSE(fu_is_open(62));

  // A negative kind names no file, and an empty name is refused.
  Error_handler negative;
  opentxtcsv(negative, dir.file("job"), "sln", -1, delimiter, "asis", 62);
  ASSERT_EQ(negative.count, 1);
  EXPECT_EQ(negative.message(1).message, "unable to open file ");
}

TEST(ResultFiles, TextFileAppends) {
  Temp_dir dir;
  write_file(dir.file("job.pvs"), "old\n");
  Error_handler errh;
  std::string delimiter;
  // "APPEND" keeps what the file holds and writes after it. The empty delimiter is accepted too,
  // as there is no room to fill.
  opentxtcsv(errh, dir.file("job"), "pvs", 0, delimiter, "APPEND", 63);
  fu_write_text(63, "new");
  fu_close(63);
  EXPECT_EQ(read_file(dir.file("job.pvs")), "old\nnew\n");
}

TEST(ResultFiles, BinaryFile) {
  Temp_dir dir;
  Error_handler errh;
  std::int32_t u = 0;
  // Blanks after the kind and the root are trimmed before they are joined, which gives
  // "fit_CPMAT.bin".
  openbin(errh, "CPMAT ", dir.file("fit") + "  ", std::nullopt, &u);
  ASSERT_EQ(errh.count, 0);
  EXPECT_EQ(fu_write_record(u, std::vector<std::uint8_t>{9}), fu_ok);
  fu_close(u);
  // The record holds one byte of data; the other eight are the record's framing around it.
  EXPECT_EQ(read_file(dir.file("fit_CPMAT.bin")).size(), 9U);

  Error_handler none;
  // Given neither a unit nor a place for a new one, the routine reports failure and must not leave
  // an empty file behind.
  openbin(none, "CPMAT", dir.file("other"));
  ASSERT_EQ(none.count, 1);
  EXPECT_EQ(none.message(1).message, "unable to open file " + dir.file("other") + "_CPMAT.bin");
  EXPECT_TRUE(none.terminate);
  EXPECT_FALSE(std::filesystem::exists(dir.file("other_CPMAT.bin")));
}

// ---- whole files as one text ----

TEST(ReadFileToString, CompressedTrimmedAndJoined) {
  Temp_dir dir;
  const std::string f = dir.file("s.txt");
  write_file(f, "  a  b \n\tc\n\n" + std::string(199, 'x') + "  yz\n");
  std::int32_t u = 0;
  ASSERT_EQ(fu_open_new_unit(u, {.file = f, .status = "old"}), fu_ok);
  std::string first;
  fu_read_line(u, first);  // only the remaining lines count
  // Blanks and tabs at the ends are dropped, and lines are joined with nothing between them. Only
  // the first 200 characters of a line count: 199 letters and one blank use them up, so "yz" is
  // lost and the blank is trimmed.
  EXPECT_EQ(read_file_to_string(u), "c" + std::string(199, 'x'));
  fu_close(u);
}

}  // namespace
}  // namespace tarvex
