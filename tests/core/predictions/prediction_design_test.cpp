// The coefficient vectors of prediction cells over the mixed-model
// equations, for small designs whose vectors are written out here: the
// request tables and factor tables come from a fit through the C interface,
// the columns from the prediction design run on them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "data/option_slots.hpp"
#include "fit_job/iteration_model.hpp"
#include "nested_weights.hpp"
#include "portable_random.hpp"
#include "predictions/g5vprd.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

// 24 records: A (3 levels) x B (2) x blk (4), a covariate x, y.
Api_fit design_trial(std::vector<double>& x) {
  test::Portable_random rng{6203};
  std::vector<double> y, a, b, blk;
  x.clear();
  for (int i = 0; i < 24; ++i) {
    a.push_back(1 + i % 3);
    b.push_back(1 + (i / 3) % 2);
    blk.push_back(1 + i / 6);
    x.push_back(10.0 + static_cast<double>((i * 7) % 11));
    y.push_back(3.0 + a.back() + 0.5 * b.back() + 0.2 * x.back() + rng.normal());
  }
  return Api_fit({{"y", y}, {"x", x}, {"A", a, 3}, {"B", b, 2}, {"blk", blk, 4}});
}

// One cell's expected coefficients: term name -> (level -> value).
using Cell = std::map<std::string, std::map<i64, double>>;

struct Formed {
  std::vector<std::map<i64, double>> columns;  // by column - 1: equation -> value
  Prediction_design d;
  Prediction_requests r;  // the request tables after the design
  std::string messages;
};

// The design run again on the fit's request tables, after `change` (when
// given) has edited them; with `scan`, over the fit's design rows too.
Formed form(const Core_data& core, const std::function<void(Prediction_requests&)>& change = {}, bool scan = false) {
  Formed f;
  f.r = core.predictions;
  Prediction_requests& r = f.r;
  if (change) change(r);
  i64 neq = 1;
  for (i64 t = 1; t <= core.terms.nfactp; ++t) neq += core.layout.term_sizes(t);
  Error_handler errh;
  g5vprd(errh,
         Prediction_design_inputs{.factors = core.factors,
                                  .terms = core.terms,
                                  .term_sizes = core.layout.term_sizes,
                                  .random = core.vstructs.tyfact,
                                  .column_summary = &core.fit_job.column_summary,
                                  .rows = scan ? &core.design_rows.rows : nullptr,
                                  .n_rows = scan ? core.design_rows.n_rows : 0,
                                  .neq = neq,
                                  .submodel = 0},
         r, f.d);
  EXPECT_FALSE(errh.terminate);
  if (errh.messages)
    for (const Error_message& e : *errh.messages) f.messages += e.message + "\n";
  f.columns.resize(static_cast<std::size_t>(f.d.count));
  for (i64 e = 1; e <= neq; ++e)
    for (i64 p = e; p != 0 && f.d.rows(p).key != 0; p = f.d.rows(p).next) {
      const i64 k = f.d.rows(p).key;
      EXPECT_TRUE(k >= 1 && k <= f.d.count) << k;
      if (k >= 1 && k <= f.d.count) f.columns[static_cast<std::size_t>(k - 1)][e] += f.d.rows(p).value;
    }
  return f;
}

// The expected cell as equation -> value.
std::map<i64, double> equations_of(const Core_data& core, const Cell& cell) {
  const Array1<std::string> names = model_term_names(core);
  std::map<i64, double> out;
  for (const auto& [term, levels] : cell) {
    i64 e = 1;
    bool found = false;
    for (i64 t = 1; t <= core.terms.nfactp; ++t) {
      if (names(t) == term) {
        for (const auto& [level, v] : levels) out[e + level] += v;
        found = true;
      }
      e += core.layout.term_sizes(t);
    }
    EXPECT_TRUE(found) << term;
  }
  return out;
}

void expect_column(const std::map<i64, double>& got, const std::map<i64, double>& want, const std::string& what) {
  for (const auto& [e, v] : want) {
    const auto it = got.find(e);
    EXPECT_TRUE(it != got.end()) << what << ": equation " << e;
    if (it != got.end()) {
      EXPECT_NEAR(it->second, v, 1e-12) << what << ": equation " << e;
    }
  }
  for (const auto& [e, v] : got) EXPECT_TRUE(want.count(e) == 1) << what << ": unexpected equation " << e << " = " << v;
}

TEST(PredictionDesign, CellVectorsOfClassifiedAveragedIgnoredAndInteractionTerms) {
  std::vector<double> x;
  Api_fit fit = design_trial(x);
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "A", "B"]},)"
              R"( "random": {"terms": ["blk", {"interaction": ["A", "blk"]}]}})",
              test::fit_options(1, "predcells"),
              R"(, "predict": [)"
              R"({"classify": "A", "average": {"B": [0.25, 0.75]}},)"
              R"({"classify": "A", "use": ["blk"], "options": {"sed": true}},)"
              R"({"classify": "x", "levels": [12], "ignore": ["B"]},)"
              R"({"classify": ["A", "blk"], "options": {"sed": true}}])");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Formed f = form(*core);
  ASSERT_TRUE(f.d.unsupported.empty()) << f.d.unsupported;
  double xbar = 0.0;
  for (const double v : x) xbar += v / static_cast<double>(x.size());

  std::vector<Cell> want;
  // 1: A = a at the mean of x, B with the given weights; blk and A:blk are
  //    random, not classified and in no fixed term: left out. The overall
  //    column adds the three cells.
  for (i64 a = 1; a <= 3; ++a) want.push_back({{"mu", {{1, 1.0}}}, {"x", {{1, xbar}}}, {"A", {{a, 1.0}}},
                                               {"B", {{1, 0.25}, {2, 0.75}}}});
  want.push_back({{"mu", {{1, 3.0}}}, {"x", {{1, 3.0 * xbar}}}, {"A", {{1, 1.0}, {2, 1.0}, {3, 1.0}}},
                  {"B", {{1, 0.75}, {2, 2.25}}}});
  // 2: blk named in "use": averaged with equal weights; A:blk still left out;
  //    grouped, so no overall column.
  for (i64 a = 1; a <= 3; ++a)
    want.push_back({{"mu", {{1, 1.0}}}, {"x", {{1, xbar}}}, {"A", {{a, 1.0}}}, {"B", {{1, 0.5}, {2, 0.5}}},
                    {"blk", {{1, 0.25}, {2, 0.25}, {3, 0.25}, {4, 0.25}}}});
  // 3: x = 12, A averaged, B ignored; the overall column of one cell.
  const Cell at12{{"mu", {{1, 1.0}}}, {"x", {{1, 12.0}}}, {"A", {{1, 1.0 / 3}, {2, 1.0 / 3}, {3, 1.0 / 3}}}};
  want.push_back(at12);
  want.push_back(at12);
  // 4: A x blk, blk varying fastest: blk and A:blk at their levels, the
  //    interaction's level (a - 1) * 4 + k.
  for (i64 a = 1; a <= 3; ++a)
    for (i64 k = 1; k <= 4; ++k)
      want.push_back({{"mu", {{1, 1.0}}}, {"x", {{1, xbar}}}, {"A", {{a, 1.0}}}, {"B", {{1, 0.5}, {2, 0.5}}},
                      {"blk", {{k, 1.0}}}, {"A:blk", {{(a - 1) * 4 + k, 1.0}}}});

  ASSERT_EQ(f.d.count, static_cast<i64>(want.size()));
  for (std::size_t j = 0; j < want.size(); ++j)
    expect_column(f.columns[j], equations_of(*core, want[j]), "column " + std::to_string(j + 1));
  // Grouped statements share their first column; variances: 4 + 6 + 2 + 78.
  const std::vector<i64> starts = {1, 2, 3, 4, 5, 5, 5, 8, 9};
  for (std::size_t j = 0; j < starts.size(); ++j) EXPECT_EQ(f.d.columns(2, static_cast<i64>(j + 1)), starts[j]) << j;
  for (i64 j = 10; j <= 21; ++j) EXPECT_EQ(f.d.columns(2, j), 10) << j;
  EXPECT_EQ(f.d.var_size, 4 + 6 + 2 + 78);
}

// Terms at one level of a factor and variance models over a factor: an
// at-level term takes the level's share of the factor's weights when the
// factor is averaged, 1 or nothing when it is classified; a variance model
// stands for the factor it is over.
TEST(PredictionDesign, CellVectorsOfOneLevelTermsAndVarianceModels) {
  std::vector<double> x;
  Api_fit fit = design_trial(x);
  fit.process(R"({"response": "y", "fixed": "mu + A + B", "random": "at(A,2):blk + diag(B):blk"})",
              test::fit_options(1, "predlevels"),
              R"(, "predict": [{"classify": "blk", "average": {"A": [0.2, 0.3, 0.5]}, "options": {"sed": true}},)"
              R"( {"classify": ["A", "blk"], "options": {"sed": true}}])");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Formed f = form(*core);
  ASSERT_TRUE(f.d.unsupported.empty()) << f.d.unsupported;
  std::vector<Cell> want;
  // 1: block k, A with the given weights, B with equal ones.
  for (i64 k = 1; k <= 4; ++k)
    want.push_back({{"mu", {{1, 1.0}}}, {"A", {{1, 0.2}, {2, 0.3}, {3, 0.5}}}, {"B", {{1, 0.5}, {2, 0.5}}},
                    {"at(A,2):blk", {{k, 0.3}}}, {"diag(B):blk", {{k, 0.5}, {4 + k, 0.5}}}});
  // 2: A = a and block k: the at-level term only for a = 2.
  for (i64 a = 1; a <= 3; ++a)
    for (i64 k = 1; k <= 4; ++k) {
      Cell c{{"mu", {{1, 1.0}}}, {"A", {{a, 1.0}}}, {"B", {{1, 0.5}, {2, 0.5}}},
             {"diag(B):blk", {{k, 0.5}, {4 + k, 0.5}}}};
      if (a == 2) c["at(A,2):blk"] = {{k, 1.0}};
      want.push_back(c);
    }
  ASSERT_EQ(f.d.count, static_cast<i64>(want.size()));
  for (std::size_t j = 0; j < want.size(); ++j)
    expect_column(f.columns[j], equations_of(*core, want[j]), "column " + std::to_string(j + 1));
  EXPECT_EQ(f.d.var_size, 10 + 78);
}

// A model term of a kind that has no cell coefficients (deviations from a
// smooth curve, a variable's unit term) leaves out a statement that needs
// it, with a warning naming the term, and the fit goes on; a statement that
// ignores the term is formed. A random term that the base-factor walk
// ignores for prediction (a vector of variables) is left out of the cells
// as a random term outside the fixed terms.
TEST(PredictionDesign, StatementsOverATermWithoutCoefficientsAreLeftOut) {
  struct Case {
    std::string random;  // the model's random terms
    std::string term;    // the term without coefficients
    std::string classify;  // statement 1's
    // The warning's continuation after the term's name; empty when
    // statement 1 is formed without the term.
    std::string details;
  };
  const std::vector<Case> cases = {
      {"blk + spl(x) + dev(x)", "dev(x)", "x", ", number of levels: 1, iterm: "},
      {"blk + uni(A)", "uni(A)", "A", ", number of levels: 1, iterm: "},
      {"blk + vect(A)", "vect(A)", "A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    std::vector<double> x;
    Api_fit fit = design_trial(x);
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "A", "B"]}, "random": ")" + c.random + "\"}",
                test::fit_options(30, "predcells"),
                R"(, "predict": [{"classify": ")" + c.classify + R"("}, {"classify": "B", "ignore": ")" + c.term +
                    R"("}])");
    const std::string m = fit.messages();
    ASSERT_LT(fit.status, 4) << m;
    const Core_data* core = fit.object_core();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->predictions.nptabl(npt_status, 2), 0);
    EXPECT_EQ(fit.real_output("TABLE_PREDICT_2:VALUE").size(), 2u);
    if (c.details.empty()) {
      // Both statements: their cells and overall columns (3 + 1, 2 + 1).
      EXPECT_EQ(m.find("aborting predict statement"), std::string::npos) << m;
      EXPECT_EQ(core->fit_state.pred_count, 7);
      continue;
    }
    EXPECT_TRUE(test::has_line(m, "aborting predict statement 1")) << m;
    EXPECT_NE(m.find("factor: " + c.term + c.details), std::string::npos) << m;
    EXPECT_EQ(core->predictions.nptabl(npt_status, 1), statement_skipped);
    EXPECT_EQ(core->fit_state.pred_count, 3);
  }
}

// A level value outside its factor leaves its statement out with a warning;
// the columns of the statements before and after it stay as they were.
TEST(PredictionDesign, ALevelOutsideItsFactorLeavesTheStatementOut) {
  std::vector<double> x;
  Api_fit fit = design_trial(x);
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x", "A", "B"]}, "random": {"terms": ["blk"]}})",
              test::fit_options(1, "predcells"),
              R"(, "predict": [{"classify": "B"}, {"classify": "A", "levels": [1, 5]}, {"classify": "B"}])");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  Prediction_requests r = core->predictions;
  i64 neq = 1;
  for (i64 t = 1; t <= core->terms.nfactp; ++t) neq += core->layout.term_sizes(t);
  Error_handler errh;
  Prediction_design d;
  g5vprd(errh,
         Prediction_design_inputs{.factors = core->factors, .terms = core->terms,
                                  .term_sizes = core->layout.term_sizes, .random = core->vstructs.tyfact,
                                  .column_summary = &core->fit_job.column_summary, .neq = neq, .submodel = 0},
         r, d);
  ASSERT_FALSE(errh.terminate);
  // The fit's own design gave the warning and marked the statement.
  EXPECT_TRUE(test::has_line(fit.messages(), "predict statement 2 is left out: level 5 of A is outside its 3 levels"))
      << fit.messages();
  EXPECT_EQ(r.nptabl(npt_status, 2), statement_skipped);
  // Statements 1 and 3: two cells and their overall column each.
  ASSERT_EQ(d.count, 6);
  EXPECT_EQ(d.var_size, 6);
  // Every row holds only the columns handed out, keys ascending.
  for (i64 e = 1; e <= neq; ++e) {
    i64 last = 0;
    for (i64 p = e; p != 0 && d.rows(p).key != 0; p = d.rows(p).next) {
      EXPECT_GT(d.rows(p).key, last) << e;
      EXPECT_LE(d.rows(p).key, 6) << e;
      last = d.rows(p).key;
    }
  }
  // The B equations of the two B statements: B = 1 in columns 1 and 4.
  const Formed f = form(*core);
  ASSERT_EQ(f.d.count, 6);
  for (i64 j = 0; j < 3; ++j) EXPECT_EQ(f.columns[static_cast<std::size_t>(j)], f.columns[static_cast<std::size_t>(j + 3)]) << j;
}

// Two association lists (a cross association): genotypes G nested in
// families F, and sites S nested in regions R, every genotype once at every
// site. The request reader stores a second list of statement 1 after the
// first, with the first list's size in the header's tens; the job gives
// the first list, and the second is added here in that layout. Each list
// weights its own factors: a family's genotypes equally within it, the
// families equally when F is averaged, likewise regions and sites; the
// random F:R term takes the product of the two lists' weights.
namespace cross_lists {

constexpr int n_f = 3, n_g = 7, n_r = 3, n_s = 6;
constexpr int family[n_g] = {1, 1, 2, 2, 2, 3, 3};
constexpr int area[n_s] = {1, 2, 2, 3, 3, 3};  // the region of each site

Api_fit trial() {
  test::Portable_random rng{3307};
  std::vector<double> y, f, g, r, s;
  for (int a = 1; a <= n_g; ++a)
    for (int b = 1; b <= n_s; ++b) {
      f.push_back(family[a - 1]);
      g.push_back(a);
      r.push_back(area[b - 1]);
      s.push_back(b);
      y.push_back(5.0 + 0.3 * a - 0.2 * b + rng.normal());
    }
  return Api_fit({{"y", y}, {"F", f, n_f}, {"G", g, n_g}, {"R", r, n_r}, {"S", s, n_s}});
}

// The template column of the base factor named `name`.
i64 base_named(const Core_data& core, const Prediction_requests& r, const std::string& name) {
  for (i64 k = 1; k <= r.nbasef; ++k) {
    const i64 f = r.pftab(pft_factor, k);
    if (f < 1 || f > core.factors.nfact) continue;
    std::string n = core.factors.facnam.a(f);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    if (n == name) return k;
  }
  ADD_FAILURE() << "no base factor " << name;
  return 0;
}

// A second list of the given base factors (fewest levels first) after the
// first, as the reader stores it.
void add_second_list(Prediction_requests& r, const std::vector<i64>& bases) {
  const i64 h = r.nptabl(npt_association, 1);
  ASSERT_GE(h, 1);
  const i64 first = r.ivals(h) % 10;
  for (std::size_t q = 0; q < bases.size(); ++q) r.ivals(h + 1 + first + static_cast<i64>(q)) = bases[q];
  r.cross_association_size = first;
  r.ivals(h) = static_cast<i64>(bases.size()) + 10 * first;
}

using test::nested_weights;
using test::outer_weights;

Cell cell(const std::vector<double>& wf, const std::vector<double>& wg, const std::vector<double>& wr,
          const std::vector<double>& ws) {
  Cell c{{"mu", {{1, 1.0}}}};
  for (std::size_t j = 0; j < wf.size(); ++j) c["F"][static_cast<i64>(j + 1)] = wf[j];
  for (std::size_t j = 0; j < wg.size(); ++j) c["G"][static_cast<i64>(j + 1)] = wg[j];
  for (std::size_t j = 0; j < wr.size(); ++j) c["R"][static_cast<i64>(j + 1)] = wr[j];
  for (std::size_t j = 0; j < ws.size(); ++j) c["S"][static_cast<i64>(j + 1)] = ws[j];
  for (std::size_t a = 0; a < wf.size(); ++a)
    for (std::size_t b = 0; b < wr.size(); ++b)
      if (wf[a] * wr[b] != 0.0) c["F:R"][static_cast<i64>(a * wr.size() + b + 1)] = wf[a] * wr[b];
  // Weights of 0 are no coefficients.
  for (auto& [term, levels] : c)
    for (auto it = levels.begin(); it != levels.end();) it = it->second == 0.0 ? levels.erase(it) : std::next(it);
  return c;
}

}  // namespace cross_lists

TEST(PredictionDesign, TwoAssociationListsWeightTheirOwnFactors) {
  using namespace cross_lists;
  Api_fit fit = trial();
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "F", "G", "R", "S"]},)"
              R"( "random": {"terms": [{"interaction": ["F", "R"]}]}})",
              test::fit_options(1, "predcross"),
              R"(, "predict": [{"classify": "F", "associate": ["F", "G"], "options": {"sed": true}},)"
              R"( {"classify": ["F", "R"], "options": {"sed": true}}, {"classify": "G", "options": {"sed": true}},)"
              R"( {"classify": "S", "options": {"sed": true}}, {"classify": "R", "options": {"sed": true}},)"
              R"( {"classify": ["R", "S"], "options": {"sed": true}},)"
              R"( {"classify": "F", "average": {"R": [0.5, 0.3, 0.2]}, "options": {"sed": true}}])");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Formed f = form(
      *core,
      [&](Prediction_requests& r) { add_second_list(r, {base_named(*core, r, "R"), base_named(*core, r, "S")}); },
      true);
  ASSERT_TRUE(f.d.unsupported.empty()) << f.d.unsupported;
  // Two classified factors of one list: only that statement is left out.
  EXPECT_TRUE(test::has_line(f.messages, "aborting predict statement 6, unable to predict both associated factors R "
                                         "and S")) << f.messages;
  EXPECT_EQ(f.r.nptabl(npt_status, 6), statement_skipped);

  std::vector<Cell> want;
  for (const test::Two_list_weights& w : test::two_list_cells(n_f, family, n_g, n_r, area, n_s))
    want.push_back(cell(w.outer1, w.inner1, w.outer2, w.inner2));
  // Statement 7: the regions averaged with its own weights, the sites of each
  // region sharing its weight.
  const std::vector<double> given_r{0.5, 0.3, 0.2};
  for (int a = 1; a <= n_f; ++a)
    want.push_back(cell(outer_weights(n_f, a), nested_weights(outer_weights(n_f, a), family, n_g), given_r,
                        nested_weights(given_r, area, n_s)));
  ASSERT_EQ(f.d.count, static_cast<i64>(want.size()));
  for (std::size_t j = 0; j < want.size(); ++j)
    expect_column(f.columns[j], equations_of(*core, want[j]), "column " + std::to_string(j + 1));
}

// Two lists that share a factor would weight it twice over: the design
// names them as not available and forms no column.
TEST(PredictionDesign, AssociationListsSharingAFactorAreRefused) {
  using namespace cross_lists;
  Api_fit fit = trial();
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "F", "G", "R", "S"]}})", test::fit_options(1, "predcross"),
              R"(, "predict": [{"classify": "F", "associate": ["F", "G"]}])");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  const Formed f = form(
      *core,
      [&](Prediction_requests& r) { add_second_list(r, {base_named(*core, r, "G"), base_named(*core, r, "S")}); },
      true);
  EXPECT_EQ(f.d.unsupported, "cross associations whose two lists share a factor (G)");
  EXPECT_EQ(f.d.count, 0);
}

}  // namespace
}  // namespace tarvex
