// The typed JSON getters: a case table of node kinds against each scalar
// getter (rounding, numeric strings, one-element arrays, "NoValueSupplied",
// wrong kinds, out-of-range integers), the by-key search rules, the array
// and matrix getters, and values taken from a dataset store.
#include "json/get_value_from_jptr_ib.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarvex {
namespace {

// Each key under opts stands for one kind of node. \"big\" and \"rbig\" hold the same number, once
// as an integer and once as a real, beyond the 4-byte range; \"huge\" is beyond the 8-byte range
// too. \"var\" holds the name of the variable that Fake_store knows. Many tables depend on these
// values, so a change here reaches several tests.
const char* const fixture = R"({"opts": {
  "r25": 2.5, "rm25": -2.5, "r249": 2.49, "t": true, "f": false, "s12": " 12", "s15": "1.5",
  "arr": [7, 9], "nv": "NoValueSupplied", "nul": null, "obj": {}, "big": 3000000000, "rbig": 3e9,
  "huge": 1e19, "i12": 12, "r04": 0.4, "rm06": -0.6, "yes": "yes", "ab": ["a", "b"], "nested": [[1]],
  "empty": [], "e5": "1e5", "neg": -7, "ints": [1, 2.0, 3], "var": "height"}})";

// The compared part of a held message. The element number (id) is left out and checked on its own
// in the array tests.
struct Line {
  std::int64_t etype;
  std::int64_t ecode;
  std::string text;
  bool operator==(const Line&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Line.
// It makes a failed comparison show the messages instead of raw bytes.
void PrintTo(const Line& l, std::ostream* os) { *os << "{" << l.etype << ", " << l.ecode << ", \"" << l.text << "\"}"; }

// Copies messages 1 to errh.count in the order they were added, so an expected list also fixes
// their number and order.
std::vector<Line> lines_of(const Error_handler& errh) {
  std::vector<Line> v;
  for (std::int64_t i = 1; i <= errh.count; ++i)
    v.push_back({errh.message(i).etype, errh.message(i).ecode, errh.message(i).message});
  return v;
}

// The two lines of a value that does not fit, located at opts.<key>.
std::vector<Line> refused(const std::string& message, const std::string& key) {
  // Fits only the scalar getters called with opts as parent and a plain key. The array and matrix
  // getters below report the bare key, so their tests write the lines out.
  return {{4, 1003, message}, {9999, 1003, "issue occurred trying to process path: opts." + key}};
}

class JsonGetters : public ::testing::Test {
 protected:
  // Parses anew for each test. The assertion shows the parser's own message when the fixture text
  // is broken, before opts is looked up in a null tree.
  void SetUp() override {
    root = json_parse(json, fixture);
    ASSERT_NE(root, nullptr) << json.error_message;
    opts = json_find(root.get(), "opts");
  }
  Json_context json;
  Json_tree root;
  // Points into the tree that root owns, so it is valid only as long as root is and must not be
  // freed.
  Json_value* opts = nullptr;
};

// The start of each refusal. The getters append \", supplied value = ...\" when the node is a
// number or a text, and nothing for null, objects and nested or empty arrays. The logical getter
// leaves the value out even for a text.
const std::string int_msg = "invalid value supplied, was expecting an integer scalar";
const std::string real_msg = "invalid value supplied, was expecting a real scalar";
const std::string logical_msg = "invalid value supplied, was expecting a logical scalar";
const std::string string_msg = "invalid value supplied, was expecting a string scalar";

// Reals round to the nearest integer with halves away from zero: 2.5 gives 3, -2.5 gives -3 and
// 2.49 gives 2. An array stands for its first element, so [7, 9] gives 7, while [[1]] and [] are
// refused.
TEST_F(JsonGetters, IntegerCaseTable) {
  struct Case {
    const char* key;
    // Chooses the getter. The same key can pass with 8 bytes and fail with 4, as 3000000000 does.
    bool four_byte;
    std::int64_t expected;  // the value after the call (start value 99)
    std::vector<Line> lines;
  };
  // The start value 99 shows which refusals leave the target alone: null, objects, unusable arrays
  // and numbers out of range. A text that is no integer, such as \"1.5\" or \"yes\", leaves 0
  // instead. \"NoValueSupplied\" keeps 99 and gives one line with code 6, without the path line.
  const std::vector<Case> cases = {
      {"r25", true, 3, {}},
      {"rm25", true, -3, {}},
      {"r249", true, 2, {}},
      {"t", true, 1, {}},
      {"f", false, 0, {}},
      {"s12", true, 12, {}},
      {"neg", false, -7, {}},
      {"arr", true, 7, {}},
      {"s15", true, 0, refused(int_msg + ", supplied value = 1.5", "s15")},
      {"nv", true, 99, {{4, 6, "a value was not specified for opts.nv"}}},
      {"nul", true, 99, refused(int_msg, "nul")},
      {"obj", false, 99, refused(int_msg, "obj")},
      {"nested", true, 99, refused(int_msg, "nested")},
      {"empty", true, 99, refused(int_msg, "empty")},
      {"yes", false, 0, refused(int_msg + ", supplied value = yes", "yes")},
      // Out of the range of the kind asked for: refused, not narrowed.
      {"big", true, 99, refused(int_msg + ", supplied value = 3000000000", "big")},
      {"big", false, 3000000000, {}},
      {"rbig", true, 99, refused(int_msg + ", supplied value = 3e+09", "rbig")},
      {"rbig", false, 3000000000, {}},
      {"huge", false, 99, refused(int_msg + ", supplied value = 1e+19", "huge")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.four_byte ? " (4-byte)" : " (8-byte)"));
    // A new handler for each row, so that neither messages nor the terminate flag carry over.
    Error_handler errh;
    bool found = false;
    std::int64_t got = 0;
    if (c.four_byte) {
      // The 4-byte getter needs a target of its own type. The result is widened into got so that
      // both branches share the checks below.
      std::int32_t v = 99;
      get_value_from_jptr_integer_i4b_by_key(errh, json, opts, c.key, v, {.found = &found});
      got = v;
    } else {
      std::int64_t v = 99;
      get_value_from_jptr_integer_i8b_by_key(errh, json, opts, c.key, v, {.found = &found});
      got = v;
    }
    // True for refused values as well: it says that the key exists, not that the value could be
    // used.
    EXPECT_TRUE(found);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(lines_of(errh), c.lines);
    // Each row with a message also ends the run, and a row without one must not.
    EXPECT_EQ(errh.terminate, !c.lines.empty());
    // A refused value must not leave the JSON context in a failed state, because the same context
    // serves all rows.
    EXPECT_FALSE(json_failed(json));
  }
}

TEST_F(JsonGetters, RealLogicalAndStringCaseTables) {
  struct Real_case {
    const char* key;
    double expected;
    std::vector<Line> lines;
  };
  // The text \"1.5\" converts but \"1e5\" does not: an exponent inside a text is refused and
  // leaves 0, although a JSON number may have one.
  for (const auto& c : std::vector<Real_case>{
           {"i12", 12.0, {}},
           {"t", 1.0, {}},
           {"s15", 1.5, {}},
           {"arr", 7.0, {}},
           {"rm25", -2.5, {}},
           {"e5", 0.0, refused(real_msg + ", supplied value = 1e5", "e5")},
           {"nv", 99.0, {{4, 6, "a value was not specified for opts.nv"}}},
           {"obj", 99.0, refused(real_msg, "obj")},
       }) {
    SCOPED_TRACE(std::string("real ") + c.key);
    Error_handler errh;
    double v = 99.0;
    get_value_from_jptr_real_wp_by_key(errh, json, opts, c.key, v);
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(lines_of(errh), c.lines);
  }
  struct Logical_case {
    const char* key;
    bool expected;
    std::vector<Line> lines;
  };
  // Numbers are rounded first and then compared with zero: 0.4 rounds to 0 and gives false, -0.6
  // rounds to -1 and gives true.
  for (const auto& c : std::vector<Logical_case>{
           {"r04", false, {}},
           {"rm06", true, {}},
           {"r25", true, {}},
           {"i12", true, {}},
           {"f", false, {}},
           {"arr", true, {}},
           {"yes", true, refused(logical_msg, "yes")},  // keeps its previous value
           {"nul", true, refused(logical_msg, "nul")},
       }) {
    SCOPED_TRACE(std::string("logical ") + c.key);
    Error_handler errh;
    // Starts as true, so the two refused rows, which expect true, show that the old value is kept.
    bool v = true;
    get_value_from_jptr_logical_by_key(errh, json, opts, c.key, v);
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(lines_of(errh), c.lines);
  }
  struct String_case {
    const char* key;
    std::string expected;
    std::vector<Line> lines;
  };
  // Numbers and logicals are turned into text, and the blank in \" 12\" stays. Here
  // \"NoValueSupplied\" comes back as ordinary text without a message, unlike in the numeric
  // getters.
  for (const auto& c : std::vector<String_case>{
           {"i12", "12", {}},
           {"r25", "2.5", {}},
           {"t", "true", {}},
           {"s12", " 12", {}},
           {"ab", "a", {}},
           {"nv", "NoValueSupplied", {}},
           {"nul", "old", refused(string_msg, "nul")},
           {"nested", "old", refused(string_msg, "nested")},
       }) {
    SCOPED_TRACE(std::string("string ") + c.key);
    Error_handler errh;
    std::string v = "old";
    get_value_from_jptr_string_by_key(errh, json, opts, c.key, v);
    EXPECT_EQ(v, c.expected);
    EXPECT_EQ(lines_of(errh), c.lines);
  }
}

TEST_F(JsonGetters, NoValueSuppliedWithReplacement) {
  Error_handler errh;
  bool replaced = false;
  double r = 0.0;
  // The replacement takes the place of the marker text only, and replaced tells the caller that it
  // was used.
  get_value_from_jptr_real_wp_by_key(errh, json, opts, "nv", r, {.replacement = 4.5, .replaced = &replaced});
  EXPECT_EQ(r, 4.5);
  EXPECT_TRUE(replaced);
  std::string s;
  get_value_from_jptr_string_by_key(errh, json, opts, "nv", s, {.replacement = "fill", .replaced = &replaced});
  EXPECT_EQ(s, "fill");
  EXPECT_TRUE(replaced);
  std::int32_t i = 0;
  // A usable value wins over the replacement: 12 is read and the 5 ignored. The flag was true from
  // the call above, so the getter must have cleared it.
  get_value_from_jptr_integer_i4b_by_key(errh, json, opts, "i12", i, {.replacement = 5, .replaced = &replaced});
  EXPECT_EQ(i, 12);
  EXPECT_FALSE(replaced);  // false on every path that does not use the replacement
  // A node of the wrong kind is not replaced; only the marker text counts as a missing value.
  get_value_from_jptr_integer_i4b_by_key(errh, json, opts, "obj", i, {.replacement = 5, .replaced = &replaced});
  EXPECT_FALSE(replaced);
}

TEST_F(JsonGetters, ByKeySearchRules) {
  {
    SCOPED_TRACE("absent key: default, not found, no child, no message");
    Error_handler errh;
    // Starts as true, and child starts non-null, so the test fails if the getter leaves either
    // unwritten for an absent key.
    bool found = true;
    Json_value* child = opts;
    std::int64_t v = 0;
    get_value_from_jptr_integer_i8b_by_key(errh, json, opts, "missing", v,
                                           {.default_value = 11, .found = &found, .child = &child});
    EXPECT_EQ(v, 11);
    EXPECT_FALSE(found);
    EXPECT_EQ(child, nullptr);
    EXPECT_EQ(errh.count, 0);
  }
  {
    SCOPED_TRACE("dotted key and child");
    Error_handler errh;
    Json_value* child = nullptr;
    std::int64_t v = 0;
    // The dot walks from the root into opts. The child handed back is the node in the tree itself,
    // not a copy, which the pointer comparison checks.
    get_value_from_jptr_integer_i8b_by_key(errh, json, root.get(), "opts.i12", v, {.child = &child});
    EXPECT_EQ(v, 12);
    EXPECT_EQ(child, json_find(opts, "i12"));
  }
  // Declared outside the blocks because the next two share it.
  Json_tree list = json_parse(json, R"([{"a": 1}, {"a": 2}])");
  {
    SCOPED_TRACE("array parent: element at the index");
    Error_handler errh;
    std::int64_t v = 0;
    // Without an index the first element is searched. Indices count from 1, so index 2 reads the
    // second object.
    get_value_from_jptr_integer_i8b_by_key(errh, json, list.get(), "a", v);
    EXPECT_EQ(v, 1);
    get_value_from_jptr_integer_i8b_by_key(errh, json, list.get(), "a", v, {.index = 2});
    EXPECT_EQ(v, 2);
  }
  {
    SCOPED_TRACE("index beyond the array: internal error, nothing read");
    Error_handler errh;
    std::int64_t v = 5;
    bool found = true;
    // The list has two elements, so 3 is out of range. The target keeps its 5, and the message has
    // type 999 instead of the type 4 used for bad input.
    get_value_from_jptr_integer_i8b_by_key(errh, json, list.get(), "a", v, {.found = &found, .index = 3});
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(found);
    EXPECT_EQ(lines_of(errh), (std::vector<Line>{{999, -987654, "invalid value for IDX = 3, 1 <= IDX <= 2"}}));
    EXPECT_TRUE(errh.terminate);
  }
  {
    SCOPED_TRACE("null parent: nothing read, no message");
    Error_handler errh;
    std::int64_t v = 5;
    // A null parent counts as an absent key: the default is used and nothing is reported.
    get_value_from_jptr_integer_i8b_by_key(errh, json, nullptr, "a", v, {.default_value = 6});
    EXPECT_EQ(v, 6);
    EXPECT_EQ(errh.count, 0);
  }
}

TEST_F(JsonGetters, NullNodeOnNode) {
  Error_handler errh;
  std::int64_t v = 3;
  // Called on the node itself, a null pointer is an error, unlike a null parent in the by-key
  // getters. The refusal comes first, then the JSON library's error with its own text as a
  // continuation line.
  get_value_from_jptr_integer_i8b(errh, json, nullptr, v);
  EXPECT_EQ(v, 3);
  // Stops the test if there are fewer lines, because the checks below read messages 1 to 3.
  ASSERT_EQ(errh.count, 3);
  EXPECT_EQ(lines_of(errh)[0], (Line{4, 1003, int_msg}));
  EXPECT_EQ(lines_of(errh)[1], (Line{4, 1, "the following error was thrown by the JSON library"}));
  EXPECT_EQ(errh.message(3).etype, etype_continuation);
  // The library's failure has been passed on to the handler and must be cleared from the context,
  // or later reads would see it.
  EXPECT_FALSE(json_failed(json));
}

TEST_F(JsonGetters, IntegerArrays) {
  {
    SCOPED_TRACE("exact kind (default) stops at the first real");
    Error_handler errh;
    Array1<std::int64_t> v;
    get_value_from_jptr_integer_1d_by_key(errh, json, opts, "ints", v);
    // The path is just the key here, without the opts in front that the scalar getters report, so
    // refused() does not fit.
    EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 1003, "invalid value supplied, was expecting an integer array"},
                                                 {9999, 1003, "issue occurred trying to process path: ints"}}));
    // The id numbers the offending element from 1: in [1, 2.0, 3] it is the second, because 2.0 is
    // written as a real. The array already has its full size of 3 by then, and the element before
    // the stop is filled in.
    EXPECT_EQ(errh.message(1).id, 2);
    ASSERT_EQ(v.size(), 3);
    EXPECT_EQ(v(1), 1);
  }
  {
    SCOPED_TRACE("exact kind off converts");
    Error_handler errh;
    Array1<std::int64_t> v;
    get_value_from_jptr_integer_1d_by_key(errh, json, opts, "ints", v, {.exact_kind = false});
    EXPECT_EQ(v.vec(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(errh.count, 0);
  }
  {
    SCOPED_TRACE("a scalar is a one-element array");
    Error_handler errh;
    Array1<std::int64_t> v;
    get_value_from_jptr_integer_1d_by_key(errh, json, opts, "i12", v);
    EXPECT_EQ(v.vec(), std::vector<std::int64_t>{12});
    // The exact kind also holds for a scalar read as an array. 2.5 is refused with the array
    // message, as element 1.
    get_value_from_jptr_integer_1d_by_key(errh, json, opts, "r25", v);
    EXPECT_EQ(lines_of(errh)[0], (Line{4, 1003, "invalid value supplied, was expecting an integer array"}));
    EXPECT_EQ(errh.message(1).id, 1);
  }
  {
    SCOPED_TRACE("element ids number the elements");
    Error_handler errh;
    Json_tree t = json_parse(json, R"({"v": [1, "x", 3]})");
    Array1<std::int64_t> v;
    // With the exact kind off each element goes through the scalar conversion, so the message is
    // the scalar one, with the text that failed.
    get_value_from_jptr_integer_1d_by_key(errh, json, t.get(), "v", v, {.exact_kind = false});
    EXPECT_EQ(errh.message(1).message, int_msg + ", supplied value = x");
    EXPECT_EQ(errh.message(1).id, 2);
  }
  {
    SCOPED_TRACE("absent key: default or empty");
    Error_handler errh;
    Array1<std::int64_t> v = Array1<std::int64_t>::from({5});
    const auto fallback = Array1<std::int64_t>::from({8, 9});
    // The result takes the size of the default array, here from one element to two.
    get_value_from_jptr_integer_1d_by_key(errh, json, opts, "none", v, {.default_array = &fallback});
    EXPECT_EQ(v.vec(), (std::vector<std::int64_t>{8, 9}));
    // Without a default the old content goes and the array is allocated with size 0, so callers
    // can ask for its size without testing allocation first.
    get_value_from_jptr_integer_1d_by_key(errh, json, opts, "none", v);
    EXPECT_TRUE(v.allocated());
    EXPECT_EQ(v.size(), 0);
  }
}

TEST_F(JsonGetters, TextAndRealArraysAndSizes) {
  {
    SCOPED_TRACE("exact size refused");
    Error_handler errh;
    Json_tree t = json_parse(json, R"({"one": ["a"], "s": "a", "three": [1.5, 2, "3."]})");
    String_array v;
    get_value_from_jptr_string_1d_by_key(errh, json, t.get(), "one", v, {.exact_size = 2});
    EXPECT_EQ(lines_of(errh)[0],
              (Line{4, 1003, "invalid value supplied, was expecting a string array of size 2, the supplied array was of size 1"}));
    // Id 0 marks a complaint about the array as a whole and not about one element.
    EXPECT_EQ(errh.message(1).id, 0);
    Error_handler ok;
    get_value_from_jptr_string_1d_by_key(ok, json, t.get(), "s", v, {.exact_size = 2});
    EXPECT_EQ(ok.count, 0);  // a scalar read as an array is not size-checked
    ASSERT_EQ(sat_size(v), 1);
    EXPECT_EQ(v.at(1), "a");

    Error_handler at_most;
    Array1<double> r;
    // The limit is checked against the number of elements: three are supplied and two allowed. The
    // wording \"at most\" sets it apart from the exact-size refusal above.
    get_value_from_jptr_real_wp_1d(at_most, json, json_find(t.get(), "three"), r, {.maximum_size = 2});
    EXPECT_EQ(at_most.message(1).message,
              "invalid value supplied, was expecting a real array of size of at most 2, the supplied array was of size 3");
    Error_handler fine;
    // The same array passes without a limit. The integer 2 and the text \"3.\" both become reals.
    get_value_from_jptr_real_wp_1d(fine, json, json_find(t.get(), "three"), r);
    EXPECT_EQ(r.vec(), (std::vector<double>{1.5, 2.0, 3.0}));
    EXPECT_EQ(fine.count, 0);
  }
  {
    SCOPED_TRACE("text array of the fixture");
    Error_handler errh;
    String_array v;
    get_value_from_jptr_string_1d_by_key(errh, json, opts, "ab", v);
    ASSERT_EQ(sat_size(v), 2);
    EXPECT_EQ(v.at(2), "b");
  }
}

TEST_F(JsonGetters, MatrixOnlyFromAVariable) {
  Error_handler errh;
  Json_tree t = json_parse(json, R"({"m": [[1, 2], [3, 4]]})");
  Array2<double> m;
  // An array of arrays is refused even though it has the shape of a matrix: this getter takes its
  // values from a named variable of a store.
  get_value_from_jptr_real_wp_2d_by_key(errh, json, t.get(), "m", m);
  EXPECT_EQ(lines_of(errh), (std::vector<Line>{{4, 1003, "invalid value supplied, was expecting a variable"},
                                               {9999, 1003, "issue occurred trying to process path: m"}}));
}

// A store with one variable, "height", observations 1.5 and 2.5.
class Fake_store : public Dataset_variable_source {
 public:
  void get_value_logical(Error_handler& errh, std::string_view, bool& value) const override {
    value = false;
    eht_add_code(errh, ehc_not_implemented);
  }
  // 2 is the first observation, 1.5, rounded with halves away from zero; the vector version below
  // gives 2 and 3 for 1.5 and 2.5 by the same rule.
  void get_value_integer(Error_handler& errh, std::string_view name, std::int64_t& value) const override {
    if (known(errh, name)) value = 2;
  }
  // A scalar read of a variable gives its first observation.
  void get_value_real_wp(Error_handler& errh, std::string_view name, double& value) const override {
    if (known(errh, name)) value = 1.5;
  }
  void get_value_integer_1d(Error_handler& errh, std::string_view name, Array1<std::int64_t>& values) const override {
    if (known(errh, name)) values = Array1<std::int64_t>::from({2, 3});
  }
  void get_value_real_wp_1d(Error_handler& errh, std::string_view name, Array1<double>& values) const override {
    if (known(errh, name)) values = Array1<double>::from({1.5, 2.5});
  }
  void get_value_real_wp_2d(Error_handler& errh, std::string_view name, Array2<double>& values) const override {
    // Leaves before values is resized, so an unknown name does not change the caller's matrix.
    if (!known(errh, name)) return;
    // Observations are the rows, so a plain variable becomes a matrix with a single column.
    values = Array2<double>::sized(2, 1);
    values(1, 1) = 1.5;
    values(2, 1) = 2.5;
  }

 private:
  // Reports an unknown name itself and sets terminate. The getters above write their output only
  // when this returns true, so the caller's value survives a wrong name.
  static bool known(Error_handler& errh, std::string_view name) {
    if (name == "height") return true;
    eht_add(errh, "the variable " + std::string(name) + " is unknown", etype_error);
    errh.terminate = true;
    return false;
  }
};

TEST_F(JsonGetters, DatasetVariables) {
  const Fake_store store;
  Error_handler errh;
  double r = 0;
  // With a store given, a text node is taken as the name of a variable and the value comes from
  // the store. Without one the same text would be read as a number and refused.
  get_value_from_jptr_real_wp_by_key(errh, json, opts, "var", r, {.store = &store});
  EXPECT_EQ(r, 1.5);
  std::int32_t i = 0;
  // Asking for the exact kind does not get in the way of a variable, because the store delivers an
  // integer. It has 8 bytes and is passed on to the 4-byte target.
  get_value_from_jptr_integer_i4b_by_key(errh, json, opts, "var", i, {.store = &store, .exact_kind = true});
  EXPECT_EQ(i, 2);
  Array1<double> rv;
  get_value_from_jptr_real_wp_1d_by_key(errh, json, opts, "var", rv, {.store = &store});
  EXPECT_EQ(rv.vec(), (std::vector<double>{1.5, 2.5}));
  Array2<double> m;
  get_value_from_jptr_real_wp_2d_by_key(errh, json, opts, "var", m, {.store = &store});
  EXPECT_EQ(m.rows(), 2);
  EXPECT_EQ(m(2, 1), 2.5);
  EXPECT_EQ(errh.count, 0);
  // Inside an array a text element is read as a number, never as a variable.
  Json_tree t = json_parse(json, R"({"v": ["height"]})");
  get_value_from_jptr_real_wp_1d_by_key(errh, json, t.get(), "v", rv, {.store = &store});
  EXPECT_EQ(errh.message(1).message, real_msg + ", supplied value = height");
  // A new handler, because errh now holds the refusal of the array element.
  Error_handler unknown;
  double u = 7;
  // \"yes\" is a text but no known variable. Only the store's own message appears, with no path
  // line after it, and u keeps its 7.
  get_value_from_jptr_real_wp_by_key(unknown, json, opts, "yes", u, {.store = &store});
  EXPECT_EQ(u, 7);
  EXPECT_EQ(unknown.message(1).message, "the variable yes is unknown");
  EXPECT_EQ(unknown.count, 1);
}

}  // namespace
}  // namespace tarvex
