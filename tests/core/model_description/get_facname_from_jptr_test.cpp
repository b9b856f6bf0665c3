// Term names of the standard model tree and the simplest-value adder that
// builds its leaves.
#include "model_description/get_facname_from_jptr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_description/add_to_json_as_simplest.hpp"
#include "core/model_description/model_description_test_support.hpp"

namespace tarvex {
namespace {

using model_description_test::flavour;

// Each text is added to an empty array, so the expected strings carry one extra pair of brackets.
// Numbers become JSON numbers, "nan" and any-case "novaluesupplied" become the standard marker,
// but "na" stays plain text. A bracketed list becomes a nested array whose elements are converted
// in the same way, so 'x' keeps its quotes unless unquoting is asked for.
TEST(AddToJsonAsSimplest, Kinds) {
  const Communication comm = flavour(false);
  struct Case {
    const char* text;
    bool unquote;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"3", false, "[3]"},
      {"3.5", false, "[3.5]"},
      {"'abc'", true, R"(["abc"])"},
      {"'abc'", false, R"(["'abc'"])"},
      {"nan", false, R"(["NoValueSupplied"])"},
      {"novaluesupplied", false, R"(["NoValueSupplied"])"},
      {"na", false, R"(["na"])"},
      {"[1,2,'x']", false, R"([[1,2,"'x'"]])"},
      {"[[1,2],[3]]", false, "[[[1,2],[3]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json_context json;
    Json_tree parent = json_new_array();
    add_to_json_as_simplest(comm, json, parent.get(), c.text, {.unquote = c.unquote});
    EXPECT_EQ(json_print(parent.get()), c.expected);
  }
  // Appending to a named array member, created when missing.
  Json_context json;
  Json_tree parent = json_new_object();
  // The first call finds no "terms" member and creates the array; the second must add to that same
  // array instead of replacing it or making another member.
  add_to_json_as_simplest(comm, json, parent.get(), "mv", {.name = "terms", .append_to_named_array = true});
  add_to_json_as_simplest(comm, json, parent.get(), "x", {.name = "terms", .append_to_named_array = true});
  EXPECT_EQ(json_print(parent.get()), R"({"terms":["mv","x"]})");
  // Lists nested past the depth limit stay text below it.
  Json_tree deep = json_new_array();
  // 400 levels of brackets go past the depth limit. Only the absence of a JSON failure is checked,
  // not the shape of the result.
  add_to_json_as_simplest(comm, json, deep.get(), std::string(400, '[') + std::string(400, ']'));
  EXPECT_FALSE(json_failed(json));
}

// Every node is named in both flavours, which differ in the interaction separator, ":" for the
// host and "." for standalone, and in the dsum name. The kind must be the same in both. Arguments
// marked as dropped from the name or as not supplied are left out, other named ones appear as k=2,
// and whole reals lose their decimals, so 1.0 reads 1.
TEST(GetFacnameFromJptr, NodeForms) {
  struct Case {
    const char* node;
    const char* host;
    const char* standalone;
    std::int64_t kind;
  };
  const std::vector<Case> cases = {
      {R"({"linked":["a","b"]})", "str(a,b)", "str(a,b)", facname_kind_linked},
      {R"({"linked":["a"],"user_facing_factor_name":"grp1"})", "grp1", "grp1", facname_kind_linked},
      {R"({"name":"ar1","arguments":["row"]})", "ar1(row)", "ar1(row)", facname_kind_function},
      {R"({"name":"f","arguments":["a","b",{"name":"k","value":2,"drop_from_facname":true}]})", "f(a,b)", "f(a,b)",
       facname_kind_function},
      {R"({"name":"f","arguments":[{"name":"k","value":2},{"name":"s","value":1,"supplied":false}]})", "f(k=2)",
       "f(k=2)", facname_kind_function},
      {R"({"name":"f","arguments":[1.0,0.25]})", "f(1,0.25)", "f(1,0.25)", facname_kind_function},
      {R"({"function":{"name":"ar1","arguments":["row"]},"drop":true})", "ar1(row)", "ar1(row)",
       facname_kind_function},
      {R"({"name":"dsum","user_facing_factor_name":"dsum","arguments":["units","site"]})", "units_site!", "units!",
       facname_kind_function},
      {R"({"interaction":["a","b","c"]})", "a:b:c", "a.b.c", facname_kind_interaction},
      {R"({"term_name":"a","drop":true})", "a", "a", facname_kind_plain},
      {R"({"term_name":[1,[2,3]]})", "[1,[2,3]]", "[1,[2,3]]", facname_kind_plain},
      {R"({"terms":["a",{"interaction":["b","c"]}]})", "a+b:c", "a+b.c", facname_kind_other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    Json_context json;
    Json_tree node = json_parse(json, c.node);
    ASSERT_NE(node, nullptr);
    for (bool standalone : {false, true}) {
      // A fresh handler for each call lets the count below prove that this one call raised no
      // message.
      Error_handler errh;
      std::string name;
      std::int64_t kind = -1;
      get_facname_from_jptr(errh, flavour(standalone), json, node.get(), name, {.kind = &kind});
      EXPECT_EQ(name, standalone ? c.standalone : c.host);
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(errh.count, 0);
    }
  }
  // An argument left out of the name is kept with include_all.
  Json_context json;
  Json_tree node = json_parse(json, R"({"name":"f","arguments":["a",{"name":"k","value":2,"drop_from_facname":true}]})");
  Error_handler errh;
  std::string name;
  // Here include_all overrides drop_from_facname, so k=2 comes back into a name that would
  // otherwise be f(a).
  get_facname_from_jptr(errh, flavour(false), json, node.get(), name, {.include_all = true});
  EXPECT_EQ(name, "f(a,k=2)");
  // A plain object without "term_name" has no name.
  Json_tree odd = json_parse(json, R"({"other":1})");
  // A node that offers no term would be handed back to the same routine unchanged. The call must
  // stop with an error name and a message instead of recursing, and the newest message is the one
  // read.
  get_facname_from_jptr(errh, flavour(false), json, odd.get(), name);
  EXPECT_EQ(name, "<ERROR>");
  EXPECT_EQ(errh.message(errh.count).message,
            "calling GET_FACNAME_FROM_JPTR again when p_term == jptr would cause an infinite loop");
}

// Arguments are counted from 1, and for a named argument its "value" member is what is read. The
// messages depend on strictness, so the same 0.5 is read as an integer twice, first leniently and
// then strictly.
TEST(GetFunctionArgumentFromJptr, ValuesAndMessages) {
  const Communication comm = flavour(false);
  Json_context json;
  Json_tree args = json_parse(json, R"(["row", {"name":"init","value":0.5}, 3])");
  Error_handler errh;
  std::string text;
  std::int64_t i = -1;
  double r = -1;
  get_function_argument_from_jptr(errh, comm, json, args.get(), 1, {.text_value = &text});
  EXPECT_EQ(text, "row");
  // With strict off, 0.5 fills the real output while the integer output becomes 0 and no message
  // is raised.
  get_function_argument_from_jptr(errh, comm, json, args.get(), 2, {.integer_value = &i, .real_value = &r, .strict = false});
  EXPECT_EQ(i, 0);
  EXPECT_EQ(r, 0.5);
  get_function_argument_from_jptr(errh, comm, json, args.get(), 3, {.integer_value = &i});
  EXPECT_EQ(i, 3);
  // Position 9 is past the three arguments, which empties the text left by the earlier call and is
  // not an error.
  get_function_argument_from_jptr(errh, comm, json, args.get(), 9, {.text_value = &text});
  EXPECT_EQ(text, "");
  EXPECT_EQ(errh.count, 0);
  // Strict is the default, so the non-integer 0.5 is now reported. The count was 0 until here,
  // which makes this message 1, and its wording is built from the position and the caller's name.
  get_function_argument_from_jptr(errh, comm, json, args.get(), 2, {.caller = "ar1", .integer_value = &i});
  EXPECT_EQ(errh.message(1).message, "invalid 2nd argument supplied to ar1, was expecting an integer value");
}

}  // namespace
}  // namespace tarvex
