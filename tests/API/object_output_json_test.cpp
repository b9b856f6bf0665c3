// The output identifier grammar: each form routed to the right JSON text,
// the "OPTIONAL" prefix, and the error for identifiers that name nothing or
// leave parts over.
#include "object_output_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_handler_output.hpp"
#include "output_tables/column_info_type.hpp"
#include "tvq_object_type.hpp"

namespace tarvex {
namespace {

// Puts identifiers to object_output_json over a small store and compares the replies with what the
// direct serialisers give for the same parts. SetUp fills the store with TABLE_T as table 1,
// SCALAR_S as scalar 1 and CURRENT_OPTIONS as table 2; tests use these numbers, so the order of
// registration matters. A reply is a text, an empty text when an optional name is not found, or no
// value, which stands for an error or for an identifier handed back in parts.
class ObjectOutputJson : public ::testing::Test {
 protected:
  void SetUp() override {
    Error_handler errh;
    Output_table table;
    ott_setup(table, errh, "TABLE_T", {.nrows = 2});
    ott_add_column(table, errh, ot_col_type_real, "VALUES", {.name = "Values"});
    ott_add_column(table, errh, ot_col_type_integer, "ROWID");
    // Each ott_next_row opens the row that the set calls after it fill: 1.5 and 1, then -2.0 and
    // 2.
    ott_next_row(table, errh);
    ott_set_real_values(table, errh, 1.5);
    ott_set_integer_values(table, errh, 1);
    ott_next_row(table, errh);
    ott_set_real_values(table, errh, -2.0);
    ott_set_integer_values(table, errh, 2);
    ott_add_title(table, errh, "A title");
    ott_add_footnote(table, errh, "A footnote");
    ASSERT_EQ(errh.count, 0);
    std::int64_t id = 0;
    otst_register_table(store, errh, id, "TABLE_T");
    // The table is built apart and moved into the slot registered for it, so the local one must
    // not be read after this.
    store.table(id) = std::move(table);
    otst_save_scalar_real_wp(store, errh, "SCALAR_S", 0.25);
    // Shares its name with the options identifier on purpose, so that ModelFitObjectForms can tell
    // which of the two is chosen.
    otst_register_table(store, errh, id, "CURRENT_OPTIONS");
    ott_setup(store.table(id), errh, "CURRENT_OPTIONS", {.nrows = 0});
    ASSERT_EQ(errh.count, 0);
    // Goes to the handler that ERROR_INFORMATION reports on, which is separate from the one that
    // collects errors of the request itself.
    eht_add(object_errh, "an earlier warning", etype_warning);
  }

  // The text of an identifier for a model-fit object (with_tvq) or not.
  std::optional<std::string> ask(std::string_view id, Error_handler& errh, bool with_tvq = false) {
    std::optional<std::string> text;
    // Emptied before each request, so parts left by an earlier one cannot satisfy a later check.
    input_list = String_array{};
    // Null pointers for the object and the list are how the call learns that there is no model-fit
    // object.
    object_output_json(errh, id, text, store, object_errh, with_tvq ? &tvq : nullptr, with_tvq ? &input_list : nullptr);
    return text;
  }

  const Output_table& table() const { return store.table(1); }

  Output_table_store store;
  Error_handler object_errh;
  Tvq_object tvq;
  String_array input_list;
};

TEST_F(ObjectOutputJson, FormsGiveTheirTexts) {
  Error_handler errh;
  // Errors from building the expected texts land here, apart from those of the calls under test.
  Error_handler scratch;
  const std::int64_t values = cit_find_column(table().cinfo, "VALUES");
  struct Case {
    std::string id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"TABLE_T", ott_to_jstr(table(), scratch)},
      {"TABLE_T:FOOTNOTES", ott_footnotes_to_jstr(table(), scratch)},
      {"TABLE_T:TITLES", ott_titles_to_jstr(table(), scratch)},
      {"TABLE_T:VALUES", ott_table_column_to_jstr(table(), scratch, values)},
      {"SCALAR_S", ost_value_to_jstr(store.scalar(1), scratch)},
      {"OPTIONAL:SCALAR_S", ost_value_to_jstr(store.scalar(1), scratch)},
      {"AVAILABLE_OUTPUT", otst_to_jstr(store, scratch, false)},
      {"AVAILABLE_OUTPUT:TABLE_T", ott_to_jstr(table(), scratch, {.full = false})},
      {"AVAILABLE_OUTPUT_FULL:TABLE_T", ott_to_jstr(table(), scratch, {.full = true})},
      {"AVAILABLE_OUTPUT:TABLE_T:ROWID", ott_to_jstr(table(), scratch, {.full = false, .column = "ROWID"})},
      {"AVAILABLE_OUTPUT:SCALAR_S", ost_to_jstr(store.scalar(1), scratch, false)},
      {"AVAILABLE_OUTPUT_FULL:SCALAR_S", ost_to_jstr(store.scalar(1), scratch, true)},
      {"ERROR_INFORMATION", eht_to_jstr(object_errh)},
  };
  // Checked before the comparison, since two texts spoilt by the same failure could still match.
  ASSERT_EQ(scratch.count, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ask(c.id, errh), c.expected);
    EXPECT_EQ(errh.count, 0);
  }
  // The expected texts come from the same serialisers, so this one looks for the literal footnote.
  EXPECT_NE(ask("TABLE_T:FOOTNOTES", errh)->find("A footnote"), std::string::npos);
}

TEST_F(ObjectOutputJson, NamesThatNameNothing) {
  // Some names are unknown; others are valid with a part left over, such as the X after
  // TABLE_T:FOOTNOTES. INPUT_JSON fails because ask passes no model-fit object by default.
  const std::vector<std::string> ids = {"NO_SUCH_TABLE",
                                        "TABLE_T:NOCOL",
                                        "TABLE_T:FOOTNOTES:X",
                                        "SCALAR_S:X",
                                        "ERROR_INFORMATION:X",
                                        "AVAILABLE_OUTPUT:NONE",
                                        "AVAILABLE_OUTPUT:TABLE_T:VALUES:X",
                                        "AVAILABLE_OUTPUT:SCALAR_S:X",
                                        "INPUT_JSON",
                                        "VERSION_INFORMATION"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // A new handler for each identifier keeps the count at 1 and makes message 1 belong to it.
    Error_handler errh;
    EXPECT_EQ(ask(id, errh), std::nullopt);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "the output information with ID " + id + " can not be output via JSON");
    EXPECT_EQ(errh.message(1).ecode, 3);
    EXPECT_TRUE(errh.terminate);

    Error_handler quiet;
    // The prefix gives an empty text, not a missing one, and quiets left-over parts too:
    // OPTIONAL:SCALAR_S:X is no error.
    EXPECT_EQ(ask("OPTIONAL:" + id, quiet), "");
    EXPECT_EQ(quiet.count, 0);
  }
}

// An identifier that names nothing at all is an error, with or without the
// prefix; the prefix only quiets a name that is not there.
TEST_F(ObjectOutputJson, EmptyIdentifiersAreErrors) {
  // Blanks and separators alone do not count as a name, so "OPTIONAL: " fails just as "OPTIONAL"
  // does.
  for (const std::string id : {"", " ", ":", "::", "OPTIONAL", "OPTIONAL:", "OPTIONAL: ", " : "}) {
    SCOPED_TRACE("[" + id + "]");
    Error_handler errh;
    EXPECT_EQ(ask(id, errh), std::nullopt);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "no output identifier given");
    EXPECT_EQ(errh.message(1).ecode, 3);
    EXPECT_TRUE(errh.terminate);
  }
  Error_handler quiet;
  // The contrast: once a name follows the prefix, failing to find it is quiet.
  EXPECT_EQ(ask("OPTIONAL:NO_SUCH_TABLE", quiet), "");
  EXPECT_EQ(quiet.count, 0);
}

TEST_F(ObjectOutputJson, ModelFitObjectForms) {
  Error_handler errh;
  // "CURRENT_OPTIONS" is the options on a model-fit object, even with a table of that name.
  EXPECT_EQ(ask("CURRENT_OPTIONS", errh, true), tvop_to_jstr(tvq.options, errh));
  // Without the object the same identifier reaches the store and gives the empty table registered
  // second.
  EXPECT_EQ(ask("CURRENT_OPTIONS", errh, false), ott_to_jstr(store.table(2), errh));
  // "INPUT_JSON" hands all parts back, the prefix included.
  EXPECT_EQ(ask("OPTIONAL:INPUT_JSON:MODEL", errh, true), std::nullopt);
  // No text and no error together mean that the answer is in the list. Parts count from 1, so
  // INPUT_JSON itself is part 2; the assertion guards the at(3) below.
  ASSERT_EQ(sat_size(input_list), 3);
  EXPECT_EQ(input_list.at(1), "OPTIONAL");
  EXPECT_EQ(input_list.at(3), "MODEL");
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
