// Label tables: building from declared labels, appending labels met in the
// data (free slots, the closing marker, growth of a full block and the shift
// of the blocks behind), quote stripping, ragged columns and identifier texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/aipstr.hpp"
#include "data/level_label_tables_type.hpp"
#include "data/ragged_column_type.hpp"

namespace tarvex {
namespace {

std::string el(const std::string& s, std::int64_t e = 24) { return label_element(s, e); }

// Columns: (offset, count, -1, first field, kind); closing column zero.
Level_label_tables tables(const std::vector<std::vector<std::int64_t>>& columns, std::int64_t e = 24) {
  Level_label_tables t;
  t.e = e;
  t.l = static_cast<std::int64_t>(columns.size());
  t.fllkey = Array2<std::int64_t>::sized(5, t.l + 1);
  for (std::int64_t c = 1; c <= t.l; ++c)
    for (std::int64_t r = 1; r <= 5; ++r) t.fllkey(r, c) = columns[std::size_t(c - 1)][std::size_t(r - 1)];
  return t;
}

TEST(LevelLabels, InitfllBuildsBlocksWithMarkers) {
  Json_context json;
  Json_tree ds = json_parse(json, R"({"variables":[{"name":"g","group":2,"factor_labels":["a","b"]},
      {"name":"s"}, {"name":"n","field_type":"vt_integer_factor"}]})");
  // g starts at field 1 (two fields), s at field 3 with no labels.
  Level_label_tables t = tables({{0, 2, -1, 1, 1}, {6, 0, -1, 3, 1}, {-9999, 0, -1, 4, 2}});
  const Array1<std::int64_t> first = Array1<std::int64_t>::from({1, 3, 4});
  Error_handler errh;
  initfll(errh, json, ds.get(), t, first);
  ASSERT_EQ(errh.count, 0);
  EXPECT_EQ(t.fctrll_size, 7);
  const std::vector<std::string> expected = {el("a"), el("b"), el("NA1NA1XX"), el("NA"), el("NA"), el("NA"),
                                             el("NA1NA1XX")};
  EXPECT_EQ(t.fctrll.vec(), expected);
  EXPECT_EQ(t.fllkey(1, 4), 7);
  EXPECT_EQ(t.fllkey(5, 4), 0);

  Level_label_tables bad = tables({{0, 3, -1, 1, 1}});
  Error_handler e2;
  initfll(e2, json, ds.get(), bad, first);
  ASSERT_EQ(e2.count, 1);
  EXPECT_EQ(e2.message(1).message, "FLLKEY not consistent with labels listed in JSON");
  EXPECT_EQ(e2.message(1).etype, 999);
}

TEST(LevelLabels, NewalphaFillsGrowsAndShifts) {
  // Field 1: string factor s1 with no labels (offset 0); field 2: integer factor;
  // field 3: string factor s2 with one label at offset 1... built by initfll's layout.
  Level_label_tables t = tables({{0, 0, -1, 1, 1}, {-9999, 0, -1, 2, 2}, {1, 1, -1, 3, 1}});
  t.fctrll = Array1<std::string>::from({el("NA1NA1XX"), el("x"), el("NA1NA1XX")});
  t.fctrll_size = 3;
  const Array1<std::int16_t> fldfac = Array1<std::int16_t>::from({1, 2, -1003});
  Error_handler errh;
  newalpha(errh, "'A1'", 1, fldfac, t);  // first label takes the marker's slot
  EXPECT_EQ(t.fllkey(2, 1), 1);
  EXPECT_EQ(t.fctrll(1), el("A1"));
  newalpha(errh, "B", 1, fldfac, t);  // block full: grows by 1/... g = 2/2 + 10 = 11
  EXPECT_EQ(t.fllkey(2, 1), 2);
  EXPECT_EQ(t.fctrll_size, 14);
  EXPECT_EQ(t.fctrll(2), el("B"));
  for (std::int64_t i = 3; i <= 12; ++i) EXPECT_EQ(t.fctrll(i), el("NA")) << i;
  EXPECT_EQ(t.fctrll(13), el("x"));
  EXPECT_EQ(t.fctrll(14), el("NA1NA1XX"));
  EXPECT_EQ(t.fllkey(1, 3), 12);      // the later string block moved up by 11
  EXPECT_EQ(t.fllkey(1, 2), -9999);   // the integer factor did not
  newalpha(errh, "C", 1, fldfac, t);  // now a free slot
  EXPECT_EQ(t.fctrll(3), el("C"));
  newalpha(errh, "\"y\"", 3, fldfac, t);  // last block: appended at the end
  EXPECT_EQ(t.fllkey(2, 3), 2);
  EXPECT_EQ(t.fctrll(14), el("y"));
  EXPECT_EQ(errh.count, 0);
}

TEST(LevelLabels, QuotesAndShortElements) {
  struct Case {
    const char* text;
    const char* stored;
  };
  for (const Case c : {Case{"'A1'", "A1"}, Case{"\"A1\"", "A1"}, Case{"'A", "'A"}, Case{"'A\"", "'A\""},
                       Case{"''", "''"}}) {
    SCOPED_TRACE(c.text);
    Level_label_tables t = tables({{0, 0, -1, 1, 1}});
    t.fctrll = Array1<std::string>::from({el("NA1NA1XX")});
    t.fctrll_size = 1;
    Error_handler errh;
    newalpha(errh, c.text, 1, Array1<std::int16_t>::from({1}), t);
    EXPECT_EQ(t.fctrll(1), el(c.stored));
  }
  EXPECT_EQ(label_element("NA1NA1XX", 2), "NA");
  EXPECT_EQ(label_element("NA", 1), "N");
}

TEST(RaggedColumn, ReserveAndInsert) {
  Error_handler errh;
  Ragged_column c;
  std::int64_t index = 0;
  rct_insert_integer_i8b_indx(c, errh, 7, index, true);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(rct_size(c), 10);
  EXPECT_EQ(c.values(1), 7);
  index = 11;
  rct_insert_integer_i8b_indx(c, errh, 9, index);
  EXPECT_EQ(rct_size(c), 20);
  EXPECT_EQ(c.values(1), 7);
  EXPECT_EQ(c.values(11), 9);
  Ragged_column d;
  rct_reserve(d, errh, 3);
  EXPECT_EQ(rct_size(d), 10);
  rct_reserve(d, errh, 5, {.relative = false});
  EXPECT_EQ(rct_size(d), 10);
  rct_reserve(d, errh, 5);
  EXPECT_EQ(rct_size(d), 20);
  rct_reserve(d, errh, 5, {.keep = 4});
  EXPECT_EQ(rct_size(d), 20);
  rct_reserve(d, errh, 5, {.keep = 15});
  EXPECT_EQ(rct_size(d), 40);
  std::int32_t i4 = 0;
  rct_insert_integer_i4b_indx(d, errh, 3, i4, true);
  EXPECT_EQ(i4, 1);
  EXPECT_EQ(d.values(1), 3);
  EXPECT_EQ(errh.count, 0);
}

TEST(Aipstr, IdentifierTexts) {
  const Array1<std::int64_t> ints = Array1<std::int64_t>::from({101, 205, 3});
  auto r = aipstr(ints, 2, 1, 3);
  EXPECT_EQ(r.text.substr(0, 12), "         205");
  EXPECT_EQ(r.length, 12);
  // Negative and wider identifiers: right-justified in 12, never cut.
  const Array1<std::int64_t> wide = Array1<std::int64_t>::from({-42, 1234567890123456});
  EXPECT_EQ(aipstr(wide, 1, 1, 2).text.substr(0, 13), "         -42 ");
  EXPECT_EQ(aipstr(wide, 2, 1, 2).text.substr(0, 17), "1234567890123456 ");
  r = aipstr(ints, 6, 1, 3);
  EXPECT_EQ(r.text.substr(0, 6), "Extra_");
  EXPECT_EQ(r.text.substr(6, 1), "5");
  EXPECT_EQ(r.length, 10);
  r = aipstr(ints, 0, 1, 3);
  EXPECT_EQ(r.text.substr(0, 4), "0   ");
  EXPECT_EQ(r.length, 4);
  EXPECT_EQ(r.text.size(), 256u);
  // A packed name: code 1 -> offset 0, 2 words at positions coding + 1, 2.
  const auto pack = [](const char* s) {
    std::int64_t w = 0;
    for (int i = 0; i < 4; ++i) w = w * 128 + static_cast<unsigned char>(s[i]);
    return w;
  };
  const Array1<std::int64_t> named = Array1<std::int64_t>::from({0 * 128 + 2, 0, 0, pack("Bull"), pack("A7\x01\x01")});
  r = aipstr(named, 1, 3, 1);
  EXPECT_EQ(r.text.substr(0, 8), "BullA7  ");
  EXPECT_EQ(r.length, 8);
}

}  // namespace
}  // namespace tarvex
