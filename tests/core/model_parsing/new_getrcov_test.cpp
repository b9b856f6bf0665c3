// The residual model: the section list, the structure kind, the order of
// at() sections, the Sigma notices and the refusal of mixed structures.
// Expected lists are worked by hand from the factors each case appends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fit_job/core_data_type.hpp"
#include "fit_job/stage_views.hpp"
#include "model_parse_test_support.hpp"
#include "model_parsing/model_parse.hpp"

namespace tarvex {
namespace {

using test::Data_variable;

// Runs small residual models through new_getrcov and compares the section list, structure kind,
// Sigma setting and messages with hand-worked values. A table of Case entries feeds run, which
// builds fresh core data around the same four variables, so appended factors are numbered from 5
// in each case. The last test calls new_getrcov directly, to look at a list that already has
// storage and at a model with no residual part.
std::vector<std::int64_t> cells(const Array1<std::int64_t>& a) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 1; i <= a.size(); ++i) v.push_back(a(i));
  return v;
}

// site 3 levels, plot 2, row 12, col 8 (factors 1 to 4).
std::vector<Data_variable> variables() { return {{"site", 3}, {"plot", 2}, {"row", 12}, {"col", 8}}; }

// The defaults describe a quiet case: the host flavour, no termination and a Sigma setting that is
// 0 before and after.
struct Case {
  const char* name;
  const char* model;
  // The first cell counts the cells in use, the second the sections, and the rest are section
  // factors. {5, 3, 9, 11, 7} is 5 cells holding 3 sections: factors 9, 11 and 7.
  std::vector<std::int64_t> rcov;
  // In the cases below, 1 goes with one-way structures, 2 with a product of two ar1 terms and 0
  // with no residual part.
  std::int64_t kind;
  std::vector<std::string> messages;
  bool terminate = false;
  bool standalone = false;
  std::int64_t sigma_before = 0;
  std::int64_t sigma_after = 0;
};

// A failed ASSERT leaves only this function, so the calling loop still goes on to the next case.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  Json_context json;
  Json_tree model = json_parse(json, c.model);
  ASSERT_NE(model, nullptr) << json.error_message;
  Core_data core;
  core.factors = test::data_variables(variables());
  core.fit_job.ntrait = 1;
  core.model_parse.sigma_setting = c.sigma_before;
  Error_handler errh;
  Communication comm = c.standalone ? test::standalone_flavour() : test::host_flavour();
  // 96 records match the 12 rows by 8 columns of ar1(row):ar1(col). The plain factor row, with 12
  // levels, does not match them and is refused.
  new_getrcov(errh, comm, json, model.get(), model_parse_view(core), {.record_count = 96});
  EXPECT_EQ(test::texts(errh), c.messages);
  EXPECT_EQ(errh.terminate, c.terminate);
  // Checked before the early return, so the stack must be empty again after a refused model too.
  EXPECT_EQ(errh.stack.count, 0);
  // A terminated case is judged by its messages alone; the rcov and kind values written in such
  // cases are not compared.
  if (c.terminate) return;
  EXPECT_EQ(cells(core.residual.rcov), c.rcov);
  EXPECT_EQ(core.residual.kind, c.kind);
  // Index 1 of the vector is the second cell of the list, the section count; the empty list has no
  // such cell and stands for 0.
  EXPECT_EQ(core.residual.term_count, c.rcov.empty() ? 0 : c.rcov[1]);
  EXPECT_EQ(core.model_parse.sigma_setting, c.sigma_after);
}

// Components are appended before the product that uses them and are reused later: with site levels
// 3, 1, 2 the products are 7, 9 and 11, since ar1(row) stays factor 6, and level order gives 9,
// 11, 7. When one section is on plot, the site sections are still ordered but the plot section
// stays last, 9, 7, 11, with a notice.
TEST(NewGetrcov, SectionListsKindsAndNotices) {
  // units is factor 5 where it is the first term.
  const std::vector<Case> cases = {
      {"no residual part", R"J({"fixed":{"terms":["mu"]}})J", {}, 0, {}},
      {"units on a univariate fit", R"J({"residual":{"terms":["units"]}})J", {3, 1, 5}, 1, {}},
      {"two-way product", R"J({"residual":{"terms":[{"interaction":[{"name":"ar1","arguments":["row"]},
                                                                    {"name":"ar1","arguments":["col"]}]}]}})J",
       {3, 1, 7}, 2, {}},
      {"v( with no Sigma setting, host flavour", R"J({"residual":{"terms":[{"name":"idv","arguments":["units"]}]}})J",
       {3, 1, 6}, 1, {"specify Sigma parameterization via the options, by setting varscale to 1.0"}},
      {"v( with no Sigma setting, standalone flavour",
       R"J({"residual":{"terms":[{"name":"idv","arguments":["units"]}]}})J", {3, 1, 6}, 1,
       {"specify Sigma parameterization via the options"}, false, true},
      {"v( with a Sigma setting", R"J({"residual":{"terms":[{"name":"idv","arguments":["units"]}]}})J", {3, 1, 6}, 1,
       {}, false, false, 1, 1},
      {"diag( and gamma scale", R"J({"residual":{"terms":[{"name":"diag","arguments":["site"]}]}})J", {3, 1, 5}, 1,
       {"gamma scale cannot be used when there are multiple error variances"}, false, false, -1, 1},
      {"sections sorted by level",
       R"J({"residual":{"terms":[
            {"interaction":[{"name":"at","arguments":["site",3]},{"name":"ar1","arguments":["row"]}]},
            {"interaction":[{"name":"at","arguments":["site",1]},{"name":"ar1","arguments":["row"]}]},
            {"interaction":[{"name":"at","arguments":["site",2]},{"name":"ar1","arguments":["row"]}]}]}})J",
       // at(site,3) 5, ar1(row) 6, product 7; at(site,1) 8, product 9; at(site,2) 10, product 11
       {5, 3, 9, 11, 7}, 1, {}},
      {"sections on two variables",
       R"J({"residual":{"terms":[
            {"interaction":[{"name":"at","arguments":["site",3]},{"name":"ar1","arguments":["row"]}]},
            {"interaction":[{"name":"at","arguments":["site",1]},{"name":"ar1","arguments":["row"]}]},
            {"interaction":[{"name":"at","arguments":["plot",2]},{"name":"ar1","arguments":["row"]}]}]}})J",
       {5, 3, 9, 7, 11}, 1, {"failed to verify order of sections"}},
      {"sections of a two-way structure",
       R"J({"residual":{"terms":[
            {"interaction":[{"name":"at","arguments":["site",2]},{"name":"ar1","arguments":["row"]},
                            {"name":"ar1","arguments":["col"]}]},
            {"interaction":[{"name":"at","arguments":["site",1]},{"name":"ar1","arguments":["row"]},
                            {"name":"ar1","arguments":["col"]}]}]}})J",
       // at(site,2) 5, ar1(row) 6, ar1(col) 7, ar1(row):ar1(col) 8, section 9; at(site,1) 10, section 11
       {4, 2, 11, 9}, 2, {}},
      {"linked terms are negated", R"J({"residual":{"terms":[{"linked":["units"]}]}})J", {3, 1, -5}, 1, {}},
  };
  for (const Case& c : cases) run(c);
}

// Each of these models must end with terminate set. A plain row draws two messages, first for the
// term itself and then for mixing structures, and the order of the two is part of the check.
TEST(NewGetrcov, BadResidualModels) {
  const std::vector<Case> cases = {
      {"a plain factor of the wrong size", R"J({"residual":{"terms":["row"]}})J", {}, 0,
       {"unacceptable residual term: row", "you may not mix 1-way and 2-way R structures: row is not permitted"},
       true},
      {"one-way then two-way",
       R"J({"residual":{"terms":["units",{"interaction":[{"name":"ar1","arguments":["row"]},
                                                         {"name":"ar1","arguments":["col"]}]}]}})J",
       {}, 0, {"you may not mix 1-way and 2-way R structures: ar1(row):ar1(col) is not permitted"}, true},
      {"a section of a two-way structure on a plain factor",
       R"J({"residual":{"terms":[{"interaction":[{"name":"at","arguments":["site",1]},"row"]}]}})J", {}, 0,
       {"you may not mix 1-way and 2-way R structures: at(site,1):row is not permitted"}, true},
      {"an unknown residual term", R"J({"residual":{"terms":["nosuch"]}})J", {}, 0,
       {"unknown term (nosuch) in the model"}, true},
  };
  for (const Case& c : cases) run(c);
}

TEST(NewGetrcov, ListKeepsItsLengthAndAnAbsentListBecomesEmpty) {
  Json_context json;
  Json_tree model = json_parse(json, R"J({"residual":{"terms":["units"]}})J");
  Core_data core;
  core.factors = test::data_variables(variables());
  core.fit_job.ntrait = 1;
  // Six cells filled with 7 are more than the three needed, so untouched cells can be told from
  // written ones.
  core.residual.rcov = Array1<std::int64_t>::sized(6, 7);
  Error_handler errh;
  Communication comm = test::host_flavour();
  new_getrcov(errh, comm, json, model.get(), model_parse_view(core), {.record_count = 96});
  // Only the first three cells are rewritten. The array keeps its length of 6, so a reader must
  // take the length in use from the first cell and not from size().
  EXPECT_EQ(cells(core.residual.rcov), (std::vector<std::int64_t>{3, 1, 5, 7, 7, 7}));
  EXPECT_EQ(core.fit_job.mvterm, -1);

  // This core gets no factors and no trait count, which a model without a residual part must not
  // need.
  Core_data none;
  Json_tree empty = json_parse(json, R"J({"fixed":{"terms":["mu"]}})J");
  new_getrcov(errh, comm, json, empty.get(), model_parse_view(none), {});
  // No residual part must still leave an allocated list, with no cells, and residual_given and
  // mvterm at 0.
  EXPECT_TRUE(none.residual.rcov.allocated());
  EXPECT_EQ(none.residual.rcov.size(), 0);
  EXPECT_EQ(none.residual.residual_given, 0);
  EXPECT_EQ(none.fit_job.mvterm, 0);
}

}  // namespace
}  // namespace tarvex
