// The factor number of a JSON value: numbers taken as they are, names
// standardised before the lookup, the default text for "NoValueSupplied",
// keys, the found and was-a-number flags, and the two messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_description/term_names.hpp"

namespace tarvex {
namespace {

// Pads each name to the fixed width the tables use. The place in the list, counted from 1, becomes
// the factor number that the look-ups return.
Factor_names names(std::vector<std::string> v, std::int64_t width = 12) {
  Factor_names a{.a = {}, .width = width};
  for (std::string& s : v) s.resize(static_cast<std::size_t>(width), ' ');
  a.a = Array1<std::string>::from(std::move(v));
  return a;
}

// The node is declared after the context it was parsed with, so it is destroyed first.
struct Lookup {
  Error_handler errh;
  Json_context json;
  Json_tree node;
  std::int64_t factor = -1;
};

// A name is standardised before it is compared, so "a : b" finds "a:b" as factor 3. Text that
// reads as a number, such as "4", is used as one, and a one-element array stands for its element.
// The default text goes through the same steps: "col" is looked up and gives 4, while "-1" is
// taken as a number.
TEST(GetFactorIdFromJptr, Values) {
  Communication host;
  ct_reset(host, false);
  const Factor_names facnam = names({"site", "row", "a:b", "col"});
  struct Case {
    const char* json;
    std::optional<std::string> default_text;
    std::int64_t factor;
    bool was_number;
  };
  const std::vector<Case> cases = {
      {R"("row")", std::nullopt, 2, false},
      {R"("a : b")", std::nullopt, 3, false},
      {R"("a:b")", std::nullopt, 3, false},
      {"3", std::nullopt, 3, true},
      {"9", std::nullopt, 9, true},  // no range check
      {R"("4")", std::nullopt, 4, true},
      {R"("NoValueSupplied")", "col", 4, false},
      {R"("NoValueSupplied")", "-1", -1, true},
      {R"(["site"])", std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Lookup l;
    l.node = json_parse(l.json, c.json);
    // Starts as the opposite of the expected flag, so a call that never writes it fails the check.
    bool was_number = !c.was_number;
    get_factor_id_from_jptr(l.errh, host, l.json, l.node.get(), 4, facnam, l.factor,
                            {.was_number = &was_number, .default_text = c.default_text});
    EXPECT_EQ(l.errh.count, 0);
    EXPECT_EQ(l.factor, c.factor);
    EXPECT_EQ(was_number, c.was_number);
  }
}

TEST(GetFactorIdFromJptr, KeysFlagsAndMessages) {
  Communication host;
  ct_reset(host, false);
  const Factor_names facnam = names({"site", "row"});
  Lookup l;
  l.node = json_parse(l.json, R"({"tau": "row", "other": "nosuch"})");
  bool found = false;

  get_factor_id_from_jptr(l.errh, host, l.json, l.node.get(), 2, facnam, l.factor, {.key = "tau", .found = &found});
  EXPECT_EQ(l.factor, 2);
  EXPECT_TRUE(found);
  // The key exists but its name is not a factor. Because the caller passes a found flag, this
  // gives factor 0 and false instead of an error.
  get_factor_id_from_jptr(l.errh, host, l.json, l.node.get(), 2, facnam, l.factor, {.key = "other", .found = &found});
  EXPECT_EQ(l.factor, 0);
  EXPECT_FALSE(found);
  get_factor_id_from_jptr(l.errh, host, l.json, l.node.get(), 2, facnam, l.factor, {.key = "absent", .found = &found});
  EXPECT_FALSE(found);
  get_factor_id_from_jptr(l.errh, host, l.json, l.node.get(), 2, facnam, l.factor, {.key = "absent"});
  EXPECT_EQ(l.errh.count, 0);  // neither found nor required: quiet

  // A separate handler keeps this failure apart from the quiet calls above, so message 1 belongs
  // to this call. Only the required option turns an absent key into an error that terminates.
  Error_handler required;
  get_factor_id_from_jptr(required, host, l.json, l.node.get(), 2, facnam, l.factor,
                          {.key = "absent", .required = true});
  ASSERT_GE(required.count, 1);
  EXPECT_EQ(required.message(1).message, "unable to read value");
  EXPECT_EQ(required.message(1).ecode, 1007);
  EXPECT_TRUE(required.terminate);

  Error_handler unknown;
  // The same unknown name as before, but without a found flag there is no other way to tell the
  // caller, so it becomes a terminating error that quotes the name.
  get_factor_id_from_jptr(unknown, host, l.json, l.node.get(), 2, facnam, l.factor, {.key = "other"});
  ASSERT_GE(unknown.count, 1);
  EXPECT_EQ(unknown.message(1).message, "unable to find a factor called nosuch");
  EXPECT_EQ(unknown.message(1).ecode, 1007);
  EXPECT_TRUE(unknown.terminate);
}

}  // namespace
}  // namespace tarvex
