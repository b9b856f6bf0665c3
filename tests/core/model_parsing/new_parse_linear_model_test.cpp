// The model parse of whole standardised jobs: the README's example from
// formula text to the factor and term tables, the residual sections, the
// term order and the equation layout, all worked by hand; then responses,
// families, traits, weights and options on small jobs, and every message
// that bad input reaches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model_description/api_model_description.hpp"
#include "fit_job/core_data_type.hpp"
#include "fit_job/stage_views.hpp"
#include "model_parse_test_support.hpp"
#include "model_parsing/model_parse.hpp"

namespace tarvex {
namespace {

using test::Data_variable;
using test::Factor_row;

// Drives whole jobs through the model parse and compares the tables, settings and messages it
// leaves with hand-worked values. Each test fills a Job: prepare reads the JSON, standardises it
// on request and installs hand-made variables, and parse then works on that same job. prepare has
// to run first, because parse uses the model pointer and factor tables it sets. Appended factors
// are numbered on from the last variable, so the order of the variables fixes the expected
// numbers. The README job alone goes on to term ordering, the equation layout and the residual
// model.
const double r01 = static_cast<double>(0.1f);

// model points into the tree held by root and is usable only as long as root keeps that tree. The
// one handler errh collects messages from all later stages of a job.
struct Job {
  Json_context json;
  Json_tree root;
  Json_value* model = nullptr;
  Core_data core;
  Error_handler errh;
  Communication comm = test::host_flavour();
};

// The job text standardised as a process call does, with the variables set
// up by hand as the variable definitions would leave them.
void prepare(Job& job, const char* text, const std::vector<Data_variable>& vars, bool standardise = true) {
  job.root = json_parse(job.json, text);
  ASSERT_NE(job.root, nullptr) << job.json.error_message;
  if (standardise) {
    // Standardising reports to a handler of its own, so nothing it says gets into job.errh, whose
    // texts the tests compare exactly.
    Error_handler s;
    api_standardise_and_expand_json(s, job.comm, job.json, job.root.get(), true);
    ASSERT_FALSE(s.terminate) << test::texts(s).front();
  }
  // Looked up only after standardising has worked on the tree, so the pointer belongs to its final
  // form.
  job.model = json_find_child(job.root.get(), "model");
  cdt_initialise(job.core, job.errh);
  // The variables go in after cdt_initialise, so initialising the core cannot disturb them.
  job.core.factors = test::data_variables(vars);
}

// The driver's form: the job options are found beside the model.
void parse(Job& job) { new_parse_linear_model(job.errh, job.comm, job.json, job.model, job.core); }

// Gives the factor number of each model term in its current order; only the first nfactp entries,
// counted from 1, are read.
std::vector<std::int64_t> neword(const Term_table& t) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 1; i <= t.nfactp; ++i) v.push_back(t.neword(i));
  return v;
}

std::vector<double> gammas(const Term_table& t) {
  std::vector<double> v;
  for (std::int64_t i = 1; i <= t.nfactp; ++i) v.push_back(t.gammas(i));
  return v;
}

// An unallocated list reads as an empty one, so its size is not asked for.
std::vector<std::int64_t> cells(const Array1<std::int64_t>& a) {
  std::vector<std::int64_t> v;
  if (!a.allocated()) return v;
  for (std::int64_t i = 1; i <= a.size(); ++i) v.push_back(a(i));
  return v;
}

// The model parts are formula text, so this job has to be standardised first. The options stand
// beside the model and not inside it.
const char* readme_job = R"J({
  "dataset": {"name": "trial", "number_of_observations": 96,
              "variables": ["yield", "variety", "site", "rep", "row", "col"]},
  "model": {"response": "yield", "fixed": "variety", "random": "at(site):rep",
            "residual": "ar1(row):ar1(col)"},
  "options": {"maxiterations": 30}})J";

// The order gives the factor numbers: yield 1, variety 2, site 3, rep 4, row 5 and col 6. With one
// column each, the field offsets are one less, so site has offset 2.
std::vector<Data_variable> readme_variables() {
  return {{"yield", 0}, {"variety", 10}, {"site", 3}, {"rep", 4}, {"row", 12}, {"col", 8}};
}

// Takes one job through four stages on the same core: parse, term order, equation layout and
// residual model. Each stage starts from what the one before it left, so the calls cannot be
// swapped. In the rows, at(site,1) holds site's factor number 3, its offset 2 and the level 1,
// while at(site,1):rep holds factors 8 and 4 with their sizes 1 and 4.
TEST(NewParseLinearModel, ReadmeJobFromFormulaTextToEquationLayout) {
  Job job;
  prepare(job, readme_job, readme_variables());
  parse(job);
  ASSERT_FALSE(job.errh.terminate) << test::texts(job.errh).front();
  EXPECT_TRUE(test::texts(job.errh).empty());
  // A reference and not a copy, so the residual factors appended further down are seen through it
  // as well.
  const Factor_tables& t = job.core.factors;
  // mu, then at(site) level by level, each level's factor before its product with rep.
  test::expect_rows(t, 7,
                    {{"mu", 1, 0, {-8, 0, -1, 0}},
                     {"at(site,1)", 1, 1, {-15, 3, 2, 1}},
                     {"at(site,1):rep", 4, 0, {8, 4, 1, 4}},
                     {"at(site,2)", 1, 1, {-15, 3, 2, 2}},
                     {"at(site,2):rep", 4, 0, {10, 4, 1, 4}},
                     {"at(site,3)", 1, 1, {-15, 3, 2, 3}},
                     {"at(site,3):rep", 4, 0, {12, 4, 1, 4}}});
  // The terms are mu 7, variety 2 and the three products 9, 11 and 13. The at(site,k) factors 8,
  // 10 and 12 are in the table only as components and are not terms.
  EXPECT_EQ(neword(job.core.terms), (std::vector<std::int64_t>{7, 2, 9, 11, 13}));
  // The two fixed terms carry 0 and the three random terms 0.1 in single precision.
  EXPECT_EQ(gammas(job.core.terms), (std::vector<double>{0, 0, r01, r01, r01}));
  for (std::int64_t i = 1; i <= job.core.terms.nfactp; ++i) EXPECT_EQ(job.core.terms.noeff(i), 0);

  const Fit_job_state& fj = job.core.fit_job;
  EXPECT_EQ(fj.nyfac, 1);
  EXPECT_EQ(fj.nresp, 1);
  EXPECT_EQ(fj.ntrait, 1);
  EXPECT_EQ(fj.ncol, 0);
  EXPECT_EQ(fj.family_codes, (std::array<std::int64_t, 2>{1, 1}));
  EXPECT_EQ(fj.link_codes, (std::array<std::int64_t, 2>{1, 1}));
  const Model_parse_settings& s = job.core.model_parse;
  // An untransformed response has this tiny negative power and not 0, because 0 is what a log
  // response gets.
  EXPECT_EQ(s.response_power, -1e-37);
  EXPECT_EQ(s.dispersion, 1.0);
  EXPECT_EQ(s.dispersion_flag, 1);
  EXPECT_EQ(s.glm_flag, 0);
  // The job has no varscale, so no Sigma setting is made; the ar1 terms of its residual draw no
  // notice about that.
  EXPECT_EQ(s.sigma_setting, 0);
  EXPECT_EQ(s.response_columns, 1);
  EXPECT_EQ(s.weights_factor, 0);
  EXPECT_EQ(s.parse_setting_50, 50);

  // Term order: mu and variety are dense (written back in reverse order),
  // the random terms all have 4 levels.
  reorder_model_terms(job.errh, job.comm, job.core);
  EXPECT_TRUE(test::texts(job.errh).empty());
  EXPECT_EQ(neword(job.core.terms), (std::vector<std::int64_t>{2, 7, 9, 11, 13}));
  // 10 levels of variety, 1 of mu and one more equation make 12, the same number the layout gives
  // as dense_end.
  EXPECT_EQ(job.core.dense, 12);
  EXPECT_EQ(job.core.gdense, 0);

  // The layout follows the term order, so it has to come after reorder_model_terms: the first size
  // below is variety's 10 only because variety was moved ahead of mu.
  more_aidata_setup(job.errh, job.comm, job.core);
  ASSERT_FALSE(job.errh.terminate);
  const Equation_layout& e = job.core.layout;
  // The effects come to 10 + 1 + 12 = 23 and the layout holds one equation more, 24.
  EXPECT_EQ(e.equation_count, 1 + 10 + 1 + 3 * 4);
  EXPECT_EQ(e.dense_end, 12);
  // Counted in the new term order, where positions 1 and 2 are variety and mu and position 3 is
  // at(site,1):rep.
  EXPECT_EQ(e.first_random_term, 3);
  EXPECT_EQ(e.random_term_counter, 4);
  // Another single-precision constant widened to double, which the exact comparison has to
  // reproduce.
  EXPECT_EQ(e.shrink_factor, static_cast<double>(0.316f));
  EXPECT_EQ(e.term_sizes(1), 10);
  EXPECT_EQ(e.term_sizes(3), 4);
  EXPECT_EQ(e.term_constraint_codes(2), 1);

  // No data are read in this test, so the record count is set by hand; 96 is the 12 rows by 8
  // columns of the residual product.
  job.core.fit_job.records_stored = 96;
  new_getrcov(job.errh, job.comm, job.json, job.model, job.core);
  ASSERT_FALSE(job.errh.terminate) << test::texts(job.errh).front();
  // The residual factors follow the 13 already there. A variance model's row holds the number of
  // the factor it covers, 5 for row, and the product holds factors 14 and 15 with sizes 12 and 8,
  // giving 96 levels.
  test::expect_rows(t, 14,
                    {{"ar1(row)", 12, 1, {-40, 1, 5, 1}},
                     {"ar1(col)", 8, 1, {-40, 1, 6, 1}},
                     {"ar1(row):ar1(col)", 96, 0, {14, 15, 12, 8}}});
  EXPECT_EQ(t.facflg(14), 0);  // a variance model over an existing factor
  // Three cells in use, one section, and that section is the product, factor 16.
  EXPECT_EQ(cells(job.core.residual.rcov), (std::vector<std::int64_t>{3, 1, 16}));
  EXPECT_EQ(job.core.residual.kind, 2);
  EXPECT_EQ(job.core.residual.term_count, 1);
  EXPECT_EQ(job.core.residual.residual_given, 1);
  EXPECT_EQ(job.core.fit_job.mvterm, -1);
}

// check looks at the core once the messages have been compared; messages stays empty for a case
// that should pass without a notice.
struct Option_case {
  const char* name;
  const char* job;
  std::vector<Data_variable> vars;
  std::vector<std::string> messages;
  std::function<void(const Core_data&)> check;
};

// Model functions of the catalogue written as formula text in the random
// part: the standardised term goes through the parse into one factor whose
// row is worked by hand (factors 1..10 are the variables, mu is 11).
TEST(NewParseLinearModel, CatalogueFunctionsFromFormulaText) {
  // The order sets the numbers used in the rows: site is factor 3 with offset 2, row is factor 4,
  // and a, b and c are 6, 9 and 10.
  const std::vector<Data_variable> vars = {{"y", 0}, {"x", 0}, {"site", 4}, {"row", 6}, {"rep", 3},
                                           {"a", 2}, {"animal", -1}, {"g", 4}, {"b", 3}, {"c", 5}};
  struct Case {
    const char* term;
    std::vector<Factor_row> rows;  // from factor 12
  };
  // The -40 rows hold the covered factor's number third, while rows such as spl(x) hold its
  // offset: x appears as 2 in exp(x) and as 1 in spl(x). In the ar rows the last value is the
  // order, plus 1000 for the v form and 2000 for the h form, so ar2v gives 1002 and ar1h 2001.
  // fa(site,2) has 4 + 2 = 6 levels and con(site) 4 - 1 = 3. A three-way product is built from the
  // right: b:c is factor 12 with 15 levels, then a with 12 gives 30.
  const std::vector<Case> cases = {
      {"ar1(row)", {{"ar1(row)", 6, 1, {-40, 1, 4, 1}}}},
      {"ar1h(row)", {{"ar1h(row)", 6, 1, {-40, 1, 4, 2001}}}},
      {"ar2v(row)", {{"ar2v(row)", 6, 1, {-40, 1, 4, 1002}}}},
      {"arma(row)", {{"arma(row)", 6, 1, {-40, 3, 4, 0}}}},
      {"ma2(row)", {{"ma2(row)", 6, 1, {-40, 2, 4, 2}}}},
      {"sar(row)", {{"sar(row)", 6, 1, {-40, 8, 4, 0}}}},
      {"corgh(site)", {{"corgh(site)", 4, 1, {-40, 6, 3, 2000}}}},
      {"cor(site)", {{"cor(site)", 4, 1, {-40, 4, 3, 0}}}},
      {"corv(site)", {{"corv(site)", 4, 1, {-40, 4, 3, 1000}}}},
      {"corb(site,2)", {{"corb(site,2)", 4, 1, {-40, 5, 3, 0}}}},
      {"exp(x)", {{"exp(x)", 1, 1, {-40, 10, 2, 0}}}},
      {"gau(x)", {{"gau(x)", 1, 1, {-40, 11, 2, 0}}}},
      {"us(site)", {{"us(site)", 4, 1, {-40, 25, 3, 0}}}},
      {"diag(site)", {{"diag(site)", 4, 1, {-40, 24, 3, 0}}}},
      {"id(site)", {{"id(site)", 4, 1, {-40, 0, 3, 0}}}},
      {"ante(site)", {{"ante(site)", 4, 1, {-40, 28, 3, 1}}}},
      {"chol(site)", {{"chol(site)", 4, 1, {-40, 27, 3, 1}}}},
      {"cholc(site)", {{"cholc(site)", 4, 1, {-40, 27, 3, 5001}}}},
      {"lvr(site)", {{"lvr(site)", 4, 1, {-40, 19, 3, 0}}}},
      {"mthr(site)", {{"mthr(site)", 4, 1, {-40, 25, 3, 0}}}},
      {"facv(site,2)", {{"facv(site,2)", 4, 1, {-40, 29, 3, 2}}}},
      {"facv(site)", {{"facv(site)", 4, 1, {-40, 29, 3, 1}}}},
      {"sfa(site)", {{"sfa(site)", 4, 1, {-40, 26, 3, 1}}}},
      {"chol(site,2)", {{"chol(site,2)", 4, 1, {-40, 27, 3, 2}}}},
      {"cholc(site,2)", {{"cholc(site,2)", 4, 1, {-40, 27, 3, 5002}}}},
      {"ante(site,2)", {{"ante(site,2)", 4, 1, {-40, 28, 3, 2}}}},
      {"fa(site,2)", {{"fa(site,2)", 6, 1, {-40, 31, 3, 2}}}},
      {"sfa(site,2)", {{"sfa(site,2)", 4, 1, {-40, 26, 3, 2}}}},
      {"rr(site,2)", {{"rr(site,2)", 6, 1, {-40, 31, 3, 2}}}},
      {"idv(units)", {{"units", -9, 0, {-9, 0, 0, 0}}, {"idv(units)", -9, 0, {-40, 0, 12, 1000}}}},
      {"spl(x)", {{"spl(x)", -3, 1, {-3, 0, 1, 0}}}},
      {"pol(x,2)", {{"pol(x,2)", -7, 1, {-7, 0, 1, 2}}}},
      {"leg(x,2)", {{"leg(x,2)", -13, 1, {-13, 0, 1, 2}}}},
      {"lin(x)", {{"lin(x)", 1, 1, {0, 0, 1, 0}}}},
      {"con(site)", {{"con(site)", 3, 1, {3, 0, 2, -1}}}},
      {"fac(x)", {{"fac(x)", -5, 1, {-5, 0, 1, 0}}}},
      {"uni(site)", {{"uni(site)", 0, 1, {-9, 0, 2, 0}}}},
      {"and(a)", {{"and(a)", 2, 0, {-12, 6, 1, 0}}}},
      {"zero(3)", {{"zero(3)", 3, 0, {-39, 0, 0, 0}}}},
      {"us(site):ar1(row)",
       {{"us(site)", 4, 1, {-40, 25, 3, 0}},
        {"ar1(row)", 6, 1, {-40, 1, 4, 1}},
        {"us(site):ar1(row)", 24, 0, {12, 13, 4, 6}}}},
      {"a:b:c", {{"b:c", 15, 0, {9, 10, 3, 5}}, {"a:b:c", 30, 0, {6, 12, 2, 15}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    Job job;
    // The term is pasted into the JSON as it stands, so a new term must not contain a quote or a
    // backslash.
    const std::string text =
        std::string(R"J({"model":{"response":"y","fixed":"mu","random":")J") + c.term + "\"}}";
    prepare(job, text.c_str(), vars);
    parse(job);
    // The streamed text is evaluated only when the check fails, that is when there is a first
    // message to show.
    EXPECT_TRUE(test::texts(job.errh).empty()) << test::texts(job.errh).front();
    test::expect_rows(job.core.factors, 12, c.rows);
    // Components are appended before the factor that uses them, so the random term, last in the
    // model, must also be the last factor in the table.
    EXPECT_EQ(job.core.terms.neword(job.core.terms.nfactp), job.core.factors.nfact);
  }
}

TEST(NewParseLinearModel, ResponsesFamiliesTraitsWeightsAndOptions) {
  // Factor numbers used by the checks: y 1, x 2, n 3, w 4, g 5 and y2 6, so the first appended
  // factor is 7.
  const std::vector<Data_variable> vars = {{"y", 0}, {"x", 0}, {"n", 0}, {"w", 0}, {"g", 4}, {"y2", 0}};
  const std::vector<Option_case> cases = {
      {"log response with a constant", R"J({"model":{"response":"log(y,2)","fixed":"x"}})J", vars, {},
       [](const Core_data& c) {
         EXPECT_EQ(c.model_parse.response_power, 0.0);
         EXPECT_EQ(c.model_parse.response_constant, 2.0);
         // The transformed response is a new factor, and nyfac names that one instead of y, which
         // is factor 1.
         EXPECT_EQ(c.fit_job.nyfac, 7);
         EXPECT_EQ(c.factors.inter(inter_code, 7), -21);
       }},
      {"two responses, one multinomial family for both",
       R"J({"model":{"response":["y","y2"],"family":"multinomial()","fixed":"x"}})J", vars, {},
       [](const Core_data& c) {
         // A single multinomial family is applied to both responses. A single gaussian family for
         // two responses is refused, as the bad models below show.
         EXPECT_EQ(c.fit_job.family_codes, (std::array<std::int64_t, 2>{9, 9}));
         EXPECT_EQ(c.fit_job.link_codes, (std::array<std::int64_t, 2>{2, 2}));
         EXPECT_EQ(c.fit_job.ntrait, 2);
         EXPECT_EQ(c.fit_job.response_list(2), 6);
       }},
      {"multinomial without k", R"J({"model":{"response":"y","family":"multinomial()","fixed":"x"}})J", vars, {},
       [](const Core_data& c) {
         // y is set up as a variate with 1 level; without k the parse takes 3 categories and
         // writes that back to the factor table. Three categories give 2 thresholds and 2 traits.
         EXPECT_EQ(c.factors.flevel(1), 3);
         EXPECT_EQ(c.fit_job.threshold_count, 2);
         EXPECT_EQ(c.fit_job.ntrait, 2);
         EXPECT_EQ(c.model_parse.glm_flag, 0);
         // trait is appended ahead of mu, with one level per trait.
         test::expect_rows(c.factors, 7, {{"trait", 2, 0, {-8, 0, -1, 0}}, {"mu", 1, 0, {-8, 0, -1, 0}}});
       }},
      {"two gaussian responses get the trait factor",
       R"J({"model":{"response":["y","y2"],"family":[{"name":"gaussian"},{"name":"gaussian"}],"fixed":"trait"}})J",
       vars, {},
       [](const Core_data& c) {
         EXPECT_EQ(c.fit_job.ntrait, 2);
         // Two gaussian responses switch the Sigma setting on and the dispersion flag off; the
         // README job, with one response, has 0 and 1 here.
         EXPECT_EQ(c.model_parse.sigma_setting, 1);
         EXPECT_EQ(c.model_parse.dispersion_flag, 0);
         // expect_rows also compares nfact, so this single row shows that no mu was added when
         // trait is the fixed part.
         test::expect_rows(c.factors, 7, {{"trait", 2, 0, {-8, 0, -1, 0}}});
         EXPECT_EQ(c.terms.neword(1), 7);
       }},
      {"binomial totals become the weights", R"J({"model":{"response":"y","family":"binomial(total=n)","fixed":"x"}})J",
       vars, {},
       [](const Core_data& c) {
         EXPECT_EQ(c.fit_job.family_codes[0], 2);
         EXPECT_EQ(c.fit_job.link_codes[0], 2);
         EXPECT_EQ(c.model_parse.glm_flag, 1);
         // The total named in the family, n, is factor 3 and takes the place that a weights
         // variable has in a gaussian model.
         EXPECT_EQ(c.model_parse.weights_factor, 3);
         EXPECT_EQ(c.fit_job.ncol, 3);
         EXPECT_EQ(c.model_parse.dispersion_flag, 0);
       }},
      {"gaussian weights", R"J({"model":{"response":"y","fixed":"x","weights":"w"}})J", vars, {},
       [](const Core_data& c) {
         EXPECT_EQ(c.model_parse.weights_factor, 4);
         EXPECT_EQ(c.fit_job.ncol, 4);
       }},
      // Only the gaussian identity-link model reads the weights: a
      // generalised model says it does not use them.
      {"weights in a poisson model", R"J({"model":{"response":"y","family":"poisson()","fixed":"x","weights":"w"}})J",
       vars,
       {"the weights variable, w, is not used by a generalised linear model: give binomial totals in the family"},
       [](const Core_data& c) {
         // The model is still accepted, but w is dropped: both fields stay 0 instead of 4.
         EXPECT_EQ(c.model_parse.weights_factor, 0);
         EXPECT_EQ(c.fit_job.ncol, 0);
       }},
      {"poisson with its default link", R"J({"model":{"response":"y","family":"poisson()","fixed":"x"}})J", vars, {},
       [](const Core_data& c) {
         // The link codes seen here agree with the order of names in the unknown-link message:
         // identity 1, logit 2, probit 3 and log 5.
         EXPECT_EQ(c.fit_job.link_codes[0], 5);
         EXPECT_EQ(c.model_parse.glm_flag, 1);
       }},
      {"gamma with a probit link", R"J({"model":{"response":"y","family":"gamma(link=probit)","fixed":"x"}})J", vars,
       {}, [](const Core_data& c) { EXPECT_EQ(c.fit_job.link_codes[0], 3); }},
      {"a given dispersion", R"J({"model":{"response":"y","family":"poisson(dispersion=2.5)","fixed":"x"}})J",
       vars, {},
       [](const Core_data& c) {
         EXPECT_EQ(c.model_parse.dispersion, 2.5);
         // Giving a dispersion clears the flag and turns the Sigma setting on, as varscale does in
         // its own case.
         EXPECT_EQ(c.model_parse.dispersion_flag, 0);
         EXPECT_EQ(c.model_parse.sigma_setting, 1);
       }},
      {"too small phi", R"J({"model":{"response":"y","family":"gaussian(phi=0.00005)","fixed":"x"}})J",
       vars,
       {"the supplied value of phi (0.500000000000000E-04) is too small, the default value of "
        "0.100000000000000E+01 will be used instead"},
       [](const Core_data& c) { EXPECT_EQ(c.model_parse.phi[0], 1.0); }},
      {"quadrature defaults", R"J({"model":{"response":"y","fixed":"x","options":{"quadgf":"g"}}})J", vars, {},
       [](const Core_data& c) {
         EXPECT_EQ(c.model_parse.quadrature_factor, 5);
         EXPECT_EQ(c.model_parse.nqp, 10);
         EXPECT_EQ(c.model_parse.zcol, 1);
         EXPECT_EQ(c.model_parse.quadrature_points, 10);
         // No family is named in this job. Asking for quadrature moves the family and link from 1
         // and 1 to 2 and 2, the codes the binomial case gets.
         EXPECT_EQ(c.fit_job.family_codes[0], 2);
         EXPECT_EQ(c.fit_job.link_codes[0], 2);
       }},
      {"quadrature in two dimensions",
       R"J({"model":{"response":"y","fixed":"x","options":{"quadgf":"g","nqp":5,"zcol":2,"aod":true}}})J", vars, {},
       [](const Core_data& c) {
         // The number of points is nqp to the power zcol: 5 points in 2 dimensions give 25, and
         // the defaults above give 10 in one.
         EXPECT_EQ(c.model_parse.quadrature_points, 25);
         EXPECT_EQ(c.model_parse.overdispersion_code, 2);
       }},
      {"pearson residuals", R"J({"model":{"response":"y","fixed":"x","options":{"yht_residuals":"pearson"}}})J", vars,
       {},
       [](const Core_data& c) {
         EXPECT_EQ(c.model_parse.residual_kind, 2);
         // With no scale given, pearson residuals bring scale 2 with them; the next case shows
         // that an explicit response scale overrides this with 3.
         EXPECT_EQ(c.model_parse.fitted_value_scale, 2);
       }},
      {"pearson residuals on the response scale",
       R"J({"model":{"response":"y","fixed":"x",
                     "options":{"yht_residuals":"pearson","fitted_values_scale":"response"}}})J",
       vars, {},
       [](const Core_data& c) {
         EXPECT_EQ(c.model_parse.residual_kind, 2);
         EXPECT_EQ(c.model_parse.fitted_value_scale, 3);
       }},
      {"offset", R"J({"model":{"response":"y","fixed":"x","options":{"offset":"n"}}})J", vars, {},
       [](const Core_data& c) { EXPECT_EQ(c.model_parse.offset_factor, 3); }},
      {"varscale", R"J({"model":{"response":"y","fixed":"x"},"options":{"varscale":1.0}})J", vars, {},
       [](const Core_data& c) {
         // varscale is read from the options beside the model, unlike the earlier cases, whose
         // options are inside it.
         EXPECT_EQ(c.model_parse.sigma_setting, 1);
         EXPECT_EQ(c.model_parse.dispersion_flag, 0);
       }},
      {"a response over 91 columns is accepted", R"J({"model":{"response":"y","fixed":"x"}})J",
       {{"y", 0, 91}, {"x", 0}}, {},
       [](const Core_data& c) {
         // 91 columns are the most accepted for a response, and 92 is refused among the bad
         // models. Each column counts as a trait, and factor 3, the first after the two variables,
         // gets 91 levels.
         EXPECT_EQ(c.fit_job.ntrait, 91);
         EXPECT_EQ(c.factors.flevel(3), 91);
       }},
  };
  for (const Option_case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    prepare(job, c.job, c.vars);
    parse(job);
    EXPECT_FALSE(job.errh.terminate);
    EXPECT_EQ(test::texts(job.errh), c.messages);
    // Runs even if the messages differ, since the checks above do not stop the test.
    c.check(job.core);
  }
}

TEST(NewParseLinearModel, BadModelsStopWithTheirMessages) {
  const std::vector<Data_variable> vars = {{"y", 0}, {"x", 0}, {"y2", 0}, {"g", 4}};
  struct Case {
    const char* name;
    const char* job;
    std::vector<Data_variable> vars;
    std::vector<std::string> messages;
    // With true, a fault that stops the standardising step would already fail in prepare. False
    // hands the JSON as written to the parse, so that the parse has to find the fault itself.
    bool standardise = true;
  };
  // Where a path is reported, it follows the message that gives the cause. An offset may be given
  // as a factor number, and 99 is refused because it lies beyond the factors in the table.
  const std::vector<Case> cases = {
      {"no response", R"J({"model":{"fixed":"x"}})J", vars, {"missing key model.response"}},
      {"no formula part", R"J({"model":{"response":"y","residual":{"terms":["units"]}}})J", vars,
       {"at least one fixed, random or sparse is required", "issue occurred trying to process path: model"}, false},
      {"unknown response", R"J({"model":{"response":"zz","fixed":"x"}})J", vars,
       {"the response variable, zz, is unknown"}},
      {"too many response columns", R"J({"model":{"response":"y","fixed":"x"}})J", {{"y", 0, 92}, {"x", 0}},
       {"the response variable is typically a variate. y has too many levels."}},
      {"two responses, one gaussian family",
       R"J({"model":{"response":["y","y2"],"family":"gaussian()","fixed":"x"}})J", vars,
       {"2 response variables were supplied, but 1 distributions", "issue occurred trying to process path: model"}},
      {"three responses, two families",
       R"J({"model":{"response":["y","y2","x"],"family":[{"name":"gaussian"},{"name":"poisson"}],"fixed":"x"}})J",
       vars,
       {"3 response variables were supplied, but 2 distributions", "issue occurred trying to process path: model"},
       false},
      {"unknown family", R"J({"model":{"response":"y","family":{"name":"weibull"},"fixed":"x"}})J", vars,
       {"weibull is not a recogised family name", "valid values are: gaussian, poisson, gamma, negative_binomial",
        "                  binomial, multinomial, threshold and cumulative"},
       false},
      {"unknown link", R"J({"model":{"response":"y","family":{"name":"poisson","link":"loglog"},"fixed":"x"}})J", vars,
       {"loglog is an invalid value for family.link",
        "valid values are: identity, logit, probit, cloglog, log, sqrt, inverse"}, false},
      {"unknown weights", R"J({"model":{"response":"y","fixed":"x","weights":"ww"}})J", vars,
       {"the weight variable, ww, is unknown"}},
      {"three quadrature dimensions", R"J({"model":{"response":"y","fixed":"x","options":{"quadgf":"g","zcol":3}}})J",
       vars, {"3 is an invalid value for zcol, zcol should be either 1 or 2"}},
      {"unknown residual kind", R"J({"model":{"response":"y","fixed":"x","options":{"yht_residuals":"raw"}}})J", vars,
       {"raw is an invalid value for options.yht_residuals", "valid values are: deviance, pearson, response, work"}},
      {"unknown model term", R"J({"model":{"response":"y","fixed":"x + nosuch"}})J", vars,
       {"unknown term (nosuch) in the model"}},
      {"an empty response list", R"J({"model":{"response":[],"fixed":{"terms":["x"]}}})J", vars,
       {"a value was not specified for model.response"}, false},
      {"no categories", R"J({"model":{"response":"y","family":{"name":"multinomial","k":0},"fixed":{"terms":["x"]}}})J",
       vars, {"0 is an invalid value for family.k"}, false},
      {"an offset number past the factors",
       R"J({"model":{"response":"y","fixed":{"terms":["x"]},"options":{"offset":99}}})J",
       vars, {"unable to find a factor called 99", "issue occurred trying to process path: options.offset"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    prepare(job, c.job, c.vars, c.standardise);
    parse(job);
    EXPECT_TRUE(job.errh.terminate);
    const std::vector<std::string> got = test::texts(job.errh);
    // The whole list is compared, so an additional message or a changed order fails the case too.
    EXPECT_EQ(got, c.messages);
    // Stopping early must leave the handler's stack as empty as a full run does.
    EXPECT_EQ(job.errh.stack.count, 0);
  }
}

// Malformed model members end in a message, never in a crash.
TEST(NewParseLinearModel, MalformedModelsAreReported) {
  // Some of these are well formed for an earlier step: a fixed part of plain "x" is valid formula
  // text, but it is malformed here because the parse expects an object with a list of terms.
  const std::vector<const char*> cases = {
      R"J({"model":{"response":{"x":1},"fixed":{"terms":["x"]}}})J",
      R"J({"model":{"response":5,"fixed":{"terms":["x"]}}})J",
      R"J({"model":{"response":[null],"fixed":{"terms":["x"]}}})J",
      R"J({"model":{"response":"y","fixed":"x"}})J",
      R"J({"model":{"response":"y","fixed":{"terms":"x"}}})J",
      R"J({"model":{"response":"y","family":3,"fixed":{"terms":["nosuch"]}}})J",
      R"J({"model":{"response":"y","family":[],"fixed":{"terms":["nosuch"]}}})J",
      R"J({"model":{"response":"y","family":{"name":"binomial","total":"nosuch"},"fixed":{"terms":["x"]}}})J",
      R"J({"model":{"response":"y","family":{"name":"gaussian","phi":"big"},"fixed":{"terms":["x"]}}})J",
      R"J({"model":{"response":"y","fixed":{"terms":["x"]},"options":{"quadgf":"x","nqp":0}}})J",
      R"J({"model":{"response":"y","fixed":{"terms":["x"]},"options":{"aod":"yes"}}})J",
      R"J({"model":{"response":"y","fixed":{"terms":["x"]},"weights":"nosuch"}})J",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Job job;
    // Standardising is skipped so that the malformed members reach the parse unchanged.
    prepare(job, text, {{"y", 0}, {"x", 0}}, false);
    parse(job);
    // The wording is left open; what counts is that something is reported and the stack is empty
    // again.
    EXPECT_GE(job.errh.count, 1);
    EXPECT_EQ(job.errh.stack.count, 0);
  }
}

TEST(NewParseLinearModel, AResponseWithoutDataColumnsIsAnError) {
  Job job;
  // Zero columns make data_variables store 0 for both flevel and nlev of y, so the response is
  // known by name but has no data behind it.
  prepare(job, R"J({"model":{"response":"y","fixed":"x"}})J", {{"y", 0, 0}, {"x", 0}});
  parse(job);
  EXPECT_EQ(test::texts(job.errh), (std::vector<std::string>{"error setting the dependent variable"}));
  EXPECT_EQ(job.errh.message(1).etype, etype_error);
  // No term may be entered when the response could not be set, not even the valid x.
  EXPECT_EQ(job.core.terms.nfactp, 0);
}

TEST(NewParseLinearModel, ModelDescriptionKeptForTheHost) {
  Job job;
  prepare(job, R"J({"model":{"response":"y","fixed":{"terms":["x"]}}})J", {{"y", 0}, {"x", 0}}, false);
  Output_table_store store;
  // This form of the call also takes an output store, in which the model description is left as a
  // text scalar.
  new_parse_linear_model(job.errh, job.comm, job.json, job.model, job.core, store);
  ASSERT_FALSE(job.errh.terminate);
  ASSERT_EQ(store.nscalars, 1);
  EXPECT_EQ(store.scalar(1).name, "INFO_RESPONSE");
  // The text starts at the root and includes the "model" key, although the call was given the
  // model member. The job is written without spaces and is not standardised, so the stored text
  // can be compared with it character by character.
  EXPECT_EQ(*store.scalar(1).sval, R"J({"model":{"response":"y","fixed":{"terms":["x"]}}})J");
}

// The second parse has to discard the factors that the first one appended, or the table would keep
// growing and the factor numbers would shift.
TEST(NewParseLinearModel, AReparseKeepsOnlyTheDataVariables) {
  Job job;
  prepare(job, readme_job, readme_variables());
  parse(job);
  const std::int64_t first = job.core.factors.nfact;
  parse(job);
  // 13 both times: the 6 variables plus mu, three at(site,k) factors and three products.
  EXPECT_EQ(job.core.factors.nfact, first);
  // The terms are rebuilt as well: 5 after the second parse, not 10.
  EXPECT_EQ(job.core.terms.nfactp, 5);
}

}  // namespace
}  // namespace tarvex
