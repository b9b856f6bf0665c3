// Building result tables: store sizing at the first row, growth beyond the
// announced rows, trimming, the row setters' counting and rejections, whole
// columns, cut-off texts, decorations on a table never set up, flagging a
// table filled outside the setters, and kind names.
#include "output_tables/output_table_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

// Messages are numbered from 1, so the newest one sits at index count. With none recorded the
// result is an empty text, and message() is not called at all.
std::string last_message(const Error_handler& errh) { return errh.count ? errh.message(errh.count).message : ""; }

// Adding columns only records them. The stores wait for the first ott_next_row, when the number of
// columns of each type is known.
TEST(OutputTable, StoresAreSizedAtTheFirstRow) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "TABLE_A", {.nrows = 5});
  EXPECT_TRUE(t.populated);
  // The announced row count is kept in alloc_nrows from setup on, even though no store exists yet.
  EXPECT_EQ(t.alloc_nrows, 5);
  EXPECT_FALSE(t.something_allocated);
  ott_add_column(t, errh, ot_col_type_real, "R1");
  ott_add_column(t, errh, ot_col_type_string, "S1");
  ott_add_column(t, errh, ot_col_type_real, "R2");
  EXPECT_FALSE(t.real_col.allocated());
  // pos counts within a column's own type: R2 is the third column but the second real one, and S1
  // is the first string column.
  EXPECT_EQ(t.cinfo.columns(3).pos, 2);
  EXPECT_EQ(t.cinfo.columns(2).pos, 1);

  ott_next_row(t, errh);
  EXPECT_TRUE(t.something_allocated);
  // The real store is indexed (column, row), so two real columns and five rows give 2 by 5. No
  // integer column was added, so that store stays unallocated.
  EXPECT_EQ(t.real_col.rows(), 2);
  EXPECT_EQ(t.real_col.columns(), 5);
  EXPECT_FALSE(t.integer_col.allocated());
  ASSERT_EQ(t.string_col.size(), 1);
  // Strings are held as one list of rows per string column, not as a two-dimensional store.
  EXPECT_EQ(sat_size(t.string_col(1)), 5);
  EXPECT_EQ(t.nrows, 1);
  EXPECT_EQ(errh.count, 0);
}

// Growth has to carry the earlier rows over in all three kinds of store, so each kind gets a
// column and is checked afterwards.
TEST(OutputTable, RowsBeyondTheAnnouncementGrowByOne) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T", {.nrows = 2});
  ott_add_column(t, errh, ot_col_type_real, "R");
  ott_add_column(t, errh, ot_col_type_integer, "I");
  ott_add_column(t, errh, ot_col_type_string, "S");
  for (int r = 1; r <= 2; ++r) {
    ott_next_row(t, errh);
    ott_set_real_values(t, errh, r + 0.5);
    ott_set_integer_values(t, errh, r);
    // Row r gets r letters, so a text that ended up in the wrong row would show by its length.
    ott_set_string_values(t, errh, std::string(static_cast<std::size_t>(r), 'x'));
  }
  // The third row exceeds the two announced, so alloc_nrows goes from 2 to 3 and the stores are
  // enlarged with it.
  ott_next_row(t, errh);
  EXPECT_EQ(t.alloc_nrows, 3);
  EXPECT_EQ(t.nrows, 3);
  EXPECT_EQ(t.real_col(1, 1), 1.5);
  EXPECT_EQ(t.real_col(1, 2), 2.5);
  EXPECT_EQ(t.integer_col(1, 2), 2);
  EXPECT_EQ(*ott_string_entry(t, 1, 2), "xx");
  // The new row reads as never set.
  EXPECT_EQ(t.real_col(1, 3), 0.0);
  EXPECT_EQ(t.integer_col(1, 3), 0);
  // Unset numbers read as 0, but an unset string comes back as a null pointer, so callers must
  // test it before dereferencing.
  EXPECT_EQ(ott_string_entry(t, 1, 3), nullptr);
  EXPECT_EQ(errh.count, 0);
}

TEST(OutputTable, FewerRowsThanAnnouncedAndResize) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T", {.nrows = 10});
  ott_add_column(t, errh, ot_col_type_real, "R");
  ott_add_column(t, errh, ot_col_type_string, "S");
  for (int r = 1; r <= 7; ++r) {
    ott_next_row(t, errh);
    ott_set_real_values(t, errh, r);
    ott_set_string_values(t, errh, "v");
  }
  EXPECT_EQ(t.nrows, 7);
  EXPECT_EQ(t.alloc_nrows, 10);
  // Until this call the table holds 7 rows in room for 10. Resizing cuts the stores to nrows and
  // must leave row 7 intact.
  ott_resize(t, errh);
  EXPECT_EQ(t.alloc_nrows, 7);
  EXPECT_EQ(t.real_col.columns(), 7);
  EXPECT_EQ(sat_size(t.string_col(1)), 7);
  EXPECT_EQ(t.real_col(1, 7), 7.0);
  EXPECT_EQ(errh.count, 0);
}

// ic_real is the number of real columns already filled in the current row. Successive setter calls
// continue from it, and a rejected call must not move it.
TEST(OutputTable, RowSettersCountAndReject) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T", {.nrows = 1});
  for (const char* tag : {"A", "B", "C", "D", "E"}) ott_add_column(t, errh, ot_col_type_real, tag);
  ott_add_column(t, errh, ot_col_type_string, "S");
  ott_next_row(t, errh);

  // The gap ends the run of accepted values, so 3.0 is dropped and column 2 remains 0.
  ott_set_real_values(t, errh, 1.0, std::nullopt, 3.0);  // only the first counts
  EXPECT_EQ(t.ic_real, 1);
  EXPECT_EQ(t.real_col(2, 1), 0.0);
  ott_set_real_values(t, errh, std::nullopt, 9.0);  // nothing without the first
  EXPECT_EQ(t.ic_real, 1);
  // These go to columns 2 and 3, taking ic_real from 1 to 3.
  ott_set_real_values(t, errh, 2.0, 3.0);
  ott_set_real_values(t, errh, 4.0, 5.0, 6.0);  // 3 + 3 > 5: rejected whole
  EXPECT_EQ(t.ic_real, 3);
  // 4.0 and 5.0 would have fitted in columns 4 and 5, but the check covers the whole call before
  // anything is written.
  EXPECT_EQ(t.real_col(4, 1), 0.0);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message,
            "3 additional real values added for row 1 making 6 real columns in total, expected at most 5");
  EXPECT_EQ(errh.message(1).etype, etype_internal);

  // Each type has its own count, so the rejected reals do not keep the first string out. Its
  // trailing blanks are stored as given.
  Error_handler e2;
  ott_set_string_values(t, e2, "trailing  ");
  EXPECT_EQ(*ott_string_entry(t, 1, 1), "trailing  ");
  ott_set_string_values(t, e2, "one too many");
  EXPECT_EQ(last_message(e2),
            "1 additional string values added for row 1 making 2 string columns in total, expected at most 1");
  Error_handler e3;
  // Without integer columns the limit is 0, so even the first integer is too many.
  ott_set_integer_values(t, e3, 1, 2);
  EXPECT_EQ(last_message(e3),
            "2 additional integer values added for row 1 making 2 integer columns in total, expected at most 0");
}

// An announced and added real column is not enough: ott_next_row must come first. The refusal sets
// terminate and leaves ic_real at 0.
TEST(OutputTable, ValuesBeforeAnyRowAreRefused) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T", {.nrows = 3, .nreal = 1});
  ott_add_column(t, errh, ot_col_type_real, "R");
  ott_set_real_values(t, errh, 1.0);
  ASSERT_EQ(errh.count, 1);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(t.ic_real, 0);
}

// Whole columns need no ott_next_row, since the length of the data sets the number of rows.
TEST(OutputTable, WholeColumns) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T", {.nrows = 2});
  ott_add_column(t, errh, ot_col_type_real, "R");
  ott_add_column(t, errh, ot_col_type_integer, "I");
  const double r[] = {1, 2, 3, 4};  // longer than announced
  // Four values against two announced rows raise both nrows and alloc_nrows to 4.
  ott_set_column_real_wp(t, errh, 1, r);
  EXPECT_EQ(t.nrows, 4);
  EXPECT_EQ(t.alloc_nrows, 4);
  EXPECT_EQ(t.real_col(1, 4), 4.0);
  const std::int64_t iv[] = {7, 0, 8, 0, 9, 0};
  // Three values at stride 2 are elements 0, 2 and 4, that is 7, 8 and 9. The argument 2 is the
  // table's column number, while the data lands in integer_col row 1, the column's pos.
  ott_set_column_integer(t, errh, 2, iv, 3, 2);  // every second element
  EXPECT_EQ(t.integer_col(1, 3), 9);
  EXPECT_EQ(errh.count, 0);

  // icol counts over all columns, so with one real and one integer column only 1 and 2 are in
  // range, and each must also match the setter's type.
  struct Case {
    std::int64_t icol;
    bool real;
    const char* message;
  };
  const Case cases[] = {
      {0, true, "0 is out of range"},
      {3, true, "3 is out of range"},
      {2, true, "2 is of the wrong type"},
      {1, false, "1 is of the wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Error_handler e;
    if (c.real) {
      ott_set_column_real_wp(t, e, c.icol, r);
    } else {
      ott_set_column_integer(t, e, c.icol, iv, 1);
    }
    EXPECT_EQ(last_message(e), c.message);
    EXPECT_EQ(e.message(1).etype, etype_internal);
  }
}

// The two-character signs must be recognised before the one-character ones: taking only "<" from
// "<=0.05" would leave "=0.05", which is no number.
TEST(OutputTable, CutoffTexts) {
  struct Case {
    const char* text;
    std::int64_t type;
    double value;
  };
  const Case cases[] = {
      {"<=0.05", cft_cut_less_than_or_equal_to, 0.05},
      {">=2", cft_cut_greater_than_or_equal_to, 2.0},
      {"<0.001", cft_cut_less_than, 0.001},
      {">1", cft_cut_greater_than, 1.0},
      {"5", cft_cut_none, 5.0},
      {"0.5", cft_cut_none, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error_handler errh;
    Output_table t;
    ott_setup(t, errh, "T");
    ott_add_column(t, errh, ot_col_type_real, "R", {.cutoff = c.text});
    const Individual_column_info& col = t.cinfo.columns(1);
    EXPECT_EQ(col.cutoff_type, c.type);
    EXPECT_DOUBLE_EQ(col.cutoff_val, c.value);
    // The label keeps the full text including the sign, while cutoff_val holds only the number.
    EXPECT_EQ(*col.cutoff_label, c.text);
    EXPECT_EQ(col.pos, 1);
    EXPECT_EQ(errh.count, 0);
  }
  for (const char* bad : {"abc", "<", "<=x", ""}) {
    SCOPED_TRACE(bad);
    Error_handler errh;
    Output_table t;
    ott_setup(t, errh, "T");
    ott_add_column(t, errh, ot_col_type_real, "R", {.cutoff = bad});
    EXPECT_EQ(last_message(errh), std::string(bad) + " is an invalid cutoff");
    // A column with a bad cutoff still counts in ncol, but its pos stays 0, so it has no place in
    // the real store.
    EXPECT_EQ(t.cinfo.ncol, 1);
    EXPECT_EQ(t.cinfo.columns(1).pos, 0);
  }
}

TEST(OutputTable, ColumnDefaultsAndInvalidType) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T");
  ott_add_column(t, errh, ot_col_type_integer, "I", {.name = "Count", .fmt = "I5"});
  const Individual_column_info& c = t.cinfo.columns(1);
  EXPECT_EQ(c.justify, su_justify_right);
  EXPECT_TRUE(c.display_missing);
  EXPECT_EQ(*c.name, "Count");
  EXPECT_EQ(*c.fmt, "I5");
  EXPECT_EQ(c.cutoff_type, cft_cut_none);

  // An unsupported type is handled like a bad cutoff: the column is listed as number 2, with pos
  // 0.
  ott_add_column(t, errh, ot_col_type_logical, "L");
  EXPECT_EQ(last_message(errh), "ot_col_type_logical (4) is an invalid column type");
  EXPECT_EQ(t.cinfo.ncol, 2);
  EXPECT_EQ(t.cinfo.columns(2).pos, 0);
}

TEST(OutputTable, ColumnAddedAfterTheStoresExist) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T", {.nrows = 2, .nreal = 1});
  ott_add_column(t, errh, ot_col_type_real, "A");
  ott_next_row(t, errh);
  ott_set_real_values(t, errh, 1.0);
  // The store grows from one real column to two with row 1 kept. ic_real is still 1, so the next
  // value goes to the new column.
  ott_add_column(t, errh, ot_col_type_real, "B");
  EXPECT_EQ(t.real_col.rows(), 2);
  EXPECT_EQ(t.real_col(1, 1), 1.0);
  ott_set_real_values(t, errh, 2.0);
  EXPECT_EQ(t.real_col(2, 1), 2.0);
  EXPECT_EQ(errh.count, 0);
}

// Explicit allocation checks the request against what setup announced, both in rows and in columns
// of each type.
TEST(OutputTable, AllocDataStoresRefusals) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "T", {.nrows = 3, .nreal = 1, .ninteger = 1, .nstring = 1});
  ASSERT_EQ(errh.count, 0);
  ott_alloc_data_stores(t, errh, 4);
  EXPECT_EQ(last_message(errh), "table too small, alloc_nrows = 3, number of data points = 4");
  struct Case {
    Ott_alloc_args args;
    std::int32_t id;
  };
  // Each case asks for more than the one announced column of a single type, and the message id
  // tells which: 1 real, 2 integer, 3 string.
  const Case cases[] = {{{.nreal = 2}, 1}, {{.ninteger = 3}, 2}, {{.nstring = 2}, 3}};
  for (const auto& c : cases) {
    Error_handler e;
    ott_alloc_data_stores(t, e, 3, c.args);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.message(1).id, c.id);
    EXPECT_EQ(e.message(1).etype, etype_internal);
  }
}

TEST(OutputTable, SetupNamesAndRoutine) {
  Error_handler errh;
  Output_table t;
  {
    // Without an explicit rname, setup takes the routine name from the handler's current frame.
    // The table must keep it after the frame has ended, since it is checked outside this block.
    Frame frame(errh, "PRODUCER");
    ott_setup(t, errh, "TABLE_X  ");
  }
  EXPECT_EQ(t.name, "TABLE_X  ");
  EXPECT_EQ(*t.rname, "PRODUCER");
  EXPECT_EQ(t.type, ott_type_table);
  ott_setup(t, errh, "TABLE_Y", {.type = ott_type_full_mtx, .rname = "MINE"});
  EXPECT_EQ(*t.rname, "MINE");
  EXPECT_EQ(t.type, ott_type_full_mtx);
  Error_handler fresh;
  ott_setup(t, fresh, "Z");
  EXPECT_EQ(*t.rname, "");

  // Announcing titles sizes the array, while ntitles counts those in use. The first title
  // therefore fills slot 1 and the size stays 3.
  ott_setup(t, errh, "W", {.ntitles = 3, .nfootnotes = 2});
  EXPECT_EQ(t.titles.size(), 3);
  EXPECT_EQ(t.ntitles, 0);
  ott_add_title(t, errh, "one");
  EXPECT_EQ(t.titles.size(), 3);
  EXPECT_EQ(t.ntitles, 1);
}

// The first decoration sets the table up by itself, which also clears the name left over from
// before.
TEST(OutputTable, DecorationsOnATableNeverSetUp) {
  Error_handler errh;
  Output_table t;
  t.name = "left over";
  ott_add_title(t, errh, "Title  ", tft_info, 7);
  EXPECT_TRUE(t.populated);
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.ntitles, 1);
  EXPECT_EQ(t.titles(1).text, "Title  ");
  EXPECT_EQ(t.titles(1).sa_location, 7);
  ott_add_footnote(t, errh, "foot");
  EXPECT_EQ(t.footnotes(1).type, tft_unknown);
  EXPECT_EQ(t.footnotes(1).sa_location, -1);

  // A label given without columns stores -1 for both ends, the unset value that
  // ott_get_span_label_to_from resolves.
  ott_add_spanning_label(t, errh, "span");
  EXPECT_EQ(t.nspan_col_labels, 1);
  EXPECT_EQ(t.span_labels(1).from_col, -1);
  EXPECT_EQ(t.span_labels(1).to_col, -1);
  EXPECT_FALSE(t.span_labels(1).main_label);
  EXPECT_EQ(errh.count, 0);
}

TEST(OutputTable, FlagAsPopulated) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "M", {.nrows = 10, .type = ott_type_full_mtx});
  t.real_col.allocate(1, 4, 1, 10, 2.5);  // written straight into the store
  // Writing into the store directly bypasses the column bookkeeping, so this call takes the four
  // real columns from the store's own extent.
  ott_flag_as_populated(t, errh);
  EXPECT_EQ(t.cinfo.nc_real, 4);
  EXPECT_EQ(t.nrows, 10);
  EXPECT_EQ(t.real_col(4, 10), 2.5);
  EXPECT_EQ(errh.count, 0);
}

TEST(OutputTable, KindNamesAndHelpers) {
  // Code 4 has no name, which is why the round trip below skips it.
  EXPECT_EQ(ott_type_int_2_string(4), "<UNKNOWN> (4)");
  EXPECT_EQ(ott_type_int_2_string(3, false), "ott_type_packed_sym_mtx");
  EXPECT_EQ(ott_type_int_2_string(1), "ott_type_table (1)");
  EXPECT_EQ(ott_type_string_2_int("ott_type_unknown"), 0);
  EXPECT_EQ(ott_type_string_2_int("table"), 0);
  for (std::int64_t code : {1, 2, 3, 5}) EXPECT_EQ(ott_type_string_2_int(ott_type_int_2_string(code, false)), code);

  std::int64_t from = -1, to = -1;
  // Unset ends become the whole table, 1 to 4. Ends beyond the last column, such as 6 and 9, are
  // pulled back to 4.
  ott_get_span_label_to_from(4, from, to);
  EXPECT_EQ(from, 1);
  EXPECT_EQ(to, 4);
  from = 6, to = 9;
  ott_get_span_label_to_from(4, from, to);
  EXPECT_EQ(from, 4);
  EXPECT_EQ(to, 4);

  // With the flag off the size is 10 + 3 * 4 = 22. With it left out, four add 49 and one adds 11,
  // so the growth is not a plain multiple.
  EXPECT_EQ(adjust_string_info_size(10, 3, 4, false), 22);
  EXPECT_EQ(adjust_string_info_size(10, 3, 4), 10 + 36 + 8 + 5);
  EXPECT_EQ(adjust_string_info_size(10, 3, 1), 10 + 9 + 2);
}

}  // namespace
}  // namespace tarvex
