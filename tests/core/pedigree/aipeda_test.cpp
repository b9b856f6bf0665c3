// The pedigree stage of the fit job. References: the A-inverse of small
// pedigrees in closed form (the direct rules from parents), the inverse of A built in the
// test by the tabular method, and, for a whole animal-model fit through the
// model-fit object's process call, the dense REML engine of
// tests/reml_reference.hpp maximised here by Fisher scoring on the same data
// with A built densely from the pedigree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../reml_reference.hpp"
#include "core/pedigree/pedigree_reference.hpp"
#include "fit_job/stage_views.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "pedigree/aipeda.hpp"
#include "tvq_object_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;
using test::Mat;

// A folder of its own for each test, removed afterwards.
class Folder {
 public:
  Folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("aipeda_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
};

// The stage on its own, as the fit job's data stage calls it.
struct Stage {
  Error_handler errh;
  Communication comm;
  Json_context json;
  Json_tree root;
  Core_data core;
  std::vector<std::string> messages;

  explicit Stage(const std::string& job, const std::string& output_root = "", bool testmode = false) {
    root = json_parse(json, job);
    cdt_initialise(core, errh);
    amtxs_register_to_ainv(errh, core.fit_job.known_matrices, 1);
    core.fit_job.ainv_id2_position = amtxs_register_to_ainv(errh, core.fit_job.known_matrices, 2);
    comm.output_to_file = !output_root.empty();
    core.fit_job.base_name = output_root;
    core.testmode = testmode;
    aipeda(errh, comm, json, root.get(), core);
    for (i64 i = 1; i <= errh.count; ++i) messages.push_back(errh.message(i).message);
  }
  bool has(std::string_view text) const {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m == text; });
  }
  bool has_containing(std::string_view text) const {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }
  const Ainv_mtx& nrm() const { return core.fit_job.known_matrices.m(core.fit_job.ainv_id2_position); }
  // The stored lower triangle as (row, column) -> value.
  std::map<std::pair<i64, i64>, double> elements() const {
    std::map<std::pair<i64, i64>, double> out;
    const Ainv_mtx& e = nrm();
    for (i64 k = 1; k <= e.nrow; ++k) {
      const i64 last = k < e.nrow ? e.lainv(k + 1) : e.nnz;
      for (i64 p = e.lainv(k) + 1; p <= last; ++p) out[{k, e.lainv(e.nrow + p)}] = e.ainv(p);
    }
    return out;
  }
  i64 code_of(const std::string& id) const {
    for (i64 c = 1; c <= core.identifiers.nid; ++c)
      if (pedigree_identity_text(core.identifiers, c) == id) return c;
    return 0;
  }
};

std::string pedigree_job(const std::string& keys) { return R"({"pedigree_file": {)" + keys + "}}"; }

// Two founders and their offspring in any coding: the A-inverse by the direct
// rules from parents, (1,1) = (2,2) = 1.5, (2,1) = 0.5, offspring row -1, -1, 2.
void expect_trio(const Stage& s, const std::string& sire, const std::string& dam, const std::string& child) {
  ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
  ASSERT_EQ(s.core.fit_job.pedigree_size, 3);
  const i64 a = s.code_of(sire), b = s.code_of(dam), c = s.code_of(child);
  ASSERT_TRUE(a > 0 && b > 0 && c > 0) << sire << " " << dam << " " << child;
  const auto el = s.elements();
  EXPECT_EQ(el.size(), 6u);
  auto at = [&](i64 i, i64 j) { return el.at({std::max(i, j), std::min(i, j)}); };
  EXPECT_DOUBLE_EQ(at(a, a), 1.5);
  EXPECT_DOUBLE_EQ(at(b, b), 1.5);
  EXPECT_DOUBLE_EQ(at(a, b), 0.5);
  EXPECT_DOUBLE_EQ(at(c, a), -1.0);
  EXPECT_DOUBLE_EQ(at(c, b), -1.0);
  EXPECT_DOUBLE_EQ(at(c, c), 2.0);
  EXPECT_EQ(s.nrm().name.value_or(""), "NRM");
}

TEST(PedigreeStage, AJobWithoutAPedigreeFilePassesThrough) {
  Stage s(R"({"model": {}})");
  EXPECT_FALSE(s.errh.terminate);
  EXPECT_EQ(s.errh.count, 0);
  EXPECT_EQ(s.core.fit_job.pedigree_size, 0);
}

// Only "name": a three-field text pedigree of integers, method 3, the
// summary note, the directory left for the data reader.
TEST(PedigreeStage, IntegerPedigreeWithOnlyAName) {
  Folder d;
  const std::string p = d.file("trio.ped", "11 0 0\n12 0 0\n13 11 12\n");
  Stage s(pedigree_job(R"("name": ")" + p + "\""));
  expect_trio(s, "11", "12", "13");
  EXPECT_TRUE(s.has("PEDIGREE [" + p + "] has 3 identities, 6 non zero elements"))
      << testing::PrintToString(s.messages);
  EXPECT_TRUE(s.has("using an adapted version of Meuwissen & Luo GSE 1992 305-313:"));
  EXPECT_EQ(s.core.fit_job.identity_mode, identifier_kind_integer);
  EXPECT_EQ(s.core.identifiers.nid, s.core.identifiers.maxid);  // finished: look-ups only
  EXPECT_DOUBLE_EQ(s.nrm().ldet, std::log(0.5));                 // log det A: |A| = 1 - 2 (1/2)^2
  EXPECT_EQ(s.nrm().size2, 0);
  EXPECT_FALSE(std::filesystem::exists(d.path("ainverse.bin")));  // output to files is off
}

// Parents met before their own lines get base records as the file is read;
// with 200 such trios the record table grows many times while a line's
// partial record moves past the new base records.
TEST(PedigreeStage, ParentsListedOnlyAsParentsGetBaseRecords) {
  Folder d;
  std::string text;
  for (int k = 0; k < 200; ++k)
    text += std::to_string(3 * k + 3) + " " + std::to_string(3 * k + 1) + " " + std::to_string(3 * k + 2) + "\n";
  Stage s(pedigree_job(R"("name": ")" + d.file("trios.ped", text) + "\""));
  ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
  EXPECT_EQ(s.core.fit_job.pedigree_size, 600);
  EXPECT_EQ(s.nrm().nnz, 200 * 6);
  for (int k : {0, 57, 199}) {
    const i64 m = s.code_of(std::to_string(3 * k + 1)), f = s.code_of(std::to_string(3 * k + 2)),
              c = s.code_of(std::to_string(3 * k + 3));
    const auto el = s.elements();
    EXPECT_DOUBLE_EQ(el.at({std::max(m, f), std::min(m, f)}), 0.5) << k;
    EXPECT_DOUBLE_EQ(el.at({c, m}), -1.0) << k;
    EXPECT_DOUBLE_EQ(el.at({c, f}), -1.0) << k;
    EXPECT_DOUBLE_EQ(el.at({c, c}), 2.0) << k;
  }
}

// 12,000 progeny of 6,000 sires met again and again in a scrambled order and
// of dams met once, none of them given a line of their own: every child's row
// of the A-inverse joins it to its own parents (2, -1, -1), whichever of the
// many numbers met before share the reader's look-up slots.
TEST(PedigreeStage, ParentsMetAgainAndAgainKeepTheirOwnCodes) {
  Folder d;
  std::string text;
  constexpr int children = 12'000, sires = 6'000;
  auto sire_of = [](int k) { return 7 * ((k * 2'731) % sires) + 3; };
  for (int k = 0; k < children; ++k)
    text += std::to_string(1'000'000 + k) + " " + std::to_string(sire_of(k)) + " " + std::to_string(500'000 + k) +
            "\n";
  Stage s(pedigree_job(R"("name": ")" + d.file("progeny.ped", text) + "\""));
  ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
  ASSERT_EQ(s.core.fit_job.pedigree_size, children + sires + children);
  std::map<std::string, i64> code;
  for (i64 c = 1; c <= s.core.identifiers.nid; ++c) code[pedigree_identity_text(s.core.identifiers, c)] = c;
  const auto el = s.elements();
  for (int k = 0; k < children; ++k) {
    const i64 c = code.at(std::to_string(1'000'000 + k)), m = code.at(std::to_string(sire_of(k))),
              f = code.at(std::to_string(500'000 + k));
    ASSERT_EQ(el.count({c, m}), 1u) << k;
    EXPECT_DOUBLE_EQ(el.at({c, m}), -1.0) << k;
    EXPECT_DOUBLE_EQ(el.at({c, f}), -1.0) << k;
    EXPECT_DOUBLE_EQ(el.at({c, c}), 2.0) << k;
  }
}

// Names: the first line codes dam, sire, identity (D = 1, S = 2, A = 3); the
// coding switches to names by itself. Unknown parents "0", "NA" and "*".
TEST(PedigreeStage, AlphanumericIdentitiesAndUnknownParents) {
  Folder d;
  {
    Stage s(pedigree_job(R"("name": ")" + d.file("names.ped", "A S D\nS NA *\nD 0 NA\n") + "\""));
    expect_trio(s, "S", "D", "A");
    EXPECT_EQ(s.code_of("D"), 1);
    EXPECT_EQ(s.code_of("S"), 2);
    EXPECT_EQ(s.code_of("A"), 3);
    EXPECT_TRUE(s.has("ALPHA qualifier is required for AlphaNumeric pedigree names and is being invoked"));
    EXPECT_TRUE(s.has(R"(give "alpha": true in pedigree_file to read the identities as names)"));
    EXPECT_GE(s.core.fit_job.identity_mode, 5);
  }
  {  // The same with commas, semicolons and a header line that names the parents.
    Stage s(pedigree_job(R"("skip": 1, "name": ")" + d.file("names.txt", "id father mother\nA,S,D\nS;0;0\n") + "\""));
    expect_trio(s, "S", "D", "A");
    EXPECT_TRUE(s.has("pedigree header line: id father mother"));
    EXPECT_TRUE(s.has_containing("generations on fath side range 2 to 2")) << testing::PrintToString(s.messages);
  }
  {  // CSV: an empty field is an unknown parent, an embedded blank part of the name.
    Stage s(pedigree_job(R"("type": "ft_csv", "alpha": 5, "name": ")" +
                         d.file("names.csv", "S 1,,\nD,0,\nA,S 1,D\n") + "\""));
    expect_trio(s, "S_1", "D", "A");
    EXPECT_TRUE(s.has("Embedded blank in Pedigree file changed to _"));
    EXPECT_TRUE(s.has(",, in Pedigree file changed to ,0,"));
  }
}

// A name met after the first few identities stops the reading; the message
// says what to write in the job, and with it the same file reads, its names
// coded.
TEST(PedigreeStage, NamesMetLateSayHowTheJobAsksForNames) {
  Folder d;
  const std::string file = d.file("late.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\nA 3 4\n");
  const std::string hint = R"(give "alpha": true in pedigree_file to read the identities as names)";
  {
    Stage s(pedigree_job(R"("name": ")" + file + "\""));
    const auto at = std::find(s.messages.begin(), s.messages.end(), "invalid INTEGER Identifier:  A");
    ASSERT_NE(at, s.messages.end()) << testing::PrintToString(s.messages);
    ASSERT_NE(at + 1, s.messages.end());
    EXPECT_EQ(*(at + 1), hint);
    EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(), hint), 1);
  }
  {
    Stage s(pedigree_job(R"("alpha": true, "name": ")" + file + "\""));
    EXPECT_FALSE(s.has(hint)) << testing::PrintToString(s.messages);
    EXPECT_NE(s.code_of("A"), 0) << testing::PrintToString(s.messages);
    EXPECT_NE(s.code_of("5"), 0);
  }
}

// Every line of an included file belongs to the pedigree, and reading goes on
// in the main file after it.
TEST(PedigreeStage, IncludedFilesAreReadWhole) {
  Folder d;
  d.file("rest.ped", "12 0 0\n13 11 12\n");
  Stage s(pedigree_job(R"("name": ")" + d.file("main.ped", "11 0 0\n!INCLUDE rest.ped\n") + "\""));
  expect_trio(s, "11", "12", "13");
  d.file("one.ped", "12 0 0\n");
  Stage between(pedigree_job(R"("name": ")" + d.file("between.ped", "11 0 0\nINCLUDE one.ped\n13 11 12\n") + "\""));
  expect_trio(between, "11", "12", "13");
  // A path read from the pedigree file stays in the pedigree file's folder.
  d.file("up.ped", "11 0 0\nINCLUDE ../../../../../../../../etc/hostname\n");
  Stage up(pedigree_job(R"("name": ")" + d.path("up.ped") + "\""));
  EXPECT_TRUE(up.errh.terminate);
  EXPECT_TRUE(up.has_containing("!INCLUDE file ../../../../../../../../etc/hostname is outside the folder of the file "
                                "that names it"))
      << testing::PrintToString(up.messages);
}

// A line the reader cannot take stops it with the file and the physical line
// named (header lines counted); an identity given as its own parent is said as
// such, not as a sorting fault.
TEST(PedigreeStage, FaultyLinesNameTheFileAndLine) {
  Folder d;
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> said;
  };
  const std::string p = d.path("bad.ped");
  const std::vector<Case> cases = {
      {"two fields", "id sire dam\na1 0 0\n\na7 a1\na8 a1 0\n",
       {"issue reading pedigree file at line: a7 a1", "three fields expected. Use * for UNKNOWN parents",
        "at line 4 of pedigree file " + p}},
      {"own male parent", "id sire dam\nb 0 0\na a b\n",
       {"a cannot be its own male parent.", "at line 3 of pedigree file " + p + ": a a b"}},
      {"own female parent", "id sire dam\nb 0 0\na b a\n",
       {"a cannot be its own female parent.", "at line 3 of pedigree file " + p + ": a b a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.file("bad.ped", c.text);
    Stage s(pedigree_job(R"("skip": 1, "name": ")" + p + "\""));
    EXPECT_TRUE(s.errh.terminate);
    for (const std::string& m : c.said) EXPECT_TRUE(s.has(m)) << m << "\n" << testing::PrintToString(s.messages);
    EXPECT_FALSE(s.has("Pedigree not sorted properly, Use !SORT."));
    EXPECT_FALSE(s.has_containing("PEDIGREE ["));
  }
}

// Faults of the file: a parent listed after its progeny, a contradiction, too
// few fields, and a file that does not exist.
TEST(PedigreeStage, FaultyPedigreesStopTheStage) {
  Folder d;
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"out of order", "3 1 2\n1 0 0\n2 0 0\n4 3 0\n1 5 6\n", "pedigree is conflicted or out of order"},
      {"contradiction", "1 0 0\n2 0 0\n5 0 0\n3 1 2\n3 1 5\n",
       "contradicts the parentage previously given, resolve the conflict and rerun"},
      {"too few fields", std::string("1 0 0\n") + [] {
         std::string t;
         for (int i = 0; i < 11; ++i) t += "7 1\n";
         return t;
       }(), "three fields expected. Use * for UNKNOWN parents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage s(pedigree_job(R"("name": ")" + d.file("bad.ped", c.text) + "\""));
    EXPECT_TRUE(s.errh.terminate);
    EXPECT_TRUE(s.has(c.message)) << testing::PrintToString(s.messages);
    EXPECT_FALSE(std::any_of(s.messages.begin(), s.messages.end(),
                             [](const std::string& m) { return m.starts_with("PEDIGREE ["); }));
  }
  Stage missing(pedigree_job(R"("name": ")" + d.path("none.ped") + "\""));
  EXPECT_TRUE(missing.errh.terminate);
  EXPECT_TRUE(missing.has("unable to open file " + d.path("none.ped") + " for reading"));
}

// The keys of "pedigree_file" and the rules the stage applies to them.
TEST(PedigreeStage, SettingsRulesAndErrors) {
  Folder d;
  const std::string p = d.file("trio.ped", "1 0 0\n2 0 0\n3 1 2\n");
  const std::string name = R"("name": ")" + p + "\"";
  struct Case {
    std::string keys;
    bool terminates;
    std::string message;  // a message that must be among the handler's, or a part of one
    bool whole = true;
  } cases[] = {
      {R"("giv": 3, )" + name, true, "expected a value of 0, 1, or 2 for giv, supplied value = 3", false},
      {R"("giv": -1, )" + name, true, "expected a value of 0, 1, or 2 for giv, supplied value = -1", false},
      {R"("type": "ft_xls", )" + name, true, "expected either a text or csv file for the pedigree", false},
      {R"("skip": 0)", true, "name", false},
      {R"("dom": 1, )" + name, true, "method 5 is not available"},
      {R"("dom": 1, "group": 2, )" + name, true, "method 5 is not available"},
      {R"("group": 2, "method": 4, "name": ")" + d.file("groups.ped", "G1 0 0\nG2 0 0\nA G1 G2\nB G1 G2\n") + "\"",
       false, "using an adapted version of Meuwissen & Luo GSE 1992 305-313:"},
      {R"("bee": "NoValueSupplied", )" + name, false, "Bee breeding path coefficent 0.367", false},
      {R"("bee": 0.6, )" + name, false, "Bee breeding path coefficent 0.367", false},
      {R"("fgen": 1.0, "name": ")" + d.file("levels.ped", "1 0 0 0\n2 0 0 0\n3 1 2 1\n") + "\"", false,
       "inbred base lines: Inbreeding coefficent 0.99989998", false},
      // With "fgen" every line carries its level: a missing one is an error,
      // not the first number of the next line or a default.
      {R"("fgen": 0.5, "name": ")" + d.file("short.ped", "1 0 0 2\n2 0 0\n3 1 2 0\n") + "\"", true,
       "issue reading pedigree file at line: 2 0 0"},
      {R"("fgen": 0.5, "name": ")" + d.file("word.ped", "1 0 0 2\n2 0 0 x\n3 1 2 0\n") + "\"", true,
       "a fourth field holding the number of selfing generations is expected with fgen"},
      {R"("self": 0, )" + name, false, "Open pollinated selfing proportion 0"},
      {R"("self": 2, )" + name, false, "Open pollinated selfing proportion 1"},
      {R"("method": 1, )" + name, false, "PEDIGREE [" + p + "] has 3 identities, 6 non zero elements"},
      {R"("method": 4, )" + name, false,
       "using an adapted version of SARGOLZAEI, IWAISAKI & COLLEAU (2005) J. ANIM. BREED. GENET. 122: 325-331"},
      {R"("trim": {"name": "data.txt", "type": "ft_xls"}, )" + name, true,
       "expected either a text or csv file for the trim file", false},
      {R"("name": ")" + d.file("g.giv", "1 1 1\n") + "\"", true, "to be a pedigree file but found a GRM/GIV file instead",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Stage s(pedigree_job(c.keys));
    EXPECT_EQ(s.errh.terminate, c.terminates) << testing::PrintToString(s.messages);
    EXPECT_TRUE(c.whole ? s.has(c.message) : s.has_containing(c.message)) << testing::PrintToString(s.messages);
  }
  {  // "self": 0 keeps the method; the default method is 3, the kernel's.
    Stage s(pedigree_job(R"("self": 0, )" + name));
    EXPECT_TRUE(s.has("using an adapted version of Meuwissen & Luo GSE 1992 305-313:"));
  }
  {  // Groups without an offset: their degrees of freedom are the group count.
    Stage s(pedigree_job(R"("group": 2, "name": ")" + d.path("groups.ped") + "\""));
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    EXPECT_EQ(s.nrm().size2, 2);
    Stage o(pedigree_job(R"("group": 2, "goffset": 0.5, "name": ")" + d.path("groups.ped") + "\""));
    ASSERT_FALSE(o.errh.terminate);
    EXPECT_EQ(o.nrm().size2, 0);
    EXPECT_TRUE(o.has_containing("GRV, the ratio of Groups variance (Vg) to Additive variance (Va) is set at 2"));
  }
  {  // A file that sorting or trimming wrote is read as it is, with a notice;
     // a sorted one even when sorting is asked for.
    const std::string trm = d.file("trio.trm", "1 0 0\n2 0 0\n3 1 2\n");
    Stage s(pedigree_job(R"("name": ")" + trm + "\""));
    EXPECT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    EXPECT_TRUE(s.has("delete " + trm + " if you need the !TRIM/SORT action to be repeated"));
    const std::string srt = d.file("trio.srt", "1 0 0\n2 0 0\n3 1 2\n");
    Stage t(pedigree_job(R"("sort": true, "name": ")" + srt + "\""));
    EXPECT_FALSE(t.errh.terminate) << testing::PrintToString(t.messages);
    EXPECT_TRUE(t.has("delete " + srt + " if you need the !TRIM/SORT action to be repeated"));
    // A sorted file that does not exist stands for its base file.
    Stage b(pedigree_job(R"("name": ")" + d.path("trio.ped.srt") + "\""));
    EXPECT_FALSE(b.errh.terminate) << testing::PrintToString(b.messages);
    EXPECT_TRUE(b.has("PEDIGREE [" + p + "] has 3 identities, 6 non zero elements"));
  }
  {  // "inbred" without "fgen" reads no fourth field.
    Stage s(pedigree_job(R"("inbred": true, "name": ")" + d.file("four.ped", "1 0 0 x\n2 0 0 y\n3 1 2 z\n") + "\""));
    EXPECT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
  }
}

// With output to files: the cache and, on request, the .aif and .giv files.
TEST(PedigreeStage, ResultFiles) {
  Folder d;
  const std::string p = d.file("trio.ped", "11 0 0\n12 0 0\n13 11 12\n");
  const std::string root = d.path("job");
  {
    Stage s(pedigree_job(R"("aif": true, "name": ")" + p + "\""), root);
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    EXPECT_TRUE(std::filesystem::exists(d.path("ainverse.bin")));
    EXPECT_EQ(Folder::read(root + ".aif"),
              "Identity          Inbreeding   Diag_of_Ainverse Parent/NonParent\n"
              "          11   0.0000       1.5000     Parent      \n"
              "          12   0.0000       1.5000     Parent      \n"
              "          13   0.0000       2.0000     NonParent   \n");
    EXPECT_FALSE(std::filesystem::exists(root + "_A.giv"));
  }
  {
    Stage s(pedigree_job(R"("giv": 1, "name": ")" + p + "\""), root);
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    EXPECT_EQ(Folder::read(root + "_A.giv"),
              "  !LDET -0.69314718     !GROUPSDF    0\n"
              "     1     1   1.500000000    \n"
              "     2     1  0.5000000000    \n"
              "     2     2   1.500000000    \n"
              "     3     1  -1.000000000    \n"
              "     3     2  -1.000000000    \n"
              "     3     3   2.000000000    \n");
  }
  {
    Stage s(pedigree_job(R"("giv": 2, "name": ")" + p + "\""), root);
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    EXPECT_EQ(Folder::read(root + "_Q.giv"), "       3       3   2.0000000                   13\n");
    EXPECT_EQ(Folder::read(root + "_Parent.ped"),
              "            11             0             0\n"
              "            12             0             0\n");
  }
}

// An inbred pedigree (selfing, half and full sibs over six generations)
// read from a file: every method stores the inverse of the tabular A, its
// log-determinant and, in the .aif file, the inbreeding diag(A) - 1.
TEST(PedigreeStage, EveryMethodGivesTheTabularInverse) {
  std::mt19937_64 g(5252);
  std::vector<testing_pedigree::Parents> p(8);
  for (int gen = 1; gen <= 6; ++gen) {
    const i64 hi = static_cast<i64>(p.size());
    std::uniform_int_distribution<i64> pick(std::max<i64>(1, hi - 12), hi);
    for (int k = 0; k < 10; ++k) {
      testing_pedigree::Parents q{pick(g), pick(g)};
      if (g() % 10 == 0) q.f = q.m;
      if (g() % 12 == 0) q.m = 0;
      p.push_back(q);
    }
  }
  const i64 n = static_cast<i64>(p.size());
  const testing_dense::Dense a = testing_pedigree::standard_a(p);
  const testing_dense::Dense ainv = testing_pedigree::inverse(a);
  auto id = [](i64 k) { return std::to_string(300 + 3 * k); };
  std::string text;
  for (i64 k = 1; k <= n; ++k) {
    const auto& q = p[std::size_t(k - 1)];
    text += id(k) + " " + (q.m > 0 ? id(q.m) : "0") + " " + (q.f > 0 ? id(q.f) : "0") + "\n";
  }
  Folder d;
  const std::string ped = d.file("inbred.ped", text);
  for (const int method : {1, 3, 4}) {
    SCOPED_TRACE("method " + std::to_string(method));
    Stage s(pedigree_job(R"("aif": true, "method": )" + std::to_string(method) + R"(, "name": ")" + ped + "\""),
            d.path("job"));
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    ASSERT_EQ(s.core.fit_job.pedigree_size, n);
    std::vector<i64> code(static_cast<std::size_t>(n + 1));
    for (i64 k = 1; k <= n; ++k) code[std::size_t(k)] = s.code_of(id(k));
    const auto el = s.elements();
    double worst = 0.0;
    std::size_t nonzero = 0;
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const i64 r = std::max(code[std::size_t(i)], code[std::size_t(j)]);
        const i64 c = std::min(code[std::size_t(i)], code[std::size_t(j)]);
        const auto it = el.find({r, c});
        const double got = it == el.end() ? 0.0 : it->second;
        if (it != el.end()) ++nonzero;
        worst = std::max(worst, std::fabs(got - ainv(i, j)));
      }
    EXPECT_LT(worst, 1e-9);
    EXPECT_EQ(nonzero, el.size());
    EXPECT_NEAR(s.nrm().ldet, testing_dense::cholesky_logdet(a), 1e-9);
    std::istringstream aif(Folder::read(d.path("job") + ".aif"));
    std::string line;
    std::getline(aif, line);
    double fmax = 0.0;
    for (i64 k = 1; k <= n; ++k) {
      std::string identity, flag;
      double f = -1.0, diag = 0.0;
      ASSERT_TRUE(aif >> identity >> f >> diag >> flag);
      const i64 j = std::stoll(identity) == 0 ? 0 : (std::stoll(identity) - 300) / 3;
      ASSERT_GE(j, 1);
      EXPECT_NEAR(f, a(j, j) - 1.0, 1e-4) << identity;
      fmax = std::max(fmax, f);
    }
    EXPECT_GT(fmax, 0.2);
  }
}

// "reduce": the lines marked " !RETAIN" keep their identities; the A-inverse
// left is the inverse of A over the kept identities alone (the Schur
// complement of the full inverse), with its log-determinant, and the
// directory knows only the kept identities. Without a marked line nothing is
// reduced.
TEST(PedigreeStage, ReducedInverseIsTheInverseOfTheKeptRelationships) {
  std::mt19937_64 g(104);
  std::vector<testing_pedigree::Parents> p(6);
  for (int gen = 1; gen <= 4; ++gen) {
    const i64 hi = static_cast<i64>(p.size());
    std::uniform_int_distribution<i64> pick(std::max<i64>(1, hi - 9), hi);
    for (int k = 0; k < 8; ++k) p.push_back({pick(g), g() % 7 == 0 ? 0 : pick(g)});
  }
  const i64 n = static_cast<i64>(p.size());
  std::vector<i64> kept;
  for (i64 k = 1; k <= n; ++k)
    if (g() % 3 == 0 || k == n) kept.push_back(k);
  const i64 m = static_cast<i64>(kept.size());
  const testing_dense::Dense a = testing_pedigree::standard_a(p);
  testing_dense::Dense sub(m);
  for (i64 i = 1; i <= m; ++i)
    for (i64 j = 1; j <= m; ++j) sub(i, j) = a(kept[std::size_t(i - 1)], kept[std::size_t(j - 1)]);
  const testing_dense::Dense want = testing_pedigree::inverse(sub);
  auto id = [](i64 k) { return "i" + std::to_string(k); };
  std::string marked, plain;
  for (i64 k = 1; k <= n; ++k) {
    const auto& q = p[std::size_t(k - 1)];
    const std::string line = id(k) + " " + (q.m > 0 ? id(q.m) : "0") + " " + (q.f > 0 ? id(q.f) : "0");
    const bool keep = std::find(kept.begin(), kept.end(), k) != kept.end();
    marked += line + (keep ? " !RETAIN" : "") + "\n";
    plain += line + "\n";
  }
  Folder d;
  for (const int method : {1, 3, 4}) {
    SCOPED_TRACE("method " + std::to_string(method));
    Stage s(pedigree_job(R"("reduce": true, "method": )" + std::to_string(method) + R"(, "name": ")" +
                         d.file("marked.ped", marked) + "\""));
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    ASSERT_EQ(s.core.fit_job.pedigree_size, m);
    ASSERT_EQ(s.nrm().nrow, m);
    std::vector<i64> code;
    for (const i64 k : kept) {
      code.push_back(s.code_of(id(k)));
      EXPECT_GE(code.back(), 1) << id(k);
    }
    for (i64 k = 1; k <= n; ++k) {
      if (std::find(kept.begin(), kept.end(), k) == kept.end()) {
        EXPECT_EQ(s.code_of(id(k)), 0) << id(k);
      }
    }
    const auto el = s.elements();
    double worst = 0.0;
    for (i64 i = 1; i <= m; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const i64 r = std::max(code[std::size_t(i - 1)], code[std::size_t(j - 1)]);
        const i64 c = std::min(code[std::size_t(i - 1)], code[std::size_t(j - 1)]);
        const auto it = el.find({r, c});
        worst = std::max(worst, std::fabs((it == el.end() ? 0.0 : it->second) - want(i, j)));
      }
    EXPECT_LT(worst, 1e-9);
    EXPECT_NEAR(s.nrm().ldet, testing_dense::cholesky_logdet(sub), 1e-9);
    EXPECT_EQ(s.nrm().name.value_or(""), "NRM");
  }
  Stage none(pedigree_job(R"("reduce": true, "name": ")" + d.file("plain.ped", plain) + "\""));
  ASSERT_FALSE(none.errh.terminate) << testing::PrintToString(none.messages);
  EXPECT_TRUE(none.has("reducing the inverse relationship matrix would result in zero"));
  EXPECT_TRUE(none.has("individuals being used. No reduction will therefore be done"));
  EXPECT_EQ(none.core.fit_job.pedigree_size, n);
  EXPECT_EQ(none.nrm().nrow, n);
}

// A founder trio keeping only the offspring: A(3,3) = 1, so the reduced
// inverse is 1 and the log-determinant grows by ln 1.5 + ln(1.5 - 0.5^2/1.5).
TEST(PedigreeStage, ReducedTrio) {
  Folder d;
  Stage s(pedigree_job(R"("reduce": true, "name": ")" + d.file("trio.ped", "1 0 0\n2 0 0\n3 1 2 !RETAIN\n") + "\""));
  ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
  const auto el = s.elements();
  ASSERT_EQ(el.size(), 1u);
  EXPECT_NEAR(el.at({1, 1}), 1.0, 1e-14);
  EXPECT_NEAR(s.nrm().ldet, std::log(0.5) + std::log(1.5) + std::log(1.5 - 0.25 / 1.5), 1e-14);
  EXPECT_NEAR(s.nrm().ldet, 0.0, 1e-14);
  EXPECT_EQ(s.code_of("3"), 1);
}

// A pedigree with more identities than the directory holds stops with a
// message that names the cap, not as a conflicted pedigree.
TEST(PedigreeStage, DirectoryCapIsNamed) {
  Folder d;
  const std::string p = d.file("seven.ped", "1 0 0\n2 0 0\n3 1 2\n4 1 2\n5 3 4\n6 3 4\n7 5 6\n");
  for (const i64 cap : {i64{5}, i64{7}}) {
    Stage s(pedigree_job(R"("name": ")" + p + "\""));  // for its handler and communication only
    Json_context json;
    Json_tree root = json_parse(json, pedigree_job(R"("name": ")" + p + "\""));
    Pedigree_settings settings;
    Error_handler errh;
    ASSERT_TRUE(aipeda_read_settings(errh, json, json_find_child(root.get(), "pedigree_file"), settings));
    settings.directory_capacity = cap;
    Ainv_mtx entry;
    Pedigree_result r;
    l_aipeda_setup_pedigree_info(errh, s.comm, settings, "", entry, r);
    std::vector<std::string> messages;
    for (i64 i = 1; i <= errh.count; ++i) messages.push_back(errh.message(i).message);
    if (cap == 7) {
      EXPECT_FALSE(errh.terminate) << testing::PrintToString(messages);
      EXPECT_EQ(r.n, 7);
      continue;
    }
    EXPECT_TRUE(errh.terminate);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "the pedigree has more than 5 identities, the most the identifier directory holds for "
                        "identities coded as integers"),
              messages.end())
        << testing::PrintToString(messages);
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "pedigree is conflicted or out of order"), messages.end());
  }
}

// "sort": a pedigree listed offspring first, with parents that have no line
// of their own, a repeated line, a parent whose own line comes later and
// names longer than 16 characters that share their first 16, is written
// parents first into <name>.SRT beside the job's output and read from there:
// its A-inverse is the inverse of the tabular A. The sorted file is never
// replaced: a second job stops and says so.
TEST(PedigreeStage, SortedPedigreeGivesTheTabularInverse) {
  std::mt19937_64 g(121);
  std::vector<testing_pedigree::Parents> p(7);
  for (int gen = 1; gen <= 4; ++gen) {
    const i64 hi = static_cast<i64>(p.size());
    std::uniform_int_distribution<i64> pick(std::max<i64>(1, hi - 8), hi);
    for (int k = 0; k < 7; ++k) p.push_back({pick(g), g() % 6 == 0 ? 0 : pick(g)});
  }
  const i64 n = static_cast<i64>(p.size());
  auto id = [](i64 k) { return "a_rather_long_identity_" + std::to_string(k); };
  std::vector<std::string> lines;
  for (i64 k = 1; k <= n; ++k) {
    const auto& q = p[std::size_t(k - 1)];
    if (q.m == 0 && q.f == 0 && k % 2 == 0) continue;  // some founders only appear as parents
    lines.push_back(id(k) + " " + (q.m > 0 ? id(q.m) : "NA") + " " + (q.f > 0 ? id(q.f) : "*"));
  }
  lines.push_back(lines.back());  // a repeated line
  std::shuffle(lines.begin(), lines.end(), g);
  std::reverse(lines.begin(), lines.end());
  std::string text = "id sire dam\n";
  for (const std::string& l : lines) text += l + "\n";
  Folder d;
  std::filesystem::create_directories(d.path("out"));
  const std::string ped = d.file("shuffled.ped", text);
  const std::string job = pedigree_job(R"("sort": true, "skip": 1, "name": ")" + ped + "\"");
  {
    Stage s(job, d.path("out") + "/job");
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    const std::string sorted = d.path("out") + "/shuffled.ped.SRT";
    EXPECT_TRUE(std::filesystem::exists(sorted));
    EXPECT_FALSE(std::filesystem::exists(d.path("shuffled.ped.SRT")));
    EXPECT_TRUE(s.has_containing("sorted pedigree written to: " + sorted)) << testing::PrintToString(s.messages);
    EXPECT_TRUE(s.has("there were 1 duplicate lines in pedigree")) << testing::PrintToString(s.messages);
    ASSERT_EQ(s.core.fit_job.pedigree_size, n);
    const testing_dense::Dense ainv = testing_pedigree::inverse(testing_pedigree::standard_a(p));
    std::vector<i64> code(static_cast<std::size_t>(n + 1));
    for (i64 k = 1; k <= n; ++k) {
      code[std::size_t(k)] = s.code_of(id(k));
      ASSERT_GE(code[std::size_t(k)], 1) << id(k);
    }
    const auto el = s.elements();
    double worst = 0.0;
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const auto it = el.find({std::max(code[std::size_t(i)], code[std::size_t(j)]),
                                 std::min(code[std::size_t(i)], code[std::size_t(j)])});
        worst = std::max(worst, std::fabs((it == el.end() ? 0.0 : it->second) - ainv(i, j)));
      }
    EXPECT_LT(worst, 1e-9);
    // The header line is copied; every parent comes before its offspring.
    std::istringstream in(Folder::read(sorted));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "id sire dam");
    std::map<std::string, int> seen;
    int row = 0;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string a, b, c;
      w >> a >> b >> c;
      for (const std::string& parent : {b, c}) {
        if (parent != "0") {
          EXPECT_TRUE(seen.count(parent)) << line;
        }
      }
      EXPECT_FALSE(seen.count(a)) << line;
      seen[a] = ++row;
    }
    EXPECT_EQ(row, n);
  }
  {
    Stage again(job, d.path("out") + "/job");
    EXPECT_TRUE(again.errh.terminate);
    EXPECT_TRUE(again.has_containing("exists already and is not replaced")) << testing::PrintToString(again.messages);
  }
}

// A loop in the parents is refused with the chain that shows it.
TEST(PedigreeStage, SortRefusesALoop) {
  Folder d;
  const std::string ped = d.file("loop.ped", "C B 0\nA 0 C\nB A 0\nD 0 0\n");
  Stage s(pedigree_job(R"("sort": true, "name": ")" + ped + "\""), d.path("job"));
  EXPECT_TRUE(s.errh.terminate);
  EXPECT_TRUE(s.has("apparent error in pedigree relationships demonstrated in the following pedigree chain "
                    "(youngest to oldest):"))
      << testing::PrintToString(s.messages);
  EXPECT_TRUE(s.has("failed processing the pedigree file " + ped));
  Stage own(pedigree_job(R"("sort": true, "name": ")" + d.file("own.ped", "A 0 0\nB A B\n") + "\""),
            d.path("own"));
  EXPECT_TRUE(own.errh.terminate);
  EXPECT_TRUE(own.has_containing("an individual cannot be its own parent, faulty pedigree line 2: B A B"));
}

// "xlinkr": the fourth field gives the sex (the first code met names the
// males); besides "NRM" the store gets "X-linked R M", the inverse of the
// sex-linked relationship matrix built by the tabular rules (a male takes
// his X from his dam only, variance 0.5; a female one X from each parent).
TEST(PedigreeStage, SexLinkedInverseIsTheTabularOne) {
  using testing_pedigree::Parents;
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {4, 3}, {0, 3}, {4, 0}, {0, 5}, {4, 8}, {4, 9}, {10, 9}};
  const std::vector<i64> sex = {1, 2, 2, 1, 2, 1, 2, 2, 2, 1, 2};
  const i64 n = static_cast<i64>(p.size());
  auto male = [&](i64 k) { return sex[std::size_t(k - 1)] == 1; };
  const testing_dense::Dense a = testing_pedigree::tabular(
      p, [&](i64 k) { return male(k) ? testing_pedigree::Weights{0.0, 0.5} : testing_pedigree::Weights{1.0, 0.5}; },
      [&](i64 k, const testing_dense::Dense& t) {
        const Parents& q = p[std::size_t(k - 1)];
        if (male(k)) return 0.5;
        return 1.0 + (q.m > 0 && q.f > 0 ? t(q.m, q.f) : 0.0);
      });
  const testing_dense::Dense want = testing_pedigree::inverse(a);
  auto id = [](i64 k) { return "x" + std::to_string(k); };
  std::string text;
  for (i64 k = 1; k <= n; ++k) {
    const Parents& q = p[std::size_t(k - 1)];
    text += id(k) + " " + (q.m > 0 ? id(q.m) : "0") + " " + (q.f > 0 ? id(q.f) : "0") + " " +
            (male(k) ? "Male" : (k % 2 == 0 ? "F" : "Fem")) + "\n";
  }
  Folder d;
  Stage s(pedigree_job(R"("xlinkr": true, "name": ")" + d.file("x.ped", text) + "\""));
  ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
  EXPECT_TRUE(s.has("!XLINK coding: Male represents males (XY)")) << testing::PrintToString(s.messages);
  const Ainv_mtxs& store = s.core.fit_job.known_matrices;
  const Ainv_mtx* x = nullptr;
  for (i64 i = 1; i <= store.m.ubound(); ++i)
    if (store.m(i).name.value_or("") == "X-linked R M") x = &store.m(i);
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->nrow, n);
  // Model terms find it by its class name, at minus its store position.
  const i64 xpos = x - &store.m(1) + 1;
  ASSERT_TRUE(s.core.variance_class_names.allocated());
  EXPECT_EQ(s.core.variance_class_names(-xpos), "X-linked R M");
  double worst = 0.0;
  for (i64 i = 1; i <= n; ++i) {
    const i64 r = s.code_of(id(i));
    ASSERT_GE(r, 1);
    const i64 last = r < n ? x->lainv(r + 1) : x->nnz;
    for (i64 q = x->lainv(r) + 1; q <= last; ++q) {
      const i64 c = x->lainv(n + q);
      i64 j = 1;
      while (j <= n && s.code_of(id(j)) != c) ++j;
      ASSERT_LE(j, n);
      worst = std::max(worst, std::fabs(x->ainv(q) - want(i, j)));
    }
  }
  EXPECT_LT(worst, 1e-12);
  i64 stored = 0;
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j)
      if (std::fabs(want(i, j)) > 1e-12) ++stored;
  // Every non-zero of the inverse is stored (a male's zero weight on his
  // sire leaves explicit zeros, which change nothing).
  i64 nonzero = 0;
  for (i64 q = 1; q <= x->nnz; ++q)
    if (std::fabs(x->ainv(q)) > 1e-12) ++nonzero;
  EXPECT_EQ(nonzero, stored);
  EXPECT_NEAR(x->ldet, testing_dense::cholesky_logdet(a), 1e-12);
  // The additive inverse is unchanged by the sex field.
  EXPECT_EQ(s.nrm().name.value_or(""), "NRM");
  EXPECT_NEAR(s.nrm().ldet, testing_dense::cholesky_logdet(testing_pedigree::standard_a(p)), 1e-12);

  // The result files: the .aif carries the sex-linked inbreeding (a female's
  // diag - 1, a male's 0) and _B.giv the sex-linked inverse's rows.
  Stage f(pedigree_job(R"("xlinkr": true, "aif": true, "giv": 1, "name": ")" + d.path("x.ped") + "\""),
          d.path("job"));
  ASSERT_FALSE(f.errh.terminate) << testing::PrintToString(f.messages);
  std::istringstream aif(Folder::read(d.path("job") + ".aif"));
  std::string line;
  std::getline(aif, line);
  EXPECT_EQ(line, "Identity          Inbreeding   XlinkInBreeding Diag_of_Ainverse  Parent/NonParent");
  const testing_dense::Dense std_a = testing_pedigree::standard_a(p);
  for (i64 k = 1; k <= n; ++k) {
    std::string name, flag;
    double fa = -1.0, fx = -1.0, diag = 0.0;
    ASSERT_TRUE(aif >> name >> fa >> fx >> diag >> flag);
    const i64 j = std::stoll(name.substr(1));
    EXPECT_NEAR(fa, std_a(j, j) - 1.0, 1e-4) << name;
    EXPECT_NEAR(fx, male(j) ? 0.0 : a(j, j) - 1.0, 1e-4) << name;
  }
  std::istringstream giv(Folder::read(d.path("job") + "_B.giv"));
  i64 lines = 0;
  double worst_b = 0.0;
  for (i64 row = 0, col = 0; giv >> row >> col;) {
    double v = 0.0;
    giv >> v;
    ++lines;
    i64 i = 1, j = 1;
    while (i <= n && f.code_of(id(i)) != row) ++i;
    while (j <= n && f.code_of(id(j)) != col) ++j;
    ASSERT_TRUE(i <= n && j <= n);
    worst_b = std::max(worst_b, std::fabs(v - want(i, j)));
  }
  EXPECT_EQ(lines, stored);
  EXPECT_LT(worst_b, 1e-8);
}

// "trim": the identities of the trim file, their parents and ancestors;
// base ancestors with one kept offspring add nothing to the relationships
// and are pruned unless "noprune"; "keep" cuts the generations. The written
// .TRM file tags the trim file's identities " !RETAIN" and the ancestors
// " !REMOVE"; with "reduce" the inverse left is that of the data animals'
// relationships in the whole pedigree.
TEST(PedigreeStage, TrimmedPedigreeKeepsWhatCarriesTheRelationships) {
  // Founders GG1, GG2, G2, G3, G4, X1, B1, U1, U2.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> ped = {
      {"D1", {"P1", "P2"}}, {"D2", {"P1", "P2"}}, {"D3", {"P1", "X1"}}, {"D4", {"B1", "P2"}},
      {"P1", {"G1", "G2"}}, {"P2", {"G3", "G4"}}, {"G1", {"GG1", "GG2"}}, {"U3", {"U1", "U2"}}};
  std::string text;
  for (const auto& [id, par] : ped) text += id + " " + par.first + " " + par.second + "\n";
  Folder d;
  const std::string file = d.file("trim.ped", text);
  const std::string data = d.file("data.csv", "y,animal\n1.5,D1\n2,D2\n3,D3\n4,D4\n5,D1\n");
  struct Written {
    std::string sire, dam, tag;
  };
  auto run = [&](const std::string& trim_keys, const std::string& more, const std::string& root) {
    std::filesystem::create_directories(d.path(root));
    Stage s(pedigree_job(R"("trim": {"name": ")" + data + R"(", "skip": 1, "field": 2)" + trim_keys + "}, " + more +
                         R"("name": ")" + file + "\""),
            d.path(root) + "/job");
    std::map<std::string, Written> w;
    std::istringstream in(Folder::read(d.path(root) + "/trim.ped.TRM"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string id;
      Written x;
      f >> id >> x.sire >> x.dam >> x.tag;
      w[id] = x;
    }
    return std::make_pair(std::move(s.messages), w);
  };
  {
    const auto [messages, w] = run("", "", "plain");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "4 identities have data records; 5 records checked"),
              messages.end())
        << testing::PrintToString(messages);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "but not 8 base ancestors with only one offspring"),
              messages.end())
        << testing::PrintToString(messages);
    ASSERT_EQ(w.size(), 6u);
    for (const char* id : {"D1", "D2", "D3", "D4"}) EXPECT_EQ(w.at(id).tag, "!RETAIN") << id;
    EXPECT_EQ(w.at("D3").dam, "0");
    EXPECT_EQ(w.at("D4").sire, "0");
    for (const char* id : {"P1", "P2"}) {
      EXPECT_EQ(w.at(id).sire, "0") << id;
      EXPECT_EQ(w.at(id).dam, "0") << id;
      EXPECT_EQ(w.at(id).tag, "!REMOVE") << id;
    }
  }
  {
    const auto [messages, w] = run(R"(, "noprune": true)", "", "noprune");
    EXPECT_EQ(w.size(), 14u);  // all but the unrelated U1, U2, U3
    EXPECT_EQ(w.count("U3"), 0u);
    EXPECT_EQ(w.at("G1").sire, "GG1");
    EXPECT_EQ(w.at("GG1").tag, "!REMOVE");
  }
  {
    const auto [messages, w] = run(R"(, "keep": 1, "noprune": true)", "", "keep1");
    EXPECT_EQ(w.size(), 8u);  // the data animals and their parents
    EXPECT_EQ(w.at("P1").sire, "0");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "use  !KEEP g  to set the number (2+) of generations (inclusive), Set g>2 if fitting "
                        "maternal effects, more if inbreeding is present"),
              messages.end());
  }
  {
    // Trimmed and reduced: the inverse of A over D1..D4 from the whole pedigree.
    std::vector<std::string> names;
    std::map<std::string, i64> code;
    auto intern = [&](const std::string& x) {
      if (x == "0" || code.count(x)) return;
      names.push_back(x);
      code[x] = static_cast<i64>(names.size());
    };
    // Parents first: founders, then the pedigree lines in reverse (they are listed offspring first).
    for (const char* f : {"GG1", "GG2", "G2", "G3", "G4", "X1", "B1", "U1", "U2"}) intern(f);
    for (auto it = ped.rbegin(); it != ped.rend(); ++it) intern(it->first);
    std::vector<testing_pedigree::Parents> p(names.size());
    for (const auto& [id, par] : ped) p[std::size_t(code[id] - 1)] = {code[par.first], code[par.second]};
    const testing_dense::Dense a = testing_pedigree::standard_a(p);
    testing_dense::Dense sub(4);
    const std::vector<std::string> data_animals = {"D1", "D2", "D3", "D4"};
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= 4; ++j)
        sub(i, j) = a(code[data_animals[std::size_t(i - 1)]], code[data_animals[std::size_t(j - 1)]]);
    const testing_dense::Dense want = testing_pedigree::inverse(sub);
    std::filesystem::create_directories(d.path("reduced"));
    Stage s(pedigree_job(R"("trim": {"name": ")" + data + R"(", "skip": 1, "field": 2}, "reduce": true, "name": ")" +
                         file + "\""),
            d.path("reduced") + "/job");
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    ASSERT_EQ(s.core.fit_job.pedigree_size, 4);
    const auto el = s.elements();
    double worst = 0.0;
    for (i64 i = 1; i <= 4; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const i64 r = s.code_of(data_animals[std::size_t(i - 1)]), c = s.code_of(data_animals[std::size_t(j - 1)]);
        const auto it = el.find({std::max(r, c), std::min(r, c)});
        worst = std::max(worst, std::fabs((it == el.end() ? 0.0 : it->second) - want(i, j)));
      }
    EXPECT_LT(worst, 1e-12);
  }
}

// Method 5 ("dom", test mode only): the A-inverse as the other methods, and
// the dominance matrices built here from the tabular A: mode 1 the
// dominance relationship D(i,j) = (1 - F_i)(1 - F_j)(a_ss' a_tt' + a_st' a_ts') / 4
// with diagonal 1 - F_i, inverted; mode 4 the between-family matrix over
// full-sib families, the within-family inverse variances and the inbreeding
// diagonals 1/(F(1 - F)) and 1/F^2.
TEST(PedigreeStage, DominanceMatricesMatchTheTabularRules) {
  using testing_pedigree::Parents;
  const std::vector<Parents> p = {{0, 0}, {0, 0}, {0, 0}, {1, 2}, {1, 2}, {1, 3}, {4, 4},
                                  {4, 6}, {5, 6}, {5, 6}, {7, 9}, {8, 10}, {0, 3}};
  const i64 n = static_cast<i64>(p.size());
  const testing_dense::Dense a = testing_pedigree::standard_a(p);
  auto F = [&](i64 i) { return a(i, i) - 1.0; };
  auto rel = [&](i64 x, i64 y) { return x > 0 && y > 0 ? a(x, y) : 0.0; };
  auto both = [&](i64 x, i64 y) {
    const Parents &u = p[std::size_t(x - 1)], &v = p[std::size_t(y - 1)];
    return rel(u.m, v.m) * rel(u.f, v.f) + rel(u.m, v.f) * rel(u.f, v.m);
  };
  std::string text;
  for (i64 k = 1; k <= n; ++k) {
    const Parents& q = p[std::size_t(k - 1)];
    text += std::to_string(k) + " " + std::to_string(q.m) + " " + std::to_string(q.f) + "\n";
  }
  Folder d;
  const std::string file = d.file("dom.ped", text);
  auto entry = [](const Stage& s, const std::string& name) -> const Ainv_mtx* {
    const Ainv_mtxs& st = s.core.fit_job.known_matrices;
    for (i64 i = 1; i <= st.m.ubound(); ++i)
      if (st.m(i).name.value_or("") == name) return &st.m(i);
    return nullptr;
  };
  auto expect_dense = [&](const Ainv_mtx* e, const testing_dense::Dense& m) {
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->storage_type, storage_dense);
    ASSERT_EQ(e->nrow, m.n);
    const testing_dense::Dense inv = testing_pedigree::inverse(m);
    double worst = 0.0;
    for (i64 i = 1; i <= m.n; ++i)
      for (i64 j = 1; j <= i; ++j) worst = std::max(worst, std::fabs(e->ainv(i * (i - 1) / 2 + j) - inv(i, j)));
    EXPECT_LT(worst, 1e-9);
    EXPECT_NEAR(e->ldet, testing_dense::cholesky_logdet(m), 1e-10);
  };
  {
    Stage s(pedigree_job(R"("dom": 1, "name": ")" + file + "\""), "", true);
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    EXPECT_TRUE(s.has("using an adapted version of Additive plus Dominance Method"));
    const auto el = s.elements();
    const testing_dense::Dense ainv = testing_pedigree::inverse(a);
    double worst = 0.0;
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const auto it = el.find({i, j});
        worst = std::max(worst, std::fabs((it == el.end() ? 0.0 : it->second) - ainv(i, j)));
      }
    EXPECT_LT(worst, 1e-12);
    EXPECT_NEAR(s.nrm().ldet, testing_dense::cholesky_logdet(a), 1e-12);
    testing_dense::Dense dom(n);
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= n; ++j)
        dom(i, j) = i == j ? 1.0 - F(i) : 0.25 * (1.0 - F(i)) * (1.0 - F(j)) * both(i, j);
    expect_dense(entry(s, "Dominance"), dom);
  }
  {
    Stage s(pedigree_job(R"("dom": 4, "name": ")" + file + "\""), "", true);
    ASSERT_FALSE(s.errh.terminate) << testing::PrintToString(s.messages);
    // Families: each pair of different known parents, in order of appearance.
    std::vector<i64> first;
    std::vector<i64> family(static_cast<std::size_t>(n + 1), 0);
    for (i64 i = 1; i <= n; ++i) {
      const Parents& q = p[std::size_t(i - 1)];
      if (q.m == 0 || q.f == 0 || q.m == q.f) continue;
      i64 f = 0;
      for (std::size_t j = 0; j < first.size(); ++j) {
        const Parents& r = p[std::size_t(first[j] - 1)];
        if (std::min(r.m, r.f) == std::min(q.m, q.f) && std::max(r.m, r.f) == std::max(q.m, q.f)) f = i64(j) + 1;
      }
      if (f == 0) {
        first.push_back(i);
        f = static_cast<i64>(first.size());
      }
      family[std::size_t(i)] = f;
    }
    const i64 nf = static_cast<i64>(first.size());
    ASSERT_EQ(nf, 6);
    testing_dense::Dense b(nf);
    for (i64 f = 1; f <= nf; ++f)
      for (i64 g = 1; g <= nf; ++g) {
        const i64 x = first[std::size_t(f - 1)], y = first[std::size_t(g - 1)];
        const Parents &u = p[std::size_t(x - 1)], &v = p[std::size_t(y - 1)];
        b(f, g) = 0.25 * (1.0 - 0.5 * a(u.m, u.f)) * (1.0 - 0.5 * a(v.m, v.f)) * both(x, y);
      }
    expect_dense(entry(s, "BetFamInv "), b);
    const Ainv_mtx* w = entry(s, "DomWIfam");
    const Ainv_mtx* di = entry(s, "Genetic_Di");
    const Ainv_mtx* e = entry(s, "Genetic_E");
    ASSERT_TRUE(w != nullptr && di != nullptr && e != nullptr);
    EXPECT_EQ(di->size2, 1);
    i64 inbred = 0;
    for (i64 i = 1; i <= n; ++i) {
      const i64 f = family[std::size_t(i)];
      EXPECT_NEAR(w->ainv(i), 1.0 / ((1.0 - F(i)) - (f > 0 ? b(f, f) : 0.0)), 1e-12) << i;
      const bool is_inbred = F(i) > 1e-10;
      inbred += is_inbred;
      EXPECT_NEAR(di->ainv(i), is_inbred ? 1.0 / (F(i) * (1.0 - F(i))) : 0.0, 1e-9) << i;
      EXPECT_NEAR(e->ainv(i), is_inbred ? 1.0 / (F(i) * F(i)) : 0.0, 1e-9) << i;
    }
    EXPECT_GE(inbred, 3);
  }
}

// ---- a whole animal-model fit ----

struct Animal {
  std::string id;
  int sire = 0, dam = 0;  // indexes into the animal list, 0 unknown (1-based)
};

// Four generations: 10 founders, then 15 animals a generation whose parents
// come from the generation before (some unknown, written "0" or "NA").
std::vector<Animal> simulated_pedigree(std::mt19937_64& g) {
  std::vector<Animal> a;
  auto id = [](int k) { return std::to_string(5003 + 7 * k); };
  for (int k = 1; k <= 10; ++k) a.push_back({id(k), 0, 0});
  int first = 1, last = 10;
  for (int gen = 1; gen <= 3; ++gen) {
    const int next_first = static_cast<int>(a.size()) + 1;
    std::uniform_int_distribution<int> pick(first, last);
    for (int k = 0; k < 15; ++k) {
      Animal x{id(static_cast<int>(a.size()) + 1), pick(g), pick(g)};
      if (x.sire == x.dam) x.dam = 0;
      if (g() % 9 == 0) x.sire = 0;
      a.push_back(x);
    }
    first = next_first;
    last = static_cast<int>(a.size());
  }
  return a;
}

Mat tabular_a(const std::vector<Animal>& a) {
  const i64 n = static_cast<i64>(a.size());
  Mat A(n, n);
  for (i64 k = 1; k <= n; ++k) {
    const Animal& x = a[static_cast<std::size_t>(k - 1)];
    for (i64 j = 1; j < k; ++j) {
      double v = 0.0;
      if (x.sire > 0) v += 0.5 * A(x.sire, j);
      if (x.dam > 0) v += 0.5 * A(x.dam, j);
      A(k, j) = A(j, k) = v;
    }
    A(k, k) = 1.0 + (x.sire > 0 && x.dam > 0 ? 0.5 * A(x.sire, x.dam) : 0.0);
  }
  return A;
}

// Simulated animal-model data: the pedigree above, 2 records per animal
// (1 per founder) with y = 10 + a + e, var(a) = 0.8 A, var(e) = 1.
struct Animal_data {
  std::vector<Animal> animals;
  Mat A;
  std::vector<double> y;
  std::vector<i64> index;  // the record's animal, 1-based in the list
};

Animal_data simulated_animal_data() {
  std::mt19937_64 g(20261217);
  Animal_data d;
  d.animals = simulated_pedigree(g);
  const i64 na = static_cast<i64>(d.animals.size());
  d.A = tabular_a(d.animals);
  // Breeding values with covariance 0.8 A through the Cholesky factor of A.
  Mat L(na, na);
  for (i64 j = 1; j <= na; ++j) {
    double s = d.A(j, j);
    for (i64 k = 1; k < j; ++k) s -= L(j, k) * L(j, k);
    L(j, j) = std::sqrt(s);
    for (i64 i = j + 1; i <= na; ++i) {
      double t = d.A(i, j);
      for (i64 k = 1; k < j; ++k) t -= L(i, k) * L(j, k);
      L(i, j) = t / L(j, j);
    }
  }
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> w(static_cast<std::size_t>(na)), u(static_cast<std::size_t>(na), 0.0);
  for (double& v : w) v = z(g);
  for (i64 i = 1; i <= na; ++i)
    for (i64 k = 1; k <= i; ++k) u[std::size_t(i - 1)] += std::sqrt(0.8) * L(i, k) * w[std::size_t(k - 1)];
  for (int rep = 0; rep < 2; ++rep)
    for (i64 k = 1; k <= na; ++k) {
      if (k <= 10 && rep == 1) continue;  // founders have one record
      d.index.push_back(k);
      d.y.push_back(10.0 + u[std::size_t(k - 1)] + z(g));
    }
  return d;
}

// The pedigree file: a header, the animals in an order where parents come
// first, unknown parents written "0" or "NA"; names get a prefix.
std::string pedigree_text(const std::vector<Animal>& animals, const std::string& prefix) {
  std::mt19937_64 g(7);
  std::string text = "animal sire dam\n";
  for (const Animal& x : animals) {
    const auto parent = [&](int k) {
      return k > 0 ? prefix + animals[static_cast<std::size_t>(k - 1)].id : std::string(g() % 2 == 0 ? "NA" : "0");
    };
    text += prefix + x.id + " " + parent(x.sire) + " " + parent(x.dam) + "\n";
  }
  return text;
}

struct Animal_fit {
  std::unique_ptr<Tvq_object> obj;
  std::vector<double> records;  // a host dataset's values, which the object reads in place
  std::vector<std::string> messages;
  double sa = 0.0, s2 = 0.0, loglik = 0.0;
};

// The job on an object that may hold a host dataset; the fitted animal
// variance (its parameter is a ratio to the residual variance), the residual
// variance and the REML log-likelihood.
void run_animal_fit(Animal_fit& f, const std::string& job) {
  Error_handler errh;
  tvq_process(errh, *f.obj, job);
  for (i64 i = 1; i <= errh.count; ++i) f.messages.push_back(errh.message(i).message);
  const Core_data& c = f.obj->core_data;
  if (c.fit_job.final_message != "LogL Converged") return;
  const Variance_structure_tables& vs = c.vstructs;
  f.s2 = c.fit_state.sigma2;
  for (i64 t = 1; t <= c.terms.nfactp; ++t) {
    const std::string term(without_trailing_blanks(c.factors.facnam.a(c.terms.neword(t))));
    if (term != "animal") continue;
    const i64 code = vs.tyfact(t);
    f.sa = vs.gammas(code > tyfact_structure_unit ? vs.struc(struc_first, code % tyfact_structure_unit) : code) * f.s2;
  }
  const i64 id = otst_find_scalar(f.obj->output_store, sn_loglik);
  if (id != 0) f.loglik = f.obj->output_store.scalar(id).rval;
}

// The dense engine's maximum for the data, started near the fit's values.
struct Dense_fit {
  std::vector<double> best;
  double loglik = 0.0;
};

Dense_fit dense_animal_maximum(const Animal_data& d, double sa, double s2) {
  const i64 n = static_cast<i64>(d.y.size()), na = static_cast<i64>(d.animals.size());
  Mat Z(n, na);
  for (i64 i = 1; i <= n; ++i) Z(i, d.index[std::size_t(i - 1)]) = 1.0;
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = d.y;
    m.X = Mat(n, 1);
    for (i64 i = 1; i <= n; ++i) m.X(i, 1) = 1.0;
    m.random.push_back({.Z = Z, .G = th[0] * d.A, .dG = {d.A}});
    m.R = th[1] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  Dense_fit r;
  r.best = test::reml_maximum(build, {0.9 * sa, 1.1 * s2},
                              [](const std::vector<double>& t) { return t[0] > 0.0 && t[1] > 0.0; });
  r.loglik = test::reml_evaluate(build(r.best)).loglik;
  return r;
}

const char* const animal_model_options = R"j("options": {"extra": 4})j";

// A fresh object holding the records `y` of the animals d.index, by their
// integer identities, as the host dataset "sim"; false when the object or
// the dataset could not be set up.
bool hold_host_records(Animal_fit& f, const Animal_data& d, const std::vector<double>& y) {
  const int n = static_cast<int>(y.size());
  std::vector<double>& matrix = f.records;
  matrix = y;
  for (const i64 k : d.index) matrix.push_back(std::stod(d.animals[std::size_t(k - 1)].id));
  Error_handler setup;
  allocate_tvq_object(setup, f.obj);
  udst_add(f.obj->core_data.datasets, setup,
           R"({"dataset": {"name": "sim", "storage_order": "so_column_major", "number_of_observations": )" +
               std::to_string(n) +
               R"(, "variables": [{"name": "y"}, {"name": "animal", "field_type": "vt_integer_factor", )"
               R"("is_pedigree_factor": true}]}})",
           matrix.data(), n, 2);
  EXPECT_EQ(setup.count, 0);
  return setup.count == 0;
}

// The animal model job on the host records, its identities coded through
// the directory, with these members of "pedigree_file".
std::string host_records_job(const std::string& pedigree_keys) {
  return R"j({"model": {"response": "y", "fixed": "mu", "random": "animal"}, "data_file": {"recode": 1},)j"
         R"( "pedigree_file": {)" + pedigree_keys + "}, " + animal_model_options + "}";
}

// The whole fit through the model-fit object's process call, the records
// handed over as a host dataset with integer identities coded through the
// directory ("recode"): the components and the REML log-likelihood are those
// of the dense engine's maximum with G = s_a A, A built from the pedigree in
// the test. The job asks for a few iterations past convergence ("extra"), as
// a user wanting tight estimates would.
TEST(PedigreeStage, AnimalModelFitMatchesTheDenseReference) {
  const Animal_data d = simulated_animal_data();
  const i64 na = static_cast<i64>(d.animals.size());
  Folder folder;
  const std::string ped = folder.file("sim.ped", pedigree_text(d.animals, ""));
  Animal_fit f;
  ASSERT_TRUE(hold_host_records(f, d, d.y));
  run_animal_fit(f, host_records_job(R"("name": ")" + ped + R"(", "skip": 1)"));
  const Core_data& c = f.obj->core_data;
  ASSERT_EQ(c.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages);
  EXPECT_EQ(c.fit_job.pedigree_size, na);
  EXPECT_TRUE(std::find(f.messages.begin(), f.messages.end(),
                        "PEDIGREE [" + ped + "] has " + std::to_string(na) + " identities, " +
                            std::to_string(c.fit_job.known_matrices.m(c.fit_job.ainv_id2_position).nnz) +
                            " non zero elements") != f.messages.end())
      << testing::PrintToString(f.messages);
  ASSERT_GT(f.sa, 0.0);
  const Dense_fit ref = dense_animal_maximum(d, f.sa, f.s2);
  EXPECT_NEAR(f.sa, ref.best[0], 1e-4 * ref.best[0]);
  EXPECT_NEAR(f.s2, ref.best[1], 1e-4 * ref.best[1]);
  EXPECT_NEAR(f.loglik, ref.loglik, 1e-6);
}

// The same fit with the A-inverse of the old method (1) and of the
// parent-column method (4), and with "reduce" keeping exactly the animals
// with records (all of them here, marked "!RETAIN"): the REML
// log-likelihood at the fitted values is the dense engine's with A built
// from the pedigree, and its gradient vanishes there.
TEST(PedigreeStage, AnimalModelFitWithEveryMethodIsTheDenseMaximum) {
  const Animal_data d = simulated_animal_data();
  const i64 na = static_cast<i64>(d.animals.size());
  Folder folder;
  const std::string text = pedigree_text(d.animals, "");
  std::string marked;
  for (std::size_t b = 0, e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
    marked += text.substr(b, e - b) + (b == 0 ? "" : " !RETAIN") + "\n";
  const std::string ped = folder.file("sim.ped", text), retained = folder.file("kept.ped", marked);
  const int n = static_cast<int>(d.y.size());
  const Mat Z = [&] {
    Mat z(n, na);
    for (i64 i = 1; i <= n; ++i) z(i, d.index[std::size_t(i - 1)]) = 1.0;
    return z;
  }();
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = d.y;
    m.X = Mat(n, 1);
    for (i64 i = 1; i <= n; ++i) m.X(i, 1) = 1.0;
    m.random.push_back({.Z = Z, .G = th[0] * d.A, .dG = {d.A}});
    m.R = th[1] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  struct Case {
    std::string keys;
  } cases[] = {{R"("method": 1, "name": ")" + ped + "\""},
               {R"("method": 4, "name": ")" + ped + "\""},
               {R"("reduce": true, "name": ")" + retained + "\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Animal_fit f;
    ASSERT_TRUE(hold_host_records(f, d, d.y));
    run_animal_fit(f, host_records_job(R"("skip": 1, )" + c.keys));
    ASSERT_EQ(f.obj->core_data.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages);
    EXPECT_EQ(f.obj->core_data.fit_job.pedigree_size, na);
    ASSERT_GT(f.sa, 0.0);
    EXPECT_NEAR(f.loglik, test::reml_evaluate(build({f.sa, f.s2})).loglik, 1e-6);
    const std::vector<double> grad = test::reml_loglik_gradient_fd(build, {f.sa, f.s2});
    EXPECT_NEAR(grad[0], 0.0, 1e-3);
    EXPECT_NEAR(grad[1], 0.0, 1e-3);
  }
}

// The same data with alphanumeric identities, the records read from a CSV
// file whose identity column is looked up in the pedigree's directory: the
// same maximum. An identity missing from the pedigree stops the job.
TEST(PedigreeStage, AnimalModelFitWithNamedIdentitiesFromADataFile) {
  const Animal_data d = simulated_animal_data();
  Folder folder;
  const std::string ped = folder.file("names.ped", pedigree_text(d.animals, "An"));
  std::string csv = "y,animal\n";
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    char v[40];
    std::snprintf(v, sizeof v, "%.17g", d.y[i]);
    csv += std::string(v) + ",An" + d.animals[std::size_t(d.index[i] - 1)].id + "\n";
  }
  const std::string data = folder.file("names.csv", csv);
  const std::string dataset =
      R"("dataset": {"name": "sim", "variables": [{"name": "y"}, {"name": "animal", "field_type": "vt_string_factor",)"
      R"( "is_pedigree_factor": true}]})";
  const auto job = [&](const std::string& file) {
    return "{" + dataset + R"j(, "model": {"response": "y", "fixed": "mu", "random": "animal"}, "data_file": {"name": ")j" +
           file + R"(", "skip": 1}, "pedigree_file": {"name": ")" + ped + R"(", "skip": 1}, )" +
           animal_model_options + "}";
  };
  Animal_fit f;
  Error_handler setup;
  allocate_tvq_object(setup, f.obj);
  run_animal_fit(f, job(data));
  ASSERT_EQ(f.obj->core_data.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages);
  EXPECT_GE(f.obj->core_data.fit_job.identity_mode, 5);
  const Dense_fit ref = dense_animal_maximum(d, f.sa, f.s2);
  EXPECT_NEAR(f.sa, ref.best[0], 1e-4 * ref.best[0]);
  EXPECT_NEAR(f.s2, ref.best[1], 1e-4 * ref.best[1]);
  EXPECT_NEAR(f.loglik, ref.loglik, 1e-6);

  Animal_fit bad;
  allocate_tvq_object(setup, bad.obj);
  run_animal_fit(bad, job(folder.file("bad.csv", "y,animal\n1.5,An5010\n2.5,Stranger\n")));
  EXPECT_NE(bad.obj->core_data.fit_job.final_message, "LogL Converged");
  EXPECT_TRUE(std::find(bad.messages.begin(), bad.messages.end(), "Stranger was not present in the pedigree") !=
              bad.messages.end())
      << testing::PrintToString(bad.messages);
}

// Two genetic groups held fixed in the A-inverse: the unknown sires of the
// pedigree above belong to group 1, the unknown dams to group 2. The fit is
// the REML maximum of the model with the groups as fixed effects (Z Q g,
// Q the animals' expected group shares) and var(a) = s_a A over the animals.
TEST(PedigreeStage, GeneticGroupsHeldFixedMatchTheDenseReferenceWithGroupEffects) {
  const Animal_data d = simulated_animal_data();
  const i64 na = static_cast<i64>(d.animals.size());
  // Q: a group's own row is its unit vector; an animal averages its parents'.
  Mat Q(na, 2);
  for (i64 k = 1; k <= na; ++k) {
    const Animal& x = d.animals[static_cast<std::size_t>(k - 1)];
    for (i64 g = 1; g <= 2; ++g) {
      const int parent = g == 1 ? x.sire : x.dam;
      Q(k, g) += 0.5 * (parent > 0 ? 0.0 : 1.0);
      if (x.sire > 0) Q(k, g) += 0.5 * Q(x.sire, g);
      if (x.dam > 0) Q(k, g) += 0.5 * Q(x.dam, g);
    }
  }
  // The data with a group difference of 1.5 added.
  std::vector<double> y = d.y;
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += 1.5 * Q(d.index[i], 2);
  std::string text = "animal sire dam\n1 0 0\n2 0 0\n";
  for (const Animal& x : d.animals)
    text += x.id + " " + (x.sire > 0 ? d.animals[std::size_t(x.sire - 1)].id : std::string("1")) + " " +
            (x.dam > 0 ? d.animals[std::size_t(x.dam - 1)].id : std::string("2")) + "\n";
  Folder folder;
  const std::string ped = folder.file("groups.ped", text);
  const int n = static_cast<int>(y.size());
  Animal_fit f;
  ASSERT_TRUE(hold_host_records(f, d, y));
  run_animal_fit(f, host_records_job(R"("name": ")" + ped + R"(", "skip": 1, "group": 2)"));
  ASSERT_EQ(f.obj->core_data.fit_job.final_message, "LogL Converged") << testing::PrintToString(f.messages);
  ASSERT_GT(f.sa, 0.0);

  const Mat Z = [&] {
    Mat z(n, na);
    for (i64 i = 1; i <= n; ++i) z(i, d.index[std::size_t(i - 1)]) = 1.0;
    return z;
  }();
  const Mat ZQ = Z * Q;
  const auto build = [&](const std::vector<double>& th) {
    test::Reml_model m;
    m.y = y;
    // The mean and group 2 (group 1 is the mean's alias).
    m.X = Mat(n, 2);
    for (i64 i = 1; i <= n; ++i) {
      m.X(i, 1) = 1.0;
      m.X(i, 2) = ZQ(i, 2);
    }
    m.random.push_back({.Z = Z, .G = th[0] * d.A, .dG = {d.A}});
    m.R = th[1] * Mat::identity(n);
    m.dR = {Mat::identity(n)};
    return m;
  };
  const auto inside = [](const std::vector<double>& t) { return t[0] > 0.0 && t[1] > 0.0; };
  const std::vector<double> best = test::reml_maximum(build, {0.9 * f.sa, 1.1 * f.s2}, inside);
  EXPECT_NEAR(f.sa, best[0], 1e-4 * best[0]);
  EXPECT_NEAR(f.s2, best[1], 1e-4 * best[1]);
  const std::vector<double> grad = test::reml_loglik_gradient_fd(build, {f.sa, f.s2});
  EXPECT_NEAR(grad[0], 0.0, 1e-3);
  EXPECT_NEAR(grad[1], 0.0, 1e-3);
}

}  // namespace
}  // namespace tarvex
