// The tables a predict statement may ask for beside its SEDs: t statistics
// of the pairwise differences with Tukey and Bonferroni critical values,
// second-stage weights and contrasts, on a balanced randomised complete
// block trial simulated here (treatments fixed, blocks random). In a
// balanced trial the REML estimates and the predictions have closed forms
// from the two-way analysis of variance: sigma_e^2 = MSE, sigma_b^2 =
// (MSB - MSE) / t, the treatment predictions are the treatment means with
// variance (sigma_b^2 + sigma_e^2) / b and covariance sigma_b^2 / b, and
// the denominator DF of treatments is (b - 1)(t - 1).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "split_plot.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

constexpr int n_blocks = 6, n_trt = 4;

struct Rcb {
  std::vector<double> y, trt, blk;
  double trt_mean[n_trt] = {};
  double mse = 0.0, msb = 0.0;
};

Rcb simulate() {
  test::Portable_random rng{90417};
  Rcb d;
  const double effect[n_trt] = {0.0, 1.2, -0.8, 2.1};
  double block_mean[n_blocks] = {}, grand = 0.0;
  std::vector<double> cell(n_blocks * n_trt);
  for (int b = 0; b < n_blocks; ++b) {
    const double u = 1.6 * rng.normal();
    for (int i = 0; i < n_trt; ++i) {
      const double y = 20.0 + effect[i] + u + rng.normal();
      d.y.push_back(y);
      d.trt.push_back(i + 1);
      d.blk.push_back(b + 1);
      cell[static_cast<std::size_t>(b * n_trt + i)] = y;
      d.trt_mean[i] += y / n_blocks;
      block_mean[b] += y / n_trt;
      grand += y / (n_blocks * n_trt);
    }
  }
  double sse = 0.0, ssb = 0.0;
  for (int b = 0; b < n_blocks; ++b) {
    ssb += n_trt * (block_mean[b] - grand) * (block_mean[b] - grand);
    for (int i = 0; i < n_trt; ++i) {
      const double r = cell[static_cast<std::size_t>(b * n_trt + i)] - d.trt_mean[i] - block_mean[b] + grand;
      sse += r * r;
    }
  }
  d.mse = sse / ((n_blocks - 1) * (n_trt - 1));
  d.msb = ssb / (n_blocks - 1);
  return d;
}

void expect_relative(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::abs(want))) << what;
}

// The three rows of a critical-value table: levels 5, 1 and 0.1 %, and the
// Tukey and Bonferroni values to 0.01 (the library's table and search).
void expect_critical_values(const std::vector<double>& level, const std::vector<double>& tukey,
                            const std::vector<double>& bonferroni, const std::vector<double>& want_tukey,
                            const std::vector<double>& want_bonferroni) {
  const double want_level[3] = {5.0, 1.0, 0.1};
  ASSERT_EQ(level.size(), 3u);
  ASSERT_EQ(tukey.size(), 3u);
  ASSERT_EQ(bonferroni.size(), 3u);
  for (std::size_t q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    EXPECT_EQ(level[q], want_level[q]);
    // Tukey at the DDF itself (within 1e-3 of the reference's here); the
    // Bonferroni search stops within 0.01 of the squared value.
    EXPECT_NEAR(tukey[q], want_tukey[q], 1e-4);
    EXPECT_NEAR(bonferroni[q], want_bonferroni[q], 0.01);
  }
}

TEST(PredictionDifferencesFit, TdiffWeightsAndContrastsOfABalancedTrialMatchClosedForms) {
  const Rcb d = simulate();
  ASSERT_GT(d.msb, d.mse);  // a positive block variance, away from its bound
  const double se2 = d.mse, sb2 = (d.msb - d.mse) / n_trt;
  const double a = se2 / n_blocks, c = sb2 / n_blocks;  // var = a + c, cov = c
  const double sed = std::sqrt(2.0 * a);

  Api_fit fit({{"y", d.y}, {"trt", d.trt, n_trt}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "trt"]}, "random": {"terms": ["blk"]}})",
              test::fit_options(40, "preddiff"),
              R"(, "wald": {"den_df": "numeric"}, "predict": [{"classify": "trt",)"
              R"( "options": {"tdiff": true, "twostageweights": true},)"
              R"( "contrasts": [[1, -1, 0, 0], [0.5, 0.5, -0.5, -0.5], [1, 1, 0, 0],)"
              R"( [0.3333333333333333, 0.3333333333333333, 0.3333333333333333, -1]]}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  EXPECT_EQ(m.find("not formed by this version"), std::string::npos) << m;

  // The predictions themselves.
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), static_cast<std::size_t>(n_trt));
  for (int i = 0; i < n_trt; ++i) {
    expect_relative(value[static_cast<std::size_t>(i)], d.trt_mean[i], 1e-8, "mean " + std::to_string(i));
    expect_relative(se[static_cast<std::size_t>(i)], std::sqrt(a + c), 1e-6, "se " + std::to_string(i));
  }

  // t statistics packed by rows: each mean, then its t against the earlier ones.
  const std::vector<double> tdiff = fit.real_output("TABLE_PREDICT_TDIFF_1:VALUES");
  ASSERT_EQ(tdiff.size(), static_cast<std::size_t>(n_trt * (n_trt + 1) / 2));
  std::size_t at = 0;
  for (int k = 0; k < n_trt; ++k) {
    expect_relative(tdiff[at++], d.trt_mean[k], 1e-8, "row value " + std::to_string(k));
    for (int j = 0; j < k; ++j)
      expect_relative(tdiff[at++], (d.trt_mean[k] - d.trt_mean[j]) / sed, 1e-6,
                      "t " + std::to_string(k) + ", " + std::to_string(j));
  }
  // Critical values at the treatments' DDF, (b - 1)(t - 1) = 15, for 4
  // means, both two-sided: Tukey's HSD qtukey(1 - alpha, 4, 15) / sqrt(2)
  // and Bonferroni qt(1 - alpha / 12, 15), the 6 pairs sharing alpha,
  // recorded from R 4.2.2 (the studentized range already covers both signs
  // of a difference: its quantile takes alpha whole).
  const std::vector<double> ddf = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL1_1:DDF");
  const std::vector<double> level = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL1_1:LEVEL");
  const std::vector<double> tukey = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL1_1:TUKEY");
  const std::vector<double> bonferroni = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL1_1:BONFERRONI");
  ASSERT_EQ(ddf.size(), 3u) << fit.json("TABLE_PREDICT_TDIFF_CRITICAL1_1");
  for (std::size_t q = 0; q < 3; ++q) EXPECT_NEAR(ddf[q], 15.0, 0.01);
  expect_critical_values(level, tukey, bonferroni, {2.882148669, 3.713588115, 4.893033585},
                         {3.036283223, 3.821973389, 4.973668188});
  for (std::size_t q = 0; q < 3; ++q) EXPECT_LT(tukey[q], bonferroni[q]) << q;
  EXPECT_NE(fit.json("TABLE_PREDICT_TDIFF_CRITICAL1_1:FACTOR").find("\"trt\""), std::string::npos);
  // The footnote gives the DDF, not the number of the term.
  const std::string notes = fit.json("TABLE_PREDICT_TDIFF_1:FOOTNOTES");
  const std::size_t foot = notes.find(" denominator degrees of freedom for contrasts");
  ASSERT_NE(foot, std::string::npos) << notes;
  ASSERT_GE(foot, 10u);
  EXPECT_NEAR(std::strtod(notes.c_str() + foot - 10, nullptr), 15.0, 0.051) << notes;
  EXPECT_EQ(notes.find("not available"), std::string::npos) << notes;

  // Second-stage weights: the diagonal of the inverse of a I + c J, which
  // is (1 - c / (a + t c)) / a.
  const std::vector<double> c1 = fit.real_output("TABLE_PREDICT_HERON_1:C1");
  const std::vector<double> c2 = fit.real_output("TABLE_PREDICT_HERON_1:C2");
  ASSERT_EQ(c2.size(), static_cast<std::size_t>(n_trt));
  for (int i = 0; i < n_trt; ++i) {
    expect_relative(c1[static_cast<std::size_t>(i)], d.trt_mean[i], 1e-8, "weighted value");
    expect_relative(c2[static_cast<std::size_t>(i)], (1.0 - c / (a + n_trt * c)) / a, 1e-6, "weight");
  }
  EXPECT_NE(fit.json("TABLE_PREDICT_HERON_1:TITLES").find("Predicted values with Second Stage Weights"), std::string::npos);

  // Contrasts: var(c'y) = a sum(c^2) + c (sum c)^2.
  const std::vector<std::vector<double>> coeff = {
      {1, -1, 0, 0}, {0.5, 0.5, -0.5, -0.5}, {1, 1, 0, 0}, {1.0 / 3, 1.0 / 3, 1.0 / 3, -1}};
  const std::vector<double> est = fit.real_output("TABLE_PREDICT_CONSTRAST_1:VALUE_1");
  const std::vector<double> cse = fit.real_output("TABLE_PREDICT_CONSTRAST_1:SE");
  const std::vector<double> tval = fit.real_output("TABLE_PREDICT_CONSTRAST_1:TVALUE");
  ASSERT_EQ(est.size(), coeff.size()) << fit.json("TABLE_PREDICT_CONSTRAST_1");
  for (std::size_t h = 0; h < coeff.size(); ++h) {
    double e = 0.0, s2 = 0.0, sum = 0.0;
    for (int k = 0; k < n_trt; ++k) {
      const double ck = coeff[h][static_cast<std::size_t>(k)];
      e += ck * d.trt_mean[k];
      s2 += ck * ck;
      sum += ck;
    }
    const double want_se = std::sqrt(a * s2 + c * sum * sum);
    expect_relative(est[h], e, 1e-8, "contrast " + std::to_string(h));
    expect_relative(cse[h], want_se, 1e-6, "contrast se " + std::to_string(h));
    expect_relative(tval[h], e / want_se, 1e-6, "contrast t " + std::to_string(h));
    EXPECT_EQ(fit.real_output("TABLE_PREDICT_CONSTRAST_1:COEFF_" + std::to_string(h + 1))[2], coeff[2][h]);
  }
  const std::string cnotes = fit.json("TABLE_PREDICT_CONSTRAST_1:FOOTNOTES");
  EXPECT_NE(cnotes.find("1 of these Contrasts are not \\\"proper\\\" in that they do not sum to zero"),
            std::string::npos)
      << cnotes;
  EXPECT_EQ(cnotes.find("Non-Estimable"), std::string::npos) << cnotes;
}

// An unbalanced block trial (5 treatments in 4 blocks, two plots lost)
// simulated and fitted in R (lme4, REML; blocks random, the REML deviance
// minimised to 1e-14 in its one parameter) with the means, their pairwise
// differences and three contrasts from emmeans (the unadjusted variance
// matrix of the fixed effects, as lmer.df = "satterthwaite" uses) recorded
// as literals: the predictions, the t statistics of the differences and
// the contrasts with their standard errors match. In R:
//   set.seed(5107); d <- expand.grid(trt = factor(1:5), blk = factor(1:4))
//   u <- rnorm(4, 0, 1.4); d$y <- round(10 + c(0, 1.1, -0.6, 2.0, 0.4)[d$trt] +
//     u[d$blk] + rnorm(20), 2); d <- d[-c(3, 14), ]
//   dv <- lmer(y ~ trt + (1|blk), d, devFunOnly = TRUE); th <- optimize(dv, c(0, 5), tol = 1e-14)$minimum
//   fit <- lmer(y ~ trt + (1|blk), d, start = list(theta = th), control = lmerControl(optimizer = NULL))
//   em <- emmeans(fit, ~ trt, lmer.df = "satterthwaite"); pairs(em); contrast(em, list(...))
TEST(PredictionDifferencesFit, AnUnbalancedTrialMatchesEmmeans) {
  const std::vector<double> y = {10.67, 13.35, 12.62, 11.12, 11.99, 12.48, 6.65, 11.68, 9.68,
                                 8.62,  8.76,  9.11,  10.03, 7.20,  10.49, 8.63, 10.16, 9.09};
  const std::vector<double> trt = {1, 2, 4, 5, 1, 2, 3, 4, 5, 1, 2, 3, 5, 1, 2, 3, 4, 5};
  const std::vector<double> blk = {1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4};
  const double emmean[5] = {9.62, 11.27, 8.404013296, 11.35043992, 9.98};
  const double emmean_se[5] = {0.8229447909, 0.8229447909, 0.9314559268, 0.9314559268, 0.8229447909};
  // trt_i - trt_j for (1,2), (1,3), (1,4), (1,5), (2,3), ..., (4,5).
  const double pair_t[10] = {-1.656472637,   1.118188366, -1.591265582, -0.3614122117, 2.635483586,
                             -0.07397036207, 1.295060425, -2.497529814, -1.449234596,  1.260219352};
  const double con_est[3] = {-1.65, 0.5335155944, 20.89};
  const double con_se[3] = {0.9960925179, 0.6735199195, 1.310248912};

  Api_fit fit({{"y", y}, {"trt", trt, 5}, {"blk", blk, 4}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "trt"]}, "random": {"terms": ["blk"]}})",
              R"({"maxiterations": 60, "extra": 4, "tmp_file_root": ")" + testing::TempDir() + R"(preddiffem"})",
              R"(, "predict": [{"classify": "trt", "options": {"tdiff": true},)"
              R"( "contrasts": [[1, -1, 0, 0, 0], [0.5, 0.5, -0.3333333333333333, -0.3333333333333333,)"
              R"( -0.3333333333333333], [1, 1, 0, 0, 0]]}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    expect_relative(value[i], emmean[i], 1e-6, "emmean " + std::to_string(i));
    expect_relative(se[i], emmean_se[i], 1e-6, "emmean se " + std::to_string(i));
  }
  // Row k holds t(k, j) = (mean_k - mean_j) / SED for the earlier j: minus
  // the recorded trt_j - trt_k.
  const std::vector<double> tdiff = fit.real_output("TABLE_PREDICT_TDIFF_1:VALUES");
  ASSERT_EQ(tdiff.size(), 15u);
  std::size_t at = 0;
  for (int k = 0; k < 5; ++k) {
    ++at;
    for (int j = 0; j < k; ++j) {
      const int pair = j * 5 - j * (j + 1) / 2 + (k - j - 1);
      expect_relative(tdiff[at++], -pair_t[pair], 1e-6, "t " + std::to_string(k) + ", " + std::to_string(j));
    }
  }
  const std::vector<double> est = fit.real_output("TABLE_PREDICT_CONSTRAST_1:VALUE_1");
  const std::vector<double> cse = fit.real_output("TABLE_PREDICT_CONSTRAST_1:SE");
  ASSERT_EQ(est.size(), 3u);
  for (std::size_t h = 0; h < 3; ++h) {
    expect_relative(est[h], con_est[h], 1e-6, "contrast " + std::to_string(h));
    expect_relative(cse[h], con_se[h], 1e-6, "contrast se " + std::to_string(h));
  }
}

// The first number of a footnote that ends in `tail`, and the text after
// the tail up to the closing quote; NaN when no footnote does.
double footnote_number(const std::string& notes, const std::string& tail, std::string* after = nullptr) {
  const std::size_t at = notes.find(tail);
  if (at == std::string::npos) return std::nan("");
  std::size_t start = notes.rfind('"', at);
  start = start == std::string::npos ? 0 : start + 1;
  if (after != nullptr) *after = notes.substr(at + tail.size(), notes.find('"', at) - at - tail.size());
  return std::strtod(notes.c_str() + start, nullptr);
}

// Requests for reports do not change the fit: the same trial fitted with no
// request, with a predict statement (with and without t differences) and
// with numerical denominator df runs the same iterations to the same
// LogL, components, standard errors and solutions, and each reaches the
// analysis-of-variance estimates (which are the REML ones here).
TEST(PredictionDifferencesFit, RequestsForReportsDoNotChangeTheFit) {
  const Rcb d = simulate();
  const double se2 = d.mse, sb2 = (d.msb - d.mse) / n_trt;
  struct Case {
    const char* name;
    std::string extra;
  };
  const Case cases[] = {
      {"no request", ""},
      {"predict", R"(, "predict": [{"classify": "trt"}])"},
      {"predict with t differences", R"(, "predict": [{"classify": "trt", "options": {"tdiff": true}}])"},
      {"numerical denominator df", R"(, "wald": {"den_df": "numeric"})"},
  };
  std::vector<double> trace0, sigma0, se0, trt0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Api_fit fit({{"y", d.y}, {"trt", d.trt, n_trt}, {"blk", d.blk, n_blocks}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "trt"]}, "random": {"terms": ["blk"]}})",
                test::fit_options(40, "report_requests"), c.extra);
    ASSERT_LT(fit.status, 4) << fit.messages();
    ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    const std::vector<double> trace = fit.real_output("TABLE_TRACE:LOGL");
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    const std::vector<double> se = fit.real_output("TABLE_VARCOMP:SE");
    ASSERT_EQ(sigma.size(), 2u);
    std::vector<double> trt;
    for (int i = 1; i <= n_trt; ++i) trt.push_back(fit.solution("trt", i));
    expect_relative(sigma[0], sb2, 1e-5, "block variance");
    expect_relative(sigma[1], se2, 1e-5, "residual variance");
    if (trace0.empty()) {
      trace0 = trace;
      sigma0 = sigma;
      se0 = se;
      trt0 = trt;
      continue;
    }
    ASSERT_EQ(trace.size(), trace0.size());
    for (std::size_t k = 0; k < trace.size(); ++k)
      expect_relative(trace[k], trace0[k], 1e-12, "LogL of iteration " + std::to_string(k + 1));
    for (std::size_t k = 0; k < 2; ++k) {
      expect_relative(sigma[k], sigma0[k], 1e-12, "component " + std::to_string(k));
      expect_relative(se[k], se0[k], 1e-10, "its standard error " + std::to_string(k));
    }
    for (std::size_t k = 0; k < trt.size(); ++k) expect_relative(trt[k], trt0[k], 1e-12, "solution " + std::to_string(k));
  }
}

// A split plot (6 blocks, A on whole plots, B on subplots): in the A x B
// table, pairs at the same level of A are referred to the subplot
// stratum's DF, all others to Satterthwaite's combination of the two
// strata. With the whole-plot and subplot mean squares E_w (10 DF) and E_s
// (45 DF) of the analysis of variance and b = 4 levels of B:
// G = ((b - 1) E_s + E_w)^2 / (((b - 1) E_s)^2 / 45 + E_w^2 / 10). The fit's
// strata come from the inverse AI matrix (within 0.5 % of the mean squares
// here), so G is checked to 1 %, and the critical values at G (20.06)
// against R:
// qt(1 - alpha / (2 * 66), G) for the 66 pairs of 12 means, and
// qtukey(1 - alpha, 12, G) / sqrt(2). A table whose first factor has no
// DDF (a random term) gets no combined DF.
TEST(PredictionDifferencesFit, SplitPlotPairsAcrossStrataTakeTheCombinedDf) {
  const test::Split_plot d = test::balanced_split_plot();
  const test::Split_plot_mean_squares ms = test::split_plot_mean_squares(d);
  ASSERT_GT(ms.whole_plot, ms.subplot);
  const double x = 3.0 * ms.subplot;
  const double want_g = (x + ms.whole_plot) * (x + ms.whole_plot) /
                        (x * x / 45.0 + ms.whole_plot * ms.whole_plot / 10.0);

  Api_fit fit({{"y", d.y}, {"block", d.block, 6}, {"A", d.a, 3}, {"B", d.b, 4}, {"wp", d.wp, 18}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "A", "B", {"interaction": ["A", "B"]}]},)"
              R"( "random": {"terms": ["block", "wp"]}})",
              test::fit_options(30, "preddiff_strata"),
              R"(, "wald": {"den_df": "algebraic"}, "predict": [{"classify": "A:B", "options": {"tdiff": true}},)"
              R"( {"classify": "block:B", "options": {"tdiff": true}}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << m;

  // Both factors' own critical values, at DDF 10 and 45 (the algebraic
  // route's, which are the strata's DF on this balanced layout).
  const std::vector<double> ddf = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL1_1:DDF");
  ASSERT_EQ(ddf.size(), 6u) << fit.json("TABLE_PREDICT_TDIFF_CRITICAL1_1");
  for (std::size_t q = 0; q < 3; ++q) {
    EXPECT_NEAR(ddf[q], 10.0, 1e-3) << q;
    EXPECT_NEAR(ddf[q + 3], 45.0, 1e-3) << q;
  }
  // Their Tukey values for the 12 means, R 4.2.2 qtukey(1 - a, 12, df) /
  // sqrt(2) at 10 and 45 DF.
  {
    const std::vector<double> own = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL1_1:TUKEY");
    const std::vector<double> own_bonferroni = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL1_1:BONFERRONI");
    ASSERT_EQ(own.size(), 6u);
    ASSERT_EQ(own_bonferroni.size(), 6u);
    const double want[6] = {4.124608400, 5.292711338, 7.146104562, 3.444994087, 4.036682150, 4.793448077};
    for (std::size_t q = 0; q < 6; ++q) {
      EXPECT_NEAR(own[q], want[q], 1e-4) << q;
      EXPECT_LT(own[q], own_bonferroni[q]) << q;
    }
  }
  // The combined DF from the fit's own strata, by the formula above.
  const std::vector<double> sdf = fit.real_output("TABLE_STRATVAR:DF");
  const std::vector<double> svar = fit.real_output("TABLE_STRATVAR:VAR");
  ASSERT_EQ(sdf.size(), 3u);
  ASSERT_EQ(svar.size(), 3u);
  const double xs = 3.0 * svar[2];
  const double g = (xs + svar[1]) * (xs + svar[1]) / (xs * xs / sdf[2] + svar[1] * svar[1] / sdf[1]);
  EXPECT_NEAR(g, want_g, 0.01 * want_g);

  const std::vector<double> level = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL2_1:LEVEL");
  const std::vector<double> tukey = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL2_1:TUKEY");
  const std::vector<double> bonferroni = fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL2_1:BONFERRONI");
  ASSERT_EQ(level.size(), 3u) << fit.json("TABLE_PREDICT_TDIFF_CRITICAL2_1");
  // R 4.2.2: G <- 20.0627642504; a <- c(0.05, 0.01, 0.001)
  //    qtukey(1 - a, 12, G) / sqrt(2) (ptukey solved by uniroot);
  //    qt(1 - a / (2 * 66), G)
  expect_critical_values(level, tukey, bonferroni, {3.674896379, 4.441441563, 5.502654211},
                         {3.966180042, 4.654705731, 5.661559472});
  const std::string notes = fit.json("TABLE_PREDICT_TDIFF_CRITICAL2_1:FOOTNOTES");
  std::string same;
  EXPECT_NEAR(footnote_number(notes, " denominator degrees of freedom for contrasts with same ", &same), sdf[2], 0.051)
      << notes;
  EXPECT_EQ(same, "A") << notes;
  EXPECT_NEAR(footnote_number(notes, " denominator degrees of freedom for all other contrasts"), g, 0.051) << notes;

  // Blocks are random: no DDF for the first factor, so only B's critical
  // values and no combined DF.
  EXPECT_EQ(fit.real_output("TABLE_PREDICT_TDIFF_CRITICAL1_2:DDF").size(), 3u);
  EXPECT_EQ(fit.json("TABLE_PREDICT_TDIFF_CRITICAL2_2").find("TUKEY"), std::string::npos);
}

// Contrasts that do not fit the statement's table are refused with a
// warning, and a request without DDF says why critical values are missing.
TEST(PredictionDifferencesFit, MismatchedContrastsAndMissingDdfAreSaid) {
  const Rcb d = simulate();
  Api_fit fit({{"y", d.y}, {"trt", d.trt, n_trt}, {"blk", d.blk, n_blocks}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu", "trt"]}, "random": {"terms": ["blk"]}})",
              test::fit_options(40, "preddiff2"),
              R"(, "predict": [{"classify": "trt", "options": {"tdiff": true}, "contrasts": [1, -1, 0]}])");
  const std::string m = fit.messages();
  ASSERT_LT(fit.status, 4) << m;
  EXPECT_NE(m.find("predict statement 1: its contrasts give 3 coefficients, not a whole number of contrasts of its 4 "
                   "predictions; no contrasts are formed"),
            std::string::npos)
      << m;
  EXPECT_EQ(fit.json("TABLE_PREDICT_CONSTRAST_1").find("VALUE_1"), std::string::npos);
  EXPECT_EQ(fit.real_output("TABLE_PREDICT_TDIFF_1:VALUES").size(), static_cast<std::size_t>(n_trt * (n_trt + 1) / 2));
  const std::string notes = fit.json("TABLE_PREDICT_TDIFF_1:FOOTNOTES");
  EXPECT_NE(notes.find("critical values for testing these values are not available because"), std::string::npos)
      << notes;
  EXPECT_NE(notes.find("degrees of freedom are not available and/or the table is too complex"), std::string::npos);
  EXPECT_EQ(fit.json("TABLE_PREDICT_TDIFF_CRITICAL1_1").find("TUKEY"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
