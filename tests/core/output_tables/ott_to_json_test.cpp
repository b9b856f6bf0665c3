// The JSON forms of a result table, parsed back: the object in brief and
// full form with its members in order, the sizes of the data copy, inserted
// lines without spanning labels, empty tables, one column's description and
// values (the direct text and the tree agree), and the titles and footnotes
// documents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json_value.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {
namespace {

// Children are numbered from 1, and the names are collected in document order, so comparing the
// result checks the order of the members as well as their presence. The node must not be null.
std::vector<std::string> member_names(const Json_value* node) {
  std::vector<std::string> names;
  for (std::int64_t i = 1; i <= node->child_count(); ++i) names.push_back(node->child(i)->name());
  return names;
}

// Uses EXPECT because the function returns a value, and the ASSERT macros work only in void
// functions. After a failure the caller still gets whatever the parser returned.
Json_tree parse(const std::string& text) {
  Json_context ctx;
  Json_tree tree = json_parse(ctx, text);
  EXPECT_FALSE(ctx.failed) << ctx.error_message << " in " << text;
  return tree;
}

// Columns in display order: R1, S1, I1, R2, S2 (three rows).
Output_table example_table() {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "TABLE_EX", {.nrows = 3});
  // The cutoff text is taken apart on the way to JSON: "<0.5" becomes a less-than type, the value
  // 0.5 and the original text as label.
  ott_add_column(t, errh, ot_col_type_real, "R1", {.name = "First", .fmt = "F8.3", .cutoff = "<0.5"});
  ott_add_column(t, errh, ot_col_type_string, "S1", {.justify = su_justify_left});
  // A descriptor of nothing but blanks, there to show that it is treated like one that was not
  // given.
  ott_add_column(t, errh, ot_col_type_integer, "I1", {.fmt = "  "});
  ott_add_column(t, errh, ot_col_type_real, "R2", {.display_missing = false});
  ott_add_column(t, errh, ot_col_type_string, "S2");
  const char* s1[] = {"a", "bb", "ccc"};
  const char* s2[] = {"x", "", "yz"};
  for (int r = 0; r < 3; ++r) {
    ott_next_row(t, errh);
    // R1 runs 1.5, 2.5, 3.5. R2 is -2.0 except in the middle row, where the NaN stands for a
    // missing value and later has to come out as null.
    ott_set_real_values(t, errh, 1.5 + r, r == 1 ? std::numeric_limits<double>::quiet_NaN() : -2.0);
    ott_set_integer_values(t, errh, 100 + r);
    ott_set_string_values(t, errh, s1[r], s2[r]);
  }
  EXPECT_EQ(errh.count, 0);
  return t;
}

TEST(OttJson, BriefObject) {
  const Output_table t = example_table();
  Error_handler errh;
  // The brief form is compared character by character, so member order and spacing are part of
  // what is fixed. The sizes are those the data copy needs: 6 reals, 3 integers and 15 characters
  // with their nulls.
  const std::string text = ott_to_jstr(t, errh);
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(text,
            "{\"lrv\":6,\"liv\":3,\"lcv\":15,\"type\":\"ott_type_table\",\"nrows\":3,\"ncols\":5,"
            "\"ncols_real\":2,\"ncols_integer\":1,\"ncols_string\":2,\"columns\":["
            "{\"tag\":\"R1\",\"type\":\"ot_col_type_real\",\"pos\":1},"
            "{\"tag\":\"S1\",\"type\":\"ot_col_type_string\",\"pos\":1},"
            "{\"tag\":\"I1\",\"type\":\"ot_col_type_integer\",\"pos\":1},"
            "{\"tag\":\"R2\",\"type\":\"ot_col_type_real\",\"pos\":2},"
            "{\"tag\":\"S2\",\"type\":\"ot_col_type_string\",\"pos\":2}]}");
  // The text must also be valid JSON. The tree is dropped because parse itself reports a failure.
  parse(text);
}

TEST(OttJson, FullObjectMembersInOrder) {
  Output_table t = example_table();
  Error_handler errh;
  ott_add_title(t, errh, "Title one");
  ott_add_title(t, errh, "Title two", tft_notice);
  ott_add_footnote(t, errh, "careful", tft_warning);
  ott_add_spanning_label(t, errh, "Span", 1, 2);
  ott_add_spanning_label(t, errh, "", 3, 3);  // an empty text is still a text
  // Three rows have been started by now, so the line is recorded with line number 3; inserted
  // earlier it would carry a smaller one.
  ott_insert_text(t, errh, "after three");
  ASSERT_EQ(errh.count, 0);

  const Json_tree root = parse(ott_to_jstr(t, errh, {.full = true}));
  // Columns come first, then titles, labels, inserted lines and footnotes. The four last ones
  // appear only in the full form and only because the table was given some of each.
  EXPECT_EQ(member_names(root.get()),
            (std::vector<std::string>{"lrv", "liv", "lcv", "type", "nrows", "ncols", "ncols_real", "ncols_integer",
                                      "ncols_string", "columns", "titles", "spanning_labels", "line_inserts",
                                      "footnotes"}));
  const Json_value* columns = json_find(root.get(), "columns");
  ASSERT_EQ(columns->child_count(), 5);
  // R1 was given a name, a format and a cutoff, so it shows the longest list. A column without
  // them leaves those members out, while justify and display_missing are written in either case.
  EXPECT_EQ(member_names(columns->child(1)),
            (std::vector<std::string>{"tag", "type", "pos", "name", "fmt", "justify", "cutoff_type", "cutoff_val",
                                      "cutoff_label", "display_missing"}));
  EXPECT_EQ(json_find(columns->child(1), "cutoff_type")->string(), "cft_cut_less_than");
  EXPECT_EQ(json_find(columns->child(1), "cutoff_val")->real(), 0.5);
  EXPECT_EQ(json_find(columns->child(1), "cutoff_label")->string(), "<0.5");
  EXPECT_EQ(json_find(columns->child(2), "justify")->string(), "su_justify_left");
  // A blank descriptor is not written.
  EXPECT_EQ(member_names(columns->child(3)),
            (std::vector<std::string>{"tag", "type", "pos", "justify", "display_missing"}));
  EXPECT_FALSE(json_find(columns->child(4), "display_missing")->logical());

  const Json_value* titles = json_find(root.get(), "titles");
  ASSERT_EQ(titles->child_count(), 2);
  EXPECT_EQ(json_find(titles->child(2), "text")->string(), "Title two");
  EXPECT_EQ(json_find(titles->child(2), "type")->string(), "tft_notice");
  const Json_value* labels = json_find(root.get(), "spanning_labels");
  // Both labels count, including the one whose text is empty.
  ASSERT_EQ(labels->child_count(), 2);
  EXPECT_EQ(member_names(labels->child(1)), (std::vector<std::string>{"text", "from_col", "to_col", "main_label"}));
  const Json_value* lines = json_find(root.get(), "line_inserts");
  ASSERT_EQ(lines->child_count(), 1);
  EXPECT_EQ(json_find(lines->child(1), "lineno")->integer(), 3);
  EXPECT_EQ(json_find(lines->child(1), "text")->string(), "after three");
  EXPECT_EQ(json_find(json_find(root.get(), "footnotes")->child(1), "type")->string(), "tft_warning");
}

// The last member is checked with back(), which works because a table without footnotes ends with
// the inserted lines.
TEST(OttJson, InsertedLinesTravelWithoutLabels) {
  Output_table t = example_table();
  Error_handler errh;
  ott_insert_text(t, errh, "line");
  const Json_tree root = parse(ott_to_jstr(t, errh, {.full = true}));
  EXPECT_EQ(member_names(root.get()).back(), "line_inserts");
  // json_find answers with a null pointer for an absent member, which differs from a member that
  // is present with an empty array.
  EXPECT_EQ(json_find(root.get(), "spanning_labels"), nullptr);
  // Labels without any text give an empty array.
  Output_table t2 = example_table();
  // A default label has no text at all, unlike the label with an empty text in the test above. It
  // is put into the table directly, and the count has to be set along with the array.
  Spanning_label no_text;
  t2.span_labels = Array1<Spanning_label>::from({no_text});
  t2.nspan_col_labels = 1;
  const Json_tree root2 = parse(ott_to_jstr(t2, errh, {.full = true}));
  EXPECT_EQ(json_find(root2.get(), "spanning_labels")->child_count(), 0);
  EXPECT_EQ(json_find(root2.get(), "line_inserts"), nullptr);
}

TEST(OttJson, TablesWithoutContentGiveNothing) {
  Error_handler errh;
  // Each of the three tables lacks something else: the first was not set up, the second has a
  // column but no rows, the third has rows but no columns.
  Output_table not_set_up;
  EXPECT_EQ(ott_to_jstr(not_set_up, errh), "");
  Output_table no_rows;
  // Here nrows only asks for room. Since ott_next_row is not called, the table has no rows, and
  // its JSON form is an empty text even in full.
  ott_setup(no_rows, errh, "T", {.nrows = 5});
  ott_add_column(no_rows, errh, ot_col_type_real, "R");
  EXPECT_EQ(ott_to_jstr(no_rows, errh, {.full = true}), "");
  Output_table no_columns;
  ott_setup(no_columns, errh, "T");
  // Sets the row count by hand, so that the absence of columns is the only reason for the empty
  // result.
  no_columns.nrows = 2;
  EXPECT_EQ(ott_to_jstr(no_columns, errh), "");
  Json_context ctx;
  Json_tree root = json_new_object("TOP_LEVEL");
  // The null result tells the caller that no node was added, and the parent stays as it was. An
  // empty table is not treated as an error.
  EXPECT_EQ(ott_add_to_jptr(no_rows, errh, ctx, root.get()), nullptr);
  EXPECT_EQ(root->child_count(), 0);
  EXPECT_EQ(errh.count, 0);
}

TEST(OttJson, KindNames) {
  Output_table t = example_table();
  Error_handler errh;
  t.type = ott_type_ainv_table;
  // The temporary tree lives until the end of the whole expression, so the node found in it is
  // still valid when its string is read. Keeping that node for a later statement would leave it
  // dangling.
  EXPECT_EQ(json_find(parse(ott_to_jstr(t, errh)).get(), "type")->string(), "<UNKNOWN>");
  t.type = ott_type_packed_sym_mtx;
  EXPECT_EQ(json_find(parse(ott_to_jstr(t, errh)).get(), "type")->string(), "ott_type_packed_sym_mtx");
}

TEST(OttJson, ColumnDescriptions) {
  const Output_table t = example_table();
  Error_handler errh;
  // With a column tag the call describes that column instead of the table. For the real column the
  // size equals the three rows; for the string column it does not, so size and nrows must not be
  // mixed up.
  EXPECT_EQ(ott_to_jstr(t, errh, {.column = "S1"}),
            "{\"tag\":\"S1\",\"nrows\":3,\"size\":17,\"type\":\"ot_col_type_string\",\"pos\":1}");
  // Trailing blanks of the requested tag are ignored.
  EXPECT_EQ(ott_to_jstr(t, errh, {.column = "R2  "}),
            "{\"tag\":\"R2\",\"nrows\":3,\"size\":3,\"type\":\"ot_col_type_real\",\"pos\":2}");
  const Json_tree full = parse(ott_to_jstr(t, errh, {.full = true, .column = "R1"}));
  EXPECT_EQ(json_find(full.get(), "name")->string(), "First");
  EXPECT_EQ(errh.count, 0);

  // The result is empty for an unknown column in both calls; the optional flag decides only
  // whether an error is recorded as well.
  EXPECT_EQ(ott_to_jstr(t, errh, {.column = "NOPE", .optional = true}), "");
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(ott_to_jstr(t, errh, {.column = "NOPE"}), "");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unable to find NOPE in table TABLE_EX");
  EXPECT_EQ(errh.message(1).ecode, ehc_invalid_syntax);
  EXPECT_TRUE(errh.terminate);

  Output_table unnamed = t;
  // Without a table name the message ends after the tag instead of naming an empty table.
  unnamed.name.clear();
  Error_handler e2;
  ott_to_jstr(unnamed, e2, {.column = "NOPE"});
  EXPECT_EQ(e2.message(1).message, "unable to find NOPE");

  Output_table broken = t;
  // S2 is the second string column, so its values are looked up at position 2 of string_col.
  // Removing the array, and then supplying one with a single element, makes the description
  // disagree with the storage; both must end in a message, not in a read beyond the array.
  broken.string_col.deallocate();
  Error_handler e3;
  EXPECT_EQ(ott_to_jstr(broken, e3, {.column = "S2"}), "");
  EXPECT_EQ(e3.message(1).message, "pos = 2, but string_col is not allocated");
  broken.string_col = Array1<String_array>::from(std::vector<String_array>(1));
  Error_handler e4;
  ott_to_jstr(broken, e4, {.column = "S2"});
  EXPECT_EQ(e4.message(1).message, "pos = 2, but size(string_col) = 1");
}

TEST(OttJson, ColumnValues) {
  const Output_table t = example_table();
  Error_handler errh;
  struct Case {
    std::int64_t icol;
    const char* expected;
  };
  const Case cases[] = {
      {1, "{\"R1\":[1.5,2.5,3.5]}"},
      {2, "{\"S1\":[\"a\",\"bb\",\"ccc\"]}"},
      {3, "{\"I1\":[100,101,102]}"},
      {4, "{\"R2\":[-2.0,null,-2.0]}"},  // NaN has no JSON form
      {5, "{\"S2\":[\"x\",\"\",\"yz\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icol);
    // Two routes lead to the same document, one writing text directly and one building a tree. A
    // change in how numbers, nulls or quotes are written has to be made in both, or the comparison
    // fails.
    const std::string direct = ott_table_column_to_jstr(t, errh, c.icol);
    EXPECT_EQ(direct, c.expected);
    Json_context ctx;
    const Json_tree tree = ott_table_column_to_jptr(t, errh, ctx, c.icol);
    EXPECT_EQ(json_print(tree.get()), direct);
  }
  Json_context ctx;
  Json_tree root = json_new_object("TOP_LEVEL");
  // The name given here replaces the column's tag as the key.
  ott_add_table_column_to_jptr(t, errh, ctx, root.get(), 3, "renamed");
  EXPECT_EQ(json_print(root.get()), "{\"renamed\":[100,101,102]}");
  EXPECT_EQ(errh.count, 0);

  // Valid numbers are 1 to 5, so these are the values just outside both ends and a negative one.
  // The error counts as internal because the number comes from calling code.
  for (std::int64_t bad : {0, 6, -1}) {
    Error_handler e;
    EXPECT_EQ(ott_table_column_to_jstr(t, e, bad), "");
    EXPECT_EQ(e.message(1).message, std::to_string(bad) + " is an invalid column ID");
    EXPECT_EQ(e.message(1).etype, etype_internal);
  }
  Output_table odd = t;
  // Changes the stored type to one that table columns do not hold, so no value array matches. The
  // message shows the type name with its code 4.
  odd.cinfo.columns(2).type = ot_col_type_logical;
  Error_handler e;
  ott_table_column_to_jstr(odd, e, 2);
  EXPECT_EQ(e.message(1).message, "unexpected column type: ot_col_type_logical (4)");
}

TEST(OttJson, TitlesAndFootnotesDocuments) {
  Output_table t = example_table();
  Error_handler errh;
  // Without entries the result is an empty object, not the empty text that a table without content
  // gives.
  EXPECT_EQ(ott_titles_to_jstr(t, errh), "{}");
  EXPECT_EQ(ott_footnotes_to_jstr(t, errh), "{}");
  ott_add_title(t, errh, "T \"quoted\"");
  ott_add_footnote(t, errh, "F1", tft_sed);
  ott_add_footnote(t, errh, "F2", tft_continuation);
  // The quotes are escaped inside the JSON string, and a title added without a type is written as
  // tft_unknown.
  EXPECT_EQ(ott_titles_to_jstr(t, errh), "{\"titles\":[{\"text\":\"T \\\"quoted\\\"\",\"type\":\"tft_unknown\"}]}");
  EXPECT_EQ(ott_footnotes_to_jstr(t, errh),
            "{\"footnotes\":[{\"text\":\"F1\",\"type\":\"tft_sed\"},{\"text\":\"F2\",\"type\":\"tft_continuation\"}]}");
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
