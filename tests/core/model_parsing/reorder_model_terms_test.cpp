// Term order and equation layout on hand-made term tables: the dense limit,
// the packing of fixed terms with its notices, GDENSE, the size sort of the
// sparse terms, the high equations of genetic groups, and the equation
// counts, dense end, first random term, refusals and shrink factor.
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

// The ratio is 0.1 in single precision widened to double, so it prints as 0.100000001490116E+00,
// the text that the null term message is compared with below. A plain double 0.1 would print
// differently.
const double r01 = static_cast<double>(0.1f);

// factor is a 1-based column of the factor tables. In the tests below a zero gamma makes the term
// fixed, r01 or another positive value makes it random, and a non-zero group marks it as linked.
struct Term {
  std::int64_t factor;
  double gamma = 0.0;
  std::int64_t group = 0;
};

// Factors named f<size> (or as given) with the sizes listed; terms as listed.
Core_data job(const std::vector<Data_variable>& vars, const std::vector<Term>& terms) {
  Core_data core;
  Error_handler errh;
  cdt_initialise(core, errh);
  core.factors = test::data_variables(vars);
  core.terms.nfactp = static_cast<std::int64_t>(terms.size());
  core.terms.neword = Array1<std::int64_t>::sized(core.terms.nfactp);
  core.terms.gammas = Array1<double>::sized(core.terms.nfactp);
  core.terms.noeff = Array1<std::int64_t>::sized(core.terms.nfactp);
  // Array1 counts from 1 and the vector from 0, hence the shift. Ratio and group go to the same
  // position as their factor, the pairing that a sort has to keep.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto j = static_cast<std::int64_t>(i) + 1;
    core.terms.neword(j) = terms[i].factor;
    core.terms.gammas(j) = terms[i].gamma;
    core.terms.noeff(j) = terms[i].group;
  }
  return core;
}

std::vector<std::int64_t> order(const Core_data& c) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 1; i <= c.terms.nfactp; ++i) v.push_back(c.terms.neword(i));
  return v;
}

// A request of zero or less gives the default 801. A positive one gives itself plus one, capped at
// 8001: 50 becomes 51, while 8000 and 9000 both become 8001.
TEST(ReorderModelTerms, DenseLimitFromTheRequest) {
  for (const auto& [request, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 801}, {-5, 801}, {50, 51}, {8000, 8001}, {9000, 8001}}) {
    SCOPED_TRACE(request);
    Core_data core = job({{"a", 3}}, {{1}});
    // With the reordering off, core.dense keeps the limit. Packing would replace it by the end of
    // the dense block, which for the three levels of a is 4.
    core.reorder_terms = false;
    core.dense = request;
    Error_handler errh;
    Communication comm = test::host_flavour();
    reorder_model_terms(errh, comm, core);
    EXPECT_EQ(core.dense, limit);
    EXPECT_EQ(core.terms.neword.size(), 1);
  }
}

// 500 and 400 levels do not fit together, so f10 gets its turn before f400. Then 500 + 10 fit, the
// dense end is 511, and f400 goes to the sparse block. The 912 in the last notice is the 910
// levels of the three terms plus two.
TEST(ReorderModelTerms, LargeFixedTermMovesBelowASmallerOneThenToTheSparseBlock) {
  // Factors 1..3 of sizes 500, 400, 10 and a fourth, unused: more factors than terms.
  Core_data core = job({{"f500", 500}, {"f400", 400}, {"f10", 10}, {"z", 2}}, {{1}, {2}, {3}});
  Error_handler errh;
  Communication comm = test::standalone_flavour();
  reorder_model_terms(errh, comm, core);
  EXPECT_EQ(test::texts(errh),
            (std::vector<std::string>{"Dense equations reordered.", "f400 moved below f10 because larger.",
                                      "Too many fixed effects for the dense block.",
                                      "f400 is moved to the sparse block",
                                      "use !DENSE 912 to force f400 into Wald F table"}));
  // The dense block (500, 10) is written back in reverse order.
  EXPECT_EQ(order(core), (std::vector<std::int64_t>{3, 1, 2}));
  // The term list has grown past its three terms because there are four factors, and the spare
  // cell must read zero.
  EXPECT_EQ(core.terms.neword(4), 0);
  EXPECT_EQ(core.dense, 511);
  EXPECT_EQ(core.gdense, 0);
}

// The limit 101 admits f60 but not f50 on top of it, and the block ends there: f5 stays out
// although 60 + 5 would fit. Unlike in the test above, no smaller term is brought into the block
// and no notice is written.
TEST(ReorderModelTerms, UserDenseLimitEndsTheBlockSilently) {
  Core_data core = job({{"f60", 60}, {"f50", 50}, {"f5", 5}, {"z", 2}}, {{1}, {2}, {3}});
  core.dense = 100;
  core.reorder_terms = false;
  core.gdense = 0;
  Error_handler errh;
  Communication comm = test::host_flavour();
  // The switch off and no GDENSE: nothing is packed, the limit stays.
  reorder_model_terms(errh, comm, core);
  EXPECT_EQ(core.dense, 101);
  // The first call has replaced the request by the limit 101. Without this reset the second call
  // would take 101 as a new request and work with 102.
  core.dense = 100;
  core.reorder_terms = true;
  reorder_model_terms(errh, comm, core);
  EXPECT_TRUE(test::texts(errh).empty());
  EXPECT_EQ(core.dense, 61);
  EXPECT_EQ(order(core), (std::vector<std::int64_t>{1, 3, 2}));  // the sparse 50 and 5 sorted by size
}

// The mv term stands between a and b and ends the block, so b stays sparse though its 4 levels
// would fit. The dense end is 3 + 1 = 4.
TEST(ReorderModelTerms, MissingValueTermNeverEntersTheDenseBlock) {
  Core_data core = job({{"a", 3}, {"b", 4}, {"z", 1}}, {{1}, {4}, {2}});
  // factor 4: the mv term
  Error_handler errh;
  reallocate_factor_information(errh, 4, core.factors);
  core.factors.nfact = 4;
  core.factors.inter(inter_code, 4) = -4;
  core.factors.flevel(4) = 0;
  core.factors.facnam.a.set(4, "mv_estimates");
  Communication comm = test::host_flavour();
  reorder_model_terms(errh, comm, core);
  EXPECT_EQ(core.dense, 4);  // only a
  EXPECT_EQ(order(core)[0], 1);
}

// Code -2 with its argument makes g eligible. Its 300 levels join the dense block after a, 1 + 3 +
// 300 = 304, and gdense turns from a switch into that number of equations. The random term r stays
// sparse.
TEST(ReorderModelTerms, GdenseBringsTheFirstRandomKnownMatrixTermIn) {
  Core_data core = job({{"a", 3}, {"g", 300}, {"r", 20}}, {{1}, {2, r01}, {3, r01}});
  core.factors.inter(inter_code, 2) = -2;
  core.factors.inter(inter_argument, 2) = 1;
  core.gdense = 1;
  Error_handler errh;
  Communication comm = test::host_flavour();
  reorder_model_terms(errh, comm, core);
  EXPECT_EQ(test::texts(errh), (std::vector<std::string>{"random model term g is included in the dense equations",
                                                         "set the gdense option to -1 to cancel this action"}));
  EXPECT_EQ(core.gdense, 300);
  EXPECT_EQ(core.dense, 304);

  // The same g without code -2 is refused, so gdense falls back to 0 and the dense end is that of
  // a alone.
  Core_data plain = job({{"a", 3}, {"g", 300}}, {{1}, {2, r01}});
  plain.gdense = 1;
  Error_handler e2;
  reorder_model_terms(e2, comm, plain);
  EXPECT_EQ(test::texts(e2), (std::vector<std::string>{"the gdense option is ignored because first random model term ",
                                                       "g is not recognised as a simple GRM term"}));
  EXPECT_EQ(plain.gdense, 0);
  EXPECT_EQ(plain.dense, 4);
}

// The dense term a stays in front and the sort works on the terms behind it, sizes 5, 20, 50. The
// ratios all differ, so a sort that moved factors without their gammas would be noticed.
TEST(ReorderModelTerms, SparseTermsSortedBySizeWithTheirRatios) {
  Core_data core = job({{"a", 2}, {"s50", 50}, {"s5", 5}, {"s20", 20}},
                       {{1}, {2, 0.5}, {3, 0.25}, {4, 0.75}});
  Error_handler errh;
  Communication comm = test::host_flavour();
  reorder_model_terms(errh, comm, core);
  EXPECT_EQ(order(core), (std::vector<std::int64_t>{1, 3, 4, 2}));
  EXPECT_EQ(core.terms.gammas(2), 0.25);
  EXPECT_EQ(core.terms.gammas(3), 0.75);
  EXPECT_EQ(core.terms.gammas(4), 0.5);
}

// A linked term is never picked as the smaller term, but the rotations that
// bring smaller terms forward move it down with the others.
TEST(ReorderModelTerms, LinkedTermsAreNeverPickedBySize) {
  // Traced by rotations: factor 5 with 3 levels comes forward and gives 1, 5, 2, 4, 3; then factor
  // 3 with 5 levels passes 2 and 4 and gives 1, 5, 3, 2, 4. The linked l9 is smaller than s50 but
  // stays behind it.
  Core_data core = job({{"a", 2}, {"s50", 50}, {"s5", 5}, {"l9", 9}, {"s3", 3}},
                       {{1}, {2, r01}, {4, r01, 1}, {3, r01}, {5, r01}});
  Error_handler errh;
  Communication comm = test::host_flavour();
  reorder_model_terms(errh, comm, core);
  EXPECT_EQ(order(core), (std::vector<std::int64_t>{1, 5, 3, 2, 4}));
}

TEST(HandleHigh, GeneticGroupEquationsOfAPedigreeTerm) {
  // mu-like variate (1), animal a pedigree factor of 10 (2), a product
  // animal x site (3 x ...), with the pedigree inverse (3 groups) at position 2.
  Core_data core = job({{"x", 0}, {"animal", -1}, {"site", 2}}, {{1}, {2, r01}});
  core.factors.flevel(2) = 10;
  Ainv_mtxs known;
  known.mused = 2;
  known.m = Array1<Ainv_mtx>::sized(2);
  // The number of groups decides how many equations are high: the first three of animal, which are
  // 3, 4 and 5.
  known.m(2).size2 = 3;
  Error_handler errh;
  handle_high(errh, model_parse_view(core),
              {.known = &known, .pedigree_size = 10, .pedigree_matrix_position = 2});
  EXPECT_EQ(test::texts(errh), (std::vector<std::string>{"LAST animal 3 qualifier assumed"}));
  // equations are numbered from 2: x is 2, animal 3..12
  ASSERT_EQ(core.layout.high.size(), 3);
  EXPECT_EQ(core.layout.high(1), 3);
  EXPECT_EQ(core.layout.high(3), 5);

  // A pedigree size of 0 switches the group equations off, although the matrix with three groups
  // is still handed over.
  Error_handler none;
  Core_data no_pedigree = job({{"x", 0}, {"animal", -1}}, {{1}, {2, r01}});
  handle_high(none, model_parse_view(no_pedigree),
              {.known = &known, .pedigree_size = 0, .pedigree_matrix_position = 2});
  EXPECT_FALSE(no_pedigree.layout.high.allocated());
}

TEST(HandleHigh, ProductTermsAndAPairNotInTheModel) {
  // site (2 levels, column 0), animal pedigree (column 1) 4 levels, the product site:animal.
  Core_data core = job({{"site", 2}, {"animal", -1}}, {});
  Factor_tables& t = core.factors;
  t.flevel(2) = 4;
  Error_handler errh;
  reallocate_factor_information(errh, 3, t);
  t.nfact = 3;
  t.inter(inter_left, 3) = 1;
  t.inter(inter_right, 3) = 2;
  t.inter(inter_left_levels, 3) = 2;
  t.inter(inter_right_levels, 3) = 4;
  t.flevel(3) = 8;
  t.nlev(3) = 0;
  core.terms.nfactp = 1;
  core.terms.neword = Array1<std::int64_t>::sized(1, 3);
  Array1<std::int64_t> high;
  // animal is the second component: the first 2 equations of each block of 4.
  t.nlev(2) = 1;
  // Equations start at 2, so the two site blocks are 2..5 and 6..9, and their first two members
  // are 2, 3 and 6, 7. The two empty pairs add nothing.
  sethigh(errh, high, t, core.terms, {Last_pair{.factor = 2, .count = 2}, Last_pair{}, Last_pair{}});
  std::vector<std::int64_t> got;
  for (std::int64_t i = 1; i <= high.size(); ++i) got.push_back(high(i));
  EXPECT_EQ(got, (std::vector<std::int64_t>{2, 3, 6, 7}));

  // A model of site alone does not hold animal.
  Array1<std::int64_t> none;
  core.terms.neword(1) = 1;
  sethigh(errh, none, t, core.terms, {Last_pair{.factor = 2, .count = 2}, Last_pair{}, Last_pair{}});
  // The handler is shared with the call above, so this exact list also shows that the product gave
  // no message.
  EXPECT_EQ(test::texts(errh), (std::vector<std::string>{"!LAST animal: Term not found in model."}));
  EXPECT_EQ(none.size(), 0);
}

// Equation count and dense end both start at 1, and a variate of size 0 takes one equation: 1 + 1
// + 3 + 900 = 905. The dense end stops at 5 because 900 more would pass the limit. There c, fixed
// but sparse, is reported as the first random term while the counter stays at 1.
TEST(MoreAidataSetup, LayoutOfFixedAndRandomTerms) {
  Communication comm = test::host_flavour();
  struct Case {
    const char* name;
    std::vector<Data_variable> vars;
    std::vector<Term> terms;
    std::int64_t dense_limit;
    std::int64_t equations, dense_end, first_random, random_counter;
  };
  // In the second case b is fixed but follows a random term, so the dense end stays at 1 + 2 = 3.
  // In the third the ratio -1e-37 counts as missing: r is passed over as first random term, yet
  // its 5 levels still count towards the 12 equations.
  const std::vector<Case> cases = {
      {"fixed terms 1, 3, 900", {{"a", 0}, {"b", 3}, {"c", 900}}, {{1}, {2}, {3}}, 801, 905, 5, 3, 1},
      {"fixed after random stays sparse", {{"a", 2}, {"r", 5}, {"b", 3}}, {{1}, {2, r01}, {3}}, 801, 11, 3, 2, 2},
      {"missing ratio is not counted", {{"a", 2}, {"r", 5}, {"q", 4}}, {{1}, {2, -1e-37}, {3, r01}}, 801, 12, 3, 3, 2},
      {"no term", {}, {}, 801, 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core_data core = job(c.vars, c.terms);
    core.dense = c.dense_limit;
    Error_handler errh;
    more_aidata_setup(errh, comm, core);
    EXPECT_FALSE(errh.terminate) << test::texts(errh).front();
    EXPECT_EQ(core.layout.equation_count, c.equations);
    EXPECT_EQ(core.layout.dense_end, c.dense_end);
    EXPECT_EQ(core.layout.dense_end_before_gdense, c.dense_end);
    EXPECT_EQ(core.layout.first_random_term, c.first_random);
    EXPECT_EQ(core.layout.random_term_counter, c.random_counter);
  }
}

// An and() term adds to equations that exist already, so its size is 0 and the count stays 1 + 2 +
// 3 = 6. The gdense equations are added to the dense end, 6 + 10 = 16, even where that passes the
// equation count.
TEST(MoreAidataSetup, GdenseAndAndTerms) {
  Communication comm = test::host_flavour();
  Core_data core = job({{"a", 2}, {"b", 3}}, {{1}, {2}, {3}});
  Error_handler errh;
  reallocate_factor_information(errh, 3, core.factors);
  core.factors.nfact = 3;
  core.factors.facnam.a.set(3, "and(a,0.5)");
  core.factors.inter(inter_code, 3) = -12;
  core.factors.flevel(3) = 2;
  core.dense = 801;
  core.gdense = 10;
  more_aidata_setup(errh, comm, core);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(core.layout.equation_count, 6);
  EXPECT_EQ(core.layout.dense_end_before_gdense, 6);
  EXPECT_EQ(core.layout.dense_end, 16);
  EXPECT_EQ(core.layout.term_sizes(3), 0);
}

TEST(MoreAidataSetup, TermsThatCannotBeFitted) {
  Communication comm = test::host_flavour();
  struct Case {
    const char* name;
    std::int64_t code;
    std::int64_t argument;
    std::int64_t size;
    double gamma;
    std::string message;
  };
  // A term with a ratio needs levels; argument 3 lies beyond the two registered matrices; and an
  // and() term of 5 does not fit the equations so far. The last message shows the count of 3
  // reached after a and the 5 asked for.
  const std::vector<Case> cases = {
      {"random term without levels", 0, 0, 0, r01,
       "g is null model term, with a non zero gamma, gamma = 0.100000001490116E+00"},
      {"known matrix not registered", -2, 3, 10, r01, "no .giv file for g"},
      {"and() as large as the equations", -12, 0, 5, 0.0, "invalid model term: g [3, 5, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core_data core = job({{"a", 2}, {"g", 4}}, {{1}, {2, c.gamma}});
    core.factors.inter(inter_code, 2) = c.code;
    core.factors.inter(inter_argument, 2) = c.argument;
    core.factors.flevel(2) = c.size;
    core.fit_job.relationship_id_count = 2;
    core.dense = 801;
    Error_handler errh;
    more_aidata_setup(errh, comm, core);
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(test::texts(errh), (std::vector<std::string>{c.message}));
  }
  // The setup works once on a given core: a second run on the same layout ends with an allocation
  // failure.
  Core_data twice = job({{"a", 2}}, {{1}});
  Error_handler errh;
  more_aidata_setup(errh, comm, twice);
  more_aidata_setup(errh, comm, twice);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).ecode, ehc_alloc_fail);
}

// A factor of 0.0 before the call means none was given. One gaussian trait then gets 0.316, with
// the log link too, two traits get 0.3, and a limit of two iterations gives 1.0. The binomial case
// gets 0.01 even over a given 0.5, while the gaussian one keeps its 0.5. Expected values are
// widened from single precision because the comparison is exact.
TEST(MoreAidataSetup, ShrinkFactor) {
  Communication comm = test::host_flavour();
  struct Case {
    const char* name;
    std::int64_t ntrait;
    std::int64_t maxit;
    std::array<std::int64_t, 2> families;
    std::array<std::int64_t, 2> links;
    double before;
    double expected;
  };
  const std::vector<Case> cases = {
      {"univariate gaussian", 1, maxiterations_not_given, {1, 1}, {1, 1}, 0.0, static_cast<double>(0.316f)},
      {"gaussian with a log link", 1, maxiterations_not_given, {1, 1}, {5, 1}, 0.0, static_cast<double>(0.316f)},
      {"bivariate", 2, maxiterations_not_given, {1, 1}, {1, 1}, 0.0, static_cast<double>(0.3f)},
      {"two iterations", 1, 2, {1, 1}, {1, 1}, 0.0, 1.0},
      {"binomial", 1, 2, {2, 1}, {2, 1}, 0.5, static_cast<double>(0.01f)},
      {"given", 1, 30, {1, 1}, {1, 1}, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core_data core = job({{"a", 2}}, {{1}});
    core.fit_job.ntrait = c.ntrait;
    core.maxiterations = c.maxit;
    core.fit_job.family_codes = c.families;
    core.fit_job.link_codes = c.links;
    core.layout.shrink_factor = c.before;
    Error_handler errh;
    more_aidata_setup(errh, comm, core);
    EXPECT_EQ(core.layout.shrink_factor, c.expected);
  }
}

}  // namespace
}  // namespace tarvex
