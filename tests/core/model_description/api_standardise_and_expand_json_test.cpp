// The job document into the standard expanded tree: the worked examples as
// table rows (whole documents in, whole documents out), the messages, and a
// small realistic job against a document written by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_description/api_model_description.hpp"
#include "core/model_description/model_description_test_support.hpp"

namespace tarvex {
namespace {

using model_description_test::flavour;
using model_description_test::texts;
using model_description_test::canonical;

// A row gives a complete job document and the complete tree it must become, so a member that is
// left behind, added or changed by mistake fails the row just as a wrong expansion does.
struct Job_case {
  const char* name;
  // Chooses the formula dialect through flavour(). The standalone rows separate terms with blanks
  // ("y1 y2", "-1 x") and write Trait with a capital, while the other rows join terms with plus
  // signs and write trait in lower case.
  bool standalone;
  // False in just one row, "partial expansion": fixed still becomes a term list with mu, but the
  // family text, na_action, wald and predict stay as they were supplied.
  bool full;
  const char* input;
  const char* expected;  // nullptr: the input unchanged
  std::vector<std::string> messages;
};

// Runs one Job_case with its own context, tree and error handler, so no state passes from row to
// row and rows can be added or reordered freely.
void run(const Job_case& c) {
  // The rows share the assertions below, so the trace is what puts the row's name into a failure
  // report.
  SCOPED_TRACE(c.name);
  Json_context json;
  Json_tree root = json_parse(json, c.input);
  // A fatal assertion returns from this helper alone. The calling loop carries on, so a row whose
  // input does not parse does not hide the rows after it.
  ASSERT_NE(root, nullptr) << json.error_message;
  Error_handler errh;
  // The tree is edited in place through the raw pointer while root keeps ownership, which is why
  // the result is read back from root and not from a return value.
  api_standardise_and_expand_json(errh, flavour(c.standalone), json, root.get(), c.full);
  // The expected text goes through canonical() because the literals are wrapped and indented by
  // hand; without it the blanks and line breaks would count as differences. A null expected text
  // falls back to the input, which proves that a refused job was left untouched.
  EXPECT_EQ(json_print(root.get()), canonical(c.expected != nullptr ? c.expected : c.input));
  // Compares the whole list in order, so a row with {} also demands that nothing was reported, and
  // an extra follow-up message fails.
  EXPECT_EQ(texts(errh), c.messages);
  // The handler is new for this row, so whatever the call puts on its stack must be taken off
  // again by the time it returns, also in the rows that stop early with an error.
  EXPECT_EQ(errh.stack.count, 0);
}

// Covers the model member: repeated or missing keys, the implied intercept, responses, random and
// residual parts, families, and formulas that can't be read.
TEST(ApiStandardiseAndExpandJson, Model) {
  // The intercept mu goes first in fixed unless the formula holds trait or -1: "x" gives mu, x but
  // "-1 + x" gives x. A fixed part already given as an object is kept without mu, and random and
  // residual get no mu. A missing fixed part is first filled in as the text "mu" and turned into
  // terms later, which is why the rows with family "ar1" and random "a:" end with "fixed": "mu".
  // Repeated model, na_action or wald members are refused before any expansion, so "x" is still
  // text there.
  const std::vector<Job_case> cases = {
      {"two models", false, true, R"J({"model": {"fixed": "x"}, "model": {}})J", nullptr,
       {"multiple values have been supplied for model when only one was expected"}},
      {"two na_action", false, true, R"J({"model": {}, "na_action": {"x": "omit"}, "na_action": {}})J", nullptr,
       {"multiple values have been supplied for na_action when only one was expected"}},
      {"two wald", false, true, R"J({"wald": {}, "model": {}, "wald": {}})J", nullptr,
       {"multiple values have been supplied for wald when only one was expected"}},
      {"no model", false, true, R"J({"options": {}})J", nullptr, {"missing key model"}},
      {"no fixed", false, true, R"J({"model": {}})J", R"J({"model": {"fixed": {"terms": ["mu"]}}})J", {}},
      {"intercept first", false, true, R"J({"model": {"fixed": "x"}})J",
       R"J({"model": {"fixed": {"terms": ["mu", "x"]}}})J", {}},
      {"trait instead of intercept", false, true, R"J({"model": {"fixed": "trait + x"}})J",
       R"J({"model": {"fixed": {"terms": ["trait", "x"]}}})J", {}},
      {"trait instead of intercept, standalone", true, true, R"J({"model": {"fixed": "Trait x"}})J",
       R"J({"model": {"fixed": {"terms": ["Trait", "x"]}}})J", {}},
      {"intercept removed", false, true, R"J({"model": {"fixed": "-1 + x"}})J",
       R"J({"model": {"fixed": {"terms": ["x"]}}})J", {}},
      {"intercept removed, standalone", true, true, R"J({"model": {"fixed": "-1 x"}})J",
       R"J({"model": {"fixed": {"terms": ["x"]}}})J", {}},
      {"repeated fixed term", false, true, R"J({"model": {"fixed": "x + x"}})J",
       R"J({"model": {"fixed": {"terms": ["mu", "x"]}}})J",
       {"duplicate terms were dropped from the fixed part of the model", "terms dropped: x"}},
      {"fixed object kept", false, true, R"J({"model": {"fixed": {"terms": ["x"]}}})J", nullptr, {}},
      {"single response", false, true, R"J({"model": {"response": "yield", "fixed": "x"}})J",
       R"J({"model": {"response": "yield", "fixed": {"terms": ["mu", "x"]}}})J", {}},
      {"two responses", false, true, R"J({"model": {"response": "y1 + y2"}})J",
       R"J({"model": {"response": {"terms": ["y1", "y2"]}, "fixed": {"terms": ["mu"]}}})J", {}},
      {"two responses, standalone", true, true, R"J({"model": {"response": "y1 y2"}})J",
       R"J({"model": {"response": {"terms": ["y1", "y2"]}, "fixed": {"terms": ["mu"]}}})J", {}},
      {"response array", false, true, R"J({"model": {"response": ["y1", "y2"]}})J",
       R"J({"model": {"response": ["y1", "y2"], "fixed": {"terms": ["mu"]}}})J", {}},
      {"random and residual", false, true,
       R"J({"model": {"fixed": "x", "random": "ar1(row):ar1(col) + units", "residual": "units", "other": "kept"}})J",
       R"J({"model": {"fixed": {"terms": ["mu", "x"]},
           "random": {"terms": [{"interaction": [{"name": "ar1", "arguments": ["row"]},
                                                 {"name": "ar1", "arguments": ["col"]}]}, "units"]},
           "residual": {"terms": ["units"]}, "other": "kept"}})J",
       {}},
      {"family text", false, true, R"J({"model": {"fixed": "x", "family": "binomial(link = logit)"}})J",
       R"J({"model": {"fixed": {"terms": ["mu", "x"]},
           "family": {"name": "binomial", "link": "logit"}}})J",
       {}},
      {"family array", false, true, R"J({"model": {"family": ["poisson()", "gaussian(link=identity)"]}})J",
       R"J({"model": {"family": [{"name": "poisson"},
           {"name": "gaussian", "link": "identity"}],
           "fixed": {"terms": ["mu"]}}})J",
       {}},
      {"family not a call", false, true, R"J({"model": {"family": "ar1"}})J", R"J({"model": {"family": "ar1",
           "fixed": "mu"}})J",
       {"ar1 is not a function, there are no opening and / or closing parenthesis",
        "a family is written as a function call, such as poisson() or binomial(link = logit), of one of: "
        "gaussian, binomial, poisson, gamma, negative_binomial, cumulative, multinomial, threshold"}},
      {"partial expansion", false, false,
       R"J({"model": {"fixed": "x", "family": "poisson()"}, "na_action": {"x": "omit"}, "wald": {"den_df": "none"},
           "predict": {"classify": "x"}})J",
       R"J({"model": {"fixed": {"terms": ["mu", "x"]}, "family": "poisson()"}, "na_action": {"x": "omit"},
           "wald": {"den_df": "none"}, "predict": {"classify": "x"}})J",
       {}},
      {"empty model options removed", false, true, R"J({"model": {"fixed": "x", "options": {}}})J",
       R"J({"model": {"fixed": {"terms": ["mu", "x"]}}})J", {}},
      {"filled model options kept", false, true, R"J({"model": {"fixed": "x", "options": {"a": 1}}})J",
       R"J({"model": {"fixed": {"terms": ["mu", "x"]}, "options": {"a": 1}}})J", {}},
      {"numeric term", false, true, R"J({"model": {"fixed": "2 + x"}})J",
       R"J({"model": {"fixed": "2 + x"}})J",
       {"unexpected numeric value in model definition", "issue occurred trying to process 2", "2 + x"}},
      {"incomplete formula", false, true, R"J({"model": {"random": "a:"}})J",
       R"J({"model": {"random": "a:", "fixed": "mu"}})J",
       {"incomplete term in the model statement", "issue occurred trying to process :", "a:"}},
  };
  // The loop ignores the outcome of a row, so one failing row does not stop the others from being
  // reported.
  for (const auto& c : cases) run(c);
}

// Covers how na_action and wald are translated into options, the sparse part of the model and
// fown. A request that was carried out disappears from the root; one that was refused stays there
// for the rows to show.
TEST(ApiStandardiseAndExpandJson, MissingValuesAndWald) {
  // For x, omit gives missing_values mv_remove and fail gives mv_fail, replacing an earlier
  // mv_include. For y, include adds the term mv at the end of sparse, creating sparse if needed,
  // so "s" becomes s, mv. In wald, den_df none gives ddf -1 and algebraic gives 2, conditional
  // sets fcon and incremental removes it, and f_test "a|b" becomes "!FOWN a;b", replacing an old
  // fown. A bad den_df leaves wald in place, but a bad ss_type is reported and the work goes on:
  // f_test is still translated and wald is removed.
  const std::vector<Job_case> cases = {
      {"omit and include", false, true, R"J({"model": {"fixed": "x"}, "na_action": {"x": "omit", "y": "include"}})J",
       R"J({"model": {"fixed": {"terms": ["mu", "x"]}, "sparse": {"terms": ["mv"]}},
           "options": {"missing_values": "mv_remove"}})J",
       {}},
      {"include into existing sparse", false, true,
       R"J({"model": {"sparse": "s"}, "na_action": {"y": "include"}})J",
       R"J({"model": {"sparse": {"terms": ["s", "mv"]}, "fixed": {"terms": ["mu"]}}})J", {}},
      {"y fail", false, true, R"J({"model": {}, "na_action": {"y": "fail"}})J",
       R"J({"model": {"fixed": {"terms": ["mu"]}}, "options": {"y_missing_values": "mv_fail"}})J", {}},
      {"x fail replaces an earlier setting", false, true,
       R"J({"model": {}, "options": {"missing_values": "mv_include"}, "na_action": {"x": "fail"}})J",
       R"J({"model": {"fixed": {"terms": ["mu"]}}, "options": {"missing_values": "mv_fail"}})J", {}},
      {"bad x", false, true, R"J({"model": {}, "na_action": {"x": "drop"}})J",
       R"J({"model": {"fixed": {"terms": ["mu"]}}, "na_action": {"x": "drop"}})J",
       {"drop is an invalid value for x", "valid values are: fail, include, omit"}},
      {"bad y", false, true, R"J({"model": {}, "na_action": {"y": "maybe"}})J",
       R"J({"model": {"fixed": {"terms": ["mu"]}}, "na_action": {"y": "maybe"}})J",
       {"maybe is an invalid value for y", "valid values are: fail, include, omit"}},
      {"wald settings", false, true,
       R"J({"model": {}, "wald": {"den_df": "none", "ss_type": "conditional", "f_test": "a|b"}, "fown": "old"})J",
       R"J({"model": {"fixed": {"terms": ["mu"]}}, "options": {"ddf": -1, "fcon": true}, "fown": "!FOWN a;b"})J", {}},
      {"incremental removes fcon", false, true,
       R"J({"model": {}, "options": {"fcon": true, "ddf": 1}, "wald": {"ss_type": "incremental", "den_df": "algebraic"}})J",
       R"J({"model": {"fixed": {"terms": ["mu"]}}, "options": {"ddf": 2}})J", {}},
      {"bad den_df", false, true, R"J({"model": {}, "wald": {"den_df": "exact"}})J",
       R"J({"model": {"fixed": {"terms": ["mu"]}}, "wald": {"den_df": "exact"}, "options": {}})J",
       {"exact is an invalid value for den_df", "valid values are: algebraic, numeric, none"}},
      {"bad ss_type goes on", false, true, R"J({"model": {}, "wald": {"ss_type": "marginal", "f_test": "a"}})J",
       R"J({"model": {"fixed": {"terms": ["mu"]}}, "options": {}, "fown": "!FOWN a"})J",
       {"marginal is an invalid value for ss_type", "valid values are: conditional, incremental"}},
  };
  for (const auto& c : cases) run(c);
}

// Covers dataset groups, where several columns are merged into one variable. The error rows pin
// down the half-finished tree as well, so a change in the order of the steps shows up here even
// when the message stays the same.
TEST(ApiStandardiseAndExpandJson, ColumnGroups) {
  // The group variable is built from the first listed column, taking over its other members: G
  // from [1, "B"] keeps x 1 from A and gets columns [1, 2] and group 2. Column order follows the
  // group, so ["B", "A"] with numbers 9 and 7 gives [9, 7]. Used columns are first marked
  // DELETE_THIS_ARG and removed once the groups have succeeded; the mark is also how H is caught
  // reusing A. The group count is written after the last column, so it is absent when B fails the
  // level or type check. After an error the model stays unexpanded.
  const std::vector<Job_case> cases = {
      {"group by number and name", false, true,
       R"J({"dataset": {"variables": [{"name": "A", "x": 1}, {"name": "B"}, {"name": "C"}],
           "group": {"G": [1, "B"]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "G", "x": 1, "user_column_number": [1, 2], "group": 2},
           {"name": "C", "user_column_number": 3}]}, "model": {"fixed": {"terms": ["mu"]}}})J",
       {}},
      {"host column numbers kept", false, true,
       R"J({"dataset": {"variables": [{"name": "A", "user_column_number": 7}, {"name": "B", "user_column_number": 9}],
           "group": {"G": ["B", "A"]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "G", "user_column_number": [9, 7], "group": 2}]},
           "model": {"fixed": {"terms": ["mu"]}}})J",
       {}},
      {"empty group", false, true,
       R"J({"dataset": {"variables": [{"name": "A"}], "group": {"G": []}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "A", "user_column_number": 1}]},
           "model": {"fixed": {"terms": ["mu"]}}})J",
       {}},
      {"column in two groups", false, true,
       R"J({"dataset": {"variables": [{"name": "A"}, {"name": "B"}, {"name": "C"}],
           "group": {"G": [1, 2], "H": ["A"]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "G", "user_column_number": [1, 2], "group": 2}, {"name": "A",
           "user_column_number": 1, "DELETE_THIS_ARG": true}, {"name": "B", "user_column_number": 2,
           "DELETE_THIS_ARG": true}, {"name": "C", "user_column_number": 3}], "group": {"G": [1, 2], "H": ["A"]}},
           "model": {}})J",
       {"the value (A) supplied for group H, appears in at least one other group statement"}},
      {"column number out of range", false, true,
       R"J({"dataset": {"variables": [{"name": "A"}, {"name": "B"}, {"name": "C"}], "group": {"G": [0]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "A", "user_column_number": 1}, {"name": "B", "user_column_number": 2},
           {"name": "C", "user_column_number": 3}], "group": {"G": [0]}}, "model": {}})J",
       {"invalid column number (0) supplied for group G was expecting a value in the range [1, 3]"}},
      {"unknown column name", false, true,
       R"J({"dataset": {"variables": [{"name": "A"}], "group": {"G": ["Z"]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "A", "user_column_number": 1}], "group": {"G": ["Z"]}}, "model": {}})J",
       {"invalid column name (Z) supplied for group G, a variable with that name could not be found"}},
      {"identifier is a variable name", false, true,
       R"J({"dataset": {"variables": [{"name": "A"}, {"name": "B"}], "group": {"A": ["A", "B"]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "A", "user_column_number": 1}, {"name": "B", "user_column_number": 2}],
           "group": {"A": ["A", "B"]}}, "model": {}})J",
       {"the group identifier, A, is not unique, it also appears as a variable name"}},
      {"identifier repeated", false, true,
       R"J({"dataset": {"variables": [{"name": "A"}, {"name": "B"}], "group": {"G": ["A"], "G": ["B"]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "G", "user_column_number": [1], "group": 1}, {"name": "A",
           "user_column_number": 1, "DELETE_THIS_ARG": true}, {"name": "B", "user_column_number": 2}],
           "group": {"G": ["A"], "G": ["B"]}}, "model": {}})J",
       {"the group identifier, G, is not unique"}},
      {"different level counts", false, true,
       R"J({"dataset": {"variables": [{"name": "A", "number_of_levels": 3}, {"name": "B", "factor_labels": ["x", "y"]}],
           "group": {"G": ["A", "B"]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "G", "number_of_levels": 3, "user_column_number": [1]},
           {"name": "A", "number_of_levels": 3, "user_column_number": 1, "DELETE_THIS_ARG": true},
           {"name": "B", "factor_labels": ["x", "y"], "user_column_number": 2}], "group": {"G": ["A", "B"]}},
           "model": {}})J",
       {"all variables used to define group G should have the same number of levels"}},
      {"different types", false, true,
       R"J({"dataset": {"variables": [{"name": "A", "field_type": "FACTOR"}, {"name": "B"}],
           "group": {"G": ["A", "B"]}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "G", "field_type": "FACTOR", "user_column_number": [1]},
           {"name": "A", "field_type": "FACTOR", "user_column_number": 1, "DELETE_THIS_ARG": true},
           {"name": "B", "user_column_number": 2}], "group": {"G": ["A", "B"]}}, "model": {}})J",
       {"all variables used to define group G should be of the same type (i.e. all variates or all factors)"}},
      {"group not an array", false, true,
       R"J({"dataset": {"variables": [{"name": "A"}], "group": {"G": "A"}}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "A", "user_column_number": 1}], "group": {"G": "A"}}, "model": {}})J",
       {"was expecting an array for children of group"}},
      {"no variables", false, true, R"J({"dataset": {"group": {"G": [1]}}, "model": {}})J", nullptr,
       {"missing key variables"}},
      {"variable without name", false, true, R"J({"dataset": {"variables": [{"x": 1}], "group": {"G": [1]}}, "model": {}})J",
       nullptr, {"missing key name"}},
      {"no group", false, true, R"J({"dataset": {"variables": [{"name": "A"}]}, "model": {}})J",
       R"J({"dataset": {"variables": [{"name": "A"}]}, "model": {"fixed": {"terms": ["mu"]}}})J", {}},
  };
  // Rows without a group member belong here too: the last one shows that user_column_number is not
  // added to the variables unless the dataset has groups.
  for (const auto& c : cases) run(c);
}

// A null root must end in a reported error rather than a crash. It needs its own test because
// run() asserts that the parsed root is not null.
TEST(ApiStandardiseAndExpandJson, AbsentRoot) {
  Json_context json;
  Error_handler errh;
  api_standardise_and_expand_json(errh, flavour(false), json, nullptr, true);
  EXPECT_EQ(texts(errh), std::vector<std::string>{"JPTR is not associated"});
  // Messages are counted from 1, so this is the single message checked above. The internal type
  // sets it apart from a mistake in the user's job.
  EXPECT_EQ(errh.message(1).etype, etype_internal);
}

// A small realistic job: two datasets with column groups, a model with
// fixed, random and residual parts, a family, a predict request with levels,
// Wald settings; other root members left alone.
// Formula texts with several model-function calls in one term list: every
// call is checked, normalised and adjusted, wherever it stands.
constexpr const char* walk_datasets = R"J(
  "dataset": {"name": "d", "number_of_observations": 4, "variables": [
     {"name": "Site", "factor_labels": ["A", "B"]},
     {"name": "g", "factor_labels": ["g1", "g2", "g3"], "number_of_levels": 3}]},
  "dataset": {"name": "K", "number_of_observations": 3, "column_labels": ["g3", "g1", "g2"], "variables": []})J";

// A row for formulas that contain function calls. It holds just the model, since the datasets that
// the calls refer to are the same for the whole table.
struct Walk_case {
  const char* name;
  // Written without the outer braces, because run_walk() puts them around the text.
  const char* model;     // the members of "model"
  const char* expected;  // the expanded "model"; nullptr when refused
  // Not limited to refused rows: an accepted row can carry notes as well, as the grp row does.
  std::vector<std::string> messages;
};

// Builds a job from the row's model and the shared datasets, expands it in full, and then checks
// either the resulting model or the refusal.
void run_walk(const Walk_case& c) {
  SCOPED_TRACE(c.name);
  Json_context json;
  // walk_datasets starts with its own "dataset" key and has no outer braces, so it is joined after
  // a comma and the root is closed here. The std::string is needed at the start because two
  // character pointers can't be added.
  Json_tree root = json_parse(json, std::string("{\"model\": {") + c.model + "}," + walk_datasets + "}");
  ASSERT_NE(root, nullptr) << json.error_message;
  Error_handler errh;
  api_standardise_and_expand_json(errh, flavour(false), json, root.get(), true);
  if (c.expected != nullptr) {
    // Compares the model alone; the datasets are there to be looked up and are not part of the
    // expected text.
    EXPECT_EQ(json_print(json_find_child(root.get(), "model")), canonical(c.expected));
    EXPECT_FALSE(errh.terminate);
  } else {
    // For a refused row the handler must ask the caller to stop. The tree is not compared, so
    // these rows say nothing about how far the expansion got.
    EXPECT_TRUE(errh.terminate);
  }
  // Checked for both outcomes: it shows that a refused row failed for the intended reason and that
  // an accepted one gave no unexpected notes.
  EXPECT_EQ(texts(errh), c.messages);
  EXPECT_EQ(errh.stack.count, 0);
}

// Most rows put the call of interest second or third, so a walk that handles the first call and
// then stops would fail them.
TEST(ApiStandardiseAndExpandJson, EveryCallOfATermListIsProcessed) {
  // An offset(w) term leaves the list and becomes options.offset "w", but is refused in random, in
  // an interaction or as an argument. Renamed calls keep the user's wording in
  // user_facing_factor_name: cor(Site) becomes coru, and vm(g, K) becomes giv with the name
  // "vm(g,K)", the blank gone. str(a + b, c) flattens into one linked list a, b, c. A needless
  // grp(g1) is replaced by g1 with a note, not a refusal. The last three rows give a response call
  // as text, in an array and as a node, and expect the same place rule to apply.
  const std::vector<Walk_case> cases = {
      {"unknown function second", R"J("random": "ar1(Site) + foo(x)")J", nullptr,
       {"in the function call foo(x), foo is not a recognised model function"}},
      {"unknown function third", R"J("random": "units + ar1(Site) + foo(x)")J", nullptr,
       {"in the function call foo(x), foo is not a recognised model function"}},
      {"offset after another call moves", R"J("fixed": "Site + pol(g,2) + offset(w)")J",
       R"J({"fixed": {"terms": ["mu", "Site", {"name": "pol", "arguments": ["g", 2]}]}, "options": {"offset": "w"}})J",
       {}},
      {"offset in random refused when not first", R"J("fixed": "Site", "random": "ar1(Site) + offset(w)")J", nullptr,
       {"in the function call offset(w), offset is not valid in the random part of the model"}},
      {"offset in an interaction refused when not first", R"J("fixed": "Site + pol(g,2):offset(w)")J", nullptr,
       {"in the function call offset(w), offset can not be used as part of an interaction"}},
      {"vm becomes giv when not first", R"J("random": "ar1(Site) + vm(g, K)")J",
       R"J({"random": {"terms": [{"name": "ar1", "arguments": ["Site"]},
                                 {"name": "giv", "arguments": ["g", 1], "user_facing_factor_name": "vm(g,K)",
                                  "already_processed": true}]},
            "fixed": {"terms": ["mu"]}})J",
       {}},
      {"cor renamed when not first", R"J("random": "units + cor(Site) + corh(g)")J",
       R"J({"random": {"terms": ["units", {"name": "coru", "arguments": ["Site"], "user_facing_factor_name": "cor(Site)",
                                  "already_processed": true},
                                 {"name": "coruh", "arguments": ["g"], "user_facing_factor_name": "corh(g)",
                                  "already_processed": true}]},
            "fixed": {"terms": ["mu"]}})J",
       {}},
      {"str with a formula", R"J("random": "str(a + b, c)")J",
       R"J({"random": {"terms": [{"linked": ["a", "b", "c"]}]}, "fixed": {"terms": ["mu"]}})J", {}},
      {"grp notes in term order", R"J("random": "grp(g1):x + grp(g2)")J",
       R"J({"random": {"terms": [{"interaction": ["g1", "x"]}, "g2"]}, "fixed": {"terms": ["mu"]}})J",
       {"in the function call grp(g1), the use of the grp function is not required. This term will be treated as "
        "if just g1 was supplied instead",
        "in the function call grp(g2), the use of the grp function is not required. This term will be treated as "
        "if just g2 was supplied instead"}},
      {"unknown function second in an interaction", R"J("random": "ar1(Site):foo(x)")J", nullptr,
       {"in the function call foo(x), foo is not a recognised model function"}},
      {"call argument of the second call", R"J("fixed": "Site + pol(g,2) + lin(offset(w))")J", nullptr,
       {"in the function call offset(w), offset can not be used as an argument to a function call"}},
      {"second call in a dsum model", R"J("random": "dsum(~ a + foo(x) | Site)")J", nullptr,
       {"in the function call foo(x), foo is not a recognised model function"}},
      {"single response call meets the place rule", R"J("response": "ar1(y)")J", nullptr,
       {"in the function call ar1(y), ar1 is not valid in the response part of the model"}},
      {"response call in an array meets the place rule", R"J("response": ["y1", "ar1(y)"])J", nullptr,
       {"in the function call ar1(y), ar1 is not valid in the response part of the model"}},
      {"response written as a call node meets the place rule",
       R"J("response": {"name": "ar1", "arguments": ["y"]})J", nullptr,
       {"in the function call ar1(y), ar1 is not valid in the response part of the model"}},
  };
  // These rows go through run_walk(), since the whole root would otherwise repeat the two datasets
  // in each expected text.
  for (const auto& c : cases) run_walk(c);
}

// Covers a dsum whose model is a formula starting with a tilde, and minus signs that stand after
// other terms or inside brackets.
TEST(ApiStandardiseAndExpandJson, OneSidedDsumAndInterceptRemoval) {
  // Site has the labels A and B, so dsum(~ a + b | Site) gives 2 x 2 = 4 interactions: a with
  // levels 1 and 2, then b with levels 1 and 2, where the number in sat is the label's position
  // and Site_A! or Site_B! is the displayed name. A "- 1" at the end removes mu just as a leading
  // one does, also after a call or a bracket. In (a-b):(c-d) a product is dropped if either factor
  // was removed: a:c stays, while a:d, b:c and also b:d are marked drop, so two minus signs do not
  // cancel.
  const std::vector<Walk_case> cases = {
      {"one-sided dsum model", R"J("random": "dsum(~ a + b | Site)")J",
       R"J({"random": {"terms": [
             {"interaction": [{"name": "sat", "arguments": ["Site", 1], "already_processed": true,
                               "user_facing_factor_name": "Site_A!"}, "a"]},
             {"interaction": [{"name": "sat", "arguments": ["Site", 2], "already_processed": true,
                               "user_facing_factor_name": "Site_B!"}, "a"]},
             {"interaction": [{"name": "sat", "arguments": ["Site", 1], "already_processed": true,
                               "user_facing_factor_name": "Site_A!"}, "b"]},
             {"interaction": [{"name": "sat", "arguments": ["Site", 2], "already_processed": true,
                               "user_facing_factor_name": "Site_B!"}, "b"]}]},
            "fixed": {"terms": ["mu"]}})J",
       {}},
      {"y ~ x - 1", R"J("response": "y", "fixed": "x - 1")J",
       R"J({"response": "y", "fixed": {"terms": ["x"]}})J", {}},
      {"no intercept after a call", R"J("response": "y", "fixed": "x + pol(z,2) - 1")J",
       R"J({"response": "y", "fixed": {"terms": ["x", {"name": "pol", "arguments": ["z", 2]}]}})J", {}},
      {"no intercept after a bracket", R"J("response": "y", "fixed": "(a+b):c - 1")J",
       R"J({"response": "y", "fixed": {"terms": [{"interaction": ["a", "c"]}, {"interaction": ["b", "c"]}]}})J", {}},
      {"removed factors", R"J("fixed": "(a-b):(c-d)")J",
       R"J({"fixed": {"terms": ["mu", {"interaction": ["a", "c"]}, {"interaction": ["a", "d"], "drop": true},
                                 {"interaction": ["b", "c"], "drop": true}, {"interaction": ["b", "d"], "drop": true}]}})J",
       {}},
  };
  for (const auto& c : cases) run_walk(c);
}

// Runs the features together in one job, to catch steps that work alone but disturb each other,
// such as a response that names a column group.
TEST(ApiStandardiseAndExpandJson, RealisticJob) {
  // Repeated dataset members are allowed, unlike a repeated model, and each dataset resolves its
  // own groups. A number inside a group is a position in variables, not a user_column_number: in
  // snps, 2 picks the second variable, m1, whose host number 7 is then what the group records.
  const char* input = R"J({
    "dataset": {"name": "trial", "number_of_observations": 4, "number_of_variables": 5,
      "variables": [{"name": "site", "field_type": "FACTOR", "number_of_levels": 2},
                    {"name": "block", "field_type": "FACTOR", "number_of_levels": 3},
                    {"name": "y1"}, {"name": "y2"}, {"name": "row"}],
      "group": {"yields": ["y1", 4]}},
    "dataset": {"name": "markers", "number_of_observations": 2, "number_of_variables": 3,
      "variables": [{"name": "id"}, {"name": "m1", "user_column_number": 7}, {"name": "m2", "user_column_number": 8}],
      "group": {"snps": [2, "m2"]}},
    "model": {"response": "yields", "fixed": "site*block - block",
              "random": "site:block + ar1(row):ar1(col) + site:block",
              "residual": "dsum(units | site)", "family": "gaussian(link = identity)"},
    "predict": {"classify": "site", "levels": {"site": ["A", "B"]}, "average": "block"},
    "wald": {"den_df": "algebraic", "ss_type": "conditional", "f_test": "site|block"},
    "options": {"maxit": 20},
    "api_options": {"debug_level": 0}
  })J";
  // site*block stands for site, block and site:block; taking block away again leaves site and
  // site:block, with block at the end marked drop. The second site:block in random is gone. The
  // predict object becomes an array of requests, and the levels for site move into values on its
  // classify entry. The wald settings end up as ddf 2 and fcon after the user's maxit, with f_test
  // turned into fown, while api_options is passed through unchanged.
  const char* expected = R"J({
    "dataset": {"name": "trial", "number_of_observations": 4, "number_of_variables": 5,
      "variables": [{"name": "site", "field_type": "FACTOR", "number_of_levels": 2, "user_column_number": 1},
                    {"name": "block", "field_type": "FACTOR", "number_of_levels": 3, "user_column_number": 2},
                    {"name": "yields", "user_column_number": [3, 4], "group": 2},
                    {"name": "row", "user_column_number": 5}]},
    "dataset": {"name": "markers", "number_of_observations": 2, "number_of_variables": 3,
      "variables": [{"name": "id", "user_column_number": 1},
                    {"name": "snps", "user_column_number": [7, 8], "group": 2}]},
    "model": {"response": "yields",
              "fixed": {"terms": ["mu", "site", {"interaction": ["site", "block"]},
                                  {"term_name": "block", "drop": true}]},
              "random": {"terms": [{"interaction": ["site", "block"]},
                                   {"interaction": [{"name": "ar1", "arguments": ["row"]},
                                                    {"name": "ar1", "arguments": ["col"]}]}]},
              "residual": {"terms": [{"interaction": [{"name": "sat", "arguments": ["site"],
                                                      "already_processed": true, "user_facing_factor_name": "dsum"},
                                                     "units"]}]},
              "family": {"name": "gaussian", "link": "identity"}},
    "predict": [{"classify": [{"term_name": "site", "values": ["A", "B"]}],
                 "average": [{"term_name": "block"}]}],
    "options": {"maxit": 20, "ddf": 2, "fcon": true},
    "api_options": {"debug_level": 0},
    "fown": "!FOWN site;block"
  })J";
  // One context serves both the input here and the expected document parsed further down.
  Json_context json;
  Json_tree root = json_parse(json, input);
  ASSERT_NE(root, nullptr) << json.error_message;
  Error_handler errh;
  api_standardise_and_expand_json(errh, flavour(false), json, root.get(), true);
  // Both trees are printed with indentation so that a mismatch in this long document shows up as a
  // few differing lines instead of one huge one. The temporary expected tree lives until the end
  // of the full expression, so its pointer is valid while it is printed.
  EXPECT_EQ(json_print(root.get(), {.indent = 1}), json_print(json_parse(json, expected).get(), {.indent = 1}));
  // Only the random part reports a duplicate; removing block with a minus sign in fixed gives no
  // message. The extra parentheses keep the commas in the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(texts(errh), (std::vector<std::string>{"duplicate terms were dropped from the random part of the model",
                                                   "terms dropped: site:block"}));
  // Dropped duplicates are a notice, so the job must still be allowed to go on.
  EXPECT_FALSE(errh.terminate);
}

}  // namespace
}  // namespace tarvex
