// Titles and footnotes: kind names and the printing of one line with its
// prefix and unit restriction; inserted lines keep their order.
#include "output_tables/title_footnote_type.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "output_tables/line_inserts_type.hpp"

namespace tarvex {
namespace {

// Names are matched in full with their prefix. An unknown name and "tft_unknown" both give 0, so a
// result of 0 does not tell them apart.
TEST(TitleFootnote, KindNames) {
  EXPECT_EQ(tft_footnote_type_int_2_string(6), "tft_sed (6)");
  EXPECT_EQ(tft_footnote_type_int_2_string(6, false), "tft_sed");
  EXPECT_EQ(tft_footnote_type_int_2_string(7), "<UNKNOWN> (7)");
  EXPECT_EQ(tft_footnote_type_string_2_int("tft_warning"), 5);
  EXPECT_EQ(tft_footnote_type_string_2_int("warning"), 0);
  EXPECT_EQ(tft_footnote_type_string_2_int("tft_unknown"), 0);
  for (std::int64_t code = 1; code <= 6; ++code) {
    EXPECT_EQ(tft_footnote_type_string_2_int(tft_footnote_type_int_2_string(code, false)), code);
  }
  // The range runs one past the named codes on both sides. Prefixes are either absent or nine
  // characters wide, which keeps the texts after them aligned.
  for (std::int64_t code = 0; code <= 7; ++code) {
    const auto prefix = tft_prefix(code);
    EXPECT_TRUE(prefix.empty() || prefix.size() == 9) << code;
  }
}

// A location of -1 prints on any unit tried here, while a location of 8 prints only on unit 8.
// Asking for only restricted lines also drops those with -1.
TEST(TitleFootnote, PrettyPrintPrefixesAndRestriction) {
  struct Case {
    const char* name;
    Title_footnote tf;
    std::int32_t unit;
    bool with_prefix;
    std::optional<bool> only_restricted;
    const char* expected;
  };
  const Case cases[] = {
      {"warning with prefix", {"careful", tft_warning, -1}, 6, true, std::nullopt, "Warning: careful\n"},
      {"continuation", {"more", tft_continuation, -1}, 6, true, std::nullopt, "       : more\n"},
      {"notice", {"n", tft_notice, -1}, 6, true, std::nullopt, " Notice: n\n"},
      {"sed", {"s", tft_sed, -1}, 6, true, std::nullopt, "SED    : s\n"},
      {"note has no prefix", {"x", tft_note, -1}, 6, true, std::nullopt, "x\n"},
      {"prefix not asked", {"careful", tft_warning, -1}, 6, false, std::nullopt, "careful\n"},
      {"restricted elsewhere", {"r", tft_info, 8}, 6, true, std::nullopt, ""},
      {"restricted here", {"r", tft_info, 8}, 8, true, std::nullopt, "r\n"},
      {"unrestricted, only restricted asked", {"u", tft_info, -1}, 6, true, true, ""},
      {"restricted here, only restricted asked", {"u", tft_info, 6}, 6, true, true, "u\n"},
      {"full length kept", {"a  ", tft_info, -1}, 6, true, std::nullopt, "a  \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::int32_t, std::string> texts;
    {
      // The sink and the capture end with this block, before texts is read, so the check does not
      // depend on when they pass text on.
      const Text_output out = capture_text_output(texts);
      Print_sink sink(out, c.unit);
      tft_pretty_print(c.tf, sink, c.with_prefix, c.only_restricted);
    }
    // For a unit that received nothing, the map lookup creates an empty text, which is what the
    // suppressed cases expect.
    EXPECT_EQ(texts[c.unit], c.expected);
  }
}

TEST(LineInserts, KeepInsertionOrder) {
  Error_handler errh;
  Line_inserts li;
  // Row 5 is inserted before row 0 on purpose: entries stay in call order and are not sorted by
  // lineno.
  lits_insert_text(li, errh, 5, "later row");
  lits_insert_text(li, errh, 0, "first  ");
  ASSERT_EQ(li.n_inserts, 2);
  ASSERT_EQ(li.inserts.size(), 2);
  EXPECT_EQ(li.inserts(1).lineno, 5);
  EXPECT_EQ(li.inserts(2).text, "first  ");
  EXPECT_EQ(errh.count, 0);
  lits_reset(li);
  EXPECT_EQ(li.n_inserts, 0);
  // Reset releases the array itself and does not merely set the count to 0.
  EXPECT_FALSE(li.inserts.allocated());
}

}  // namespace
}  // namespace tarvex
