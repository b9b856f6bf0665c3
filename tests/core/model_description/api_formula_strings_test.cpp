// Formula and function strings into JSON term nodes, and the removal of
// repeated terms: the worked examples in both flavours, the messages, and
// the duplicate marks against the pairwise rule applied literally.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "model_description/api_model_description.hpp"
#include "core/model_description/model_description_test_support.hpp"

namespace tarvex {
namespace {

using model_description_test::flavour;
using model_description_test::texts;

// The term list a formula gives in a part, printed.
std::string terms_of(const Communication& comm, std::string_view formula, std::string_view part,
                     Error_handler& errh) {
  // The context is declared before the tree, so the tree is destroyed first when the function
  // returns.
  Json_context json;
  Json_tree parent = json_new_object();
  Json_value* out = nullptr;
  api_formula_string_to_jptr(errh, comm, json, parent.get(), formula, part, {.out_node = &out});
  // A model part gives an object with the list under "terms", while a prediction key such as
  // "classify" gives the list itself. Printing the list in both cases lets one table hold both
  // kinds of row.
  const Json_value* list = api_is_model_part(part) ? json_find(out, "terms") : out;
  return json_print(list);
}

// Gives the printed JSON of one function call. Unlike the formula entry point, this one fills a
// tree owned by the caller and needs no parent. A text that is not a function gives the empty
// string here, which the failing rows expect.
std::string function_of(const Communication& comm, std::string_view text, std::string_view part,
                        Error_handler& errh) {
  Json_context json;
  Json_tree node;
  api_function_string_to_jptr(errh, comm, text, json, node, part);
  return json_print(node.get());
}

// One formula written in both flavours, which must give the same JSON. The host form joins terms
// with + and interactions with a colon, the standalone form with blanks and a full stop. A null
// expected value limits the row to checking that no message is raised.
struct Formula_case {
  const char* name;
  const char* part;
  const char* host_in;
  const char* sa_in;  // nullptr: no standalone form
  const char* expected;
};

// Runs each row in both flavours against a single expected text, so a difference between the two
// readers shows up as a failure. An intercept written as 1 comes out as the term "mu", and "x - 1"
// becomes x followed by a dropped "mu".
TEST(ApiFormulaStringToJptr, WorkedExamples) {
  const std::vector<Formula_case> cases = {
      {"interaction of calls", "random", "ar1(row):ar1(col) + units", "ar1(row).ar1(col) units",
       R"([{"interaction":[{"name":"ar1","arguments":["row"]},{"name":"ar1","arguments":["col"]}]},"units"])"},
      {"intercept as one", "fixed", "1 + x", "1 x", R"(["mu","x"])"},
      {"dropped interaction", "random", "-a:b", "-a.b", R"([{"interaction":["a","b"],"drop":true}])"},
      {"dropped term", "random", "-a", "-a", R"([{"term_name":"a","drop":true}])"},
      {"dropped intercept", "fixed", "x - 1", "x -1", R"(["x",{"term_name":"mu","drop":true}])"},
      {"factorial", "fixed", "a*b", "a*b", R"(["a","b",{"interaction":["a","b"]}])"},
      {"dsum inside a part", "residual", "dsum(units | site)", "dsum(units | site)",
       R"([{"name":"dsum","arguments":[{"terms":["units"]},"site"]}])"},
      {"str", "random", "str(a + b, c)", "str(a b, c)", R"([{"linked":["a","b","c"]}])"},
      {"reserved names pass", "random", "mu + mv + units + trait", "mu mv units Trait",
       nullptr},  // checked below for no message
      {"prediction key", "classify", "site:variety", "site.variety",
       R"([{"interaction":["site","variety"]}])"},
      {"quoted text kept", "random", "\"a:b\" + c", "\"a.b\" c", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool standalone : {false, true}) {
      const char* in = standalone ? c.sa_in : c.host_in;
      if (in == nullptr) continue;
      Error_handler errh;
      const std::string got = terms_of(flavour(standalone), in, c.part, errh);
      if (c.expected != nullptr) {
        EXPECT_EQ(got, c.expected) << in;
      }
      // Messages are numbered from 1, so the first one is read only when the count is above zero.
      EXPECT_EQ(errh.count, 0) << in << " " << (errh.count > 0 ? errh.message(1).message : "");
    }
  }
  // The colon inside the quotes must not split the text into an interaction, and the quotes stay
  // part of the term. The table row leaves this out because the quoted text differs between the
  // flavours and so cannot share one expected value.
  Error_handler errh;
  EXPECT_EQ(terms_of(flavour(false), "\"a:b\" + c", "random", errh), R"(["\"a:b\"","c"])");
}

// One call text per flavour with the JSON both must give. An empty expected text stands for a call
// that could not be read.
struct Function_case {
  const char* name;
  const char* part;
  const char* host_in;
  const char* sa_in;
  const char* expected;
};

// Named arguments become name and value pairs, with numbers and vectors typed rather than kept as
// text. With "f(=5)" the name is empty and only the bare value 5 remains. A dsum gives its terms
// as an object with "terms" inside a model part, but as a plain argument in "family". Messages are
// left to the Messages test, since the last row raises one.
TEST(ApiFunctionStringToJptr, WorkedExamples) {
  const std::vector<Function_case> cases = {
      {"named real argument", "random", "ar1(row,init=0.3)", "ar1(row,init=0.3)",
       R"({"name":"ar1","arguments":["row",{"name":"init","value":0.3}]})"},
      {"vector value", "random", "us(site,init=[1,0.5,1])", "us(site,init=[1,0.5,1])",
       R"({"name":"us","arguments":["site",{"name":"init","value":[1,0.5,1]}]})"},
      {"blanks around equals", "family", "binomial(link = logit)", "binomial(link = logit)",
       R"({"name":"binomial","arguments":[{"name":"link","value":"logit"}]})"},
      {"leading equals", "family", "f(=5)", "f(=5)", R"({"name":"f","arguments":[5]})"},
      {"str", "random", "str(a + b, c)", "str(a b, c)", R"({"linked":["a","b","c"]})"},
      {"empty call", "random", "zero()", "zero()", R"({"name":"zero","arguments":[]})"},
      {"dsum outside a part", "family", "dsum(units | site)", "dsum(units | site)",
       R"({"name":"dsum","arguments":["units","site"]})"},
      {"nested call", "random", "at(site,ar1(row))", "at(site,ar1(row))",
       R"({"name":"at","arguments":["site",{"name":"ar1","arguments":["row"]}]})"},
      {"name kept as written", "random", "AR1(row)", "AR1(row)", R"({"name":"AR1","arguments":["row"]})"},
      {"not a function", "family", "ar1", "ar1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool standalone : {false, true}) {
      Error_handler errh;
      const std::string got = function_of(flavour(standalone), standalone ? c.sa_in : c.host_in, c.part, errh);
      EXPECT_EQ(got, c.expected) << standalone;
    }
  }
}

// A failing text with the full list of messages it must raise, in order. The flag picks which of
// the two entry points reads the text.
struct Message_case {
  const char* name;
  bool function;  // a function text, else a formula
  const char* part;
  const char* text;
  std::vector<std::string> messages;
};

// A failing formula reports the general fault, then the piece being processed, then the whole
// formula, as in "2 + x" where the middle message names just 2. Failures in names and in function
// calls have shorter lists.
TEST(ApiFormulaStrings, Messages) {
  const std::vector<Message_case> cases = {
      {"numeric term in fixed", false, "fixed", "2 + x",
       {"unexpected numeric value in model definition", "issue occurred trying to process 2", "2 + x"}},
      {"numeric term in random", false, "random", "1",
       {"unexpected numeric value in model definition", "issue occurred trying to process 1", "1"}},
      {"incomplete formula", false, "random", "a +",
       {"incomplete term in the model statement", "issue occurred trying to process +", "a +"}},
      {"bracket error", false, "random", "a:(b",
       {"Invalid formula term: a:(b.", "Error: Unclosed bracket \"(\" at position 3."}},
      {"name too long", false, "random", "abcdefghijabcdefghijabcdefghij12",
       {"abcdefghijabcdefghijabcdefghij12 is invalid, variable names must be <= 31 characters long"}},
      {"not a function", true, "family", "ar1",
       {"ar1 is not a function, there are no opening and / or closing parenthesis"}},
      {"bracket first", true, "family", "(x)",
       {"(x) is not a function, there are no opening and / or closing parenthesis"}},
      {"argument name not valid", true, "family", "f(1a=5)",
       {"1a=5 is invalid, variable names must begin with a character"}},
      {"argument without value", true, "random", "ar1(row,init=)",
       {"invalid argument to ar1", "init="}},  // the empty value is not named
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    // The returned JSON is ignored here because the rows are only about what reaches the error
    // handler.
    if (c.function)
      function_of(flavour(false), c.text, c.part, errh);
    else
      terms_of(flavour(false), c.text, c.part, errh);
    // The whole list is compared, so an extra message fails the row just as a missing one does.
    EXPECT_EQ(texts(errh), c.messages);
  }
  // A term with a bad name is still added before it is reported.
  Error_handler errh;
  // The name has 32 characters, three runs of ten letters and two digits, one more than the 31
  // allowed.
  EXPECT_EQ(terms_of(flavour(false), "abcdefghijabcdefghijabcdefghij12", "random", errh),
            R"(["abcdefghijabcdefghijabcdefghij12"])");
  // Deeply nested calls are refused rather than read without bound.
  std::string deep = "x";
  // Builds 300 calls around x, which is past the limit of 256 levels, so the reader has to stop
  // with a message and give no node.
  for (int k = 0; k < 300; ++k) deep = "f(" + deep + ")";
  Error_handler deep_errh;
  EXPECT_EQ(function_of(flavour(false), deep, "family", deep_errh), "");
  EXPECT_TRUE(deep_errh.terminate);
  EXPECT_EQ(deep_errh.message(1).message, "function calls are nested more than 256 levels deep");
}

// Only nodes that hold text are expanded. The tree has a text for a model part, a text for a
// prediction key and a part that is already an object, and the final print shows what became of
// each one in place.
TEST(ApiExpandFormulaString, ReplacesTextsOnly) {
  const Communication comm = flavour(false);
  Json_context json;
  Json_tree root = json_parse(json, R"({"random": "a + b", "ignore": "c", "fixed": {"terms": ["x"]}})");
  Error_handler errh;
  Json_value* random = json_find(root.get(), "random");
  bool replaced = false;
  api_expand_formula_string(errh, comm, json, random, "random", {.replaced = &replaced});
  EXPECT_TRUE(replaced);
  Json_value* ignore = json_find(root.get(), "ignore");
  // With object set to false the list takes the place of the text directly, without a "terms"
  // object around it, which is the shape the prediction keys use.
  api_expand_formula_string(errh, comm, json, ignore, "ignore", {.object = false, .replaced = &replaced});
  EXPECT_TRUE(replaced);
  Json_value* fixed = json_find(root.get(), "fixed");
  // The flag is still true from the call before, so reading false afterwards shows that the call
  // writes it even when it changes nothing.
  api_expand_formula_string(errh, comm, json, fixed, "fixed", {.replaced = &replaced});
  EXPECT_FALSE(replaced);
  EXPECT_EQ(json_print(root.get()), R"({"random":{"terms":["a","b"]},"ignore":["c"],"fixed":{"terms":["x"]}})");
  // A failed formula leaves the text in place.
  Json_tree bad = json_parse(json, R"({"random": "a +"})");
  // The failure has to leave the tree as it was, with the flag false, so that the caller still
  // holds the formula as it was given.
  Json_value* node = json_find(bad.get(), "random");
  api_expand_formula_string(errh, comm, json, node, "random", {.replaced = &replaced});
  EXPECT_FALSE(replaced);
  EXPECT_EQ(json_print(bad.get()), R"({"random":"a +"})");
}

// The value goes in as the whole argument text and comes out without its name. "link = logit"
// loses the blanks around the sign, and "1a=5" stays whole because 1a cannot be a name, which is
// why the message for f(1a=5) quotes the full text.
TEST(ApiSplitOutArgName, Cases) {
  const Communication comm = flavour(false);
  struct Case {
    const char* in;
    const char* name;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"init=0.3", "init", "0.3"}, {"link = logit", "link", "logit"}, {"=5", "", "5"},
      {"1a=5", "", "1a=5"},        {"init=", "init", ""},             {"row", "", "row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The name starts out filled so that the rows expecting an empty name prove that the call
    // clears it.
    std::string name = "old", value = c.in;
    api_split_out_arg_name(comm, name, value);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(value, c.value);
  }
}

// A term list before and after the removal, with the messages it raises. An empty message list
// means that the terms had to go silently.
struct Duplicate_case {
  const char* name;
  const char* part;
  const char* terms;  // a JSON array
  const char* expected;
  std::vector<std::string> messages;
};

// A plain repeat is removed and reported, but a term that meets its own dropped form goes without
// a message. In a model part the dropped entry for a stays in the list, whereas in a prediction
// key the two cancel and both go. A dropped intercept is removed along with the "mu" it cancels.
// Repeats are reported from the end of the list backwards, so a,b,a,b lists b before a.
TEST(ApiDropDuplicateTerms, WorkedExamples) {
  const std::vector<Duplicate_case> cases = {
      {"plain repeat", "random", R"(["a","a"])", R"(["a"])",
       {"duplicate terms were dropped from the random part of the model", "terms dropped: a"}},
      {"listed last first", "random", R"(["a","b","a","b"])", R"(["a","b"])",
       {"duplicate terms were dropped from the random part of the model", "terms dropped: b, a"}},
      {"fixed a - a", "fixed", R"(["mu","a",{"term_name":"a","drop":true}])",
       R"(["mu",{"term_name":"a","drop":true}])", {}},
      {"intercept removed", "fixed", R"(["mu","x",{"term_name":"mu","drop":true}])", R"(["x"])", {}},
      {"prediction key pairs", "ignore", R"(["a","b",{"term_name":"a","drop":true}])", R"(["b"])", {}},
      {"prediction key repeat", "ignore", R"(["a","a"])", R"(["a"])",
       {"duplicate terms were dropped from the predict ignore statement", "terms dropped: a"}},
      {"lone dropped prediction term", "ignore", R"([{"term_name":"z","drop":true}])", "[]",
       {"should not have been able to remove all the terms"}},
      {"interactions by name", "random", R"([{"interaction":["a","b"]},{"interaction":["a","b"]},"a"])",
       R"([{"interaction":["a","b"]},"a"])",
       {"duplicate terms were dropped from the random part of the model", "terms dropped: a:b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json_context json;
    Json_tree list = json_parse(json, c.terms);
    Error_handler errh;
    api_drop_duplicate_terms(errh, flavour(false), json, list.get(), c.part,
                             std::string_view(c.part) == "ignore");
    EXPECT_EQ(json_print(list.get()), c.expected);
    EXPECT_EQ(texts(errh), c.messages);
  }
}

// The pairwise marking rule, literally, for comparison.
std::vector<int> literal_marks(std::vector<int> marks, const std::vector<std::string>& names, bool pairing) {
  const std::size_t n = marks.size();
  // Marks are 0 for a plain term, -1 for a dropped term that stays listed, 1 for one removed
  // silently and 2 for a repeat that is removed and reported. Both 1 and -1 count as dropped when
  // two terms are compared.
  auto pm = [](int m) { return m == 1 || m == -1; };
  // Written as i + 1 < n because n is unsigned, and n - 1 would wrap round for an empty list.
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      if (names[i] != names[j]) continue;
      if (pairing) {
        // Later pairs can overwrite earlier marks, so the order of the loops is part of the rule.
        // For a, a, -a the marks go from 0,0,-1 to 0,2,-1, then 1,2,1, then 1,1,1, and nothing is
        // reported.
        if (pm(marks[i]) || pm(marks[j]))
          marks[i] = marks[j] = 1;
        else
          marks[j] = 2;
      } else if (marks[j] == 0) {
        // A plain term after a dropped one of the same name goes silently, while one after another
        // plain term is a repeat to report.
        marks[j] = pm(marks[i]) ? 1 : 2;
      } else if (marks[i] == 0 && pm(marks[j])) {
        // The dropped entry comes later and cancels the plain term before it. Without pairing, a,
        // a, -a ends as 1,2,-1, so the second a is reported and the dropped entry stays.
        marks[i] = 1;
      }
    }
  // A dropped term in a prediction key that met no partner has nothing to act on, so it is removed
  // as well.
  if (pairing)
    for (int& m : marks)
      if (m == -1) m = 1;
  return marks;
}

// Builds random lists, works out the kept terms and the reported names from the literal rule, and
// compares them with what the real routine leaves and says.
TEST(ApiDropDuplicateTerms, AgreesWithThePairwiseRule) {
  // The fixed seed gives the same lists on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // With four names and up to seven terms, repeats are common, and any list of five or more must
  // have one.
  const std::vector<std::string> pool = {"mu", "a", "b", "c"};
  for (int trial = 0; trial < 3000; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 7);
    std::vector<std::string> names;
    std::vector<int> marks;
    std::string list = "[";
    for (int k = 0; k < n; ++k) {
      names.push_back(pool[rng() % pool.size()]);
      const bool drop = rng() % 3 == 0;
      // A dropped "mu" starts with mark 1, not -1, because the entry itself never stays in the
      // list.
      marks.push_back(drop ? (names.back() == "mu" ? 1 : -1) : 0);
      if (k > 0) list += ",";
      list += drop ? R"({"term_name":")" + names.back() + R"(","drop":true})" : "\"" + names.back() + "\"";
    }
    list += "]";
    for (bool pairing : {false, true}) {
      SCOPED_TRACE(list + (pairing ? " pairing" : ""));
      // The marks are passed by value, so the starting marks survive for the second setting of the
      // flag and for choosing the printed form below.
      const std::vector<int> expected = literal_marks(marks, names, pairing);
      std::string kept = "[";
      std::string reported;
      bool first = true;
      for (int k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(k);
        if (expected[i] == 1 || expected[i] == 2) continue;
        if (!first) kept += ",";
        first = false;
        // The starting mark tells whether the term was written as a dropped object or as a plain
        // string, and a kept term must print in that same form.
        kept += marks[i] != 0 ? R"({"term_name":")" + names[i] + R"(","drop":true})" : "\"" + names[i] + "\"";
      }
      kept += "]";
      // Runs backwards with a signed index, as the routine lists the dropped names from last to
      // first.
      for (int k = n - 1; k >= 0; --k)
        if (expected[static_cast<std::size_t>(k)] == 2) reported += (reported.empty() ? "" : ", ") + names[static_cast<std::size_t>(k)];
      Json_context json;
      Json_tree tree = json_parse(json, list);
      Error_handler errh;
      api_drop_duplicate_terms(errh, flavour(false), json, tree.get(), pairing ? "ignore" : "random", pairing);
      EXPECT_EQ(json_print(tree.get()), kept);
      // When no term is left the routine has a different message, as the worked example for a lone
      // dropped term shows, so the names are compared only when something remains.
      if (kept != "[]" && !reported.empty()) {
        ASSERT_EQ(errh.count, 2);
        EXPECT_EQ(errh.message(2).message, "terms dropped: " + reported);
      }
    }
  }
}

}  // namespace
}  // namespace tarvex
