// Fits of two normal traits through the C interface: the unstructured
// residual of a model with one mean per trait reaches its closed-form REML
// estimate (the sample covariance matrix), and record weights, which such a
// residual cannot take, are refused instead of giving wrong estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fit.hpp"
#include "portable_random.hpp"

namespace tarvex {
namespace {

using test::Api_fit;

std::string options() {
  return test::fit_options(40, "multi_trait");
}

struct Two_traits {
  std::vector<double> y1, y2, w;
};

Two_traits two_traits(int n) {
  test::Portable_random r{4711};
  Two_traits d;
  for (int i = 0; i < n; ++i) {
    const double e1 = r.normal(), e2 = 0.5 * e1 + 0.8 * r.normal();
    d.y1.push_back(1.0 + e1);
    d.y2.push_back(-1.0 + 0.7 * e2);
    d.w.push_back(1.0 + i % 3);
  }
  return d;
}

TEST(MultiTraitFit, UnstructuredResidualIsTheSampleCovariance) {
  const int n = 60;
  const Two_traits d = two_traits(n);
  double m1 = 0.0, m2 = 0.0;
  for (int i = 0; i < n; ++i) {
    m1 += d.y1[i] / n;
    m2 += d.y2[i] / n;
  }
  double s11 = 0.0, s21 = 0.0, s22 = 0.0;
  for (int i = 0; i < n; ++i) {
    s11 += (d.y1[i] - m1) * (d.y1[i] - m1) / (n - 1);
    s21 += (d.y1[i] - m1) * (d.y2[i] - m2) / (n - 1);
    s22 += (d.y2[i] - m2) * (d.y2[i] - m2) / (n - 1);
  }
  Api_fit fit({{"y1", d.y1}, {"y2", d.y2}});
  fit.process(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "residual": "units:us(trait)"})J",
              options());
  ASSERT_LT(fit.status, 4) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  EXPECT_NEAR(fit.solution("trait", 1), m1, 1e-8);
  EXPECT_NEAR(fit.solution("trait", 2), m2, 1e-8);
  // The table's last three rows are the residual's (1,1), (2,1), (2,2).
  const std::vector<double> sigma = fit.real_output("TABLE_VARCOMP:SIGMA");
  ASSERT_GE(sigma.size(), 3u);
  const std::size_t k = sigma.size() - 3;
  EXPECT_NEAR(sigma[k], s11, 1e-6 * s11);
  EXPECT_NEAR(sigma[k + 1], s21, 1e-6 * std::fabs(s21));
  EXPECT_NEAR(sigma[k + 2], s22, 1e-6 * s22);
}

// Record weights of such a fit reached the weight sum but not the equations
// (a constant weight of 2, which halves every residual variance, left the
// estimates within 6% of the unweighted ones), and the default residual made
// of them stopped with an internal error. Both are refused with a message.
TEST(MultiTraitFit, WeightsOfAnUnstructuredResidualAreRefused) {
  const Two_traits d = two_traits(30);
  for (const char* residual : {R"J(, "residual": "units:us(trait)")J", ""}) {
    SCOPED_TRACE(residual);
    Api_fit fit({{"y1", d.y1}, {"y2", d.y2}, {"w", d.w}});
    fit.process(std::string(R"J({"response": ["y1", "y2"], "fixed": {"terms": ["trait"]}, "weights": "w")J") +
                    residual + "}",
                options());
    EXPECT_EQ(fit.status, 4);
    EXPECT_NE(fit.messages().find("weights in a model of more than one trait are not available in this build"),
              std::string::npos)
        << fit.messages();
  }
}

}  // namespace
}  // namespace tarvex
