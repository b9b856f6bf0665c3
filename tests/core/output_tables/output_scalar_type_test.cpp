// Output scalars: type names in both directions and the value-setting rule.
#include "output_tables/output_scalar_type.hpp"

#include <gtest/gtest.h>

#include "json_value.hpp"

namespace tarvex {
namespace {

TEST(OtColType, IntToString) {
  struct Case {
    std::int64_t code;
    // An empty optional leaves the choice to the function. The code is then appended to a long
    // name but not to a short one: 5 gives "ot_col_type_json (5)", but "JSON" when the short name
    // is asked for. An explicit value overrides this, as in "JSON (5)".
    std::optional<bool> with_code, short_name;
    const char* expected;
  };
  const Case cases[] = {
      {5, std::nullopt, std::nullopt, "ot_col_type_json (5)"},
      {5, std::nullopt, true, "JSON"},
      {5, false, std::nullopt, "ot_col_type_json"},
      {5, true, true, "JSON (5)"},
      {2, std::nullopt, true, "real"},
      {0, std::nullopt, std::nullopt, "ot_col_type_unknown (0)"},
      {4, false, std::nullopt, "ot_col_type_logical"},
      {9, std::nullopt, std::nullopt, "<UNKNOWN> (9)"},
      {9, std::nullopt, true, "<UNKNOWN>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // An unknown code such as 9 is not an error; it gets a placeholder name, with the code added
    // under the same rule.
    EXPECT_EQ(ot_col_type_int_2_string(c.code, c.with_code, c.short_name), c.expected);
  }
}

TEST(OtColType, StringToInt) {
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_integer"), 1);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_real"), 2);
  // Trailing blanks are ignored, but the spelling must otherwise match exactly, including case.
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_string  "), 3);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_logical"), 4);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_json"), 5);
  // Short names work in one direction only. The result 0 stands both for text that is not
  // recognised and for the unknown type itself, so a caller can't tell these two apart.
  EXPECT_EQ(ot_col_type_string_2_int("real"), 0);
  EXPECT_EQ(ot_col_type_string_2_int("OT_COL_TYPE_REAL"), 0);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_unknown"), 0);
}

TEST(OutputScalar, SetValuePrecedence) {
  Output_scalar s;
  // With several values given, the real one wins over the integer, and the integer over the
  // string; the losing values are not stored as the type.
  ost_set_value(s, "S", 2.5, 7);
  EXPECT_EQ(s.type, ot_col_type_real);
  EXPECT_EQ(s.rval, 2.5);
  EXPECT_EQ(*s.name, "S");

  ost_set_value(s, "S", std::nullopt, 7, "text");
  EXPECT_EQ(s.type, ot_col_type_integer);
  EXPECT_EQ(s.ival, 7);
  // Because the old 2.5 is still there, a reader has to look at the type first and then at the
  // matching field.
  EXPECT_EQ(s.rval, 2.5);  // other fields are not cleared

  // The explicit type is what separates a JSON document from an ordinary string, as both are kept
  // in sval. Blanks at the end of the name and the text are stored unchanged.
  ost_set_value(s, "S ", std::nullopt, std::nullopt, "{\"a\":1}  ", ot_col_type_json);
  EXPECT_EQ(s.type, ot_col_type_json);
  EXPECT_EQ(*s.sval, "{\"a\":1}  ");
  EXPECT_EQ(*s.name, "S ");

  // With no value at all the type falls back to unknown, so the scalar does not pass for the JSON
  // it held before.
  ost_set_value(s, "S");
  EXPECT_EQ(s.type, ot_col_type_unknown);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// The brief form tells only the type and the full form adds the value, both without the scalar's
// name. The value form is an object with the name as its key. JSON content is written as an
// escaped string, so a reader has to parse it a second time.
TEST(OutputScalarJson, ObjectAndValueForms) {
  struct Case {
    const char* name;
    Output_scalar s;
    const char* brief;
    const char* full;
    const char* value;
  };
  const Case cases[] = {
      {"real", {.name = "SCALAR_LOGLIK", .type = 2, .rval = -12.5}, "{\"type\":\"ot_col_type_real\"}",
       "{\"type\":\"ot_col_type_real\",\"value\":-12.5}", "{\"SCALAR_LOGLIK\":-12.5}"},
      {"integer", {.name = "N", .type = 1, .ival = 7}, "{\"type\":\"ot_col_type_integer\"}",
       "{\"type\":\"ot_col_type_integer\",\"value\":7}", "{\"N\":7}"},
      {"string with a line end", {.name = "M", .type = 3, .sval = "two\nlines"}, "{\"type\":\"ot_col_type_string\"}",
       "{\"type\":\"ot_col_type_string\",\"value\":\"two\\nlines\"}", "{\"M\":\"two\\nlines\"}"},
      {"json goes out as a string", {.name = "INFO_RESPONSE", .type = 5, .sval = "{\"response\":\"yield\"}"},
       "{\"type\":\"ot_col_type_json\"}", "{\"type\":\"ot_col_type_json\",\"value\":\"{\\\"response\\\":\\\"yield\\\"}\"}",
       "{\"INFO_RESPONSE\":\"{\\\"response\\\":\\\"yield\\\"}\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    EXPECT_EQ(ost_to_jstr(c.s, errh), c.brief);
    EXPECT_EQ(ost_to_jstr(c.s, errh, true), c.full);
    EXPECT_EQ(ost_value_to_jstr(c.s, errh), c.value);
    EXPECT_EQ(errh.count, 0);
  }
}

TEST(OutputScalarJson, MemberOfAnObjectAndTypesWithoutValue) {
  Error_handler errh;
  Json_context ctx;
  Json_tree root = json_new_object("TOP_LEVEL");
  const Output_scalar s{.name = "S", .type = ot_col_type_integer, .ival = 3};
  // The scalar becomes a member under its own name here, while the value form below accepts
  // another key.
  ost_add_to_jptr(s, errh, ctx, root.get(), true);
  ost_add_value_to_jptr(s, errh, ctx, root.get(), "other");
  EXPECT_EQ(json_print(root.get()), "{\"S\":{\"type\":\"ot_col_type_integer\",\"value\":3},\"other\":3}");

  const Output_scalar none{.name = "U", .type = ot_col_type_logical};
  // A type without a value field is fine for the description, which just omits the value. Asking
  // for the value itself is an error, and the count of 1 below shows that only that second call
  // recorded one.
  EXPECT_EQ(ost_to_jstr(none, errh, true), "{\"type\":\"ot_col_type_logical\"}");
  EXPECT_EQ(ost_value_to_jstr(none, errh), "{}");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unexpected scalar type: ot_col_type_logical (4)");
  EXPECT_EQ(errh.message(1).etype, etype_internal);

  // Adding to a node that does not exist is an error of the JSON layer.
  Error_handler e2;
  // The null parent produces a fixed first message and a continuation. Afterwards the context is
  // no longer marked as failed, so later calls can go on using it.
  ost_add_to_jptr(s, e2, ctx, nullptr);
  ASSERT_EQ(e2.count, 2);
  EXPECT_EQ(e2.message(1).message, "the following error was thrown by the JSON library");
  EXPECT_EQ(e2.message(1).ecode, ehc_invalid_json);
  EXPECT_EQ(e2.message(2).etype, etype_continuation);
  EXPECT_FALSE(ctx.failed);
}

}  // namespace
}  // namespace tarvex
