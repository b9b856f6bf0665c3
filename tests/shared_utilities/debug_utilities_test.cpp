// The debug channel and its dumps, compared as whole texts captured from
// unit 6. Expected texts are written out from the layouts (label in 15
// columns, " :", values after one blank; E11.4 is "0.dddd" and a two-digit
// exponent) or, for the format-heavy lines of the term table and the sparse
// dumps, printed by a gfortran 12 program with the same formats and values
// and recorded here.
#include "debug_utilities.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <string>
#include <vector>

#include "file_test_support.hpp"

namespace tarvex {
namespace {

using test::Capture_unit6;
using i64 = std::int64_t;

// Also builds the continuation indents below: 17 blanks is the 15-column label plus " :", so a
// wrapped line starts under the first value.
std::string blanks(std::size_t n) { return std::string(n, ' '); }

// "(1X,E11.4)" of k = 1..99 written out by hand: "  0.k000E+01" or "  0.kk00E+02".
std::string e114(int k) {
  // Holds for k = 1 to 9, where one digit fills the first decimal: 7 gives "  0.7000E+01". Below 1
  // or above 99 neither branch matches what E11.4 prints.
  if (k < 10) return "  0." + std::to_string(k) + "000E+01";
  // Two digits raise the exponent: 12 gives "  0.1200E+02". The two leading blanks are the 1X and
  // the one column that a positive number leaves free in E11.4.
  return "  0." + std::to_string(k) + "00E+02";
}

// ---- the channel ----

TEST(DebugChannel, LabelWidthsAndIndentation) {
  // One call of nwk_dump_label with the text and the width it must give. The expected width leaves
  // out the indentation: NSTRUC at level 2 has six blanks in front, yet reports 17, the 15 label
  // columns plus " :". A 16-character name is not cut but pushes the colon out, giving 18.
  struct Case {
    const char* name;
    std::string label;
    std::optional<i64> level;
    // With own_line the label is not padded and the line is ended, so "AB" takes four columns, "AB
    // :".
    bool own_line;
    std::string expected;
    i64 width;
  };
  const Case cases[] = {
      {"15 characters", "ABCDEFGHIJKLMNO", std::nullopt, false, "ABCDEFGHIJKLMNO :|", 17},
      {"16 characters", "ABCDEFGHIJKLMNOP", std::nullopt, false, "ABCDEFGHIJKLMNOP :|", 18},
      {"trailing blanks do not count", "NSTRUC          ", 2, false, blanks(6) + "NSTRUC          :|", 17},
      {"own line", "AB", 1, true, "   AB :\n|", 4},
      {"level 0", "X", 0, false, "X               :|", 17},
      {"negative level", "X", -2, false, "X               :|", 17},
      {"blank name writes nothing", "   ", 3, false, "|", 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so that a case compares just its own text.
    Capture_unit6 cap;
    // A value that no label yields. The blank name must leave it as it is, which tells "not
    // written" apart from a width of 0.
    i64 width = 99;
    nwk_dump_label(c.label, {.level = c.level, .width = &width, .own_line = c.own_line});
    // The bar marks where the label left the write position. It is written without ending the
    // line, so it shows both trailing blanks and, for own_line, that the next output starts on a
    // new line.
    fu_write_text(fu_stdout_unit, "|", false);
    EXPECT_EQ(cap.text(), c.expected);
    EXPECT_EQ(width, c.width);
  }
  // Three blanks per level; a missing level means no indentation, as level 0 and negative levels
  // do in the cases above.
  EXPECT_EQ(nwk_dump_indent(2), blanks(6));
  EXPECT_EQ(nwk_dump_indent(), "");
  EXPECT_EQ(debug_channel(), 6);
}

TEST(DebugChannel, TitlesAndTruncationNote) {
  // The three dots follow an opening title and precede a closing one, and both need the framed
  // option. The text after the calls is compared as a whole, so the two calls that must write
  // nothing are checked by the absence of further lines.
  Capture_unit6 cap;
  dump_title("Title  ", {.level = 1});
  dump_title("Title", {.framed = true, .level = 1});
  dump_title("Title", {.framed = true, .closing = true, .level = 1});
  dump_title("Title", {.closing = true});                      // only flushes
  dump_title(std::nullopt, {.framed = true, .closing = true});  // nothing
  nwk_dump_truncated_message(1);
  EXPECT_EQ(cap.text(),
            "   Title\n"
            "   Title ...\n"
            "   ... Title\n"
            "   output has been truncated due to lack of row labels\n");
}

// ---- scalars ----

TEST(ValueDumps, Scalars) {
  // In these calls the third argument is the level and the fourth a second value printed after the
  // first. The level is passed as nullopt where just the second value is wanted.
  Capture_unit6 cap;
  pp_dump_integer_i8b_scalar("NSTRUC", 12, 1);
  pp_dump_integer_i4b_scalar("N4", -3, std::nullopt, 7);
  // Scalars drop the left padding of E11.4: 1.0 follows the colon after one blank, just as -0.5
  // does, although the minus sign fills the column that is free for 1.0. The vector dumps keep
  // that padding.
  pp_dump_real_scalar("X", 1.0, std::nullopt, 2.5);
  pp_dump_real_scalar("NEG", -0.5);
  pp_dump_logical_scalar("FLAG", true, std::nullopt, false);
  pp_dump_character_scalar_noalloc("NAME", "abc   ", std::nullopt, "de");
  // An empty label drops the colon and the 15 columns too, which leaves the single blank before
  // the value.
  pp_dump_integer_i8b_scalar("", 5);
  EXPECT_EQ(cap.text(),
            "   NSTRUC          : 12\n"
            "N4              : -3 7\n"
            "X               : 0.1000E+01 0.2500E+01\n"
            "NEG             : -0.5000E+00\n"
            "FLAG            : T F\n"
            "NAME            : abc de\n"
            " 5\n");
}

// ---- vectors ----

TEST(ValueDumps, RealVectorFlowsUnderTheFirstValue) {
  // Twenty-five values make two full lines of ten and a rest of five, so both a continuation line
  // and a partly filled last line are covered.
  std::vector<double> v;
  for (int k = 1; k <= 25; ++k) v.push_back(k);
  std::string expected = "GAMMAS          :";
  for (int k = 1; k <= 10; ++k) expected += e114(k);
  expected += '\n';
  expected += blanks(17);
  for (int k = 11; k <= 20; ++k) expected += e114(k);
  expected += '\n';
  expected += blanks(17);
  for (int k = 21; k <= 25; ++k) expected += e114(k);
  expected += "\n";
  Capture_unit6 cap;
  pp_dump_real_vector_noalloc("GAMMAS", v);
  EXPECT_EQ(cap.text(), expected);
}

TEST(ValueDumps, VectorSizeLinesPairsAndNone) {
  // The two vectors differ in length on purpose: pairs are listed up to the shorter one, so 9 and
  // 10 of the second vector appear in the size line's count but not among the rows.
  const std::vector<double> a{1, 2, 3, 4};
  const std::vector<double> b{5, 6, 7, 8, 9, 10};
  Capture_unit6 cap;
  pp_dump_real_vector_noalloc("P", a, {.second = std::span<const double>(b)});
  pp_dump_real_vector_noalloc("S", a, {.size_only = true});
  // A single empty vector is reported as None on the label line. When a second vector is given, as
  // in the next call, the sizes take that place and None moves to a line of its own.
  pp_dump_real_vector_noalloc("E", std::span<const double>{});
  pp_dump_real_vector_noalloc("Z", std::span<const double>{}, {.second = std::span<const double>(b)});
  EXPECT_EQ(cap.text(), "P               : is of size 4 and 6\n"
                        "  1" + e114(1) + e114(5) + "\n"
                        "  2" + e114(2) + e114(6) + "\n"
                        "  3" + e114(3) + e114(7) + "\n"
                        "  4" + e114(4) + e114(8) + "\n"
                        "S               : is of size 4\n"
                        "E               : None\n"
                        "Z               : is of size 0 and 6\n"
                        " None\n");
}

TEST(ValueDumps, IntegerVectorLayoutFollowsTheLargestElement) {
  // Largest element at most 9999: 20 per line, even with a large negative value.
  std::vector<i64> small(22, 7);
  // The number of values per line depends on the largest signed element, here 7, and not on the
  // largest magnitude. With magnitudes, -200000 would exceed 9999 and bring the layout down to 10
  // per line; as it is, the 22 elements split into 20 and 2.
  small[0] = -200000;
  // Larger: 10 per line; pairs switch from I5 to I16.
  std::vector<i64> large(12, 10000);
  // Passed as both members of the pair dump, where a row is the index in three columns followed by
  // two values of a blank and five columns each. It also serves the last call, which forces one
  // value per line.
  const std::vector<i64> two{1, 2};
  Capture_unit6 cap;
  pp_dump_integer_i8b_vector_noalloc("SMALL", small);
  pp_dump_integer_i8b_vector_noalloc("LARGE", large);
  pp_dump_integer_i8b_vector_noalloc("PAIR", two, {.second = std::span<const i64>(two)});
  // Without a label the continuation indent is 10 blanks, not the 17 that the labelled vectors
  // above get.
  pp_dump_integer_i8b_vector_noalloc("", two, {.per_line = 1});
  // The first element differs from the rest, so the loop adds the remaining 19 of the line's 20
  // values.
  std::string small_line = "SMALL           : -200000";
  for (int k = 2; k <= 20; ++k) small_line += " 7";
  std::string large_line = "LARGE           :";
  for (int k = 1; k <= 10; ++k) large_line += " 10000";
  EXPECT_EQ(cap.text(), small_line + "\n" + blanks(17) + " 7 7\n" + large_line + "\n" + blanks(17) +
                            " 10000 10000\n"
                            "PAIR            : is of size 2 and 2\n"
                            "  1     1     1\n"
                            "  2     2     2\n"
                            " 1\n" +
                            blanks(10) + " 2\n");
}

TEST(ValueDumps, LogicalAndTextVectors) {
  // Flags are held as bytes: 1 prints as T and 0 as F.
  const std::vector<std::uint8_t> flags{1, 0, 1};
  // The trailing blanks count for the reported width, 4, but are trimmed when the values are
  // printed, so the same vector gives "ab c" in one call and "width 4" in another.
  const std::vector<std::string> texts{"ab  ", "c   "};
  const std::vector<std::string> other{"xyz"};
  Capture_unit6 cap;
  pp_dump_logical_vector_noalloc("L", flags);
  pp_dump_char_vector_noalloc("C", texts);
  pp_dump_char_vector_noalloc("C", texts, {.size_only = true});
  // As with numbers, the pairs stop at the shorter vector: one line is listed although the first
  // vector has two texts.
  pp_dump_char_vector_noalloc("C", texts, {.second = std::span<const std::string>(other)});
  EXPECT_EQ(cap.text(),
            "L               : T F T\n"
            "C               : ab c\n"
            "C               : is of size 2 with width 4\n"
            "C               : is of size 2 with width 4 and size 1 with width 3\n"
            "  1 ab xyz\n");
}

TEST(ValueDumps, OwnedAndReferencedVectors) {
  // A default-constructed array stands for the unallocated state, which the dumps report
  // differently from an allocated array of size zero: "Not allocated" here against "None" for the
  // empty spans above.
  Array1<double> unset;
  // Eleven reals and twenty-one integers are each one more than a full line holds, so each dump
  // has a continuation line whose indent can be compared.
  Array1<double> reals = Array1<double>::from({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  Array1<i64> ints = Array1<i64>::from(std::vector<i64>(21, 1));
  Array1<i64> no_ints;
  Capture_unit6 cap;
  pp_dump_real_vector("U", unset);
  pp_dump_real_vector("R", reals);
  // One of two set: a status line, then the set one alone; the real member
  // indents its continuation by the label width, the integer one by 10.
  pp_dump_real_vector("R2", reals, {.second = &unset});
  // The first array is the unset one here, so the values listed come from the second. The line of
  // values starts without the label, since the status line has used it.
  pp_dump_integer_i8b_vector("I2", no_ints, {.second = &ints});
  // With both arrays unset the status line is the whole output; no values or None follow it.
  pp_dump_real_vector("B", unset, {.second = &unset});
  // A null pointer is reported as "Not associated". The pointer form has wording of its own, and
  // its first status fills 17 columns where that of the owned form fills 16.
  pp_dump_real_vector_pointer("P", nullptr);
  // The pointer form indents its continuation by 10 even after a label, whereas the owned form,
  // given the same eleven values, uses 17.
  pp_dump_real_vector_pointer("P", &reals);
  pp_dump_real_vector_pointer("Q", nullptr, {.second = &reals});
  // Both expected lines are shared by several dumps, so the texts below differ just in their
  // headings, status lines and continuation indents.
  std::string ten;
  for (int k = 1; k <= 10; ++k) ten += e114(k);
  std::string twenty;
  for (int k = 1; k <= 20; ++k) twenty += " 1";
  EXPECT_EQ(cap.text(), "U               : Not allocated\n"
                        "R               :" + ten + "\n" + blanks(17) + e114(11) + "\n" +
                        "R2              : Allocated       Not allocated\n" + ten + "\n" + blanks(17) + e114(11) + "\n" +
                        "I2              : Not allocated   Allocated\n" + twenty + "\n" + blanks(10) + " 1\n" +
                        "B               : Not allocated   Not allocated\n"
                        "P               : Not associated\n"
                        "P               :" + ten + "\n" + blanks(10) + e114(11) + "\n" +
                        "Q               : Not associated   Associated\n" + ten + "\n" + blanks(10) + e114(11) + "\n");
}

TEST(ValueDumps, CharVectorChoosesOwnedThenReferenced) {
  // The second member is the text length, which is what the size line reports as the width.
  Fixed_text_array owned{Array1<std::string>::from({"ab", "cd"}), 2};
  Fixed_text_array unset;
  Capture_unit6 cap;
  pp_dump_char_vector("O", {.owned = &owned});
  pp_dump_char_vector("R", {.referenced = &owned, .size_only = true});
  pp_dump_char_vector("X", {.owned = &unset});
  // Neither an owned nor a referenced array is given. That is a case of its own, with a message
  // different from that for an array that is given but unallocated.
  pp_dump_char_vector("N", {});
  EXPECT_EQ(cap.text(),
            "O               : ab cd\n"
            "R               : is of size 2 with width 2\n"
            "X               : Not allocated\n"
            "N               : No arguments supplied to print\n");
}

// ---- matrices ----

TEST(ValueDumps, IntegerMatrixWidthsFromTheData) {
  // Zero has no logarithm, so an all-zero matrix needs its own width. The expected text shows two
  // columns per value after the separating blank.
  Array2<i64> zeros = Array2<i64>::sized(2, 3, 0);
  // For 123456 the width is ceiling(log10 M) + 1 = 6 + 1 = 7, plus the blank. Twelve columns
  // exceed the ten per line; the other two go on a second line, moved in by the 8 columns of the
  // row number and its gap.
  Array2<i64> wide = Array2<i64>::sized(1, 12, 123456);
  // For 10**16 the logarithm is exactly 16, so the width is 17, just the number of digits. The + 1
  // in the formula is what keeps exact powers of ten from overflowing their field.
  Array2<i64> huge = Array2<i64>::sized(1, 2, 10000000000000000LL);
  Capture_unit6 cap;
  pp_dump_integer_i8b_matrix_noalloc("Z", zeros);
  pp_dump_integer_i8b_matrix_noalloc("W", wide);
  pp_dump_integer_i8b_matrix_noalloc("H", huge);
  std::string wide_line = "    1   ";
  for (int k = 1; k <= 10; ++k) wide_line += "  123456";
  EXPECT_EQ(cap.text(), "Z               :\n"
                        "    1     0  0  0\n"
                        "    2     0  0  0\n"
                        "W               :\n" +
                            wide_line + "\n" + blanks(8) + "  123456  123456\n" +
                            "H               :\n"
                            "    1    10000000000000000 10000000000000000\n");
}

// Negative powers of ten need a column for their sign beyond
// ceiling(log10 M) + 1; without it they would print as asterisks.
TEST(ValueDumps, IntegerMatrixNegativeValuesKeepTheirSign) {
  // Each matrix here holds a power of ten with a minus sign. For -1 the formula gives 0 + 1 = 1
  // column, but two are needed.
  Array2<i64> m = Array2<i64>::sized(1, 3);
  m(1, 1) = -1;
  m(1, 2) = 1;
  m(1, 3) = 0;
  Array2<i64> tens = Array2<i64>::sized(1, 3);
  // The value -100 decides the width: 2 + 1 = 3 columns would hold 100 but not its sign, so 4 are
  // used, and -10 and 99 are padded to the same 4.
  tens(1, 1) = -10;
  tens(1, 2) = -100;
  tens(1, 3) = 99;
  // The 32-bit form must follow the same rule: -1000 takes 5 columns where the formula alone gives
  // 4.
  Array2<std::int32_t> thousand = Array2<std::int32_t>::sized(1, 2);
  thousand(1, 1) = -1000;
  thousand(1, 2) = 5;
  // The magnitude of this value does not fit in i64, so a width found by negating it in that type
  // would overflow. The text needs 20 columns, 19 digits and the sign.
  Array2<i64> lowest = Array2<i64>::sized(1, 1, std::numeric_limits<i64>::min());
  Capture_unit6 cap;
  pp_dump_integer_i8b_matrix_noalloc("A", m);
  pp_dump_integer_i8b_matrix_noalloc("B", tens);
  pp_dump_integer_i4b_matrix_noalloc("C", thousand);
  pp_dump_integer_i8b_matrix_noalloc("D", lowest);
  EXPECT_EQ(cap.text(), "A               :\n"
                        "    1    -1  1  0\n"
                        "B               :\n"
                        "    1     -10 -100   99\n"
                        "C               :\n"
                        "    1    -1000     5\n"
                        "D               :\n"
                        "    1    -9223372036854775808\n");
}

TEST(ValueDumps, MatrixSizeEmptyLabelsAndTransposition) {
  // One column of five rows, used twice: as it stands with too few labels, and transposed into a
  // single row.
  Array2<i64> m = Array2<i64>::sized(5, 1);
  for (i64 i = 1; i <= 5; ++i) m(i, 1) = i;
  // No fill value is given because the size_only dump is compared by its extents alone.
  Array2<i64> three_by_four = Array2<i64>::sized(3, 4);
  Array2<i64> empty = Array2<i64>::sized(0, 4);
  Array2<std::int32_t> t = Array2<std::int32_t>::sized(2, 3);
  // The tens digit is the row and the units digit the column, so the transposed text can be
  // checked by eye: its first row reads 11 21, column 1 of both rows.
  for (i64 i = 1; i <= 2; ++i)
    for (i64 j = 1; j <= 3; ++j) t(i, j) = static_cast<std::int32_t>(10 * i + j);
  const std::vector<std::string> three{"a", "bb  ", "c"};
  const std::vector<std::string> five{"r1", "r2", "r3", "r4", "r5"};
  Capture_unit6 cap;
  pp_dump_integer_i8b_matrix_noalloc("S", three_by_four, {.size_only = true});
  pp_dump_integer_i8b_matrix_noalloc("E", empty);
  // Three labels for five rows: the dump stops after the third row and adds the note. The level
  // moves the heading and the note by three blanks, but not the rows.
  pp_dump_integer_i8b_matrix_noalloc("L", m, {.level = 1, .row_labels = std::span<const std::string>(three)});
  // Transposed, the 5x1 matrix has one row, so one label is used and the four left over cause no
  // note. Labels must match the rows as printed, not as stored.
  pp_dump_integer_i8b_matrix_noalloc("M", m, {.transposed = true, .row_labels = std::span<const std::string>(five)});
  pp_dump_integer_i4b_matrix_noalloc("T", t, {.transposed = true});
  EXPECT_EQ(cap.text(),
            "S               : is of size 3x4\n"
            "E               : None\n"
            "   L               :\n"
            "a      1\n"
            "bb     2\n"
            "c      3\n"
            "   output has been truncated due to lack of row labels\n"
            "M (transposed)  :\n"
            "r1     1  2  3  4  5\n"
            "T (transposed)  :\n"
            "    1     11  21\n"
            "    2     12  22\n"
            "    3     13  23\n");
}

TEST(ValueDumps, RealMatrixAndTheOwnedAndReferencedForms) {
  // A 1x1 matrix prints the same values either way round, so the calls below compare headings and
  // status lines rather than the order of elements.
  Array2<double> r = Array2<double>::sized(1, 1, 2.5);
  Array2<double> unset;
  Capture_unit6 cap;
  pp_dump_real_matrix("R", r);
  // The status line of an unallocated matrix carries no "(transposed)", even with the option set;
  // the allocated one two lines further down does.
  pp_dump_real_matrix("U", unset, {.transposed = true});
  pp_dump_real_matrix("R", r, {.transposed = true});
  pp_dump_real_matrix_pointer("P", nullptr);
  // The heading expected from the pointer form is the plain label, with or without the transposed
  // option.
  pp_dump_real_matrix_pointer("P", &r, {.transposed = true});
  EXPECT_EQ(cap.text(),
            "R               :\n"
            "    1     0.2500E+01\n"
            "U               : Not allocated\n"
            "R (transposed)  :\n"
            "    1     0.2500E+01\n"
            "P               : Not associated\n"
            "P               :\n"
            "    1     0.2500E+01\n");
}

// ---- reading dumps back ----

TEST(ValueDumps, ReadBackWhatWasDumped) {
  test::Temp_dir dir;
  const std::string f = dir.file("dump.txt");
  {
    // Connecting unit 6 to the file sends the dumps there instead of to a capture. If the open
    // fails the test must stop, because the reads below depend on this file.
    ASSERT_EQ(fu_open(fu_stdout_unit, {.file = f, .status = "replace"}), fu_ok);
    pp_dump_integer_i8b_scalar("N", 12);
    pp_dump_real_scalar("X", -0.5);
    pp_dump_logical_scalar("F", true);
    pp_dump_character_scalar_noalloc("T", "word");
    pp_dump_integer_i4b_vector_noalloc("V", std::vector<std::int32_t>{4, 5, 6});
    // These three lines follow the dumped values and are left unread, since the reads further down
    // end with the vector.
    fu_write_text(fu_stdout_unit, "header");
    fu_write_text(fu_stdout_unit, "rowlabel  1.5 2.5");
    fu_write_text(fu_stdout_unit, "rowlabel  3.5 4.5");
    // The unit has to be closed before the file is opened for reading on unit 44, so that the text
    // written is complete on disk.
    fu_close(fu_stdout_unit);
  }
  ASSERT_EQ(fu_open(44, {.file = f, .status = "old", .action = "read"}), fu_ok);
  // The starting values differ from those dumped, so a reader that returned fu_ok without storing
  // anything would still fail the comparisons.
  i64 n = 0;
  double x = 0;
  bool flag = false;
  std::string text;
  // Sized beforehand to the three elements that the reader is told to fetch.
  std::vector<std::int32_t> v(3);
  // The reads must come in the order of the dumps, as each takes the next line of the file and the
  // value after its label.
  EXPECT_EQ(pp_read_integer_i8b_scalar(44, n), fu_ok);
  EXPECT_EQ(pp_read_real_scalar(44, x), fu_ok);
  EXPECT_EQ(pp_read_logical_scalar(44, flag), fu_ok);
  EXPECT_EQ(pp_read_character_scalar(44, text), fu_ok);
  EXPECT_EQ(pp_read_integer_i4b_vector(44, 3, v), fu_ok);
  EXPECT_EQ(n, 12);
  // Exact comparison is right here: -0.5 has a finite binary form and four digits are enough to
  // print it without loss.
  EXPECT_EQ(x, -0.5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(text, "word");
  EXPECT_EQ(v, (std::vector<std::int32_t>{4, 5, 6}));
  // Row labels occupy the first 100 characters of a line; these lines are shorter,
  // so each value line is the one after its label.
  fu_close(44);
  // Replaces the dumped file with one whose labels fill exactly 100 characters, so the values
  // start right behind the label field. The header line comes first because the matrix reader
  // passes over one line before the rows.
  test::write_file(f, "header\n" + std::string(100, 'L') + " 1.5 2.5\n" + std::string(100, 'L') + " 3.5 4.5\n");
  ASSERT_EQ(fu_open(44, {.file = f, .status = "old", .action = "read"}), fu_ok);
  Array2<double> m = Array2<double>::sized(2, 2);
  EXPECT_EQ(pp_read_real_matrix(44, 2, 2, m, {.row_labels = true}), fu_ok);
  // Four different values, so swapped rows and columns would show. They are halves, hence exact in
  // binary.
  EXPECT_EQ(m(1, 1), 1.5);
  EXPECT_EQ(m(1, 2), 2.5);
  EXPECT_EQ(m(2, 1), 3.5);
  EXPECT_EQ(m(2, 2), 4.5);
  fu_close(44);
}

// ---- compressed sparse rows ----

// Two rows: row 1 has columns 2 and 12, row 2 column 1.
struct Small_ccs {
  // Entries are stored row after row; values and columns run in parallel, so position k in both
  // describes the same entry.
  std::vector<double> values{1.5, 2.0, -3.0};
  std::vector<i64> columns{2, 12, 1};
  // Holds, per row, the number of entries before it. Row 1 starts after 0 entries and has entries
  // 1 and 2; row 2 starts after 2 and runs to the total, 3, which is passed separately as LYXZ.
  // Rows and columns count from 1, these offsets from 0.
  std::vector<i64> keyd{0, 2};
};

TEST(CcsDump, EntryListing) {
  Small_ccs s;
  Capture_unit6 cap;
  // The listing gives entry number, row, column and value. The row is not stored but follows from
  // the offsets: entry 3 lies beyond the offset 2, so it belongs to row 2.
  dump_ccs_matrix(2, 3, s.values, s.columns, s.keyd, {.title = "T", .listing = true});
  // LYXZ decides how many entries are listed, not the length of the vectors: with 0 the three
  // stored entries are passed over.
  dump_ccs_matrix(2, 0, s.values, s.columns, s.keyd, {.listing = true});
  dump_ccs_matrix(0, 0, {}, {}, {}, {.listing = true});
  EXPECT_EQ(cap.text(),
            "T\n"
            "NROW: 2\n"
            "LYXZ: 3\n"
            "1   1  2       1.500\n"
            "2   1 12       2.000\n"
            "3   2  1      -3.000\n"
            "NROW: 2\n"
            "LYXZ: 0\n"
            "NROW: 0\n"
            "LYXZ: 0\n");
}

TEST(CcsDump, DenseRows) {
  Small_ccs s;
  // Twelve offsets exceed the ten per line, so the KEYD line has to wrap; its continuation is
  // indented by the six characters of "KEYD: ".
  std::vector<i64> twelve;
  for (i64 k = 1; k <= 12; ++k) twelve.push_back(k);
  Capture_unit6 cap;
  // The row width is min(LYXZ, largest column) = 3: column 12 has no place and is left out.
  dump_ccs_matrix(2, 3, s.values, s.columns, s.keyd);
  // No entries at all: the row width is min(0, 12) = 0, which leaves the bare row numbers.
  dump_ccs_matrix(2, 0, s.values, s.columns, std::vector<i64>{0, 0});
  // With no rows the KEYD heading is still written, including the blank after the colon.
  dump_ccs_matrix(0, 0, {}, {}, {});
  dump_ccs_matrix(12, 0, {}, {}, twelve);
  EXPECT_EQ(cap.text(),
            "NROW: 2\n"
            "KEYD:      0     2\n"
            "    1        0.000        1.500        0.000\n"
            "    2       -3.000        0.000        0.000\n"
            "NROW: 2\n"
            "KEYD:      0     0\n"
            "    1\n"
            "    2\n"
            "NROW: 0\n"
            "KEYD: \n"
            "NROW: 12\n"
            "KEYD:      1     2     3     4     5     6     7     8     9    10\n"
            "          11    12\n"
            "    1\n    2\n    3\n    4\n    5\n    6\n    7\n    8\n    9\n   10\n   11\n   12\n");
}

TEST(CcsDump, CallerFormats) {
  std::vector<double> values;
  std::vector<i64> columns;
  // One full row of eleven entries gives a row width of min(11, 11) = 11, one more than fits on a
  // line.
  for (int k = 1; k <= 11; ++k) {
    values.push_back(k);
    columns.push_back(k);
  }
  Capture_unit6 cap;
  // The integer format sets the row number and the KEYD values, the real format the elements. The
  // continuation indent follows the integer format: 8 columns for I8, then the blank before 11.0.
  dump_ccs_matrix(1, 11, values, columns, std::vector<i64>{0}, {.real_format = "F4.1", .integer_format = "I8"});
  dump_ccs_matrix(1, 1, std::vector<double>{1.0}, std::vector<i64>{1}, std::vector<i64>{0}, {.real_format = "E11.4"});
  EXPECT_EQ(cap.text(),
            "NROW: 1\n"
            "KEYD:         0\n"
            "       1  1.0  2.0  3.0  4.0  5.0  6.0  7.0  8.0  9.0 10.0\n"
            "         11.0\n"
            "NROW: 1\n"
            "KEYD:      0\n"
            "    1  0.1000E+01\n");
}

TEST(CcsDump, FormatsAndVectorFormat) {
  // Receive the formats padded with blanks to 20 characters, hence the 15 and 18 blanks after
  // texts of 5 and 2 characters.
  std::string r, i;
  get_ccs_matrix_fmts(&r, &i);
  EXPECT_EQ(r, "F12.3" + blanks(15));
  EXPECT_EQ(i, "I5" + blanks(18));
  // A null pointer skips the real format. Given a largest value, the integer format is as wide as
  // its digits: 345 gives I3 instead of the default I5.
  get_ccs_matrix_fmts(nullptr, &i, std::nullopt, std::nullopt, 345);
  EXPECT_EQ(i, "I3" + blanks(18));
  // A format supplied by the caller wins over the width found from the largest value.
  get_ccs_matrix_fmts(nullptr, &i, std::nullopt, "I7", 345);
  EXPECT_EQ(i, "I7" + blanks(18));

  // A prefix that reads as a format item goes in unchanged, other text is put in quotes. The
  // continuation indent is the width that the prefix prints: 5 for I5, 11 for E11.4, 3 for 'abc'
  // without its quotes.
  struct Case {
    const char* prefix;
    const char* element;
    std::string expected;
  };
  // In each expected format the colon ends the output once the values run out. Without it a vector
  // of exactly ten values would be followed by an extra line break. The empty prefix prints
  // nothing, so its continuation has no X item.
  const Case cases[] = {
      {"KEYD: ", "I5", "('KEYD: ',10(1X,I5),:,/,(6X,10(1X,I5)))"},
      {"I5", "F12.3", "(I5,10(1X,F12.3),:,/,(5X,10(1X,F12.3)))"},
      {"NEWORD: ", "I5", "('NEWORD: ',10(1X,I5),:,/,(8X,10(1X,I5)))"},
      {"'abc'", "I5", "('abc',10(1X,I5),:,/,(3X,10(1X,I5)))"},
      {"Item: ", "I5", "('Item: ',10(1X,I5),:,/,(6X,10(1X,I5)))"},  // starts with I but is no item
      {"E11.4", "I5", "(E11.4,10(1X,I5),:,/,(11X,10(1X,I5)))"},
      {"A4", "I5", "(A4,10(1X,I5),:,/,(4X,10(1X,I5)))"},
      {"", "I5", "('',10(1X,I5),:,/,(10(1X,I5)))"},
      {"I5", "F12.3ABCDEFGH", "(I5,10(1X,F12.3ABCDE),:,/,(5X,10(1X,F12.3ABCDE)))"},  // element cut to 10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Error_handler errh;
    std::string out(200, ' ');
    vector_format(errh, out, 10, c.element, c.prefix);
    EXPECT_FALSE(errh.terminate);
    // The formatted text is compared over the full 200 characters, so leftovers behind the format
    // would be noticed.
    std::string want = c.expected;
    want.resize(200, ' ');
    EXPECT_EQ(out, want);
  }
}

// Mended: a format longer than the caller's text is reported as an internal
// error on the handler instead of stopping the process.
TEST(CcsDump, VectorFormatTooLongIsReported) {
  Error_handler errh;
  // Filled with a character that no format contains, so that a partly written text would show.
  std::string out(30, '#');
  vector_format(errh, out, 10, "I5", "KEYD: ");
  EXPECT_EQ(out, std::string(30, '#'));
  // Must hold before the message is read below.
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  // w (6) plus the format's 39 characters.
  EXPECT_EQ(errh.message(1).message,
            "DEBUG_UTILITIES::INTEGER_FORMAT::FMT is not long enough, wants to be at least 45");
}

// ---- the model-term table ----

TEST(TermTableDump, LayoutOfTheTable) {
  // The names are eight characters long; the table trims them and sets them flush right in the
  // column.
  const std::vector<std::string> names{"mu      ", "variety ", "block   "};
  const std::vector<i64> flevel{1, 12, -4};
  const std::vector<i64> nlev{1, 8, 4};
  Array2<i64> inter = Array2<i64>::sized(4, 3);
  // Column j of the array belongs to term j and its four values count on from those of term j - 1:
  // term 2 gets 5 to 8. A mix-up of the two subscripts would therefore show in the printed rows.
  for (i64 j = 1; j <= 3; ++j)
    for (i64 k = 1; k <= 4; ++k) inter(k, j) = 4 * (j - 1) + k;
  // Two constants for three terms: the third row must end in "<truncated>" instead of reading past
  // the end.
  Array1<double> faconst = Array1<double>::from({1.5, -0.25});
  // Longer than needed: three of the twelve values are listed.
  Array1<i64> neword = Array1<i64>::from({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  Capture_unit6 cap;
  dump_term_info({.n_terms = 3, .names = names, .flevel = flevel, .nlev = nlev, .inter = &inter,
                  .faconst = &faconst, .nfactp = 3, .neword = &neword});
  // As printed by gfortran with the same formats and values.
  EXPECT_EQ(cap.text(),
            "         FACTOR   FLEVEL  NLEV                INTER                   FACONST\n"
            "    1 :      mu      1     1          1     2     3     4           0.150E+01\n"
            "    2 : variety     12     8          5     6     7     8          -0.250E+00\n"
            "    3 :   block     -4     4          9    10    11    12 <truncated>\n"
            "NFACTP = 3\n"
            "NEWORD:      1     2     3\n");
}

TEST(TermTableDump, WideLevelsTitleAndShortVectors) {
  // A one-character name makes the name column one wide, which is what cuts the heading.
  const std::vector<std::string> names{"a"};
  const std::vector<i64> flevel{123456};
  const std::vector<i64> nlev{2};
  Array2<i64> inter = Array2<i64>::sized(4, 1, 0);
  // Descending, so the listed value 6 is clearly the first element and not an index. One of the
  // six is expected although NFACTP is 2, so NFACTP alone does not set how many are listed.
  Array1<i64> neword = Array1<i64>::from({6, 5, 4, 3, 2, 1});
  Array1<i64> submds = Array1<i64>::from({9});
  Capture_unit6 cap;
  // No faconst is passed, so its heading and column are missing, while submds adds a line that the
  // table above lacks. One call writes both the opening and the closing title.
  dump_term_info({.n_terms = 1, .names = names, .flevel = flevel, .nlev = nlev, .inter = &inter, .nfactp = 2,
                  .neword = &neword, .submds = &submds, .title = "TERMS", .framed = true});
  // m = 7 (the text -123456), o = 2, r = 1; FACTOR cut to the one-column name width.
  EXPECT_EQ(cap.text(),
            "TERMS ...\n"
            "        F    FLEVEL  NLEV                 INTER      \n"  // the trailing 1X,5X of an open line
            "    1 : a   123456     2            0       0       0       0\n"
            "NFACTP = 2\n"
            "NEWORD:      6\n"
            "SUBMDS:      9\n"
            "... TERMS\n");
}

// ---- variable-length texts ----

String_array texts_of(std::initializer_list<const char*> items) {
  // Calling sat_set without a position appends, so the elements keep the order of the list. Errors
  // go to a local handler that is dropped; a failed append would show up as a difference in the
  // dumps.
  String_array sa;
  Error_handler errh;
  for (const char* t : items) sat_set(sa, errh, t);
  return sa;
}

TEST(StringDumps, ScalarsAndVectors) {
  // The stored trailing blanks are trimmed on output. The unset element beside it has no text at
  // all, which prints as "Not allocated" and not as an empty value.
  String_array_element set{std::string("abc  ")};
  String_array_element unset;
  String_array v = texts_of({"a", "bb"});
  Error_handler errh;
  sat_resize(v, errh, 3);  // element 3 stays unset
  String_array other = texts_of({"x"});
  String_array none;
  Capture_unit6 cap;
  pp_dump_character_scalar("S", set);
  pp_dump_character_scalar("S", unset, 1, &set);
  // Unlike pairs of numbers, pairs of texts run to the longer vector: three lines for sizes 3 and
  // 1, with "<not allocated>" both for an unset element and for a position beyond the end.
  pp_dump_string_vector("V", v, {.level = 1, .second = &other});
  // An array without elements counts as size 0 in the size line, while dumped by itself, as in the
  // next call, it gives "No data to print".
  pp_dump_string_vector("V", v, {.size_only = true, .second = &none});
  pp_dump_string_vector("N", none);
  EXPECT_EQ(cap.text(),
            "S               : abc\n"
            "   S               : Not allocated abc\n"
            "   V               :\n"
            "      1 a x\n"
            "      2 bb <not allocated>\n"
            "      3 <not allocated> <not allocated>\n"
            "V               : is of size 3 and 0\n"
            "N               : No data to print\n");
}

TEST(StringDumps, TextMatrixByColumnsAndTransposed) {
  // Columns of different length, two and three texts, so the dumps have to deal with a position
  // that exists in one column only.
  String_array c1 = texts_of({"a", "bbb"});
  String_array c2 = texts_of({"cc", "d", "e"});
  Array1<String_array> columns = Array1<String_array>::from({c1, c2});
  Array1<String_array> unset;
  Capture_unit6 cap;
  // Position widths are 2, 3 and 1, from "cc", "bbb" and "e". The first line therefore reads " a
  // bbb" and ends there, since its column has no third text.
  pp_dump_string_matrix("M", columns);
  // Here the widths come from the columns, 3 and 2. The missing third text of the first column is
  // filled with blanks, which keeps "e" under "d".
  pp_dump_string_matrix("M", columns, {.transposed = true});
  pp_dump_string_matrix("M", columns, {.size_only = true});
  pp_dump_string_matrix("U", unset);
  pp_dump_string_matrix_noalloc("E", {});
  // Default: one line per column, cell k as wide as the widest element k.
  // Transposed: one line per position, cells as wide as their column, " Q" at the end.
  EXPECT_EQ(cap.text(),
            "M               :\n"
            " a bbb\n"
            "cc   d e\n"
            "M (transposed)  :\n"
            "  a cc Q\n"
            "bbb  d Q\n"
            "     e Q\n"
            "M               : is of size 2 minimum column length 2, maximum column length 3\n"
            "U               : Not allocated\n"
            "E               : None\n");
}

}  // namespace
}  // namespace tarvex
