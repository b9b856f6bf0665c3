// The member readers of predict statements on factor tables set up by hand
// (as the model parse leaves them): the base factors of model terms, the
// statement options, classify sets, the qualifiers and their messages, and
// the reader's handling of the "predict" member itself. Expected tables are
// worked by hand from the reader's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../model_parsing/model_parse_test_support.hpp"
#include "predictions/predictions.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// y, x (a covariate with data in [10, 20], mean 15), A (3 levels), B (4),
// C (2) and mu (factor 6, a code -8 factor with no data entry); the model
// terms mu, x, A, B, C, all fixed. Base factors: mu (key 0), x, A, B, C.
struct Model {
  Factor_tables t = test::data_variables({{"y", 0}, {"x", 0}, {"A", 3}, {"B", 4}, {"C", 2}});
  Term_table terms;
  Array2<double> summary = Array2<double>::sized(6, 5);
  Error_handler errh;
  Communication comm = test::host_flavour();
  Json_context json;
  Prediction_requests r;
  i64 link = 1;
  double power = -1e-37;

  Model() {
    add_factor("mu", -8, 0, -1, 1, 0);
    set_terms({6, 2, 3, 4, 5}, {0, 0, 0, 0, 0});
    for (i64 f = 1; f <= 5; ++f) {
      const double lo = f == 2 ? 10.0 : 1.0;
      const double hi = f == 2 ? 20.0 : static_cast<double>(std::max<i64>(t.flevel(f), 1));
      summary(1, f) = lo;
      summary(2, f) = (lo + hi) / 2;
      summary(3, f) = hi;
      summary(5, f) = lo;
      summary(6, f) = hi;
    }
  }
  i64 add_factor(const std::string& name, i64 code, i64 second, i64 entry, i64 flevel, i64 nlev) {
    const i64 f = t.nfact + 1;
    reallocate_factor_information(errh, f, t);
    t.nfact = f;
    std::string padded = name;
    padded.resize(static_cast<std::size_t>(t.facnam.width), ' ');
    t.facnam.a.set(f, padded);
    t.inter(inter_code, f) = code;
    t.inter(inter_link, f) = second;
    t.inter(inter_column, f) = entry;
    t.flevel(f) = flevel;
    t.nlev(f) = nlev;
    return f;
  }
  void set_terms(const std::vector<i64>& neword, const std::vector<double>& gammas) {
    terms.nfactp = static_cast<i64>(neword.size());
    terms.neword = Array1<i64>::from(neword);
    terms.gammas = Array1<double>::from(gammas);
    terms.submds = Array1<i64>::sized(terms.nfactp);
  }
  Array1<double> factor_reals;
  Prediction_model view() const {
    return {.factors = t,
            .terms = terms,
            .submodel = 0,
            .link = link,
            .power = power,
            .column_summary = &summary,
            .factor_reals = factor_reals.allocated() ? &factor_reals : nullptr};
  }
  void run(const std::string& root_text) {
    Json_tree root = json_parse(json, root_text);
    ASSERT_NE(root, nullptr) << json.error_message;
    new_g5vprs(errh, comm, json, root.get(), view(), r);
  }
  std::vector<std::string> texts() const { return test::texts(errh); }
  bool said(const std::string& text) const {
    for (const std::string& s : texts())
      if (s == text) return true;
    return false;
  }
  std::vector<i64> row(i64 ip, i64 row_) const {
    std::vector<i64> v;
    for (i64 k = 1; k <= r.nbasef; ++k) v.push_back(r.pftab(row_, ip * r.nbasef + k));
    return v;
  }
  std::vector<i64> ivals(i64 from, i64 to) const {
    std::vector<i64> v;
    for (i64 i = from; i <= to; ++i) v.push_back(r.ivals(i));
    return v;
  }
  std::vector<double> pvals() const {
    std::vector<double> v;
    for (i64 i = 1; i < r.lpvals; ++i) v.push_back(r.pvals(i));
    return v;
  }
};

// ---- base factors ----

TEST(FindBaseFactors, TemplateOfTheModelTerms) {
  struct Case {
    std::string name;
    void (*prepare)(Model&);
    std::vector<std::vector<i64>> rows;  // template rows 1..6
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"plain terms", [](Model&) {},
       {{6, 2, 3, 4, 5}, {0, 2, 3, 4, 5}, {1, 2, 0, 0, 0}, {0, 0, 3, 4, 5}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
       {}},
      {"a reference and an and() pair stand for the factors they name",
       [](Model& m) {
         const i64 ref = m.add_factor("ref(A)", -40, 0, 3, 3, 0);
         const i64 pair = m.add_factor("and(B)", -12, 4, 0, 4, 0);
         m.set_terms({ref, pair}, {0, 0});
       },
       {{3, 4}, {3, 4}, {0, 0}, {3, 4}, {0, 0}, {0, 0}},
       {}},
      {"an interaction walks both factors; a random term merges into the fixed column",
       [](Model& m) {
         const i64 ab = m.add_factor("A:B", 3, 4, 2, 12, 0);
         m.set_terms({ab, 3}, {0, 0.5});
       },
       {{3, 4}, {3, 4}, {0, 0}, {3, 4}, {3, 0}, {0, 0}},
       {}},
      {"a derived variable stands for the data variable with its entry",
       [](Model& m) {
         const i64 d = m.add_factor("exp(x)", -19, 0, 1, 1, 1);
         m.set_terms({d}, {0});
       },
       {{2}, {2}, {2}, {0}, {0}, {0}},
       {}},
      {"a derived factor without data columns is ignored",
       [](Model& m) {
         const i64 d = m.add_factor("odd(x)", -19, 0, 1, 1, 0);
         m.set_terms({d, 3}, {0, 0});
       },
       {{3}, {3}, {0}, {3}, {0}, {0}},
       {"odd(x) is ignored for prediction"}},
      {"a random relationship factor has key 0 and its levels in row 5",
       [](Model& m) {
         const i64 g = m.add_factor("giv(C)", -8, 0, 4, 10, 0);
         m.set_terms({3, g}, {0, 1.0});
       },
       {{3, 6}, {3, 0}, {0, 0}, {3, 0}, {0, 10}, {0, 0}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    c.prepare(m);
    m.r.npstmt = 1;
    find_base_factors(m.errh, m.view(), m.r);
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    ASSERT_EQ(m.r.nbasef, static_cast<i64>(c.rows.front().size()));
    for (i64 row = 1; row <= 6; ++row) EXPECT_EQ(m.row(0, row), c.rows[static_cast<std::size_t>(row - 1)]) << row;
    EXPECT_EQ(m.texts(), c.messages);
  }
}

// ---- options ----

TEST(ProcessPredictOptions, OptionsIntoTheStatementColumn) {
  struct Case {
    std::string options;
    std::vector<std::pair<i64, i64>> rows;  // (row, value) differing from the reset column
    std::vector<std::string> messages;
    bool terminate = false;
  };
  const std::vector<Case> cases = {
      {R"({"vpv": true, "sed": true})", {{6, 3}}, {}},
      {R"({"sed": true, "vpv": true})", {{6, 3}}, {}},
      {R"({"tdiff": true, "twostageweights": true})", {{6, 12}}, {}},
      {R"({"est": true, "nonest": true})", {{2, 1}},
       {"value supplied for options.nonest has been ignored, probably due to duplicate or conflicting values being supplied"}},
      {R"({"nonest": false})", {}, {}},
      {R"({"aliased": true})", {{2, -2}}, {}},
      {R"({"link": "logit"})", {{11, 2}}, {}},
      {R"({"link": "probit2"})", {}, {"probit2 is an invalid value for options.link"}, true},
      {R"({"dec": 3, "width": 2, "debug": true})", {{1, 3}}, {"options.width is an unknown key",
        "the keys allowed in the options of a predict statement are: aliased, crossass, debug, dec, est, exrandom, "
        "fitmargin, inrandom, link, nonest, plot, print, scalemmap, sed, tdiff, turningpoints, twostageweights, vpv"}, true},
      {R"({"exrandom": true, "fitmargin": true, "turningpoints": 4})", {{13, -1}, {5, 1}, {3, 4}}, {}},
      {R"({"exrandom": true, "inrandom": true})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Model m;
    Json_tree statement = json_parse(m.json, R"({"options": )" + c.options + "}");
    ASSERT_NE(statement, nullptr);
    m.r.nptabl = Array2<i64>::sized(nptabl_rows, 1);
    initialise_nptabl(m.r.nptabl, 1, 1);
    Predict_statement s{.ip = 1};
    process_predict_options(m.errh, m.json, statement.get(), m.r, s);
    std::vector<i64> expected = {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    for (const auto& [row, value] : c.rows) expected[static_cast<std::size_t>(row - 1)] = value;
    std::vector<i64> got;
    for (i64 row = 1; row <= nptabl_rows; ++row) got.push_back(m.r.nptabl(row, 1));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(m.texts(), c.messages);
    EXPECT_EQ(m.errh.terminate, c.terminate);
  }
  // The statement's own values.
  Model m;
  Json_tree statement = json_parse(m.json, R"({"options": {"crossass": -1, "scalemmap": true}})");
  m.r.nptabl = Array2<i64>::sized(nptabl_rows, 1);
  Predict_statement s{.ip = 1};
  process_predict_options(m.errh, m.json, statement.get(), m.r, s);
  EXPECT_EQ(s.crossass, -1);
  EXPECT_TRUE(s.scalemmap);
}

TEST(InitialiseNptabl, ResetAndSkip) {
  Array2<i64> t = Array2<i64>::sized(nptabl_rows, 2, 7);
  initialise_nptabl(t, 1, 5);
  initialise_nptabl(t, 2, 1);
  skip_this_predict(t, 2);
  std::vector<i64> one, two;
  for (i64 row = 1; row <= nptabl_rows; ++row) {
    one.push_back(t(row, 1));
    two.push_back(t(row, 2));
  }
  EXPECT_EQ(one, (std::vector<i64>{-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(two, (std::vector<i64>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0}));
}

// ---- the reader ----

TEST(NewG5vprs, WithoutStatements) {
  {
    Model m;
    m.run(R"({"model": {}})");
    EXPECT_EQ(m.errh.count, 0);
    EXPECT_EQ(m.r.npstmt, 0);
    EXPECT_TRUE(m.r.nptabl.allocated());
    EXPECT_TRUE(m.r.pftab.allocated());
    EXPECT_EQ(m.r.nptabl.ubound2(), 0);
    EXPECT_EQ(m.r.pvals.size(), 0);
    EXPECT_EQ(m.r.ivals.size(), 0);
    EXPECT_EQ(m.r.lpvals, 0);
    EXPECT_EQ(m.r.livals, 0);
  }
  {
    Model m;
    m.run(R"({"predict": {"classify": ["A"]}})");
    EXPECT_EQ(m.texts(), (std::vector<std::string>{"expected predict node to be an array of objects",
                                                    "issue occurred trying to process path: predict"}));
    EXPECT_TRUE(m.errh.terminate);
    EXPECT_EQ(m.r.npstmt, 0);
  }
}

TEST(NewG5vprs, ClassifyForms) {
  {
    // An interaction is flattened into its factors, in its order; the
    // factor without a key (mu) goes to the last classify place.
    Model m;
    m.run(R"({"predict": [{"classify": ["mu", {"interaction": ["B", "A"]}]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.row(1, pft_factor), (std::vector<i64>{6, 0, 3, 4, 0}));
    EXPECT_EQ(m.row(1, pft_order), (std::vector<i64>{4, 3, 1, 2, 5}));
    EXPECT_EQ(m.r.nptabl(npt_size, 1), 12);
  }
  {
    Model m;
    m.run(R"({"predict": [{"classify": ["A", "B", "A"]}]})");
    EXPECT_TRUE(m.errh.terminate);
    EXPECT_TRUE(m.said("A is repeated in the predict classify statement")) << testing::PrintToString(m.texts());
  }
  {
    // Values: a single number counts as one; covariate values outside the
    // data, at most 3, one warning each.
    Model m;
    m.run(R"({"predict": [{"classify": [{"term_name": "B", "values": 2}, {"term_name": "x", "values": [5, 15, 25]}]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.pvals(), (std::vector<double>{2, 5, 15, 25}));
    EXPECT_EQ(m.texts(), (std::vector<std::string>{"predict level value of 5 for x is outside the range of the data [10, 20]",
                                                    "predict level value of 25 for x is outside the range of the data [10, 20]"}));
  }
  {
    // With a power transformation of the response every kept statement has
    // link code 11; otherwise the fit's link code above 1.
    Model m;
    m.power = 0.5;
    m.link = 5;
    m.run(R"({"predict": [{"classify": "A"}, {"classify": "B", "options": {"link": "identity"}}]})");
    EXPECT_EQ(m.r.nptabl(npt_link, 1), 11);
    EXPECT_EQ(m.r.nptabl(npt_link, 2), 11);
    Model n;
    n.link = 5;
    n.run(R"({"predict": [{"classify": "A"}, {"classify": "B", "options": {"link": "identity"}}]})");
    EXPECT_EQ(n.r.nptabl(npt_link, 1), 5);
    EXPECT_EQ(n.r.nptabl(npt_link, 2), 1);
  }
}

// A random group of variables with points a: its classify values are the
// weight block exp(-2|a_i - a_j|), each row divided by its sum under
// "scalemmap" (FL zeros and the FL row sums first).
TEST(NewG5vprs, WeightBlockOfARandomGroupOfVariables) {
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled);
    Model m;
    const i64 g = m.add_factor("G", 3, 2, 5, 3, 3);
    m.set_terms({6, 2, 3, g}, {0, 0, 0, 1.0});
    m.factor_reals = Array1<double>::from({9.0, 9.0, 0.25, 0.5, 2.0});
    m.run(std::string(R"({"predict": [{"classify": "G")") + (scaled ? R"(, "options": {"scalemmap": true})" : "") + "}]}");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    const double a[3] = {0.25, 0.5, 2.0};
    std::vector<double> expected = {0, 0, 0};
    std::vector<double> rows;
    for (int i = 0; i < 3; ++i) {
      double sum = 0;
      for (int j = 0; j < 3; ++j) sum += std::exp(-2.0 * std::abs(a[i] - a[j]));
      expected.push_back(scaled ? sum : 1.0);
      for (int j = 0; j < 3; ++j) rows.push_back(std::exp(-2.0 * std::abs(a[i] - a[j])) / (scaled ? sum : 1.0));
    }
    expected.insert(expected.end(), rows.begin(), rows.end());
    const std::vector<double> got = m.pvals();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-15) << i;
    // G is base factor 4 (after mu, x, A): its values start after the 6
    // leading entries, 9 of them; the link row names the points' position.
    EXPECT_EQ(m.row(1, pft_key), (std::vector<i64>{0, 0, 0, 7}));
    EXPECT_EQ(m.row(1, pft_count), (std::vector<i64>{0, 0, 0, 9}));
    EXPECT_EQ(m.r.nptabl(npt_link, 1), -3);
    EXPECT_EQ(m.r.present_table_value, 0.25);
    EXPECT_EQ(m.r.nptabl(npt_size, 1), 3);
  }
  // Without the points the defaults are not available.
  Model m;
  const i64 g = m.add_factor("G", 3, 2, 5, 3, 3);
  m.set_terms({6, 2, 3, g}, {0, 0, 0, 1.0});
  m.run(R"({"predict": [{"classify": "G"}]})");
  EXPECT_TRUE(m.errh.terminate);
  EXPECT_EQ(m.texts(), std::vector<std::string>{"default levels for predict G not available"});
}

// Values of a factor that refers to another are checked against its own
// levels, in every statement.
TEST(NewG5vprs, ReferenceLevelsOutOfRange) {
  Model m;
  m.add_factor("ref", -40, 0, 3, 3, 0);
  m.run(R"({"predict": [{"classify": [{"term_name": "ref", "values": [0, 2]}]}]})");
  ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
  EXPECT_EQ(m.texts(), std::vector<std::string>{"predict levels for ref seem out of range"});
  EXPECT_EQ(m.row(1, pft_factor), (std::vector<i64>{0, 0, 3, 0, 0}));
  EXPECT_EQ(m.pvals(), (std::vector<double>{0, 2}));
}

TEST(NewG5vprs, TermSelection) {
  {
    // "use" then "ignore": two blocks, row 14 names the second.
    Model m;
    m.run(R"({"predict": [{"classify": "A", "use": ["x"], "ignore": ["B"]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.r.nptabl(npt_selection, 1), 6);
    EXPECT_EQ(m.ivals(2, 11), (std::vector<i64>{0, 1, 0, 0, 0, 0, 0, 0, -1, 0}));
  }
  {
    // "except" naming term 2 of 5 and "onlyuse" naming term 3.
    Model m;
    m.run(R"({"predict": [{"classify": "A", "except": ["x"]}, {"classify": "A", "onlyuse": ["A"]}]})");
    EXPECT_EQ(m.ivals(2, 11), (std::vector<i64>{1, -1, 1, 1, 1, -1, -1, 1, -1, -1}));
  }
  {
    // "onlyuse" beside "except": refused with a warning, its block reserved
    // and left unfilled; the "except" block after it is the statement's.
    Model m;
    m.run(R"({"predict": [{"classify": "A", "onlyuse": ["A"], "except": ["x"]}]})");
    EXPECT_TRUE(m.said("value supplied for onlyuse has been ignored, probably due to duplicate or conflicting values being supplied"))
        << testing::PrintToString(m.texts());
    EXPECT_EQ(m.r.nptabl(npt_selection, 1), 6);
    EXPECT_EQ(m.ivals(2, 11), (std::vector<i64>{0, 0, 0, 0, 0, 1, -1, 1, 1, 1}));
  }
  {
    // A factor that is part of a sub-model term only.
    Model m;
    m.terms.submds(3) = 2;
    m.run(R"({"predict": [{"classify": "B", "use": ["A"]}, {"classify": "B"}]})");
    EXPECT_TRUE(m.said("in predict use statement, A is not a term in the model, although it is part of one"))
        << testing::PrintToString(m.texts());
    EXPECT_EQ(m.r.nptabl(npt_status, 1), -1);
    EXPECT_EQ(m.r.nptabl(npt_status, 2), 0);
  }
}

TEST(NewG5vprs, PresentListsAndTheirWeights) {
  {
    // Two lists: codes -1, -2, then -101; x is a covariate (a note).
    Model m;
    m.run(R"({"predict": [{"classify": "C", "present": ["A", "B"], "present": ["x"]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.row(1, pft_average), (std::vector<i64>{0, -101, -1, -2, 0}));
    EXPECT_TRUE(m.said("x is a covariate. zero is treated as not present")) << testing::PrintToString(m.texts());
  }
  {
    // prwts with 5 weights while the present factors have 3 and 2 values:
    // m = 6, place 6 holds -5.
    Model m;
    m.run(R"({"predict": [{"classify": "B", "present": [{"term_name": "A"}, {"term_name": "C"}],)"
          R"( "prwts": [1, 2, 3, 4, 5]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_TRUE(m.said("expected 6 values supplied with the predict prwts statement, but only 5 were supplied"));
    // B's codes 1..4, A's 1..3, C's 1..2, then the block.
    EXPECT_EQ(m.pvals(), (std::vector<double>{1, 2, 3, 4, 1, 2, 3, 1, 2, 6, 1, 2, 3, 4, 5, -5}));
    EXPECT_EQ(m.r.nptabl(npt_prwts, 1), 11);
  }
  {
    // A present factor without values shares those its base factor had in
    // the first earlier statement with values, when they are as many as its
    // levels (A: 3 codes in statement 1; B: 2 values in statement 1, so its
    // 4 codes are appended in statement 2).
    Model m;
    m.run(R"({"predict": [{"classify": ["A", {"term_name": "B", "values": [1, 2]}]},)"
          R"( {"classify": "C", "present": ["A", "B"]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.row(2, pft_key), (std::vector<i64>{0, 0, 1, 8, 6}));
    EXPECT_EQ(m.row(2, pft_count), (std::vector<i64>{0, 0, 3, 4, 2}));
    EXPECT_EQ(m.pvals(), (std::vector<double>{1, 2, 3, 1, 2, 1, 2, 1, 2, 3, 4}));
  }
  {
    // Values given for a present factor that the classify set gave values.
    Model m;
    m.run(R"({"predict": [{"classify": "A", "present": [{"term_name": "A", "values": [1, 2]}]}]})");
    EXPECT_TRUE(m.said("prediction levels for A have already been specified.")) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.pvals(), (std::vector<double>{1, 2, 3}));
  }
  {
    Model m;
    m.run(R"({"predict": [{"classify": "B", "average": [{"term_name": "A", "values": [1, 2, 1]}], "present": ["A"]}]})");
    EXPECT_TRUE(m.said("A is already in a predict average or present list")) << testing::PrintToString(m.texts());
    EXPECT_TRUE(m.errh.terminate);
  }
}

TEST(NewG5vprs, ParallelLists) {
  Model m;
  m.run(R"({"predict": [{"classify": ["A", "B"], "parallel": []}, {"classify": ["A", "B"], "parallel": ["y", "B"]},)"
        R"( {"classify": ["A", "B"], "parallel": ["B", "A"]}]})");
  ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
  // An empty list; a first factor that is no base factor (y) leaves row 4
  // at 0 and no factor marked 1; B first.
  EXPECT_EQ(m.r.nptabl(npt_parallel_first, 1), -1);
  EXPECT_EQ(m.r.nptabl(npt_parallel_first, 2), 0);
  EXPECT_EQ(m.row(2, pft_parallel), (std::vector<i64>{0, 0, 0, -1, 0}));
  EXPECT_EQ(m.r.nptabl(npt_parallel_first, 3), 4);
  EXPECT_EQ(m.row(3, pft_parallel), (std::vector<i64>{0, 0, -1, 1, 0}));
  // Statement 2 counts B once as the parallel length, times A's 3.
  EXPECT_EQ(m.r.nptabl(npt_size, 2), 12);
  EXPECT_EQ(m.r.nptabl(npt_size, 3), 3);
}

TEST(NewG5vprs, Associations) {
  {
    // Sorted by increasing levels: B (4), C (2), A (3) -> C, A, B; the
    // header (3) at position 2, the base factors after it.
    Model m;
    m.run(R"({"predict": [{"classify": "A", "associate": ["B", "C", "A"]}, {"classify": "B"},)"
          R"( {"classify": "C", "associate": ["A", "B"]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.r.nptabl(npt_association, 1), 2);
    EXPECT_EQ(m.ivals(2, 5), (std::vector<i64>{3, 5, 3, 4}));
    EXPECT_EQ(m.r.livals, 10);
    EXPECT_TRUE(m.said("this predict associate list applies to all predictions"));
  }
  {
    // "crossass" -1 keeps C behind B, with the nesting notice.
    Model m;
    m.run(R"({"predict": [{"classify": "A", "associate": ["B", "C", "A"], "options": {"crossass": -1}}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.ivals(2, 5), (std::vector<i64>{3, 4, 5, 3}));
    EXPECT_TRUE(m.said("levels of A are assumed nested within combinations of B and C")) << testing::PrintToString(m.texts());
  }
  {
    Model m;
    m.run(R"({"predict": [{"classify": "A", "associate": ["B", "C", "A"], "options": {"crossass": 3}}]})");
    EXPECT_TRUE(m.errh.terminate);
    EXPECT_TRUE(m.said("unable to process cross association, maybe the associate factors are not in order of increasing size"));
  }
  {
    // A second association in statement 1 follows the first list; its
    // header counts 10 x the first list's size.
    Model m;
    m.run(R"({"predict": [{"classify": "A", "associate": ["C", "A"], "associate": ["A", "B"]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_EQ(m.r.cross_association_size, 2);
    EXPECT_EQ(m.ivals(2, 6), (std::vector<i64>{22, 5, 3, 3, 4}));
  }
  {
    // The association's outer factor (A, the most levels of C, A) may not be
    // a present factor of a statement: that statement is skipped.
    Model m;
    m.run(R"({"predict": [{"classify": "B", "associate": ["C", "A"]}, {"classify": "B", "present": ["A"]}]})");
    ASSERT_FALSE(m.errh.terminate) << testing::PrintToString(m.texts());
    EXPECT_TRUE(m.said("the associate qualifier outer factor A may not also be specified in present"))
        << testing::PrintToString(m.texts());
    EXPECT_EQ(m.r.nptabl(npt_status, 1), 0);
    EXPECT_EQ(m.r.nptabl(npt_status, 2), -1);
  }
  {
    // Two lists together above 8 factors would run past the positions kept
    // for them.
    Model m;
    for (int k = 1; k <= 4; ++k) {
      const i64 f = m.add_factor("F" + std::to_string(k), 5 + k, 0, 4 + k, 5 + k, 1);
      m.terms.nfactp += 0;
      (void)f;
    }
    m.set_terms({6, 2, 3, 4, 5, 7, 8, 9, 10}, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    m.run(R"({"predict": [{"classify": "A", "associate": ["C", "A", "B", "F1", "F2"],)"
          R"( "associate": ["F1", "F2", "F3", "F4"]}]})");
    EXPECT_TRUE(m.errh.terminate);
    EXPECT_TRUE(m.said("the two predict associate lists hold 9 factors together; at most 8 factors can be associated"))
        << testing::PrintToString(m.texts());
  }
}

}  // namespace
}  // namespace tarvex
