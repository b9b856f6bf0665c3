// The text buffer: reading a file (labels, blank lines, a last line without
// a line end, compression), removing, joining and inserting lines, compound
// labels, joined texts and the printed form.
#include "text_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_io_utilities.hpp"
#include "file_test_support.hpp"

namespace tarvex {
namespace {

using test::Capture_unit6;
using test::Temp_dir;
using test::write_file;

// Every test that needs file input goes through here, so it sees what the reader makes of the
// exact bytes in content. The directory object outlives the unit because it is declared first and
// the unit is closed before return. The checks are EXPECT, so a failed open or read is recorded
// but the function still returns whatever it has.
Text_buffer read_text(const std::string& content, bool compress = false) {
  Temp_dir dir;
  const std::string f = dir.file("b.txt");
  write_file(f, content);
  std::int32_t u = 0;
  EXPECT_EQ(fu_open_new_unit(u, {.file = f, .status = "old"}), fu_ok);
  Text_buffer b;
  Error_handler errh;
  tb_read_from_file(b, errh, u, compress);
  EXPECT_EQ(errh.count, 0);
  fu_close(u);
  return b;
}

Text_line line(const std::string& text, const std::string& label = "") {
  Text_line l;
  tl_set(l, text, label);
  return l;
}

std::vector<std::string> texts(const Text_buffer& b) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= tb_num_lines(b); ++i) out.push_back(b.lines(i).text.value_or("<none>"));
  return out;
}

std::vector<std::string> labels(const Text_buffer& b) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= tb_num_lines(b); ++i) out.push_back(b.lines(i).label.value_or("<none>"));
  return out;
}

using Texts = std::vector<std::string>;

TEST(TextBuffer, ReadingAFile) {
  const Text_buffer b = read_text("a\n\nc b\n");
  EXPECT_EQ(texts(b), (Texts{"a", "", "c b"}));
  EXPECT_EQ(labels(b), (Texts{"1", "2", "3"}));
  // The reader puts the file's line number into the label as text and leaves the numeric field at
  // 0, so code that needs the position in the file must use the label.
  EXPECT_EQ(b.lines(3).number, 0);
  EXPECT_EQ(texts(read_text("x\nlast")), (Texts{"x", "last"}));
  const Text_buffer none = read_text("");
  EXPECT_TRUE(tb_is_empty(none));
  // Empty is not the same as unallocated: a file without lines still leaves the array allocated.
  EXPECT_TRUE(none.lines.allocated());
  // The input measures 9 characters: 3, a tab, 2 blanks and 3. The run between the words shrinks
  // to one blank, which leaves 7 characters and 2 blanks of padding.
  const Text_buffer squeezed = read_text("one\t  two\n", true);
  // Compression keeps the measured length: the text is left-adjusted and padded.
  EXPECT_EQ(squeezed.lines(1).text, "one two  ");
  const std::string long_line(1234, 'q');
  EXPECT_EQ(texts(read_text(long_line + "\n")), (Texts{long_line}));
  // A line's trailing blanks are not measured.
  EXPECT_EQ(texts(read_text("ab   \n")), (Texts{"ab"}));
}

TEST(TextBuffer, RemovingAndJoining) {
  Text_buffer b = read_text("1\n2\n3\n4\n5\n");
  Error_handler errh;
  // Both ends of the range are removed, so 2 to 3 takes two lines. The lines that stay keep their
  // old labels "1", "4" and "5", which the joined label further down relies on.
  tb_remove_lines(b, errh, 2, 3);
  EXPECT_EQ(texts(b), (Texts{"1", "4", "5"}));
  // A first line beyond the last one is an empty range: nothing is removed and no error is
  // counted.
  tb_remove_lines(b, errh, 3, 2);
  EXPECT_EQ(tb_num_lines(b), 3);
  tb_combine_lines(b, errh, 2);
  EXPECT_EQ(texts(b), (Texts{"1", "45"}));
  EXPECT_EQ(labels(b), (Texts{"1", "45"}));
  tb_combine_lines(b, errh, 2);  // i is the last line: nothing
  EXPECT_EQ(tb_num_lines(b), 2);
  tb_remove_lines(b, errh);
  EXPECT_TRUE(tb_is_empty(b));
  EXPECT_EQ(errh.count, 0);
}

TEST(TextBuffer, InsertingText) {
  Error_handler errh;
  Text_buffer b = read_text("a\nb\n");
  tb_insert(b, errh, {.text = "t", .position = 1});
  EXPECT_EQ(texts(b), (Texts{"t", "a", "b"}));
  tb_insert(b, errh, {.text = "r", .position = 1, .replace = true});
  EXPECT_EQ(texts(b), (Texts{"r", "a", "b"}));
  tb_insert(b, errh, {.text = "end", .position = 99});
  EXPECT_EQ(texts(b), (Texts{"r", "a", "b", "end"}));
  tb_insert(b, errh, {.text = "  ", .keep_blank = false});  // blank and nothing added: not inserted
  EXPECT_EQ(tb_num_lines(b), 4);
  tb_insert(b, errh, {.text = "x", .position = 3, .merge_labels = true, .prefix = "<", .suffix = ">"});
  EXPECT_EQ(b.lines(3).text, "<x>");
  EXPECT_EQ(b.lines(3).label, "1");  // the label of the line before it ("a", line 1 of the file)
  // The buffer is emptied before the insertion, so the five lines present at this point give way
  // to the new one.
  tb_insert(b, errh, {.text = "z", .empty_first = true, .label = "L"});
  EXPECT_EQ(texts(b), (Texts{"z"}));
  EXPECT_EQ(labels(b), (Texts{"L"}));
  EXPECT_EQ(errh.count, 0);
}

TEST(TextBuffer, InsertingLines) {
  Error_handler errh;
  const std::vector<Text_line> given{line("x", "1"), line("", "2"), line("y", "3")};
  Text_buffer b = read_text("a\nb\n");
  tb_insert(b, errh, {.lines = given, .position = 2, .keep_blank = false});
  EXPECT_EQ(texts(b), (Texts{"a", "x", "y", "b"}));  // the blank middle line is dropped
  const std::vector<Text_line> blank_last{line("x", "1"), line("", "2")};
  Text_buffer c;
  tb_insert(c, errh, {.lines = blank_last, .suffix = ";", .keep_blank = false});
  EXPECT_EQ(texts(c), (Texts{"x", ";"}));  // kept: it receives the suffix
  Text_buffer d;
  // The prefix goes to the first line only and the suffix to the last only. With keep_blank left
  // out, the blank middle line stays.
  tb_insert(d, errh, {.lines = given, .prefix = "(", .suffix = ")", .label = "p"});
  EXPECT_EQ(texts(d), (Texts{"(x", "", "y)"}));
  EXPECT_EQ(labels(d), (Texts{"p1", "p2", "p3"}));
  // Merged labels: inserting at line 3 of a file makes 3.1, 3.2, ...
  Text_buffer e = read_text("l1\nl2\nl3\n");
  const std::vector<Text_line> parts{line("p", "1"), line("q", "2")};
  // With replace, the label to extend is that of the replaced line, "3", not that of the line
  // before it as in the plain insertion tested above.
  tb_insert(e, errh, {.lines = parts, .position = 3, .merge_labels = true, .replace = true});
  EXPECT_EQ(texts(e), (Texts{"l1", "l2", "p", "q"}));
  EXPECT_EQ(labels(e), (Texts{"1", "2", "3.1", "3.2"}));
  Text_line one = line("single", "7");
  tb_insert(e, errh, {.line = &one, .position = 1, .prefix = "> "});
  EXPECT_EQ(e.lines(1).text, "> single");
  EXPECT_EQ(e.lines(1).label, "7");
  EXPECT_EQ(errh.count, 0);
}

TEST(TextBuffer, LabelsAndJoinedTexts) {
  EXPECT_EQ(tb_combine_num_info("3", "1"), "3.1");
  EXPECT_EQ(tb_combine_num_info("3.1", "1"), "3.1");
  EXPECT_EQ(tb_combine_num_info("3.1", "1.2"), "3.1.2");
  EXPECT_EQ(tb_combine_num_info("2", "2"), "2");
  EXPECT_EQ(tb_combine_num_info("", "4"), "4");
  const std::vector<Text_line> ab{line("a"), line("b"), line("c")};
  EXPECT_EQ(concatenate_text_line(ab), "a b c");
  // Bounds outside the list are pulled in: 0 acts as 1 here, and 99 as 3 below. A range that runs
  // backwards gives an empty text.
  EXPECT_EQ(concatenate_text_line(ab, ", ", 0, 2), "a, b");
  EXPECT_EQ(concatenate_text_line(ab, std::nullopt, 2, 1), "");
  EXPECT_EQ(concatenate_text_line(ab, "", 2, 99), "bc");
}

TEST(TextBuffer, LineOperations) {
  Text_line l;
  tl_set(l, std::nullopt, std::nullopt, 5);
  EXPECT_EQ(l.text, "");
  EXPECT_EQ(l.label, "");
  EXPECT_EQ(l.number, 5);
  Text_line fresh;
  fresh.number = 9;
  tl_set(fresh, "t");  // no number and no text before: the number becomes 0
  EXPECT_EQ(fresh.number, 0);
  Text_line source = line("abcdef", "L");
  source.number = 3;
  Text_line c;
  tl_partial_copy(c, source, 2, 4);
  EXPECT_EQ(c.text, "bcd");
  EXPECT_EQ(c.label, "L");
  EXPECT_EQ(c.number, 3);
  // A start of 0 is not pulled up to 1 here, unlike in concatenate_text_line; the text comes out
  // empty.
  tl_partial_copy(c, source, 0, 4);
  EXPECT_EQ(c.text, "");
  tl_partial_copy(c, source, 3);
  EXPECT_EQ(c.text, "cdef");
  Text_line unset;
  // Copying an unset line must also unset the target, which still held "cdef".
  tl_copy(c, unset);
  EXPECT_FALSE(c.text.has_value());
}

TEST(TextBuffer, SplitIntoLines) {
  Array1<Text_line> lines;
  Error_handler errh;
  // Of the three commas the one inside the parentheses does not split, so there are three pieces.
  // Blanks after a separator are dropped, and the label is the number of the piece.
  parse_string_to_text_line(lines, errh, "a, f(b, c), d", ",", {.open = "(", .close = ")"});
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines(2).text, "f(b, c)");
  EXPECT_EQ(lines(3).label, "3");
}

TEST(TextBuffer, PrintedForm) {
  Text_buffer b = read_text("first\nsecond\n");
  Error_handler errh;
  tb_insert(b, errh, {.text = "x", .label = "12"});
  // An unset label prints as "<not allocated>", which is 15 characters, the same width to which
  // the other labels are right-aligned.
  b.lines(1).label.reset();
  Text_buffer empty;
  Capture_unit6 cap;
  tb_dump(b, "BUF  ");
  tb_dump(empty);
  EXPECT_EQ(cap.text(),
            " BUF ...\n"
            "<not allocated>   first\n"
            "              2   second\n"
            "             12   x\n"
            " ... BUF\n"
            " buffer is empty\n");
}

}  // namespace
}  // namespace tarvex
