// The simplest-value adder that builds the leaves of the standard model tree.
#include "model_description/add_to_json_as_simplest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

Communication flavour(bool standalone) {
  Communication c;
  ct_reset(c, standalone);
  return c;
}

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
  add_to_json_as_simplest(comm, json, parent.get(), "mv", {.name = "terms", .append_to_named_array = true});
  add_to_json_as_simplest(comm, json, parent.get(), "x", {.name = "terms", .append_to_named_array = true});
  EXPECT_EQ(json_print(parent.get()), R"({"terms":["mv","x"]})");
  // Lists nested past the depth limit stay text below it.
  Json_tree deep = json_new_array();
  add_to_json_as_simplest(comm, json, deep.get(), std::string(400, '[') + std::string(400, ']'));
  EXPECT_FALSE(json_failed(json));
}

}  // namespace
}  // namespace tarvex
