// A whole fit through the exported C interface whose equations absorb into
// long supernode runs (two crossed random factors of a few hundred levels
// each: the fill leaves a dense trailing block), so that the selected
// inverse behind the REML scores and the average information works through
// its dense, threaded products. The variance components and the mean must
// be lme4's REML estimates on the same simulated data, on 1 and on 8
// threads, and the two fits must agree to rounding. On a smaller crossed
// design the records' R^-1 e and its standardised form, which the last
// iteration takes from that inverse, must be the dense engine's.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"
#include "reml_reference.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

// Crossed records: y = 10 + a + b + e with a of 250 levels (variance 1),
// b of 220 levels (variance 0.5) and e of variance 2, 4000 records whose
// levels are drawn uniformly.
struct Crossed {
  static constexpr int records = 4000, a_levels = 250, b_levels = 220;
  std::vector<double> y, a, b;
};

Crossed simulate_crossed() {
  test::Portable_random r{20261218};
  Crossed d;
  std::vector<double> ua(Crossed::a_levels), ub(Crossed::b_levels);
  for (double& u : ua) u = r.normal();
  for (double& u : ub) u = std::sqrt(0.5) * r.normal();
  for (int k = 0; k < Crossed::records; ++k) {
    const int la = 1 + static_cast<int>(r.uniform() * Crossed::a_levels);
    const int lb = 1 + static_cast<int>(r.uniform() * Crossed::b_levels);
    const double e = std::sqrt(2.0) * r.normal();
    d.a.push_back(la);
    d.b.push_back(lb);
    d.y.push_back(10.0 + ua[static_cast<std::size_t>(la - 1)] + ub[static_cast<std::size_t>(lb - 1)] + e);
  }
  return d;
}

// lme4 on these data (written out from the generator above):
//   lmer(y ~ 1 + (1 | a) + (1 | b), data = d, REML = TRUE,
//        control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
constexpr double lme4_a_variance = 1.0547324460;
constexpr double lme4_b_variance = 0.4582545565;
constexpr double lme4_residual = 1.9257702813;
constexpr double lme4_mean = 10.0069311558;

TEST(SelectedInverseFit, CrossedFactorsOnOneAndEightThreadsReachLme4sRemlEstimates) {
  const Crossed d = simulate_crossed();
  std::vector<std::vector<double>> sigmas;
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    Api_fit fit({{"y", d.y}, {"a", d.a, Crossed::a_levels}, {"b", d.b, Crossed::b_levels}});
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["a", "b"]}})",
                R"({"maxiterations": 40, "maximum_number_of_threads": )" + std::to_string(threads) +
                    R"(, "tmp_file_root": ")" + testing::TempDir() + R"(selinv_crossed"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
    const double s2 = fit.real_scalar("SCALAR_SIGMA2");
    const std::vector<double> sigma{s2 * fit.term_gamma("a"), s2 * fit.term_gamma("b"), s2};
    // The fit stops when its LogL settles: its estimates are the maximum's
    // to a few parts in 10^5.
    EXPECT_NEAR(sigma[0], lme4_a_variance, 1e-4 * lme4_a_variance);
    EXPECT_NEAR(sigma[1], lme4_b_variance, 1e-4 * lme4_b_variance);
    EXPECT_NEAR(sigma[2], lme4_residual, 1e-4 * lme4_residual);
    EXPECT_NEAR(fit.solution("mu"), lme4_mean, 1e-6 * lme4_mean);
    sigmas.push_back(sigma);
  }
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(sigmas[0][k], sigmas[1][k], 1e-9 * sigmas[0][k]) << k;
}

// The record passes that a team shares out (the residual scores' products,
// the leverages) keep one order of sums whatever the team's size: the fit
// on 1 thread and on 8 ends on the same bits, its leverages included. So
// does a fit that gives the absorption's dense run blocks back after every
// absorption (and its iterations' work after the last), laying them out
// again in the next.
TEST(SelectedInverseFit, OneAndEightThreadsGiveTheSameBits) {
  const Crossed d = simulate_crossed();
  struct Outcome {
    double logl = 0.0, sigma2 = 0.0, gamma_a = 0.0, gamma_b = 0.0, mu = 0.0;
    std::vector<double> hat;
  };
  struct Run {
    int threads;
    bool work_given_back;
  };
  std::vector<Outcome> outcomes;
  for (const Run run : {Run{1, false}, Run{8, false}, Run{1, true}}) {
    SCOPED_TRACE(std::to_string(run.threads) + (run.work_given_back ? " threads, work given back" : " threads"));
    Api_fit fit({{"y", d.y}, {"a", d.a, Crossed::a_levels}, {"b", d.b, Crossed::b_levels}});
    ASSERT_NE(fit.object(), nullptr);
    if (run.work_given_back) fit.object()->core_data.fit_state.iteration_work_limit = 0.0;
    fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["a", "b"]}})",
                R"({"maxiterations": 40, "maximum_number_of_threads": )" + std::to_string(run.threads) +
                    R"(, "tmp_file_root": ")" + testing::TempDir() + R"(selinv_bits"})");
    ASSERT_LT(fit.status, 4) << fit.messages();
    // The dense trailing block is eliminated in the runs' blocks, which a
    // fit of this size keeps unless told otherwise.
    ASSERT_NE(fit.object_core(), nullptr);
    EXPECT_EQ(fit.object_core()->fit_state.symbolic.work.block.allocated(), !run.work_given_back);
    outcomes.push_back({.logl = fit.real_scalar("SCALAR_LOGLIK"), .sigma2 = fit.real_scalar("SCALAR_SIGMA2"),
                        .gamma_a = fit.term_gamma("a"), .gamma_b = fit.term_gamma("b"), .mu = fit.solution("mu"),
                        .hat = fit.real_output("TABLE_YHT:HAT")});
    ASSERT_EQ(outcomes.back().hat.size(), static_cast<std::size_t>(Crossed::records));
  }
  for (std::size_t k = 1; k < outcomes.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(outcomes[0].logl, outcomes[k].logl);
    EXPECT_EQ(outcomes[0].sigma2, outcomes[k].sigma2);
    EXPECT_EQ(outcomes[0].gamma_a, outcomes[k].gamma_a);
    EXPECT_EQ(outcomes[0].gamma_b, outcomes[k].gamma_b);
    EXPECT_EQ(outcomes[0].mu, outcomes[k].mu);
    EXPECT_EQ(outcomes[0].hat, outcomes[k].hat);
  }
}

// The residual pass of the last iteration gives every record (P y)_j, which
// is (R^-1 e)_j, and P_jj; the report's "RinvRes" and "AOMstat" columns are
// (P y)_j and (P y)_j / sqrt(P_jj). Crossed factors of 20 and 15 levels on
// 300 records fill the factor, so the records take w'C^-1 w from the
// selected inverse of the AI step. Reference: the dense engine's P at the
// fit's estimates. The fit stops when its LogL settles, so its last
// iteration ran at parameters a little apart from those: the columns differ
// from the reference by about 1e-8, and are judged to 1e-6.
TEST(SelectedInverseFit, RecordResidualStatisticsAreTheDenseEnginesOnAFilledFactor) {
  constexpr int records = 300, a_levels = 20, b_levels = 15;
  test::Portable_random r{20261225};
  std::vector<double> y, a, b, ua(a_levels), ub(b_levels);
  for (double& u : ua) u = r.normal();
  for (double& u : ub) u = std::sqrt(0.5) * r.normal();
  for (int k = 0; k < records; ++k) {
    const int la = 1 + static_cast<int>(r.uniform() * a_levels);
    const int lb = 1 + static_cast<int>(r.uniform() * b_levels);
    a.push_back(la);
    b.push_back(lb);
    y.push_back(5.0 + ua[static_cast<std::size_t>(la - 1)] + ub[static_cast<std::size_t>(lb - 1)] + r.normal());
  }
  Api_fit fit({{"y", y}, {"a", a, a_levels}, {"b", b, b_levels}});
  fit.process(R"({"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["a", "b"]}})",
              R"({"maxiterations": 40, "tmp_file_root": ")" + testing::TempDir() + R"(selinv_records"})");
  ASSERT_LT(fit.status, 4) << fit.messages();
  ASSERT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("LogL Converged"), std::string::npos) << fit.messages();
  const double s2 = fit.real_scalar("SCALAR_SIGMA2");
  const std::vector<double> rinv = fit.real_output("TABLE_YHT:RINV");
  const std::vector<double> aom = fit.real_output("TABLE_YHT:AOM");
  ASSERT_EQ(rinv.size(), static_cast<std::size_t>(records));
  ASSERT_EQ(aom.size(), static_cast<std::size_t>(records));

  test::Reml_model m;
  m.y = y;
  m.X = test::Mat(records, 1);
  test::Mat za(records, a_levels), zb(records, b_levels);
  for (int k = 1; k <= records; ++k) {
    m.X(k, 1) = 1.0;
    za(k, static_cast<test::i64>(a[static_cast<std::size_t>(k - 1)])) = 1.0;
    zb(k, static_cast<test::i64>(b[static_cast<std::size_t>(k - 1)])) = 1.0;
  }
  m.random.push_back({.Z = za, .G = (s2 * fit.term_gamma("a")) * test::Mat::identity(a_levels),
                      .dG = {test::Mat::identity(a_levels)}});
  m.random.push_back({.Z = zb, .G = (s2 * fit.term_gamma("b")) * test::Mat::identity(b_levels),
                      .dG = {test::Mat::identity(b_levels)}});
  m.R = s2 * test::Mat::identity(records);
  m.dR = {test::Mat::identity(records)};
  const test::Reml_result ref = test::reml_evaluate(m);
  for (int k = 1; k <= records; ++k) {
    SCOPED_TRACE(k);
    const double py = ref.Py(k, 1), pjj = ref.P(k, k);
    ASSERT_GT(pjj, 0.0);
    EXPECT_NEAR(rinv[static_cast<std::size_t>(k - 1)], py, 1e-6 * std::max(1.0, std::abs(py)));
    const double standardised = py / std::sqrt(pjj);
    EXPECT_NEAR(aom[static_cast<std::size_t>(k - 1)], standardised, 1e-6 * std::max(1.0, std::abs(standardised)));
  }
}

}  // namespace
}  // namespace tarvex
