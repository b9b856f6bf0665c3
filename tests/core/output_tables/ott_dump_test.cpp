// Debug dumps of the result records and printing on numbered units, captured
// from unit 6; reading a table description back from its JSON.
#include <gtest/gtest.h>

#include <string>

#include "json_value.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

using test::Capture_unit6;

// Columns are added before the rows are filled, and each ott_next_row opens the row that the
// setters then write to. The text "last" is inserted while row 2 is current, so it prints below
// that row. Errors collect in the caller's handler, which the caller should check before relying
// on the table.
Output_table small_table(Error_handler& errh) {
  Output_table t;
  ott_setup(t, errh, "TABLE_D", {.nrows = 2, .rname = "MAKER"});
  ott_add_column(t, errh, ot_col_type_integer, "N", {.name = "N"});
  ott_add_column(t, errh, ot_col_type_string, "S", {.cutoff = ">1"});
  for (int r = 1; r <= 2; ++r) {
    ott_next_row(t, errh);
    ott_set_integer_values(t, errh, r);
    ott_set_string_values(t, errh, r == 1 ? "one" : "two");
  }
  ott_add_title(t, errh, "Dumped");
  ott_add_spanning_label(t, errh, "both", 1, 2);
  ott_insert_text(t, errh, "last");
  return t;
}

TEST(OttDump, LineInsertsAndScalar) {
  Error_handler errh;
  Line_inserts li;
  // Line numbers are stored as given, without a table to check them against. The two differ so
  // that the dump shows each text with its own number.
  lits_insert_text(li, errh, 0, "a");
  lits_insert_text(li, errh, 4, "b");
  // The capture has to exist before the first dump, and its text is read while it is still alive.
  Capture_unit6 cap;
  lits_dump(li);
  const Output_scalar s{.name = "S", .type = ot_col_type_integer, .ival = 7};
  // Level 1 moves the whole block three blanks to the right, heading and closing line included.
  // The type is shown by name and code, and IVAL is the single value line for an integer scalar.
  ost_dump(s, 1, "scalar");
  EXPECT_EQ(cap.text(),
            "N_INSERTS       : 2\n"
            "INSERTS1 :\n"
            "   LINENO          : 0\n"
            "   TXT             : a\n"
            "INSERTS2 :\n"
            "   LINENO          : 4\n"
            "   TXT             : b\n"
            "   scalar ...\n"
            "   NAME            : S\n"
            "   TYPE            : ot_col_type_integer (1)\n"
            "   IVAL            : 7\n"
            "   ... scalar\n");
}

TEST(OttDump, TablePlainAndPrettified) {
  Error_handler errh;
  const Output_table t = small_table(errh);
  ASSERT_EQ(errh.count, 0);
  std::string plain, pretty;
  {
    Capture_unit6 cap;
    ott_dump(t, "T", {.with_data = false});
    plain = cap.text();
  }
  // The pieces are looked for one by one, so this checks their presence but not their order, and
  // further lines in the dump do not disturb it. The cut-off given as ">1" must appear as type 1.
  for (const char* piece : {"T ...\n", "   NAME            : TABLE_D\n", "   RNAME           : MAKER\n",
                            "   TYPE            : ott_type_table (1)\n", "   COLUMN 2 :\n",
                            "         CUTOFF_TYPE     : cft_cut_greater_than (1)\n", "   TITLE1 :\n",
                            "      TXT             : Dumped\n", "   FOOTNOTES       : Not allocated\n",
                            "   SPAN_LABELS1 :\n", "      LABEL           : both\n", "      INSERTS1 :\n",
                            "... T\n"}) {
    EXPECT_NE(plain.find(piece), std::string::npos) << piece << "\n" << plain;
  }
  // The table has no real column and the data are switched off, so the name of that store must not
  // turn up at all.
  EXPECT_EQ(plain.find("REAL_COL"), std::string::npos);
  {
    Capture_unit6 cap;
    ott_dump(t, "T", {.with_data = false, .prettified = true});
    pretty = cap.text();
  }
  const std::string hyphens(40, '-');
  // The columns are 2 and 3 wide with two blanks between them, 7 in all. The label "both" is
  // centred over them, (7 - 4) / 2 = 1 blank in front. Column 2 has no name, so the heading line
  // ends after the gap that follows "N".
  EXPECT_EQ(pretty, "T ...\n   PRETTIFIED TABLE :\n" + hyphens + "\n" +
                        "Dumped\n"
                        " both\n"
                        "N   \n"
                        " 1  one\n"
                        " 2  two\n"
                        "last\n" +
                        hyphens + "\n... T\n");
}

TEST(OttDump, StoreDumpAndPrintingOnUnits) {
  Error_handler errh;
  Output_table_store store;
  std::int64_t id = 0;
  // Registering creates the slot and returns its number through id, which must happen before
  // store.table(id) can be assigned. The first table gets number 1, as the dump and the later
  // access by 1 show.
  otst_register_table(store, errh, id);
  store.table(id) = small_table(errh);
  otst_save_scalar_real_wp(store, errh, "R", 0.5);
  {
    Capture_unit6 cap;
    otst_dump(store, "STORE");
    const std::string text = cap.text();
    // Searching backwards from position 0 can only match at the very start, so this checks how the
    // text begins.
    EXPECT_EQ(text.rfind("STORE ...\nNTABLES         : 1\nTABLE 1 :\n", 0), 0u) << text;
    EXPECT_NE(text.find("NSCALARS        : 1\nSCALAR 1        :"), std::string::npos) << text;
    EXPECT_NE(text.find("... STORE\n"), std::string::npos);
  }
  {
    Capture_unit6 cap;
    // Default arguments print on unit 6. The captured text must equal the string version, which
    // ties the two ways of printing together.
    ott_pretty_print(store.table(1), errh, Ott_print_args{});
    EXPECT_EQ(cap.text(), ott_pretty_print_to_string(store.table(1), errh));
  }
  EXPECT_EQ(errh.count, 0);
}

TEST(OttSetFromJptr, ReadsTheDescriptionBack) {
  Error_handler errh;
  Output_table t = small_table(errh);
  // A footnote and a type other than the one small_table leaves are added, so that a reader which
  // skipped either of them would be noticed.
  ott_add_footnote(t, errh, "foot", tft_warning);
  t.type = ott_type_full_mtx;
  // Only the full form holds the display attributes that reading the columns requires.
  const std::string full = ott_to_jstr(t, errh, {.full = true});
  Json_context ctx;
  const Json_tree tree = json_parse(ctx, full);
  Output_table back;
  ott_set_from_jptr(back, errh, ctx, tree.get());
  EXPECT_EQ(errh.count, 0);
  EXPECT_TRUE(back.populated);
  EXPECT_EQ(back.nrows, 2);
  EXPECT_EQ(back.type, ott_type_full_mtx);
  EXPECT_EQ(back.cinfo.ncol, 2);
  EXPECT_EQ(*back.cinfo.columns(2).cutoff_label, ">1");
  EXPECT_EQ(back.ntitles, 1);
  EXPECT_EQ(back.titles(1).text, "Dumped");
  // A title added without a unit carries -1 as its location, and this has to survive the round
  // trip.
  EXPECT_EQ(back.titles(1).sa_location, -1);
  EXPECT_EQ(back.nspan_col_labels, 1);
  EXPECT_EQ(*back.span_labels(1).text, "both");
  EXPECT_EQ(back.span_labels(1).to_col, 2);
  EXPECT_EQ(back.footnotes(1).type, tft_warning);
  EXPECT_EQ(back.line_inserts.n_inserts, 0);  // not read back
  EXPECT_FALSE(back.real_col.allocated());

  // A column count beyond the descriptions given sizes nothing.
  Json_context c2;
  // The count of 10^12 is compared with the length of the columns list before anything is
  // allocated. The single message is therefore about the count, not about a failed allocation.
  const Json_tree bad = json_parse(c2, "{\"nrows\":1,\"ncols\":1000000000000,\"columns\":[]}");
  Output_table b;
  Error_handler e2;
  ott_set_from_jptr(b, e2, c2, bad.get());
  ASSERT_EQ(e2.count, 1);
  EXPECT_EQ(e2.message(1).message, "ncols = 1000000000000, but only 0 column descriptions are given");
  EXPECT_FALSE(b.cinfo.columns.allocated());
}

// Descriptions whose counts do not fit are refused, and the table stays one
// that every printer and copier can walk: no count without its columns.
TEST(OttSetFromJptr, RefusedCountsLeaveAConsistentTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    std::int64_t nrows;  // kept after the refusal
  };
  // Two well-formed descriptions are shared by the cases, so that the counts placed in front of
  // them are the only thing to refuse.
  const std::string two_columns = R"("columns":[{"tag":"A","type":"ot_col_type_real","pos":1},)"
                                  R"({"tag":"B","type":"ot_col_type_real","pos":2}])";
  // The row count is judged on its own: a good one (2) is kept when the columns are refused, and a
  // bad one leaves 0. The row limit is 2^31 - 1, so 2147483648 is the first value refused. Without
  // a columns list the upper limit for ncols is 0, which explains "(0 to 0)".
  const std::vector<Case> cases = {
      {"more columns than described",
       R"({"nrows":2,"ncols":3,"ncols_real":3,"ncols_integer":0,"ncols_string":0,)" + two_columns + "}",
       "ncols = 3, but only 2 column descriptions are given", 2},
      {"negative column count", R"({"nrows":2,"ncols":-1})", "ncols = -1 is out of range (0 to 0)", 2},
      {"type count beyond the columns",
       R"({"nrows":2,"ncols":2,"ncols_real":5,"ncols_integer":0,"ncols_string":0,)" + two_columns + "}",
       "ncols_real = 5 is out of range (0 to 2)", 2},
      {"negative type count",
       R"({"nrows":2,"ncols":2,"ncols_real":2,"ncols_integer":-4,"ncols_string":0,)" + two_columns + "}",
       "ncols_integer = -4 is out of range (0 to 2)", 2},
      {"negative row count", R"({"nrows":-1,"ncols":0})", "nrows = -1 is out of range (0 to 2147483647)", 0},
      {"row count beyond 4 bytes", R"({"nrows":2147483648,"ncols":0})",
       "nrows = 2147483648 is out of range (0 to 2147483647)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json_context ctx;
    const Json_tree tree = json_parse(ctx, c.text);
    // A text that failed to parse would otherwise be mistaken for a refusal by the reader.
    ASSERT_NE(tree, nullptr);
    Output_table t;
    Error_handler errh;
    ott_set_from_jptr(t, errh, ctx, tree.get());
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, c.message);
    EXPECT_EQ(errh.message(1).ecode, ehc_invalid_input);
    EXPECT_EQ(t.nrows, c.nrows);
    // ncol falls back to 0 even where ncols = 2 was acceptable and only a count by type was wrong.
    // Keeping part of the counts would break their agreement with each other.
    EXPECT_EQ(t.cinfo.ncol, 0);
    EXPECT_EQ(t.cinfo.nc_real + t.cinfo.nc_integer + t.cinfo.nc_string, 0);
    // Printing and copying the table afterwards index nothing that is
    // missing: rows without cells print as empty lines.
    Error_handler later;
    // Two kept rows give two line ends and no rows give an empty text. The separate handler shows
    // that printing and writing add no message of their own.
    EXPECT_EQ(ott_pretty_print_to_string(t, later), std::string(static_cast<std::size_t>(c.nrows), '\n'));
    EXPECT_EQ(ott_to_jstr(t, later, {}), "");
    EXPECT_EQ(later.count, 0);
  }
}

// A column count beyond the descriptions held is a finding of the printer's
// sanity check, not a read past the column list.
TEST(OttPrettyPrint, CountBeyondTheDescribedColumnsPrintsNothing) {
  Error_handler errh;
  Output_table t = small_table(errh);
  // The handler is used again for printing, so it has to be empty here for the single message
  // below to be the printer's.
  ASSERT_EQ(errh.count, 0);
  // The count is raised directly, without adding a column, which leaves two records for three
  // claimed columns. The title and rows are sound, yet nothing of them may be printed.
  t.cinfo.ncol = 3;
  EXPECT_EQ(ott_pretty_print_to_string(t, errh), "");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "Table: TABLE_D (created in MAKER): ncol = 3, but only 2 columns are described");
  EXPECT_EQ(errh.message(1).etype, etype_internal);
}

}  // namespace
}  // namespace tarvex
