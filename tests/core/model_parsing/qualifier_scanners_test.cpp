// The qualifier scanners: finding a qualifier by either form, the argument
// scan (letters of the qualifier word, sign, separator limit, integers,
// quoted and word strings), the real-valued scanner, factor-name arguments
// with interactions (through a small name picker written here) and the line
// preparation routines. Expected lines are written out by hand.
#include "model_parsing/qualifier_scanners.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "string_utilities.hpp"

namespace tarvex {
namespace {

// Feeds short command lines to the scanners and checks two outcomes of a scan, the value returned
// and the line left behind. Consumed text is overwritten with blanks, not removed, so the expected
// lines keep their leading blanks and the remaining words stay in their columns. Most lines first
// go through padded, and the scanners get the full padded length. Factor arguments need a picker
// that turns a name into a factor number; stub_pick does this on the tables of two_factors, and
// the scanner combines picked factors into interaction terms. The last test covers the routines
// that pad lines and change their case.
std::string padded(const std::string& text) { return text + std::string(20, ' '); }
std::int64_t len_of(const std::string& s) { return static_cast<std::int64_t>(s.size()); }

TEST(TvOption, IntegerArguments) {
  struct Case {
    std::string name;
    std::string text;
    std::string literal;
    std::int64_t deflt;
    std::int64_t want;
    std::string line_after;  // trimmed
  };
  // An absent qualifier returns 0 and not the default, which is kept for one that is present
  // without a number: "absent" gives 0 in spite of default 7, "nothing after" gives 9. A lone
  // minus negates the default, 5 to -5. "2-3" stops at the second sign and leaves "-3" in the
  // line. The separator limit lies between 13 blanks, where the 4 is still read, and 14, where it
  // stays in the line.
  const std::vector<Case> cases = {
      {"absent", "data.fam !X 3", "!SKI!ski", 7, 0, "data.fam !X 3"},
      {"skip 3", "!SKIP 3 data.fam", "!SKI!ski", 0, 3, "        data.fam"},
      {"lower form", "x !ski 4", "!SKI!ski", 0, 4, "x"},
      {"mixed case not found", "!Skip 3 data.fam", "!SKI!ski", 0, 0, "!Skip 3 data.fam"},
      {"next qualifier", "!SKIP !FAM x", "!SKI!ski", 0, 0, "      !FAM x"},
      {"lone minus", "!X - !Y", "!X!x", 5, -5, "     !Y"},
      {"minus blank five", "!X - 5 z", "!X!x", 1, -5, "       z"},
      {"two-three", "!X 2-3", "!X!x", 1, 2, "    -3"},
      {"zero digit", "!X 105", "!X!x", 1, 105, ""},
      {"colon separators", "!X:@:7", "!X!x", 1, 7, ""},
      {"nothing after", "!X", "!X!x", 9, 9, ""},
      {"number after 13 blanks", "!X" + std::string(13, ' ') + "4", "!X!x", 9, 4, ""},
      {"number after 14 blanks", "!X" + std::string(14, ' ') + "4", "!X!x", 9, 9, std::string(16, ' ') + "4"},
      {"line end", "!SKIP", "!SKI!ski", 2, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    // The "line end" case is left without padding so that the scan meets the real end of the
    // string.
    std::string line = c.name == "line end" ? c.text : padded(c.text);
    const std::string before = line;
    // The literal holds the upper and the lower form side by side, so the length of one form is
    // half its size. Mixed case matches neither, as the "!Skip" case shows.
    const std::int64_t got = tv_option(errh, line, c.literal, c.literal.size() / 2,
                                       {.default_value = c.deflt}, len_of(line));
    EXPECT_EQ(got, c.want);
    // Trailing blanks are cut for the comparison but leading ones are kept, as they show which
    // columns were blanked.
    EXPECT_EQ(std::string(without_trailing_blanks(line)), c.line_after);
    EXPECT_EQ(line.size(), before.size());
    EXPECT_EQ(errh.count, 0);
  }
}

TEST(TvOption, StringsQuotesAndRefusedForms) {
  Error_handler errh;
  std::string s;
  std::int64_t sl = -1;
  std::string line = padded("!FIL \"out.txt\" rest");
  // A quoted argument returns 0 rather than the default 3, and the text without its quotes goes to
  // the string.
  EXPECT_EQ(tv_option(errh, line, "!FIL!fil", 4, {.default_value = 3, .string = &s, .string_length = &sl},
                      len_of(line)),
            0);
  EXPECT_EQ(s, "out.txt");
  EXPECT_EQ(sl, 7);
  EXPECT_EQ(std::string(without_trailing_blanks(line)), "               rest");

  line = padded("!NAME fred rest");
  // An unquoted word also fills the string, but here the default 2 is returned.
  EXPECT_EQ(tv_option(errh, line, "!NAM!nam", 4, {.default_value = 2, .string = &s, .string_length = &sl},
                      len_of(line)),
            2);
  EXPECT_EQ(s, "fred");
  EXPECT_EQ(std::string(without_trailing_blanks(line)), "           rest");
  EXPECT_EQ(errh.count, 0);

  struct Case {
    const char* name;
    const char* text;
    const char* literal;
    std::int64_t want;
    const char* message;
    std::int64_t etype;
    const char* line_after;
  };
  // How much is blanked depends on where the scan gives up. A refused quote stays in the line; a
  // refused word leaves even the P of "!SKIP", as just the four characters of the literal are
  // gone; a number that is too large is blanked in full, 24 characters up to y.
  const std::vector<Case> cases = {
      {"quote without string", "!FIL 'abc' x", "!FIL!fil", 1, "unexpected quote parsing:      'abc' x", etype_error,
       "     'abc' x"},
      {"word in tv_option", "!SKIP fred", "!SKI!ski", 1, "not expecting to have to pick a column in tv_option",
       etype_internal, "    P fred"},
      {"overflow", "!X 99999999999999999999 y", "!X!x", 1, "qualifier value out of range: 99999999999999999999",
       etype_error, "                        y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler e;
    line = padded(c.text);
    EXPECT_EQ(tv_option(e, line, c.literal, std::string(c.literal).size() / 2, {.default_value = 1}, len_of(line)),
              c.want);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.message(1).message, c.message);
    EXPECT_EQ(e.message(1).etype, c.etype);
    // Whatever their type, these errors return the default and let the job continue.
    EXPECT_FALSE(e.terminate);
    EXPECT_EQ(std::string(without_trailing_blanks(line)), c.line_after);
  }
}

// A stand-in for the term picker: a name runs to the next blank, "." or "!";
// names of the table give their number, "fam(x)" appends a derived factor,
// "zzz" is no factor (failure flag), anything else gives 0.
std::int64_t stub_pick(Error_handler&, std::string& line, std::int64_t& cursor, Factor_tables& t, bool& failed) {
  // Positions count from 1 as in the scanners, hence the - 1 at each access to the string.
  std::int64_t e = cursor;
  while (e <= len_of(line) && line[e - 1] != ' ' && line[e - 1] != '.' && line[e - 1] != '!') ++e;
  const std::string name = line.substr(cursor - 1, e - cursor);
  // The cursor is left on the last character of the name, not after it.
  cursor = e - 1;
  if (name == "zzz") {
    // The flag separates "not a factor at all" from a plain 0 for an unrecognised name; the
    // scanner answers the two differently.
    failed = true;
    return 0;
  }
  for (std::int64_t f = 1; f <= t.nfact; ++f) {
    if (same_padded_text(t.facnam.a(f), name)) return f;
  }
  if (name == "fam(x)") {
    Error_handler e2;
    // The arrays are enlarged before nfact is raised, so that the new row exists when its name and
    // levels are set.
    reallocate_factor_information(e2, t.nfact + 1, t);
    ++t.nfact;
    std::string padded = name;
    padded.resize(static_cast<std::size_t>(t.facnam.width), ' ');
    t.facnam.a.set(t.nfact, padded);
    t.flevel(t.nfact) = 1;
    return t.nfact;
  }
  return 0;
}

// The levels 3 and 4 are the source of the products expected later: 12 for A.B and 36 for A.B.A.
Factor_tables two_factors() {
  Factor_tables t;
  Error_handler errh;
  reallocate_factor_information(errh, 2, t);
  t.nfact = 2;
  t.facnam.a.set(1, std::string("A").append(factor_name_width - 1, ' '));
  t.facnam.a.set(2, std::string("B").append(factor_name_width - 1, ' '));
  t.flevel(1) = 3;
  t.flevel(2) = 4;
  return t;
}

TEST(TvOptionFull, FactorNamesAndInteractions) {
  Factor_tables t = two_factors();
  Error_handler errh;
  std::int32_t picked = -1;
  std::string line = padded("!FAM fam(x) f.dat");
  // The picker appends fam(x) behind A and B, so the result is factor 3 and a later interaction
  // starts from there.
  EXPECT_EQ(tv_option_full(errh, t, line, "!FAM!fam", 4, {.pick = stub_pick, .picked = &picked}, len_of(line)), 3);
  EXPECT_EQ(picked, 1);
  EXPECT_EQ(std::string(without_trailing_blanks(line)), "            f.dat");

  // The second round shows that an existing A.B is not looked up: the same text appends another
  // factor.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    line = padded("!SUB A.B rest");
    const std::int64_t nf = t.nfact;
    EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4, {.pick = stub_pick}, len_of(line)), nf + 1);
    EXPECT_EQ(t.nfact, nf + 1);
    EXPECT_EQ(t.flevel(nf + 1), 12);
    EXPECT_EQ(t.nlev(nf + 1), 0);
    // The row holds left factor, right factor, left levels, right levels: A with 3 and B with 4.
    EXPECT_EQ(inter_row(t, nf + 1), (Inter_row{1, 2, 3, 4}));
    EXPECT_EQ(std::string(without_trailing_blanks(t.facnam.a(nf + 1))), "A.B");
    EXPECT_EQ(std::string(without_trailing_blanks(line)), "         rest");
  }
  line = padded("!SUB A.B.A");
  const std::int64_t nf = t.nfact;
  // Names are joined from left to right, two at a time. A.B is appended first as nf + 1 with 12
  // levels, then joined with A as nf + 2 with 12 * 3 = 36, so one argument adds two factors.
  EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4, {.pick = stub_pick}, len_of(line)), nf + 2);
  EXPECT_EQ(t.flevel(nf + 2), 36);
  EXPECT_EQ(inter_row(t, nf + 2), (Inter_row{nf + 1, 1, 12, 3}));
  EXPECT_EQ(std::string(without_trailing_blanks(t.facnam.a(nf + 2))), "A.B.A");
  EXPECT_EQ(errh.count, 0);
}

TEST(TvOptionFull, UnknownNamesWordsAndMissingReaders) {
  // These tables serve all the blocks below, and the check that nfact is still 2 relies on the
  // earlier ones adding no factor.
  Factor_tables t = two_factors();
  {
    Error_handler errh;
    std::string line = padded("!SUB qq");
    EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4, {.pick = stub_pick}, len_of(line)), 0);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "failed to recognise factor qq");
    EXPECT_EQ(errh.message(1).etype, etype_warning);
  }
  {
    Error_handler errh;
    std::string line = padded("!SUB qq");
    // The same unknown name with a default of 5 still returns 0, but without the warning.
    EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4, {.default_value = 5, .pick = stub_pick}, len_of(line)), 0);
    EXPECT_EQ(errh.count, 0);
  }
  {
    // An unknown second name ends the interaction without a new factor.
    Error_handler errh;
    std::string line = padded("!SUB A.qq");
    // The result is the part already recognised, factor 1 for A.
    EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4, {.pick = stub_pick}, len_of(line)), 1);
    EXPECT_EQ(t.nfact, 2);
  }
  {
    // No factor or term: read as a word argument when a string is wanted.
    Error_handler errh;
    std::string s;
    std::int64_t sl = 0;
    std::string line = padded("!SUB zzz tail");
    // The failure flag of the picker makes the scanner read zzz again as a word: it goes to the
    // string and the default is returned.
    EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4,
                             {.default_value = 4, .pick = stub_pick, .string = &s, .string_length = &sl},
                             len_of(line)),
              4);
    EXPECT_EQ(s, "zzz");
    EXPECT_EQ(std::string(without_trailing_blanks(line)), "         tail");
  }
  {
    Error_handler errh;
    std::string line = padded("!SUB A");
    // Without a picker a name cannot be resolved. This is reported as an internal error, and the
    // default is returned.
    EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4, {.default_value = 4}, len_of(line)), 4);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).etype, etype_internal);
    EXPECT_FALSE(errh.terminate);
  }
  {
    Error_handler errh;
    std::string line = padded("!SUB \"1 2\"");
    // A quoted argument needs a levels reader or a string to go to; with neither it is refused and
    // the default stands.
    EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4, {.default_value = 4}, len_of(line)), 4);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "unexpected quote in:      \"1 2\"");
  }
  {
    Error_handler errh;
    std::string line = padded("!SUB -\"1 2\" x");
    // Stands for a reader of quoted level lists. It is entered with the cursor on the opening
    // quote, looks for the closing one and leaves the cursor just after it, unlike stub_pick,
    // which stops on the last character.
    auto levels = [](Error_handler&, std::string& l, std::int64_t& cursor) -> std::int64_t {
      std::int64_t e = cursor + 1;
      while (l[e - 1] != '"') ++e;
      cursor = e + 1;
      return 7;
    };
    // The minus before the quote is handled by the scanner, which negates the 7 from the reader.
    EXPECT_EQ(tv_option_full(errh, t, line, "!SUB!sub", 4, {.levels = levels}, len_of(line)), -7);
    EXPECT_EQ(std::string(without_trailing_blanks(line)), "            x");
  }
}

TEST(TvDpoptn, RealArguments) {
  struct Case {
    const char* name;
    const char* text;
    double deflt;
    double want;
    const char* line_after;
  };
  // A value of 0 is replaced by the default 3, so an explicit zero looks the same as no value. An
  // absent qualifier gives 0 here too. With "*" for the value the default is returned and the rest
  // of the line, y included, is blanked.
  const std::vector<Case> cases = {
      {"absent", "x", 3.0, 0.0, "x"},
      {"zero gives default", "!LDET 0", 3.0, 3.0, ""},
      {"value", "!LDET 2.5 x", 3.0, 2.5, "          x"},
      {"lower", "!lde -1e2,x", 3.0, -100.0, "          x"},
      {"missing", "!LDE * y", 3.0, 3.0, ""},
      {"next qualifier", "!LDET!G 2", 3.0, 3.0, "     !G 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    std::string line = padded(c.text);
    EXPECT_EQ(tv_dpoptn(errh, line, "!LDE!lde", 4, c.deflt, len_of(line)), c.want);
    EXPECT_EQ(std::string(without_trailing_blanks(line)), c.line_after);
  }
}

TEST(LinePreparation, PadAndUpperCase) {
  std::string line = "abc";
  std::int64_t length = 3;
  // Both the string and the length variable grow by 20, from 3 to 23, so the two stay in step.
  temporarily_pad_this_line(line, length);
  EXPECT_EQ(length, 23);
  EXPECT_EQ(line, "abc" + std::string(20, ' '));

  struct Case {
    const char* text;
    bool first_word;
    const char* want;
  };
  // With first_word set the change ends at the first blank, so a line that starts with a blank is
  // left as it is. The shift by 32 covers the characters from a to ~, which turns { into [ and ~
  // into ^; the bytes of accented UTF-8 letters lie above that range and are kept.
  const std::vector<Case> cases = {
      {"abc def", true, "ABC def"},
      {"abc def", false, "ABC DEF"},
      {" abc", true, " abc"},
      {"a{|}~", false, "A[\\]^"},
      {"\xc3\xa9t\xc3\xa9", false, "\xc3\xa9T\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t = c.text;
    toupcase(t, c.first_word);
    EXPECT_EQ(t, c.want);
  }
  // A directive is raised up to its first character that is not a letter. In "!abc!def" that is
  // the second "!", which does not start a new directive, and in "!a1b" the digit ends it.
  const std::vector<std::pair<std::string, std::string>> directives = {
      {"!skip 2 !fam x", "!SKIP 2 !FAM x"}, {"!abc!def", "!ABC!def"}, {"x !a1b", "x !A1b"}};
  for (const auto& [in, want] : directives) {
    SCOPED_TRACE(in);
    std::string t = in;
    upcase_all_directives(t, 350);
    EXPECT_EQ(t, want);
  }
  std::string t = "!abc !def";
  // Position 6 is the second "!", so its letters lie beyond the limit and stay in lower case.
  upcase_all_directives(t, 6);
  EXPECT_EQ(t, "!ABC !def");
}

}  // namespace
}  // namespace tarvex
