// JSON tree utilities: searching, predicates, moves, scalar-to-array, the
// TEMP/DELETE_THIS_ARG marking protocol, the array and object listings; and
// the JSON dumps.
#include "json/nwk_general_json_utilities.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "json/nwk_dump_json_ib.hpp"

namespace tarvex {
namespace {

// A failed parse is recorded with the context's own message, but EXPECT_NE lets the test run on,
// so the caller still gets the null tree back.
Json_tree parse(Json_context& json, std::string_view text) {
  Json_tree t = json_parse(json, text);
  EXPECT_NE(t, nullptr) << json.error_message;
  return t;
}

// Walks the whole subtree and checks that each child points back to its parent and knows its own
// place, counted from 1. The printed text would not show a stale parent or position, so tests call
// this after moving, wrapping or removing nodes.
void expect_links(const Json_value* node) {
  for (std::int64_t i = 1; i <= node->child_count(); ++i) {
    EXPECT_EQ(node->child(i)->parent(), node);
    EXPECT_EQ(node->child(i)->position(), i);
    expect_links(node->child(i));
  }
}

TEST(FindNodeInJptr, ByMemberValue) {
  Json_context json;
  Json_tree t = parse(json, R"({"list": [{"name": "a"}, {"value": 1}, {"name": "b"}, {"name": 2}]})");
  const Json_value* list = json_find(t.get(), "list");
  Error_handler errh;
  Json_value* found = nullptr;
  // Starts at -1, which is neither a position nor the 0 of a miss, so the checks below prove that
  // the search wrote it.
  std::int64_t position = -1;
  find_node_in_jptr(errh, json, list, "name", "b", {.found = &found, .position = &position});
  EXPECT_EQ(found, list->child(3));
  EXPECT_EQ(position, 3);
  // Trailing blanks in the wanted text do not count, so "2  " matches the number 2 in the fourth
  // element.
  find_node_in_jptr(errh, json, list, "name", "2  ", {.found = &found, .position = &position});
  EXPECT_EQ(position, 4);  // numbers compare by their text
  // A miss resets both outputs, to null and 0, instead of leaving the 4 from the search before. It
  // is an ordinary result and adds no message.
  find_node_in_jptr(errh, json, list, "name", "zz", {.found = &found, .position = &position});
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(errh.count, 0);

  // The second child also holds c = "y", but child_name rules it out. The match is the third child
  // of the object and the second one called predict, hence position 2.
  Json_tree named = parse(json, R"({"predict": {"c": "x"}, "other": {"c": "y"}, "predict": {"c": "y"}})");
  find_node_in_jptr(errh, json, named.get(), "c", "y", {.found = &found, .child_name = "predict", .position = &position});
  EXPECT_EQ(found, named->child(3));
  EXPECT_EQ(position, 2);  // counted among the children of that name
}

TEST(GetPrimaryDataDescription, PresentAndAbsent) {
  Json_context json;
  Json_tree with = parse(json, R"({"model": {}, "dataset": {"name": "d"}})");
  Json_tree without = parse(json, R"({"model": {}})");
  Error_handler errh;
  Json_value* d = nullptr;
  get_primary_data_description(errh, json, with.get(), d);
  EXPECT_EQ(d, with->child(2));
  // Starts as true so that the false below must come from the call. With this flag passed, a
  // missing dataset is told through it and no message is written; without it, the same gap becomes
  // a terminating error.
  bool found = true;
  get_primary_data_description(errh, json, without.get(), d, &found);
  EXPECT_EQ(d, nullptr);
  EXPECT_FALSE(found);
  EXPECT_EQ(errh.count, 0);
  get_primary_data_description(errh, json, without.get(), d);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "missing key dataset");
  EXPECT_TRUE(errh.terminate);
}

TEST(MoveJsonNode, AppendRenameAndReplace) {
  Json_context json;
  Json_tree t = parse(json, R"({"a": 1, "b": [true], "c": {"x": 0}})");
  Error_handler errh;
  Json_value* a = json_find(t.get(), "a");
  Json_value* target = json_find(t.get(), "c");
  // The node leaves the root and goes to the end of c under its new name. The root's remaining
  // children move up one place, which expect_links then checks.
  move_json_node(errh, json, a, target, std::string("moved"));
  EXPECT_EQ(json_print(t.get()), R"({"b":[true],"c":{"x":0,"moved":1}})");
  expect_links(t.get());

  Json_value* b = json_find(t.get(), "b");
  Json_value* x = json_find(t.get(), "c.x");
  // With no new name the node keeps its key b, and with the last argument true it takes the place
  // of x instead of going to the end. Afterwards the variable x points to the node now found at
  // c.b.
  move_json_node(errh, json, b, x, std::nullopt, true);
  EXPECT_EQ(x, json_find(t.get(), "c.b"));
  EXPECT_EQ(json_print(t.get()), R"({"c":{"b":[true],"moved":1}})");
  expect_links(t.get());
  EXPECT_EQ(errh.count, 0);

  // A null source is reported as an internal error, not as a mistake in the user's input.
  move_json_node(errh, json, nullptr, target);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "move is not associated");
  EXPECT_EQ(errh.message(1).etype, etype_internal);
}

TEST(JsonScalarToArray, OnlyNumbersAndStrings) {
  Json_context json;
  Json_tree t = parse(json, R"({"k": "x", "n": 5, "b": true, "z": null, "last": 1})");
  Error_handler errh;
  for (const char* key : {"k", "n", "b", "z"}) {
    Json_value* node = json_find(t.get(), key);
    // Kept just to compare addresses: a wrapped scalar leaves node pointing to a different node,
    // the new array, while a logical or null leaves it as it was.
    const Json_value* before = node;
    json_scalar_to_array(errh, json, node);
    const bool changes = std::string(key) == "k" || std::string(key) == "n";
    EXPECT_EQ(node != before, changes) << key;
  }
  // Each array takes over the key and the place of its scalar, and the siblings after it, down to
  // last, stay linked.
  EXPECT_EQ(json_print(t.get()), R"({"k":["x"],"n":[5],"b":true,"z":null,"last":1})");
  expect_links(t.get());
  EXPECT_EQ(errh.count, 0);
}

TEST(JsonComparisons, FindSameCount) {
  Json_context json;
  Json_tree t = parse(json, R"({"a": [1, 2], "b": ["1", "2 "], "c": [1], "d": [], "e": [], "m": 1, "m": 2, "x": {"m": 3}})");
  // Elements are compared by their text without trailing blanks, so the numbers 1 and 2 equal the
  // texts "1" and "2 ".
  EXPECT_TRUE(json_arrays_same(json, json_find(t.get(), "a"), json_find(t.get(), "b")));
  EXPECT_FALSE(json_arrays_same(json, json_find(t.get(), "a"), json_find(t.get(), "c")));
  EXPECT_TRUE(json_arrays_same(json, json_find(t.get(), "d"), json_find(t.get(), "e")));
  EXPECT_EQ(json_find_in_array(json, json_find(t.get(), "b"), "2"), 2);
  EXPECT_EQ(json_find_in_array(json, json_find(t.get(), "a"), "3"), 0);
  // m names a number and not an array, so there is nothing to search and the answer is 0, the same
  // as for a miss.
  EXPECT_EQ(json_find_in_array(json, json_find(t.get(), "m"), "1"), 0);
  // Counts direct children: the two m keys of the root count, the one inside x does not. The
  // trailing blank in the wanted name is ignored.
  EXPECT_EQ(json_count_named_children(json, t.get(), "m "), 2);
  EXPECT_FALSE(json_failed(json));
}

TEST(JsonPredicates, TrueAndBlank) {
  Json_context json;
  Json_tree t = parse(json, R"({"t": true, "f": false, "one": 1, "nv": "NoValueSupplied", "zero": 0, "s": {"flag": true}})");
  EXPECT_TRUE(node_is_true(json, t.get(), "t"));
  EXPECT_FALSE(node_is_true(json, t.get(), "f"));
  // The number 1 is not taken for true; the value has to be a logical.
  EXPECT_FALSE(node_is_true(json, t.get(), "one"));
  EXPECT_TRUE(node_is_true(json, t.get(), "s.flag"));
  EXPECT_FALSE(node_is_true(json, t.get(), "absent"));
  EXPECT_TRUE(node_is_true(json, json_find(t.get(), "t")));
  // Blank means the text NoValueSupplied. A zero is a real value, and a key that is absent is not
  // blank either.
  EXPECT_TRUE(node_is_blank(json, t.get(), "nv"));
  EXPECT_FALSE(node_is_blank(json, t.get(), "zero"));
  EXPECT_FALSE(node_is_blank(json, t.get(), "absent"));
}

TEST(MarkingProtocol, TempNodesAndFlagsRemovedTogether) {
  Json_context json;
  Json_tree t = parse(json, R"({"terms": [{"f": "a"}, {"f": "b"}, {"f": "c"}, {"f": "d"}]})");
  Json_value* terms = json_find(t.get(), "terms");
  // The new node goes in second place, so b, c and d move on to places 3, 4 and 5.
  add_tmp_node_after(json, terms->child(1));
  EXPECT_EQ(json_print(terms->child(2)), R"({"DELETE_THIS_ARG":true})");
  EXPECT_EQ(terms->child(2)->name(), "TEMP");
  // Three flagged children in a row are all removed (no index skipped).
  flag_node_to_delete(json, terms->child(3));
  flag_node_to_delete(json, terms->child(4));
  // Asking about the mark removes nothing; the nodes stay in place until clean_up_nodes runs.
  EXPECT_TRUE(delete_this_node(json, terms->child(3)));
  EXPECT_FALSE(delete_this_node(json, terms->child(1)));
  // Places 2, 3 and 4 go in one pass: the TEMP node, b and c. A loop that stepped on after each
  // removal would skip the node that had just moved up.
  clean_up_nodes(json, terms);
  EXPECT_EQ(json_print(terms), R"([{"f":"a"},{"f":"d"}])");
  expect_links(t.get());
  EXPECT_FALSE(json_failed(json));
}

TEST(OutputJsonArray, LinesOrMessages) {
  Json_context json;
  Json_tree t = parse(json, R"({"ab": ["a", "b  "], "mixed": [1, {}], "o": {"x": [1.5, 2], "y": ["z"]}, "s": 3})");
  std::map<std::int32_t, std::string> texts;
  // Collects what is written under each unit number, so every block below uses a unit of its own.
  const Text_output out = capture_text_output(texts);
  {
    Error_handler errh;
    // With a unit the title and elements go there as lines, without their trailing blanks, and no
    // message is added.
    output_json_array(errh, json, t.get(), out, {.key = "ab", .title = "T  ", .unit = 7});
    EXPECT_EQ(texts[7], "T\na\nb\n");
    EXPECT_EQ(errh.count, 0);
  }
  {
    Error_handler errh;
    // Without a unit the same three lines become messages: the title is a note and the elements
    // continue it.
    output_json_array(errh, json, t.get(), out, {.key = "ab", .title = "T"});
    ASSERT_EQ(errh.count, 3);
    EXPECT_EQ(errh.message(1).etype, etype_note);
    EXPECT_EQ(errh.message(1).message, "T");
    EXPECT_EQ(errh.message(2).etype, etype_continuation);
    EXPECT_EQ(errh.message(3).message, "b");
  }
  {
    Error_handler errh;
    // The number is written before the object is met, so output already made stays. The error has
    // code 1003 and does not terminate.
    output_json_array(errh, json, t.get(), out, {.key = "mixed", .unit = 8});
    EXPECT_EQ(texts[8], "1\n");
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "something went wrong processing mixed");
    EXPECT_EQ(errh.message(1).ecode, 1003);
    EXPECT_FALSE(errh.terminate);
  }
  {
    Error_handler errh;
    output_json_array(errh, json, t.get(), out, {.key = "s"});
    EXPECT_EQ(errh.message(1).message, "something went wrong processing s");
    // An absent key is passed over silently, so the count stays at the 1 left by the scalar s.
    output_json_array(errh, json, t.get(), out, {.key = "absent"});
    EXPECT_EQ(errh.count, 1);
  }
  {
    Error_handler errh;
    // Each member is written like an array of its own, headed by the title, its key and a colon.
    // Without a title the heading is the bare key.
    output_json_object(errh, json, t.get(), out, {.key = "o", .title = "Opt", .unit = 9});
    EXPECT_EQ(texts[9], "Opt x :\n1.5\n2\nOpt y :\nz\n");
    output_json_object(errh, json, t.get(), out, {.key = "o", .unit = 10});
    EXPECT_EQ(texts[10], "x\n1.5\n2\ny\nz\n");
    EXPECT_EQ(errh.count, 0);
  }
}

TEST(NwkDumpJson, TreeAndNull) {
  Json_context json;
  Json_tree t = parse(json, R"({"a": [1]})");
  std::map<std::int32_t, std::string> texts;
  const Text_output out = capture_text_output(texts);
  // No unit is given, so the text lands in unit 6, between an opening and a closing title line.
  nwk_dump_json(json, t.get(), out, {.title = "Job"});
  EXPECT_EQ(texts[6], "Job ...\n{\n  \"a\": [\n    1\n  ]\n}\n... Job\n");
  nwk_dump_json(json, nullptr, out, {.unit = 7});
  EXPECT_EQ(texts[7], "JPTR is not associated with any node\n");
}

TEST(NwkDumpJsonString, PiecesAndLines) {
  std::map<std::int32_t, std::string> texts;
  const Text_output out = capture_text_output(texts);
  // The first line takes 11000 characters and later ones 1000 each: 11000 + 14 * 1000 = 25000 uses
  // up the x's, and an empty sixteenth line ends the output.
  nwk_dump_json_string(std::string(25000, 'x') + " \n", out, {.unit = 7});
  std::vector<std::size_t> lengths;
  std::size_t start = 0;
  const std::string& s = texts[7];
  for (std::size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', start)) {
    lengths.push_back(at - start);
    start = at + 1;
  }
  ASSERT_EQ(lengths.size(), 16u);
  EXPECT_EQ(lengths[0], 11000u);
  for (std::size_t i = 1; i <= 14; ++i) EXPECT_EQ(lengths[i], 1000u);
  EXPECT_EQ(lengths[15], 0u);

  // 5000 characters fit in the first line, so nothing is split and no empty line follows.
  nwk_dump_json_string(std::string(5000, 'y'), out, {.title = "T", .unit = 8});
  EXPECT_EQ(texts[8], "T ...\n" + std::string(5000, 'y') + "\n... T\n");

  // Beyond the first line, a carriage return inside a piece ends the line there.
  std::string with_cr = std::string(11000, 'a') + std::string(10, 'b') + "\r" + std::string(989, 'c');
  // After the 11000 a's the next piece holds 10 + 1 + 989 = 1000 characters. The carriage return
  // cuts it into lines of 10 and 989 and is not written itself.
  nwk_dump_json_string(with_cr, out, {.unit = 9});
  EXPECT_EQ(texts[9], std::string(11000, 'a') + "\n" + std::string(10, 'b') + "\n" + std::string(989, 'c') + "\n");

  // Text made of white space gives no body line at all, but the two title lines are still written.
  nwk_dump_json_string(" \t\n", out, {.title = "E", .unit = 10});
  EXPECT_EQ(texts[10], "E ...\n... E\n");
}

}  // namespace
}  // namespace tarvex
