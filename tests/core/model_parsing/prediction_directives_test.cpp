// "!PVAL" lines and tpredict lines: the points a covariate is stored with
// (in-line lists and files of columns), the selection-index vector of a
// tpredict line, and the messages of lines that cannot be used.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../model_parsing/model_parse_test_support.hpp"
#include "model_parsing/qualifier_scanners.hpp"
#include "model_parsing/prediction_directives.hpp"

namespace tarvex {
namespace {

// y, x, z covariates; A (2 levels) and B (3 levels) factors; A.B their
// interaction (factor 6).
struct Tables {
  Factor_tables t = test::data_variables({{"y", 0}, {"x", 0}, {"z", 0}, {"A", 2}, {"B", 3}});
  Ainv_mtxs known;
  Error_handler errh;
  Communication comm = test::host_flavour();
  Tables() {
    // The factor arrays have to be enlarged to six entries before nfact and the sixth row are
    // written. The name is then padded with blanks to the table width, as the table holds
    // fixed-width names.
    reallocate_factor_information(errh, 6, t);
    t.nfact = 6;
    std::string name = "A.B";
    name.resize(static_cast<std::size_t>(t.facnam.width), ' ');
    t.facnam.a.set(6, name);
    // Zero levels together with a level product of 2*3 = 6 describe a term that has no data of its
    // own. The cases using A.B as an unusable name depend on this.
    t.nlev(6) = 0;
    t.flevel(6) = 6;
    t.inter(inter_left, 6) = 4;
    t.inter(inter_right, 6) = 5;
    t.inter(inter_left_levels, 6) = 2;
    t.inter(inter_right_levels, 6) = 3;
  }
  // Works on its own padded copy of the line. failed starts at -1, so a result of 0 or 1 must have
  // been set by rdpval, and last_line keeps the line as rdpval left it, to show what was blanked.
  std::int32_t pval(std::string line) {
    auto len = static_cast<std::int64_t>(line.size());
    temporarily_pad_this_line(line, len);
    std::int32_t failed = -1;
    rdpval(errh, comm, line, len, t, known, failed);
    last_line = line;
    return failed;
  }
  // Follows the links from covariate f to its stored values: one column of its interaction row
  // gives the slot in known, another the number of points. Call it for a covariate that has been
  // given points, since the slot is 0 otherwise.
  std::vector<double> points(std::int64_t f) const {
    std::vector<double> out;
    const Ainv_mtx& m = known.m(t.inter(inter_known_position, f));
    for (std::int64_t i = 1; i <= t.inter(inter_argument, f); ++i) out.push_back(m.ainv(i));
    return out;
  }
  bool said(const std::string& part) const {
    const std::vector<std::string> m = test::texts(errh);
    return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  std::string last_line;
};

// Searched for as a literal substring, so spelling and spacing must agree with the emitted message
// character for character.
constexpr std::string_view k_points_warning =
    "\"!PVAL X k-points\" is intended to specify k (max 1000) valuesat which the covariate X is to be predicted";

TEST(Rdpval, InLinePointsAreStoredForTheCovariate) {
  struct Case {
    std::string line;
    std::vector<double> points;
  };
  // In the second case the two values before the colon set the step: 15 - 10 = 5, so the list goes
  // on with 20 and 25 up to 30.
  const std::vector<Case> cases = {
      {"!PVAL x 10 20 30", {10, 20, 30}},
      {"!PVAL x 10 15 : 30", {10, 15, 20, 25, 30}},
      {"!pval x 2.5 -1", {2.5, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new set of tables for each case is needed, because a covariate that already has points
    // refuses a second line.
    Tables j;
    EXPECT_EQ(j.pval(c.line), 0);
    ASSERT_FALSE(j.errh.terminate) << test::texts(j.errh).front();
    EXPECT_FALSE(j.said("k-points"));
    ASSERT_EQ(j.t.inter(inter_argument, 2), static_cast<std::int64_t>(c.points.size()));
    // Slots count from 1, and 0 stands for a covariate without points.
    const std::int64_t slot = j.t.inter(inter_known_position, 2);
    ASSERT_GE(slot, 1);
    EXPECT_EQ(j.known.m(slot).storage_type, storage_pval);
    EXPECT_EQ(j.known.m(slot).nrow, static_cast<std::int64_t>(c.points.size()));
    EXPECT_EQ(j.points(2), c.points);
    EXPECT_TRUE(is_all_blank(j.last_line));
  }
}

TEST(Rdpval, UnusableInLineLinesWarnAndStoreNothing) {
  const std::vector<std::string> lines = {
      "!PVAL A 1 2",  // a factor, not a covariate
      "!PVAL A.B 1",  // a term without data
      "!PVAL x",      // no points
      "!PVAL x {1 2",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Tables j;
    EXPECT_EQ(j.pval(line), 1);
    // The line is reported as failed, yet the job may go on: these are warnings, not terminating
    // errors.
    EXPECT_FALSE(j.errh.terminate);
    EXPECT_TRUE(j.said(std::string(k_points_warning))) << testing::PrintToString(test::texts(j.errh));
    EXPECT_EQ(j.t.inter(inter_known_position, 2), 0);
    EXPECT_EQ(j.t.inter(inter_argument, 2), 0);
    EXPECT_EQ(j.known.mused, 0);
  }
  // The same covariate twice: the second line is refused.
  Tables j;
  EXPECT_EQ(j.pval("!PVAL x 1 2"), 0);
  EXPECT_EQ(j.pval("!PVAL x 3 4 5"), 1);
  EXPECT_TRUE(j.said(std::string(k_points_warning)));
  EXPECT_EQ(j.points(2), (std::vector<double>{1, 2}));
  // No argument at all.
  Tables k;
  // A bare qualifier also counts as failed, but without a message.
  EXPECT_EQ(k.pval("!PVAL"), 1);
  EXPECT_EQ(k.errh.count, 0);
}

class PointsFile : public ::testing::Test {
 protected:
  std::filesystem::path file;
  void write(const std::string& content) {
    // The test name is part of the file name, so tests of this fixture do not overwrite one
    // another's file.
    file = std::filesystem::temp_directory_path() /
           ("tarvex_pval_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".txt");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before rdpval opens it.
    std::ofstream(file) << content;
  }
  void TearDown() override {
    if (!file.empty()) std::filesystem::remove(file);
  }
};

TEST_F(PointsFile, ColumnsGoToTheirCovariatesAndSkipColumnsAreDropped) {
  // The heading row yields no point, and rows separated by blanks or by commas are both read.
  write("xval junk zval\n1 100 5\n2 200 6.5\n4,300,8\n");
  Tables j;
  EXPECT_EQ(j.pval("!PVAL " + file.string() + " x skip z, !OTHER"), 0);
  ASSERT_FALSE(j.errh.terminate) << test::texts(j.errh).front();
  EXPECT_EQ(j.points(2), (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(j.points(3), (std::vector<double>{5, 6.5, 8}));
  // Two slots for three columns: the skipped column takes none.
  EXPECT_EQ(j.known.mused, 2);
  EXPECT_EQ(j.known.m(j.t.inter(inter_known_position, 3)).storage_type, storage_pval);
  // The first 80 characters of the line are blanked; the rest stays.
  EXPECT_TRUE(is_all_blank(j.last_line.substr(0, std::min<std::size_t>(80, j.last_line.size()))));
}

TEST_F(PointsFile, BadFilesAndNamesAreTerminatingErrors) {
  // The first two rows are good, so the failure comes after values have been read. The checks
  // below show that no partial list is stored.
  write("1 2\n3 4\nfive 6\n");
  {
    Tables j;
    j.pval("!PVAL " + file.string() + " x z");
    EXPECT_TRUE(j.errh.terminate);
    EXPECT_EQ(test::texts(j.errh),
              (std::vector<std::string>{"!PVAL Couldn't parse line \"five 6\" of " + file.string()}));
    EXPECT_EQ(j.t.inter(inter_argument, 2), 0);
    EXPECT_EQ(j.known.mused, 0);
  }
  {
    Tables j;
    const std::string line = "!PVAL " + file.string() + " x nosuch";
    j.pval(line);
    EXPECT_TRUE(j.errh.terminate);
    // Character positions in the message count from 1, hence the + 1. The quoted text may run 20
    // characters past the name, but substr clips it at the end of the line, here right after
    // nosuch.
    const std::int64_t pos = static_cast<std::int64_t>(line.find("nosuch")) + 1;
    EXPECT_TRUE(j.said("FAILED to parse/process: \"" + line.substr(0, static_cast<std::size_t>(pos + 20)) +
                       "\" at character " + std::to_string(pos)))
        << testing::PrintToString(test::texts(j.errh));
    EXPECT_EQ(j.known.mused, 0);
  }
  {
    Tables j;
    // A.B is in the factor table, so this reaches a different message from that of an unknown
    // name.
    j.pval("!PVAL " + file.string() + " x A.B");
    EXPECT_TRUE(j.errh.terminate);
    EXPECT_TRUE(j.said("A.B is not a variable in the data")) << testing::PrintToString(test::texts(j.errh));
    EXPECT_TRUE(j.said("FAILED to parse/process: "));
  }
}

struct Tpredict {
  Tables j;
  Array1<double> v;
  // Pads a copy of the line and lets g5vpri fill v, using the same tables as the !PVAL tests.
  void read(std::string line) {
    auto len = static_cast<std::int64_t>(line.size());
    temporarily_pad_this_line(line, len);
    g5vpri(j.errh, line, len, v, j.t);
  }
};

TEST(G5vpri, AveragingWeightsOverOneComponentOfTheTerm) {
  struct Case {
    std::string line;
    std::vector<double> weights;
  };
  // The number of weights must match the levels of one component of factor 6. In the last case
  // 3*0.5 is a repeat count and expands to three weights of 0.5.
  const std::vector<Case> cases = {
      {"!ONL 6 !AV 4 0.25 0.75", {0.25, 0.75}},  // A has 2 levels = left levels of A.B
      {"!USE 6 !AV 5 1 2 3", {1, 2, 3}},         // B has 3 levels = right levels
      {"!ONL 6 !AV 5 3*0.5", {0.5, 0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Tpredict p;
    p.read(c.line);
    ASSERT_EQ(p.j.errh.count, 0) << test::texts(p.j.errh).front();
    // The vector has two leading entries below index 1: the number of weights at -1 and the term
    // at 0. For the first case it reads 2, 6, 0.25, 0.75.
    ASSERT_EQ(p.v.lbound(), -1);
    EXPECT_EQ(p.v(-1), static_cast<double>(c.weights.size()));
    EXPECT_EQ(p.v(0), 6.0);
    for (std::size_t i = 0; i < c.weights.size(); ++i) EXPECT_EQ(p.v(static_cast<std::int64_t>(i) + 1), c.weights[i]);
  }
}

TEST(G5vpri, UnusableLinesWarnAndClearTheTerm) {
  const std::vector<std::string> lines = {
      "!ONL 6 0.5 0.5",           // no !AV
      "!ONL 6 !AV 4 1 2 3",       // three weights for two levels
      "!ONL 4 !AV 4 1 2",         // the term is a data factor
      "!ONL 6 !AV 2 1",           // a covariate has one level, no component of A.B
      "!ONL 6 !AV 4 {1 2",        // a list that does not read
      "!ONL 99 !AV 4 1 2",        // no such factor
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Tpredict p;
    p.read(line);
    EXPECT_FALSE(p.j.errh.terminate);
    // A term number of 0 marks the vector as unused, so entry 0 has to be readable after a refused
    // line too.
    EXPECT_EQ(p.v(0), 0.0);
    // The message quotes the start of the line; these lines are shorter than 30 characters, so
    // substr returns them whole.
    EXPECT_TRUE(p.j.said("Max is 20: Failed to parse " + line.substr(0, 30)))
        << testing::PrintToString(test::texts(p.j.errh));
  }
}

}  // namespace
}  // namespace tarvex
