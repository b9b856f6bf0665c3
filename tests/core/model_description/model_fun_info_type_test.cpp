// Descriptions of model functions: mat_set's default rules, pairing in
// mft_finalise (also the inconsistent-catalogue messages), the place checks
// of mft_validate and the value checks of mat_validate, each message with its
// exact text.
#include "model_description/model_fun_info_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_description/get_model_function_info.hpp"
#include "core/model_description/model_description_test_support.hpp"

namespace tarvex {
namespace {

using model_description_test::texts;

// Fetches a description from the catalogue. An unknown name raises no message and yields an empty
// description, which PlaceRules uses for "nosuch".
Model_fun_info info_of(std::string_view name) {
  Error_handler errh;
  Model_fun_info info;
  get_model_function_info(errh, name, info);
  EXPECT_EQ(errh.count, 0);
  return info;
}

// One Model_arg_info is set four times on purpose: each mat_set has to start from a clean state,
// so anything left from the call before would show up in the checks.
TEST(MatSet, DefaultsCountOnlyForTheirOwnType) {
  Error_handler errh;
  Model_arg_info a;
  const Array1<double> r = Array1<double>::from({0.5});
  mat_set(a, errh, "nu", {.type = mat_type_real, .rval = &r});
  EXPECT_TRUE(a.has_default);
  EXPECT_TRUE(a.required);
  EXPECT_EQ(a.ndim, 0);

  // An integer default on a real argument is kept but is no default.
  const Array1<std::int64_t> i = Array1<std::int64_t>::from({2});
  mat_set(a, errh, "nu", {.type = mat_type_real, .ival = &i});
  EXPECT_FALSE(a.has_default);
  EXPECT_EQ(a.ival(1), 2);
  EXPECT_FALSE(a.rval.allocated());  // the earlier contents were released

  // A default and the required flag are independent here: an optional argument may have a default
  // as well.
  mat_set(a, errh, "singG", {.type = mat_type_string, .one_sval = "PD", .required = false});
  EXPECT_TRUE(a.has_default);
  EXPECT_FALSE(a.required);
  EXPECT_EQ(a.sval.at(1), "PD");

  // With no options given, the argument is untyped, required and unpaired. The flag required was
  // false just before, so this also shows that it is set anew.
  mat_set(a, errh, "x", {});
  EXPECT_EQ(a.type, mat_type_untyped);
  EXPECT_TRUE(a.required);
  EXPECT_FALSE(a.drop_from_facname);
  EXPECT_EQ(a.paired_with, "");
  EXPECT_EQ(errh.count, 0);
}

// mft_finalise completes what mat_set only noted by name. Pairing needs to be stated on one side:
// a names b, and b receives a as its partner. A partner that does not exist is reported as an
// internal message and the name is cleared. The required count is 2 because c is optional.
TEST(MftFinalise, InconsistentPairingsAreInternalMessages) {
  Error_handler errh;
  Model_fun_info info;
  // mft_set allocates the argument list, so it has to come before the first access to args.
  mft_set(info, errh, "f", 3);
  mat_set(info.args(1), errh, "a", {.paired_with = "b"});
  mat_set(info.args(2), errh, "b", {});
  mat_set(info.args(3), errh, "c", {.required = false, .paired_with = "zz"});
  mft_finalise(info, errh);
  EXPECT_EQ(info.nargs_required, 2);
  EXPECT_EQ(info.args(1).paired_id, 2);
  EXPECT_EQ(info.args(2).paired_id, 1);
  EXPECT_EQ(info.args(2).paired_with, "a");
  EXPECT_EQ(info.args(3).paired_with, "");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "could not find argument zz");
  EXPECT_EQ(errh.message(1).etype, etype_internal);

  Error_handler errh2;
  Model_fun_info twice;
  mft_set(twice, errh2, "g", 3);
  mat_set(twice.args(1), errh2, "a", {.paired_with = "c"});
  mat_set(twice.args(2), errh2, "b", {.paired_with = "c"});
  mat_set(twice.args(3), errh2, "c", {});
  mft_finalise(twice, errh2);
  ASSERT_EQ(errh2.count, 1);
  // The arguments are handled in order: a takes c first, then b asks for it and triggers the
  // message. The two blanks before "a" belong to the text.
  EXPECT_EQ(errh2.message(1).message, "c is already paired to  a");
  // The later claim still replaces the earlier one, so c ends up paired with argument 2, b.
  EXPECT_EQ(twice.args(3).paired_id, 2);
}

// 2 to the power 60 arguments cannot be allocated. The message carries the requested number in iv,
// and the description is left empty, with nargs 0, so a loop over its arguments does nothing.
TEST(MftSet, AllocationFailure) {
  Error_handler errh;
  Model_fun_info info;
  mft_set(info, errh, "f", std::int64_t{1} << 60);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(errh.message(1).iv, std::int64_t{1} << 60);
  EXPECT_EQ(info.nargs, 0);
  EXPECT_FALSE(info.args.allocated());
}

// The checks add up instead of stopping at the first: offset in the random part and inside a
// function call gives two messages, the part first. An unrecognised function gives its one message
// only, even when both flags are set. A part the rules do not know, such as "family", raises no
// objection for ar1.
TEST(MftValidate, PlaceRules) {
  struct Case {
    const char* function;
    const char* part;
    // Whether the function is used as an argument of another function, and whether it stands in an
    // interaction.
    bool in_fun, in_inter;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"ar1", "response", false, false, {"L is not valid in the response part of the model"}},
      {"ar1", "random", true, true, {}},
      {"at", "response", false, false, {}},
      {"vm", "fixed", false, false, {"L is not valid in the fixed part of the model"}},
      {"vm", "random", true, true, {}},
      {"offset",
       "fixed",
       true,
       true,
       {"L can not be used as an argument to a function call", "L can not be used as part of an interaction"}},
      {"offset",
       "random",
       true,
       false,
       {"L is not valid in the random part of the model", "L can not be used as an argument to a function call"}},
      {"nosuch", "fixed", true, true, {"L is not a recognised model function"}},
      {"ar1", "family", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " in " + c.part);
    Error_handler errh;
    mft_validate(info_of(c.function), errh, c.part, c.in_fun, c.in_inter, "L");
    EXPECT_EQ(texts(errh), c.messages);
    // A single message is enough to stop the run, and without one the handler must stay untouched.
    EXPECT_EQ(errh.terminate, !c.messages.empty());
    for (std::int64_t i = 1; i <= errh.count; ++i) {
      EXPECT_EQ(errh.message(i).ecode, ehc_invalid_syntax);
      EXPECT_EQ(errh.message(i).etype, etype_error);
    }
  }
}

// A vector argument also takes a scalar, and a real one also takes integers, but not the other way
// round. An object with "name" and "value" is judged by its value. In place of reals a variable
// name may be given, if it is well formed and not reserved. A string argument accepts a formula
// object, while an integer argument refuses it with a message of its own.
TEST(MatValidate, ValueKinds) {
  Communication host;
  ct_reset(host, false);
  // Kept as locals because the cases store pointers into their argument lists; a temporary
  // description would be gone before the loop runs.
  const Model_fun_info ar1 = info_of("ar1");
  const Model_fun_info ante = info_of("ante");
  const Model_fun_info dsum = info_of("dsum");
  const Model_fun_info sfa = info_of("sfa");
  const Model_fun_info vm = info_of("vm");
  struct Case {
    const char* name;
    const Model_arg_info* arg;
    const char* json;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"real vector given a scalar", &ar1.args(2), "0.5", ""},
      {"real vector given integers", &ar1.args(2), "[1, 0.5]", ""},
      {"real vector with a logical", &ar1.args(2), "[0.1, true]", "P: expected a vector of reals for argument \"init\""},
      {"real vector given a valid name", &ar1.args(2), "\"x\"", ""},
      {"real vector given an invalid name", &ar1.args(2), "\"a.b\"",
       "P: an invalid variable name was supplied for argument \"init\""},
      {"real vector given a reserved name", &ar1.args(2), "\"units\"",
       "P: an invalid variable name was supplied for argument \"init\""},
      {"named argument: its value is checked", &ar1.args(2), R"({"name": "init", "value": [0.1, 0.2]})", ""},
      {"named argument with a bad value", &ar1.args(2), R"({"name": "init", "value": [false]})",
       "P: expected a vector of reals for argument \"init\""},
      {"integer scalar given a real", &ante.args(2), "1.5", "P: expected an integer scalar for argument \"k\""},
      {"integer scalar given an array", &ante.args(2), "[1, 2]", "P: expected an integer scalar for argument \"k\""},
      {"integer scalar given an integer", &ante.args(2), "3", ""},
      {"string given a formula", &dsum.args(1), R"({"terms": ["a", "b"]})", ""},
      {"named string given a formula", &dsum.args(1), R"({"name": "model", "value": {"terms": ["a"]}})", ""},
      {"string given a number", &dsum.args(2), "2", "P: expected a string scalar for argument \"cond\""},
      {"integer given a formula", &sfa.args(2), R"({"terms": ["a"]})",
       "P: an invalid formula was supplied for argument\"k\""},
      {"logical given a logical", &vm.args(4), "true", ""},
      {"logical given a number", &vm.args(4), "1", "P: expected a logical scalar for argument \"invert\""},
      {"untyped never checked", &ar1.args(1), R"({"no": "value member"})", ""},
      {"untyped never checked (array)", &ar1.args(1), "[true, {}]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json_context json;
    Json_tree node = json_parse(json, c.json);
    ASSERT_NE(node, nullptr);
    Error_handler errh;
    // The last argument is put in front of each message, so the caller can name the place of the
    // value.
    mat_validate(*c.arg, errh, host, json, node.get(), "P: ");
    if (c.message.empty()) {
      EXPECT_EQ(errh.count, 0) << (errh.count ? errh.message(1).message : "");
    } else {
      // Checked before message(1) is read, and it shows that one bad value leads to one message.
      ASSERT_EQ(errh.count, 1);
      EXPECT_EQ(errh.message(1).message, c.message);
      EXPECT_EQ(errh.message(1).ecode, ehc_invalid_syntax);
      EXPECT_TRUE(errh.terminate);
    }
  }
}

// For a typed argument an object has to supply "value". An untyped argument accepts such an
// object, as the case above with only a "no" member shows. Only the mention of "value" is checked
// here, not the full wording.
TEST(MatValidate, ObjectWithoutValueIsReported) {
  Communication host;
  ct_reset(host, false);
  const Model_fun_info ar1 = info_of("ar1");
  Json_context json;
  Json_tree node = json_parse(json, R"({"name": "init"})");
  Error_handler errh;
  mat_validate(ar1.args(2), errh, host, json, node.get(), "P: ");
  EXPECT_TRUE(errh.terminate);
  ASSERT_GE(errh.count, 1);
  EXPECT_NE(errh.message(1).message.find("value"), std::string::npos);
}

// mat_set takes the odd ndim without a message; it is mat_validate that reports it. The value 1
// would suit an integer argument, so the message can come only from ndim.
TEST(MatValidate, UnexpectedNdim) {
  Communication host;
  ct_reset(host, false);
  Error_handler errh;
  Model_arg_info a;
  mat_set(a, errh, "k", {.ndim = 2, .type = mat_type_integer});
  Json_context json;
  Json_tree node = json_parse(json, "1");
  mat_validate(a, errh, host, json, node.get(), "P: ");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "P: triggered an unexpected value for ndim, NDIM = 2");
}

// The result is a 1-based position, and 0 means not found. Trailing blanks are ignored, case is
// not, and the beginning of a name is not enough: "sing" does not find "singG". An empty
// description gives 0 as well.
TEST(MftGetArgId, ByNameWithTrailingBlanks) {
  const Model_fun_info vm = info_of("vm");
  EXPECT_EQ(mft_get_arg_id(vm, "source"), 2);
  EXPECT_EQ(mft_get_arg_id(vm, "ldet  "), 5);
  EXPECT_EQ(mft_get_arg_id(vm, "SOURCE"), 0);
  EXPECT_EQ(mft_get_arg_id(vm, "sing"), 0);
  EXPECT_EQ(mft_get_arg_id(Model_fun_info{}, "x"), 0);
}

TEST(MftDump, WritesWithoutFailing) {
  testing::internal::CaptureStdout();
  mft_dump(info_of("ieuc"), "ieuc");
  // An empty description has no argument list to walk, so the dump has to say so instead of
  // reading it. The title may be left out.
  mft_dump(Model_fun_info{});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Argument 2"), std::string::npos);
  EXPECT_NE(out.find("0 (ARGS is not allocated)"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
