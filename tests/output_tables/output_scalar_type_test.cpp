// Output scalars: type names in both directions and the value-setting rule.
#include "output_tables/output_scalar_type.hpp"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

// Checks the conversion of output type codes to names and back, and which of several offered
// values an output scalar adopts. Naming is driven by a table whose empty optionals stand for
// omitted arguments. Setting a value is tested on one scalar through successive calls, so their
// order matters: later checks see fields left by earlier ones.
TEST(OtColType, IntToString) {
  struct Case {
    std::int64_t code;
    std::optional<bool> with_code, short_name;
    const char* expected;
  };
  // The code is appended by default, but asking for the short name drops it unless with_code is
  // explicitly true: code 5 gives "JSON" or "JSON (5)".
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
    EXPECT_EQ(ot_col_type_int_2_string(c.code, c.with_code, c.short_name), c.expected);
  }
}

TEST(OtColType, StringToInt) {
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_integer"), 1);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_real"), 2);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_string  "), 3);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_logical"), 4);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_json"), 5);
  // Short names and upper case are not recognised and give 0, the same result as the name of the
  // unknown type.
  EXPECT_EQ(ot_col_type_string_2_int("real"), 0);
  EXPECT_EQ(ot_col_type_string_2_int("OT_COL_TYPE_REAL"), 0);
  EXPECT_EQ(ot_col_type_string_2_int("ot_col_type_unknown"), 0);
}

TEST(OutputScalar, SetValuePrecedence) {
  Output_scalar s;
  // With both numbers given, the real one decides the type.
  ost_set_value(s, "S", 2.5, 7);
  EXPECT_EQ(s.type, ot_col_type_real);
  EXPECT_EQ(s.rval, 2.5);
  EXPECT_EQ(*s.name, "S");

  // Without a real, the integer takes precedence over the text.
  ost_set_value(s, "S", std::nullopt, 7, "text");
  EXPECT_EQ(s.type, ot_col_type_integer);
  EXPECT_EQ(s.ival, 7);
  EXPECT_EQ(s.rval, 2.5);  // other fields are not cleared

  // Text can carry an explicit type, and both text and name keep their trailing blanks.
  ost_set_value(s, "S ", std::nullopt, std::nullopt, "{\"a\":1}  ", ot_col_type_json);
  EXPECT_EQ(s.type, ot_col_type_json);
  EXPECT_EQ(*s.sval, "{\"a\":1}  ");
  EXPECT_EQ(*s.name, "S ");

  // With no value offered, the type falls back to unknown.
  ost_set_value(s, "S");
  EXPECT_EQ(s.type, ot_col_type_unknown);
}

}  // namespace
}  // namespace tarvex
