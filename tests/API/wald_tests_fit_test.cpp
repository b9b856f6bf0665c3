// Wald F tests of the fixed terms at the end of a fit, through the C
// interface, against values recorded from R (lme4 1.1-31 with lmerTest,
// anova(fit, type = 1, ddf = "Kenward-Roger")) for the same simulated data.
//
// Our incremental F divides each term's reduction by the residual variance
// of the fit, which stops when the REML log-likelihood has settled: its
// variance parameters agree with lme4's to about 4e-4 (relative), and so do
// the F values. The denominator DF take W as the inverse of the average
// information matrix where the reference takes the inverse expected
// information; on this balanced design the two routes agree to 0.1 df.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "relationship_file_writers.hpp"
#include "reml_reference.hpp"
#include "split_plot.hpp"

namespace tarvex {
namespace {

using test::Api_fit;
using i64 = std::int64_t;

// A split plot: 6 blocks, whole plots of factor A (3 levels) within
// blocks, subplots of factor B (4 levels) within whole plots; block
// variance 2.25, whole-plot variance 1, residual variance 0.64.
using test::Split_plot;

Split_plot split_plot() { return test::balanced_split_plot(); }

const char* const split_plot_model =
    R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
    R"( "random": {"terms": ["block", "wp"]}})";

Api_fit split_plot_fit(const Split_plot& d) {
  return Api_fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}});
}

// The lmerTest rows of A, B and A:B (type 1, Kenward-Roger).
struct Reference_row {
  int numdf;
  double dendf, f, p;
};
const Reference_row reference[3] = {{2, 10.0, 23.749367804, 1.591140486e-04},
                                    {3, 45.0, 17.157236284, 1.430260298e-07},
                                    {6, 45.0, 1.189446964, 3.291652131e-01}};

// The incremental model of each term (the terms fitted before it) gives the
// reference's type-1 tests: F, DenDF and P of A, B and A:B, and the mean's
// DenDF in the block stratum (5, lmerTest on the model with the mean alone).
TEST(WaldTestsFit, SplitPlotIncrementalTestsMatchTheTypeOneKenwardRogerTable) {
  const Split_plot d = split_plot();
  Api_fit fit = split_plot_fit(d);
  fit.process(split_plot_model, test::fit_options(30, "wald_sp"), R"(, "wald": {"den_df": "algebraic"})");
  const std::string messages = fit.messages();
  ASSERT_LT(fit.status, 4) << messages;
  const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  const std::vector<double> pinc = fit.real_output("TABLE_WALD:PINC");
  ASSERT_EQ(finc.size(), 4u);
  ASSERT_EQ(dendf.size(), 4u);
  ASSERT_EQ(pinc.size(), 4u);
  EXPECT_NEAR(dendf[0], 5.0, 0.1);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Reference_row& ref = reference[k];
    EXPECT_NEAR(finc[k + 1], ref.f, 1e-3 * ref.f);
    EXPECT_NEAR(dendf[k + 1], ref.dendf, 0.1);
    EXPECT_NEAR(pinc[k + 1], ref.p, 2e-2 * ref.p);
  }
  // The incremental table carries the same F and DenDF, Lambda 1 on this
  // balanced design, and the overall test of the terms after the mean.
  const std::vector<double> lambda = fit.real_output("TABLE_INCRWALD:LAMBDA");
  const std::vector<double> idf = fit.real_output("TABLE_INCRWALD:DENDF");
  ASSERT_EQ(lambda.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(lambda[static_cast<std::size_t>(k)], 1.0, 1e-3);
    EXPECT_EQ(idf[static_cast<std::size_t>(k)], dendf[static_cast<std::size_t>(k)]);
  }
  EXPECT_NE(fit.json("TABLE_INCRWALD:FOOTNOTES").find("Coefficient of Determination: NDF 11.00 DenDF "), std::string::npos);
  // The derivatives are the algebraic ones: no stand-in notice, and the
  // table says which.
  EXPECT_EQ(messages.find("algebraic Denominator DF calculation is not available"), std::string::npos) << messages;
  EXPECT_NE(fit.json("TABLE_WALD:FOOTNOTES").find("parameters using algebraic derivatives"), std::string::npos);
}

// The algebraic derivatives cover a random term whose variance is its one
// parameter, whether plain or given as a scaled-identity structure (the
// same fit, so the same DenDF), and a term with covariances between the
// levels of A (us(A).wp) where its matrix is positive definite, as it is
// at this fit's reported parameters: no stand-in notice, and DenDF equal to
// those of the numerical derivatives of the same fit. (Its matrix was not
// positive definite at the parameters the last update moved on to, which
// this fit once reported; numerical derivatives then stood in.)
TEST(WaldTestsFit, AlgebraicRouteCoversScaledAndPositiveDefiniteUnstructuredTerms) {
  const Split_plot d = split_plot();
  Api_fit plain = split_plot_fit(d);
  plain.process(split_plot_model, test::fit_options(30, "wald_alg_plain"), R"(, "wald": {"den_df": "algebraic"})");
  ASSERT_LT(plain.status, 4) << plain.messages();
  const std::vector<double> expected = plain.real_output("TABLE_WALD:DENDF");
  ASSERT_EQ(expected.size(), 4u);
  struct Case {
    const char* name;
    const char* random;
    bool same_as_plain;  // else as the numerical route's
  };
  const Case cases[] = {
      {"scaled identity", R"(["block", {"name": "idv", "arguments": ["wp"]}])", true},
      {"covariances between levels", R"(["block", {"interaction": [{"name": "us", "arguments": ["A"]}, "wp"]}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model =
        std::string(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
                    R"( "random": {"terms": )") + c.random + "}}";
    Api_fit fit = split_plot_fit(d);
    fit.process(model, test::fit_options(30, "wald_alg_case"), R"(, "wald": {"den_df": "algebraic"})");
    const std::string messages = fit.messages();
    ASSERT_LT(fit.status, 4) << messages;
    const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
    ASSERT_EQ(dendf.size(), 4u);
    EXPECT_EQ(messages.find("algebraic Denominator DF calculation is not available"), std::string::npos) << messages;
    std::vector<double> reference = expected;
    if (!c.same_as_plain) {
      Api_fit numeric = split_plot_fit(d);
      numeric.process(model, test::fit_options(30, "wald_num_case"), R"(, "wald": {"den_df": "numeric"})");
      ASSERT_LT(numeric.status, 4) << numeric.messages();
      reference = numeric.real_output("TABLE_WALD:DENDF");
      ASSERT_EQ(reference.size(), 4u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(dendf[k], reference[k], (c.same_as_plain ? 1e-6 : 1e-3) * reference[k]);
    }
  }
}

// A whole-plot term on a known relationship matrix (whole plots of a block
// related by 0.4, read as a G-inverse file): its variance scales the
// matrix, and the algebraic derivatives cover it. A:B, tested in the full
// model by both routes, gets the DenDF of the numerical derivatives to
// their truncation error, on the incremental and the conditional tables.
TEST(WaldTestsFit, AlgebraicRouteOnAKnownMatrixTermMatchesTheNumericalRoute) {
  const Split_plot d = split_plot();
  test::Mat G = test::Mat::identity(18);
  std::vector<int> block_of(19, 0);
  for (std::size_t r = 0; r < d.y.size(); ++r)
    block_of[static_cast<std::size_t>(d.wp[r])] = static_cast<int>(d.block[r]);
  for (i64 i = 1; i <= 18; ++i)
    for (i64 j = 1; j <= 18; ++j)
      if (i != j && block_of[static_cast<std::size_t>(i)] == block_of[static_cast<std::size_t>(j)]) G(i, j) = 0.4;
  const std::string dir = testing::TempDir() + "wald_known/";
  std::filesystem::create_directories(dir);
  test::write_text_sparse(dir + "wp.giv", test::symmetric_pinv(G));
  const std::string model =
      R"j({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)j"
      R"j( "random": {"terms": ["block", {"name": "giv", "arguments": ["wp", 1], "already_processed": true}]}})j";
  const std::string grm = R"(, "grm_file": {"name": ")" + dir + R"(wp.giv"})";
  for (const char* table : {"TABLE_INCRWALD", "TABLE_CONDRWALD"}) {
    SCOPED_TRACE(table);
    const std::string ss = std::string(table) == "TABLE_CONDRWALD" ? R"(, "ss_type": "conditional")" : "";
    std::vector<double> dendf[2];
    const char* routes[2] = {"algebraic", "numeric"};
    for (int k = 0; k < 2; ++k) {
      Api_fit fit = split_plot_fit(d);
      fit.process(model, test::fit_options(30, "wald_known"),
                  std::string(R"(, "wald": {"den_df": ")") + routes[k] + "\"" + ss + "}" + grm);
      const std::string messages = fit.messages();
      ASSERT_LT(fit.status, 4) << messages;
      EXPECT_EQ(messages.find("algebraic Denominator DF calculation is not available"), std::string::npos) << messages;
      dendf[k] = fit.real_output(std::string(table) + ":DENDF");
      ASSERT_EQ(dendf[k].size(), 4u);
    }
    EXPECT_NEAR(dendf[0][3], dendf[1][3], 1e-3 * dendf[1][3]);
  }
}

// The algebraic derivatives hold the equations densely: beyond about 2900
// equations (3004 here: mu, A and 3000 random levels) numerical derivatives
// stand in, with a notice, and the DenDF are formed -- those of the fit that
// asks for numerical derivatives; adjusted F asked for with them come from
// the extra iterations. Each parameter's derivative of its term's G-inverse
// is a dense block too: a variance per level over 10 levels of 250
// genotypes (2,512 equations) would hold ten blocks of 3.1 million reals,
// and takes numerical derivatives as well. Before, both were refused
// ("insufficient workspace to calculate Denominator DF"): no DenDF and no
// P-value at all.
TEST(WaldTestsFit, AnOversizedAlgebraicWorkspaceFallsBackToNumericalDerivatives) {
  struct Case {
    const char* name;
    int ids, levels;  // levels of A; each id at two of them with two records each, or one id a record pair
    const char* random;
  };
  const Case cases[] = {
      {"3000 random levels", 3000, 3, R"("id")"},
      {"a variance per level", 250, 10, R"({"interaction": [{"name": "diag", "arguments": ["A"]}, "id"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Portable_random r{4471};
    std::vector<double> y, a, id;
    for (int i = 0; i < c.ids; ++i) {
      const double u = 0.7 * r.normal();
      for (int k = 0; k < (c.levels == 3 ? 2 : 4); ++k) {
        const int level = c.levels == 3 ? (i + k) % 3 : (i + 3 * (k / 2)) % c.levels;
        y.push_back(5.0 + 0.4 * level + u + r.normal());
        a.push_back(level + 1);
        id.push_back(i + 1);
      }
    }
    const std::string model =
        std::string(R"({"response": "y", "fixed": {"terms": ["mu", "A"]}, "random": {"terms": [)") + c.random + "]}}";
    for (const bool adjusted : {false, true}) {
      SCOPED_TRACE(adjusted);
      std::string options = test::fit_options(30, "wald_alg_big");
      if (adjusted) options = options.substr(0, options.rfind('}')) + R"(, "kadj": 1})";
      Api_fit fit({{"y", y}, {"A", a, c.levels}, {"id", id, c.ids}});
      fit.process(model, options, R"(, "wald": {"den_df": "algebraic"})");
      const std::string messages = fit.messages();
      ASSERT_LT(fit.status, 4) << messages;
      EXPECT_NE(messages.find("reals of workspace for "), std::string::npos) << messages;
      EXPECT_NE(messages.find("equations, numerical derivatives will be used"), std::string::npos) << messages;
      EXPECT_EQ(messages.find("insufficient workspace to calculate Denominator DF"), std::string::npos) << messages;
      const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
      const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
      const std::vector<double> pinc = fit.real_output("TABLE_WALD:PINC");
      ASSERT_EQ(finc.size(), 2u);
      ASSERT_EQ(dendf.size(), 2u);
      EXPECT_GT(finc[1], 0.0);
      EXPECT_GT(dendf[1], 1.0);
      EXPECT_LT(dendf[1], static_cast<double>(y.size()));
      EXPECT_TRUE(pinc[1] >= 0.0 && pinc[1] <= 1.0) << pinc[1];
      EXPECT_NE(fit.json("TABLE_WALD:FOOTNOTES").find("using numerical derivatives"), std::string::npos);
      const bool footnote = fit.json("TABLE_WALD:FOOTNOTES").find("F-values are adjusted") != std::string::npos;
      EXPECT_EQ(footnote, adjusted);
      // The same as the fit that asks for numerical derivatives.
      Api_fit numeric({{"y", y}, {"A", a, c.levels}, {"id", id, c.ids}});
      numeric.process(model, options, R"(, "wald": {"den_df": "numeric"})");
      ASSERT_LT(numeric.status, 4) << numeric.messages();
      const std::vector<double> num = numeric.real_output("TABLE_WALD:DENDF");
      ASSERT_EQ(num.size(), 2u);
      EXPECT_NEAR(dendf[1], num[1], 1e-9 * num[1]);
      EXPECT_NEAR(finc[1], numeric.real_output("TABLE_WALD:FINC")[1], 1e-9 * finc[1]);
    }
  }
}

// A fit that asks for no DenDF gets the F-inc layout: no DenDF and no P
// column; the F values are those of the reference.
TEST(WaldTestsFit, WithoutDenominatorDfTheTableHoldsFincOnly) {
  const Split_plot d = split_plot();
  Api_fit fit = split_plot_fit(d);
  fit.process(split_plot_model, test::fit_options(30, "wald_plain"));
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  ASSERT_EQ(finc.size(), 4u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(finc[static_cast<std::size_t>(k) + 1], reference[k].f, 1e-3 * reference[k].f);
  const std::string table = fit.json("TABLE_WALD");
  EXPECT_EQ(table.find("\"DENDF\""), std::string::npos) << table;
  EXPECT_EQ(table.find("\"PINC\""), std::string::npos) << table;
  EXPECT_EQ(fit.json("TABLE_INCRWALD").find("\"DENDF\""), std::string::npos);
}

// The numerical route tests every term in the model of the terms fitted
// before it, as the algebraic route does: each F takes the DenDF of its own
// hypothesis, the reference's type-1 table (A 10, B and A:B 45). Before,
// every term was tested in the fitted model, where A's coefficients mix the
// whole-plot and subplot strata: A got a DenDF between the two strata.
TEST(WaldTestsFit, NumericalRouteTestsEachTermInItsIncrementalModel) {
  const Split_plot d = split_plot();
  Api_fit fit = split_plot_fit(d);
  fit.process(split_plot_model, test::fit_options(30, "wald_num"), R"(, "wald": {"den_df": "numeric"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  const std::vector<double> pinc = fit.real_output("TABLE_WALD:PINC");
  ASSERT_EQ(dendf.size(), 4u);
  ASSERT_EQ(pinc.size(), 4u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Reference_row& ref = reference[k];
    EXPECT_NEAR(finc[static_cast<std::size_t>(k) + 1], ref.f, 1e-3 * ref.f);
    EXPECT_NEAR(dendf[static_cast<std::size_t>(k) + 1], ref.dendf, 0.1);
    EXPECT_NEAR(pinc[static_cast<std::size_t>(k) + 1], ref.p, 2e-2 * ref.p);
  }
  EXPECT_NE(fit.json("TABLE_WALD:FOOTNOTES").find("using numerical derivatives"), std::string::npos);
}

// "brief": 1 leaves the Wald table's footnotes out; its columns stay.
TEST(WaldTestsFit, BriefLeavesOutTheWaldFootnotes) {
  const Split_plot d = split_plot();
  for (const int brief : {0, 1}) {
    SCOPED_TRACE(brief);
    Api_fit fit = split_plot_fit(d);
    std::string options = test::fit_options(30, "wald_brief");
    options = options.substr(0, options.rfind('}')) + R"(, "brief": )" + std::to_string(brief) + "}";
    fit.process(split_plot_model, options, R"(, "wald": {"den_df": "algebraic"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_EQ(fit.real_output("TABLE_WALD:DENDF").size(), 4u);
    const std::string notes = fit.json("TABLE_WALD:FOOTNOTES");
    EXPECT_EQ(notes.find("the DenDF values are calculated") != std::string::npos, brief == 0) << notes;
  }
}

// The approximate stratum decomposition of the split plot: blocks, whole
// plots within blocks and subplots, with 5, 10 and 45 degrees of freedom
// and coefficients (12, 4, 1), (0, 4, 1) and (0, 0, 1) on (block, wp,
// residual) when W is the inverse expected information; the whole-plot and
// subplot variances are then the analysis-of-variance mean squares computed
// here from the data. W is the inverse AI matrix here: it agrees with the
// inverse expected information to about 1%, but the residual's coefficient
// in the block stratum comes from a small element of W's inverse (0.0393
// from the fit against 0.0478 expected), so that stratum keeps only the
// ratio 12 : 4 of the random components and its degrees of freedom; its
// variance (30.7 against the mean square 25.04) is not checked. The fit's
// parameters are those of its convergence test, hence the tolerances.
TEST(WaldTestsFit, SplitPlotStrataAreTheMeanSquaresOfBlocksWholePlotsAndSubplots) {
  const Split_plot d = split_plot();
  const test::Split_plot_mean_squares ms = test::split_plot_mean_squares(d);
  const double ms_block = ms.block, ms_wp = ms.whole_plot, ms_sub = ms.subplot;
  ASSERT_GT(ms_block, ms_wp);
  ASSERT_GT(ms_wp, ms_sub);
  Api_fit fit = split_plot_fit(d);
  fit.process(split_plot_model, test::fit_options(30, "wald_strata"), R"(, "wald": {"den_df": "numeric"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> df = fit.real_output("TABLE_STRATVAR:DF");
  const std::vector<double> var = fit.real_output("TABLE_STRATVAR:VAR");
  ASSERT_EQ(df.size(), 3u);
  ASSERT_EQ(var.size(), 3u);
  const double want_df[3] = {5.0, 10.0, 45.0}, want_var[3] = {ms_block, ms_wp, ms_sub};
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    EXPECT_NEAR(df[static_cast<std::size_t>(s)], want_df[s], 5e-3 * want_df[s]);
    if (s > 0) {
      EXPECT_NEAR(var[static_cast<std::size_t>(s)], want_var[s], 2e-3 * want_var[s]);
    }
  }
  std::vector<std::vector<double>> coeff;  // [component][stratum]
  for (int c = 0; c < 3; ++c) {
    coeff.push_back(fit.real_output("TABLE_STRATVAR:COEFF_" + std::to_string(c + 1)));
    ASSERT_EQ(coeff.back().size(), 3u);
  }
  EXPECT_NEAR(coeff[0][0] / coeff[1][0], 3.0, 1e-2);
  EXPECT_NEAR(coeff[2][0], 1.0, 1e-9);
  const double whole_plot[3] = {0.0, 4.0, 1.0}, subplot[3] = {0.0, 0.0, 1.0};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_NEAR(coeff[static_cast<std::size_t>(c)][1], whole_plot[c], 1e-2);
    EXPECT_NEAR(coeff[static_cast<std::size_t>(c)][2], subplot[c], 1e-2);
  }
  const std::string labels = fit.json("TABLE_STRATVAR:STRATUM");
  EXPECT_NE(labels.find("Residual Variance"), std::string::npos) << labels;
}

// A stratum row carries the name of the component that heads it. With the
// block and whole-plot variances both held fixed, neither has information
// and the two are not separable from the residual's scale: the
// decomposition keeps a single row, of no degrees of freedom and no
// variance, headed by a fixed component. Named "Residual Variance" it would
// report the residual variance as 0 with 0 DF while the fit estimates it
// (at the subplot mean square of the balanced design). The free fit's rows
// are block, whole plots and the residual, whose variance is the estimate.
TEST(WaldTestsFit, AStratumRowIsNamedAfterTheComponentThatHeadsIt) {
  const Split_plot d = split_plot();
  const test::Split_plot_mean_squares ms = test::split_plot_mean_squares(d);
  {
    SCOPED_TRACE("all components free");
    Api_fit fit = split_plot_fit(d);
    fit.process(split_plot_model, test::fit_options(30, "wald_strata_named"), R"(, "wald": {"den_df": "numeric"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<std::string> labels = fit.strings("TABLE_STRATVAR:STRATUM");
    const std::vector<std::string> want = {"block!IDV_V", "wp!IDV_V", "Residual Variance"};
    EXPECT_EQ(labels, want);
    const std::vector<double> var = fit.real_output("TABLE_STRATVAR:VAR");
    ASSERT_EQ(var.size(), 3u);
    EXPECT_NEAR(var[2], ms.subplot, 2e-3 * ms.subplot);
  }
  {
    SCOPED_TRACE("block and whole-plot variances fixed");
    Api_fit fit = split_plot_fit(d);
    fit.process(split_plot_model, test::fit_options(30, "wald_strata_fixed"),
                R"(, "wald": {"den_df": "numeric"}, "initial_values": [{"term": "block!IDV_V", "value": 3.5, )"
                R"("constraint": "F"}, {"term": "wp!IDV_V", "value": 1.5, "constraint": "F"}])");
    ASSERT_LT(fit.status, 4) << fit.messages();
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(sigma.size(), 3u);
    EXPECT_GT(sigma[2], 0.1);
    const std::vector<std::string> labels = fit.strings("TABLE_STRATVAR:STRATUM");
    const std::vector<double> df = fit.real_output("TABLE_STRATVAR:DF");
    const std::vector<double> var = fit.real_output("TABLE_STRATVAR:VAR");
    ASSERT_EQ(labels.size(), 1u);
    ASSERT_EQ(df.size(), 1u);
    EXPECT_TRUE(labels[0] == "block!IDV_V" || labels[0] == "wp!IDV_V") << labels[0];
    EXPECT_EQ(df[0], 0.0);
    EXPECT_EQ(var[0], 0.0);
  }
}

// An unbalanced two-way layout in 8 blocks: factors A (3 levels) and B (3
// levels), cell (A3, B3) empty, about a fifth of the other records dropped.
struct Two_way {
  std::vector<double> y, block, a, b;
};

Two_way two_way() {
  test::Portable_random r{4242};
  Two_way d;
  const double ea[3] = {0.0, 1.0, -0.5}, eb[3] = {0.0, 0.7, 1.4};
  for (int k = 0; k < 8; ++k) {
    const double u = 1.2 * r.normal();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int rep = 0; rep < 2; ++rep) {
          const double e = r.normal();
          const bool drop = r.uniform() < 0.2;
          if ((i == 2 && j == 2) || drop) continue;
          d.y.push_back(10.0 + ea[i] + eb[j] + (i == 1 && j == 1 ? 0.8 : 0.0) + u + e);
          d.block.push_back(k + 1);
          d.a.push_back(i + 1);
          d.b.push_back(j + 1);
        }
  }
  return d;
}

// The last fitted term (A:B) has one hypothesis in every test form: its F
// is the reference's unadjusted Wald F (lmerTest, Satterthwaite form,
// 2.816116159) and its DenDF the reference's Kenward-Roger 87.23 less about
// 0.1 (W is the inverse AI matrix here, the inverse expected information
// there). The reference builds its type-1 hypotheses of A and B from X'X,
// ours are the sequential reductions of the generalised least-squares
// equations, so those two F differ by about 0.6% on this unbalanced layout
// (reference 43.9036 and 18.7273); they are checked to that size only.
TEST(WaldTestsFit, UnbalancedTwoWayWithAnEmptyCell) {
  const Two_way d = two_way();
  Api_fit fit({{"y", d.y}, {"block", d.block, 8}, {"A", d.a, 3}, {"B", d.b, 3}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
              R"( "random": {"terms": ["block"]}})",
              test::fit_options(30, "wald_tw"), R"(, "wald": {"den_df": "algebraic"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  const std::vector<double> pinc = fit.real_output("TABLE_WALD:PINC");
  const std::vector<double> lambda = fit.real_output("TABLE_INCRWALD:LAMBDA");
  ASSERT_EQ(finc.size(), 4u);
  ASSERT_EQ(lambda.size(), 4u);
  // A:B keeps 3 of its 9 equations' numerator DF (one cell is empty).
  EXPECT_NEAR(finc[3] / lambda[3], 2.816116159, 1e-3 * 2.816116159);
  EXPECT_NEAR(dendf[3], 87.2307556, 0.2);
  EXPECT_NEAR(pinc[3], 4.392008876e-02, 2e-2 * 4.392008876e-02);
  EXPECT_NEAR(finc[1] / lambda[1], 43.903558304, 1e-2 * 43.903558304);
  EXPECT_NEAR(finc[2] / lambda[2], 18.727344237, 1e-2 * 18.727344237);
  EXPECT_NEAR(dendf[1], 87.22947281, 0.2);
  EXPECT_NEAR(dendf[2], 87.32269828, 0.2);
}

// Conditional tests: each term in the presence of the others except the
// later terms that contain it. On the balanced split plot they are the
// reference's type-3 tests (the same numbers as its type-1 table), with the
// whole-plot DenDF for A; the interaction is the top marginality level
// ("B"), the main effects one below ("A").
TEST(WaldTestsFit, SplitPlotConditionalTestsMatchTheTypeThreeTable) {
  const Split_plot d = split_plot();
  Api_fit fit = split_plot_fit(d);
  fit.process(split_plot_model, test::fit_options(30, "wald_spc"),
              R"(, "wald": {"den_df": "algebraic", "ss_type": "conditional"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
  const std::vector<double> fcon = fit.real_output("TABLE_WALD:FCON");
  const std::vector<double> pcon = fit.real_output("TABLE_WALD:PCON");
  ASSERT_EQ(fcon.size(), 4u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Reference_row& ref = reference[k];
    const std::size_t row = static_cast<std::size_t>(k) + 1;
    EXPECT_NEAR(fcon[row], ref.f, 1e-3 * ref.f);
    EXPECT_NEAR(dendf[row], ref.dendf, 0.1);
    EXPECT_NEAR(pcon[row], ref.p, 2e-2 * ref.p);
  }
  // The mean's rank changes with every later term, so its test ignores
  // them all: it shows the lower-case (aliased) form of the top level. A
  // mean is no known-matrix term, whose letter alone is left out.
  EXPECT_EQ(std::string(fit.json("TABLE_WALD:FLG").c_str()), R"({"FLG":["b","A","A","B"]})");
  EXPECT_EQ(fit.real_output("TABLE_CONDRWALD:DENDF").size(), 4u);
}

// On the unbalanced layout the conditional test of A ignores A:B and keeps
// B: the reference's type-2 test of A (lmerTest, Satterthwaite form for the
// unadjusted F: 29.491750723; Kenward-Roger DenDF 87.2054); the
// interaction's F-con is its F-inc (to 2e-4: F-inc comes from the last
// iteration's reductions, F-con from the estimates and variance matrix
// re-formed at the final parameters, which the last update moved by about
// that much).
TEST(WaldTestsFit, UnbalancedConditionalTestOfAMainEffectIgnoresItsInteraction) {
  const Two_way d = two_way();
  Api_fit fit({{"y", d.y}, {"block", d.block, 8}, {"A", d.a, 3}, {"B", d.b, 3}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
              R"( "random": {"terms": ["block"]}})",
              test::fit_options(30, "wald_twc"), R"(, "wald": {"den_df": "algebraic", "ss_type": "conditional"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> fcon = fit.real_output("TABLE_WALD:FCON");
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
  const std::vector<double> lambda = fit.real_output("TABLE_CONDRWALD:LAMBDA");
  ASSERT_EQ(fcon.size(), 4u);
  EXPECT_NEAR(fcon[1] / lambda[1], 29.491750723, 1e-3 * 29.491750723);
  EXPECT_NEAR(dendf[1], 87.2053608, 0.2);
  EXPECT_NEAR(fcon[3], finc[3], 2e-4 * finc[3]);
  EXPECT_NEAR(fcon[3] / lambda[3], 2.816116159, 1e-3 * 2.816116159);
}

// A user's conditional test ("f_test": background | tested): A in the model
// of mu and B (its type-3 value on the balanced split plot), shown with the
// first user-test letter "O". A named term that is not fixed gives a notice
// and takes no part; a test whose background leaves out a term that changes
// the tested term's NumDF (the mean) is cancelled with the advice to move
// it, and A gets its usual conditional test. The fit's other results stay.
TEST(WaldTestsFit, UserConditionalTestsAndTheirBadTerms) {
  const Split_plot d = split_plot();
  std::vector<double> c(d.y.size());
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = double(i % 2 + 1);
  struct Case {
    const char* name;
    const char* test;
    const char* flags;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases{
      {"test of A", "mu B C | A", R"({"FLG":["b","O","A","B"]})",
       {"C is in an !FOWN list but does not appear in the FIXED model."}},
      {"mean left out", "B | A", R"({"FLG":["b","A","A","B"]})",
       {"An FOWN test is not calculated if any term in the test model,",
        "tested or background, would have changed NUMdf.", "The usual conditional tests are performed instead.",
        "The FOWN test of A is not calculated. Move mu", "to follow A in the fitted model to obtain it."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}, {"C", c, 2}});
    fit.process(split_plot_model, test::fit_options(30, "wald_fown"),
                std::string(R"(, "wald": {"ss_type": "conditional", "f_test": ")") + k.test + "\"}");
    const std::string messages = fit.messages();
    ASSERT_LT(fit.status, 4) << messages;
    for (const std::string& m : k.messages) EXPECT_TRUE(test::has_line(messages, m)) << m << "\n" << messages;
    EXPECT_EQ(std::string(fit.json("TABLE_WALD:FLG").c_str()), k.flags);
    const std::vector<double> fcon = fit.real_output("TABLE_WALD:FCON");
    ASSERT_EQ(fcon.size(), 4u);
    EXPECT_NEAR(fcon[1], reference[0].f, 1e-3 * reference[0].f);
    EXPECT_EQ(fit.real_output("TABLE_VARCOMP:SIGMA").size(), 3u);
  }
}

// A term that the earlier terms already span (a covariate equal to A's
// level number, fitted after A) keeps no numerator DF: it has no row, the
// fit reports its singularity, and the other terms' tests are those of the
// model without it.
TEST(WaldTestsFit, ATermWithoutDegreesOfFreedomHasNoRow) {
  const Split_plot d = split_plot();
  Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}, {"z", d.a}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "z", "B", {"interaction": ["A", "B"]}]},)"
              R"( "random": {"terms": ["block", "wp"]}})",
              test::fit_options(30, "wald_nodf"), R"(, "wald": {"den_df": "algebraic"})");
  const std::string messages = fit.messages();
  ASSERT_LT(fit.status, 4) << messages;
  EXPECT_NE(messages.find("singularities detected in design matrix"), std::string::npos) << messages;
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  const std::vector<double> dendf = fit.real_output("TABLE_WALD:DENDF");
  ASSERT_EQ(finc.size(), 4u);
  EXPECT_EQ(fit.real_output("TABLE_INCRWALD:FVALUE").size(), 4u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(finc[static_cast<std::size_t>(k) + 1], reference[k].f, 1e-3 * reference[k].f);
    EXPECT_NEAR(dendf[static_cast<std::size_t>(k) + 1], reference[k].dendf, 0.1);
  }
  const std::string labels = fit.json("TABLE_WALD:LABEL");
  EXPECT_NE(labels.find("\"B\""), std::string::npos) << labels;
  EXPECT_EQ(labels.find("\"z\""), std::string::npos) << labels;
}

// The lines of the analysis-of-variance file that a fit writes when it
// writes its result files.
std::vector<std::string> aov_lines(Api_fit& fit, const std::string& folder, const std::string& wald) {
  if (!fit.output_to_files()) return {};
  const std::string root = testing::TempDir() + folder + "/";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  fit.process(split_plot_model, R"({"maxiterations": 30, "tmp_file_root": ")" + root + R"("})", wald);
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(root))
    if (e.path().string().ends_with(".aov")) found = e.path().string();
  std::vector<std::string> lines;
  std::ifstream in(found);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fit that writes its result files writes the analysis-of-variance file:
// the NumDF each term keeps as the terms fitted before it are absorbed
// (A:B has 12 cells: 12 alone, 11 after the mean, 9 after A, 6 after B).
TEST(WaldTestsFit, TheAnalysisOfVarianceFileListsTheNumeratorDfReductions) {
  const Split_plot d = split_plot();
  Api_fit fit = split_plot_fit(d);
  const std::vector<std::string> lines = aov_lines(fit, "wald_aov", "");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<std::string> expected{
      " This file reports details concerning the calculation and testing of the",
      "           Wald F-statistics reported in the .tvq file.",
      "",
      " Table showing the reduction in the numerator degrees of freedom",
      "                    for each term as higher terms are absorbed.",
      "  Source                   4  3  2  1",
      "  1 mu                    12  4  3  1",
      "  2 A                     11  3  2",
      "  3 B                      9  3",
      "  4 A:B                    6",
  };
  ASSERT_GE(lines.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(lines[k], expected[k]) << k;
}

// With conditional tests the file goes on with their marginality pattern:
// row = term, column = the test of a term, both in fitting order. A:B is
// tested in the full model; B ignores A:B (which contains it) and keeps A
// (fitted before it: I); A ignores A:B and keeps B (fitted after it: C).
// The mean's rank changes with every later term (T above), so its test
// ignores them all and its model code is the aliased form of the top level
// (lower case). The main effects sit one level below A:B.
TEST(WaldTestsFit, TheAnalysisOfVarianceFileShowsTheMarginalityPattern) {
  const Split_plot d = split_plot();
  Api_fit fit = split_plot_fit(d);
  const std::vector<std::string> lines = aov_lines(fit, "wald_aov_con", R"(, "wald": {"ss_type": "conditional"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<std::string> expected{
      "",
      std::string(18, ' ') + "Marginality pattern for F-con calculation ",
      std::string(27, ' ') + "-- Sources --",
      " Source" + std::string(15, ' ') + "DF   1  2  3  4",
      "",
      "  1 mu               " + std::string("  1  *  I  I  I"),
      "  2 A                " + std::string("  2  .  *  I  I"),
      "  3 B                " + std::string("  3  .  C  *  I"),
      "  4 A:B              " + std::string("  6  .  .  .  *"),
      std::string(10, ' ') + " Model codes:    b  A  A  B",
      " F-inc tests the additional variation explained when the term (*)",
      "       is added to a model consisting of the I terms.",
      " F-con tests the additional variation explained when the term (*)",
      "       is added to a model consisting of the I and C/c terms.",
      "       The . terms are ignored for both F-inc and F-con tests.",
  };
  ASSERT_EQ(lines.size(), 10u + expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(lines[10 + k], expected[k]) << k;
}

// Factor by covariate: 3 groups, a covariate, 6 blocks of 12 records.
struct Factor_covariate {
  std::vector<double> y, block, a, x;
};

Factor_covariate factor_covariate() {
  test::Portable_random r{31337};
  Factor_covariate d;
  const double slope[3] = {0.5, 0.9, 0.2};
  for (int k = 0; k < 6; ++k) {
    const double u = r.normal();
    for (int i = 0; i < 12; ++i) {
      const int g = i % 3;
      const double x = 10.0 * r.uniform();
      d.y.push_back(5.0 + g + slope[g] * x + u + 0.7 * r.normal());
      d.block.push_back(k + 1);
      d.a.push_back(g + 1);
      d.x.push_back(x);
    }
  }
  return d;
}

// Factor by covariate, A + x + A:x: x and A:x contain no factor of each
// other's beyond A, so A and x sit one marginality level below A:x and
// their conditional tests ignore A:x. The references are the generalised
// least-squares Wald statistics computed in R from lme4's REML estimates
// (V = s2_e I + s2_b ZZ'; reductions of y'V^-1 y between nested models):
// A | mu 245.4475659, x | mu, A 232.2425329, A | mu, x 144.832995,
// A:x | all 55.87389343; lmerTest's Kenward-Roger DenDF of A (type 1) and
// A:x are 61.00000834 and 61.22507962. lmerTest's own type-1 F of x
// (238.67) and type-2 F of A (11.35, A at x = 0 given A:x) test other
// hypotheses: its contrasts are built from X'X, and its type 2 keeps A:x.
TEST(WaldTestsFit, FactorByCovariateTestsAreTheGeneralisedLeastSquaresReductions) {
  const Factor_covariate d = factor_covariate();
  Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"x", d.x}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "x", {"interaction": ["A", "x"]}]},)"
              R"( "random": {"terms": ["block"]}})",
              test::fit_options(30, "wald_fc"), R"(, "wald": {"den_df": "algebraic", "ss_type": "conditional"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  const std::vector<double> fcon = fit.real_output("TABLE_WALD:FCON");
  const std::vector<double> dendf = fit.real_output("TABLE_INCRWALD:DENDF");
  const std::vector<double> lambda = fit.real_output("TABLE_CONDRWALD:LAMBDA");
  const std::vector<double> lambda_inc = fit.real_output("TABLE_INCRWALD:LAMBDA");
  ASSERT_EQ(finc.size(), 4u);
  ASSERT_EQ(fcon.size(), 4u);
  ASSERT_EQ(lambda.size(), 4u);
  struct Case {
    const char* name;
    double value, reference;
  };
  for (const Case& c : {Case{"A | mu", finc[1] / lambda[1], 245.4475659},
                        Case{"x | mu, A", finc[2] / lambda[2], 232.2425329},
                        Case{"A | mu, x", fcon[1] / lambda[1], 144.832995},
                        Case{"A:x | all", fcon[3] / lambda[3], 55.87389343}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.value, c.reference, 2e-4 * c.reference);
  }
  EXPECT_NEAR(dendf[1], 61.00000834, 0.1);
  EXPECT_NEAR(dendf[3], 61.22507962, 0.1);
  EXPECT_NEAR(lambda_inc[1], 1.0, 1e-3);
  EXPECT_EQ(std::string(fit.json("TABLE_WALD:FLG").c_str()), R"({"FLG":["b","A","A","B"]})");
}

}  // namespace
}  // namespace tarvex
