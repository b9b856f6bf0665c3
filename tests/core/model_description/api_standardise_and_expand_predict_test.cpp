// Prediction requests in standard form: the worked examples as whole root
// documents, in both flavours where a formula is involved, with the messages.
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

// Runs whole root documents through json_parse, api_standardise_and_expand_predict and json_print,
// and compares the printed text and the reported messages with the wanted ones. The call edits the
// parsed tree in place, so the same root is printed afterwards. One table drives both flavours: a
// row holds the host text, a standalone text where the formula is spelt differently, and one
// result that both must reach. A second, smaller test shows that a faulty predict object does not
// keep a later one from being expanded.
struct Predict_case {
  const char* name;
  // Used with flavour(false). Formulas here join factors with ":" and add terms with "+", as in
  // "site:variety" and "site + variety".
  const char* host_in;
  const char* sa_in;  // nullptr: no standalone form
  // Shared by both flavours, so the standard form must not depend on the formula spelling:
  // "site:variety" and "site.variety" both become ["site", "variety"]. It passes through
  // canonical() before it is compared.
  const char* expected;
  // The full list in the order reported, again the same for both flavours. An empty list means
  // that nothing at all may be reported.
  std::vector<std::string> messages;
};

// Beyond the values, the rows fix what happens to input that cannot be converted: a message is
// reported and the offending part stays as it was. For {"present": 3} the surrounding object is
// still put into the predict array, but the 3 itself is kept.
TEST(ApiStandardiseAndExpandPredict, WorkedExamples) {
  // Repeated predict members are gathered into one array at the place of the first, so "b" still
  // follows it in the first row. Levels are folded into the factor they belong to: "site:variety"
  // with levels {"site": ["A", "B"]} gives [{"term_name": "site", "values": ["A", "B"]},
  // "variety"], and the levels member disappears. An array or number as levels has no factor name,
  // so it is accepted for a single factor and refused for "site + variety". "NoValueSupplied"
  // leaves a factor with no values member.
  const std::vector<Predict_case> cases = {
      {"two members gathered", R"J({"a": 1, "predict": {"classify": "x"}, "b": 2, "predict": {"classify": "y"}})J",
       nullptr, R"J({"a": 1, "predict": [{"classify": ["x"]}, {"classify": ["y"]}], "b": 2})J", {}},
      {"array kept", R"J({"predict": [{"classify": "x"}, {"present": "y"}]})J", nullptr,
       R"J({"predict": [{"classify": ["x"]}, {"present": ["y"]}]})J", {}},
      {"array then another member", R"J({"predict": [{"classify": "x"}], "predict": {"classify": "y"}})J", nullptr,
       R"J({"predict": [{"classify": ["x"]}], "predict": {"classify": "y"}})J",
       {"expected either a single predict node containing an array of objects or one or more predict nodes each "
        "containing a single object"}},
      {"interaction without levels", R"J({"predict": {"classify": "site:variety"}})J",
       R"J({"predict": {"classify": "site.variety"}})J", R"J({"predict": [{"classify": ["site", "variety"]}]})J", {}},
      {"levels dictionary", R"J({"predict": {"classify": "site:variety", "levels": {"site": ["A", "B"]}}})J",
       R"J({"predict": {"classify": "site.variety", "levels": {"site": ["A", "B"]}}})J",
       R"J({"predict": [{"classify": [{"term_name": "site", "values": ["A", "B"]}, "variety"]}]})J", {}},
      {"levels array for one factor", R"J({"predict": {"classify": "variety", "levels": [1, 2, 3]}})J", nullptr,
       R"J({"predict": [{"classify": [{"term_name": "variety", "values": [1, 2, 3]}]}]})J", {}},
      {"levels number for one factor", R"J({"predict": {"levels": 5, "classify": "variety"}})J", nullptr,
       R"J({"predict": [{"classify": [{"term_name": "variety", "values": 5}]}]})J", {}},
      {"levels text", R"J({"predict": {"classify": "variety", "levels": "A"}})J", nullptr,
       R"J({"predict": [{"classify": ["variety"], "levels": "A"}]})J", {"invalid type supplied for predict levels"}},
      {"sum without levels", R"J({"predict": {"classify": "site + variety"}})J",
       R"J({"predict": {"classify": "site variety"}})J", R"J({"predict": [{"classify": ["site", "variety"]}]})J", {}},
      {"sum with levels array", R"J({"predict": {"classify": "site + variety", "levels": [1]}})J", nullptr,
       R"J({"predict": [{"classify": ["site", "variety"], "levels": [1]}]})J",
       {"invalid type supplied for predict levels"}},
      {"sum with levels for one", R"J({"predict": {"classify": "site + variety", "levels": {"variety": [1]}}})J",
       nullptr, R"J({"predict": [{"classify": ["site", {"term_name": "variety", "values": [1]}]}]})J", {}},
      {"sum with an interaction", R"J({"predict": {"classify": "site + site:variety"}})J", nullptr,
       R"J({"predict": [{"classify": ["site", {"interaction": ["site", "variety"]}]}]})J",
       {"was expecting only a single term, or an interaction for the predict classify"}},
      {"a model function in an interaction", R"J({"predict": {"classify": "fac(x):blk"}})J", nullptr,
       R"J({"predict": [{"classify": [{"name": "fac", "arguments": ["x"]}, "blk"]}]})J", {}},
      {"a model function alone", R"J({"predict": {"classify": "fac(x)"}})J", nullptr,
       R"J({"predict": [{"classify": [{"name": "fac", "arguments": ["x"]}]}]})J", {}},
      {"levels of a model function by its name",
       R"J({"predict": {"classify": "fac(x):blk", "levels": {"fac(x)": [1, 2.5]}}})J", nullptr,
       R"J({"predict": [{"classify": [{"term_name": {"name": "fac", "arguments": ["x"]}, "values": [1, 2.5]},
           "blk"]}]})J", {}},
      {"levels for a factor not classified",
       R"J({"predict": {"classify": "site:variety", "levels": {"site": [1], "block": [2]}}})J", nullptr,
       R"J({"predict": [{"classify": [{"term_name": "site", "values": [1]}, "variety"]}]})J",
       {"levels were supplied for terms not in the predict classify: block"}},
      {"empty levels object stays", R"J({"predict": {"classify": "site:variety", "levels": {}}})J", nullptr,
       R"J({"predict": [{"classify": ["site", "variety"], "levels": {}}]})J", {}},
      {"average text", R"J({"predict": {"average": "site"}})J", nullptr,
       R"J({"predict": [{"average": [{"term_name": "site"}]}]})J", {}},
      {"average dictionary", R"J({"predict": {"average": {"site": [1, 2], "block": "NoValueSupplied", "rep": 3}}})J",
       nullptr,
       R"J({"predict": [{"average": [{"term_name": "site", "values": [1, 2]}, {"term_name": "block"},
           {"term_name": "rep", "values": ["3"]}]}]})J",
       {}},
      {"average array", R"J({"predict": {"average": ["site", "block"]}})J", nullptr,
       R"J({"predict": [{"average": [{"term_name": "site"}, {"term_name": "block"}]}]})J", {}},
      {"average array with a number", R"J({"predict": {"average": [3]}})J", nullptr,
       R"J({"predict": [{"average": [3]}]})J",
       {"expected a factor name to be supplied for elements of average, supplied value: 3"}},
      {"average logical", R"J({"predict": {"average": true}})J", nullptr, R"J({"predict": [{"average": true}]})J",
       {"expected either a factor name, an array of factor names or a dictionary, with a factor names as the keys "
        "for average"}},
      {"average dictionary with a logical", R"J({"predict": {"average": {"site": [1], "x": false}}})J", nullptr,
       R"J({"predict": [{"average": {"site": [1], "x": false}}]})J",
       {"expected either a factor name, an array of factor names or a dictionary, with a factor names as the keys "
        "for average"}},
      {"present text", R"J({"predict": {"present": "site"}})J", nullptr, R"J({"predict": [{"present": ["site"]}]})J",
       {}},
      {"present number", R"J({"predict": {"present": 3}})J", nullptr, R"J({"predict": [{"present": 3}]})J",
       {"was expecting either a string or a vector of strings for present"}},
      {"present dictionary", R"J({"predict": {"present": {"site": "NoValueSupplied", "block": [2, 3, 4]}}})J",
       nullptr, R"J({"predict": [{"present": [{"term_name": "site"}, {"term_name": "block", "values": [2, 3, 4]}]}]})J",
       {}},
      {"present dictionary with a logical", R"J({"predict": {"present": {"site": true}}})J", nullptr,
       R"J({"predict": [{"present": {"site": true}}]})J",
       {"expected either a factor name, an array of factor names or a dictionary, with a factor names as the keys "
        "for present"}},
      {"classify twice", R"J({"predict": {"classify": "a", "classify": "b"}})J", nullptr,
       R"J({"predict": [{"classify": ["a"], "classify": "b"}]})J",
       {"multiple values have been supplied for classify when only one was expected"}},
      {"repeated ignore term", R"J({"predict": {"ignore": "a + a"}})J", R"J({"predict": {"ignore": "a a"}})J",
       R"J({"predict": [{"ignore": ["a"]}]})J",
       {"duplicate terms were dropped from the predict ignore statement", "terms dropped: a"}},
      {"a term and its dropped copy cancel", R"J({"predict": {"use": "a + b - a"}})J",
       R"J({"predict": {"use": "a b -a"}})J", R"J({"predict": [{"use": ["b"]}]})J", {}},
      {"nothing left", R"J({"predict": {"except": "-z"}})J", nullptr, R"J({"predict": [{"except": []}]})J",
       {"should not have been able to remove all the terms"}},
      {"other members kept", R"J({"predict": {"classify": "x", "sed": true}})J", nullptr,
       R"J({"predict": [{"classify": ["x"], "sed": true}]})J", {}},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, since all rows share the same expectations below.
    SCOPED_TRACE(c.name);
    // The host flavour runs first, then the standalone one, each on a newly parsed tree, because
    // the call changes the tree it is given.
    for (bool standalone : {false, true}) {
      const char* in = standalone ? c.sa_in : c.host_in;
      // Skips only this flavour, not the row: a row with a null sa_in has already run in the host
      // flavour by the time this is reached.
      if (in == nullptr) continue;
      // Declared before the tree so that it is destroyed after it, and is still there for the
      // expansion, which takes both.
      Json_context json;
      Json_tree root = json_parse(json, in);
      // A fatal check, because the tree is used on the next lines. It leaves the whole test
      // function, so the rows after a text that does not parse are not run.
      ASSERT_NE(root, nullptr) << json.error_message;
      // A new handler for each run, so the message list compared below holds nothing from an
      // earlier row or flavour.
      Error_handler errh;
      api_standardise_and_expand_predict(errh, flavour(standalone), json, root.get());
      // Comparing printed text also fixes member order and repeated members: in the "classify
      // twice" row the first classify becomes ["a"] while the second stays behind it as plain "b".
      EXPECT_EQ(json_print(root.get()), canonical(c.expected)) << in;
      // The input is added to the failure text because the trace gives only the row name, which
      // does not tell the two flavours apart.
      EXPECT_EQ(texts(errh), c.messages) << in;
    }
  }
}

// An error in one element of the array must not end the walk over the others. The faulty object
// comes first here, so stopping early would leave "classify": "x" unexpanded.
TEST(ApiStandardiseAndExpandPredict, LaterObjectsExpandedAfterAnError) {
  Json_context json;
  Json_tree root = json_parse(json, R"J({"predict": [{"present": 3}, {"classify": "x"}]})J");
  Error_handler errh;
  api_standardise_and_expand_predict(errh, flavour(false), json, root.get());
  // The first object keeps its 3, while the second has its text turned into the array ["x"].
  EXPECT_EQ(json_print(root.get()), canonical(R"J({"predict": [{"present": 3}, {"classify": ["x"]}]})J"));
  // Exactly one message: the valid second object adds none, and the faulty first one is reported
  // once.
  EXPECT_EQ(texts(errh), std::vector<std::string>{"was expecting either a string or a vector of strings for present"});
}

}  // namespace
}  // namespace tarvex
