// The iteration limit and the evaluation at the converged parameters,
// through the C interface, on the bundled variety trial (30 varieties in 3
// complete blocks, yield ~ block fixed, variety random, the variety
// predictions asked for). Its convergence test passes at iteration 5, so
// with a limit of 5 or more the fit is converged and runs its final
// evaluation beyond the limit (that evaluation is not an iteration the
// limit counts); with 4 it is cut and says so. Reference values from R's
// lme4 (lmer, REML) on the same file: variety 2.57936254681, residual
// 1.73116792649, REML criterion 354.12253986233, so LogL = -1/2
// (354.12253986233 - 87 log(2 pi)). The predictions of a balanced trial
// have a closed form: ybar + r/(r + 1/3) (ybar_i - ybar), r the variety
// ratio the fit reports.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_fit.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

struct Trial {
  std::vector<double> block, variety, yield;
};

Trial bundled_trial() {
  Trial t;
  std::ifstream in(std::string(TARVEX_EXAMPLES_DIR) + "/data/field_trial.csv");
  EXPECT_TRUE(in.good());
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string cell[4];
    for (std::string& c : cell) std::getline(row, c, ',');
    t.block.push_back(std::stod(cell[0]));
    t.variety.push_back(std::stod(cell[2].substr(1)));
    t.yield.push_back(std::stod(cell[3]));
  }
  return t;
}

// The variety predictions of the balanced trial at variety ratio r.
std::vector<double> closed_form_predictions(const Trial& t, double r) {
  std::vector<double> sum(30, 0.0);
  double all = 0.0;
  for (std::size_t i = 0; i < t.yield.size(); ++i) {
    sum[static_cast<std::size_t>(t.variety[i]) - 1] += t.yield[i];
    all += t.yield[i];
  }
  const double mean = all / static_cast<double>(t.yield.size());
  std::vector<double> p;
  for (const double s : sum) p.push_back(mean + r / (r + 1.0 / 3.0) * (s / 3.0 - mean));
  return p;
}

TEST(IterationLimitFit, AFitThatConvergesWithinItsLimitIsConverged) {
  const Trial t = bundled_trial();
  ASSERT_EQ(t.yield.size(), 90u);
  struct Case {
    int limit;
    bool converged;
    std::size_t rows;  // of the trace
  };
  // 5: the test passes in the last iteration the limit allows, and the
  // final evaluation follows it; 20: the same fit; 4: cut by the limit.
  const Case cases[] = {{5, true, 6}, {20, true, 6}, {4, false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Api_fit fit({{"yield", t.yield}, {"block", t.block, 3}, {"variety", t.variety, 30}});
    fit.process(R"J({"response": "yield", "fixed": "mu + block", "random": "variety"})J",
                R"J({"maxiterations": )J" + std::to_string(c.limit) + R"J(, "tmp_file_root": ")J" +
                    testing::TempDir() + R"J(iterlimit"})J",
                R"J(, "predict": [{"classify": "variety"}])J");
    EXPECT_EQ(fit.status, c.converged ? -2 : -3) << fit.messages();
    const std::string end = fit.json("SCALAR_FINAL_MESSAGE");
    EXPECT_NE(end.find(c.converged ? R"J("LogL Converged"})J" : R"J("LogL not converged"})J"),
              std::string::npos)
        << end << fit.messages();
    EXPECT_EQ(fit.real_output("TABLE_TRACE:LOGL").size(), c.rows);
    const std::vector<double> gamma = fit.real_output("TABLE_VARCOMP:GAMMA");
    const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
    ASSERT_EQ(gamma.size(), 2u);
    ASSERT_EQ(sigma.size(), 2u);
    if (c.converged) {
      EXPECT_NEAR(sigma[0], 2.57936254681, 3e-5 * 2.57936254681);
      EXPECT_NEAR(sigma[1], 1.73116792649, 3e-5 * 1.73116792649);
      EXPECT_NEAR(fit.real_scalar("SCALAR_LOGLIK"), -0.5 * (354.12253986233 - 87.0 * std::log(2.0 * M_PI)), 1e-6);
    } else {
      EXPECT_GT(std::fabs(sigma[0] - 2.57936254681), 1e-3);
    }
    // The predictions belong to the point reported, converged or cut.
    const std::vector<double> predicted = fit.real_output("TABLE_PREDICT_1:VALUE");
    const std::vector<double> expected = closed_form_predictions(t, gamma[0]);
    ASSERT_EQ(predicted.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(predicted[i], expected[i], 1e-7) << i;
  }
}

}  // namespace
}  // namespace tarvex
