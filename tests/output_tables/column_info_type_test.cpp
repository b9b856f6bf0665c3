// Column descriptions: lookup by tag, growth of the record array, cut-off
// tests and cut-off names.
#include "output_tables/column_info_type.hpp"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

// Checks how column descriptions are searched, resized, tested against cut-offs, named and reset.
// The fixture holds four records but counts three as columns, so the tests can tell the size of
// the array from the number of columns in use. It also repeats a tag and pads another with blanks
// to pin down the matching rules, and the resize test starts from the same records.
Column_info three_columns() {
  Error_handler errh;
  Column_info ci;
  cit_resize(ci, errh, 4);
  ci.ncol = 3;
  ci.columns(1).tag = "A";
  ci.columns(2).tag = "B  ";
  ci.columns(3).tag = "A";
  ci.columns(4).tag = "D";  // beyond ncol
  return ci;
}

TEST(ColumnInfo, FindColumn) {
  const Column_info ci = three_columns();
  EXPECT_EQ(cit_find_column(ci, "A"), 1);  // first of two
  EXPECT_EQ(cit_find_column(ci, "B"), 2);  // trailing blanks do not count
  EXPECT_EQ(cit_find_column(ci, "B   "), 2);
  EXPECT_EQ(cit_find_column(ci, "b"), 0);  // case matters
  EXPECT_EQ(cit_find_column(ci, " B"), 0);
  EXPECT_EQ(cit_find_column(ci, "D"), 0);  // records past ncol are not columns

  Column_info untagged = ci;
  untagged.columns(2).tag.reset();
  EXPECT_EQ(cit_find_column(untagged, ""), 0);

  Column_info none = ci;
  // The records are still stored, so this shows that the search is bounded by ncol; the default
  // object below has no columns to search.
  none.ncol = 0;
  EXPECT_EQ(cit_find_column(none, "A"), 0);
  EXPECT_EQ(cit_find_column(Column_info{}, "A"), 0);
}

TEST(ColumnInfo, ResizeKeepsRecordsAndNeverShrinks) {
  Error_handler errh;
  Column_info ci = three_columns();
  // A request below the present size leaves all four records in place.
  cit_resize(ci, errh, 2);
  EXPECT_EQ(ci.columns.size(), 4);
  // The last argument limits how many records are carried over, so record 3 loses its tag although
  // it lay within the old array.
  cit_resize(ci, errh, 6, 2);
  ASSERT_EQ(ci.columns.size(), 6);
  EXPECT_EQ(*ci.columns(2).tag, "B  ");
  EXPECT_FALSE(ci.columns(3).tag.has_value());  // only ncopy records were kept
  EXPECT_EQ(errh.count, 0);

  cit_reset(ci);
  EXPECT_FALSE(ci.columns.allocated());
  EXPECT_EQ(ci.ncol + ci.nc_real + ci.nc_integer + ci.nc_string, 0);
}

TEST(ColumnInfo, ResizeFailureIsReported) {
  Error_handler errh;
  Column_info ci;
  // 2^60 records, each holding string fields, exceed a 64-bit address space, so the allocation
  // fails whatever memory the machine has.
  cit_resize(ci, errh, std::int64_t{1} << 60);
  // This must stop the test on failure, since the next lines read message 1.
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(errh.message(1).routine, "CIT_RESIZE");
  EXPECT_TRUE(errh.terminate);
  EXPECT_FALSE(ci.columns.allocated());
}

TEST(IndividualColumnInfo, CutoffRules) {
  struct Case {
    std::int64_t type;
    double value;
    bool meets;
  };
  // Values equal to the cut-off of 0.001 separate the strict types 1 and 2, which reject it, from
  // 3 and 4, which accept it. Type 0 and the unlisted codes -99 and 7 are not met by the values
  // tried.
  const Case cases[] = {
      {3, 0.001, true},   {3, 0.0005, true}, {3, 0.0011, false}, {2, 0.001, false}, {2, -5.0, true},
      {1, 0.001, false},  {1, 0.002, true},  {4, 0.001, true},   {4, 0.0009, false}, {0, -1e300, false},
      {-99, 0.0, false},  {7, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
    Individual_column_info col;
    col.cutoff_type = c.type;
    col.cutoff_val = 0.001;
    EXPECT_EQ(is_cutoff(col, c.value), c.meets);
  }
}

TEST(IndividualColumnInfo, CutoffNamesAndReset) {
  EXPECT_EQ(cft_cut_int_2_string(4), "cft_cut_greater_than_or_equal_to (4)");
  EXPECT_EQ(cft_cut_int_2_string(4, false), "cft_cut_greater_than_or_equal_to");
  EXPECT_EQ(cft_cut_int_2_string(-99), "<UNKNOWN> (-99)");
  EXPECT_EQ(cft_cut_string_2_int("cft_cut_none"), 0);
  EXPECT_EQ(cft_cut_string_2_int("cft_cut_less_than_or_equal_to "), 3);
  // Part of a name is not enough: it gives -99, the code that the other direction prints as
  // unknown.
  EXPECT_EQ(cft_cut_string_2_int("greater"), -99);
  // The round trip asks for names without the code suffix.
  for (std::int64_t code = 0; code <= 4; ++code) {
    EXPECT_EQ(cft_cut_string_2_int(cft_cut_int_2_string(code, false)), code);
  }

  // Each field gets a value different from its reset state, so that a field left uncleared shows
  // up below.
  Individual_column_info col{.tag = "T", .name = "N", .type = 2, .pos = 3, .fmt = "F8.2", .justify = 1,
                             .cutoff_type = 2, .cutoff_val = 0.5, .cutoff_label = "<0.5",
                             .display_missing = false};
  Individual_column_info copy;
  icit_copy(copy, col);
  EXPECT_EQ(*copy.cutoff_label, "<0.5");
  icit_reset(col);
  EXPECT_FALSE(col.tag || col.name || col.fmt || col.cutoff_label);
  EXPECT_EQ(col.type + col.pos + col.cutoff_type, 0);
  EXPECT_EQ(col.cutoff_val, 0.0);
  // Reset turns this flag on rather than off, which is why the record above was built with false.
  EXPECT_TRUE(col.display_missing);
}

}  // namespace
}  // namespace tarvex
