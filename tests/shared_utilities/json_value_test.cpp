// The JSON document layer: parse/print round trips, parse errors with their
// line and column, tree edits that must keep the parent links consistent,
// the error state, dotted-path lookup, and a bounded fuzz loop over random
// and mutated texts.
#include "json_value.hpp"
#include "string_utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// Every link of the tree agrees with the child lists: each child points back
// to its parent, knows its position, and the sibling links walk the list.
void expect_links_consistent(const Json_value* root) {
  // ASSERT_NE returns from the function it stands in, which therefore has to be void. A null root
  // ends this helper only, and the calling test goes on.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parent(), nullptr);
  // Positions count from 1 among siblings, so 0 is left to mean a node without a parent.
  EXPECT_EQ(root->position(), 0);
  // The nodes still to visit are kept in a vector instead of recursing, so a deeply nested tree
  // does not use up the call stack.
  std::vector<const Json_value*> work{root};
  while (!work.empty()) {
    const Json_value* node = work.back();
    work.pop_back();
    // This pointer follows the sibling links in step with child(i). It is compared before it moves
    // on, so a wrong link shows up at the position where the two first part.
    const Json_value* walked = node->first_child();
    for (std::int64_t i = 1; i <= node->child_count(); ++i) {
      const Json_value* c = node->child(i);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->parent(), node) << "child " << i << " of \"" << node->name() << "\"";
      EXPECT_EQ(c->position(), i);
      EXPECT_EQ(walked, c) << "sibling walk differs at " << i;
      EXPECT_EQ(c->previous_sibling(), i > 1 ? node->child(i - 1) : nullptr);
      walked = c->next_sibling();
      // A scalar is still pushed below, so the checks after the loop also confirm that child(0)
      // and child(1) are null on a node without children.
      if (!c->is_container()) {
        EXPECT_EQ(c->child_count(), 0);
      }
      work.push_back(c);
    }
    // The next link of the last child, or the first child of an empty node, must be null.
    // Otherwise the sibling list is longer than the child count.
    EXPECT_EQ(walked, nullptr);
    // Valid positions run from 1 to child_count(). The places just outside that range give null
    // instead of a neighbouring element.
    EXPECT_EQ(node->child(0), nullptr);
    EXPECT_EQ(node->child(node->child_count() + 1), nullptr);
  }
}

// The failure check is non-fatal because the function returns a value, so a caller has to test the
// result for null before using it. The context dies here, which is why its message is streamed
// into the failure text.
Json_tree parse_ok(std::string_view text) {
  Json_context ctx;
  Json_tree t = json_parse(ctx, text);
  EXPECT_FALSE(ctx.failed) << ctx.error_message << " for " << text;
  return t;
}

// ---- round trips ----

struct Round_trip_case {
  const char* name;
  std::string text;
  std::string compact;  // expected printed form
};

TEST(JsonRoundTrip, TableOfDocuments) {
  const std::vector<Round_trip_case> cases = {
      {"scalars", R"([null, true, false, 0, -7, "x"])", R"([null,true,false,0,-7,"x"])"},
      {"duplicate keys kept in order", R"({"model": 1, "b": 2, "model": {"x": 3}, "model": []})",
       R"({"model":1,"b":2,"model":{"x":3},"model":[]})"},
      {"nested arrays", "[[1, [2, [3, []]]], [], [[[]]]]", "[[1,[2,[3,[]]]],[],[[[]]]]"},
      {"empty containers", R"({"a": {}, "b": [], "": ""})", R"({"a":{},"b":[],"":""})"},
      {"unicode escapes decoded", R"(["\u00e9", "\u20ac", "\ud83d\ude00", "\u0041"])",
       "[\"\xC3\xA9\",\"\xE2\x82\xAC\",\"\xF0\x9F\x98\x80\",\"A\"]"},
      {"raw UTF-8 kept", "[\"\xC3\xA9t\xC3\xA9\"]", "[\"\xC3\xA9t\xC3\xA9\"]"},
      {"escapes re-escaped", R"(["a\"b", "c\\d", "e\/f", "\b\f\n\r\t", "\u0001\u001f"])",
       R"(["a\"b","c\\d","e/f","\b\f\n\r\t","\u0001\u001f"])"},
      {"large integers", "[9223372036854775807, -9223372036854775808, 1000000000000]",
       "[9223372036854775807,-9223372036854775808,1000000000000]"},
      {"integers beyond 8 bytes become reals", "[9223372036854775808, 18446744073709551616]",
       "[9223372036854775808.0,18446744073709551616.0]"},
      {"reals stay reals", "[2.0, 1E2, -0.0, 0.1, 1e300, 2.5e-8, 1.5, 123456789.125]",
       "[2.0,100.0,-0.0,0.1,1e+300,2.5e-08,1.5,123456789.125]"},
      {"shortest round-trip digits", "[0.30000000000000004, 5e-324, 1.7976931348623157e308]",
       "[0.30000000000000004,5e-324,1.7976931348623157e+308]"},
      {"names with escapes", R"({"a\"b": 1, "tab\t": 2})", R"({"a\"b":1,"tab\t":2})"},
      {"white space ignored", " \n\t{ \"a\" :\r\n [ 1 , 2 ] } \n", R"({"a":[1,2]})"},
      {"scalar root", "  42 ", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json_tree t = parse_ok(c.text);
    ASSERT_NE(t, nullptr);
    // The links are checked on the tree as the parser built it, before any printing or edit.
    expect_links_consistent(t.get());
    const std::string printed = json_print(t.get());
    EXPECT_EQ(printed, c.compact);
    // The printed text reads back to the same tree, compact and indented.
    Json_tree again = parse_ok(printed);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(json_print(again.get()), printed);
    // Indentation may only add white space, so parsing the indented text and printing it compactly
    // has to give the first print again.
    Json_tree from_indented = parse_ok(json_print(t.get(), {.indent = 2}));
    ASSERT_NE(from_indented, nullptr);
    EXPECT_EQ(json_print(from_indented.get()), printed);
  }
}

// 2 and 2.0 have equal values but different kinds, and the quoted "2" stays a string. The smallest
// 64-bit integer is included because its digits without the sign would not fit in the type.
TEST(JsonRoundTrip, KindsAndValues) {
  Json_tree t = parse_ok(R"({"i": 2, "r": 2.0, "big": -9223372036854775808, "s": "2", "b": true, "n": null})");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(json_find(t.get(), "i")->kind(), Json_kind::integer);
  EXPECT_EQ(json_find(t.get(), "i")->integer(), 2);
  EXPECT_EQ(json_find(t.get(), "r")->kind(), Json_kind::real);
  EXPECT_EQ(json_find(t.get(), "r")->real(), 2.0);
  EXPECT_EQ(json_find(t.get(), "big")->integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json_find(t.get(), "s")->kind(), Json_kind::string);
  EXPECT_EQ(json_find(t.get(), "b")->kind(), Json_kind::logical);
  EXPECT_EQ(json_find(t.get(), "n")->kind(), Json_kind::null);
  // Children are counted from 1 in document order, so "big" as the third member is child(3).
  EXPECT_EQ(t->child(3)->name(), "big");
  EXPECT_EQ(t->name(), "");
}

TEST(JsonPrint, RealsThatJsonCannotHoldAndInvalidUtf8) {
  Json_context ctx;
  Json_tree a = json_new_array("values");
  json_add_real(ctx, a.get(), "", std::nan(""));
  json_add_real(ctx, a.get(), "", std::numeric_limits<double>::infinity());
  json_add_real(ctx, a.get(), "", 3.0);
  // A Latin-1 e-acute, a lone continuation byte, a truncated sequence, an
  // encoded surrogate and an overlong form are not UTF-8.
  json_add_string(ctx, a.get(), "", "caf\xE9 \x80 \xE2\x82 \xED\xA0\x80 \xC0\xAF");
  EXPECT_FALSE(ctx.failed);
  const std::string text = json_print(a.get());
  EXPECT_EQ(text,
            R"([null,null,3.0,"caf\u00e9 \u0080 \u00e2\u0082 \u00ed\u00a0\u0080 \u00c0\u00af"])");
  Json_tree back = parse_ok(text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->child(4)->string(),
            "caf\xC3\xA9 \xC2\x80 \xC3\xA2\xC2\x82 \xC3\xAD\xC2\xA0\xC2\x80 \xC3\x80\xC2\xAF");
}

// Only the members of an object have their names printed. The name of the root and the names of
// array elements are stored on the nodes but left out of the text.
TEST(JsonPrint, IndentedLayoutAndNames) {
  Json_context ctx;
  Json_tree root = json_new_object("ignored root name");
  Json_value* arr = json_add_array(ctx, root.get(), "list");
  json_add_integer(ctx, arr, "element names are not printed", 1);
  // An empty container prints as a closed pair on one line even in the indented layout, as the {}
  // below shows.
  json_add_object(ctx, arr, "");
  json_add_string(ctx, root.get(), "s", "v");
  EXPECT_EQ(json_print(root.get(), {.indent = 2}),
            "{\n  \"list\": [\n    1,\n    {}\n  ],\n  \"s\": \"v\"\n}");
  EXPECT_EQ(json_print(root.get()), R"({"list":[1,{}],"s":"v"})");
  // Printing may start at any node: the subtree is written as a document of its own, without the
  // name it has in its parent.
  EXPECT_EQ(json_print(arr), "[1,{}]");
  EXPECT_EQ(json_print(nullptr), "");
  EXPECT_EQ(json_scalar_text(arr->child(1)), "1");
  // The scalar text of a string comes without quotes, unlike its printed form. A container has no
  // scalar text and gives an empty string.
  EXPECT_EQ(json_scalar_text(json_find(root.get(), "s")), "v");
  EXPECT_EQ(json_scalar_text(arr), "");
}

TEST(JsonPrint, VectorsAndScalarText) {
  Json_context ctx;
  Json_tree root = json_new_object();
  const std::vector<std::int64_t> iv{1, -2};
  const std::vector<double> rv{0.5, 4.0};
  const std::vector<std::string> sv{"a", ""};
  // This is a plain array because std::vector<bool> may pack its elements into bits and then has
  // no run of bool objects to point at.
  const bool lv[] = {true, false};
  json_add_integer_vector(ctx, root.get(), "i", iv);
  json_add_real_vector(ctx, root.get(), "r", rv);
  json_add_string_vector(ctx, root.get(), "s", sv);
  json_add_logical_vector(ctx, root.get(), "l", lv);
  json_add_null(ctx, root.get(), "n");
  EXPECT_EQ(json_print(root.get()), R"({"i":[1,-2],"r":[0.5,4.0],"s":["a",""],"l":[true,false],"n":null})");
  EXPECT_EQ(json_scalar_text(json_find(root.get(), "n")), "null");
  // The scalar text of a real keeps its fraction, so 4.0 does not turn into the integer spelling
  // 4.
  EXPECT_EQ(json_scalar_text(json_find(root.get(), "r")->child(2)), "4.0");
  EXPECT_EQ(json_scalar_text(json_find(root.get(), "l")->child(1)), "true");
  expect_links_consistent(root.get());
}

// ---- parse errors ----

struct Bad_text_case {
  const char* name;
  std::string text;
  // A prefix that ends in "column " fixes the line only and leaves the column open.
  std::string prefix;  // expected start of the error message
};

TEST(JsonParseErrors, LineAndColumn) {
  const std::vector<Bad_text_case> cases = {
      {"trailing comma in object", R"({"a":1,})", "line 1, column 8: "},
      {"bad literal on line 3", "[1,\n 2,\n x]", "line 3, column 2: "},
      {"missing colon", "{\n  \"a\" 1}", "line 2, column 7: "},
      {"empty text", "", "line 1, column 1: "},
      {"only blanks", "  \n ", "line 2, column 1: "},
      {"text after the value", "[1] 2", "line 1, column 5: "},
      {"unclosed array", "[1, 2", "line 1, column 5: "},
      {"lone surrogate escape", R"(["\ud800"])", "line 1, column "},
      {"bad escape", R"(["\q"])", "line 1, column "},
      {"control character in a string", "[\"a\x01\"]", "line 1, column "},
      {"invalid UTF-8 in a string", "[\"\xE9\"]", "line 1, column "},
      {"real out of range", "1e400", "line 1, column "},
      {"leading zero", "[01]", "line 1, column "},
      {"single quotes", "['a']", "line 1, column 2: "},
      {"comment", "// c\n1", "line 1, column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json_context ctx;
    Json_tree t = json_parse(ctx, c.text);
    EXPECT_EQ(t, nullptr);
    ASSERT_TRUE(ctx.failed);
    EXPECT_EQ(ctx.error_message.substr(0, c.prefix.size()), c.prefix) << ctx.error_message;
    // The message must go on after the expected prefix, so a bare position without any explanation
    // fails for the cases that give a full one.
    EXPECT_GT(ctx.error_message.size(), c.prefix.size());
    // The exception texts of the nlohmann JSON library carry this tag. It must not show through in
    // the message, which has its own form of position.
    EXPECT_EQ(ctx.error_message.find("json.exception"), std::string::npos) << ctx.error_message;
  }
}

// The limit is inclusive: exactly json_max_depth nested arrays still parse.
TEST(JsonParseErrors, DepthLimit) {
  const std::string ok = std::string(json_max_depth, '[') + std::string(json_max_depth, ']');
  EXPECT_NE(parse_ok(ok), nullptr);
  // None of these brackets is closed, so a parser that read on to the end would report an
  // unfinished text. Finding "deeper than" in the message shows that the depth check stopped it
  // first.
  const std::string deep(100000, '[');
  Json_context ctx;
  EXPECT_EQ(json_parse(ctx, deep), nullptr);
  ASSERT_TRUE(ctx.failed);
  EXPECT_NE(ctx.error_message.find("deeper than"), std::string::npos);
}

// ---- error state ----

TEST(JsonContext, FirstErrorStaysUntilCleared) {
  // The context keeps the first error it is given, so a run of edits can be checked once at its
  // end and still name the cause and not a later consequence.
  Json_context ctx;
  Json_tree root = json_new_object();
  Json_value* leaf = json_add_integer(ctx, root.get(), "k", 1);
  EXPECT_FALSE(json_failed(ctx));

  EXPECT_EQ(json_add_integer(ctx, leaf, "x", 2), nullptr);  // a scalar has no children
  EXPECT_TRUE(json_failed(ctx));
  // The text is copied because the next misuse must be compared with it: a second error may not
  // replace the first.
  const std::string first = ctx.error_message;
  EXPECT_NE(first.find("neither an object nor an array"), std::string::npos);

  EXPECT_EQ(json_detach(ctx, root.get()), nullptr);  // a root has no parent
  EXPECT_EQ(ctx.error_message, first);

  // Both outputs are reused for the second call, which therefore has to reset them. After the
  // clear, a status left true or an old message left in place would fail the checks.
  bool status = false;
  std::string message;
  json_check_for_errors(ctx, status, message);
  EXPECT_TRUE(status);
  EXPECT_EQ(message, first);
  json_clear_error(ctx);
  json_check_for_errors(ctx, status, message);
  EXPECT_FALSE(status);
  EXPECT_EQ(message, "");

  // Operations go on while an error is pending.
  json_raise(ctx, "pending");
  EXPECT_NE(json_add_integer(ctx, root.get(), "m", 3), nullptr);
  // The two children are "k" and "m". The refused add of "x" to the scalar left nothing behind.
  EXPECT_EQ(root->child_count(), 2);
}

// Each misuse must set the error state and leave the tree exactly as it was, instead of crashing
// or applying half of the edit.
TEST(JsonContext, MisuseIsRecordedNotFatal) {
  struct Case {
    const char* name;
    // The operation gets the root as a plain pointer passed by value. The tree stays owned by the
    // loop below, which prints and checks it after the call.
    std::function<void(Json_context&, Json_value*)> op;
  };
  const std::vector<Case> cases = {
      {"add to null parent", [](Json_context& c, Json_value*) { json_add_integer(c, nullptr, "a", 1); }},
      {"add null child", [](Json_context& c, Json_value* r) { json_add(c, r, nullptr); }},
      {"insert after null", [](Json_context& c, Json_value*) { json_insert_after(c, nullptr, json_new_null()); }},
      {"insert after root", [](Json_context& c, Json_value* r) { json_insert_after(c, r, json_new_null()); }},
      {"detach null", [](Json_context& c, Json_value*) { json_detach(c, nullptr); }},
      {"destroy root", [](Json_context& c, Json_value* r) { json_destroy(c, r); }},
      {"rename null", [](Json_context& c, Json_value*) { json_rename(c, nullptr, "x"); }},
      {"replace root", [](Json_context& c, Json_value* r) { json_replace(c, r, json_new_null()); }},
      {"replace by null", [](Json_context& c, Json_value* r) { json_replace(c, r->child(1), nullptr); }},
      {"set null node", [](Json_context& c, Json_value*) { json_set_integer(c, nullptr, 1); }},
      {"kind of null node", [](Json_context& c, Json_value*) { EXPECT_EQ(json_kind(c, nullptr), Json_kind::none); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new context and a new tree, so an error recorded by one case cannot make
    // the next one pass.
    Json_context ctx;
    Json_tree root = parse_ok(R"({"a": 1, "b": [2]})");
    c.op(ctx, root.get());
    EXPECT_TRUE(ctx.failed);
    EXPECT_EQ(json_print(root.get()), R"({"a":1,"b":[2]})");
    expect_links_consistent(root.get());
  }
}

// ---- edits ----

TEST(JsonEdits, ParentLinksAfterEveryOperation) {
  // One context serves the whole sequence. Since its first error stays, the single check at the
  // end covers every step before it.
  Json_context ctx;
  Json_tree root = parse_ok(R"({"a": 1, "b": {"c": [10, 20, 30], "d": "x"}, "e": [true]})");
  ASSERT_NE(root, nullptr);
  // These pointers must stay good while other nodes are edited. They are used below after inserts
  // and detaches elsewhere in the tree.
  Json_value* b = json_find(root.get(), "b");
  Json_value* c = json_find(root.get(), "b.c");

  // Insert after the first element and after the last.
  json_insert_after(ctx, c->child(1), json_new_integer("", 15));
  // last_child() is looked up after the first insert has been made. The list goes from 10,20,30 to
  // 10,15,20,30 and then to 10,15,20,30,35.
  json_insert_after(ctx, c->last_child(), json_new_integer("", 35));
  expect_links_consistent(root.get());
  EXPECT_EQ(json_print(c), "[10,15,20,30,35]");

  // Detach from the middle: later siblings move up.
  Json_tree twenty = json_detach(ctx, c->child(3));
  ASSERT_NE(twenty, nullptr);
  // A detached node is a root of its own again, with no parent and position 0, and the returned
  // handle owns it.
  EXPECT_EQ(twenty->parent(), nullptr);
  EXPECT_EQ(twenty->position(), 0);
  expect_links_consistent(root.get());
  EXPECT_EQ(json_print(c), "[10,15,30,35]");

  // Move a subtree to another parent, renamed (detach, rename, add).
  Json_tree moved = json_detach(ctx, b);
  // The rename happens while the subtree is free, between leaving one parent and entering the
  // next.
  json_rename(ctx, moved.get(), "moved");
  Json_value* e = json_find(root.get(), "e");
  // Adding hands over ownership, so "moved" must not be used afterwards. The returned pointer is
  // the way to reach the node in its new place.
  Json_value* placed = json_add(ctx, e, std::move(moved));
  expect_links_consistent(root.get());
  EXPECT_EQ(placed->parent(), e);
  EXPECT_EQ(json_print(root.get()), R"({"a":1,"e":[true,{"c":[10,15,30,35],"d":"x"}]})");
  // The array does not print the name of its element, but the node still has it. It shows again
  // when the clone is added to an object further down.
  EXPECT_EQ(placed->name(), "moved");

  // Replace a node: same place, old one gone.
  Json_value* a = json_find(root.get(), "a");
  // The replaced node is destroyed, so "a" is not valid past this call and only the returned
  // pointer may be used.
  Json_value* r = json_replace(ctx, a, json_new_string("a2", "new"));
  expect_links_consistent(root.get());
  EXPECT_EQ(r->position(), 1);
  EXPECT_EQ(json_print(root.get()), R"({"a2":"new","e":[true,{"c":[10,15,30,35],"d":"x"}]})");

  // Clone: same text, fresh parent links, independent of the original.
  Json_tree copy = json_clone(placed);
  ASSERT_NE(copy, nullptr);
  expect_links_consistent(copy.get());
  EXPECT_EQ(copy->name(), "moved");
  EXPECT_EQ(json_print(copy.get()), json_print(placed));
  // The edit goes to the copy. If the clone shared nodes with the original, the "d" below "placed"
  // would change too.
  json_set_string(ctx, json_find(copy.get(), "d"), "changed");
  EXPECT_EQ(json_find(placed, "d")->string(), "x");
  json_add(ctx, root.get(), std::move(copy));
  expect_links_consistent(root.get());

  // Destroy: the node pointer is cleared.
  Json_value* d = json_find(placed, "d");
  // The pointer has to be a variable, not a temporary, since the call sets it to null so that it
  // cannot be used after the node is gone.
  json_destroy(ctx, d);
  EXPECT_EQ(d, nullptr);
  expect_links_consistent(root.get());

  // Set a container to a scalar in place.
  json_set_integer(ctx, placed, 7);
  // Setting a scalar drops the whole subtree while the node keeps its address, parent and
  // position, so "placed" remains usable.
  EXPECT_EQ(placed->child_count(), 0);
  expect_links_consistent(root.get());
  // The original is now the 7 inside "e", and the clone under "moved" still has its "c" and the
  // changed "d". This shows the two were separate to the end.
  EXPECT_EQ(json_print(root.get()), R"({"a2":"new","e":[true,7],"moved":{"c":[10,15,30,35],"d":"changed"}})");
  EXPECT_FALSE(ctx.failed) << ctx.error_message;
}

TEST(JsonEdits, NoCycles) {
  // A free tree added, inserted or put in place below one of its own nodes
  // is refused (and, being handed over, destroyed) rather than making a cycle.
  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE(op);
    Json_context ctx;
    Json_tree tree = parse_ok(R"({"x": {"y": [1]}})");
    // "y" lies inside the tree that is about to be handed over. Once the call has refused and
    // destroyed that tree, "y" is dangling, so only the result and the context are looked at
    // afterwards.
    Json_value* y = json_find(tree.get(), "x.y");
    // Only the chosen branch of the conditional is evaluated, so the tree is moved from once per
    // round.
    Json_value* r = op == 0   ? json_add(ctx, y, std::move(tree))
                    : op == 1 ? json_insert_after(ctx, y, std::move(tree))
                              : json_replace(ctx, y, std::move(tree));
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(ctx.failed);
  }
}

TEST(JsonEdits, ReplaceKeepsSetStringSafeWithOwnText) {
  Json_context ctx;
  Json_tree t = json_new_string("s", "abc");
  // The new text comes from the node that is being set. If string() refers to the stored
  // characters, a setter that cleared them before copying would lose the value.
  json_set_string(ctx, t.get(), t->string());
  EXPECT_EQ(t->string(), "abc");
}

// Random inserts, removals and replacements in one array, checked after each
// step against a plain vector of the expected values.
TEST(JsonEdits, RandomEditsMatchAReferenceList) {
  Json_context ctx;
  Json_tree root = json_new_object("root");
  Json_value* list = json_add_array(ctx, root.get(), "list");
  // This sibling stands behind the edited list. The check at the end shows that thousands of edits
  // inside the list did not disturb the level above.
  json_add_integer(ctx, root.get(), "after", -1);
  std::vector<std::int64_t> expected;
  // The fixed seed gives the same sequence of operations on every run, so the step number in a
  // failure message is enough to reproduce it.
  std::mt19937 rng(12345);
  // Every inserted value is new, so an element in the wrong place cannot pass for another with the
  // same value.
  std::int64_t next_value = 0;
  for (int step = 0; step < 3000; ++step) {
    const auto n = static_cast<std::int64_t>(expected.size());
    // An empty list allows nothing but an append, because the other operations need an element to
    // work on.
    const int op = n == 0 ? 0 : static_cast<int>(rng() % 5);
    // "at" is a zero-based index into the reference vector. The same element in the tree is
    // child(at + 1).
    const std::int64_t at = n == 0 ? 0 : static_cast<std::int64_t>(rng() % static_cast<std::uint32_t>(n));
    switch (op) {
      case 0:  // append
        json_add_integer(ctx, list, "", next_value);
        expected.push_back(next_value++);
        break;
      case 1:  // insert after element at+1
        // With 5,6,7 and at = 1 the new value 9 goes after child(2), giving 5,6,9,7. In the vector
        // that is an insert before index at + 1 = 2.
        json_insert_after(ctx, list->child(at + 1), json_new_integer("", next_value));
        expected.insert(expected.begin() + at + 1, next_value++);
        break;
      case 2: {  // remove
        Json_value* gone = list->child(at + 1);
        json_destroy(ctx, gone);
        expected.erase(expected.begin() + at);
        break;
      }
      case 3: {  // detach and put back first, through the second place
        // With 5,6,7 and at = 2 the detach leaves 5,6, the first insert gives 5,7,6, and moving
        // the old first element behind the placed one gives 7,5,6. The vector gets there by
        // erasing index 2 and inserting 7 at the front.
        Json_tree moving = json_detach(ctx, list->child(at + 1));
        // The value is read now because the node is handed over below.
        const std::int64_t v = moving->integer();
        // If the detached element was the only one, there is no first child left to insert after,
        // so it is simply added again.
        if (list->child_count() == 0) {
          json_add(ctx, list, std::move(moving));
        } else {
          Json_value* placed = json_insert_after(ctx, list->first_child(), std::move(moving));
          json_insert_after(ctx, placed, json_detach(ctx, list->first_child()));
        }
        expected.erase(expected.begin() + at);
        expected.insert(expected.begin(), v);
        break;
      }
      default:  // replace
        json_replace(ctx, list->child(at + 1), json_new_integer("", next_value));
        expected[static_cast<std::size_t>(at)] = next_value++;
        break;
    }
    // The sizes must agree before the loop starts, since it indexes the reference vector by the
    // child count of the tree.
    ASSERT_EQ(list->child_count(), static_cast<std::int64_t>(expected.size())) << "step " << step;
    for (std::int64_t i = 1; i <= list->child_count(); ++i)
      ASSERT_EQ(list->child(i)->integer(), expected[static_cast<std::size_t>(i - 1)]) << "step " << step;
    // Walking all links costs more than comparing values, so it is done on every hundredth step
    // and once after the loop.
    if (step % 100 == 0) expect_links_consistent(root.get());
  }
  expect_links_consistent(root.get());
  EXPECT_EQ(root->last_child()->integer(), -1);
  EXPECT_FALSE(ctx.failed) << ctx.error_message;
}

// Standardising a long list replaces or extends each element in turn: the
// work of such a walk must grow linearly with the list. The context counts
// the children that edits move, independent of the machine's speed.
TEST(JsonEdits, WalkingEditsMoveFewChildren) {
  constexpr std::int64_t n = 20000;
  Json_context ctx;
  Json_tree array = json_new_array("response");
  for (std::int64_t i = 0; i < n; ++i) json_add_string(ctx, array.get(), "", concat({"y", std::to_string(i)}));
  // The count starts here, so the appends that built the list are not charged to the edits. The
  // limit checked at the end is 8 * 20000 = 160,000 moves, against some 800 million if each edit
  // renumbered the rest of the list.
  ctx.moved_children = 0;
  // Replace every element by an object, then insert a marker after it.
  for (Json_value* e = array->first_child(); e != nullptr; e = e->next_sibling()) {
    Json_tree object = json_new_object("response");
    // The string is copied out of the old element before the replacement destroys it.
    json_add_string(ctx, object.get(), "name", e->string());
    // "e" must take the new pointer, because the loop steps on from it and the old node no longer
    // exists.
    e = json_replace(ctx, e, std::move(object));
    // Moving "e" on to the marker lets the loop step reach the next original element. From y0,y1
    // the list becomes object,mark,y1 with "e" on the mark, whose next sibling is y1; the marker
    // itself is never visited.
    e = json_insert_after(ctx, e, json_new_logical("mark", true));
  }
  ASSERT_EQ(array->child_count(), 2 * n);
  // Remove the markers again, walking forwards.
  for (Json_value* e = array->first_child(); e != nullptr; e = e->next_sibling()) {
    // The list alternates object and marker, so the marker is always the next sibling. Once it is
    // destroyed, the next sibling of "e" is the following object.
    Json_value* mark = e->next_sibling();
    json_destroy(ctx, mark);
  }
  ASSERT_EQ(array->child_count(), n);
  // The last of the n elements was built from i = n - 1, hence y19999.
  EXPECT_EQ(json_print(array->child(n)), R"({"name":"y19999"})");
  expect_links_consistent(array.get());
  // Growing the list moves each child a bounded number of times; a list
  // that renumbers its later children would count about 2 n^2.
  EXPECT_LE(ctx.moved_children, 8 * n);
  EXPECT_FALSE(ctx.failed) << ctx.error_message;
}

// ---- lookup ----

TEST(JsonFind, DottedPathsFirstMatch) {
  // Both "debug" and "a" occur twice. A path takes the first match at each step and does not go
  // back to try a later duplicate.
  Json_tree t = parse_ok(R"({"options": {"debug": 1, "debug": 2}, "a": {"b": {"c": "deep"}}, "a": {"z": 0}})");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(json_find(t.get(), "options.debug")->integer(), 1);
  EXPECT_EQ(json_find(t.get(), "a.b.c")->string(), "deep");
  EXPECT_EQ(json_find(t.get(), "a.z"), nullptr);  // the first "a" decides
  EXPECT_EQ(json_find(t.get(), "missing"), nullptr);
  EXPECT_EQ(json_find(t.get(), "options."), nullptr);
  EXPECT_EQ(json_find(t.get(), ".options"), nullptr);
  // An empty path finds nothing; it does not stand for the start node itself.
  EXPECT_EQ(json_find(t.get(), ""), nullptr);
  // A null start node gives null, so the result of one lookup can be passed to the next without a
  // check in between.
  EXPECT_EQ(json_find(nullptr, "a"), nullptr);
  // The direct child lookup follows the same first-match rule: the "a" it returns holds "b", while
  // the second one holds "z".
  EXPECT_EQ(json_find_child(t.get(), "a")->child(1)->name(), "b");
  EXPECT_EQ(json_find(json_find(t.get(), "a.b.c"), "x"), nullptr);  // a scalar has no members
}

// Elements of an array carry names (a builder may give any), but a member
// lookup never matches them: an array has no members.
TEST(JsonFind, ArrayElementsAreNotMembers) {
  Json_context ctx;
  Json_tree root = json_new_object();
  Json_value* list = json_add_array(ctx, root.get(), "list");
  json_add_object(ctx, list, "function");
  json_add_string(ctx, list, "name", "x");
  ASSERT_FALSE(ctx.failed);
  EXPECT_EQ(list->child(1)->name(), "function");
  EXPECT_EQ(json_find_child(list, "function"), nullptr);
  EXPECT_EQ(json_find_child(list, "name"), nullptr);
  // The path search obeys the same rule at an inner step: it reaches the array, then finds no
  // members there to match.
  EXPECT_EQ(json_find(root.get(), "list.function"), nullptr);
  EXPECT_EQ(json_find(root.get(), "list"), list);
}

// ---- fuzz ----

// A few thousand random and mutated texts: parsing never crashes or leaks
// (the sanitizers watch), and whatever parses prints to a text that parses
// back to the same print.
TEST(JsonFuzz, RandomAndMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"model": {"fixed": "yield ~ mu + variety", "random": ["rep", {"f": "ar1", "args": [0.5, -1e-37]}]}})",
      R"([1, -2, 3.5, 1e10, "a\u00e9\n", true, false, null, {}, [], [[[]]]])",
      R"({"a": {"a": {"a": 1}, "a": 2}, "b": "\ud83d\ude00", "c": 9223372036854775807})",
      "\"text with \\\" quotes and \\\\ slashes\"",
  };
  // The alphabet is mostly JSON punctuation, digits and the letters of the literals, so mutations
  // strike the grammar often. The bytes C3, A9 and 80 are picked singly and can therefore also
  // form broken UTF-8.
  const std::string alphabet = "{}[],:\"\\ 0123456789.-+eEtrufalsn\n\tu\xC3\xA9\x80";
  std::mt19937 rng(20240531);
  // Gives an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap around for
  // zero. The standard does not fix how the distribution uses the generator, so another standard
  // library may produce different texts from the same seed.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::int64_t parsed = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string text;
    // Of the 4000 texts, 500 are random bytes, 500 are random draws from the alphabet, and the
    // other 3000 are seeds with one to four edits.
    if (iter % 8 == 0) {
      // The length runs from 0 to 31, so the empty text is among the inputs.
      const std::size_t len = pick(32);
      for (std::size_t i = 0; i < len; ++i) text += static_cast<char>(pick(256));
    } else if (iter % 4 == 0) {
      const std::size_t len = pick(64);
      for (std::size_t i = 0; i < len; ++i) text += alphabet[pick(alphabet.size())];
    } else {
      text = seeds[pick(seeds.size())];
      const std::size_t edits = 1 + pick(4);
      // An edit can remove the last character. The loop then stops, since pick() cannot choose
      // from an empty text.
      for (std::size_t k = 0; k < edits && !text.empty(); ++k) {
        const std::size_t at = pick(text.size());
        switch (pick(5)) {
          case 0: text[at] = alphabet[pick(alphabet.size())]; break;
          case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
          // erase() cuts the count off at the end of the text, so a position near the end needs no
          // check of its own.
          case 2: text.erase(at, 1 + pick(3)); break;
          // substr() makes a copy first, so inserting a piece of the text into itself is well
          // defined.
          case 3: text.insert(at, text.substr(pick(text.size()), 1 + pick(8))); break;
          default: text.resize(at); break;
        }
      }
    }
    Json_context ctx;
    Json_tree t = json_parse(ctx, text);
    if (t == nullptr) {
      ASSERT_TRUE(ctx.failed) << text;
      // rfind with start 0 can match only at the beginning, so this demands that every parse error
      // opens with its line.
      ASSERT_EQ(ctx.error_message.rfind("line ", 0), 0u) << ctx.error_message;
      continue;
    }
    ++parsed;
    ASSERT_FALSE(ctx.failed);
    const std::string printed = json_print(t.get());
    Json_context ctx2;
    Json_tree back = json_parse(ctx2, printed);
    ASSERT_NE(back, nullptr) << "printed text does not parse: " << printed << " (" << ctx2.error_message << ")";
    // The first print need not equal the input, which may have other spacing or escapes, but
    // printing what it parses to must change nothing more.
    ASSERT_EQ(json_print(back.get()), printed);
    Json_tree copy = json_clone(t.get());
    ASSERT_EQ(json_print(copy.get(), {.indent = 1}), json_print(t.get(), {.indent = 1}));
  }
  EXPECT_GT(parsed, 100);  // the mutations leave enough valid texts to exercise the printer
}

// The parse with string columns against the plain parse, on mutated texts
// shaped like pedigrees: the same verdict and message, and with the taken
// strings put back, the same tree.
TEST(JsonFuzz, StringColumnsParseAsThePlainParse) {
  // The seeds cover a mixed array, a nested "id", a repeated "id", escapes, and brackets inside
  // strings, which are the places where taking strings out could go wrong.
  const std::vector<std::string> seeds = {
      R"({"id": ["a", "b", "c"], "male": ["0", "a", "a"], "female": ["0", "0", "b"], "fgen": [1, 2.5, 0]})",
      R"({ "options": {"id": ["x"]}, "id" : [ "A 1" , "B,2" ], "mv": ["x"], "male": ["[", "]"], "id": [] })",
      R"({"male": ["\u0041", "B"], "female": [1, "2"], "id": ["\"q\"", "{"]})",
  };
  const std::string alphabet = "{}[],:\"\\ 0123456789abcdefmlinu\n\t\xC3\xA9\x80";
  std::mt19937 rng(20261217);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::int64_t parsed = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    std::string text = seeds[pick(seeds.size())];
    // Here zero edits are possible, so about a quarter of the texts are seeds left as they are.
    const std::size_t edits = pick(4);
    for (std::size_t k = 0; k < edits && !text.empty(); ++k) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0: text[at] = alphabet[pick(alphabet.size())]; break;
        case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
        case 2: text.erase(at, 1 + pick(3)); break;
        default: text.insert(at, text.substr(pick(text.size()), 1 + pick(8))); break;
      }
    }
    // The whole text is attached to each failure, as the mutated input cannot be read off the
    // iteration number.
    SCOPED_TRACE(text);
    Json_context plain_ctx;
    const Json_tree plain = json_parse(plain_ctx, text);
    Json_context ctx;
    Json_string_columns columns;
    columns.names = {"id", "male", "female"};
    const Json_tree t = json_parse(ctx, text, columns);
    ASSERT_EQ(t == nullptr, plain == nullptr);
    if (plain == nullptr) {
      EXPECT_EQ(ctx.error_message, plain_ctx.error_message);
      // A failed parse must not leave columns behind, because their node pointers would refer to a
      // tree that was not returned.
      EXPECT_TRUE(columns.taken.empty());
      continue;
    }
    ++parsed;
    for (const Json_string_columns::Column& c : columns.taken) {
      // A taken array stays in the tree as an empty array directly below the root, and its strings
      // live in the column only.
      ASSERT_EQ(c.node->parent(), t.get());
      ASSERT_EQ(c.node->child_count(), 0);
      // The node is empty, so appending the values in order restores the array. The column holds
      // its node as a const pointer, hence the cast.
      for (const std::string& v : c.values) json_add(ctx, const_cast<Json_value*>(c.node), json_new_string({}, v));
    }
    EXPECT_EQ(json_print(t.get()), json_print(plain.get()));
  }
  EXPECT_GT(parsed, 300);
}

// String columns: only arrays of strings named directly in the root object
// are taken, in document order; anything else in them turns the array back
// into nodes, with its strings in place.
TEST(JsonParse, StringColumnsAreTakenOutOfTheTree) {
  Json_context ctx;
  Json_string_columns columns;
  columns.names = {"id", "male", "empty"};
  const Json_tree t = json_parse(ctx, R"({"id": ["a", "b\u0041"], "x": {"id": ["c"]}, "male": ["a", 1, "b", [2]],
                                          "empty": [], "female": ["f"]})", columns);
  ASSERT_NE(t, nullptr) << ctx.error_message;
  // Taken are "id" and "empty". "male" is also asked for but holds a number and an array, "female"
  // is not in the names, and the other "id" is not directly in the root.
  ASSERT_EQ(columns.taken.size(), 2u);
  const Json_value* id = json_find_child(t.get(), "id");
  EXPECT_EQ(id->kind(), Json_kind::array);
  EXPECT_EQ(id->child_count(), 0);
  ASSERT_NE(columns.find(id), nullptr);
  EXPECT_EQ(*columns.find(id), (std::vector<std::string>{"a", "bA"}));
  // An empty array counts as a column with no strings. This differs from an array that was not
  // taken, for which find() gives null.
  EXPECT_EQ(columns.find(json_find_child(t.get(), "empty"))->size(), 0u);
  EXPECT_EQ(json_print(json_find(t.get(), "x.id")), R"(["c"])");
  EXPECT_EQ(columns.find(json_find_child(t.get(), "male")), nullptr);
  EXPECT_EQ(json_print(json_find_child(t.get(), "male")), R"(["a",1,"b",[2]])");
  EXPECT_EQ(json_print(json_find_child(t.get(), "female")), R"(["f"])");

  Json_context bad;
  // The columns object still holds the results of the parse above. A failing parse must empty it,
  // not leave the old entries standing.
  EXPECT_EQ(json_parse(bad, R"({"id": ["a", )", columns), nullptr);
  EXPECT_TRUE(bad.failed);
  EXPECT_TRUE(columns.taken.empty());
}

// Plain columns are read ahead of the parser; the tree, the columns and the
// parser's verdict (with its position in the text as given) are the same.
TEST(JsonParse, PlainStringColumnsReadAheadGiveTheSameTree) {
  Json_string_columns columns;
  columns.names = {"id", "male"};
  // The nested "id" holds a closing bracket and an escaped quote inside strings, and "s" holds
  // brackets too. A reader that looked for the closing bracket without regard to quotes would end
  // in the wrong place.
  const std::string text = "{ \"n\": {\"id\": [\"]\", \"\\\"\"]}, \"id\" :[ \"a b\" ,\"c\"],\n"
                           " \"male\": [\"x\"], \"id\": [], \"s\": \"[,]\", \"male\": [\"\u00e9\"] }";
  Json_context ctx;
  const Json_tree t = json_parse(ctx, text, columns);
  ASSERT_NE(t, nullptr) << ctx.error_message;
  EXPECT_EQ(json_print(t.get()), R"({"n":{"id":["]","\""]},"id":[],"male":[],"id":[],"s":"[,]","male":[]})");
  // Repeated names are not merged: both "id" arrays and both "male" arrays give an entry each, in
  // document order.
  ASSERT_EQ(columns.taken.size(), 4u);
  EXPECT_EQ(columns.taken[0].values, (std::vector<std::string>{"a b", "c"}));
  // The node pointer tells repeated columns apart. The first "id" is the second member of the
  // root, after "n".
  EXPECT_EQ(columns.taken[0].node, t->child(2));
  EXPECT_EQ(columns.taken[1].values, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(columns.taken[2].values.empty());
  EXPECT_EQ(columns.taken[3].values, (std::vector<std::string>{"\xc3\xa9"}));

  // A fault after a plain column: the message places it in the text as given.
  for (const std::string& faulty : {std::string("{\"id\": [\"a\", \"b\"],\n \"x\": tru}"),
                                    std::string("{\"id\": [\"a\"]} x"), std::string("{\"id\": [\"a\",]}")}) {
    SCOPED_TRACE(faulty);
    Json_context with_columns;
    Json_context plain;
    EXPECT_EQ(json_parse(with_columns, faulty, columns), nullptr);
    EXPECT_EQ(json_parse(plain, faulty), nullptr);
    EXPECT_EQ(with_columns.error_message, plain.error_message);
    EXPECT_TRUE(columns.taken.empty());
  }
}

}  // namespace
}  // namespace tarvex
