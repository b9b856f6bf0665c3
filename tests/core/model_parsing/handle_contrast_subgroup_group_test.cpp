// Contrast, subset and group definitions of a job become factors whose rows
// are worked by hand from the definitions; the values live in the known-matrix
// store, where the level maps and the design rows of later stages find them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../design/design_fixture.hpp"
#include "design/design.hpp"
#include "model_parse_test_support.hpp"
#include "model_parsing/text_model.hpp"

namespace tarvex {
namespace {

using test::Data_variable;
using test::Factor_row;

const std::vector<Data_variable> vars = {{"y", 0}, {"x", 0}, {"A", 2}, {"C", 4}, {"site", 3}};
constexpr std::int64_t nv = 5;

struct Job {
  Json_context json;
  Json_tree root;
  Factor_tables t = test::data_variables(vars);
  Ainv_mtxs known;
  Contrast_state st;
  Error_handler errh;
  Communication comm = test::host_flavour();
  void run(const std::string& members) {
    root = json_parse(json, "{" + members + "}");
    ASSERT_NE(root, nullptr) << json.error_message;
    st.known = &known;
    handle_contrast_subgroup_group(errh, comm, json, root.get(), t, st);
  }
};

TEST(ContrastSubsetGroup, DefinitionsBecomeFactors) {
  struct Case {
    const char* members;
    std::vector<Factor_row> rows;  // from nv + 1 (the link row is the store position, 1 for the first)
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {R"("model":{})", {}, {}},
      {R"("contrast":"!CON lin_s site -1 0 1")", {{"lin_s", 1, 1, {-25, 1, 4, 3}}}, {}},
      {R"("contrast":"!CON two site -1 1")",
       {{"two", 1, 1, {-25, 1, 4, 2}}},
       {"expected 3 coefficients in definition of contrast two based on factor site, found 2", "  -1.000    1.000 "}},
      {R"("contrast":"!CON cx x 1 2")", {{"cx", 1, 1, {-25, 1, 1, 2}}}, {"contrast cx is based on a covariate x"}},
      {R"("contrast":"!SUB C13 C 1 3 0 0")", {{"C13", 2, 1, {-27, 1, 3, 2}}}, {}},
      {R"("contrast":"!SUB C31 C 3 1")", {{"C31", 2, 1, {-27, 1, 3, -2}}}, {}},
      {R"("contrast":"!GRO Cg C 1 1 2 3 2")", {{"Cg", 3, 1, {-37, 1, 3, 5}}},
       {"!SUBGROUP/!SUBSET list for Cg is longer than declared size of C"}},
      {R"("contrast":"!CON skip site ! 1 2")", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    Job j;
    j.run(c.members);
    EXPECT_EQ(test::texts(j.errh), c.messages);
    test::expect_rows(j.t, nv + 1, c.rows);
    EXPECT_EQ(j.st.subset_number, 0);
  }
}

TEST(ContrastSubsetGroup, BaseAssignedLevelsAndTheStoredValues) {
  Job j;
  j.run(R"("contrast":"!CON c4 A 1 -1 1 -1","contrast":"!SUB C24 C 2 4")");
  EXPECT_EQ(test::texts(j.errh), (std::vector<std::string>{"contrast c4: A assigned 4 levels"}));
  EXPECT_EQ(j.t.flevel(3), 4);
  ASSERT_EQ(j.t.nfact, nv + 2);
  // Level k of the subset stands for the k-th listed level of the base.
  const auto row = inter_row(j.t, nv + 2);
  EXPECT_EQ(row[1], 2);
  EXPECT_EQ(resetlevel(1, row, j.known), 2);
  EXPECT_EQ(resetlevel(2, row, j.known), 4);
  EXPECT_EQ(resetlevel(3, row, j.known), -1);
}

TEST(ContrastSubsetGroup, SubsetNumbersAndRefusedDefinitions) {
  {
    Job j;
    j.run(R"("contrast":"!SUB 3")");
    EXPECT_EQ(j.st.subset_number, 3);
    EXPECT_EQ(j.t.nfact, nv);
  }
  {
    Job j;
    j.run(R"("contrast":"!CON lin_s site -1 0 1 !SUB 4")");
    EXPECT_EQ(j.st.subset_number, 4);
  }
  {
    Job j;
    j.run(R"("contrast":"!CON a-b site 1 2 3","contrast":"!CON ok site 1 2 3")");
    const std::vector<std::string> m = test::texts(j.errh);
    ASSERT_GE(m.size(), 2u);
    EXPECT_NE(m.front().find("issue processing contrast"), std::string::npos);
    EXPECT_EQ(m.back(), "character - is not permitted in this name: a-b");
    EXPECT_EQ(j.t.nfact, nv);
  }
  {
    Job j;
    j.run(R"("contrast":"!GRO g nosuch 1 2")");
    const std::vector<std::string> m = test::texts(j.errh);
    ASSERT_FALSE(m.empty());
    EXPECT_TRUE(std::any_of(m.begin(), m.end(),
                            [](const std::string& x) { return x.find("issue processing group") != std::string::npos; }));
    EXPECT_EQ(j.t.nfact, nv);
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// The new factors reach the design rows: a contrast gives the coefficient of
// the record's level, a group the indicator of the level's group, a subset
// the indicator of the level's position in the list (nothing for others).
TEST(ContrastSubsetGroup, FactorsGiveTheirDesignRows) {
  design_test::Fixture fx;
  const std::int64_t y = fx.variable("y", 1);
  fx.variable("C", 4);
  Json_context json;
  Json_tree root = json_parse(
      json, R"({"contrast":"!CON lc C -3 -1 1 3","contrast":"!GRO Cg C 1 1 2 2","contrast":"!SUB Cs C 2 4"})");
  ASSERT_NE(root, nullptr);
  Contrast_state st{.known = &fx.core.fit_job.known_matrices};
  handle_contrast_subgroup_group(fx.errh, fx.comm, json, root.get(), fx.core.factors, st);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  ASSERT_EQ(fx.core.factors.nfact, 5);
  fx.core.data_fields.facaux = Array1<std::int64_t>::sized(5);
  fx.terms({3, 4, 5});
  fx.data({{1.0, 1.0}, {2.0, 2.0}, {3.0, 3.0}, {4.0, 4.0}});
  fx.univariate(y);
  aidsgn(fx.errh, fx.comm, fx.core, false);
  ASSERT_FALSE(fx.errh.terminate) << fx.messages();
  // Columns: y 1, lc 2, Cg 3..4, Cs 5..6.
  EXPECT_EQ(fx.dense_row(1, 6), (std::vector<double>{0, 1.0, -3.0, 1.0, 0, 0, 0}));
  EXPECT_EQ(fx.dense_row(2, 6), (std::vector<double>{0, 2.0, -1.0, 1.0, 0, 1.0, 0}));
  EXPECT_EQ(fx.dense_row(3, 6), (std::vector<double>{0, 3.0, 1.0, 0, 1.0, 0, 0}));
  EXPECT_EQ(fx.dense_row(4, 6), (std::vector<double>{0, 4.0, 3.0, 0, 1.0, 0, 1.0}));
}

}  // namespace
}  // namespace tarvex
