// The fam, gindex and spline members of a job: what each stores in the
// factor tables, the known-matrix store and the selection-index vector,
// worked by hand from small fixtures, and the messages of bad members.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_parse_test_support.hpp"
#include "model_description/new_tv_nextfact.hpp"
#include "model_parsing/text_model.hpp"

namespace tarvex {
namespace {

using test::Data_variable;

// The position in this list is the factor number: y is 1, x is 2 and A is 3. The tests below use
// these numbers directly, so a new variable belongs at the end, together with a change of nv.
const std::vector<Data_variable> vars = {{"y", 0}, {"x", 0}, {"A", 2}};
// The first factor that a directive makes gets the number nv + 1.
constexpr std::int64_t nv = 3;

// Everything one handler call needs, made afresh for each case so that factors and messages do not
// carry over. The order of the members matters: d is initialised from t and known, so both must be
// declared before it, and root is destroyed before json.
struct Job {
  Json_context json;
  Json_tree root;
  Factor_tables t = test::data_variables(vars);
  Ainv_mtxs known;
  Error_handler errh;
  Communication comm = test::host_flavour();
  Directive_context d{t, known};
  // A failed ASSERT leaves only this function, not the test that called it. The failure is
  // recorded, but the caller goes on with a null root.
  void parse(const std::string& text) {
    root = json_parse(json, text);
    ASSERT_NE(root, nullptr) << json.error_message;
  }
  // Searches every message for the part, so a test need not know how many messages came before or
  // after the one it wants.
  bool said(const std::string& part) const {
    const std::vector<std::string> m = test::texts(errh);
    return std::any_of(m.begin(), m.end(), [&](const std::string& x) { return x.find(part) != std::string::npos; });
  }
};

std::string escaped(const std::filesystem::path& p) { return p.string(); }

class FamFiles : public ::testing::Test {
 protected:
  std::filesystem::path file;
  void SetUp() override {
    // The test's own name is part of the file name, so the tests of this fixture do not write to
    // or remove each other's file.
    file = std::filesystem::temp_directory_path() /
           ("tarvex_fam_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".fam");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the test body reads it.
    std::ofstream(file) << "3 1\n3 2\n5 3\n";
  }
  void TearDown() override { std::filesystem::remove(file); }
};

// The first column holds 3, 3, 5 and the second 1, 2, 3. So fam(x) gives a largest number of 5,
// and fam(x,2), which reads the second column, gives 3. Skipping one line leaves two records, with
// 5 still the largest.
TEST_F(FamFiles, FamilyNumbersAndTheFactorSize) {
  struct Case {
    std::string text;
    std::int64_t records;
    std::int64_t largest;
  };
  const std::vector<Case> cases = {
      {"!FAM fam(x) " + escaped(file), 3, 5},
      {"!FAM fam(x,2) " + escaped(file), 3, 3},
      {"!FAM fam(x) " + escaped(file) + "   !SKIP 1", 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Job j;
    j.parse(R"({"fam":")" + c.text + "\"}");
    Fam_list fams;
    handle_fam(j.errh, j.comm, j.json, j.root.get(), j.d, fams);
    ASSERT_FALSE(j.errh.terminate) << test::texts(j.errh).front();
    ASSERT_EQ(j.t.nfact, nv + 1);
    EXPECT_EQ(j.t.inter(inter_code, nv + 1), fcode_fam);
    EXPECT_EQ(j.t.flevel(nv + 1), c.largest);
    EXPECT_EQ(j.t.inter(inter_argument, nv + 1), c.largest);
    EXPECT_EQ(j.t.inter(inter_link, nv + 1), 1);
    ASSERT_EQ(fams.count, 1);
    // Row 1 of a list entry is the slot in the known-matrix store and row 2 the number of records,
    // so the slot is looked up here and not assumed.
    const std::int64_t slot = fams.entries(1, 1);
    EXPECT_EQ(fams.entries(2, 1), c.records);
    EXPECT_EQ(j.known.m(slot).storage_type, storage_fam);
    EXPECT_EQ(j.known.m(slot).nrow, c.records);
    // For this storage type nnz carries the largest family number, not a count of stored values.
    EXPECT_EQ(j.known.m(slot).nnz, c.largest);
  }
}

// One text has a term that is no fam term and the other a file that does not exist. Both must give
// the general message and leave no entry in the list.
TEST_F(FamFiles, UnreadableFamMembers) {
  for (const std::string& text : {std::string("!FAM nosuch ") + escaped(file), std::string("!FAM fam(x) no_such.fam")}) {
    SCOPED_TRACE(text);
    Job j;
    j.parse(R"({"fam":")" + text + "\"}");
    Fam_list fams;
    handle_fam(j.errh, j.comm, j.json, j.root.get(), j.d, fams);
    EXPECT_TRUE(j.said("issue processing the fam information")) << test::texts(j.errh).front();
    EXPECT_EQ(fams.count, 0);
  }
}

TEST(Gindex, CoefficientsOfOneFactor) {
  {
    Job j;
    j.parse(R"({"gindex":"!GIN A 0.5 1 -1"})");
    Array1<double> s;
    std::string term;
    handle_gindex(j.errh, j.comm, j.json, j.root.get(), j.d, s, term);
    ASSERT_FALSE(j.errh.terminate) << test::texts(j.errh).front();
    // The vector starts at -1: the coefficients begin at index 1, and the places up to 0 describe
    // the term. Index 0 is the factor number, 3 for A. A also has three coefficients here, so this
    // case cannot tell the two leading values apart.
    ASSERT_EQ(s.lbound(), -1);
    ASSERT_EQ(s.ubound(), 3);
    EXPECT_EQ(s(-1), 3.0);
    EXPECT_EQ(s(0), 3.0);
    EXPECT_EQ(s(1), 0.5);
    EXPECT_EQ(s(2), 1.0);
    EXPECT_EQ(s(3), -1.0);
    EXPECT_EQ(term, "A");
  }
  {
    // A number names the term itself; the whole written name of a term is
    // kept to be found among the model's factors later, with brackets or
    // without, and no factor is made of it here (one made from the name
    // alone would be taken by the model as its own).
    const struct {
      const char* text;
      double factor;
      const char* term;
    } cases[] = {{R"({"gindex":"!GIN 6 1 2"})", 6.0, ""},
                 {R"({"gindex":"!GIN lin(x):A 1 2"})", 0.0, "lin(x):A"},
                 {R"({"gindex":"!GIN x:A 1 2"})", 0.0, "x:A"},
                 {R"({"gindex":"!GIN A:x 1 2"})", 0.0, "A:x"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      Job j;
      j.parse(c.text);
      Array1<double> s;
      // A leftover value shows that the handler sets the term even when it ends up empty.
      std::string term = "stale";
      const auto factors = j.t.nfact;
      handle_gindex(j.errh, j.comm, j.json, j.root.get(), j.d, s, term);
      ASSERT_FALSE(j.errh.terminate) << test::texts(j.errh).front();
      ASSERT_EQ(s.ubound(), 2);
      EXPECT_EQ(s(0), c.factor);
      EXPECT_EQ(j.t.nfact, factors);
      EXPECT_EQ(s(1), 1.0);
      EXPECT_EQ(s(2), 2.0);
      EXPECT_EQ(term, c.term);
    }
  }
  {
    Job j;
    j.parse(R"({"model":{}})");
    // Starts with four elements, so the size of zero below shows that the handler replaced the
    // vector and did not just leave it.
    Array1<double> s = Array1<double>::sized(4);
    std::string term = "stale";
    handle_gindex(j.errh, j.comm, j.json, j.root.get(), j.d, s, term);
    EXPECT_TRUE(s.allocated());
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(term, "");
  }
  {
    Job j;
    // A JSON object can hold the same name twice. The second gindex member has to be reported and
    // must not silently replace the first.
    j.parse(R"({"gindex":"!GIN A 1","gindex":"!GIN A 2"})");
    Array1<double> s;
    std::string term;
    handle_gindex(j.errh, j.comm, j.json, j.root.get(), j.d, s, term);
    EXPECT_FALSE(test::texts(j.errh).empty());
  }
  {
    Job j;
    // The brace is opened but not closed, so the coefficient list cannot be read.
    j.parse(R"({"gindex":"!GIN A {1 2"})");
    Array1<double> s;
    std::string term;
    handle_gindex(j.errh, j.comm, j.json, j.root.get(), j.d, s, term);
    EXPECT_TRUE(j.said("issue processing the gindex information"));
  }
}

TEST(Tpredict, OneSelectionIndexPerJob) {
  {
    // No member: the vector is allocated and empty.
    Job j;
    j.parse(R"({"model":{}})");
    Array1<double> s;
    handle_tpredict(j.errh, j.json, j.root.get(), j.t, s);
    EXPECT_EQ(j.errh.count, 0);
    EXPECT_TRUE(s.allocated());
    EXPECT_EQ(s.size(), 0);
  }
  {
    // A second tpredict member finds the index the first one made, even
    // an unusable one; a member named "tpredictx" is not read.
    Job j;
    j.parse(R"({"tpredict":"!ONL 3 1 2","tpredictx":"!ONL 3","tpredict":"!ONL 3 1 2"})");
    Array1<double> s = Array1<double>(1, 0);
    handle_tpredict(j.errh, j.json, j.root.get(), j.t, s);
    EXPECT_TRUE(j.errh.terminate);
    // Comparing the whole list also proves that "tpredictx" was passed over, since reading it
    // would have added to the messages.
    EXPECT_EQ(test::texts(j.errh),
              (std::vector<std::string>{"Max is 20: Failed to parse !ONL 3 1 2",
                                        "there looks to be something wrong with the way that selindex is implemented"}));
  }
}

TEST(Pval, EveryMemberIsReadAndAFailureNamesItsMember) {
  {
    Job j;
    j.parse(R"({"pval":"!PVAL x 1 2","pval":"!PVAL y 5"})");
    handle_pval(j.errh, j.comm, j.json, j.root.get(), j.d);
    ASSERT_FALSE(j.errh.terminate) << test::texts(j.errh).front();
    // The argument holds the number of values given for the variable: two for x (factor 2) and one
    // for y (factor 1). Each member also takes one entry of the store.
    EXPECT_EQ(j.t.inter(inter_argument, 2), 2);
    EXPECT_EQ(j.t.inter(inter_argument, 1), 1);
    EXPECT_EQ(j.known.mused, 2);
  }
  // These fail in different ways: no arguments at all, a variable that is set up here with levels,
  // and a value that is not a string.
  const std::vector<std::string> members = {R"("!PVAL")", R"("!PVAL A 1 2")", "3"};
  for (const std::string& m : members) {
    SCOPED_TRACE(m);
    Job j;
    j.parse(R"({"pval":)" + m + R"(,"pval":"!PVAL x 1 2"})");
    handle_pval(j.errh, j.comm, j.json, j.root.get(), j.d);
    EXPECT_TRUE(j.errh.terminate);
    EXPECT_TRUE(j.said("issue processing the pval information"));
    EXPECT_EQ(j.t.inter(inter_argument, 2), 0);  // the job stops at the first failure
  }
}

TEST(Spline, KnotPointsMakeTheSplineFactor) {
  {
    Job j;
    j.parse(R"({"spline":{"knot_points":{"name":"x","values":[1, 2.5, 4]}}})");
    handle_spline(j.errh, j.comm, j.json, j.root.get(), j.d);
    ASSERT_FALSE(j.errh.terminate) << test::texts(j.errh).front();
    ASSERT_EQ(j.t.nfact, nv + 1);
    // The slot is read back from the new row, so the test does not depend on where the store
    // placed the knots. The checks below then confirm that this slot holds them.
    const std::int64_t slot = j.t.inter(inter_known_position, nv + 1);
    test::expect_rows(j.t, nv + 1, {{"spl(x,3)", -3, 1, {-3, slot, 1, 3}}});
    EXPECT_EQ(j.known.m(slot).storage_type, storage_spline);
    EXPECT_EQ(j.known.m(slot).nrow, 3);
    EXPECT_EQ(j.known.m(slot).ainv(2), 2.5);
  }
  {
    Job j;
    // Knot points are found under "options" as well as under "spline". The variable w is not in
    // the fixture, so the name is what fails here.
    j.parse(R"({"options":{"knot_points":{"name":"w","values":[1, 2]}}})");
    handle_spline(j.errh, j.comm, j.json, j.root.get(), j.d);
    EXPECT_EQ(test::texts(j.errh),
              (std::vector<std::string>{"variable supplied with knot points (w) does not appear in the model"}));
    EXPECT_TRUE(j.errh.terminate);
  }
  {
    Job j;
    // A spline factor for x exists before the member is read, so the member's own two knots for x
    // must end in an error.
    setup_spl(j.errh, "spl(x,2)", j.t, 2, std::nullopt, 4);
    j.parse(R"({"spline":{"knot_points":{"name":"x","values":[1, 2]}}})");
    handle_spline(j.errh, j.comm, j.json, j.root.get(), j.d);
    EXPECT_TRUE(j.said("issue processing the spline information"));
  }
}

}  // namespace
}  // namespace tarvex
