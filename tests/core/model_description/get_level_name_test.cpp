// Level labels: the fallback of code -25, levels that do not map back
// ("NA"), the field selectors, labelled fields with "Extra_" and "Level_",
// the level-to-label map, unlabelled fields with stored values and the
// undefined marker, and the width of the label.
#include "model_description/get_level_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

// Owns the arrays that a Level_label_view only points at. view() hands out the addresses of these
// members, so the Tables object has to stay alive and in place while a view of it is used; each
// test keeps its tables in a local for that. The identifier_text hook answers "ID" plus the number
// it receives, which makes that number visible in the result.
struct Tables {
  Array1<Level_field> fields;
  Array1<std::int64_t> map;
  Array1<std::string> labels;
  Array2<std::int64_t> codes;
  Level_label_view view() const {
    return {.fields = &fields, .level_map = &map, .labels = &labels, .level_codes = &codes,
            .identifier_text = [](std::int64_t code) { return "ID" + std::to_string(code); }};
  }
};

Tables make_tables() {
  Tables t;
  // One label array serves both labelled fields: positions 1 to 3 belong to field 1, positions 4
  // to 6 to field 2.
  t.labels = Array1<std::string>::from({"A  ", "B  ", "NA ", "x1 ", "x2 ", "x3 "});
  t.fields.allocate(1, 4);
  // 1: labelled, three labels A B NA from position 1, no map.
  t.fields(1) = Level_field{.labelled = true, .count = 3, .first_label = 1, .map_offset = -1, .stored_levels = {}};
  // 2: labelled through the map at offset 1: level m -> map(m) -> label 4 + map(m) - 1.
  t.fields(2) = Level_field{.labelled = true, .count = 3, .first_label = 4, .map_offset = 1, .stored_levels = {}};
  // 3: unlabelled with stored values.
  t.fields(3) = Level_field{.labelled = false, .count = 3, .first_label = 0, .map_offset = -1,
                            .stored_levels = Array1<std::int64_t>::from({10, undefined_level_value, 30})};
  // 4: unlabelled, values through the map at offset 2: level m -> stored(map(m + 1)).
  t.fields(4) = Level_field{.labelled = false, .count = 3, .first_label = 0, .map_offset = 2,
                            .stored_levels = Array1<std::int64_t>::from({100, 200, 300})};
  // Both mapped fields read this array. Field 2 starts at position 1, so its level 1 reads 3 and
  // takes label 4 + 3 - 1 = 6, "x3". Field 4 starts at position 2, so its level 3 would need
  // position 4, which does not exist; the expected text is then the negated level, "-3".
  t.map = Array1<std::int64_t>::from({3, 1, 2});
  t.codes = Array2<std::int64_t>::sized(3, 2);
  t.codes(2, 1) = 4711;
  return t;
}

// Messages are dropped unless out is given, so the Rules cases compare the text alone.
std::string label(const Tables& t, const Get_level_name_args& a, Error_handler* out = nullptr) {
  Error_handler errh;
  Ainv_mtxs known;
  std::string text;
  get_level_name(errh, text, known, t.view(), a);
  if (out != nullptr) *out = errh;
  return text;
}

// For a string of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
// empty.
std::string trim(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

TEST(GetLevelName, Rules) {
  const Tables t = make_tables();
  struct Case {
    const char* what;
    Get_level_name_args args;
    std::string want;
  };
  const Inter_row plain{2, 0, 0, 0};
  // Level and offset are added before the lookup: level 3 with offset 1 on field 3 is position 4,
  // past its three stored values, hence "-4". On field 1 level 5 lies two past the three labels,
  // hence "Extra_2".
  const std::vector<Case> cases = {
      {"code -25 gives the fallback", {.field = 1, .fallback = "fixed", .level = 2, .inter = {-25, 0, 0, 0}}, "fixed"},
      {"code -33 maps to level 1", {.field = 0, .level = 5, .inter = {-33, 0, 0, 0}}, "1"},
      {"code -37 with nothing to map back", {.field = 0, .level = 5, .inter = {-37, 1, 0, 2}}, "NA"},
      {"field 0: the level", {.field = 0, .level = 7, .inter = plain}, "7"},
      {"field -2", {.field = -2, .level = 7, .inter = plain}, "1"},
      {"field -3", {.field = -3, .level = 7, .inter = plain}, "1"},
      {"negative field: identifier text", {.field = -1, .offset = 2, .level = 3, .inter = plain}, "ID5"},
      {"negative field, mode 1: the code", {.field = -1, .level = 2, .inter = plain, .mode = 1}, "4711"},
      {"labelled", {.field = 1, .level = 2, .inter = plain}, "B"},
      {"labelled with offset", {.field = 1, .offset = 1, .level = 1, .inter = plain}, "B"},
      {"stored NA", {.field = 1, .level = 3, .inter = plain}, "Level_3"},
      {"past the labels", {.field = 1, .level = 5, .inter = plain}, "Extra_2"},
      {"through the map", {.field = 2, .level = 1, .inter = plain}, "x3"},
      {"through the map, level 2", {.field = 2, .level = 2, .inter = plain}, "x1"},
      {"unlabelled: stored value", {.field = 3, .level = 3, .inter = plain}, "30"},
      {"unlabelled past the values", {.field = 3, .offset = 1, .level = 3, .inter = plain}, "-4"},
      {"unlabelled through the map", {.field = 4, .level = 1, .inter = plain}, "100"},
      {"unlabelled through the map, level 2", {.field = 4, .level = 2, .inter = plain}, "200"},
      {"map position outside the map", {.field = 4, .level = 3, .inter = plain}, "-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trim(label(t, c.args)), c.want);
  }
}

TEST(GetLevelName, UndefinedStoredValue) {
  const Tables t = make_tables();
  Error_handler errh;
  // Level 2 of field 3 holds the undefined marker. The caller still gets a usable text, the
  // negated level, beside the internal message.
  EXPECT_EQ(trim(label(t, {.field = 3, .level = 2, .inter = {1, 0, 0, 0}}, &errh)), "-2");
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "not expecting undefined factor information");
  EXPECT_EQ(errh.message(1).etype, etype_internal);
}

TEST(GetLevelName, WidthPadsAndCuts) {
  const Tables t = make_tables();
  // Compared without trim, because the padding is the point: "Extra_2" has 7 characters, so width
  // 10 adds three blanks and width 4 keeps "Extr".
  EXPECT_EQ(label(t, {.field = 1, .level = 5, .inter = {3, 0, 0, 0}, .width = 10}), "Extra_2   ");
  EXPECT_EQ(label(t, {.field = 1, .level = 5, .inter = {3, 0, 0, 0}, .width = 4}), "Extr");
}

}  // namespace
}  // namespace tarvex
