// Terms of the standard model tree into the factor tables: plain and
// reserved names, interactions, variance models, model functions with codes
// of their own, level-by-level at(), linked groups and initial ratios. The
// expected rows are worked by hand from the data variables of each case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../model_parsing/model_parse_test_support.hpp"
#include "model_description/model_terms_to_factors.hpp"

namespace tarvex {
namespace {

using test::Data_variable;
using test::Factor_row;

// The default ratio is the float 0.1 widened to double, about 0.1000000015. The ratios are
// compared exactly, so the double literal 0.1 would not match.
const double r01 = static_cast<double>(0.1f);

// site 5 levels, row 12, col 8, x variate, a 2 levels, b 3, c 4, animal a pedigree factor.
std::vector<Data_variable> job_variables() {
  // The order fixes the factor numbers that the expected rows refer to: site 1, row 2, col 3, x 4,
  // a 5, b 6, c 7, animal 8. The first factor a term adds is therefore 9, and a variable added or
  // moved here changes the rows of many cases.
  return {{"site", 5}, {"row", 12}, {"col", 8}, {"x", 0}, {"a", 2}, {"b", 3}, {"c", 4}, {"animal", -1}};
}

// Holds what one walk leaves behind, so that a test can look at tables, list and messages
// together. Tests start it from their own tables, and ntrt can be set to 0 to stand for a trait
// count not yet known.
struct Walk_result {
  Factor_tables t;
  Term_list list;
  Error_handler errh;
  std::int64_t ntrt = 1;
};

// Runs a JSON array of terms through the term loop and leaves the outcome in r. The function
// returns void because the ASSERT macros need that, and a failed ASSERT leaves only this helper,
// not the test that called it.
void walk(Walk_result& r, const char* terms_text, const char* part = "random", bool standalone = false,
          const Ainv_mtxs* known = nullptr) {
  Json_context json;
  Json_tree terms = json_parse(json, terms_text);
  ASSERT_NE(terms, nullptr) << json.error_message;
  const Communication comm = standalone ? test::standalone_flavour() : test::host_flavour();
  // The walk works on r's own tables and trait count, not on copies: the tests read the added
  // factors, and the trait count set by mu, from r after the call.
  Term_walk w{.t = r.t, .ntrt = r.ntrt, .known = known};
  r.list.with_values = true;
  // Both counters start at 0 for each walk, so linked groups are numbered from 1 and numbers from
  // one case cannot reach the next.
  std::int64_t counter = 0;
  std::int64_t group = 0;
  loop_over_terms_from_jptr(r.errh, comm, json, terms.get(), part, counter, group, w, r.list);
  // Whatever was put on the handler's stack must be taken off again, also when the terms are
  // refused; every test that calls walk checks this too.
  EXPECT_EQ(r.errh.stack.count, 0);
}

// Copies the used entries of the list, which counts from 1, into a vector that can be compared in
// one step.
std::vector<std::int64_t> listed(const Term_list& l) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 1; i <= l.count; ++i) v.push_back(l.factors(i));
  return v;
}

// Each case starts from the eight job variables and gives the rows its terms append, in the order
// they are made. A nested function or a partial product comes before the factor that refers to it,
// so a single term can append several rows.
TEST(ModelTermsToFactors, RowsOfEachTermForm) {
  struct Case {
    const char* name;
    const char* terms;
    std::vector<Factor_row> rows;  // the factors appended after the 8 variables
    // One flag for each appended factor, in the same order as rows.
    std::vector<std::int64_t> facflg;
  };
  // In the variance model rows the third cell is the number of the argument factor, so row gives 2
  // and col 3. In ped, smz, pol and at it is one less: x is factor 4 and pol stores 3. For a:b:c
  // the product b:c is made first as factor 9 with 3 * 4 = 12 levels, then a (5) is joined with 9
  // for 2 * 12 = 24 levels. xfa of order 2 on the five sites has 5 + 2 = 7 levels. The and()
  // multiplier is held as an integer and a power of ten: 25000000 with 7 is 2.5, and 100000000
  // with 11 is 0.001.
  const std::vector<Case> cases = {
      {"variance model on a factor", R"J([{"name":"ar1","arguments":["row"]}])J",
       {{"ar1(row)", 12, 1, {-40, 1, 2, 1}}}, {0}},
      {"variance model of a given size", R"J([{"name":"us","arguments":[3]}])J",
       {{"us(3)", 3, 0, {-40, 25, 0, 0}}}, {1}},
      {"extended factor analytic, order in the name", R"J([{"name":"xfa2","arguments":["site"]}])J",
       {{"xfa2(site)", 7, 1, {-40, 31, 1, 2}}}, {0}},
      {"extended factor analytic, order as argument", R"J([{"name":"xfa","arguments":["site",2]}])J",
       {{"xfa(site,2)", 7, 1, {-40, 31, 1, 2}}}, {0}},
      {"suffix letters", R"J([{"name":"ar1v","arguments":["row"]},{"name":"corgh","arguments":["col"]}])J",
       {{"ar1v(row)", 12, 1, {-40, 1, 2, 1001}}, {"corgh(col)", 8, 1, {-40, 6, 3, 2000}}}, {0, 0}},
      {"pedigree model", R"J([{"name":"ped","arguments":["animal"]}])J",
       {{"ped(animal)", -1, 1, {-1, -1, 7, 1}}}, {1}},
      {"lin is stored with code 1", R"J([{"name":"lin","arguments":["site"]}])J",
       {{"lin(site)", 1, 1, {1, 0, 0, 0}}}, {1}},
      {"smz is stored as con", R"J([{"name":"smz","arguments":["c"]}])J",
       {{"smz(c)", 3, 1, {3, 0, 6, -1}}}, {1}},
      {"pol with its degree", R"J([{"name":"pol","arguments":["x",2]}])J",
       {{"pol(x,2)", -7, 1, {-7, 0, 3, 2}}}, {1}},
      {"at one level", R"J([{"name":"at","arguments":["site",3]}])J",
       {{"at(site,3)", 1, 1, {-15, 5, 0, 3}}}, {1}},
      {"zero", R"J([{"name":"zero","arguments":[3]}])J", {{"zero(3)", 3, 0, {-39, 0, 0, 0}}}, {1}},
      {"out with one and two arguments", R"J([{"name":"out","arguments":[4]},{"name":"out","arguments":[4,2]}])J",
       {{"out(4)", 1, 0, {-28, 1, 0, 4}}, {"out(4,2)", 1, 0, {-28, 2, 0, 4}}}, {1, 1}},
      {"and with 2.5", R"J([{"name":"and","arguments":["a",2.5]}])J",
       {{"and(a,2.5)", 2, 0, {-12, 5, 25000000, 7}}}, {1}},
      {"and with 0.001", R"J([{"name":"and","arguments":["a",0.001]}])J",
       {{"and(a,0.001)", 2, 0, {-12, 5, 100000000, 11}}}, {1}},
      {"two-way interaction", R"J([{"interaction":["a","b"]}])J", {{"a:b", 6, 0, {5, 6, 2, 3}}}, {1}},
      {"three-way interaction builds from the right", R"J([{"interaction":["a","b","c"]}])J",
       {{"b:c", 12, 0, {6, 7, 3, 4}}, {"a:b:c", 24, 0, {5, 9, 2, 12}}}, {1, 1}},
      {"mv, units and mu", R"J(["mv","units","mu"])J",
       {{"mv_estimates", 0, 0, {-4, 0, 0, 0}}, {"units", -9, 0, {-9, 0, 0, 0}}, {"mu", 1, 0, {-8, 0, -1, 0}}},
       {1, 1, 1}},
      {"nested function first", R"J([{"name":"ar1","arguments":[{"name":"pol","arguments":["x",2]}]}])J",
       {{"pol(x,2)", -7, 1, {-7, 0, 3, 2}}, {"ar1(pol(x,2))", -7, 1, {-40, 1, 9, 1}}}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk_result r{.t = test::data_variables(job_variables())};
    walk(r, c.terms);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(test::texts(r.errh).empty()) << test::texts(r.errh).front();
    test::expect_rows(r.t, 9, c.rows);
    // The bound on nfact keeps the flags from being read past the last factor when a walk made
    // fewer than expected.
    for (std::size_t i = 0; i < c.facflg.size() && 9 + i <= static_cast<std::size_t>(r.t.nfact); ++i) {
      EXPECT_EQ(r.t.facflg(9 + static_cast<std::int64_t>(i)), c.facflg[i]) << "FACFLG of factor " << 9 + i;
    }
  }
}

// A call that omits an optional numeric argument gives the factor of the
// call that writes the documented default (the names aside): the power 1
// and offset 0 of pow(), the degree 1 of pol() and leg(), the knot count 0
// of spl() and the order 1 or band 1 of the structures that take one.
// pow(x, 2) used to keep the power 2 as the offset, pow(x) to become the
// log form, and pol(x) and leg(x) to be of degree 0.
TEST(ModelTermsToFactors, OmittedArgumentsGiveTheirDefaults) {
  struct Case {
    const char* omitted;
    const char* explicit_default;
  };
  // The order of a structure can stand in the name or be an argument, and both must give the same
  // factor. In the names ending in c the digit goes before that letter, so cholc with 2 equals
  // chol2c. The pow pairs vary the power, 0 and 0.5 included, to show that leaving out the offset
  // does not disturb it.
  const std::vector<Case> cases = {
      {R"J({"name":"pow","arguments":["x"]})J", R"J({"name":"pow","arguments":["x",1]})J"},
      {R"J({"name":"pow","arguments":["x",2]})J", R"J({"name":"pow","arguments":["x",2,0]})J"},
      {R"J({"name":"pow","arguments":["x",0.5]})J", R"J({"name":"pow","arguments":["x",0.5,0]})J"},
      {R"J({"name":"pow","arguments":["x",0]})J", R"J({"name":"pow","arguments":["x",0,0]})J"},
      {R"J({"name":"pol","arguments":["x"]})J", R"J({"name":"pol","arguments":["x",1]})J"},
      {R"J({"name":"leg","arguments":["x"]})J", R"J({"name":"leg","arguments":["x",1]})J"},
      {R"J({"name":"spl","arguments":["x"]})J", R"J({"name":"spl","arguments":["x",0]})J"},
      {R"J({"name":"corb","arguments":["site"]})J", R"J({"name":"corb","arguments":["site",1]})J"},
      {R"J({"name":"ante","arguments":["site"]})J", R"J({"name":"ante","arguments":["site",1]})J"},
      {R"J({"name":"chol","arguments":["site"]})J", R"J({"name":"chol","arguments":["site",1]})J"},
      {R"J({"name":"cholc","arguments":["site"]})J", R"J({"name":"cholc","arguments":["site",1]})J"},
      // The order of the factor-analytic and Cholesky structures: left out
      // it was 0, and given by position it was dropped (order 1 fitted).
      {R"J({"name":"facv","arguments":["site"]})J", R"J({"name":"facv1","arguments":["site"]})J"},
      {R"J({"name":"fa","arguments":["site"]})J", R"J({"name":"fa1","arguments":["site"]})J"},
      {R"J({"name":"cholc","arguments":["site"]})J", R"J({"name":"chol1c","arguments":["site"]})J"},
      {R"J({"name":"chol","arguments":["site",2]})J", R"J({"name":"chol2","arguments":["site"]})J"},
      {R"J({"name":"cholc","arguments":["site",2]})J", R"J({"name":"chol2c","arguments":["site"]})J"},
      {R"J({"name":"ante","arguments":["site",2]})J", R"J({"name":"ante2","arguments":["site"]})J"},
      {R"J({"name":"facv","arguments":["site",2]})J", R"J({"name":"facv2","arguments":["site"]})J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.omitted);
    Walk_result a{.t = test::data_variables(job_variables())};
    // Each form is walked alone in fresh tables, so both get the same factor numbers. The joined
    // string lives until the end of the statement, which covers the whole call.
    walk(a, (std::string("[") + c.omitted + "]").c_str(), "fixed");
    Walk_result b{.t = test::data_variables(job_variables())};
    walk(b, (std::string("[") + c.explicit_default + "]").c_str(), "fixed");
    // Stops here if the counts differ, since the loop reads both tables up to the count of the
    // first.
    ASSERT_EQ(a.t.nfact, b.t.nfact);
    // The names are left out of the comparison because the two calls are spelled differently, as
    // in pol(x) and pol(x,1).
    for (std::int64_t f = 9; f <= a.t.nfact; ++f) {
      Factor_row ra = test::row_of(a.t, f), rb = test::row_of(b.t, f);
      EXPECT_EQ(ra.flevel, rb.flevel) << "FLEVEL of factor " << f;
      EXPECT_EQ(ra.nlev, rb.nlev) << "NLEV of factor " << f;
      EXPECT_EQ(ra.inter, rb.inter) << "definition rows of factor " << f;
      EXPECT_EQ(a.t.faconst(f), b.t.faconst(f)) << "FACONST of factor " << f;
    }
  }
}

// The new factor gets the order of the matrix, 80, whatever the level count of g. The flavours
// differ in how they report a mismatch: the standalone one says in a single message which side is
// smaller, while the host gives a general message followed by both numbers.
TEST(ModelTermsToFactors, KnownMatrixTermsTakeTheMatrixOrder) {
  // grm(x) names the first user matrix (argument row 1, kept at position 3).
  Ainv_mtxs known;
  // Three positions are in use, but only the third is filled in. The last cell of the expected row
  // is 2, one less than that position.
  known.mused = 3;
  known.m = Array1<Ainv_mtx>::sized(3);
  known.m(3).nrow = 80;
  struct Case {
    const char* name;
    std::int64_t levels;
    bool standalone;
    std::int64_t expected_levels;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"smaller structure", 100, true, 80,
       {"when processing grm(g), structure is smaller than model factor, structure order: 80, factor levels: 100"}},
      {"same order", 80, true, 80, {}},
      {"two levels, larger structure", 2, true, 80, {}},
      {"host flavour, differing order", 100, false, 80,
       {"when processing grm(g), there is a discrepancy between the number of levels for g and the structure order",
        "number of levels = 100, structure order = 80"}},
      {"larger structure", 50, true, 80,
       {"when processing grm(g), structure seems larger than model factor, structure order: 80, factor levels: 50"}},
      {"host flavour, larger structure", 50, false, 80,
       {"when processing grm(g), there is a discrepancy between the number of levels for g and the structure order",
        "number of levels = 50, structure order = 80"}},
      // A factor described without its level count holds 2, a variate 1,
      // until the data are read: the matrix then sets the count.
      {"host flavour, a factor without a level count", 2, false, 80, {}},
      {"host flavour, a variate", 1, false, 80, {}},
      {"host flavour, same order", 80, false, 80, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk_result r{.t = test::data_variables({{"g", c.levels}})};
    walk(r, R"J([{"name":"grm","arguments":["g"]}])J", "random", c.standalone, &known);
    // Comparing the whole list checks the order of the messages too, and that the cases with an
    // empty list give none.
    EXPECT_EQ(test::texts(r.errh), c.messages);
    test::expect_rows(r.t, 2, {{"grm(g)", c.expected_levels, 1, {-2, 0, 0, 2}}});
  }
  // Here walk gets no matrices at all, so known is null. The order cannot be found, and the walk
  // has to end with a message instead of making a factor without a size.
  Walk_result missing{.t = test::data_variables({{"g", 10}})};
  walk(missing, R"J([{"name":"grm","arguments":["g"]}])J");
  ASSERT_TRUE(missing.errh.terminate);
  EXPECT_EQ(test::texts(missing.errh).back(),
            "when processing grm(g), unable to find any information on the structure, check that the associated "
            "matrices have been supplied");
}

// An at() without a level makes one factor per level, and in an interaction each is followed at
// once by its product. With site 1 and rep 2 the pairs are 3 and 4, 5 and 6, 7 and 8, which is why
// the products refer to 3, 5 and 7.
TEST(ModelTermsToFactors, AtExpandsLevelByLevel) {
  struct Case {
    const char* name;
    std::vector<Data_variable> vars;
    const char* terms;
    std::vector<Factor_row> rows;
    std::vector<std::string> messages;
  };
  // The second cell keeps the level count of the variable as it was given, so it stays 1 even
  // where two levels are assumed. A level above the count is reported for five levels but not for
  // two, and a level list makes factors for just the levels in it, here 2 and 4.
  const std::vector<Case> cases = {
      {"one argument, three levels",
       {{"site", 3}, {"rep", 4}},
       R"J([{"interaction":[{"name":"at","arguments":["site"]},"rep"]}])J",
       {{"at(site,1)", 1, 1, {-15, 3, 0, 1}},
        {"at(site,1):rep", 4, 0, {3, 2, 1, 4}},
        {"at(site,2)", 1, 1, {-15, 3, 0, 2}},
        {"at(site,2):rep", 4, 0, {5, 2, 1, 4}},
        {"at(site,3)", 1, 1, {-15, 3, 0, 3}},
        {"at(site,3):rep", 4, 0, {7, 2, 1, 4}}},
       {}},
      {"a one-level factor is taken as two", {{"site", 1}}, R"J([{"name":"at","arguments":["site"]}])J",
       {{"at(site,1)", 1, 1, {-15, 1, 0, 1}}, {"at(site,2)", 1, 1, {-15, 1, 0, 2}}},
       {"when processing at(site), site is assumed to have 2 levels. If more, specify the factor levels when "
        "defining the variables"}},
      {"a level list", {{"site", 5}}, R"J([{"name":"at","arguments":["site",[2,4]]}])J",
       {{"at(site,2)", 1, 1, {-15, 5, 0, 2}}, {"at(site,4)", 1, 1, {-15, 5, 0, 4}}}, {}},
      {"a level past the factor warns and is made", {{"site", 5}}, R"J([{"name":"at","arguments":["site",6]}])J",
       {{"at(site,6)", 1, 1, {-15, 5, 0, 6}}},
       {"when processing at(site,6), check definition for model term at(site,6) 6 is outside [0, 5"}},
      {"level 0 is accepted", {{"site", 5}}, R"J([{"name":"at","arguments":["site",0]}])J",
       {{"at(site,0)", 1, 1, {-15, 5, 0, 0}}}, {}},
      {"no upper bound on two levels", {{"f", 2}}, R"J([{"name":"at","arguments":["f",3]}])J",
       {{"at(f,3)", 1, 1, {-15, 2, 0, 3}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk_result r{.t = test::data_variables(c.vars)};
    walk(r, c.terms);
    EXPECT_EQ(test::texts(r.errh), c.messages);
    // The messages of these cases are warnings: the walk goes on and the factors are made all the
    // same.
    EXPECT_FALSE(r.errh.terminate);
    // The appended rows start right after the case's own variables, at 3 with two variables and at
    // 2 with one.
    test::expect_rows(r.t, static_cast<std::int64_t>(c.vars.size()) + 1, c.rows);
  }
}

TEST(ModelTermsToFactors, ListedTermsCarryGroupsAndRatios) {
  Walk_result r{.t = test::data_variables(job_variables())};
  // The groups come out as 1 for row, 2 for col in the nested link, and 2 again for x, because the
  // inner link has moved the number on and it is not set back; a then gets 3. Terms outside a link
  // have 0. The dropped c is not listed. Of the values, b takes 2.5 and has no use for the second,
  // while at() has three factors for two values, so the last gets the default ratio.
  walk(r,
       R"J(["site",
            {"linked":["row",{"linked":["col"]},"x"]},
            {"linked":["a"]},
            {"term_name":"b","values":[2.5,1]},
            {"name":"at","arguments":["site",[1,2,3]],"values":[1,2]},
            "site",
            {"term_name":"c","drop":true}])J");
  ASSERT_FALSE(r.errh.terminate) << test::texts(r.errh).front();
  // at(site,1..3) are factors 9, 10, 11; the repeated site is listed once.
  EXPECT_EQ(listed(r.list), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 9, 10, 11}));
  std::vector<std::int64_t> groups;
  std::vector<double> values;
  // Groups and values are stored in step with the factors, so the same index serves all three.
  for (std::int64_t i = 1; i <= r.list.count; ++i) {
    groups.push_back(r.list.groups(i));
    values.push_back(r.list.values(i));
  }
  EXPECT_EQ(groups, (std::vector<std::int64_t>{0, 1, 2, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(values, (std::vector<double>{r01, r01, r01, r01, r01, 2.5, 1.0, 2.0, r01}));

  // In the fixed part no ratio is kept: both entries are 0, even the one for b, which was given
  // 2.5.
  Walk_result fixed{.t = test::data_variables(job_variables())};
  walk(fixed, R"J(["site", {"term_name":"b","values":[2.5]}])J", "fixed");
  EXPECT_EQ(fixed.list.values(1), 0.0);
  EXPECT_EQ(fixed.list.values(2), 0.0);
}

TEST(ModelTermsToFactors, RepeatedTermsReuseTheirFactors) {
  Walk_result r{.t = test::data_variables(job_variables())};
  // The first term makes b:c as 9 and a:b:c as 10 but lists only 10. The second term finds b:c in
  // the table and lists 9 without adding a factor. The repeated ar1(row) adds neither a factor nor
  // an entry, and mu becomes 12.
  walk(r, R"J([{"interaction":["a","b","c"]},{"interaction":["b","c"]},{"name":"ar1","arguments":["row"]},
              {"name":"ar1","arguments":["row"]},"mu"])J");
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.t.nfact, 8 + 2 + 1 + 1);
  EXPECT_EQ(listed(r.list), (std::vector<std::int64_t>{10, 9, 11, 12}));
}

TEST(ModelTermsToFactors, MuSetsOneTraitWhenNoneIsKnown) {
  // With a trait count of 0 the term mu has to settle it. The count must read 1 afterwards, and
  // the row must equal the one made when the count was 1 from the start.
  Walk_result r{.t = test::data_variables(job_variables()), .ntrt = 0};
  walk(r, R"J(["mu"])J");
  EXPECT_EQ(r.ntrt, 1);
  test::expect_rows(r.t, 9, {{"mu", 1, 0, {-8, 0, -1, 0}}});
}

TEST(ModelTermsToFactors, BadTermsAreRefused) {
  struct Case {
    const char* name;
    const char* terms;
    std::vector<std::string> messages;
  };
  // The messages are listed in full and in order. An unknown name that is also not a valid
  // variable name gets a second message, so "1abc" has two and "nosuch" one. For two expanding
  // functions only the first factor of each is named, at(site,1) and at(b,1). In the long
  // interaction the names grow from the right, 8, 12, 17, 21 and then 25 characters.
  const std::vector<Case> cases = {
      {"unknown variable", R"J(["nosuch"])J", {"unknown term (nosuch) in the model"}},
      {"unknown and invalid name", R"J(["1abc"])J",
       {"unknown term (1abc) in the model", "1abc is not a valid variable name"}},
      {"unknown function", R"J([{"name":"abcd","arguments":["x"]}])J",
       {"when processing abcd(x), unknown term (abcd(x)) in the model"}},
      {"unknown suffix letter", R"J([{"name":"ar1z","arguments":["row"]}])J",
       {"when processing ar1z(row), invalid function call in model (ar1z(row))"}},
      {"pedigree model on a plain factor", R"J([{"name":"ped","arguments":["site"]}])J",
       {"when processing ped(site), invalid function call in model (ped(site))",
        "ped may only be used on a pedigree factor"}},
      {"a structure of no levels", R"J([{"name":"us","arguments":[0]}])J",
       {"when processing us(0), invalid function call in model (us(0)), 0 is not a valid size"}},
      {"zero of a negative size", R"J([{"name":"zero","arguments":[-2]}])J",
       {"when processing zero(-2), invalid function call in model (zero(-2)), -2 is not a valid size"}},
      {"no arguments", R"J([{"name":"ar1","arguments":[]}])J",
       {"when processing ar1(), invalid function call in model (ar1()), no arguments supplied"}},
      {"levels that are not integers", R"J([{"name":"at","arguments":["site",["a","b"]]}])J",
       {"when processing at(site,[a,b]), was expecting on integer value, but a was supplied"}},
      {"at with three arguments", R"J([{"name":"at","arguments":["site",1,2]}])J",
       {"when processing at(site,1,2), invalid function call in model (at(site,1,2))",
        "3 arguments were supplied, we were expecting at most 2"}},
      {"two expanding functions in one interaction",
       R"J([{"interaction":[{"name":"at","arguments":["site"]},{"name":"at","arguments":["b"]}]}])J",
       {"can only have one function in an interaction that expands to multiple terms",
        "the interaction at(site):at(b) has expanding functions:", "at(site,1)", "at(b,1)"}},
      {"a term name too long for the table",
       R"J([{"interaction":["site","row","col","site","row","col","site"]}])J",
       {"model term name \"row:col:site:row:col:site\" is too long"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk_result r{.t = test::data_variables(job_variables())};
    // A table 24 characters wide: the fifth product name of the chain is 25 long.
    if (std::string(c.name) == "a term name too long for the table") r.t.facnam.width = 24;
    walk(r, c.terms);
    EXPECT_TRUE(r.errh.terminate);
    std::vector<std::string> got = test::texts(r.errh);
    EXPECT_EQ(got, c.messages);
    // Messages count from 1, and the check on the count avoids reading the first when there is
    // none; the comparison above has already failed by then.
    if (r.errh.count >= 1) {
      EXPECT_EQ(r.errh.message(1).ecode, ehc_invalid_syntax);
    }
  }
}

// Malformed term nodes (never produced by the standardisation, but host
// input all the same) end in a message, never in a crash.
TEST(ModelTermsToFactors, MalformedNodesAreReported) {
  // Every text is valid JSON, as walk asserts; what is wrong is the shape: a missing or mistyped
  // member, an empty interaction, or a variable where a number belongs. The size in the last case
  // does not fit in 32 bits.
  const std::vector<const char*> cases = {
      R"J([{"name":"ar1"}])J",
      R"J([{"arguments":["row"]}])J",
      R"J([{"name":"ar1","arguments":"row"}])J",
      R"J([{"name":"ar1","arguments":[{"name":"k"}]}])J",
      R"J([{"name":5,"arguments":["row"]}])J",
      R"J([{"interaction":[]}])J",
      R"J([{"interaction":"a"}])J",
      R"J([{"linked":"a"}])J",
      R"J([null, 3, true, [], {}])J",
      R"J([{"name":"zero","arguments":["x"]}])J",
      R"J([{"name":"out","arguments":["x"]}])J",
      R"J([{"name":"us","arguments":[99999999999]}])J",
  };
  for (const char* terms : cases) {
    SCOPED_TRACE(terms);
    Walk_result r{.t = test::data_variables(job_variables())};
    walk(r, terms);
    // Only the presence of a message is required, not its wording, so the texts may change without
    // touching this test.
    EXPECT_GE(r.errh.count, 1);
  }
}

}  // namespace
}  // namespace tarvex
