// Column descriptions: lookup by tag, growth of the record array, cut-off
// tests and cut-off names.
#include "output_tables/column_info_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_value.hpp"
#include "output_tables/output_scalar_type.hpp"

namespace tarvex {
namespace {

// Four records are allocated but ncol is 3, so record 4 carries a tag without being a column. This
// lets the tests tell the size of the array from the number of columns. The object is returned by
// value, so each test may alter its own.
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

// The result is a position counted from 1, with 0 for "not found". Trailing blanks are ignored on
// both sides: the stored "B  " is found by "B" and by "B   ", while a leading blank makes a
// different tag.
TEST(ColumnInfo, FindColumn) {
  const Column_info ci = three_columns();
  EXPECT_EQ(cit_find_column(ci, "A"), 1);  // first of two
  EXPECT_EQ(cit_find_column(ci, "B"), 2);  // trailing blanks do not count
  EXPECT_EQ(cit_find_column(ci, "B   "), 2);
  EXPECT_EQ(cit_find_column(ci, "b"), 0);  // case matters
  EXPECT_EQ(cit_find_column(ci, " B"), 0);
  EXPECT_EQ(cit_find_column(ci, "D"), 0);  // records past ncol are not columns

  // Column 2 is still inside ncol but now has no tag at all, so the lookup has to pass over it
  // without a match.
  Column_info untagged = ci;
  untagged.columns(2).tag.reset();
  EXPECT_EQ(cit_find_column(untagged, ""), 0);

  // The records are still allocated here. Only ncol says how far to search, so 0 must find nothing
  // even though record 1 holds "A".
  Column_info none = ci;
  none.ncol = 0;
  EXPECT_EQ(cit_find_column(none, "A"), 0);
  EXPECT_EQ(cit_find_column(Column_info{}, "A"), 0);
}

TEST(ColumnInfo, ResizeKeepsRecordsAndNeverShrinks) {
  Error_handler errh;
  Column_info ci = three_columns();
  // A request below the present size leaves the four records as they are.
  cit_resize(ci, errh, 2);
  EXPECT_EQ(ci.columns.size(), 4);
  // The last argument limits how many records survive the growth. With 2, records 1 and 2 move
  // over and record 3, which held "A", comes back in its default state.
  cit_resize(ci, errh, 6, 2);
  ASSERT_EQ(ci.columns.size(), 6);
  EXPECT_EQ(*ci.columns(2).tag, "B  ");
  EXPECT_FALSE(ci.columns(3).tag.has_value());  // only ncopy records were kept
  EXPECT_EQ(errh.count, 0);

  // The reset clears the counts together with the array, so no count is left that refers to
  // released records.
  cit_reset(ci);
  EXPECT_FALSE(ci.columns.allocated());
  EXPECT_EQ(ci.ncol + ci.nc_real + ci.nc_integer + ci.nc_string, 0);
}

TEST(ColumnInfo, ResizeFailureIsReported) {
  Error_handler errh;
  Column_info ci;
  // 2^60 records need more than 2^63 bytes, which no allocation can serve. The failure has to
  // arrive through the error handler, with terminate set, and the array has to stay unallocated.
  cit_resize(ci, errh, std::int64_t{1} << 60);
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
  // The limit is 0.001 throughout, and the value 0.001 itself separates the strict codes from the
  // inclusive ones: 1 (greater) and 2 (less) reject it, 3 (less or equal) and 4 (greater or equal)
  // accept it. Codes 0, -99 and 7 name no comparison and never cut, not even for -1e300.
  const Case cases[] = {
      {3, 0.001, true},   {3, 0.0005, true}, {3, 0.0011, false}, {2, 0.001, false}, {2, -5.0, true},
      {1, 0.001, false},  {1, 0.002, true},  {4, 0.001, true},   {4, 0.0009, false}, {0, -1e300, false},
      {-99, 0.0, false},  {7, 0.0, false},
  };
  for (const auto& c : cases) {
    // The trace puts the code and value of the failing case into the output, since all cases share
    // one expectation.
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
    Individual_column_info col;
    col.cutoff_type = c.type;
    col.cutoff_val = 0.001;
    EXPECT_EQ(is_cutoff(col, c.value), c.meets);
  }
}

TEST(IndividualColumnInfo, CutoffNamesAndReset) {
  // The code is appended in brackets unless the last argument is false. An unknown code keeps its
  // number, so it can still be identified in a dump.
  EXPECT_EQ(cft_cut_int_2_string(4), "cft_cut_greater_than_or_equal_to (4)");
  EXPECT_EQ(cft_cut_int_2_string(4, false), "cft_cut_greater_than_or_equal_to");
  EXPECT_EQ(cft_cut_int_2_string(-99), "<UNKNOWN> (-99)");
  EXPECT_EQ(cft_cut_string_2_int("cft_cut_none"), 0);
  // Trailing blanks are dropped before comparing, but a part of a name such as "greater" is not
  // enough and gives -99.
  EXPECT_EQ(cft_cut_string_2_int("cft_cut_less_than_or_equal_to "), 3);
  EXPECT_EQ(cft_cut_string_2_int("greater"), -99);
  // Codes 0 to 4 must survive the way to a name and back. The suffix is switched off so that the
  // bare name is what gets read.
  for (std::int64_t code = 0; code <= 4; ++code) {
    EXPECT_EQ(cft_cut_string_2_int(cft_cut_int_2_string(code, false)), code);
  }

  // The fields checked after the reset start with other values than the reset gives them. That
  // includes display_missing, whose reset value is true, not false.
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
  EXPECT_TRUE(col.display_missing);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Names are gathered in member order, children being counted from 1, so comparing the result also
// checks the order of the members. The node must not be null.
std::vector<std::string> member_names(const Json_value* node) {
  std::vector<std::string> names;
  for (std::int64_t i = 1; i <= node->child_count(); ++i) names.push_back(node->child(i)->name());
  return names;
}

TEST(ColumnInfoJson, ColumnObjects) {
  Error_handler errh;
  Individual_column_info bare{.type = ot_col_type_real, .pos = 2};
  // The brief form has type and pos here and leaves out the unset tag. The full form adds justify
  // and display_missing, but no cut-off members while no cut-off is set.
  EXPECT_EQ(icit_to_jstr(bare, errh), "{\"type\":\"ot_col_type_real\",\"pos\":2}");
  EXPECT_EQ(icit_to_jstr(bare, errh, {.full = true}),
            "{\"type\":\"ot_col_type_real\",\"pos\":2,\"justify\":\"su_justify_unknown\",\"display_missing\":true}");
  // A cutoff_type of 3 brings in all three cut-off members, the label too although none was given.
  // nrows and size come from the options, not from the record, and follow the tag.
  Individual_column_info cut{.tag = "P", .type = ot_col_type_real, .pos = 1, .justify = 2, .cutoff_type = 3,
                             .cutoff_val = 0.05};
  EXPECT_EQ(icit_to_jstr(cut, errh, {.full = true, .nrows = 4, .size = 4}),
            "{\"tag\":\"P\",\"nrows\":4,\"size\":4,\"type\":\"ot_col_type_real\",\"pos\":1,"
            "\"justify\":\"su_justify_right\",\"cutoff_type\":\"cft_cut_less_than_or_equal_to\","
            "\"cutoff_val\":0.05,\"cutoff_label\":\"\",\"display_missing\":true}");
  EXPECT_EQ(errh.count, 0);
}

TEST(ColumnInfoJson, ColumnSet) {
  Error_handler errh;
  Json_context ctx;
  Json_tree root = json_new_object("TOP_LEVEL");
  // With no columns just the count is written: neither the counts by type nor a columns array
  // follow.
  cit_add_to_jptr(Column_info{}, errh, ctx, root.get());
  EXPECT_EQ(json_print(root.get()), "{\"ncols\":0}");

  Column_info ci;
  // One record more than ncol is allocated, so the two children expected below show that the
  // writer stops at ncol.
  cit_resize(ci, errh, 3);
  ci.ncol = 2;
  ci.nc_integer = 2;
  ci.columns(1) = {.tag = "A", .type = ot_col_type_integer, .pos = 1};
  ci.columns(2) = {.tag = "B", .type = ot_col_type_integer, .pos = 2};
  Json_tree r2 = json_new_object("TOP_LEVEL");
  cit_add_to_jptr(ci, errh, ctx, r2.get());
  EXPECT_EQ(member_names(r2.get()),
            (std::vector<std::string>{"ncols", "ncols_real", "ncols_integer", "ncols_string", "columns"}));
  EXPECT_EQ(json_find(r2.get(), "columns")->child_count(), 2);
  EXPECT_EQ(errh.count, 0);
}

TEST(ColumnInfoJson, ReadBack) {
  Error_handler errh;
  const Individual_column_info original{.tag = "T", .name = "Name", .type = ot_col_type_string, .pos = 3,
                                        .fmt = "A12", .justify = 3, .cutoff_type = 1, .cutoff_val = 2.5,
                                        .cutoff_label = ">2.5", .display_missing = false};
  Json_context ctx;
  // The full form is needed for the way back, because the reader requires the display attributes.
  const Json_tree tree = icit_to_jptr(original, errh, ctx, {.full = true});
  // The old tag shows that reading replaces what the object held before.
  Individual_column_info back{.tag = "old"};
  icit_set_from_jptr(back, errh, ctx, tree.get());
  EXPECT_EQ(errh.count, 0);
  // Comparing the two full texts covers each member that the full form writes in one step.
  EXPECT_EQ(icit_to_jstr(back, errh, {.full = true}), icit_to_jstr(original, errh, {.full = true}));

  // Brief form: no display attributes to read, so the JSON layer reports the first missing one.
  const Json_tree brief = icit_to_jptr(original, errh, ctx, {});
  Individual_column_info partial;
  icit_set_from_jptr(partial, errh, ctx, brief.get());
  // One failed read leaves two messages, first the general one and then the detail naming the
  // member. pos was stored before the failure, so the object is left partly filled.
  ASSERT_EQ(errh.count, 2);
  EXPECT_EQ(errh.message(1).ecode, ehc_invalid_json);
  EXPECT_EQ(errh.message(2).message, "the member \"justify\" was not found");
  EXPECT_EQ(partial.pos, 3);
  EXPECT_FALSE(partial.name.has_value());

  // Unknown names read as codes 0 and -99.
  Json_context c2;
  // tag, name and fmt are absent and cause no error, unlike justify above. The cut-off value is
  // written as the integer 1 and still arrives as a real.
  const Json_tree odd = json_parse(c2, "{\"type\":\"real\",\"pos\":1,\"justify\":\"x\",\"cutoff_type\":\"big\","
                                       "\"cutoff_val\":1,\"cutoff_label\":\"L\",\"display_missing\":true}");
  Error_handler e2;
  Individual_column_info o;
  icit_set_from_jptr(o, e2, c2, odd.get());
  EXPECT_EQ(e2.count, 0);
  EXPECT_EQ(o.type, 0);
  EXPECT_EQ(o.justify, 0);
  EXPECT_EQ(o.cutoff_type, -99);
  EXPECT_EQ(o.cutoff_val, 1.0);
}

}  // namespace
}  // namespace tarvex
