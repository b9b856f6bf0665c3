// Dataset-description test, model-function tests on term texts in both
// flavours, link and distribution codes, and the model-part display names.
#include "model_description/model_json_predicates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model_description/json_schema.hpp"
#include "model_description/jptr_predicates.hpp"
#include "core/model_description/model_description_test_support.hpp"

namespace tarvex {
namespace {

using model_description_test::flavour;

// The number of variables may come from a "variables" array, even an empty one, or from
// "number_of_variables", but "number_of_observations" is needed beside either. A root that is an
// array and a null pointer both give false, so callers can pass the result of a lookup without
// testing it first.
TEST(JptrIsDataset, NeedsVariablesAndObservations) {
  Json_context json;
  struct Case {
    const char* text;
    bool want;
  };
  for (const Case& c : {Case{R"({"variables": [], "number_of_observations": 3})", true},
                        Case{R"({"number_of_variables": 2, "number_of_observations": 3})", true},
                        Case{R"({"number_of_variables": 2})", false},
                        Case{R"({"number_of_observations": 3})", false}, Case{"[1]", false}}) {
    SCOPED_TRACE(c.text);
    Json_tree t = json_parse(json, c.text);
    EXPECT_EQ(jptr_is_dataset(t.get()), c.want);
  }
  EXPECT_FALSE(jptr_is_dataset(nullptr));
}

TEST(JptrPredicates, NodeKinds) {
  Json_context json;
  // Trailing blanks of the wanted name are ignored, so "ar1  " finds ar1, while "ar1v" does not:
  // the names must agree in full, not just in their first letters.
  Json_tree fn = json_parse(json, R"({"name": "ar1", "arguments": ["row"]})");
  EXPECT_TRUE(jptr_is_function(fn.get()));
  EXPECT_TRUE(jptr_is_function(fn.get(), "ar1"));
  EXPECT_TRUE(jptr_is_function(fn.get(), "ar1  "));
  EXPECT_FALSE(jptr_is_function(fn.get(), "ar1v"));
  // Without a wanted name the "arguments" member is enough to make a function; once a name is
  // asked for, a node that has none cannot match.
  Json_tree nameless = json_parse(json, R"({"arguments": []})");
  EXPECT_TRUE(jptr_is_function(nameless.get()));
  EXPECT_FALSE(jptr_is_function(nameless.get(), "ar1"));
  // A function may also sit inside a "function" member next to options such as "drop", and the
  // wrapper node itself must still be recognised.
  Json_tree dropped = json_parse(json, R"({"function": {"name": "ar1", "arguments": []}, "drop": true})");
  EXPECT_TRUE(jptr_is_function(dropped.get()));
  Json_tree named = json_parse(json, R"({"name": "k", "value": 2})");
  EXPECT_TRUE(jptr_is_named_arg(named.get()));
  EXPECT_FALSE(jptr_is_function(named.get()));
  // A named argument needs both "name" and "value"; a name alone is not enough.
  Json_tree name_only = json_parse(json, R"({"name": "k"})");
  EXPECT_FALSE(jptr_is_named_arg(name_only.get()));
  Json_tree linked = json_parse(json, R"({"linked": ["a", "b"]})");
  EXPECT_TRUE(jptr_is_linked(linked.get()));
  EXPECT_TRUE(jptr_is_linked_group(linked.get()));
  Json_tree inter = json_parse(json, R"({"interaction": ["a", "b"]})");
  EXPECT_TRUE(jptr_is_interaction(inter.get()));
  Json_tree formula = json_parse(json, R"({"terms": ["a"]})");
  EXPECT_TRUE(jptr_is_formula(formula.get()));
  EXPECT_FALSE(jptr_is_formula(inter.get()));
  EXPECT_FALSE(jptr_is_function(nullptr));
  EXPECT_FALSE(jptr_is_interaction(nullptr));
}

// "Trait" is reserved in the standalone flavour only, whereas "mu" is reserved in both. On the
// host the comparison is case-sensitive and skips trailing blanks, hence the "MU" and "units  "
// checks.
TEST(NameTests, ReservedAndValid) {
  const Communication host = flavour(false);
  const Communication sa = flavour(true);
  EXPECT_TRUE(is_reserved_name(host, "mu"));
  EXPECT_TRUE(is_reserved_name(sa, "mu"));
  EXPECT_TRUE(is_reserved_name(sa, "Trait"));
  EXPECT_FALSE(is_reserved_name(host, "Trait"));
  EXPECT_FALSE(is_reserved_name(host, "MU"));
  EXPECT_TRUE(is_reserved_name(host, "units  "));
  // These rules hold in both flavours: 31 characters is the longest name accepted, a leading digit
  // or a dot is refused, and a reserved or empty name is not valid for a variable.
  for (const Communication* c : {&host, &sa}) {
    EXPECT_TRUE(is_valid_variable_name(*c, std::string(31, 'a')));
    EXPECT_FALSE(is_valid_variable_name(*c, std::string(32, 'a')));
    EXPECT_FALSE(is_valid_variable_name(*c, "1a"));
    EXPECT_FALSE(is_valid_variable_name(*c, "a.b"));
    EXPECT_FALSE(is_valid_variable_name(*c, "units"));
    EXPECT_FALSE(is_valid_variable_name(*c, ""));
    EXPECT_TRUE(is_valid_variable_name(*c, "yield"));
  }
}

TEST(IsModelFun, TermTexts) {
  const Communication host = flavour(false);
  const Communication sa = flavour(true);
  struct Case {
    const char* what;
    const Communication* comm;
    const char* text;
    // Without a name any function will do. The views point at string literals, so they stay valid
    // for as long as the table is used.
    std::optional<std::string_view> name;
    // No suffix and a blank suffix are different requests: with none, "ar1v(row)" is not ar1, but
    // with "" or " " it is, because a blank suffix accepts whatever letters follow the name, or no
    // letters.
    std::optional<std::string_view> suffix;
    bool want;
  };
  // The host cases show that the name asked for is recoded before it is compared: fa looks for
  // sfa, xfa for fa and coru for cor. So on the host a search for fa must not find "fa(site,2)",
  // while in the standalone flavour the name is taken as written and the same text does match.
  const std::vector<Case> cases = {
      {"named", &host, "ar1(row)", "ar1", std::nullopt, true},
      {"trimmed", &host, "  ar1(row)  ", "ar1", std::nullopt, true},
      {"other function", &host, "ar1v(row)", "ar1", std::nullopt, false},
      {"no brace", &host, "ar1", "ar1", std::nullopt, false},
      {"only the prefix", &host, "ar1(", "ar1", std::nullopt, false},
      {"with suffix", &host, "ar1v(row)", "ar1", "v", true},
      {"suffix not there", &host, "ar1(row)", "ar1", "v", false},
      {"blank suffix, none", &host, "ar1(row)", "ar1", " ", true},
      {"blank suffix, v", &host, "ar1v(row)", "ar1", "", true},
      {"blank suffix, no brace", &host, "ar1", "ar1", "", false},
      {"case matters", &host, "AR1(row)", "ar1", std::nullopt, false},
      {"any function", &host, "ar1(row)", std::nullopt, std::nullopt, true},
      {"any function, plain term", &host, "units", std::nullopt, std::nullopt, false},
      {"suffix h", &host, "corh(site)", std::nullopt, "h", true},
      {"suffix h absent", &host, "cor(site)", std::nullopt, "h", false},
      {"suffix p", &host, "vecp(x)", std::nullopt, "p", true},
      {"suffix longer than the name", &host, "p(x)", std::nullopt, "xp", false},
      {"host: fa means sfa", &host, "sfa(site,2)", "fa", std::nullopt, true},
      {"host: fa is not fa", &host, "fa(site,2)", "fa", std::nullopt, false},
      {"host: xfa means fa", &host, "fa(site,2)", "xfa", std::nullopt, true},
      {"host: coru means cor", &host, "cor(site)", "coru", std::nullopt, true},
      {"standalone: fa is fa", &sa, "fa(site,2)", "fa", std::nullopt, true},
      {"standalone: no recoding", &sa, "sfa(site,2)", "fa", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The label is shown with a failure, which otherwise would not tell which row of the table
    // went wrong.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_model_fun(*c.comm, c.text, c.name, c.suffix), c.want);
  }
}

TEST(LinkFunctionNameToId, Codes) {
  struct Case {
    const char* name;
    std::int64_t code;
  };
  // Matching is case-sensitive and skips trailing blanks but not leading ones: "log   " gives 5
  // and " logit" gives -999, the result for the empty name and any other name not known.
  for (const Case& c : {Case{"identity", 1}, Case{"logit", 2}, Case{"probit", 3}, Case{"cloglog", 4},
                        Case{"log", 5}, Case{"sqrt", 6}, Case{"inverse", 7}, Case{"log   ", 5}, Case{"", -999},
                        Case{"LOG", -999}, Case{"Logit", -999}, Case{" logit", -999}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_function_name_to_id(c.name), c.code);
  }
}

// The second code of is_identity_link and is_normal_dist is optional and, when given, must be 1 as
// well: (1) and (1, 1) hold for the link, (1, 2) and (2, 1) do not. The combined test takes two or
// four codes, and a single code other than 1 among them makes it false.
TEST(FamilyCodes, NormalAndIdentity) {
  EXPECT_TRUE(is_identity_link(1));
  EXPECT_FALSE(is_identity_link(1, 2));
  EXPECT_TRUE(is_identity_link(1, 1));
  EXPECT_FALSE(is_identity_link(2));
  EXPECT_FALSE(is_identity_link(2, 1));
  EXPECT_TRUE(is_normal_dist(1));
  EXPECT_FALSE(is_normal_dist(1, 3));
  EXPECT_FALSE(is_normal_dist(2, 1));
  EXPECT_TRUE(is_normal_dist_with_identity_link(1, 1));
  EXPECT_FALSE(is_normal_dist_with_identity_link(1, 2));
  EXPECT_FALSE(is_normal_dist_with_identity_link(2, 1));
  EXPECT_TRUE(is_normal_dist_with_identity_link(1, 1, 1, 1));
  EXPECT_FALSE(is_normal_dist_with_identity_link(1, 1, 1, 5));
  EXPECT_FALSE(is_normal_dist_with_identity_link(1, 1, 2, 1));
}

TEST(IsMissingValue, ExactCode) {
  EXPECT_TRUE(is_missing_value(-1e-37));
  // The two values differ by one part in ten million, which a double can tell apart, so a
  // comparison with a tolerance that wide would fail here.
  EXPECT_FALSE(is_missing_value(-1.0000001e-37));
  EXPECT_FALSE(is_missing_value(0.0));
}

TEST(PrettyType, PartNames) {
  // Known part names come back unchanged.
  for (const char* part : {"fixed", "random", "residual", "response", "sparse"}) {
    EXPECT_EQ(json_schema::pretty_type(part), part);
  }
  EXPECT_EQ(json_schema::pretty_type("random  "), "random");
  // An unknown name is wrapped rather than refused. Trailing blanks are cut before the lookup, and
  // case matters, so "Fixed  " ends as "<UNKNOWN:Fixed>".
  EXPECT_EQ(json_schema::pretty_type("family"), "<UNKNOWN:family>");
  EXPECT_EQ(json_schema::pretty_type("Fixed  "), "<UNKNOWN:Fixed>");
}

}  // namespace
}  // namespace tarvex
