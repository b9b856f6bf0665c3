// The initial-value store: growth past the first capacity, information and
// removal rules, the entries read from variance functions of a model, and the
// top-level "initial_values" list applied by parameter label.
#include "model_description/initial_values_type.hpp"
#include "string_utilities.hpp"

#include <gtest/gtest.h>

#include "debug_utilities.hpp"
#include "model_description/get_facname_from_jptr.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Two sizes have to be kept apart: it_size is the number of entries in use, entries.size() the
// room allocated. After eleven additions these are 11 and 20. it_add returns the 1-based position
// of the new entry, which is how the caller reaches it to fill in the values.
TEST(InitialValuesStore, GrowthKeepsEntriesAndOnlyTheLastIsRemoved) {
  Error_handler errh;
  Initial_values s;
  EXPECT_EQ(it_size(s), 0);
  for (i64 i = 1; i <= 11; ++i) {
    EXPECT_EQ(it_add(s, errh, concat({"t", std::to_string(i)}), concat({"p", std::to_string(i)})), i);
    // Filled after it_add and before the next one, so the growth has to carry over the contents of
    // the entries and not just their names.
    s.entries(i).values = Array1<double>::from({double(i)});
  }
  EXPECT_EQ(s.entries.size(), 20);
  for (i64 i = 1; i <= 11; ++i) {
    EXPECT_EQ(s.entries(i).term_name, concat({"t", std::to_string(i)}));
    EXPECT_EQ(s.entries(i).values(1), double(i));
  }
  // Entry 5 is not the last one, so the call changes nothing. Removing from the middle would shift
  // the positions that callers hold.
  it_remove(s, 5);
  EXPECT_EQ(it_size(s), 11);
  it_remove(s);
  EXPECT_EQ(it_size(s), 10);
  EXPECT_FALSE(it_has_info(s, 0));
  // Position 11 is still allocated but no longer in use, so it counts as having no information,
  // just as position 0 does.
  EXPECT_FALSE(it_has_info(s, 11));
  EXPECT_TRUE(it_has_info(s, 10));
  // A plain reset sets the count to 0 and keeps the array; the second argument also releases it.
  it_reset(s);
  EXPECT_EQ(it_size(s), 0);
  EXPECT_TRUE(s.entries.allocated());
  it_reset(s, true);
  EXPECT_FALSE(s.entries.allocated());
}

// An entry with only its names set has no information, nor has one with a value array of size 0 or
// a blank use. For subsection the text "NoValueSupplied" does count.
TEST(InitialValuesStore, WhatCountsAsInformation) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to a plain function pointer. Each one changes a
    // single member of a fresh entry, so a result can be traced to that member.
    void (*set)(Ivalue_data&);
    bool info;
  };
  const Case cases[] = {
      {"nothing", [](Ivalue_data&) {}, false},
      {"empty values", [](Ivalue_data& e) { e.values = Array1<double>::sized(0); }, false},
      {"blank use", [](Ivalue_data& e) { e.use = "   "; }, false},
      {"one coordinate", [](Ivalue_data& e) { e.coord = Array1<double>::from({1.0}); }, true},
      {"subsection NoValueSupplied", [](Ivalue_data& e) { e.subsection = "NoValueSupplied"; }, true},
      {"sing", [](Ivalue_data& e) { e.sing = true; }, true},
      {"eq", [](Ivalue_data& e) { e.eq_constraints = "AB"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Initial_values s;
    it_add(s, errh, "a", "a");
    c.set(s.entries(1));
    EXPECT_EQ(it_has_info(s), c.info);
  }
}

// Of the four functions only the two in the interaction are kept. The one for x has an empty value
// list and sing false, which is no information. The one for z does carry the value 0.1, but it
// sits in a term marked with drop.
TEST(InitialValuesStore, SavedFromTheVarianceFunctionsOfAModel) {
  Communication comm;
  ct_reset(comm, false);
  Json_context json;
  Json_tree root = json_parse(json, R"({"random": {"terms": [
      {"interaction": [{"name": "ar1", "arguments": [{"term_name": "row", "values": [0.5], "ps_constraints": "F"}]},
                       {"name": "ar1", "arguments": [{"term_name": "col", "eq_constraints": "A", "sing": true}]}]},
      {"name": "ar1", "arguments": [{"term_name": "x", "sing": false, "values": []}]},
      {"function": {"name": "ar1", "arguments": [{"term_name": "z", "values": [0.1]}]}, "drop": true}]}})");
  ASSERT_NE(root, nullptr) << json.error_message;
  const Json_value* terms = json_find(root.get(), "random.terms");
  // Children count from 1: the first term, its "interaction" array, then the function in that
  // array. These pointers lead into the tree held by root, which must outlive them.
  const Json_value* f1 = terms->child(1)->child(1)->child(1);
  const Json_value* f2 = terms->child(1)->child(1)->child(2);
  const Json_value* f3 = terms->child(2);
  const Json_value* f4 = terms->child(3)->child(1);
  Error_handler errh;
  Initial_values s;
  save_initial_values(errh, comm, json, f1, "ar1(row)", s);
  save_initial_values(errh, comm, json, f2, "ar1(col)", s);
  save_initial_values(errh, comm, json, f3, "ar1(x)", s);
  save_initial_values(errh, comm, json, f4, "ar1(z)", s);
  // Reports the messages before the ASSERT below can end the test, so their texts are not lost.
  for (i64 i = 1; i <= errh.count; ++i) ADD_FAILURE() << errh.message(i).message;
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(it_size(s), 2);
  std::string whole;
  // Both entries must carry the name of the whole interaction, built here from the term's own
  // node, while partial_term keeps the name of the single function. The pair tells apart two
  // functions of one term.
  get_facname_from_jptr(errh, comm, json, terms->child(1), whole);
  EXPECT_EQ(s.entries(1).term_name, whole);
  EXPECT_EQ(s.entries(2).term_name, whole);
  EXPECT_EQ(s.entries(1).partial_term, "ar1(row)");
  EXPECT_EQ(s.entries(2).partial_term, "ar1(col)");
  ASSERT_EQ(s.entries(1).values.size(), 1);
  EXPECT_EQ(s.entries(1).values(1), 0.5);
  EXPECT_EQ(s.entries(1).ps_constraints, "F");
  EXPECT_FALSE(s.entries(1).sing);
  EXPECT_EQ(s.entries(2).eq_constraints, "A");
  EXPECT_TRUE(s.entries(2).sing);
  EXPECT_EQ(s.entries(2).values.size(), 0);
}

// Three parallel arrays: the same position in gammas, gcon and labels belongs to one parameter.
// The blanks after "b" are deliberate, as the lists name it without them.
struct Applied {
  Error_handler errh;
  Array1<double> gammas = Array1<double>::from({1.0, 2.0, 3.0});
  Array1<i64> gcon = Array1<i64>::from({1, 1, 1});
  Array1<std::string> labels = Array1<std::string>::from({"a", "b   ", "c"});
};

// A list that does not parse ends only this helper, leaving the arrays as they were, and the
// failure is recorded against the running test.
void apply(Applied& a, const char* list) {
  Json_context json;
  Json_tree root = json_parse(json, list);
  ASSERT_NE(root, nullptr) << json.error_message;
  get_initial_values_from_json(a.errh, json, root.get(), a.gammas, a.gcon, a.labels);
}

// A repeated entry is accepted when it says the same thing again, as with 0.5 for b and "U" for c.
// A term outside the model is accepted as long as it brings neither value nor constraint.
// Parameter a is not listed and keeps 1.0 and 1.
TEST(InitialValuesList, ValuesAndConstraintsByLabel) {
  Applied a;
  apply(a, R"({"initial_values": [{"term": "b", "value": 0.5, "constraint": "Fixed"},
                                   {"term": "b", "value": 0.5}, {"term": "nosuch"},
                                   {"term": "c", "constraint": "U"}, {"term": "c", "constraint": "U"}]})");
  EXPECT_FALSE(a.errh.terminate);
  EXPECT_EQ(a.gammas.vec(), (std::vector<double>{1.0, 0.5, 3.0}));
  EXPECT_EQ(a.gcon.vec(), (std::vector<i64>{1, 4, 3}));
  Applied none;
  apply(none, R"({"other": 1})");
  EXPECT_EQ(none.errh.count, 0);
}

// Each list here stops the run. Constraint codes are case-sensitive, so "f" is refused although
// "F" is known, and a second value or constraint for a term is an error only if it differs from
// the first.
TEST(InitialValuesList, Errors) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"initial_values": [{"term": "zz", "value": 1}]})",
       "an initial value was supplied for the term zz, but it is not in the model"},
      {R"({"initial_values": [{"term": "a", "value": 0.5}, {"term": "a", "value": 0.6}]})",
       "at least two initial values have been supplied for a, 0.5000E+00 and 0.6000E+00"},
      {R"({"initial_values": [{"term": "a", "constraint": "f"}]})",
       "unexpected constraint code (f) supplied for term a"},
      {R"({"initial_values": [{"term": "a", "constraint": "F"}, {"term": "a", "constraint": "P"}]})",
       "at least two constraints have been supplied for a, F and P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Applied a;
    apply(a, c.json);
    EXPECT_TRUE(a.errh.terminate);
    ASSERT_GE(a.errh.count, 1);
    // The last message is the one compared, since others may come before it.
    EXPECT_EQ(a.errh.message(a.errh.count).message, c.message);
    EXPECT_EQ(a.errh.message(a.errh.count).ecode, 6);
  }
  Applied missing;
  apply(missing, R"({"initial_values": [{"value": 1}]})");
  EXPECT_TRUE(missing.errh.terminate);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

TEST(InitialValuesStore, DumpOnTheDebugChannel) {
  Error_handler errh;
  Initial_values s;
  const i64 p = it_add(s, errh, "ar1(row).ar1(col)", "ar1(row)");
  s.entries(p).values = Array1<double>::from({0.5, 12.0});
  s.entries(p).ps_constraints = "FP";
  s.entries(p).sing = true;
  ::testing::internal::CaptureStdout();
  it_dump(s, std::string("store"));
  // The dump goes through the debug channel, which has to be flushed while stdout is still
  // captured, or the text could be missing from out.
  flush_debug_channel();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("store..."), std::string::npos);
  EXPECT_NE(out.find("1  ar1(row).ar1(col)  ar1(row)"), std::string::npos);
  EXPECT_NE(out.find("  PS_CONSTRAINTS : FP"), std::string::npos);
  EXPECT_NE(out.find("  SING           : T"), std::string::npos);
  EXPECT_NE(out.find("...store"), std::string::npos);
  Initial_values empty;
  ::testing::internal::CaptureStdout();
  it_dump(empty);
  // Without a title, and with no entries, the dump still has to print something, so an empty store
  // can be told from a dump that did not run.
  flush_debug_channel();
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("no values"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
