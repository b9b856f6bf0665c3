// The back-transformation of a prediction and its standard error: the value
// through the inverse link and half the width of the image of eta +- s,
// against closed forms written out here.
#include <gtest/gtest.h>

#include <cmath>

#include "predictions/prediction_report.hpp"

namespace tarvex {
namespace {

double inv_logit(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double phi(double x) { return 0.5 * (1.0 + std::erf(x / std::sqrt(2.0))); }
double inv_cloglog(double x) { return 1.0 - std::exp(-std::exp(x)); }

TEST(PredictionRetransform, LinksGiveTheInverseAndHalfTheImageOfTheInterval) {
  struct Case {
    std::int64_t link;
    double eta, s, power, value, approx_se;
  };
  const double eta = 0.7, s = 0.3;
  const Case cases[] = {
      {2, eta, s, 0.0, inv_logit(eta), 0.5 * (inv_logit(eta + s) - inv_logit(eta - s))},
      {3, eta, s, 0.0, phi(eta), 0.5 * (phi(eta + s) - phi(eta - s))},
      {4, eta, s, 0.0, inv_cloglog(eta), 0.5 * (inv_cloglog(eta + s) - inv_cloglog(eta - s))},
      {5, eta, s, 0.0, std::exp(eta), 0.5 * (std::exp(eta + s) - std::exp(eta - s))},
      {6, eta, s, 0.0, eta * eta, 2.0 * eta * s},
      {7, eta, s, 0.0, 1.0 / eta, 0.5 * (1.0 / (eta - s) - 1.0 / (eta + s))},
      // (y)^0.5 analysed: back by squaring.
      {11, eta, s, 0.5, eta * eta, 2.0 * eta * s},
      // log(y) analysed (power 0).
      {11, eta, s, 0.0, std::exp(eta), 0.5 * (std::exp(eta + s) - std::exp(eta - s))},
      // Outside the logit's range: the bounds, no standard error.
      {2, 20.0, s, 0.0, 0.9999997, 0.0},
      {2, -20.0, s, 0.0, 3e-7, 0.0},
      // Identity or unknown: nothing.
      {1, eta, s, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const Retransformed r = l_retran(c.link, c.eta, c.s, c.power, 0.0);
    EXPECT_NEAR(r.value, c.value, 1e-12);
    EXPECT_NEAR(r.approx_se, c.approx_se, 1e-12);
  }
}

}  // namespace
}  // namespace tarvex
