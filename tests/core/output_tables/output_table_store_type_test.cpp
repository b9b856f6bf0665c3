// The result store: registration by name and without, lookups with their
// blank and case rules, "T:C" requests, scalar saves and reads (a logical is
// the integer 1), JSON scalars (an object with members stays valid JSON),
// the AVAILABLE_OUTPUT documents (two tables of one name both listed), the
// host's data copy by request text, and reset.
#include "output_tables/output_table_store_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_value.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using namespace std::string_literals;

// Registers a table without a name and sets it up with one real and one string column.
std::int64_t add_table(Output_table_store& store, Error_handler& errh, const std::string& name, int rows = 2) {
  // Registration writes the new number here. The table gets its name only from ott_setup, which is
  // why the same name can be used for several tables.
  std::int64_t id = 0;
  otst_register_table(store, errh, id);
  Output_table& t = store.table(id);
  ott_setup(t, errh, name, {.nrows = rows});
  ott_add_column(t, errh, ot_col_type_real, "COL");
  ott_add_column(t, errh, ot_col_type_string, "LAB");
  for (int r = 1; r <= rows; ++r) {
    ott_next_row(t, errh);
    ott_set_real_values(t, errh, r * 0.5);
    // Texts L1, L2 and so on take three characters each with the null, so up to nine rows the text
    // size is 3 times the row count.
    ott_set_string_values(t, errh, concat({"L", std::to_string(r)}));
  }
  return id;
}

// A registration with a name first looks for a table of that name and returns its number if there
// is one. The second call therefore gives 1 again and the store does not grow.
TEST(OutputTableStore, RegistrationByNameReusesTheTable) {
  Error_handler errh;
  Output_table_store store;
  EXPECT_FALSE(otst_is_used(store));
  std::int64_t a = 0, b = 0;
  otst_register_table(store, errh, a, "TABLE_A");
  ott_setup(store.table(a), errh, "TABLE_A");
  otst_register_table(store, errh, b, "TABLE_A");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(store.ntables, 1);
  EXPECT_TRUE(otst_is_used(store));

  // Without a name registration always appends, even for equal names.
  Output_table_store s2;
  const std::int64_t first = add_table(s2, errh, "TABLE_B");
  const std::int64_t second = add_table(s2, errh, "TABLE_B");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  // When two tables share a name, the lookup returns the one registered first.
  EXPECT_EQ(otst_find_table(s2, "TABLE_B"), 1);
  EXPECT_EQ(errh.count, 0);
}

TEST(OutputTableStore, ReferencesSurviveLaterRegistrations) {
  Error_handler errh;
  Output_table_store store;
  std::int64_t id = 0;
  otst_register_table(store, errh, id);
  // The reference is held while a hundred more tables are added. If the store moved its tables as
  // it grew, the later setup would write to dead memory and the lookup would not find FIRST.
  Output_table& first = store.table(id);
  for (int i = 0; i < 100; ++i) add_table(store, errh, concat({"T", std::to_string(i)}));
  ott_setup(first, errh, "FIRST");
  EXPECT_EQ(otst_find_table(store, "FIRST"), 1);
}

TEST(OutputTableStore, Lookups) {
  Error_handler errh;
  Output_table_store store;
  EXPECT_EQ(otst_find_table(store, "TABLE_A"), 0);
  add_table(store, errh, "TABLE_A");
  std::int64_t unnamed = 0;
  otst_register_table(store, errh, unnamed);  // never set up: passed over
  // Blanks at the end are ignored, while case and leading blanks matter.
  EXPECT_EQ(otst_find_table(store, "TABLE_A  "), 1);
  EXPECT_EQ(otst_find_table(store, "table_a"), 0);
  EXPECT_EQ(otst_find_table(store, " TABLE_A"), 0);
  // An empty name must not match the table that was registered but never set up.
  EXPECT_EQ(otst_find_table(store, ""), 0);

  struct Case {
    const char* text;
    std::int64_t table, column;
  };
  // A column number of 0 means the whole table. If the column is unknown or there is a second
  // colon, the table number is 0 too, so checking the table alone is enough to detect a failed
  // request. Blanks around the colon are dropped.
  const Case cases[] = {
      {"TABLE_A", 1, 0},      {"TABLE_A:", 1, 0},     {"TABLE_A:LAB", 1, 2}, {"TABLE_A : COL ", 1, 1},
      {"TABLE_A:NONE", 0, 0}, {"A:B:C", 0, 0},        {"", 0, 0},            {"   ", 0, 0},
      {"OTHER:COL", 0, 0},    {"TABLE_A:lab", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at -1 proves that both results are written, even when nothing is found.
    std::int64_t t = -1, col = -1;
    otst_find_table_and_column(store, c.text, t, col);
    EXPECT_EQ(t, c.table);
    EXPECT_EQ(col, c.column);
  }
}

TEST(OutputTableStore, ScalarsSaveAndRead) {
  Error_handler errh;
  Output_table_store store;
  otst_save_scalar_logical(store, errh, "SCALAR_INVERTED", true);
  otst_save_scalar_logical(store, errh, "FALSE_ONE", false);
  otst_save_scalar_integer(store, errh, "SCALAR_DF", 10);
  // Saving under an existing name replaces the value, so the six saves leave five scalars.
  otst_save_scalar_integer(store, errh, "SCALAR_DF", 12);
  otst_save_scalar_real_wp(store, errh, "SCALAR_LOGLIK", -42.25);
  otst_save_scalar_string(store, errh, "SCALAR_FINAL_MESSAGE", "done  ");
  EXPECT_EQ(store.nscalars, 5);
  EXPECT_EQ(store.scalar(otst_find_scalar(store, "SCALAR_FINAL_MESSAGE")).sval, "done  ");

  std::int64_t i = 0;
  double r = 0.0;
  // The caller chooses the type by the pointer it passes, first real, then integer, and leaves the
  // other one null.
  otst_output_scalar(store, errh, "SCALAR_INVERTED", nullptr, &i);
  EXPECT_EQ(i, 1);
  // The variable still holds 1 from the read before, so the 0 shows that a stored false is
  // delivered and not skipped.
  otst_output_scalar(store, errh, "FALSE_ONE", nullptr, &i);
  EXPECT_EQ(i, 0);
  otst_output_scalar(store, errh, "SCALAR_DF", nullptr, &i);
  EXPECT_EQ(i, 12);
  otst_output_scalar(store, errh, "SCALAR_LOGLIK", &r);
  EXPECT_EQ(r, -42.25);
  EXPECT_EQ(errh.count, 0);

  struct Case {
    const char* name;
    bool integer;
    const char* message;
  };
  const Case cases[] = {
      {"SCALAR_INVERTED", false, "the output information with ID SCALAR_INVERTED can not be output via this call due to its type"},
      {"SCALAR_LOGLIK", true, "the output information with ID SCALAR_LOGLIK can not be output via this call due to its type"},
      {"SCALAR_FINAL_MESSAGE", false, "the output information with ID SCALAR_FINAL_MESSAGE can not be output via this call due to its type"},
      {"MISSING  ", true, "the output information with ID MISSING does not exist"},
  };
  // There is no conversion between the types: an integer can't be read as a real, nor a real as an
  // integer, and a string can't be read by this call at all. The name appears in the message
  // without its trailing blanks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler e;
    std::int64_t iv = -7;
    double rv = -7.0;
    otst_output_scalar(store, e, c.name, c.integer ? nullptr : &rv, c.integer ? &iv : nullptr);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.message(1).message, c.message);
    EXPECT_EQ(e.message(1).ecode, ehc_invalid_input);
    EXPECT_TRUE(e.terminate);
    // A refused read leaves the caller's variable alone, so the error state is the only sign that
    // the value is not a result.
    EXPECT_EQ(iv, -7);
    EXPECT_EQ(rv, -7.0);
  }
}

TEST(OutputTableStore, JsonScalars) {
  struct Case {
    const char* name;
    const char* document;
    const char* member;
    const char* saved;
  };
  const Case cases[] = {
      {"number", "{\"n\":3}", "n", "{\"n\":3}"},
      {"string", "{\"response\":\"yield\"}", "response", "{\"response\":\"yield\"}"},
      {"array", "{\"a\":[1,\"x\",2.5]}", "a", "{\"a\":[1,\"x\",2.5]}"},
      {"empty object", "{\"o\":{}}", "o", "{\"o\":{}}"},
      {"object with members", "{\"response\":{\"y\":\"yield\",\"k\":[1]}}", "response",
       "{\"response\":{\"y\":\"yield\",\"k\":[1]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Json_context ctx;
    const Json_tree doc = json_parse(ctx, c.document);
    Output_table_store store;
    // The node is a member inside the parsed document, so the document must stay alive during the
    // call. The saved text is a new object with the member's own key around its value; the
    // scalar's name INFO_RESPONSE is not part of it.
    otst_save_json(store, errh, "INFO_RESPONSE", ctx, json_find(doc.get(), c.member));
    EXPECT_EQ(errh.count, 0);
    const Output_scalar& s = store.scalar(1);
    EXPECT_EQ(s.type, ot_col_type_json);
    EXPECT_EQ(*s.sval, c.saved);
    Json_context check;
    // Parsing the saved text again checks that the braces balance, which matters most for an
    // object inside the added outer object.
    EXPECT_NE(json_parse(check, *s.sval), nullptr) << check.error_message;
  }
}

TEST(OutputTableStore, AvailableOutputDocuments) {
  Error_handler errh;
  Output_table_store store;
  // A store without content gives an empty object.
  EXPECT_EQ(otst_to_jstr(store, errh), "{}");
  add_table(store, errh, "TABLE_A", 2);
  add_table(store, errh, "TABLE_A", 1);  // a second table of the same name
  std::int64_t empty_id = 0;
  otst_register_table(store, errh, empty_id);
  // Set up but without rows, so its JSON form is empty and the document has to go on without
  // leaving a stray comma or key.
  ott_setup(store.table(empty_id), errh, "TABLE_EMPTY");  // no rows: not listed
  ott_add_footnote(store.table(1), errh, "note", tft_note);
  otst_save_scalar_real_wp(store, errh, "SCALAR_LOGLIK", -1.5);
  otst_save_scalar_logical(store, errh, "SCALAR_INVERTED", true);

  const std::string brief = otst_to_jstr(store, errh);
  // Tables come first and scalars after them, each in the order of registration. The sizes follow
  // from the rows: two rows need 2 reals and 6 characters, one row needs 1 and 3. SCALAR_INVERTED
  // was saved as a logical but is listed as an integer.
  EXPECT_EQ(brief,
            "{\"TABLE_A\":{\"lrv\":2,\"liv\":0,\"lcv\":6,\"type\":\"ott_type_table\",\"nrows\":2,\"ncols\":2,"
            "\"ncols_real\":1,\"ncols_integer\":0,\"ncols_string\":1,\"columns\":["
            "{\"tag\":\"COL\",\"type\":\"ot_col_type_real\",\"pos\":1},"
            "{\"tag\":\"LAB\",\"type\":\"ot_col_type_string\",\"pos\":1}]},"
            "\"TABLE_A\":{\"lrv\":1,\"liv\":0,\"lcv\":3,\"type\":\"ott_type_table\",\"nrows\":1,\"ncols\":2,"
            "\"ncols_real\":1,\"ncols_integer\":0,\"ncols_string\":1,\"columns\":["
            "{\"tag\":\"COL\",\"type\":\"ot_col_type_real\",\"pos\":1},"
            "{\"tag\":\"LAB\",\"type\":\"ot_col_type_string\",\"pos\":1}]},"
            "\"SCALAR_LOGLIK\":{\"type\":\"ot_col_type_real\"},"
            "\"SCALAR_INVERTED\":{\"type\":\"ot_col_type_integer\"}}");

  Json_context ctx;
  const Json_tree full = json_parse(ctx, otst_to_jstr(store, errh, true));
  // The tree is used right after this, so a failed parse has to stop the test here.
  ASSERT_NE(full, nullptr);
  ASSERT_EQ(full->child_count(), 4);
  // The two equal names can be told apart only by position, so the children are fetched by number.
  // The footnote was added to the first table and must not show up in the second.
  EXPECT_EQ(full->child(1)->name(), "TABLE_A");
  EXPECT_EQ(full->child(2)->name(), "TABLE_A");
  EXPECT_NE(json_find(full->child(1), "footnotes"), nullptr);
  EXPECT_EQ(json_find(full->child(2), "footnotes"), nullptr);
  // Tag, type and position of the brief form, plus justify and display_missing.
  EXPECT_EQ(json_find(full->child(1), "columns")->child(1)->child_count(), 5);  // full column objects
  // Scalars never carry their values here.
  EXPECT_EQ(full->child(3)->child_count(), 1);
  EXPECT_EQ(errh.count, 0);
}

TEST(OutputTableStore, DataCopyByRequest) {
  Error_handler errh;
  Output_table_store store;
  add_table(store, errh, "TABLE_A", 3);
  std::vector<double> reals(3);
  // TABLE_A has three rows, which makes 3 reals and 9 characters. There is no integer column, so a
  // null pointer with capacity 0 is accepted.
  std::int32_t lr = 3, li = 0, lc = 9;
  std::string texts = "stale";
  otst_squash_table_data_i4b(store, errh, reals.data(), lr, nullptr, li, texts, lc, "TABLE_A");
  EXPECT_EQ(errh.count, 0);
  EXPECT_EQ(reals, (std::vector<double>{0.5, 1.0, 1.5}));
  EXPECT_EQ(texts, "L1\0L2\0L3\0"s);

  lc = 9;
  // A request for the text column needs no real buffer, so the null pointer does no harm although
  // lr still says 3.
  otst_squash_table_data_i4b(store, errh, nullptr, lr, nullptr, li, texts, lc, "TABLE_A:LAB");
  EXPECT_EQ(texts, "L1\0L2\0L3\0"s);
  lr = 0;
  otst_squash_table_data_i4b(store, errh, reals.data(), lr, nullptr, li, texts, lc, "TABLE_A:COL");
  EXPECT_EQ(errh.message(1).message, "size of at least one supplied array is too small");
  EXPECT_EQ(lr, 3);
  EXPECT_EQ(li, 0);
  // The text capacity was 9 before the call. It is set to 0 because only the requested column
  // counts, and COL has no texts.
  EXPECT_EQ(lc, 0);

  // An unknown table, an unknown column and a request with two colons lead to the same error,
  // which repeats the whole request text. The capacities are not changed, so 9 is not a size.
  for (const char* request : {"TABLE_B", "TABLE_A:NOPE", "TABLE_A:LAB:X"}) {
    SCOPED_TRACE(request);
    Error_handler e;
    std::int32_t a = 9, b = 9, c = 9;
    otst_squash_table_data_i4b(store, e, reals.data(), a, nullptr, b, texts, c, request);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.message(1).message, "the output information with ID "s + request + " does not exist");
    EXPECT_EQ(e.message(1).ecode, ehc_invalid_input);
    EXPECT_EQ(a, 9);
  }

  Error_handler e8;
  // The 8-byte form takes its capacities as 64-bit variables. COL needs room for its three reals
  // and nothing else.
  std::int64_t lr8 = 3, li8 = 0, lc8 = 0;
  otst_squash_table_data_i8b(store, e8, reals.data(), lr8, nullptr, li8, texts, lc8, "TABLE_A:COL", false);
  EXPECT_EQ(e8.count, 0);
  EXPECT_EQ(reals[2], 1.5);
}

TEST(OutputTableStore, ResizeAndReset) {
  Error_handler errh;
  Output_table_store store;
  std::int64_t id = 0;
  otst_register_table(store, errh, id);
  Output_table& t = store.table(id);
  ott_setup(t, errh, "TABLE_R", {.nrows = 10});
  ott_add_column(t, errh, ot_col_type_real, "X");
  // One row is started out of the ten asked for, which leaves unused room for the resize below.
  ott_next_row(t, errh);
  otst_resize(store, errh, "TABLE_R");
  EXPECT_EQ(store.table(id).real_col.columns(), 1);
  // An unknown name is passed over without an error, as the zero count at the end confirms.
  otst_resize(store, errh, "UNKNOWN");
  otst_save_scalar_integer(store, errh, "S", 1);

  Output_table_store copy = store;  // a copy owns its own tables
  // The reset runs after the copy was made. If the two shared their tables, the lookups in the
  // copy below would fail.
  otst_reset(store);
  EXPECT_FALSE(otst_is_used(store));
  // The sum is a short way to check that tables and scalars are both gone.
  EXPECT_EQ(store.ntables + store.nscalars, 0);
  EXPECT_EQ(otst_find_table(store, "TABLE_R"), 0);
  EXPECT_EQ(otst_find_table(copy, "TABLE_R"), 1);
  EXPECT_EQ(otst_find_scalar(copy, "S"), 1);
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
