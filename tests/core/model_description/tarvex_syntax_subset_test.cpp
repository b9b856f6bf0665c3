// Names and texts in the two syntax flavours, the variable-name rule with its
// messages, and the relationship-file extension tests.
#include "model_description/tarvex_syntax_subset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_description/jptr_predicates.hpp"
#include "core/model_description/model_description_test_support.hpp"

namespace tarvex {
namespace {

using model_description_test::flavour;

// Checks the text helpers that word names and options for the user, and the predicates that
// classify names, JSON nodes and file extensions. Most tests put the same input to the host and
// the standalone flavour, since the two differ in separators, in the spelling of the trait name
// and in how options are described. The variable-name rule is tested both with an error handler,
// where the message counts, and without one, where just the result does.
TEST(AltDirectiveText, BothFlavours) {
  const Communication sa = flavour(true), host = flavour(false);
  struct Case {
    const char* name;
    // No value and a blank value must give the same text: the MAXIT row passes blanks and still
    // expects no value after the name.
    std::optional<std::string> value;
    const char* directive;
    const char* host;
  };
  // The standalone text adds a missing exclamation mark, keeps the case and appends the value, so
  // DENSE with 1200 gives !DENSE 1200. The host text is a lower-case phrase that leaves the value
  // out. The one-letter x passes through unchanged in both.
  const std::vector<Case> cases = {
      {"DENSE", std::nullopt, "!DENSE", "the dense option"},
      {"DENSE", "1200", "!DENSE 1200", "the dense option"},
      {"!GDENSE", std::nullopt, "!GDENSE", "the gdense option"},
      {"aising", std::nullopt, "!aising", "the aisingularities option"},
      {"x", std::nullopt, "x", "x"},
      {"  MAXIT  ", "  ", "!MAXIT", "the maxit option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> v;
    // The view points into the row's own string, which outlives both calls below.
    if (c.value) v = *c.value;
    EXPECT_EQ(alt_directive_text(sa, c.name, v), c.directive);
    EXPECT_EQ(alt_directive_text(host, c.name, v), c.host);
  }
}

// Both flavours trim the outer blanks. The host also turns the point into a colon and Trait into
// trait; the standalone text is otherwise left as it is.
TEST(AltModelTermText, HostUsesItsSymbolsAndTraitName) {
  EXPECT_EQ(alt_model_term_text(flavour(false), "  at(Trait,1).units "), "at(trait,1):units");
  EXPECT_EQ(alt_model_term_text(flavour(true), "  at(Trait,1).units "), "at(Trait,1).units");
}

TEST(CombineLabels, LevelsAndInteractions) {
  const Communication sa = flavour(true), host = flavour(false);
  EXPECT_EQ(combine_term_and_level_labels(host, "site ", " A1 "), "site_A1");
  // The last argument changes the result: with 1 the host leaves the level label off, with 2 or
  // with no argument it adds it. The standalone flavour leaves it off even with 5.
  EXPECT_EQ(combine_term_and_level_labels(host, "site", "A1", 1), "site");
  EXPECT_EQ(combine_term_and_level_labels(host, "site", "A1", 2), "site_A1");
  EXPECT_EQ(combine_term_and_level_labels(sa, "site", "A1", 5), "site");
  EXPECT_EQ(combine_interaction_term_names(host, "a", "b"), "a:b");
  EXPECT_EQ(combine_interaction_term_names(sa, "a", "b"), "a.b");
  // A first name that ends in an exclamation mark already carries its separator, so no colon is
  // put in.
  EXPECT_EQ(combine_interaction_term_names(host, "dsum_site!", "b"), "dsum_site!b");
}

TEST(CheckVariableNameValidity, RulesInOrderWithMessages) {
  const Communication host = flavour(false), sa = flavour(true);
  // The two sides of the length limit: 31 characters are accepted, 32 are not.
  const std::string n31(31, 'a'), n32(32, 'a');
  struct Case {
    std::string name;
    bool reserved_test;
    bool valid;
    std::string message;  // host flavour
  };
  // The message starts with the name itself, so the one for the empty name begins with a blank.
  // The word units is refused or accepted depending on reserved_test alone.
  const std::vector<Case> cases = {
      {n31, true, true, ""},
      {n32, true, false, n32 + " is invalid, variable names must be <= 31 characters long"},
      {"", true, false, " is invalid, variable names null string is not a valid name"},
      {"2x", true, false, "2x is invalid, variable names must begin with a character"},
      {"a.b", true, false,
       "a.b is invalid, variable names must not contain any of the following symbols: .*:/!#$|()"},
      {"units", true, false,
       "units is invalid, variable names may not be one of the following reserved words: trait, mu, mv or units"},
      {"units", false, true, ""},
      {"mu", false, true, ""},
      {"yield", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    EXPECT_EQ(check_variable_name_validity(host, c.name, &errh, c.reserved_test), c.valid);
    if (c.valid) {
      EXPECT_EQ(errh.count, 0);
    } else {
      // Must hold before message 1 is read in the lines below.
      ASSERT_EQ(errh.count, 1);
      EXPECT_EQ(errh.message(1).message, c.message);
      EXPECT_EQ(errh.message(1).ecode, ehc_invalid_syntax);
      EXPECT_EQ(errh.message(1).routine, "CHECK_VARIABLE_NAME_VALIDITY");
      EXPECT_TRUE(errh.terminate);
    }
  }
  // Without a handler nothing is reported; the standalone flavour names Trait.
  EXPECT_FALSE(check_variable_name_validity(sa, "Trait"));
  // The comparison is case sensitive and the host reserves trait in lower case, so Trait is an
  // ordinary name there.
  EXPECT_TRUE(check_variable_name_validity(host, "Trait"));
  Error_handler errh;
  check_variable_name_validity(sa, "mv", &errh);
  EXPECT_EQ(errh.message(1).message,
            "mv is invalid, variable names may not be one of the following reserved words: Trait, mu, mv or units");
}

TEST(NamePredicates, ReservedAndValid) {
  const Communication host = flavour(false), sa = flavour(true);
  EXPECT_TRUE(is_reserved_name(host, "mu"));
  // Trailing blanks do not hide a reserved word, but a change of case does, as MU shows below.
  EXPECT_TRUE(is_reserved_name(sa, "mu  "));
  EXPECT_TRUE(is_reserved_name(sa, "Trait"));
  EXPECT_FALSE(is_reserved_name(host, "Trait"));
  EXPECT_FALSE(is_reserved_name(host, "MU"));
  EXPECT_FALSE(is_valid_variable_name(host, std::string(32, 'x')));
  EXPECT_FALSE(is_valid_variable_name(host, "1a"));
  EXPECT_FALSE(is_valid_variable_name(host, "a.b"));
  EXPECT_FALSE(is_valid_variable_name(sa, "a.b"));
  EXPECT_FALSE(is_valid_variable_name(host, "units"));
  EXPECT_TRUE(is_valid_variable_name(host, "variety"));
}

// A node is classified by the members it has, not by a type tag, so the tree holds one small
// object for each combination of interest.
TEST(NodePredicates, ByMembers) {
  Json_context json;
  Json_tree t = json_parse(json, R"({"f": {"name": "ar1", "arguments": ["row"]}, "g": {"arguments": []},
      "d": {"function": {"name": "x"}, "drop": true}, "i": {"interaction": []}, "l": {"linked": []},
      "na": {"name": "k", "value": 2}, "n": {"name": "k"}, "fo": {"terms": []}})");
  ASSERT_NE(t, nullptr);
  // The pointers belong to the tree t and are valid as long as it lives.
  auto at = [&](const char* k) { return json_find(t.get(), k); };
  EXPECT_TRUE(jptr_is_function(at("f")));
  EXPECT_TRUE(jptr_is_function(at("f"), "ar1"));
  // The name is compared as a whole: ar1 is not taken for ar1v.
  EXPECT_FALSE(jptr_is_function(at("f"), "ar1v"));
  // A list of arguments is enough to make a function when no name is asked for; asking for one
  // fails, as the node has none.
  EXPECT_TRUE(jptr_is_function(at("g")));
  EXPECT_FALSE(jptr_is_function(at("g"), "ar1"));
  // The call sits one level down, inside the function member of a term marked as dropped, and is
  // still recognised.
  EXPECT_TRUE(jptr_is_function(at("d")));
  EXPECT_TRUE(jptr_is_interaction(at("i")));
  EXPECT_TRUE(jptr_is_linked(at("l")));
  EXPECT_TRUE(jptr_is_linked_group(at("l")));
  EXPECT_TRUE(jptr_is_named_arg(at("na")));
  // A name without a value is not a named argument.
  EXPECT_FALSE(jptr_is_named_arg(at("n")));
  EXPECT_TRUE(jptr_is_formula(at("fo")));
  EXPECT_FALSE(jptr_is_formula(nullptr));
}

// Case and trailing blanks are ignored, but the rest must match in full: giv2 is not accepted for
// starting with giv.
TEST(FileExtensions, WholeTextUpperCased) {
  EXPECT_TRUE(is_grm_extension("rgrm"));
  EXPECT_FALSE(is_giv_extension("grm"));
  EXPECT_TRUE(is_giv_extension("giv  "));
  EXPECT_FALSE(is_giv_extension("giv2"));
  EXPECT_TRUE(is_marker_extension("Mkr"));
  EXPECT_TRUE(is_marker_extension("MAT"));
  EXPECT_TRUE(is_grr_extension("grr"));
  EXPECT_FALSE(is_grr_extension("grm"));
}

}  // namespace
}  // namespace tarvex
