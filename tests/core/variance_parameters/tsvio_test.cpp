// The parameter files: their layout, a write-read-write round trip that
// leaves the file byte for byte the same, the user's edits of values,
// letters and relationships, and foreign or damaged files, which give their
// message and leave the fit state as it was.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "restart_test_support.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::read_file;
using test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The text with the first occurrence of `from` replaced.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  const std::size_t p = text.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) text.replace(p, from.size(), to);
  return text;
}

TEST(Tsvio, WritesTheHeaderOneLinePerParameterAndTheLegend) {
  test::Restart_state_fixture f;
  tsvio_write(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_write});
  ASSERT_EQ(f.errh.count, 0) << testing::PrintToString(f.messages());
  const std::vector<std::string> l = lines_of(read_file(f.base() + ".tsv"));
  ASSERT_EQ(l.size(), 9u + 5u + 10u);
  EXPECT_EQ(l[0], "# This .tsv file is a mechanism for resetting initial parameter values");
  EXPECT_EQ(l[1], "# by changing the values here and rerunning the job with !CONTINUE 2.");
  EXPECT_EQ(l[5], "Response y" + std::string(47, ' '));
  EXPECT_EQ(l[7], "# GN, Term, Type, PSpace, Initial_value, RP_GN, RP_scale.");
  // Model terms, residual sections, then structures; unlinked parameters
  // name themselves with scale 1.
  EXPECT_EQ(l[9], R"(   1, "g", G, P,   0.50000000    ,    1,    1)");
  EXPECT_EQ(l[10], R"(   2, "Variance 1", V, P,    1.2500000    ,    2,    1)");
  EXPECT_EQ(l[11], R"(   3, "us(Site).Variety;Site_1", C, P,    2.0000000    ,    3,    1)");
  EXPECT_EQ(l[12], R"(   4, "us(Site).Variety;Site_2", C, U,   0.30000000    ,    4,    1)");
  EXPECT_EQ(l[23], "# Notice that this file is overwritten if not being read.");
}

TEST(Tsvio, LettersAndLinksFollowTheFilesOwnTable) {
  test::Restart_state_fixture f;
  Variance_structure_tables& vs = f.core.vstructs;
  // Codes 6, 7 and 8 are written B, H and blank; a linked parameter carries
  // the head of its set and its relative scale.
  vs.gcon(3) = 6;
  vs.gcon(4) = 7;
  vs.gcon(5) = 8;
  vs.glink(3) = 3;
  vs.glink(5) = 3;
  vs.gmcon = Array1<double>::sized(6, 0.0);
  vs.gmcon(3) = 1.0;
  vs.gmcon(5) = 0.75;
  tsvio_write(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_write});
  const std::vector<std::string> l = lines_of(read_file(f.base() + ".tsv"));
  EXPECT_EQ(l[11], R"(   3, "us(Site).Variety;Site_1", C, B,    2.0000000    ,    3,   1.0000)");
  EXPECT_EQ(l[12], R"(   4, "us(Site).Variety;Site_2", C, H,   0.30000000    ,    4,    1)");
  EXPECT_EQ(l[13], R"(   5, "us(Site).Variety;Site_3", C,  ,    1.5000000    ,    3,   0.7500)");
}

TEST(Tsvio, AFileWrittenAndReadBackChangesNothingAndRewritesIdentically) {
  for (const bool msv : {false, true}) {
    SCOPED_TRACE(msv ? ".msv" : ".tsv");
    test::Restart_state_fixture f;
    Variance_structure_tables& vs = f.core.vstructs;
    // Values that g16.8 does not hold exactly, a linked set and a held code.
    vs.gammas(1) = 0.123456789012;
    vs.gammas(3) = 12345.6789012;
    vs.glink(3) = 3;
    vs.glink(5) = 3;
    vs.gmcon = Array1<double>::sized(6, 0.0);
    vs.gmcon(3) = 1.0;
    vs.gmcon(5) = 0.5;
    vs.gcon(5) = 8;
    const std::string name = f.base() + (msv ? ".msv" : ".tsv");
    tsvio_write(f.errh, f.comm, f.core, {.mode = msv ? tsv_mode_msv_write : tsv_mode_tsv_write});
    fu_close(unit_parameter_file);
    const std::string first = read_file(name);
    const Array1<i64> gcon = vs.gcon, glink = vs.glink;
    tsvio_read(f.errh, f.comm, f.core, {.mode = msv ? tsv_mode_msv_or_esv : tsv_mode_tsv_read, .file_name = name});
    ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
    EXPECT_TRUE(f.has_message("restart values taken from " + name)) << testing::PrintToString(f.messages());
    EXPECT_TRUE(vs.gcon == gcon);
    EXPECT_TRUE(vs.glink == glink);
    EXPECT_EQ(vs.gmcon(3), 1.0);
    EXPECT_EQ(vs.gmcon(5), 0.5);
    // The value that g16.8 rounds by more than the tolerance takes the
    // file's value; the other keeps its own.
    EXPECT_EQ(vs.gammas(1), 0.123456789012);
    EXPECT_EQ(vs.gammas(3), 12345.679);
    tsvio_write(f.errh, f.comm, f.core, {.mode = msv ? tsv_mode_msv_write : tsv_mode_tsv_write});
    fu_close(unit_parameter_file);
    EXPECT_EQ(read_file(name), first);
  }
}

TEST(Tsvio, TheUsersEditsAreReadAsWritten) {
  test::Restart_state_fixture f;
  Variance_structure_tables& vs = f.core.vstructs;
  tsvio_write(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_write});
  const std::string name = f.base() + ".tsv";
  std::string text = read_file(name);
  // A new value with F fixes g; a value edited below the tolerance is kept;
  // f (lower case) changes nothing; parameter 5 joins 3's set at 0.25.
  text = edited(text, R"("g", G, P,   0.50000000)", R"("g", G, F,   0.75)");
  text = edited(text, R"(Variance 1", V, P,    1.2500000)", R"(Variance 1", V, f,    1.2500004)");
  text = edited(text, R"(Site_3", C, P,    1.5000000    ,    5,    1)", R"(Site_3", C, U,    1.5000000    ,    3,    0.25)");
  write_file(name, text);
  tsvio_read(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_read, .file_name = name});
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_TRUE(f.has_message("restart values taken from " + name + " and 2 parameter constraint codes were changed"))
      << testing::PrintToString(f.messages());
  EXPECT_EQ(vs.gammas(1), 0.75);
  EXPECT_EQ(vs.gcon(1), 4);
  EXPECT_EQ(vs.gammas(2), 1.25);
  EXPECT_EQ(vs.gcon(2), 1);
  EXPECT_EQ(vs.gcon(5), 3);
  // The head of the set keeps its self-link with scale 1; the parameters
  // linked only to themselves are unlinked again.
  EXPECT_EQ(vs.glink(3), 3);
  EXPECT_EQ(vs.gmcon(3), 1.0);
  EXPECT_EQ(vs.glink(5), 3);
  EXPECT_EQ(vs.gmcon(5), 0.25);
  for (i64 k : {1, 2, 4}) {
    EXPECT_EQ(vs.glink(k), 0) << k;
    EXPECT_EQ(vs.gmcon(k), 0.0) << k;
  }
}

// Files that do not fit the fit: each gives its message, and nothing of the
// fit state changes.
TEST(Tsvio, ForeignOrDamagedFilesChangeNothing) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> damage;
    std::string message;
    std::string continuation;  // the line after it, when there is one
    bool terminate = true;
  };
  const std::string noise = std::string("\x7f\x45\x4c\x46\x02\x01\x00\x00\x9c\xff\x10", 11) + std::string(300, '\x01');
  const std::vector<Case> cases = {
      {"another response",
       [](const std::string& t) { return edited(t, "Response y", "Response z"); },
       "ignoring initial parameter values from ESV/MSV/TSV file, it pertains to z rather than y", "", false},
      {"a parameter number edited",
       [](const std::string& t) { return edited(t, R"(   2, "Variance 1")", R"(   7, "Variance 1")"); },
       "invalid .tsv/.msv file line: expecting parameter 2 labelled Variance 1, found Variance 1", ""},
      {"a label edited",
       [](const std::string& t) { return edited(t, R"("us(Site).Variety;Site_2")", R"("us(Site).Variety;Site_9")"); },
       "invalid .tsv/.msv file line: expecting parameter 4 labelled us(Site).Variety;Site_2, found "
       "us(Site).Variety;Site_9",
       ""},
      {"a file of fewer parameters",
       [](const std::string& t) { return t.substr(0, t.find("   4, ")); },
       "failed to parse .tsv/.msv file <file>", " cf us(Site).Variety;Site_2"},
      {"a line cut short",
       [](const std::string& t) { return edited(t, "    ,    3,    1", ""); },
       "failed to parse .tsv/.msv file <file>", "us(Site).Variety;Site_1 cf us(Site).Variety;Site_1"},
      {"a value that is no number",
       [](const std::string& t) { return edited(t, "0.30000000", "0.3x"); },
       "failed to parse .tsv/.msv file <file>", "us(Site).Variety;Site_2 cf us(Site).Variety;Site_2"},
      {"binary noise in place of a line",
       [noise](const std::string& t) { return edited(t, R"(   1, "g", G, P,   0.50000000    ,    1,    1)", noise); },
       "failed to parse .tsv/.msv file <file>", "(a line that is not text) cf g"},
      {"a link to a later parameter",
       [](const std::string& t) { return edited(t, "    ,    3,    1", "    ,    5,    1"); },
       "fault in Gamma constraints for parameter 3, relationships must be defined relative to parameter 5", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Restart_state_fixture f;
    Variance_structure_tables& vs = f.core.vstructs;
    tsvio_write(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_write});
    const std::string name = f.base() + ".tsv";
    // Values that differ from the file's, so that a partial reading shows.
    const std::string text = read_file(name);
    for (i64 k = 1; k <= 5; ++k) vs.gammas(k) += 10.0;
    const Variance_structure_tables before = vs;
    write_file(name, c.damage(text));
    tsvio_read(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_read, .file_name = name});
    EXPECT_EQ(f.errh.terminate, c.terminate);
    std::string expected = c.message;
    if (expected.ends_with("<file>")) expected = expected.substr(0, expected.size() - 6) + name;
    ASSERT_GE(f.errh.count, 1);
    EXPECT_EQ(f.errh.message(1).message, expected) << testing::PrintToString(f.messages());
    if (!c.continuation.empty()) {
      ASSERT_GE(f.errh.count, 2);
      EXPECT_EQ(f.errh.message(2).message, c.continuation);
      EXPECT_EQ(f.errh.message(2).etype, etype_continuation);
    }
    EXPECT_FALSE(f.has_message("restart values taken from " + name));
    EXPECT_TRUE(vs.gammas == before.gammas);
    EXPECT_TRUE(vs.gcon == before.gcon);
    EXPECT_TRUE(vs.glink == before.glink);
    EXPECT_FALSE(vs.gmcon.allocated());
  }
}

TEST(Tsvio, AFixedTwoTraitIdentityIsNeitherWrittenNorRead) {
  test::Restart_state_fixture f;
  Variance_structure_tables& vs = f.core.vstructs;
  vs.gammas(3) = 1.0;
  vs.gammas(4) = 0.0;
  vs.gammas(5) = 1.0;
  for (i64 k : {3, 4, 5}) vs.gcon(k) = gcon_fixed;
  tsvio_write(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_write});
  const std::string name = f.base() + ".tsv";
  const std::string text = read_file(name);
  EXPECT_EQ(text.find("Site_1"), std::string::npos);
  EXPECT_EQ(lines_of(text).size(), 9u + 2u + 10u);
  tsvio_read(f.errh, f.comm, f.core, {.mode = tsv_mode_tsv_read, .file_name = name});
  EXPECT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
}

TEST(Tsvio, AnEsvFileIsReadByLabelInAnyOrder) {
  test::Restart_state_fixture f;
  Variance_structure_tables& vs = f.core.vstructs;
  const std::string name = f.dir.file("start.esv");
  // Labels first; lines in another order, one the fit does not know, and
  // "|" standing for ",".
  f.core.factors.facnam.a.set(2, "at(Site,1).g");
  write_file(name,
             "\"us(Site).Variety;Site_3\", 5, C, P, 2.5\n"
             "\"Variance 1\", 2, V, P, 0.75\n"
             "\"something else\", 9, V, P, 4.0\n"
             "\"at(Site|1).g\", 1, G, F, 0.125\n"
             "\"us(Site).Variety;Site_1\", 3, C, P, 3.0\n"
             "\"us(Site).Variety;Site_2\", 4, C, U, -0.5\n");
  tsvio_read(f.errh, f.comm, f.core, {.mode = tsv_mode_msv_or_esv, .file_name = name});
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  EXPECT_EQ(vs.gammas(1), 0.125);
  EXPECT_EQ(vs.gcon(1), gcon_fixed);
  EXPECT_EQ(vs.gammas(2), 0.75);
  EXPECT_EQ(vs.gammas(3), 3.0);
  EXPECT_EQ(vs.gammas(4), -0.5);
  EXPECT_EQ(vs.gammas(5), 2.5);
}

// The label matching of an .esv file, one line changed per case: "|" read
// as "," with a left-out "0" put back, the "units.us(...)" labels of
// another writer, and a structure label whose term the file gives shorter.
// A line that does not fit is passed over, so its parameter is never found
// and the file changes nothing.
TEST(Tsvio, EsvLabelsFitByTheirOwnRules) {
  struct Case {
    std::string name;
    std::string term;       // the name of the term g in the fit
    bool units = false;     // the US block without term names: units.us_<m>
    std::string g_label;    // the file's label of the term
    std::string s1_label;   // the file's label of the first US parameter
    bool taken = true;
  };
  const std::string us = "us(Site).Variety;Site_";
  const std::vector<Case> cases = {
      {"the labels as the fit names them", "g", false, "g", us + "1"},
      {"a bar for a comma", "at(Site,1).g", false, "at(Site|1).g", us + "1"},
      {"two bars, each for a comma", "at(Site,1,2).g", false, "at(Site|1|2).g", us + "1"},
      {"a bar before a left-out 0", "pow(x,0.5).g", false, "pow(x|.5).g", us + "1"},
      {"a bar before a 0 that is there", "pow(x,0.5).g", false, "pow(x|0.5).g", us + "1"},
      {"a bar and a 0 at the end", "lag(x,0)", false, "lag(x|", us + "1", false},
      {"a bar where the text before it differs", "at(Site,1).g", false, "at(Sit|1).g", us + "1", false},
      {"a bar where the 0 left out is not the one missing", "pow(x,0.5).g", false, "pow(x|5).g", us + "1", false},
      {"a bar in a label with no comma there", "g", false, "g|", us + "1", false},
      {"a shorter term before the semicolon", "g", false, "g", "us(Site).Var;Site_1"},
      {"a shorter term and another function part", "g", false, "g", "us(Site).Var;Site_2", false},
      {"a shorter term that is not the start of the fit's", "g", false, "g", "us(Sit).Vari;Site_1", false},
      {"a longer term before the semicolon", "g", false, "g", "us(Site).Variety2;Site_1", false},
      {"no term before the semicolon", "g", false, "g", ";Site_1", false},
      {"another writer's units.us labels", "g", true, "g", "units.us(Trait)"},
      {"the fit's own units.us labels", "g", true, "g", "units.us_1"},
      {"a units.us label of another kind", "g", true, "g", "units.usx_1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Restart_state_fixture f;
    Variance_structure_tables& vs = f.core.vstructs;
    f.core.factors.facnam.a.set(2, c.term);
    std::string s2 = us + "2", s3 = us + "3";
    if (c.units) {
      vs.struc(struc_term_factor, 2) = 0;
      s2 = c.s1_label.starts_with("units.us(") ? c.s1_label : "units.us_2";
      s3 = c.s1_label.starts_with("units.us(") ? c.s1_label : "units.us_3";
    }
    const std::string name = f.dir.file("start.esv");
    write_file(name, "\"" + c.g_label + "\", 1, G, P, 0.125\n" + "\"Variance 1\", 2, V, P, 0.75\n" + "\"" +
                         c.s1_label + "\", 3, C, P, 3.0\n" + "\"" + s2 + "\", 4, C, P, -0.5\n" + "\"" + s3 +
                         "\", 5, C, P, 2.5\n");
    const Array1<double> before = vs.gammas;
    tsvio_read(f.errh, f.comm, f.core, {.mode = tsv_mode_msv_or_esv, .file_name = name});
    if (c.taken) {
      ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
      EXPECT_TRUE(f.has_message("restart values taken from " + name));
      const std::vector<double> want = {0.125, 0.75, 3.0, -0.5, 2.5};
      for (i64 k = 1; k <= 5; ++k) EXPECT_EQ(vs.gammas(k), want[static_cast<std::size_t>(k - 1)]) << k;
    } else {
      EXPECT_TRUE(f.errh.terminate);
      ASSERT_GE(f.errh.count, 1);
      EXPECT_EQ(f.errh.message(1).message, "failed to parse .tsv/.msv file " + name);
      EXPECT_TRUE(vs.gammas == before);
    }
  }
}

// An .esv file that this library writes (labels first, no relationships)
// reads back into a fit whose values have moved.
TEST(Tsvio, AnEsvFileWrittenIsReadBack) {
  test::Restart_state_fixture f;
  Variance_structure_tables& vs = f.core.vstructs;
  f.core.factors.facnam.a.set(2, "at(Site,1).g");
  vs.struc(struc_term_factor, 2) = 0;  // the US block is written as units.us_<m>
  tsvio_write(f.errh, f.comm, f.core, {.mode = tsv_mode_msv_or_esv, .file_name = "start.esv"});
  const std::string name = f.base() + ".esv";
  const std::vector<std::string> lines = lines_of(read_file(name));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], R"("at(Site,1).g",    1, G, P,   0.50000000    )");
  EXPECT_EQ(lines[2], R"("units.us_1",    3, C, P,    2.0000000    )");
  const Array1<double> saved = vs.gammas;
  for (i64 k = 1; k <= 5; ++k) vs.gammas(k) += 1.0;
  tsvio_read(f.errh, f.comm, f.core, {.mode = tsv_mode_msv_or_esv, .file_name = name});
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages());
  for (i64 k = 1; k <= 5; ++k) EXPECT_EQ(vs.gammas(k), saved(k)) << k;
}

TEST(Tsvio, AnUnknownModeIsAnInternalError) {
  test::Restart_state_fixture f;
  tsvio_write(f.errh, f.comm, f.core, {.mode = 2});
  tsvio_read(f.errh, f.comm, f.core, {.mode = 1, .file_name = f.base() + ".tsv"});
  ASSERT_EQ(f.errh.count, 2);
  for (i64 i = 1; i <= 2; ++i) {
    EXPECT_EQ(f.errh.message(i).message, "unexpected value for IOP");
    EXPECT_EQ(f.errh.message(i).etype, etype_internal);
  }
  EXPECT_EQ(f.errh.message(1).iv, 2);
}

}  // namespace
}  // namespace tarvex
