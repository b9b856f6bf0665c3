// The request tables a job's predict statements give, read through the C
// interface from whole jobs: the template of base factors, each statement's
// NPTABL column, PFTAB block, PVALS and IVALS, worked by hand from the rules
// of the reader for the factor tables the model parse leaves (checked
// first); the size limits of large tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "predictions/prediction_requests_type.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using test::has_line;
using i64 = std::int64_t;

// 24 records: y, x in [10, 20], A (3 levels), B (4), C (2).
Api_fit trial() {
  test::Portable_random rng{2207};
  std::vector<double> y, x, a, b, c;
  for (int i = 0; i < 24; ++i) {
    a.push_back(1 + i % 3);
    b.push_back(1 + (i / 3) % 4);
    c.push_back(1 + i % 2);
    x.push_back(10.0 + static_cast<double>(i % 11));
    y.push_back(3.0 + b.back() + 0.2 * x.back() + rng.normal());
  }
  return Api_fit({{"y", y}, {"x", x}, {"A", a, 3}, {"B", b, 4}, {"C", c, 2}});
}

constexpr const char* trial_model =
    R"({"response": "y", "fixed": {"terms": ["mu", "x", "A", "B", {"interaction": ["A", "B"]}]}, "random": {"terms": ["C"]}})";

std::vector<i64> nptabl_column(const Prediction_requests& r, i64 ip) {
  std::vector<i64> v;
  for (i64 row = 1; row <= nptabl_rows; ++row) v.push_back(r.nptabl(row, ip));
  return v;
}
// Row `row` of the block of statement ip (0: the template).
std::vector<i64> pftab_row(const Prediction_requests& r, i64 ip, i64 row) {
  std::vector<i64> v;
  for (i64 k = 1; k <= r.nbasef; ++k) v.push_back(r.pftab(row, ip * r.nbasef + k));
  return v;
}
std::vector<double> pvals(const Prediction_requests& r) {
  std::vector<double> v;
  for (i64 i = 1; i < r.lpvals; ++i) v.push_back(r.pvals(i));
  return v;
}

// The factor tables the parse leaves for trial_model: data variables y, x,
// A, B, C (factors 1..5, data entries 0..4), mu (6, code -8) and A:B (7:
// built on A with B pushed), terms in the order A:B, B, A, x, mu, C.
void expect_trial_tables(const Core_data& core) {
  const Factor_tables& t = core.factors;
  ASSERT_EQ(t.nfact, 7);
  for (i64 f = 1; f <= 5; ++f) {
    EXPECT_EQ(t.nlev(f), 1);
    EXPECT_EQ(t.inter(inter_column, f), f - 1);
  }
  EXPECT_EQ((std::vector<i64>{t.inter(inter_code, 6), t.nlev(6), t.flevel(6)}), (std::vector<i64>{-8, 0, 1}));
  EXPECT_EQ((std::vector<i64>{t.inter(inter_left, 7), t.inter(inter_right, 7), t.nlev(7)}),
            (std::vector<i64>{3, 4, 0}));
  EXPECT_EQ(core.terms.neword.vec().size() >= 6, true);
  EXPECT_EQ((std::vector<i64>(core.terms.neword.vec().begin(), core.terms.neword.vec().begin() + 6)),
            (std::vector<i64>{7, 4, 3, 2, 6, 5}));
}

TEST(NewG5vprs, StatementsFillTheRequestTables) {
  Api_fit fit = trial();
  fit.process(trial_model, test::fit_options(5, "predtab"),
              R"(, "predict": [)"
              R"({"classify": "A", "levels": [1, 3], "average": "B",)"
              R"( "options": {"vpv": true, "sed": true, "dec": 3, "link": "logit"}},)"
              R"({"classify": "x + B", "levels": {"x": [12, 18]}, "present": "A", "prwts": [0.5, 0.25, 0.25],)"
              R"( "except": "mu"},)"
              R"({"classify": "A + B", "levels": {"A": [1, 2, 3], "B": [1, 2, 3, 4]}, "parallel": ["A", "B"],)"
              R"( "onlyuse": "A"}])");
  const std::string m = fit.messages();
  // The design leaves statement 3 out: its parallel lists differ in length.
  EXPECT_TRUE(has_line(m, "aborting predict statement 3, the parallel argument lists are not all the same length (3, 4)"))
      << m;
  EXPECT_TRUE(has_line(m, "predict levels for B with 4 values differs in length from other terms in parallel "
                          "statements (3)"))
      << m;
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  expect_trial_tables(*core);
  const Prediction_requests& r = core->predictions;
  ASSERT_EQ(r.npstmt, 3);
  ASSERT_EQ(r.nbasef, 5);

  // Template: A, B (fixed factors, role row 4), x (a covariate, row 3), mu
  // (key 0, row 3 = 1), C (random, row 5).
  EXPECT_EQ(pftab_row(r, 0, pft_factor), (std::vector<i64>{3, 4, 2, 6, 5}));
  EXPECT_EQ(pftab_row(r, 0, pft_key), (std::vector<i64>{3, 4, 2, 0, 5}));
  EXPECT_EQ(pftab_row(r, 0, pft_count), (std::vector<i64>{0, 0, 2, 1, 0}));
  EXPECT_EQ(pftab_row(r, 0, pft_average), (std::vector<i64>{3, 4, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 0, pft_weights), (std::vector<i64>{0, 0, 0, 0, 5}));

  // Statement 1: A at 1 and 3 (PVALS 1..2); B averaged with equal weights
  // (row 4 the next free position, 3; no weights); link logit; vpv + sed.
  // The design writes row 15: the statement's last column, 2.
  EXPECT_EQ(nptabl_column(r, 1), (std::vector<i64>{3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 2, 2, 1, 0, 2, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 1, pft_factor), (std::vector<i64>{3, 0, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 1, pft_key), (std::vector<i64>{1, 0, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 1, pft_count), (std::vector<i64>{2, 0, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 1, pft_average), (std::vector<i64>{0, 3, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 1, pft_weights), (std::vector<i64>{0, 0, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 1, pft_order), (std::vector<i64>{1, 2, 3, 4, 5}));

  // Statement 2: x at 12, 18 (PVALS 3..4), B by its codes 1..4 (5..8; the
  // first statement gave B no values to share); A present (code -1) with
  // its codes 1..3 (9..11); the prwts block: the count 3 at 12, weights
  // 13..15; except mu: the selection block after position 1 is 1 for
  // every term but mu (term 5). Size 2 x 4; its last column 2 + 8 + 1 (the
  // overall column).
  EXPECT_EQ(nptabl_column(r, 2), (std::vector<i64>{-1, 0, 0, 0, 0, 0, 0, 13, 0, 0, 0, 8, 1, 1, 11, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 2, pft_factor), (std::vector<i64>{0, 4, 2, 0, 0}));
  EXPECT_EQ(pftab_row(r, 2, pft_key), (std::vector<i64>{9, 5, 3, 0, 0}));
  EXPECT_EQ(pftab_row(r, 2, pft_count), (std::vector<i64>{3, 4, 2, 0, 0}));
  EXPECT_EQ(pftab_row(r, 2, pft_average), (std::vector<i64>{-1, 0, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 2, pft_order), (std::vector<i64>{3, 2, 1, 4, 5}));
  ASSERT_GE(r.ivals.ubound(), 7);
  EXPECT_EQ((std::vector<i64>(r.ivals.vec().begin() + 1, r.ivals.vec().begin() + 7)),
            (std::vector<i64>{1, 1, 1, 1, -1, 1}));

  // Statement 3: A (16..18) and B (19..22) parallel, A first; the size
  // counts A's 3 values once; onlyuse A: -1 but for A (term 3). The design
  // leaves it out (row 16 -1).
  EXPECT_EQ(nptabl_column(r, 3), (std::vector<i64>{-1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 1, 7, 0, -1, 0, 0}));
  EXPECT_EQ(pftab_row(r, 3, pft_key), (std::vector<i64>{16, 19, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 3, pft_count), (std::vector<i64>{3, 4, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 3, pft_parallel), (std::vector<i64>{1, -1, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 3, pft_order), (std::vector<i64>{1, 2, 3, 4, 5}));
  ASSERT_GE(r.ivals.ubound(), 13);
  EXPECT_EQ((std::vector<i64>(r.ivals.vec().begin() + 7, r.ivals.vec().begin() + 13)),
            (std::vector<i64>{-1, -1, 1, -1, -1, -1}));
  EXPECT_EQ(r.livals, 13);

  EXPECT_EQ(pvals(r), (std::vector<double>{1, 3, 12, 18, 1, 2, 3, 4, 1, 2, 3, 3, 0.5, 0.25, 0.25, 1, 2, 3, 1, 2, 3, 4}));
  EXPECT_EQ(r.lpvals, 23);
}

// A classify factor without values takes its level codes, or the values the
// same base factor had in the first earlier statement that gave it values
// when they are as many as its levels; a covariate without values is
// predicted at its mean.
TEST(NewG5vprs, DefaultValuesAndSharedValues) {
  Api_fit fit = trial();
  fit.process(trial_model, test::fit_options(5, "predtab"),
              R"(, "predict": [{"classify": "B"}, {"classify": "B"}, {"classify": "A", "levels": [1, 2]},)"
              R"( {"classify": "A"}, {"classify": "x"}, {"classify": "C"}])");
  const Core_data* core = fit.object_core();
  ASSERT_NE(core, nullptr);
  expect_trial_tables(*core);
  const Prediction_requests& r = core->predictions;
  ASSERT_EQ(r.npstmt, 6);
  // Statement 2 shares statement 1's codes of B; statement 4 finds A's
  // values of statement 3 (2, not 3 levels) and appends its own codes.
  EXPECT_EQ(pftab_row(r, 1, pft_key), (std::vector<i64>{0, 1, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 2, pft_key), (std::vector<i64>{0, 1, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 2, pft_count), (std::vector<i64>{0, 4, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 3, pft_key), (std::vector<i64>{5, 0, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 4, pft_key), (std::vector<i64>{7, 0, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 4, pft_count), (std::vector<i64>{3, 0, 0, 0, 0}));
  EXPECT_EQ(pftab_row(r, 5, pft_key), (std::vector<i64>{0, 0, 10, 0, 0}));
  EXPECT_EQ(pftab_row(r, 6, pft_key), (std::vector<i64>{0, 0, 0, 0, 11}));
  EXPECT_EQ(pftab_row(r, 6, pft_order), (std::vector<i64>{5, 2, 3, 4, 1}));
  // x: 10 + i mod 11 over 24 records has mean (2 * 165 + 21) / 24.
  EXPECT_EQ(pvals(r), (std::vector<double>{1, 2, 3, 4, 1, 2, 1, 2, 3, 351.0 / 24.0, 1, 2}));
  std::vector<i64> sizes;
  for (i64 ip = 1; ip <= 6; ++ip) sizes.push_back(r.nptabl(npt_size, ip));
  EXPECT_EQ(sizes, (std::vector<i64>{4, 4, 2, 3, 1, 2}));
}

// A covariate with prediction points ("!PVAL") is predicted at them when the
// statement gives no values.
TEST(NewG5vprs, CovariatePointsAreTheDefaultValues) {
  Api_fit fit = trial();
  fit.process(trial_model, test::fit_options(5, "predtab"),
              R"(, "pval": "!PVAL x 12 14 : 18", "predict": [{"classify": "x + A"}])");
  const std::string m = fit.messages();
  // The design forms this statement: the job runs on.
  EXPECT_EQ(m.find("(g5vprd)"), std::string::npos) << m;
  const Prediction_requests& r = fit.object_core()->predictions;
  EXPECT_EQ(pvals(r), (std::vector<double>{12, 14, 16, 18, 1, 2, 3}));
  EXPECT_EQ(r.nptabl(npt_size, 1), 12);
}

// A covariate that a spline of the model is built on is predicted at the
// spline's design points: as many as the spline term records, spanning the
// data's range [10, 20], increasing.
TEST(NewG5vprs, SplineDesignPointsAreTheDefaultValues) {
  Api_fit fit = trial();
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "x"]}, "random": {"terms": [{"name": "spl", "arguments": ["x"]}]}})",
              test::fit_options(5, "predtab"), R"(, "predict": [{"classify": "x"}])");
  const std::string m = fit.messages();
  // The design forms this statement: the job runs on.
  EXPECT_EQ(m.find("(g5vprd)"), std::string::npos) << m;
  const Core_data* core = fit.object_core();
  const Factor_tables& t = core->factors;
  i64 spline = 0;
  for (i64 f = 1; f <= t.nfact; ++f)
    if (t.inter(inter_code, f) == -3) spline = f;
  ASSERT_NE(spline, 0);
  const Prediction_requests& r = core->predictions;
  const std::vector<double> v = pvals(r);
  ASSERT_EQ(static_cast<i64>(v.size()), t.inter(inter_argument, spline));
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(v.front(), 10.0);
  EXPECT_EQ(v.back(), 20.0);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(r.nptabl(npt_size, 1), static_cast<i64>(v.size()));
}

std::string values_list(int n, int first) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(first + i % 3);
  return s + "]";
}

// A table above 5000 values warns, above 100000 it is skipped; tables up to
// 5000 are skipped once the statements read so far ask for more than 50000
// values, with one warning for the job.
TEST(NewG5vprs, SizeLimits) {
  {
    Api_fit fit = trial();
    fit.process(trial_model, test::fit_options(5, "predtab"),
                R"(, "predict": [{"classify": "A + B", "levels": {"A": )" + values_list(2000, 1) +
                    R"(, "B": [1, 2, 3]}}, {"classify": "A + B", "levels": {"A": )" + values_list(400, 1) +
                    R"(, "B": )" + values_list(400, 1) + "}}]");
    const std::string m = fit.messages();
    EXPECT_TRUE(has_line(m, "The predict table is of size 6000 which appears excessively large.")) << m;
    EXPECT_TRUE(has_line(m, "The predict table is of size 160000 which appears excessively large.")) << m;
    EXPECT_TRUE(has_line(m, "This predict is being ignored since it requests more than 100000 values")) << m;
    const Prediction_requests& r = fit.object_core()->predictions;
    EXPECT_EQ(r.nptabl(npt_status, 1), 0);
    EXPECT_EQ(r.nptabl(npt_size, 1), 6000);
    EXPECT_EQ(nptabl_column(r, 2), (std::vector<i64>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0}));
  }
  {
    Api_fit fit = trial();
    std::string predict = "[";
    for (int ip = 1; ip <= 12; ++ip)
      predict += std::string(ip > 1 ? ", " : "") + R"({"classify": "A", "levels": )" + values_list(5000, 1) + "}";
    fit.process(trial_model, test::fit_options(5, "predtab"), R"(, "predict": )" + predict + "]");
    const std::string m = fit.messages();
    const std::string warning = "Number of predictions is > 50000 so skipping one or more prediction statements";
    EXPECT_TRUE(has_line(m, warning)) << m;
    EXPECT_EQ(m.find(warning), m.rfind(warning));
    const Prediction_requests& r = fit.object_core()->predictions;
    std::vector<i64> status;
    for (i64 ip = 1; ip <= 12; ++ip) status.push_back(r.nptabl(npt_status, ip));
    EXPECT_EQ(status, (std::vector<i64>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1}));
  }
}

}  // namespace
}  // namespace tarvex
