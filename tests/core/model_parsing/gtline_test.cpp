// The line reader on files written by the tests: TABs, comments and the "#"
// notices, records longer than a piece and longer than a line (no text lost:
// every piece is checked against the record at the columns the reader
// reports), included files with their confinement, assignments and loops,
// part selection, !STOP, the retired directives, the command stream's "//",
// and text that is no text (control bytes, invalid UTF-8, read errors).
#include "model_parsing/gtline_mod.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "shared_utilities/file_test_support.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using test::Temp_dir;
using test::write_file;

// One normal return of the reader. The piece covers the record's characters from before + 1 to
// total. Text has lost its trailing blanks, so it can be shorter than that range. Despite its
// name, first is 1 on a continuation piece and 0 on the piece that begins a record.
struct Piece {
  std::string text;
  std::int64_t before, total;
  std::int32_t pending, first;
};

// Result of a whole run. lines also takes text delivered together with the end or with an error,
// while pieces takes normal returns only, so the two can differ in length. The reader is kept so
// that tests can look at its state afterwards.
struct Stream_run {
  std::vector<std::string> lines;
  std::vector<Piece> pieces;
  Error_handler errh;
  Gtline_data reader;
  std::int64_t last_at_end = 0;
};

// Reads a stream to its end (at most `limit` calls). Data streams are opened
// on a new unit; the command stream on unit 25.
Stream_run read_stream(const std::string& file, Gtline_args args = {}, bool command = false, int limit = 200,
                const Communication& comm = {}, bool left_alone = false) {
  Stream_run run;
  run.reader.line_left_alone = left_alone;
  std::int32_t unit = gtline_command_stream;
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  if (command) {
    EXPECT_EQ(fu_open(unit, {.file = file, .status = "old", .action = "read"}), fu_ok);
  } else {
    EXPECT_EQ(fu_open_new_unit(unit, {.file = file, .status = "old", .action = "read"}), fu_ok);
  }
  // The calls below are handed unit itself, so the number that was opened is kept apart for
  // closing.
  const std::int32_t own = unit;
  // The reader uses this path to name the file in its messages and to find the folder that
  // included files must stay in.
  args.main_file = file;
  // The limit ends the loop when a stream never reports its end, as happens after a !JOB line.
  for (int i = 0; i < limit; ++i) {
    std::int64_t at_end = 0;
    gtline(run.errh, comm, run.reader, unit, at_end, args);
    run.last_at_end = at_end;
    // The line is a fixed-width buffer that the next call overwrites, so its text is trimmed and
    // copied now.
    const std::string text(without_trailing_blanks(run.reader.line));
    // After an error the line can still hold the text that caused it. Tests such as the include
    // cycle expect to see that text last.
    if (run.errh.terminate) {
      if (!text.empty()) run.lines.push_back(text);
      break;
    }
    // "!STOP" arrives in the same call that reports the end, so the text has to be taken before
    // leaving the loop. A plain end of file leaves the line blank and adds nothing.
    if (at_end != 0) {
      if (!text.empty()) run.lines.push_back(text);
      break;
    }
    run.lines.push_back(text);
    run.pieces.push_back({text, run.reader.record_before, run.reader.record_total, run.reader.record_pending,
                          run.reader.first_piece});
  }
  fu_close(own);
  // Included files share one fixed unit. Closing it here keeps a run that stopped inside an
  // included file from affecting the next run.
  fu_close(gtline_include_stream);
  return run;
}

// Puts "|" after each message, so one string comparison checks the texts, their order and their
// number.
std::string messages(const Error_handler& errh) {
  std::string out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out += errh.message(i).message + "|";
  return out;
}

TEST(Gtline, DataLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tab becomes comma", "1\t2\n", {"1,2"}},
      {"comment removed", "12 14 # comment\n# whole line\n3\n", {"12 14", "3"}},
      {"hash inside quotes kept", "\"a#b\" 1\n", {"\"a#b\" 1"}},
      {"blank lines skipped", "\n   \n1\n\n", {"1"}},
      {"no final line end", "1\n2", {"1", "2"}},
      {"crlf and lone cr", "1\r\n2\r3\n", {"1", "2 3"}},
      {"byte order mark", "\xEF\xBB\xBFname,x\n1,2\n", {"name,x", "1,2"}},
      {"utf-8 text", "caf\xC3\xA9,\xE2\x82\xAC,\xF0\x9F\x98\x80\n", {"caf\xC3\xA9,\xE2\x82\xAC,\xF0\x9F\x98\x80"}},
      {"end-of-file mark", "1\n\x1a\n2\n", {"1"}},
      {"stop", "1\n!STOP\n2\n", {"1", "!STOP"}},
      {"end directive", "1\n!end\n2\n", {"1", "!STOP"}},
      {"comment directive and trace", "! note\n!TRACE x\n1\n", {"1"}},
      {"shorter lines after longer", "123456789,1\n1\n12345\n", {"123456789,1", "1", "12345"}},
  };
  // An owner that leaves the line alone gets the same lines, each whole line
  // blank past its text (the harness reads the whole 4096 characters).
  for (const bool left_alone : {false, true}) {
    // Each case gets its own folder and reader. In the last case, text left over from
    // "123456789,1" would show up behind the "1" that follows it if the line were not blanked past
    // its new text.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (left_alone ? " (line left alone)" : ""));
      Temp_dir dir;
      write_file(dir.file("d.txt"), c.text);
      Stream_run run = read_stream(dir.file("d.txt"), {}, false, 200, {}, left_alone);
      EXPECT_EQ(run.lines, c.want);
      EXPECT_EQ(run.errh.count, 0) << messages(run.errh);
      // Each case ends by reaching the end and not by the call limit, which would leave this at 0.
      EXPECT_EQ(run.last_at_end, 1);
    }
  }
}

// The call that delivers "!STOP" already reports the end, and a further call reports it again. The
// 2 and 3 behind it are not delivered even to a caller that keeps asking.
TEST(Gtline, StopIsSticky) {
  Temp_dir dir;
  write_file(dir.file("d.txt"), "1\n!STOP\n2\n3\n");
  std::int32_t unit = 0;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = dir.file("d.txt"), .status = "old", .action = "read"}), fu_ok);
  Gtline_data r;
  Error_handler errh;
  std::int64_t at_end = 0;
  const Gtline_args args{.main_file = dir.file("d.txt")};
  gtline(errh, {}, r, unit, at_end, args);
  EXPECT_EQ(at_end, 0);
  gtline(errh, {}, r, unit, at_end, args);
  EXPECT_EQ(at_end, 1);
  EXPECT_EQ(std::string(without_trailing_blanks(r.line)), "!STOP");
  gtline(errh, {}, r, unit, at_end, args);
  EXPECT_EQ(at_end, 1);
  fu_close(unit);
}

// "#" stays text only when hash_is_text and report_hash are both set: the last run sets just the
// first and still loses the text after "#". The notices come once for a stream, although both
// lines hold a "#".
TEST(Gtline, HashNotices) {
  Temp_dir dir;
  write_file(dir.file("d.txt"), "a#1 2\nb#3\n");
  {
    Stream_run run = read_stream(dir.file("d.txt"), {.hash_is_text = true, .report_hash = 1});
    EXPECT_EQ(run.lines, (std::vector<std::string>{"a#1 2", "b#3"}));
    ASSERT_EQ(run.errh.count, 1);
    EXPECT_EQ(run.errh.message(1).message, "# is treated as a normal alpha character in data file");
    EXPECT_EQ(run.errh.message(1).etype, etype_notice);
  }
  {
    Stream_run run = read_stream(dir.file("d.txt"), {.report_hash = 1});
    EXPECT_EQ(run.lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(messages(run.errh),
              "# is honoured as a special white-out character in data file|"
              "Use !SPECIALCHAR to treat # as normal character in data file|");
  }
  {
    Stream_run run = read_stream(dir.file("d.txt"), {.hash_is_text = true});
    EXPECT_EQ(run.lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(run.errh.count, 0);
  }
}

// The pieces of each record, placed at the columns the reader reports, give
// the record back exactly, and their fields are the record's fields.
void check_pieces(const std::vector<std::string>& records, const Stream_run& run) {
  std::size_t rec = 0;
  std::string rebuilt;
  bool started = false;
  for (const Piece& p : run.pieces) {
    if (p.before == 0 && started) {
      ASSERT_LT(rec, records.size());
      EXPECT_EQ(rebuilt, records[rec]);
      ++rec;
      rebuilt.clear();
    }
    started = true;
    ASSERT_LT(rec, records.size());
    const std::string& record = records[rec];
    EXPECT_EQ(p.first, p.before > 0 ? 1 : 0);
    EXPECT_EQ(p.before, static_cast<std::int64_t>(rebuilt.size()));
    // The slice keeps the separator at its end, which trimming may remove from the delivered text.
    // Rebuilding from slices therefore gives back the exact record.
    const std::string slice = record.substr(p.before, p.total - p.before);
    EXPECT_EQ(std::string(without_trailing_blanks(slice)), p.text);
    EXPECT_LE(p.total - p.before, gtline_line_length);
    rebuilt += slice;
  }
  // No later piece closes the last record, so it is compared here. The count after it catches
  // records that were never delivered.
  ASSERT_LT(rec, records.size());
  EXPECT_EQ(rebuilt, records[rec]);
  EXPECT_EQ(rec + 1, records.size());
}

TEST(Gtline, LongRecordsLoseNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::size_t min_pieces;
  };
  // Makes n comma-separated values, each padded on the left with "v" to the given width. The width
  // must be at least the number of digits in n, because the subtraction is unsigned and would wrap
  // to a huge length.
  auto csv = [](int n, int width) {
    std::string r;
    for (int i = 1; i <= n; ++i) {
      std::string v = std::to_string(i);
      v = std::string(width - v.size(), 'v') + v;
      r += (i > 1 ? "," : "") + v;
    }
    return r;
  };
  std::string quoted;
  for (int i = 0; i < 300; ++i) quoted += "\"a b " + std::to_string(i) + "\",";
  quoted += "end";
  // Both long fields exceed a piece of 1000 characters but fit in a line of 4096, so each has to
  // come back unbroken.
  std::string long_field = "1,2," + std::string(1500, 'x') + ",3," + std::string(2000, 'y');
  // In csv(201, 4) every value takes 5 characters with its comma, so character 1000 is the comma
  // after value 200. Cut there, the record is one piece. With "z" in place of that comma the last
  // usable comma is at 995, so the record needs two pieces, and "x" makes three.
  const std::vector<Case> cases = {
      {"2500 characters", {csv(417, 5)}, 3},     // 417 * 6 - 1 = 2501 characters
      {"over 4096 characters", {csv(1000, 11), "1,2"}, 12},
      {"fields of 60 characters", {csv(100, 60)}, 6},
      {"quoted fields with blanks", {quoted}, 3},
      {"field longer than a piece", {long_field}, 3},
      {"exactly one piece", {csv(201, 4).substr(0, 999) + "z", "x"}, 3},
      {"one piece ending in a comma", {csv(201, 4).substr(0, 1000), "x"}, 2},
  };
  // Pieces of falling length: a reader whose line is left alone blanks what
  // the longer piece before wrote.
  for (const bool left_alone : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (left_alone ? " (line left alone)" : ""));
      Temp_dir dir;
      std::string text;
      for (const auto& r : c.records) text += r + "\n";
      write_file(dir.file("d.csv"), text);
      Stream_run run = read_stream(dir.file("d.csv"), {}, false, 200, {}, left_alone);
      EXPECT_EQ(run.errh.count, 0) << messages(run.errh);
      // Without this check a reader that returned each record whole would also pass the comparison
      // below.
      EXPECT_GE(run.pieces.size(), c.min_pieces);
      check_pieces(c.records, run);
    }
  }
}

TEST(Gtline, PiecesSplitAtTheLastCommaOfEachThousand) {
  // 2500 characters of 4-character values: pieces end at the last comma
  // within 1000 characters (after 200 values: column 1000).
  std::string record;
  for (int i = 0; i < 500; ++i) record += concat({i ? "," : "", "abcd"});
  Temp_dir dir;
  write_file(dir.file("d.csv"), record + "\n");
  Stream_run run = read_stream(dir.file("d.csv"));
  ASSERT_EQ(run.pieces.size(), 3u);
  EXPECT_EQ(run.pieces[0].total, 1000);
  EXPECT_EQ(run.pieces[0].text.size(), 1000u);
  EXPECT_EQ(run.pieces[1].before, 1000);
  EXPECT_EQ(run.pieces[1].total, 2000);
  // The last 100 values have no comma at the end: 100 * 5 - 1 = 499 characters. The earlier pieces
  // keep their closing comma and so have the full 1000.
  EXPECT_EQ(run.pieces[2].text.size(), 499u);
  EXPECT_EQ(run.pieces[2].pending, 0);
}

TEST(Gtline, BadText) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the file's path follows " of file "
  };
  // In the first case the literal is split after \x7f, since the E of "ELF" would otherwise be
  // read as part of the hex escape. Characters count from 1 in the line, which puts the byte with
  // code 2 at character 5. The sequences \xC0\xAF and \xED\xA0\x80 have the outward form of UTF-8
  // but encode values it forbids.
  const std::vector<Case> cases = {
      {"binary", "1 2\n\x7f" "ELF\x02\x01\x01\x00\x00\x00\n", "not a text file: control character (code 2) at character 5 of line 2"},
      {"invalid utf-8", "ok\nM\xFCller 3\n", "invalid UTF-8 text at character 2 of line 2"},
      {"truncated utf-8", "x \xE2\x82\n", "invalid UTF-8 text at character 3 of line 1"},
      {"overlong utf-8", "\xC0\xAF\n", "invalid UTF-8 text at character 1 of line 1"},
      {"surrogate", "\xED\xA0\x80\n", "invalid UTF-8 text at character 1 of line 1"},
      {"field too long", "1," + std::string(5000, 'z') + "\n", "a field longer than 4096 characters in line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    write_file(dir.file("d.txt"), c.text);
    Stream_run run = read_stream(dir.file("d.txt"));
    EXPECT_TRUE(run.errh.terminate);
    ASSERT_GE(run.errh.count, 1);
    EXPECT_EQ(run.errh.message(1).message, c.message + " of file " + dir.file("d.txt"));
  }
}

// A failed read also sets the end flag so that callers leave their loop. Only the terminate flag
// and the message tell it from a normal end, so a caller must check both.
TEST(Gtline, ReadErrorIsNotTheEndOfData) {
  Gtline_data r;
  Error_handler errh;
  std::int32_t unit = -4242;  // never opened
  std::int64_t at_end = 0;
  gtline(errh, {}, r, unit, at_end, {.main_file = "gone.txt"});
  EXPECT_EQ(at_end, 1);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(eht_last_message(errh), "failed to read line 1 of file gone.txt");
}

// An include inside an included file takes over from it: after inc2.txt ends, reading goes on in
// the main file, and the "y" behind that include is not delivered. The word is also accepted
// without "!" and in lower case, and "!S 2" passes over the first two lines of inc3.txt.
TEST(Gtline, IncludedFiles) {
  Temp_dir dir;
  std::filesystem::create_directory(dir.file("data"));
  write_file(dir.file("data/main.txt"), "a\n!INCLUDE inc1.txt\nb\ninclude \"inc3.txt\" !S 2\nc\n");
  write_file(dir.file("data/inc1.txt"), "x\nINCLUDE inc2.txt\ny\n");
  write_file(dir.file("data/inc2.txt"), "z1\tz2\n");
  write_file(dir.file("data/inc3.txt"), "skip1\nskip2\nw\n");
  Stream_run run = read_stream(dir.file("data/main.txt"));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"a", "x", "z1,z2", "b", "w", "c"}));
  EXPECT_EQ(run.errh.count, 0) << messages(run.errh);
}

// In an included file "#" always starts a comment and no notice is given; a
// skip count beyond the included file's end just ends that file.
TEST(Gtline, IncludedFilesCommentsAndSkips) {
  Temp_dir dir;
  write_file(dir.file("main.txt"), "a#1\n!INCLUDE inc.txt\nINCLUDE short.txt !S 5\nb\n");
  write_file(dir.file("inc.txt"), "x#2\n");
  write_file(dir.file("short.txt"), "s1\ns2\n");
  Stream_run run = read_stream(dir.file("main.txt"), {.hash_is_text = true, .report_hash = 1});
  EXPECT_EQ(run.lines, (std::vector<std::string>{"a#1", "x", "b"}));
  EXPECT_EQ(messages(run.errh), "# is treated as a normal alpha character in data file|");
}

// main.txt includes a.txt, which includes b.txt, which names a.txt again. The lines before the
// refusal are still delivered, and the refused directive is the last text in the line. The second
// message gives the place of the directive, in b.txt.
TEST(Gtline, IncludeCycleIsRefused) {
  Temp_dir dir;
  write_file(dir.file("main.txt"), "!INCLUDE a.txt\n");
  write_file(dir.file("a.txt"), "1\n!INCLUDE b.txt\n");
  write_file(dir.file("b.txt"), "2\n!INCLUDE a.txt\n");
  Stream_run run = read_stream(dir.file("main.txt"));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"1", "2", "!INCLUDE a.txt"}));
  EXPECT_TRUE(run.errh.terminate);
  EXPECT_EQ(messages(run.errh), "!INCLUDE file a.txt is included again by the files it includes|at line 2 of file " +
                                    dir.file("b.txt") + "|");
  // The same file included twice from the main stream is read twice.
  write_file(dir.file("twice.txt"), "!INCLUDE b2.txt\n!INCLUDE b2.txt\n");
  write_file(dir.file("b2.txt"), "x\n");
  Stream_run twice = read_stream(dir.file("twice.txt"));
  EXPECT_EQ(twice.lines, (std::vector<std::string>{"x", "x"}));
  EXPECT_FALSE(twice.errh.terminate);
}

TEST(Gtline, IncludeConfinement) {
  Temp_dir dir;
  std::filesystem::create_directory(dir.file("data"));
  std::filesystem::create_directory(dir.file("data/sub"));
  write_file(dir.file("secret.txt"), "secret\n");
  write_file(dir.file("data/sub/ok.txt"), "fine\n");
  write_file(dir.file("data/sub/up.txt"), "!INCLUDE ../main2.txt\n");
  write_file(dir.file("data/main2.txt"), "secret\n");
  // The link itself lies inside the folder while its target does not, so a check of the written
  // path alone would let it pass.
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("data/link.txt"));
  struct Case {
    const char* name;
    std::string include;
    std::string message;  // empty: allowed
    std::vector<std::string> lines;
    std::string at;  // the file whose line names the refused path
  };
  const std::string outside = "is outside the folder of the file that names it (";
  const std::vector<Case> cases = {
      {"subfolder", "sub/ok.txt", "", {"fine", "after"}, ""},
      {"dot-dot back inside", "sub/../sub/ok.txt", "", {"fine", "after"}, ""},
      {"parent", "../secret.txt", "!INCLUDE file ../secret.txt " + outside + dir.file("data") + ")", {}, "data/main.txt"},
      {"absolute", dir.file("secret.txt"), "!INCLUDE file " + dir.file("secret.txt") + " " + outside, {}, "data/main.txt"},
      {"symbolic link out", "link.txt", "!INCLUDE file link.txt " + outside, {}, "data/main.txt"},
      {"missing", "nothere.txt", "failed to open !INCLUDE file nothere.txt", {}, "data/main.txt"},
      // An included file in a folder below may not climb back out of its own folder.
      {"included file climbing out of its folder", "sub/up.txt",
       "!INCLUDE file ../main2.txt " + outside + dir.file("data/sub") + ")", {}, "data/sub/up.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The main file is rewritten for each case. Its "after" line shows that reading goes on when
    // the include is allowed.
    write_file(dir.file("data/main.txt"), "!INCLUDE " + c.include + "\nafter\n");
    Stream_run run = read_stream(dir.file("data/main.txt"));
    if (c.message.empty()) {
      EXPECT_EQ(run.lines, c.lines);
      EXPECT_FALSE(run.errh.terminate) << messages(run.errh);
      continue;
    }
    EXPECT_TRUE(run.errh.terminate);
    ASSERT_EQ(run.errh.count, 2);
    // Only the start is compared, because some cases leave out the folder that ends the message.
    EXPECT_EQ(run.errh.message(1).message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(run.errh.message(2).message, "at line 1 of file " + dir.file(c.at));
    // The refusal has to come before any line of the outside file is delivered.
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), "secret"), 0);
  }
}

// A loop generates lines up to the caller's cap; the next one is a
// terminating error naming the loop's line and the cap.
TEST(Gtline, LoopLinesStopAtTheCap) {
  Temp_dir dir;
  write_file(dir.file("d.txt"), "first\n!FOR 1:3000000000 !DO v$S\n");
  // The range runs past the largest 32-bit signed number, 2147483647, so its bounds need 64 bits.
  // The four lines allowed are delivered before the error, which shows that the cap is applied
  // while lines are generated and not to the range beforehand.
  Stream_run run = read_stream(dir.file("d.txt"), {.max_loop_lines = 4});
  EXPECT_EQ(run.lines, (std::vector<std::string>{"first", "v1", "v2", "v3", "v4"}));
  EXPECT_TRUE(run.errh.terminate);
  EXPECT_EQ(messages(run.errh), "the !FOR loop at line 2 of file " + dir.file("d.txt") +
                                    " generates more than 4 lines, the most this file's loops may generate|");
}

// A loop list may mix a range with words, each $S on the line is replaced, and 9:7 counts down.
// The name L is also the beginning of LONG, so "$LONG" must be matched to the longer name and not
// to L followed by "ONG". A value between !< and !> may run over several lines.
TEST(Gtline, AssignmentsAndLoops) {
  Temp_dir dir;
  write_file(dir.file("d.txt"),
             "!ASSIGN L a b c\n"
             "!FOR $L !DO val $S\n"
             "!FOR 1:3 x !DO v$S,$S\n"
             "!ASSIGN LONG !< p\n"
             "q r !>\n"
             "!FOR $LONG !DO w$S\n"
             "!for 9:7 !do n$S\n"
             "end\n");
  Stream_run run = read_stream(dir.file("d.txt"));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"val a", "val b", "val c", "v1,1", "v2,2", "v3,3", "vx,x", "wp",
                                                 "wq", "wr", "n9", "n8", "n7", "end"}));
  EXPECT_EQ(run.errh.count, 0) << messages(run.errh);
  EXPECT_EQ(run.reader.assign_count, 2);
}

TEST(Gtline, AssignmentMessages) {
  Temp_dir dir;
  std::string text = "!ASSIGN ABCDEFGHIJ x\n!ASSIGN X 1\n!ASSIGN X 2\n!ASSIGN NOVALUE\n";
  // The cut name and X take two of the 50 places, and the second X reuses the first one's. N0 to
  // N47 fill the remaining 48, so N48 is the first numbered name to be refused.
  for (int i = 0; i < 49; ++i) text += "!ASSIGN N" + std::to_string(i) + " v\n";
  text += "!ASSIGN !< open\nend\n";
  write_file(dir.file("d.txt"), text);
  Stream_run run = read_stream(dir.file("d.txt"));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"end"}));
  EXPECT_EQ(run.reader.assign_count, 50);
  EXPECT_EQ(messages(run.errh),
            "!ASSIGN string names are restricted to 8 characters|"
            "use \"ABCDEFGH\" rather than \"ABCDEFGHIJ\"|"
            "Too many: Ignoring !ASSIGN NOVALUE     ...|"
            "Too many: Ignoring !ASSIGN N48 v       ...|"
            "Too many: Ignoring !ASSIGN !< open     ...|");
  // The redefinition took the new value's place in the pool.
  const auto span = run.reader.assign_span[1];
  // The span holds the first and last position of the value, counted from 1 and both included;
  // hence the - 1 and + 1 here. Index 1 is the second name stored, X.
  EXPECT_EQ(run.reader.assign_pool.substr(span[0] - 1, span[1] - span[0] + 1), "2");

  // The file ends before the closing mark, so the reader has used up "b" while looking for it.
  write_file(dir.file("e.txt"), "!ASSIGN X !< a\nb\n");
  Stream_run open = read_stream(dir.file("e.txt"));
  EXPECT_EQ(messages(open.errh), "in Extended !ASSIGN tag !< ... !>, failed to detect closing !>|");
}

// Text before any !PART line is read whatever the part, a range such as 1-3 includes the current
// part 2, and a !PART without a number switches reading back on.
TEST(Gtline, PartSelection) {
  Temp_dir dir;
  write_file(dir.file("d.txt"),
             "!DOPART 2\n"
             "all\n"
             "!PART 1\n"
             "one\n"
             "!PART 2 3\n"
             "two-three-fails\n"
             "!PART 1-3\n"
             "one-to-three\n"
             "!PART 3 2\n"
             "three-two\n"
             "!PART\n"
             "none\n");
  Stream_run run = read_stream(dir.file("d.txt"));
  // "!PART 2 3" selects 2 (the current part) at once; "!PART 3 2" ends on 2 too.
  EXPECT_EQ(run.lines, (std::vector<std::string>{"all", "two-three-fails", "one-to-three", "three-two", "none"}));
  EXPECT_EQ(run.reader.current_part, 2);

  // Without !DOPART a numbered part such as 3 is passed over, and !PART 0 resumes reading.
  write_file(dir.file("e.txt"), "!PART 3\nskipped\n!PART 0\nback\n");
  Stream_run other = read_stream(dir.file("e.txt"));
  EXPECT_EQ(other.lines, (std::vector<std::string>{"back"}));
}

// All of these are reported as internal messages, but only !CALL stops the run. The line itself is
// still handed back unchanged in every case.
TEST(Gtline, RetiredDirectivesAreReported) {
  struct Case {
    const char* line;
    const char* message;
    bool terminate;
  };
  const std::vector<Case> cases = {
      {"!IF x", "do not expect to be processing the !IF directive in gtline", false},
      {"VPREDICT x", "not expecting to have to handle VPREDICT in gtline", false},
      {"!CALL prog", "no longer supporting the !CALL directive", true},
      {"!CYCLE 1", "was not expecting to get to the !CYCLE code in GTLINE anymore", false},
      {"1 !? 2", "not expecting to hit the !? directive in GTLINE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Temp_dir dir;
    write_file(dir.file("d.txt"), std::string(c.line) + "\n");
    Stream_run run = read_stream(dir.file("d.txt"));
    ASSERT_GE(run.errh.count, 1);
    EXPECT_EQ(run.errh.message(1).message, c.message);
    EXPECT_EQ(run.errh.message(1).etype, etype_internal);
    EXPECT_EQ(run.errh.terminate, c.terminate);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], c.line);
  }
}

// Macros are not expanded: a "$" outside a loop line is the input's error,
// with the line, not an internal one.
TEST(Gtline, DollarOutsideALoopLineIsAnError) {
  Temp_dir dir;
  write_file(dir.file("d.txt"), "1 2\ncost $5\n");
  Stream_run run = read_stream(dir.file("d.txt"));
  ASSERT_GE(run.errh.count, 2);
  EXPECT_EQ(run.errh.message(1).message,
            "line 2 holds the character $, which is accepted only in a !FOR loop line (macros are not expanded)");
  EXPECT_EQ(run.errh.message(1).etype, etype_error);
  EXPECT_EQ(run.errh.message(2).message, "line: cost $5");
  EXPECT_TRUE(run.errh.terminate);
}

// On the command stream "//" splits one record into two lines, and leading blanks and tabs are
// dropped. At the end of the file the reader supplies a "!STOP" of its own, so a caller sees the
// same ending whether or not the job file has one.
TEST(Gtline, CommandStream) {
  Temp_dir dir;
  write_file(dir.file("job.txt"), "  TITLE // first line of data\n# comment\n\tb\n");
  Stream_run run = read_stream(dir.file("job.txt"), {}, true);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"TITLE", "first line of data", "b", "!STOP"}));
  EXPECT_EQ(run.reader.stopped, 1);
  EXPECT_EQ(run.reader.command_stream, gtline_command_stream);
  EXPECT_FALSE(fu_is_open(gtline_command_stream));

  // Command lines are also checked for unknown qualifiers. This gives a message with the
  // qualifier's position, character 3, followed by the line.
  write_file(dir.file("job2.txt"), "x !ODD\n");
  Stream_run warn = read_stream(dir.file("job2.txt"), {}, true);
  EXPECT_EQ(messages(warn.errh), "unrecognised qualifier at character 3|x !ODD|");
}

TEST(Gtline, ListingEchoes) {
  Temp_dir dir;
  write_file(dir.file("d.txt"), "!ASSIGN X hello\n!ASSIGN X again\n! a comment\n!INCLUDE inc.txt\n1\n");
  write_file(dir.file("inc.txt"), "2\n");
  ASSERT_EQ(fu_open(unit_listing, {.file = dir.file("listing.txt"), .status = "replace"}), fu_ok);
  Communication comm;
  // The reader gets this flag through comm; the listing unit opened above receives the echoes.
  comm.output_to_file = true;
  Stream_run run = read_stream(dir.file("d.txt"), {}, false, 200, comm);
  // Closed before the file is read back, so that everything written has reached it.
  fu_close(unit_listing);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(test::read_file(dir.file("listing.txt")),
            " !ASSIGN X        hello\n"
            " !ASSIGN X        again\n"
            " NB !ASSIGN X redefined!\n"
            "! a comment\n"
            " At Input line        4   Include " + dir.file("inc.txt") + "\n");
}

TEST(Gtline, JobEndsTheCommandStream) {
  Temp_dir dir;
  write_file(dir.file("job.txt"), "a\n!JOB 2\nb\n");
  // A !JOB line is returned on every further call without the end flag, so the limit of 4 is what
  // stops this run. The "b" after it is not delivered.
  Stream_run run = read_stream(dir.file("job.txt"), {}, true, 4);
  EXPECT_EQ(run.lines, (std::vector<std::string>{"a", "!JOB 2", "!JOB 2", "!JOB 2"}));
  EXPECT_EQ(run.reader.job_seen, 1);
}

// A caller that finishes a long record itself (reading the rest from the unit
// and clearing record_pending) gets the next record whole, with no carried text.
TEST(Gtline, CallerFinishesALongRecord) {
  Temp_dir dir;
  // 400 values make 400 * 5 - 1 = 1999 characters, so the first call returns 1000 of them and
  // leaves the record pending.
  std::string record;
  for (int i = 0; i < 400; ++i) record += concat({i ? "," : "", "abcd"});
  write_file(dir.file("d.csv"), record + "\nnext,1\n");
  std::int32_t unit = 0;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = dir.file("d.csv"), .status = "old", .action = "read"}), fu_ok);
  Gtline_data r;
  Error_handler errh;
  std::int64_t at_end = 0;
  const Gtline_args args{.main_file = dir.file("d.csv")};
  gtline(errh, {}, r, unit, at_end, args);
  EXPECT_EQ(r.record_pending, 1);
  std::string rest;
  EXPECT_EQ(fu_read_line(unit, rest), fu_ok);
  // This tells the reader that the record is finished. Left set, the next call would treat the
  // following record as a continuation.
  r.record_pending = 0;
  gtline(errh, {}, r, unit, at_end, args);
  EXPECT_EQ(std::string(without_trailing_blanks(r.line)), "next,1");
  EXPECT_EQ(r.first_piece, 0);
  EXPECT_EQ(r.record_before, 0);
  fu_close(unit);
}

// With the check asked for, waiting text after "//" is an error and stays pending, so it is not
// lost silently. Without the check the same call drops it and blanks the line.
TEST(GtdatResetForClarity, RemainderCheck) {
  Gtline_data r;
  r.remainder = "rest";
  r.remainder_pending = 1;
  // Overwrites the first three characters in place, which keeps the line at its fixed length, as
  // the size check at the end requires.
  r.line.replace(0, 3, "abc");
  Error_handler errh;
  gtdat_reset_for_clarity(r, errh, true);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(eht_last_message(errh), "problem parsing \"//rest\", move this text onto a seperate line");
  EXPECT_EQ(r.remainder_pending, 1);
  Error_handler e2;
  gtdat_reset_for_clarity(r, e2);
  EXPECT_EQ(e2.count, 0);
  EXPECT_EQ(r.remainder_pending, 0);
  EXPECT_TRUE(r.remainder.empty());
  EXPECT_TRUE(is_all_blank(r.line));
  EXPECT_EQ(r.line.size(), static_cast<std::size_t>(gtline_line_length));
}

}  // namespace
}  // namespace tarvex
