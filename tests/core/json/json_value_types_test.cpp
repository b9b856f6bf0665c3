// The kinds of job values: which JSON values each kind takes, against the
// typed getters (a kind never refuses what its getter reads without cutting
// it, and refuses what the getter would cut or could not read), and the
// words that name what was given.
#include "json/json_value_types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/get_value_from_jptr_ib.hpp"

namespace tarvex {
namespace {

struct Fits_case {
  Value_type type;
  const char* value;  // a JSON text
  bool fits;
};

Json_tree parse(Json_context& json, const std::string& text) {
  Json_tree t = json_parse(json, R"({"v": )" + text + "}");
  EXPECT_TRUE(t) << text;
  return t;
}

TEST(JsonValueTypes, EachKindTakesTheFormsItsReaderReads) {
  using VT = Value_type;
  const std::vector<Fits_case> cases = {
      // true or false only where the reader asks whether the value is true
      {VT::flag, "true", true},           {VT::flag, "false", true},          {VT::flag, "1", false},
      {VT::flag, R"("yes")", false},      {VT::flag, "null", false},          {VT::flag, "[true]", false},
      {VT::flag, R"("NoValueSupplied")", false},
      // the logical getter: a number counts, a text does not
      {VT::logical, "true", true},        {VT::logical, "0", true},           {VT::logical, "0.4", true},
      {VT::logical, R"("true")", false},  {VT::logical, R"("yes")", false},   {VT::logical, "{}", false},
      {VT::logical, "[false]", true},     {VT::logical, "[]", false},         {VT::logical, "null", true},
      {VT::logical, R"("NoValueSupplied")", true},
      // a whole number, as a number, a numeric text or a logical
      {VT::count, "20", true},            {VT::count, "20.0", true},          {VT::count, "2.5", false},
      {VT::count, "-3", true},            {VT::count, R"("20")", true},       {VT::count, R"(" 12")", true},
      {VT::count, R"("2.5")", false},     {VT::count, R"("twenty")", false},  {VT::count, "true", true},
      {VT::count, "[7, 9]", true},        {VT::count, "[2.5]", false},        {VT::count, "{}", false},
      {VT::count, "1e300", true},         {VT::count, R"("NoValueSupplied")", true},
      // a number, or a numeric text ("1e5" is no number to the real getter)
      {VT::number, "0.5", true},          {VT::number, "3", true},            {VT::number, R"("0.5")", true},
      {VT::number, R"("1e5")", false},    {VT::number, R"("half")", false},   {VT::number, "[]", false},
      // a text: numbers and logicals are read as their text
      {VT::text, R"("a")", true},         {VT::text, "5", true},              {VT::text, "true", true},
      {VT::text, "{}", false},            {VT::text, R"(["a", "b"])", true},  {VT::text, "[{}]", false},
      {VT::texts, R"(["a", 1])", true},   {VT::texts, R"(["a", {}])", false}, {VT::texts, "[[1]]", false},
      // numbers, or a dataset variable's name
      {VT::numbers, "[1, 2.5]", true},    {VT::numbers, R"("height")", true}, {VT::numbers, R"(["a"])", false},
      {VT::numbers, R"(["1.5"])", true},  {VT::numbers, "{}", false},
      {VT::counts, "[1, 2]", true},       {VT::counts, "3", true},            {VT::counts, "[1, 2.5]", false},
      {VT::counts, R"("1")", false},
      {VT::object, "{}", true},           {VT::object, "[{}]", false},        {VT::object, R"("a")", false},
      {VT::objects, "[{}, {}]", true},    {VT::objects, R"([{}, "a"])", false}, {VT::objects, R"("a")", false},
      // a model part: a formula text or an object of terms, never a list
      {VT::model_part, R"("mu + a")", true}, {VT::model_part, R"({"terms": ["a"]})", true},
      {VT::model_part, R"(["a"])", false},   {VT::model_part, "5", false},
      {VT::response, R"(["y1", "y2"])", true}, {VT::response, "[1]", false},
      {VT::terms, R"(["a", {"term_name": "b"}])", true}, {VT::terms, R"("a:b")", true}, {VT::terms, "2", false},
      {VT::terms, "true", false},
      {VT::term, R"({"name": "idv"})", true}, {VT::term, "[]", false},
      {VT::lines, R"(["VPREDICT !DEFINE", "F p 1 + 2"])", true}, {VT::lines, R"(["x", 3])", false},
      {VT::lines, R"("F p 1 + 2")", false},
      {VT::any, "[{}, 1, null]", true},
  };
  for (const Fits_case& c : cases) {
    SCOPED_TRACE(std::string(json_value_expected(c.type)) + " given " + c.value);
    Json_context json;
    const Json_tree t = parse(json, c.value);
    if (!t) continue;
    EXPECT_EQ(json_value_fits(c.type, json_find_child(t.get(), "v")), c.fits);
  }
}

// Where the getters read a value whole, the kind takes it, and what they
// refuse the kind refuses too; a real with a fraction is the one form the
// integer getter takes (by rounding) that a count refuses.
TEST(JsonValueTypes, TheScalarKindsAgreeWithTheirGetters) {
  const std::vector<const char*> values = {"7",       "-2",      "2.0",  "2.5",     "0.4",       "true",
                                           R"("12")", R"("1.5")", R"("x")", "[3]", "[[3]]", "{}", R"("1e5")"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    Json_context json;
    const Json_tree t = parse(json, v);
    if (!t) continue;
    const Json_value* node = json_find_child(t.get(), "v");
    {
      Error_handler errh;
      std::int64_t out = 0;
      get_value_from_jptr_integer_i8b(errh, json, node, out);
      const Json_value* first = node->kind() == Json_kind::array ? node->first_child() : node;
      const bool fraction = first != nullptr && first->kind() == Json_kind::real && first->real() != std::trunc(first->real());
      EXPECT_EQ(json_value_fits(Value_type::count, node), !errh.terminate && !fraction);
    }
    {
      Error_handler errh;
      double out = 0.0;
      get_value_from_jptr_real_wp(errh, json, node, out);
      EXPECT_EQ(json_value_fits(Value_type::number, node), !errh.terminate);
    }
    {
      Error_handler errh;
      bool out = false;
      get_value_from_jptr_logical(errh, json, node, out);
      EXPECT_EQ(json_value_fits(Value_type::logical, node), !errh.terminate);
    }
  }
}

TEST(JsonValueTypes, TheGivenValueIsNamedByItsKindAndText) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"("yes")", R"(the text "yes")"}, {"2.5", "the number 2.5"},   {"5", "the whole number 5"},
      {"false", "the logical false"},    {"{}", "an object"},          {"[1]", "a list"},
      {"[]", "an empty list"},           {"null", "null"},
  };
  for (const auto& [value, words] : cases) {
    SCOPED_TRACE(value);
    Json_context json;
    const Json_tree t = parse(json, value);
    if (!t) continue;
    EXPECT_EQ(json_value_given(json_find_child(t.get(), "v")), words);
  }
}

}  // namespace
}  // namespace tarvex
