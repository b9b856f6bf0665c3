// Text printing of result tables, compared as whole texts: the ordinary
// layout with every column kind, cut-offs, missing values, NaN, titles,
// footnotes, spanning labels (one line, a new line, a main label) and
// inserted lines; the transposed layout with wrapping; the packed triangle;
// and the failures that stop printing. The numbers in the expected texts are
// what a Fortran runtime writes for the same descriptors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "output_tables/output_table_type.hpp"

namespace tarvex {
namespace {

// A NaN is unequal even to itself, so the tests judge such cells by their printed text, "NA".
const double nan_value = std::numeric_limits<double>::quiet_NaN();

std::string print(const Output_table& t, Error_handler& errh, Ott_print_args args = {}) {
  return ott_pretty_print_to_string(t, errh, args);
}

// Every column kind, with titles, footnotes, labels and inserted lines.
Output_table every_kind_table(Error_handler& errh) {
  Output_table t;
  ott_setup(t, errh, "TABLE_ALL", {.nrows = 3, .rname = "TEST"});
  ott_add_column(t, errh, ot_col_type_string, "TERM", {.name = "Term", .justify = su_justify_left});
  ott_add_column(t, errh, ot_col_type_real, "GAMMA", {.name = "Gamma"});
  ott_add_column(t, errh, ot_col_type_real, "PVAL",
                 {.name = "Pr", .fmt = "F7.4", .cutoff = "<0.001", .display_missing = false});
  ott_add_column(t, errh, ot_col_type_integer, "DF", {.name = "DF"});
  ott_add_column(t, errh, ot_col_type_real, "FLAG", {.fmt = "F5.1", .cutoff = ">=100"});
  ott_add_column(t, errh, ot_col_type_string, "CODE", {.fmt = "A3"});

  // Inserted text belongs to the current row. Before the first ott_next_row that is row 0, so this
  // line prints above the first row.
  ott_insert_text(t, errh, "== start ==");
  ott_next_row(t, errh);
  // Setters fill the columns of their own kind from left to right and pass over the others: the
  // two strings go to columns 1 and 6, the three reals to columns 2, 3 and 5.
  ott_set_string_values(t, errh, "units", "abcdef");
  ott_set_real_values(t, errh, 1.0, 0.0004, 100.0);
  ott_set_integer_values(t, errh, -1);
  ott_next_row(t, errh);
  ott_set_string_values(t, errh, "plot");
  // A second call in the same row goes on where the first stopped, so "x" lands in CODE and does
  // not overwrite "plot". The NaN below reaches FLAG in the same way.
  ott_set_string_values(t, errh, "x");
  // -1e-37 acts as the missing value. GAMMA prints it as a number, while PVAL has display_missing
  // off and stays blank. The blank takes precedence over the cut-off, which -1e-37 would also
  // meet.
  ott_set_real_values(t, errh, -1e-37, -1e-37);
  ott_set_real_values(t, errh, nan_value);
  ott_set_integer_values(t, errh, 10);
  ott_insert_text(t, errh, "-- after 2 --");
  ott_next_row(t, errh);
  // No string is given for CODE in this row, so its cell prints as three blanks.
  ott_set_string_values(t, errh, "residual");
  ott_set_real_values(t, errh, 0.123456789, 0.5, 99.5);
  ott_set_integer_values(t, errh, 2);
  ott_insert_text(t, errh, "== end ==");

  ott_add_title(t, errh, "Variance components");
  // The last argument, where given, limits a title or footnote to one unit, so "unit 8 only" must
  // not show in the ordinary text.
  ott_add_title(t, errh, "unit 8 only", tft_info, 8);
  ott_add_footnote(t, errh, "check", tft_warning);
  // A continuation repeats no heading but is set under the one before it: seven blanks stand in
  // for "Warning".
  ott_add_footnote(t, errh, "more", tft_continuation);
  ott_add_footnote(t, errh, "unit 8 only", tft_note, 8);
  ott_add_footnote(t, errh, "plain", tft_note);
  // The first label gets a line of its own above the heading. The second is a main label and goes
  // into the heading line, where columns 5 and 6 have no names to collide with.
  ott_add_spanning_label(t, errh, "Tests", 3, 4);
  ott_add_spanning_label(t, errh, "Extra", 5, 6, true);
  return t;
}

TEST(OttPrettyPrint, OrdinaryLayoutWithEveryKind) {
  Error_handler errh;
  const Output_table t = every_kind_table(errh);
  ASSERT_EQ(errh.count, 0);
  // The cut-offs replace 0.0004 by "<0.001" and 100.0 by ">=100", since the latter includes its
  // limit, while 99.5 prints as a number. A3 cuts "abcdef" to "abc". GAMMA has no descriptor and
  // prints in exponent form.
  const std::string expected =
      "Variance components\n"
      "                              Tests\n"
      "  Term         Gamma         Pr     DF    Extra   \n"
      "== start ==\n"
      "units      0.10000000E+01   <0.001  -1  >=100  abc\n"
      "plot      -0.10000000E-36           10   NA      x\n"
      "-- after 2 --\n"
      "residual   0.12345679E+00   0.5000   2   99.5     \n"
      "== end ==\n"
      "Warning: check\n"
      "       : more\n"
      "plain\n";
  EXPECT_EQ(print(t, errh), expected);
  EXPECT_EQ(errh.count, 0);

  // On unit 8 the restricted title and footnote show as well.
  const std::string on_unit_8 = print(t, errh, {.unit = 8});
  // The title line takes 20 characters and the restricted one 12, line ends included, which makes
  // 32.
  EXPECT_EQ(on_unit_8.substr(0, 32), "Variance components\nunit 8 only\n");
  EXPECT_NE(on_unit_8.find("more\nunit 8 only\nplain\n"), std::string::npos);

  // Transposed is not possible with labels and inserted lines.
  EXPECT_EQ(print(t, errh, {.transposed = true}), expected);
}

TEST(OttPrettyPrint, NoNamesNoLabelsMeansNoHeading) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "N", {.nrows = 2});
  ott_add_column(t, errh, ot_col_type_integer, "A");
  ott_add_column(t, errh, ot_col_type_string, "S");
  ott_add_column(t, errh, ot_col_type_integer, "B");
  ott_add_title(t, errh, "title only");
  ott_next_row(t, errh);
  // The two integers go to A and B, on either side of the string column. Row 2 gets no string, and
  // its blank cell keeps B in line.
  ott_set_integer_values(t, errh, 0, -1);
  ott_set_string_values(t, errh, "abc");
  ott_next_row(t, errh);
  ott_set_integer_values(t, errh, -3, 9);
  // 0 and -3 print with I2; -1 and 9 need I2 too (the sign of -1 needs a column).
  EXPECT_EQ(print(t, errh), "title only\n 0  abc  -1\n-3        9\n");
  EXPECT_EQ(errh.count, 0);
}

TEST(OttPrettyPrint, IntegerWidthsWithoutDescriptor) {
  struct Case {
    std::int64_t a, b;
    const char* expected;
  };
  // The expected widths fit two rules, and the larger result counts. The greatest value needs its
  // base 10 logarithm rounded up, plus 1: 1 gives 1, 9 and 10 give 2, 11 and 100 give 3. A
  // negative value needs its digits plus the sign: -9 gives 2 and -10 gives 3, so 5 beside -10 is
  // padded to 3.
  const Case cases[] = {
      {0, 0, "0\n0\n"},        {1, 0, "1\n0\n"},          {9, 0, " 9\n 0\n"},      {10, 0, "10\n 0\n"},
      {11, 0, " 11\n  0\n"},   {100, 0, "100\n  0\n"},    {-1, 0, "-1\n 0\n"},     {-10, 5, "-10\n  5\n"},
      {-9, 0, "-9\n 0\n"},     {0, -3, " 0\n-3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Error_handler errh;
    Output_table t;
    ott_setup(t, errh, "I");
    ott_add_column(t, errh, ot_col_type_integer, "A");
    const std::int64_t v[] = {c.a, c.b};
    // The setup names no number of rows; the table takes it from the length of the array, here 2.
    ott_set_column_integer(t, errh, 1, v);
    EXPECT_EQ(print(t, errh), c.expected);
    EXPECT_EQ(errh.count, 0);
  }
}

TEST(OttPrettyPrint, SpanningLabelsWidenAndWrap) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "L", {.nrows = 1});
  ott_add_column(t, errh, ot_col_type_real, "A", {.name = "x", .fmt = "F6.3"});
  for (const char* tag : {"B", "C", "D"}) ott_add_column(t, errh, ot_col_type_real, tag, {.fmt = "F6.3"});
  ott_add_spanning_label(t, errh, "Eleven char", 1, 1);  // widens column 1 from 1 to 11
  ott_add_spanning_label(t, errh, "second", 2, 2);       // adjacent: same line
  ott_add_spanning_label(t, errh, "L34", 3, 4);          // centred over 14 columns
  ott_add_spanning_label(t, errh, "over 2-3", 2, 3);     // overlaps: a new line
  ott_add_spanning_label(t, errh, "MAIN", 3, 4, true);   // in the heading line
  ott_next_row(t, errh);
  // With display_missing left on, the missing value -1e-37 prints through F6.3 as -0.000. The NaN
  // prints as "NA", centred in its 6 places.
  ott_set_real_values(t, errh, 1.0, nan_value, 0.5, -1e-37);
  // Columns 3 and 4 span 6 + 2 + 6 = 14 places, so "L34" gets (14 - 3) / 2 = 5 blanks in front and
  // "MAIN" gets 5 on each side. "over 2-3" starts at column 2, after 11 + 2 places, and is moved 3
  // further. The values of column 1 are set to the right of the widened 11 places.
  const std::string expected =
      "Eleven char  second       L34\n"
      "                over 2-3\n"
      "     x                    MAIN     \n"
      "      1.000    NA     0.500  -0.000\n";
  EXPECT_EQ(print(t, errh), expected);
  EXPECT_EQ(errh.count, 0);
}

TEST(OttPrettyPrint, NamedColumnsAndStringCells) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "S", {.nrows = 2});
  ott_add_column(t, errh, ot_col_type_real, "E", {.name = "Estimate", .fmt = "F10.4"});
  ott_add_column(t, errh, ot_col_type_string, "R", {.name = "Lvl", .fmt = "A4"});
  ott_add_column(t, errh, ot_col_type_string, "C", {.name = "Centre", .justify = su_justify_center});
  ott_next_row(t, errh);
  ott_set_real_values(t, errh, 2.5);
  ott_set_string_values(t, errh, "toolong", "ab");
  ott_next_row(t, errh);
  ott_set_real_values(t, errh, -12.25);
  ott_set_string_values(t, errh, "z", " b ");
  // The 8-character name over F10.4 gets width 10 with a blank each side;
  // a right-justified text longer than its width is cut to its start.
  const std::string expected =
      " Estimate   Lvl   Centre\n"
      "    2.5000  tool    ab  \n"
      "  -12.2500     z    b   \n";
  EXPECT_EQ(print(t, errh), expected);
}

TEST(OttPrettyPrint, TransposedWrapsByCount) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T", {.nrows = 20});
  ott_add_column(t, errh, ot_col_type_real, "V", {.name = "Eigenvalue", .fmt = "F6.2"});
  ott_add_column(t, errh, ot_col_type_integer, "I", {.fmt = "I3"});
  ott_add_column(t, errh, ot_col_type_string, "S", {.name = "ab", .fmt = "A2"});
  ott_add_footnote(t, errh, "eigen", tft_note);
  for (int r = 1; r <= 20; ++r) {
    ott_next_row(t, errh);
    ott_set_real_values(t, errh, r * 1.5);
    ott_set_integer_values(t, errh, r);
    // Row 3 alone has a visible string, which makes its place in the wrapped lines easy to check.
    ott_set_string_values(t, errh, r == 3 ? "q" : "");
  }
  // Each column becomes a block of lines, its 20 values split into 8, 8 and 4. Only the first line
  // of a block has the name field, 10 wide plus 2 blanks, left empty for the unnamed column.
  // String cells take 6 places here: "q" ends at 12 + 3 * 6 = 30, and the lines without text are
  // still written in full, 8 * 6 = 48 and 4 * 6 = 24 blanks.
  const std::string expected =
      std::string("Eigenvalue    1.50  3.00  4.50  6.00  7.50  9.00 10.50 12.00\n"
      " 13.50 15.00 16.50 18.00 19.50 21.00 22.50 24.00\n"
      " 25.50 27.00 28.50 30.00\n"
      "              1  2  3  4  5  6  7  8\n"
      "  9 10 11 12 13 14 15 16\n"
      " 17 18 19 20\n") +
      "    ab" + std::string(23, ' ') + "q" + std::string(30, ' ') + "\n" +
      std::string(48, ' ') + "\n" + std::string(24, ' ') + "\n" +
      "eigen\n";
  EXPECT_EQ(print(t, errh, {.per_line = 8, .transposed = true}), expected);
  EXPECT_EQ(errh.count, 0);
}

TEST(OttPrettyPrint, PackedTriangle) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "P", {.type = ott_type_packed_sym_mtx});
  ott_add_column(t, errh, ot_col_type_real, "V", {.fmt = "F5.1"});
  ott_add_title(t, errh, "Matrix");
  ott_add_footnote(t, errh, "end", tft_info);
  // Six values make a triangle of order 3, since 3 * 4 / 2 = 6. They are stored row by row: 1,
  // then 2 and 3, then 4 to 6.
  const double v[] = {1, 2, 3, 4, 5, 6};
  ott_set_column_real_wp(t, errh, 1, v);
  EXPECT_EQ(print(t, errh), "Matrix\n  1.0\n  2.0   3.0\n  4.0   5.0   6.0\nend\n");
  // With two values to a line, just the third row is too long and wraps after 5.0.
  EXPECT_EQ(print(t, errh, {.per_line = 2}), "Matrix\n  1.0\n  2.0   3.0\n  4.0   5.0\n  6.0\nend\n");
  EXPECT_EQ(errh.count, 0);

  // Integer triangle without a descriptor.
  Output_table ti;
  ott_setup(ti, errh, "PI", {.type = ott_type_packed_sym_mtx});
  ott_add_column(ti, errh, ot_col_type_integer, "V");
  const std::int64_t iv[] = {1, -2, 3};
  ott_set_column_integer(ti, errh, 1, iv);
  EXPECT_EQ(print(ti, errh), " 1\n-2  3\n");

  // 7 rows are no triangle: the titles are printed, the footnotes are not.
  const double w[] = {1, 2, 3, 4, 5, 6, 7};
  // Setting the column again replaces both the values and the number of rows. Order 3 needs 6 rows
  // and order 4 needs 10, so 7 is reported against order 3.
  ott_set_column_real_wp(t, errh, 1, w);
  EXPECT_EQ(print(t, errh), "Matrix\n");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message,
            "number of rows does not tie up with a matrix of order 3, nrows = 7, expected number = 6");
  EXPECT_EQ(errh.message(1).etype, etype_internal);

  // The table still has its 7 rows when the second column is added, so both checks could fail. The
  // first message is about the columns, which shows that they are checked first. A new handler
  // keeps the earlier message out.
  Error_handler errh2;
  ott_add_column(t, errh2, ot_col_type_real, "W");
  EXPECT_EQ(print(t, errh2), "Matrix\n");
  EXPECT_EQ(errh2.message(1).message, "was expecting only a single column in a packed matrix, ncols = 2");
}

TEST(OttPrettyPrint, SanityFindingsPrintNothing) {
  struct Case {
    const char* name;
    // The builders capture nothing, so the lambdas convert to plain function pointers and fit in
    // the table of cases.
    void (*build)(Output_table&, Error_handler&);
    const char* message;
  };
  const Case cases[] = {
      {"column without a position",
       [](Output_table& t, Error_handler& e) {
         ott_setup(t, e, "TABLE_A", {.nrows = 1, .rname = "PRODUCER"});
         // The sanity check comes before any output, so not even the title may appear. This
         // differs from the packed triangle, where the titles are already out when the check
         // fails.
         ott_add_title(t, e, "never printed");
         // "abc" holds no comparison sign such as < or >=, and the column added with it is the one
         // the printer then refuses.
         ott_add_column(t, e, ot_col_type_real, "X", {.cutoff = "abc"});
       },
       "Table: TABLE_A (created in PRODUCER): column 1 has not been populated correctly"},
      {"store missing for a real column",
       [](Output_table& t, Error_handler& e) {
         ott_setup(t, e, "", {.rname = ""});
         ott_add_column(t, e, ot_col_type_real, "X");
         // Raising nrows directly, after the column is added, claims a row for which no cells were
         // stored. The two cases below do the same for the other kinds.
         t.nrows = 1;
       },
       "(created in ): REAL_COL array is not allocated, but column 1 is flagged as a real"},
      {"store missing for an integer column",
       [](Output_table& t, Error_handler& e) {
         ott_setup(t, e, "T", {.rname = "R"});
         ott_add_column(t, e, ot_col_type_integer, "X");
         t.nrows = 2;
       },
       "Table: T (created in R): INTEGER_COL array is not allocated, but column 1 is flagged as an integer"},
      {"store missing for a string column",
       [](Output_table& t, Error_handler& e) {
         ott_setup(t, e, "T", {.rname = "R"});
         ott_add_column(t, e, ot_col_type_string, "X");
         t.nrows = 2;
       },
       "Table: T (created in R): STRING_COL array is not allocated, but column 1 is flagged as a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building has its own handler, so whatever it reports is not counted among the printer's
    // findings.
    Error_handler build_errh;
    Output_table t;
    c.build(t, build_errh);
    Error_handler errh;
    EXPECT_EQ(print(t, errh), "");
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, c.message);
    EXPECT_EQ(errh.message(1).etype, etype_internal);
  }
}

TEST(OttPrettyPrint, PrintingWithNoRowsOrColumns) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "E");
  ott_add_title(t, errh, "empty");
  // Without columns and rows the title stands alone, with no blank heading line after it.
  EXPECT_EQ(print(t, errh), "empty\n");
  // The label has no column to stand over, but it still calls for its line, which comes out empty.
  ott_add_spanning_label(t, errh, "label");
  EXPECT_EQ(print(t, errh), "empty\n\n");
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
