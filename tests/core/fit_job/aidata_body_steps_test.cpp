// The fit job driver's own checks and settings between stages, each run on
// hand-made factor and term tables: the missing-value mode, the data
// summary, duplicate terms, the nesting of the equation ordering, traits,
// the iteration limit and solver choice, and the listing lines.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fit_job/aidata_body_steps.hpp"
#include "fit_job/fit_job.hpp"

namespace tarvex {
namespace {

std::vector<std::string> texts_of(const Error_handler& errh) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

// Factors with names, sizes, column counts and definition rows; data fields are
// those with a code row equal to their level count.
struct Factor_row {
  std::string name;
  std::int64_t flevel, nlev;
  // For a data field the first entry is the level count and the third is the number of columns
  // before it: {1, 0, 1, 0} is a field of one level in data column 2. Negative first entries mark
  // special factors such as trait and mv.
  Inter_row inter;
};

// Sizes every table anew, so a second call within a test replaces the earlier factors completely.
// Rows are listed from 0 but become factors 1, 2 and so on, which are the numbers that terms and
// responses refer to.
void set_factors(Core_data& core, const std::vector<Factor_row>& rows) {
  Factor_tables& t = core.factors;
  t.nfact = static_cast<std::int64_t>(rows.size());
  t.facnam.a = Array1<std::string>::sized(t.nfact);
  t.flevel = Array1<std::int64_t>::sized(t.nfact);
  t.nlev = Array1<std::int64_t>::sized(t.nfact);
  t.inter = Array2<std::int64_t>::sized(inter_rows, t.nfact);
  for (std::int64_t i = 1; i <= t.nfact; ++i) {
    const Factor_row& s = rows[static_cast<std::size_t>(i - 1)];
    std::string name = s.name;
    name.resize(factor_name_width, ' ');
    t.facnam.a.set(i, name);
    t.flevel(i) = s.flevel;
    t.nlev(i) = s.nlev;
    set_inter_row(t, i, s.inter);
  }
}

// Builds the term vectors from a list of factor numbers; an empty list gives a model without
// terms.
void set_terms(Core_data& core, const std::vector<std::int64_t>& neword, std::int64_t length = 0) {
  Term_table& terms = core.terms;
  terms.nfactp = static_cast<std::int64_t>(neword.size());
  const std::int64_t n = std::max(terms.nfactp, length);
  terms.neword = Array1<std::int64_t>::sized(n);
  terms.noeff = Array1<std::int64_t>::sized(n);
  terms.gammas = Array1<double>::sized(n);
  terms.submds = Array1<std::int64_t>::sized(n);
  for (std::int64_t l = 1; l <= terms.nfactp; ++l) {
    terms.neword(l) = neword[static_cast<std::size_t>(l - 1)];
    // Each place gets its own values, for example 0.3, 3 and 30 at place 3, so a test can tell
    // from which place a moved term came.
    terms.gammas(l) = 0.1 * static_cast<double>(l);
    terms.noeff(l) = l;
    terms.submds(l) = 10 * l;
  }
}

TEST(MissingValueMode, RulesInOrder) {
  struct Case {
    std::string name;
    // A positive mvterm is the factor number of an mv term in the model; 0 means there is none
    // yet.
    std::int64_t asuv, ntrait, mvterm;
    std::array<std::int64_t, 2> families, links;
    std::int64_t asuv_out, mvterm_out, flag_out;
  };
  const std::array<std::int64_t, 2> gauss{1, 1};
  const std::array<std::int64_t, 2> identity{1, 1};
  // In these rows a given mv term, 7, stays as it is. Without one, two traits end with mvterm -2
  // when asuv comes out as 1 and -1 when it comes out as 0. One trait ends with 0 unless asuv is
  // 2, which gives -1.
  const std::vector<Case> cases = {
      {"two gaussian identity traits", 0, 2, 0, gauss, identity, 0, -1, 0},
      {"binomial second family", 0, 2, 0, {1, 2}, {1, 2}, 1, -2, 1},
      {"logit link alone", 0, 2, 0, gauss, {2, 1}, 1, -2, 1},
      {"mv term", 0, 2, 7, gauss, identity, 1, 7, 1},
      {"multinomial first family", 0, 2, 0, {9, 1}, identity, 0, -1, 1},
      {"multinomial with one trait", 0, 1, 0, {9, 1}, identity, 0, 0, 0},
      {"one trait, asuv 2", 2, 1, 0, gauss, identity, 2, -1, 0},
      {"one trait, asuv 0", 0, 1, 0, gauss, identity, 0, 0, 0},
      {"one trait, asuv 1", 1, 1, 0, gauss, identity, 1, 0, 0},
      {"two traits, asuv 1 given", 1, 2, 0, gauss, identity, 1, -2, 0},
      {"binomial one trait", 0, 1, 0, {2, 1}, {2, 1}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function changes these arguments in place, so each case works on copies.
    std::int64_t asuv = c.asuv;
    std::int64_t mvterm = c.mvterm;
    std::int64_t flag = 0;
    set_missing_value_mode(asuv, mvterm, flag, c.ntrait, c.families, c.links);
    EXPECT_EQ(asuv, c.asuv_out);
    EXPECT_EQ(mvterm, c.mvterm_out);
    EXPECT_EQ(flag, c.flag_out);
  }
}

TEST(AdjustDataSummary, MeansStandardDeviationsAndTheVariationTest) {
  // Field 1: values 1, 2, 3, 4 with one missing of 5 records (n = 4).
  // Field 2: never non-zero. Field 3: the response, varied by case.
  struct Case {
    std::string name;
    // Smallest and largest cover the non-zero values only, which is why the zeros have to be
    // counted separately.
    double smallest, sum, largest, sumsq;
    std::int64_t zeros;
    bool stops;
  };
  // A smallest equal to the largest is not enough to stop: three records of 3 and two zeros do
  // vary. With no zeros, or with zeros alone, there is no variation and the job ends. In the last
  // row 1e300 and -1e300 are untouched starting values, as no non-zero value was met.
  const std::vector<Case> cases = {
      {"varying response", 1.0, 10.0, 4.0, 30.0, 0, false},
      {"one non-zero constant with zeros", 3.0, 9.0, 3.0, 27.0, 2, false},
      {"one non-zero constant only", 3.0, 15.0, 3.0, 45.0, 0, true},
      {"only zeros and missing values", 1e300, 0.0, -1e300, 0.0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array2<double> s = Array2<double>::sized(6, 3);
    s(1, 1) = 1.0;
    s(2, 1) = 10.0;
    s(3, 1) = 4.0;
    s(4, 1) = 30.0;
    s(1, 2) = 1e300;
    // The sums are set to 5 rather than 0, so that the check below shows the function clearing a
    // field that has no non-zero value.
    s(2, 2) = 5.0;
    s(3, 2) = -1e300;
    s(4, 2) = 5.0;
    s(1, 3) = c.smallest;
    s(2, 3) = c.sum;
    s(3, 3) = c.largest;
    s(4, 3) = c.sumsq;
    // One missing value in field 1 leaves 5 - 1 = 4 records for its mean: 10 / 4 = 2.5.
    const Array1<std::int64_t> missing = Array1<std::int64_t>::from({1, 0, 0});
    const Array1<std::int64_t> zeros = Array1<std::int64_t>::from({0, 5, c.zeros});
    Error_handler errh;
    // The arguments 3, 5 and the later 3 are the number of fields, the records and the field that
    // holds the response.
    adjust_data_summary(errh, s, 3, 5, missing, 3, zeros);
    // Field 1: mean 2.5, variance (30 - 2.5 * 10) / 3.
    EXPECT_DOUBLE_EQ(s(2, 1), 2.5);
    // (30 - 25) / 3 = 5 / 3, and the table then holds its square root in place of the sum of
    // squares.
    EXPECT_DOUBLE_EQ(s(4, 1), std::sqrt(5.0 / 3.0));
    for (std::int64_t r = 1; r <= 4; ++r) EXPECT_EQ(s(r, 2), 0.0);
    EXPECT_EQ(errh.terminate, c.stops);
    if (c.stops) {
      EXPECT_EQ(texts_of(errh), std::vector<std::string>{"no variation in the response variable"});
      EXPECT_EQ(errh.message(1).etype, etype_error);
    } else {
      EXPECT_EQ(errh.count, 0);
    }
  }
}

TEST(AdjustDataSummary, SmallCountsAndTinyVariances) {
  Array2<double> s = Array2<double>::sized(6, 2);
  // Field 1: two records 1 and 3: n = 2 is not divided by n - 1.
  s(1, 1) = 1.0;
  // One of the three records is missing, so the mean is 4 / 2 = 2 and the squares about it sum to
  // 10 - 2 * 4 = 2.
  s(2, 1) = 4.0;
  s(3, 1) = 3.0;
  s(4, 1) = 10.0;
  // Field 2: all 2.0 in 3 records: the variance is 0 within rounding.
  s(1, 2) = 2.0;
  s(2, 2) = 6.0;
  s(3, 2) = 2.0;
  // 12 - 2 * 6 = 0, so the standard deviation must come out as exactly 0 and not as the root of a
  // rounding remainder.
  s(4, 2) = 12.0;
  Error_handler errh;
  // Field 1 is the response here. The constant field 2 raises no error, since the variation test
  // looks at the response only.
  adjust_data_summary(errh, s, 2, 3, Array1<std::int64_t>::from({1, 0}), 1, Array1<std::int64_t>::from({0, 0}));
  EXPECT_DOUBLE_EQ(s(2, 1), 2.0);
  EXPECT_DOUBLE_EQ(s(4, 1), std::sqrt(2.0));
  EXPECT_EQ(s(4, 2), 0.0);
  EXPECT_EQ(errh.count, 0);
}

TEST(DuplicateTerms, LaterOccurrencesAreDropped) {
  Core_data core;
  // The factors are numbered 1 mu, 2 variety and 3 site; the case lists below use these numbers.
  set_factors(core, {{"mu", 1, 0, {}}, {"variety", 3, 0, {}}, {"site", 2, 0, {}}});
  struct Case {
    std::string name;
    std::vector<std::int64_t> neword;
    std::vector<std::int64_t> expected;
    std::vector<std::string> warnings;
    std::int64_t nfactp;
  };
  // The term count follows the kept terms: no dropped or emptied place is
  // left among the terms for a later stage to read as a factor number.
  const std::vector<Case> cases = {
      {"no duplicate", {1, 2, 3}, {1, 2, 3}, {}, 3},
      {"middle duplicate", {2, 2, 3}, {2, 3, 0}, {"second occurrence of variety is droped from the model [1, 2]"}, 2},
      {"last term duplicate", {1, 2, 1}, {1, 2, 0}, {"second occurrence of mu is droped from the model [1, 3]"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The terms are changed in place, so each case needs a fresh set.
    set_terms(core, c.neword);
    Error_handler errh;
    drop_duplicate_terms(errh, core);
    EXPECT_EQ(core.terms.neword.vec(), c.expected);
    EXPECT_EQ(core.terms.nfactp, c.nfactp);
    EXPECT_EQ(texts_of(errh), c.warnings);
    for (std::int64_t i = 1; i <= errh.count; ++i) EXPECT_EQ(errh.message(i).etype, etype_warning);
  }
  // The kept terms carry their own gammas, submodels and noeff.
  set_terms(core, {2, 2, 3});
  Error_handler errh;
  drop_duplicate_terms(errh, core);
  // The term from place 3 moved to place 2 with its own values: 0.3, 30 and 3. Had only neword
  // moved, site would carry the dropped term's 0.2, 20 and 2.
  EXPECT_DOUBLE_EQ(core.terms.gammas(2), 0.3);
  EXPECT_EQ(core.terms.submds(2), 30);
  EXPECT_EQ(core.terms.noeff(2), 3);
  // The place freed at the end is cleared as well.
  EXPECT_EQ(core.terms.gammas(3), 0.0);
}

TEST(Nesting, EntryOrWarning) {
  Core_data core;
  Communication comm;
  ct_reset(comm, false);
  // Term sizes: mu 1, variety 3, site:rep 8 (NLEV 0 for derived terms);
  // rep is a data field that no term names, site:rep's right factor is rep.
  set_factors(core, {{"mu", 1, 0, {}},
                     {"variety", 3, 1, {}},
                     {"site:rep", 8, 0, {0, 4, 5, 6}},
                     {"rep", 4, 1, {4, 0, 2, 0}}});
  set_terms(core, {1, 2, 3});
  // The sizes give a term's first equation, which is one more than the sizes before it: 1 + 3 + 1
  // = 5 for site:rep and 1 + 1 = 2 for variety.
  core.fit_job.term_sizes = Array1<std::int64_t>::from({1, 3, 8});
  std::map<std::int32_t, std::string> texts;
  struct Case {
    std::string name;
    std::int64_t nesting;
    // The first number is the term's first equation and the last is its place in the model.
    std::array<std::int64_t, 3> entry;
    std::string warning;
  };
  // Factor 4, rep, is not itself a term, but the second entry of site:rep's row is 4, so asking
  // for rep finds the same term as asking for factor 3. Number 5 lies beyond the four factors, so
  // the warning can give only the number and no name.
  const std::vector<Case> cases = {
      {"derived term named by its factor", 3, {5, 5, 3}, ""},
      {"derived term named by its link row", 4, {5, 5, 3}, ""},
      {"data-field term: first equation 2, walk goes on", 2, {2, 1, 2}, ""},
      {"first term", 1, {1, 0, 1}, ""},
      {"beyond the factors", 5, {0, 0, 0}, "!NEST qualifier ignored, Factor   5 was not found in the model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are written by the function: the value falls to 0 when the request is ignored
    // and the entry is filled when it is met, so each case starts them afresh.
    core.fit_job.nesting_value = c.nesting;
    core.fit_job.nesting_entry = {0, 0, 0};
    Error_handler errh;
    resolve_nesting(errh, comm, core, capture_text_output(texts));
    EXPECT_EQ(core.fit_job.nesting_entry, c.entry);
    if (c.warning.empty()) {
      EXPECT_EQ(errh.count, 0);
    } else {
      EXPECT_EQ(texts_of(errh), std::vector<std::string>{c.warning});
      EXPECT_EQ(errh.message(1).etype, etype_warning);
      EXPECT_EQ(core.fit_job.nesting_value, 0);
    }
  }
  // A factor of the table that no term names is warned by its name.
  set_terms(core, {1, 2});
  core.fit_job.nesting_value = 4;
  Error_handler errh;
  resolve_nesting(errh, comm, core, capture_text_output(texts));
  EXPECT_EQ(texts_of(errh), std::vector<std::string>{"!NEST qualifier ignored, rep was not found in the model"});
  // The output flag is off, so not one of the calls above may have written a listing line.
  EXPECT_TRUE(texts.empty());
}

TEST(Nesting, ListingLineWithOutputToFile) {
  Core_data core;
  Communication comm;
  ct_reset(comm, false);
  // Turned on after the reset, as the line is written only with this flag.
  comm.output_to_file = true;
  set_factors(core, {{"mu", 1, 0, {}}, {"site:rep", 8, 0, {0, 2, 5, 6}}});
  set_terms(core, {1, 2});
  core.fit_job.nesting_value = 2;
  std::map<std::int32_t, std::string> texts;
  Error_handler errh;
  resolve_nesting(errh, comm, core, capture_text_output(texts));
  // The name is printed 24 wide, and the two numbers, the third and fourth entries of the factor's
  // row, 7 wide each.
  std::string name = "site:rep";
  name.resize(24, ' ');
  EXPECT_EQ(texts[unit_listing], " Equation ordering: nesting on " + name + "      5      6\n");
}

TEST(IterationLimitAndSolver, Defaults) {
  // The default is 100 / 3 = 33 in whole numbers. An imputation count of 0 gives the full 100 and
  // is not divided by, and a limit that was given, 30, is not shared out.
  EXPECT_EQ(default_maxiterations(maxiterations_not_given, 3), 33);
  EXPECT_EQ(default_maxiterations(maxiterations_not_given, 0), 100);
  EXPECT_EQ(default_maxiterations(30, 3), 30);

  struct Case {
    std::string name;
    std::int64_t blup, maxit;
    std::array<std::int64_t, 2> families, links;
    std::int64_t neq, blup_out, maxit_out;
    bool notice;
  };
  // The switch needs more than 100000 equations, a blup of 1 and gaussian families. In the rows
  // that iterate, maxit comes back as 1. For blup 4 with a limit of 250 the limit is carried in
  // the blup value instead: 4 + 250 = 254.
  const std::vector<Case> cases = {
      {"large gaussian model switches to PCG", 1, 100, {1, 1}, {1, 1}, 100001, 4, 1, true},
      {"at the limit stays direct", 1, 100, {1, 1}, {1, 1}, 100000, 1, 100, false},
      {"binomial stays direct", 1, 100, {2, 1}, {2, 1}, 200000, 1, 100, false},
      {"blup 4 with many iterations", 4, 250, {1, 1}, {1, 1}, 10, 254, 1, true},
      {"Gauss-Seidel 15", 15, 50, {1, 1}, {1, 1}, 10, 15, 1, true},
      {"no blup", 0, 50, {1, 1}, {1, 1}, 200000, 0, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t blup = c.blup;
    std::int64_t maxit = c.maxit;
    Error_handler errh;
    choose_solver(errh, blup, maxit, c.families, c.links, c.neq);
    EXPECT_EQ(blup, c.blup_out);
    EXPECT_EQ(maxit, c.maxit_out);
    // The notice goes with the iterative solvers only; the rows that stay direct must leave the
    // handler empty.
    EXPECT_EQ(errh.count, c.notice ? 1 : 0);
    if (c.notice) {
      EXPECT_EQ(errh.message(1).message,
                "use  !BLUP 4  to solve the MME by PCG iteration, !BLUP i [10<i<19] for Gauss-Seidel iteration "
                "with relaxer i/10");
      EXPECT_EQ(errh.message(1).etype, etype_notice);
    }
  }
}

TEST(DebugOverride, Masks) {
  struct Case {
    std::int64_t mask, level;
    bool override_set;
  };
  // The rows fit one rule: below 9999 the mask is the level itself; from 9999 on the level is the
  // mask less 9999, so 10255 gives 256, except that 9999 gives 1023 and not 0.
  for (const Case& c : std::vector<Case>{{0, 0, false}, {9998, 9998, false}, {9999, 1023, true},
                                         {10255, 256, true}, {10000, 1, true}}) {
    SCOPED_TRACE(c.mask);
    // Starts as the opposite of the expected answer, so a function that leaves the flag unset
    // fails the case.
    bool set = !c.override_set;
    EXPECT_EQ(debug_mask_override(c.mask, set), c.level);
    EXPECT_EQ(set, c.override_set);
  }
}

TEST(FirstFreeParameter, SkipsZeroAndMissingInitialValues) {
  // The tiny negative value at place 2 counts as missing and is passed over like the zeros; place
  // 4 is the first that holds a usable value.
  const Array1<double> gammas = Array1<double>::from({0.0, -1e-37, 0.0, 0.5, 0.0});
  std::int64_t first = 1;
  l_adjust_nfrstg(first, 5, gammas);
  EXPECT_EQ(first, 4);
  first = 1;
  // With the limit at 2 no usable value is in reach, and the search stops at the limit without
  // running past it.
  l_adjust_nfrstg(first, 2, gammas);
  EXPECT_EQ(first, 2);
}

TEST(Traits, MapsAndTheTraitTermWarning) {
  Core_data core;
  Communication comm;
  ct_reset(comm, false);
  // Fields y1 (offset 0), y2 (offset 1), a grouped response g of 3 columns (offset 2).
  set_factors(core, {{"y1", 1, 1, {1, 0, 0, 0}}, {"y2", 1, 1, {1, 0, 1, 0}}, {"g", 3, 3, {3, 0, 2, 0}}});
  // The three fields take 1 + 1 + 3 = 5 data columns.
  core.fit_job.lbin = 5;
  // The 0 fills a place without a response; g is named once but stands for three traits.
  core.fit_job.response_list = Array1<std::int64_t>::from({1, 2, 3, 0});
  core.fit_job.ntrait = 5;
  Error_handler errh;
  l_set_trait_maps(errh, comm, core);
  EXPECT_EQ(core.fit_job.trait_column_map.vec(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // Factor 3 appears three times, once for each column of g, while the column map runs on through
  // 3, 4 and 5.
  EXPECT_EQ(core.fit_job.trait_factor_map.vec(), (std::vector<std::int64_t>{1, 2, 3, 3, 3}));
  EXPECT_EQ(texts_of(errh),
            std::vector<std::string>{"it is usual to include trait in the multivariate analysis model"});
  EXPECT_EQ(errh.message(1).etype, etype_warning);

  // With the trait factor in the table there is no warning.
  set_factors(core, {{"y1", 1, 1, {1, 0, 0, 0}}, {"y2", 1, 1, {1, 0, 1, 0}}, {"trait", 2, 0, {-8, 0, 0, 0}}});
  // Everything that depended on the grouped response is set again for the smaller table of two
  // single fields.
  core.fit_job.lbin = 2;
  core.fit_job.response_list = Array1<std::int64_t>::from({1, 2});
  core.fit_job.ntrait = 2;
  Error_handler e2;
  l_set_trait_maps(e2, comm, core);
  EXPECT_EQ(e2.count, 0);
  EXPECT_EQ(core.fit_job.trait_column_map.vec(), (std::vector<std::int64_t>{1, 2}));
}

TEST(ModelTerms, InternalErrorsCloseTheJobWithoutTheFlag) {
  Core_data core;
  set_factors(core, {{"y", 1, 1, {1, 0, 0, 0}}, {"mv", 1, 0, {-4, 0, 0, 0}}});
  // The second term names factor 5 in a table of two factors, which no valid parse result could
  // contain.
  set_terms(core, {2, 5});
  core.fit_job.term_submodels = Array1<std::int64_t>::sized(2);
  Error_handler errh;
  // The caller learns of the fault from the return value. The terminate flag stays off, so code
  // that looks only at the flag would miss it.
  EXPECT_FALSE(l_check_model_terms(errh, core));
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(texts_of(errh),
            std::vector<std::string>{"issue occurred trying to set up the model, I = 2, NEWORD(I) = 5, NFACT = 2"});
  EXPECT_EQ(errh.message(1).etype, etype_internal);

  set_terms(core, {2, 1});
  Error_handler e2;
  EXPECT_TRUE(l_check_model_terms(e2, core));
  // The mv term stands first in the model, yet the result is 2: the function stores the factor
  // number and not the place.
  EXPECT_EQ(core.fit_job.mvterm, 2);
  EXPECT_FALSE(core.fit_job.submodel_flag);

  struct Case {
    std::string name;
    std::int64_t nyfac, lbin;
    bool ok;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"response field", 1, 1, true, ""},
           {"no response", 0, 1, false, "invalid analysis trait number, NYFAC = 0, NYCOL = 0, LBIN = 1"},
           {"beyond the fields", 1, 0, false, "invalid analysis trait number, NYFAC = 1, NYCOL = 1, LBIN = 0"}}) {
    SCOPED_TRACE(c.name);
    core.fit_job.nyfac = c.nyfac;
    // The function writes nycol, so it is cleared for each case. In the last case it has already
    // become 1 when it is found to be above LBIN = 0, and the message shows that value.
    core.fit_job.nycol = 0;
    core.fit_job.lbin = c.lbin;
    Error_handler e3;
    EXPECT_EQ(l_set_nycol(e3, core), c.ok);
    EXPECT_FALSE(e3.terminate);
    if (!c.ok) {
      EXPECT_EQ(texts_of(e3), std::vector<std::string>{c.message});
    }
  }
}

TEST(Thresholds, MultinomialTraits) {
  Communication comm;
  ct_reset(comm, false);
  struct Case {
    std::string name;
    std::int64_t threshold_count, ntrait;
    double smallest, largest;
    std::int64_t ntrait_out;
    std::string message;
  };
  // The first row needs values from 1 to 4, that is 4 - 1 = 3 thresholds, which become 3 traits. A
  // smallest value of 2, a second trait or a single threshold level stops the job. A count that
  // does not exceed the traits changes nothing.
  const std::vector<Case> cases = {
      {"values 1 to 4 make 3 traits", 3, 1, 1.0, 4.0, 3, ""},
      {"values 2 to 4 stop", 3, 1, 2.0, 4.0, 1, "issue in the threshold model specification"},
      {"two traits stop", 3, 2, 1.0, 4.0, 2, "issue in the threshold model specification"},
      {"one threshold level", 1, 1, 1.0, 2.0, 1,
       "issue in the threshold model specification, unexpected number of threshold levels (1)"},
      {"count not above the traits", 2, 2, 1.0, 4.0, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core_data core;
    // The trait factor starts with one level, so the check for 3 levels below shows that it is
    // widened along with the trait count.
    set_factors(core, {{"y", 1, 1, {1, 0, 0, 0}}, {"trait", 1, 0, {-9, 0, 0, 0}}});
    Fit_job_state& job = core.fit_job;
    job.family_codes = {family_multinomial, family_gaussian};
    job.threshold_count = c.threshold_count;
    job.ntrait = c.ntrait;
    job.nycol = 1;
    job.trait_column_map = Array1<std::int64_t>::sized(c.ntrait, 1);
    job.trait_factor_map = Array1<std::int64_t>::sized(c.ntrait, 1);
    job.column_summary = Array2<double>::sized(6, 1);
    // The range is taken from rows 5 and 6 of the summary, not from rows 1 and 3.
    job.column_summary(5, 1) = c.smallest;
    job.column_summary(6, 1) = c.largest;
    Error_handler errh;
    l_set_threshold_traits(errh, comm, core);
    // Holds for every case, the stopping ones included.
    EXPECT_EQ(job.responses_per_record, 2);
    EXPECT_EQ(job.ntrait, c.ntrait_out);
    if (c.message.empty()) {
      EXPECT_EQ(errh.count, 0);
    } else {
      EXPECT_TRUE(errh.terminate);
      EXPECT_EQ(texts_of(errh), std::vector<std::string>{c.message});
    }
    if (c.name == "values 1 to 4 make 3 traits") {
      // The maps grow from one entry to three, all pointing at the single column that holds the
      // response.
      EXPECT_EQ(job.trait_column_map.vec(), (std::vector<std::int64_t>{1, 1, 1}));
      EXPECT_EQ(core.factors.flevel(2), 3);
    }
  }
  Core_data gaussian;
  // Starts at 2 so that the return to 1 for a family that is not multinomial can be seen.
  gaussian.fit_job.responses_per_record = 2;
  Error_handler errh;
  l_set_threshold_traits(errh, comm, gaussian);
  EXPECT_EQ(gaussian.fit_job.responses_per_record, 1);
}

TEST(GridFill, NeedsTheMvTermAndFieldsAtTheirOwnPositions) {
  Core_data core;
  // row and col lie at columns 1 and 2, matching their factor numbers, but x is factor 3 with
  // three columns before it, so it lies at column 4.
  set_factors(core, {{"row", 10, 1, {10, 0, 0, 0}}, {"col", 8, 1, {8, 0, 1, 0}}, {"x", 1, 1, {1, 0, 3, 0}}});
  core.rowfactor = 1;
  core.columnfactor = 2;
  Error_handler errh;
  // Row and column are acceptable here; only the mv term is missing, and that is the case that
  // earns a notice.
  EXPECT_EQ(l_grid_fill_state(errh, core), -1);
  EXPECT_EQ(texts_of(errh), std::vector<std::string>{
                                "you must include mv in the linear model if you want to fill-out the spatial grid"});
  EXPECT_EQ(errh.message(1).etype, etype_notice);
  // Any mv term will do for this check; the table itself holds no factor 4.
  core.fit_job.mvterm = 4;
  Error_handler e2;
  EXPECT_EQ(l_grid_fill_state(e2, core), 0);
  core.columnfactor = 3;  // field 3 lies at column 4
  EXPECT_EQ(l_grid_fill_state(e2, core), -1);
  core.rowfactor = 0;
  EXPECT_EQ(l_grid_fill_state(e2, core), -1);
  // The refusals for a misplaced or missing factor are silent, unlike the one for the missing mv
  // term.
  EXPECT_EQ(e2.count, 0);
}

TEST(ChecksBeforeDesign, ColumnsAndTheThresholdsTerm) {
  Communication comm;
  ct_reset(comm, false);
  Core_data core;
  set_factors(core, {{"y", 1, 1, {1, 0, 0, 0}}, {"trait", 3, 0, {-9, 0, 0, 0}}});
  set_terms(core, {1});
  core.fit_job.lbin = 1;
  // A field number of 2 with one data column would point past the data, so the job must stop.
  core.fit_job.ncol = 2;
  Error_handler errh;
  l_check_before_design(errh, comm, core);
  EXPECT_EQ(texts_of(errh), std::vector<std::string>{"unexpected number of columns, NCOL = 2, LBIN = 1"});
  EXPECT_TRUE(errh.terminate);

  // Removes the first fault, so that the next message can only come from the missing trait term.
  core.fit_job.ncol = 0;
  core.fit_job.family_codes = {family_multinomial, family_gaussian};
  Error_handler e2;
  l_check_before_design(e2, comm, core);
  EXPECT_EQ(texts_of(e2), std::vector<std::string>{
                              "the model term \"trait\" must be fitted in multinomial models to model the Thresholds"});
  // Factor 2 is the trait factor, and naming it among the terms is enough to pass.
  set_terms(core, {1, 2});
  Error_handler e3;
  l_check_before_design(e3, comm, core);
  EXPECT_EQ(e3.count, 0);
}

TEST(BinomialCounts, LargestValueAboveOne) {
  Core_data core;
  set_factors(core, {{"y", 1, 1, {1, 0, 0, 0}}, {"n", 1, 1, {1, 0, 1, 0}}, {"y2", 1, 1, {1, 0, 2, 0}}});
  Fit_job_state& job = core.fit_job;
  job.column_summary = Array2<double>::sized(6, 3);
  // Row 3 is the largest value: 7 for y can only be a count, while 1 for y2 is also what plain 0
  // and 1 data would give.
  job.column_summary(3, 1) = 7.0;
  job.column_summary(3, 3) = 1.0;
  job.nycol = 1;
  job.family_codes = {family_binomial, family_gaussian};
  EXPECT_FALSE(l_binomial_count_flag(core));  // no totals field
  // With a totals field named, the 7 of the response now counts.
  job.ncol = 2;
  EXPECT_TRUE(l_binomial_count_flag(core));
  job.family_codes = {family_binomial, family_binomial};
  job.second_total_field = 2;
  // The second response is factor 3, y2, whose largest value is 1, so the 7 of the first response
  // no longer matters.
  job.response_list = Array1<std::int64_t>::from({1, 3});
  EXPECT_FALSE(l_binomial_count_flag(core));  // the second family's response decides
}

TEST(ListingLines, AnalysisOfTheResponses) {
  Core_data core;
  set_factors(core, {{"yield", 1, 1, {}}, {"height", 1, 1, {}}, {"weight", 1, 1, {}}});
  Communication comm;
  ct_reset(comm, false);
  std::map<std::int32_t, std::string> texts;
  Fit_job_state& job = core.fit_job;
  job.nresp = 1;
  job.nyfac = 1;
  job.response_list = Array1<std::int64_t>::from({1});
  l_add_bi_uni_mult_info_line(comm, job, core.factors, capture_text_output(texts));
  EXPECT_TRUE(texts.empty());

  comm.output_to_file = true;
  std::string name = "yield";
  name.resize(factor_name_width, ' ');
  l_add_bi_uni_mult_info_line(comm, job, core.factors, capture_text_output(texts));
  EXPECT_EQ(texts[unit_listing], "\n Univariate analysis of " + name + "\n");

  texts.clear();
  job.nresp = 2;
  // The minus sign on the second entry is ignored when the name is looked up: -2 prints height.
  job.response_list = Array1<std::int64_t>::from({1, -2});
  l_add_bi_uni_mult_info_line(comm, job, core.factors, capture_text_output(texts));
  // With two or more responses the names are printed without their padding, unlike the single name
  // above.
  EXPECT_EQ(texts[unit_listing], "\n Bivariate analysis of yield and height\n");

  texts.clear();
  job.nresp = 3;
  job.response_list = Array1<std::int64_t>::from({1, 2, 3});
  l_add_bi_uni_mult_info_line(comm, job, core.factors, capture_text_output(texts));
  EXPECT_EQ(texts[unit_listing], "\n Multivariate analysis of\n yield\n height\n weight\n\n");
}

TEST(Submodels, ResizedAndClearedWithoutImpute) {
  Core_data core;
  set_terms(core, {1, 2, 3});
  // The marks are the parse's (two of the three terms carry one); what the
  // vector held before is not kept.
  core.terms.submds = Array1<std::int64_t>::from({2, 5});
  core.fit_job.term_submodels = Array1<std::int64_t>::from({7, 7, 7, 7});
  core.impute = 1;
  Error_handler errh;
  l_set_submodels(errh, core);
  // The marks 2 and 5 are copied and the third term, which has none, gets 0; the old length of 4
  // is gone.
  EXPECT_EQ(core.fit_job.term_submodels.vec(), (std::vector<std::int64_t>{2, 5, 0}));
  // nsubmd is the largest mark, not the number of marked terms, which would be 2.
  EXPECT_EQ(core.fit_job.nsubmd, 5);
  core.impute = 0;
  l_set_submodels(errh, core);
  // Without imputation the marks are dropped, although terms.submds still holds them.
  EXPECT_EQ(core.fit_job.term_submodels.vec(), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(core.fit_job.nsubmd, 0);
  set_terms(core, {});
  l_set_submodels(errh, core);
  // With no terms there is nothing to take a largest value from, so the result is the lowest
  // 64-bit number and not 0. Code that uses nsubmd must not take it for a count.
  EXPECT_EQ(core.fit_job.nsubmd, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(errh.count, 0);
}

TEST(WorkingResponses, SizedFromRecordsTraitsAndResponsesPerRecord) {
  Core_data core;
  Fit_job_state& job = core.fit_job;
  job.records_stored = 7;
  job.ntrait = 3;
  job.responses_per_record = 2;
  Error_handler errh;
  l_size_working_responses(errh, core);
  EXPECT_EQ(errh.count, 0);
  // 7 records * 3 traits * 2 responses per record = 42.
  EXPECT_EQ(job.working_responses.size(), 42);
  // A product past the 64-bit range is refused, not wrapped.
  job.records_stored = std::int64_t{1} << 40;
  // 2^40 * 2^30 = 2^70 is beyond the largest 64-bit value, just under 2^63, so the product has to
  // be checked before anything is allocated.
  job.ntrait = std::int64_t{1} << 30;
  l_size_working_responses(errh, core);
  EXPECT_TRUE(errh.terminate);
  // The first call added no message, so message 1 belongs to the refused size.
  EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
  // The 42 places from the first call must be gone too, so that no later code finds an array of
  // the wrong size.
  EXPECT_FALSE(job.working_responses.allocated());
}

}  // namespace
}  // namespace tarvex
