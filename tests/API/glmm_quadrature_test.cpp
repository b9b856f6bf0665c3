// Generalised linear mixed models fitted by Gauss-Hermite quadrature, driven
// through the exported C interface: a binomial and a Poisson random-intercept
// model on simulated data, Poisson models with two and three random
// coefficients per group (the three through the fit job's stages, as the
// host's options stop at two), and bad GLM data refused with clear messages.
//
// What the quadrature fit maximises. Each pass integrates the random effect
// out of every group with the fixed (non-adaptive) h-point Gauss-Hermite rule
// for the standard normal, at the current fixed effects and random-effect
// standard deviation, and the working model carries the posterior point
// probabilities; its fixed point is the maximum of the rule's marginal
// likelihood over (b0, b1, sigma). lme4's glmer(nAGQ = k) instead centres and
// scales its rule at each group's conditional mode (adaptive quadrature), so
// with the same data its estimates differ from the non-adaptive rule's by the
// rule's own integration error, which shrinks as h grows (a few parts in 10^3
// of sigma at h = 20 here, more at h = 10). The estimates and -2 log L are
// therefore checked (1) against the maximum of the non-adaptive rule's
// likelihood computed in R by direct optimisation, (2) by an independent
// evaluation written here: the rule's -2 log L at the fit's estimates equals
// the reported value, and its gradient there is zero, and (3) loosely against
// glmer(nAGQ = 25).
#include "glm_reference.hpp"
#include "api_fit.hpp"
#include "portable_random.hpp"
#include "tarvex_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <cstdint>
#include <string>
#include <vector>

#include "model_description/api_model_description.hpp"
#include "fit_job/fit_job.hpp"
#include "fit_job/fit_job_stages.hpp"
#include "fit_job/quadrature_stage.hpp"
#include "handle_type.hpp"
#include "iteration/iteration.hpp"
#include "fit_job/iteration_model.hpp"
#include "tvq_object_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

using test::Portable_random;

struct Grouped {
  std::vector<double> y, x, total, group;
  std::vector<double> x2;      // a second covariate, where there is one
  std::vector<double> offset;  // empty: none
  int groups = 0;
};

// Binomial counts of totals 1..4, logit -0.3 + 0.9 x + u_g, sd(u) 0.9.
Grouped quad_binomial() {
  Portable_random r{4242};
  Grouped d;
  d.groups = 30;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.9 * r.normal();
    for (int i = 0; i < 8; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      const int n = 1 + (g + i) % 4;
      d.y.push_back(r.binomial(n, 1.0 / (1.0 + std::exp(-(-0.3 + 0.9 * x + u)))));
      d.x.push_back(x);
      d.total.push_back(n);
      d.group.push_back(g);
    }
  }
  return d;
}

// Poisson counts, log mean 0.6 + 0.5 x + u_g, sd(u) 0.6.
Grouped quad_poisson() {
  Portable_random r{9090};
  Grouped d;
  d.groups = 25;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.6 * r.normal();
    for (int i = 0; i < 6; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      d.y.push_back(r.poisson(std::exp(0.6 + 0.5 * x + u)));
      d.x.push_back(x);
      d.total.push_back(1.0);
      d.group.push_back(g);
    }
  }
  return d;
}

// Poisson counts over exposures 0.5..4, log mean log t + 0.3 + 0.5 x + u_g,
// sd(u) 0.6.
Grouped quad_poisson_exposure() {
  Portable_random r{5353};
  Grouped d;
  d.groups = 25;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.6 * r.normal();
    for (int i = 0; i < 6; ++i) {
      const double x = 2.0 * r.uniform() - 1.0, t = 0.5 + 3.5 * r.uniform();
      d.y.push_back(r.poisson(t * std::exp(0.3 + 0.5 * x + u)));
      d.x.push_back(x);
      d.offset.push_back(std::log(t));
      d.total.push_back(1.0);
      d.group.push_back(g);
    }
  }
  return d;
}

// The h-point Gauss-Hermite rule for the standard normal, independent of the
// library's tables: the roots of the probabilists' Hermite polynomial He_h by
// bisection between sign changes, and w = h! / (h He_{h-1}(x))^2.
double hermite(int h, double z, double* previous = nullptr) {
  double p0 = 1.0, p1 = z;
  for (int k = 2; k <= h; ++k) {
    const double p2 = z * p1 - (k - 1) * p0;
    p0 = p1;
    p1 = p2;
  }
  if (previous != nullptr) *previous = p0;
  return p1;
}

void hermite_rule(int h, std::vector<double>& x, std::vector<double>& w) {
  x.clear();
  w.clear();
  const double edge = 2.0 * std::sqrt(static_cast<double>(h)) + 2.0;
  const int grid = 40000;
  double left = -edge, f_left = hermite(h, left);
  for (int i = 1; i <= grid; ++i) {
    const double right = -edge + 2.0 * edge * i / grid, f_right = hermite(h, right);
    if ((f_left < 0.0) != (f_right < 0.0)) {
      double a = left, b = right, fa = f_left;
      for (int it = 0; it < 200 && b - a > 1e-16 * (1.0 + std::fabs(a)); ++it) {
        const double m = 0.5 * (a + b), fm = hermite(h, m);
        if ((fm < 0.0) == (fa < 0.0)) {
          a = m;
          fa = fm;
        } else {
          b = m;
        }
      }
      const double z = 0.5 * (a + b);
      double before = 0.0;
      hermite(h, z, &before);
      x.push_back(z);
      w.push_back(std::exp(std::lgamma(h + 1.0) - 2.0 * std::log(std::fabs(h * before))));
    }
    left = right;
    f_left = f_right;
  }
}

// Binary responses, cloglog -0.5 + 0.8 x + u_g, sd(u) 1: at the outer points
// of the rule the linear predictor passes 3.6, where 1 - mu underflows.
Grouped quad_binary_cloglog() {
  Portable_random r{6161};
  Grouped d;
  d.groups = 40;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = r.normal();
    for (int i = 0; i < 8; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      const double p = 1.0 - std::exp(-std::exp(-0.5 + 0.8 * x + u));
      d.y.push_back(r.uniform() < p ? 1.0 : 0.0);
      d.x.push_back(x);
      d.total.push_back(1.0);
      d.group.push_back(g);
    }
  }
  return d;
}

// The log-likelihood of one binary record under the cloglog link, computed
// without cancellation: log(1 - exp(-e^eta)) for a success, -e^eta else.
double cloglog_binary_loglik(double y, double eta) {
  return y > 0.5 ? std::log(-std::expm1(-std::exp(eta))) : -std::exp(eta);
}

// -2 log of the rule's marginal likelihood, without the terms that depend on
// the data only (the binomial coefficients and log y!); binary records under
// the cloglog link when `cloglog` is set.
double rule_deviance(const Grouped& d, bool binomial, int h, double b0, double b1, double sigma,
                     bool cloglog = false) {
  std::vector<double> x, w;
  hermite_rule(h, x, w);
  double total = 0.0;
  for (int g = 1; g <= d.groups; ++g) {
    std::vector<double> lf(x.size(), 0.0);
    for (std::size_t k = 0; k < x.size(); ++k) {
      for (std::size_t i = 0; i < d.y.size(); ++i) {
        if (d.group[i] != g) continue;
        const double eta = b0 + b1 * d.x[i] + sigma * x[k] + (d.offset.empty() ? 0.0 : d.offset[i]);
        lf[k] += cloglog    ? cloglog_binary_loglik(d.y[i], eta)
                 : binomial ? d.y[i] * eta - d.total[i] * std::log1p(std::exp(eta))
                            : d.y[i] * eta - std::exp(eta);
      }
    }
    double top = -1e300;
    for (double v : lf) top = std::max(top, v);
    double sum = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) sum += w[k] * std::exp(lf[k] - top);
    total += top + std::log(sum);
  }
  return -2.0 * total;
}


using test::Api_fit;
using test::has_line;

struct Quadrature_case {
  std::string name;
  Grouped d;
  bool binomial;
  int h;
  // The maximum of the h-point rule's likelihood (R, BFGS then Nelder-Mead
  // from glmer's estimates, reltol 1e-15; the rule by Golub-Welsch): b0, b1,
  // sigma, and -2 log L without the data-only terms.
  double b0, b1, sigma, deviance;
  // glmer(nAGQ = 25): b0, b1, sigma and -2 logLik (lme4 measures it from the
  // saturated model: -2 log L + 2 x the saturated log-likelihood kernel).
  double g_b0, g_b1, g_sigma, g_deviance;
  // Allowed distance from glmer's fixed effects and sigma: the rule's
  // integration error, larger with 10 points than with 20.
  double agreement, sigma_agreement;
};

// Reference values from R 4 with lme4 1.1-31:
//   glmer(cbind(y, n - y) ~ x + (1 | g), binomial, nAGQ = 25) and
//   glmer(y ~ x + (1 | g), poisson, nAGQ = 25), bobyqa with rhoend 1e-12,
// and optim() on the non-adaptive rule's -2 log L, on the data of the
// generators above written to files.
TEST(GlmmQuadrature, RandomInterceptReachesTheMaximumOfTheRule) {
  const std::vector<Quadrature_case> cases{
      {"binomial logit, 10 points", quad_binomial(), true, 10, -0.202589387030526, 0.887006032802142,
       0.859456597843864, 747.021831347121, -0.205621394778691, 0.887043037041364, 0.879532477747947,
       358.198207168681, 0.01, 0.03},
      {"binomial logit, 20 points", quad_binomial(), true, 20, -0.205908012159511, 0.88715052734784,
       0.878707354323939, 746.785096996699, -0.205621394778691, 0.887043037041364, 0.879532477747947,
       358.198207168681, 0.001, 0.002},
      {"poisson log, 10 points", quad_poisson(), false, 10, 0.823211294881958, 0.514990573066783,
       0.406043034737384, -55.432436891473, 0.828137080270751, 0.513659539457596, 0.429382641744706,
       193.485165060059, 0.01, 0.03},
      {"poisson log, 20 points", quad_poisson(), false, 20, 0.827884925034961, 0.513631409484962,
       0.428255970065781, -55.7475011244321, 0.828137080270751, 0.513659539457596, 0.429382641744706,
       193.485165060059, 0.001, 0.002},
  };
  for (int h : {10, 20}) {
    std::vector<double> x, w;
    hermite_rule(h, x, w);
    ASSERT_EQ(x.size(), static_cast<std::size_t>(h));
    double sum = 0.0, second = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) {
      sum += w[k];
      second += w[k] * x[k] * x[k];
    }
    ASSERT_NEAR(sum, 1.0, 1e-12);
    ASSERT_NEAR(second, 1.0, 1e-12);
  }
  for (const Quadrature_case& c : cases) {
    SCOPED_TRACE(c.name);
    const Grouped& d = c.d;
    const std::vector<double> one(d.y.size(), 1.0);
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"n", d.total}, {"one", one}, {"g", d.group, d.groups}});
    const std::string family = c.binomial ? R"J("binomial(total = n)")J" : R"J("poisson()")J";
    fit.process(R"({"response": "y", "family": )" + family +
                    R"(, "fixed": {"terms": ["mu", "x", "one"]}, "options": {"quadgf": "g", "nqp": )" +
                    std::to_string(c.h) + "}}",
                test::fit_options(200, "glmm_quadrature"));
    // Warnings only: a GLM's LogL is unsuitable for comparing models. The
    // working model's LogL falls as the posterior settles, which is no sign
    // of a local maximum.
    ASSERT_EQ(fit.status, -3) << fit.messages();
    const std::string final_message = fit.json("SCALAR_FINAL_MESSAGE");
    EXPECT_NE(final_message.find("\"LogL Converged\""), std::string::npos) << final_message;
    const double b0 = fit.solution("mu"), b1 = fit.solution("x"), sigma = std::fabs(fit.solution("one"));
    const double deviance = fit.real_scalar("SCALAR_GLMDEV");
    // The group rows are no records: the degrees of freedom are the data's.
    int df = 0, st = -1;
    ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_GLMDF", 12, &df);
    EXPECT_EQ(df, static_cast<int>(d.y.size()) - 3);
    // (1) The rule's maximum.
    EXPECT_NEAR(b0, c.b0, 1e-5);
    EXPECT_NEAR(b1, c.b1, 1e-5);
    EXPECT_NEAR(sigma, c.sigma, 1e-5);
    EXPECT_NEAR(deviance, c.deviance, 1e-9 * std::fabs(c.deviance));
    // (2) The reported -2 log L is the rule's at the estimates, and the
    // estimates are a stationary point of it.
    EXPECT_NEAR(rule_deviance(d, c.binomial, c.h, b0, b1, sigma), deviance, 1e-8 * std::fabs(deviance));
    const double step = 1e-4;
    const double at[3] = {b0, b1, sigma};
    for (int j = 0; j < 3; ++j) {
      double up[3] = {at[0], at[1], at[2]}, down[3] = {at[0], at[1], at[2]};
      up[j] += step;
      down[j] -= step;
      const double gradient = (rule_deviance(d, c.binomial, c.h, up[0], up[1], up[2]) -
                               rule_deviance(d, c.binomial, c.h, down[0], down[1], down[2])) /
                              (2.0 * step);
      EXPECT_NEAR(gradient, 0.0, 2e-3) << "parameter " << j;
    }
    // (3) glmer's adaptive quadrature, within the rule's integration error.
    EXPECT_NEAR(b0, c.g_b0, c.agreement);
    EXPECT_NEAR(b1, c.g_b1, c.agreement);
    EXPECT_NEAR(sigma, c.g_sigma, c.sigma_agreement);
    double saturated = 0.0;
    for (std::size_t i = 0; i < d.y.size(); ++i)
      saturated += c.binomial ? test::glm_xlogx(d.y[i], d.total[i]) + test::glm_xlogx(d.total[i] - d.y[i], d.total[i])
                              : test::glm_xlogx(d.y[i], 1.0) - d.y[i];
    EXPECT_NEAR(deviance + 2.0 * saturated, c.g_deviance, c.h == 20 ? 0.05 : 0.5);
  }
}

// Binary records under the complementary log-log link, at 10 and 20 points:
// the outer points carry linear predictors where 1 - mu underflows, and the
// fit still reaches the maximum of the rule's likelihood.
// Reference values from R 4: optim() (BFGS, Nelder-Mead, BFGS, reltol 1e-15)
// on the non-adaptive rule's -2 log L (the rule by Golub-Welsch), and
// glmer(y ~ x + (1 | g), binomial(link = "cloglog"), nAGQ = 25) with bobyqa,
// rhoend 1e-12: (-0.920624832974791, 0.603226313338797, 1.12124125066469),
// -2 logLik 368.458151305856, on the data of quad_binary_cloglog().
TEST(GlmmQuadrature, ComplementaryLogLogReachesTheMaximumOfTheRule) {
  struct Case {
    int h;
    double b0, b1, sigma, deviance;
    double agreement;  // with glmer's adaptive rule: the integration error
  };
  const Grouped d = quad_binary_cloglog();
  for (const Case& c : {Case{10, -0.998803844184398, 0.594152697932131, 1.09945398624314, 368.334695318659, 0.1},
                        Case{20, -0.914578586224719, 0.605433942435977, 1.13983525844581, 368.406530715635, 0.03}}) {
    SCOPED_TRACE(c.h);
    Api_fit fit({{"y", d.y}, {"x", d.x}, {"one", std::vector<double>(d.y.size(), 1.0)}, {"g", d.group, d.groups}});
    fit.process(R"J({"response": "y", "family": "binomial(link = cloglog)", "fixed": {"terms": ["mu", "x", "one"]},
                    "options": {"quadgf": "g", "nqp": )J" +
                    std::to_string(c.h) + "}}",
                test::fit_options(200, "glmm_quadrature"));
    ASSERT_EQ(fit.status, -3) << fit.messages();
    EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
    const double at[3] = {fit.solution("mu"), fit.solution("x"), std::fabs(fit.solution("one"))};
    const double deviance = fit.real_scalar("SCALAR_GLMDEV");
    EXPECT_NEAR(at[0], c.b0, 1e-5);
    EXPECT_NEAR(at[1], c.b1, 1e-5);
    EXPECT_NEAR(at[2], c.sigma, 1e-5);
    EXPECT_NEAR(deviance, c.deviance, 1e-8 * c.deviance);
    EXPECT_NEAR(rule_deviance(d, true, c.h, at[0], at[1], at[2], true), deviance, 1e-8 * deviance);
    const double step = 1e-4;
    for (int j = 0; j < 3; ++j) {
      double up[3] = {at[0], at[1], at[2]}, down[3] = {at[0], at[1], at[2]};
      up[j] += step;
      down[j] -= step;
      const double gradient = (rule_deviance(d, true, c.h, up[0], up[1], up[2], true) -
                               rule_deviance(d, true, c.h, down[0], down[1], down[2], true)) /
                              (2.0 * step);
      EXPECT_NEAR(gradient, 0.0, 2e-3) << "parameter " << j;
    }
    EXPECT_NEAR(at[0], -0.920624832974791, c.agreement);
    EXPECT_NEAR(at[1], 0.603226313338797, c.agreement);
    EXPECT_NEAR(at[2], 1.12124125066469, c.agreement);
  }
}

// With an offset (a log exposure) the fit reaches a stationary point of the
// rule's marginal likelihood with the offset in every linear predictor, and
// reports that likelihood: both evaluated here by the independent rule.
TEST(GlmmQuadrature, OffsetEntersEveryPointsLinearPredictor) {
  const Grouped d = quad_poisson_exposure();
  const int h = 20;
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"one", std::vector<double>(d.y.size(), 1.0)}, {"o", d.offset},
               {"g", d.group, d.groups}});
  fit.process(R"J({"response": "y", "family": "poisson()", "fixed": {"terms": ["mu", "x", "one"]},
                  "options": {"quadgf": "g", "nqp": 20, "offset": "o"}})J",
              test::fit_options(200, "glmm_quadrature"));
  ASSERT_EQ(fit.status, -3) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  const double at[3] = {fit.solution("mu"), fit.solution("x"), std::fabs(fit.solution("one"))};
  const double deviance = fit.real_scalar("SCALAR_GLMDEV");
  EXPECT_NEAR(rule_deviance(d, false, h, at[0], at[1], at[2]), deviance, 1e-8 * std::fabs(deviance));
  const double step = 1e-4;
  for (int j = 0; j < 3; ++j) {
    double up[3] = {at[0], at[1], at[2]}, down[3] = {at[0], at[1], at[2]};
    up[j] += step;
    down[j] -= step;
    const double gradient = (rule_deviance(d, false, h, up[0], up[1], up[2]) -
                             rule_deviance(d, false, h, down[0], down[1], down[2])) /
                            (2.0 * step);
    EXPECT_NEAR(gradient, 0.0, 2e-3) << "parameter " << j;
  }
  // The data's own values, near which the estimates lie.
  EXPECT_NEAR(at[0], 0.3, 0.3);
  EXPECT_NEAR(at[1], 0.5, 0.3);
}

// Poisson counts with a random intercept and slope per group: log mean
// 0.5 + 0.4 x + u0 + u1 x, sd(u0) 0.5, sd(u1) 0.4, correlation 0.3.
Grouped quad_poisson_slopes() {
  Portable_random r{7171};
  Grouped d;
  d.groups = 30;
  for (int g = 1; g <= d.groups; ++g) {
    const double z1 = r.normal(), z2 = r.normal();
    const double u0 = 0.5 * z1, u1 = 0.4 * (0.3 * z1 + std::sqrt(1.0 - 0.09) * z2);
    for (int i = 0; i < 10; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      d.y.push_back(r.poisson(std::exp(0.5 + 0.4 * x + u0 + u1 * x)));
      d.x.push_back(x);
      d.total.push_back(1.0);
      d.group.push_back(g);
    }
  }
  return d;
}

// -2 log of the product rule's marginal likelihood, h points per dimension,
// of a Poisson log model with n random coefficients per group on (1, x) or
// (1, x, x2), and fixed effects on the same regressors. The parameters are
// the n fixed effects, then the packed lower Cholesky factor L, row after
// row, of the covariance of the coefficients u = L z, z standard normal; no
// log y! terms. The records are sorted by group.
double rule_deviance_nd(const Grouped& d, int h, int n, const std::vector<double>& p) {
  std::vector<double> x, w;
  hermite_rule(h, x, w);
  const std::size_t dims = static_cast<std::size_t>(n), m = dims * (dims + 1) / 2;
  EXPECT_EQ(p.size(), dims + m);
  const auto regressor = [&d](std::size_t j, std::size_t i) { return j == 0 ? 1.0 : j == 1 ? d.x[i] : d.x2[i]; };
  std::size_t points = 1;
  for (std::size_t j = 0; j < dims; ++j) points *= x.size();
  // Every point's coordinates (its digits in base h) and weight.
  std::vector<double> z(points * dims), weight(points, 1.0);
  for (std::size_t k = 0; k < points; ++k) {
    std::size_t rest = k;
    for (std::size_t j = 0; j < dims; ++j, rest /= x.size()) {
      z[k * dims + j] = x[rest % x.size()];
      weight[k] *= w[rest % x.size()];
    }
  }
  std::vector<double> u(dims), lf(points);
  double total = 0.0;
  for (std::size_t begin = 0; begin < d.y.size();) {
    std::size_t end = begin;
    while (end < d.y.size() && d.group[end] == d.group[begin]) ++end;
    for (std::size_t k = 0; k < points; ++k) {
      for (std::size_t i = 0; i < dims; ++i) {
        u[i] = 0.0;
        for (std::size_t j = 0; j <= i; ++j) u[i] += p[dims + i * (i + 1) / 2 + j] * z[k * dims + j];
      }
      double l = 0.0;
      for (std::size_t r = begin; r < end; ++r) {
        double eta = 0.0;
        for (std::size_t j = 0; j < dims; ++j) eta += (p[j] + u[j]) * regressor(j, r);
        l += d.y[r] * eta - std::exp(eta);
      }
      lf[k] = l;
    }
    const double top = *std::max_element(lf.begin(), lf.end());
    double sum = 0.0;
    for (std::size_t k = 0; k < points; ++k) sum += weight[k] * std::exp(lf[k] - top);
    total += top + std::log(sum);
    begin = end;
  }
  return -2.0 * total;
}

// The fit reports the product rule's -2 log L at its estimates, which are a
// maximum of it: the central-difference gradient is about zero, a step of
// 0.05 along any parameter and the simulation's own values give more.
void expect_maximum_of_the_product_rule(const Grouped& d, int h, int n, const std::vector<double>& at,
                                        double deviance, const std::vector<double>& simulated) {
  EXPECT_NEAR(rule_deviance_nd(d, h, n, at), deviance, 1e-8 * std::fabs(deviance));
  const double step = 1e-4;
  for (std::size_t j = 0; j < at.size(); ++j) {
    std::vector<double> up = at, down = at;
    up[j] += step;
    down[j] -= step;
    const double gradient = (rule_deviance_nd(d, h, n, up) - rule_deviance_nd(d, h, n, down)) / (2.0 * step);
    EXPECT_NEAR(gradient, 0.0, 5e-3) << "parameter " << j;
  }
  for (std::size_t j = 0; j < at.size(); ++j) {
    for (double sign : {-1.0, 1.0}) {
      std::vector<double> moved = at;
      moved[j] += sign * 0.05;
      EXPECT_GT(rule_deviance_nd(d, h, n, moved), deviance) << "parameter " << j << " moved by " << sign * 0.05;
    }
  }
  EXPECT_GT(rule_deviance_nd(d, h, n, simulated), deviance);
}

// Two random coefficients per group (intercept and slope, unstructured):
// the design's first term carries the three elements of the packed factor L
// (a variable of three columns whose first two are the coefficients 1 and
// x), and the fit reaches a stationary point of the product rule's marginal
// likelihood, whose value it reports.
TEST(GlmmQuadrature, RandomInterceptAndSlopeReachTheMaximumOfTheProductRule) {
  const Grouped d = quad_poisson_slopes();
  const int h = 10;
  const std::size_t n = d.y.size();
  std::vector<double> z(3 * n, 1.0);
  for (std::size_t i = 0; i < n; ++i) z[n + i] = d.x[i];
  // The dataset's columns are y, x, the three of z and g; the variables say
  // which column each of their fields comes from, and two that only
  // describe make the description as long as the columns.
  Api_fit fit({{"y", d.y, 0, 1, R"(, "user_column_number": 1)"},
               {"x", d.x, 0, 1, R"(, "user_column_number": 2)"},
               {"z", z, 0, 3, R"(, "user_column_number": [3, 4, 5])"},
               {"g", d.group, d.groups, 1, R"(, "user_column_number": 6)"},
               {"pad1", {}, 0, 1, R"(, "user_column_number": 1)"},
               {"pad2", {}, 0, 1, R"(, "user_column_number": 1)"}});
  fit.process(R"J({"response": "y", "family": "poisson()", "fixed": {"terms": ["mu", "x", "z"]},
                  "options": {"quadgf": "g", "nqp": 10, "zcol": 2}})J",
              test::fit_options(300, "glmm_quadrature"));
  ASSERT_EQ(fit.status, -3) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  const std::vector<double> at{fit.solution("mu"), fit.solution("x"), fit.solution("z", 1), fit.solution("z", 2),
                               fit.solution("z", 3)};
  expect_maximum_of_the_product_rule(d, h, 2, at, fit.real_scalar("SCALAR_GLMDEV"),
                                     {0.5, 0.4, 0.5, 0.12, 0.4 * std::sqrt(1.0 - 0.09)});
  // The covariance of (u0, u1) near the simulation's.
  EXPECT_NEAR(at[2] * at[2], 0.25, 0.15);
  EXPECT_NEAR(at[3] * at[3] + at[4] * at[4], 0.16, 0.1);
}

// Poisson counts with three random coefficients per group on (1, x, x2):
// log mean 0.3 + 0.4 x - 0.3 x2 + u0 + u1 x + u2 x2, u = L0 z with the lower
// factor L0 below (sd 0.5, 0.54, 0.57). Few groups of many records, so that
// the three slopes are told apart within groups and the fit stays quick.
constexpr double simulated_l3[6] = {0.5, 0.2, 0.5, -0.2, 0.2, 0.5};

Grouped quad_poisson_three() {
  Portable_random r{33};
  Grouped d;
  d.groups = 15;
  const double* L = simulated_l3;
  for (int g = 1; g <= d.groups; ++g) {
    const double z1 = r.normal(), z2 = r.normal(), z3 = r.normal();
    const double u0 = L[0] * z1, u1 = L[1] * z1 + L[2] * z2, u2 = L[3] * z1 + L[4] * z2 + L[5] * z3;
    for (int i = 0; i < 12; ++i) {
      const double x = 2.0 * r.uniform() - 1.0, x2 = 2.0 * r.uniform() - 1.0;
      d.y.push_back(r.poisson(std::exp(0.3 + 0.4 * x - 0.3 * x2 + u0 + u1 * x + u2 * x2)));
      d.x.push_back(x);
      d.x2.push_back(x2);
      d.total.push_back(1.0);
      d.group.push_back(g);
    }
  }
  return d;
}

// The process call's own steps on the object behind the handle, with a fit
// job whose quadrature stage integrates over three dimensions: the host's
// "zcol" takes only one or two, so the job is written with two and the stage
// given three (nqp^3 points) before the set-up. Returns the job's messages.
Error_handler process_in_three_dimensions(Api_fit& fit, const std::string& model, const std::string& options) {
  Error_handler errh;
  i64 code = 0;
  Tvq_object* obj = nullptr;
  handle_to_object(errh, fit.h, code, &obj);
  if (obj == nullptr) {
    ADD_FAILURE() << "no object";
    return errh;
  }
  const std::string job = R"({"model": )" + model + R"(, "options": )" + options + "}";
  Json_context json;
  Json_tree root;
  tvo_get_full_json(*obj, errh, json, root, job);
  if (!errh.terminate) api_standardise_and_expand_json(errh, obj->communication, json, root.get(), true);
  if (!errh.terminate) tvo_check_for_api_options_from_jptr(*obj, errh, json, root.get());
  if (errh.terminate) return errh;
  otst_reset(obj->output_store);
  Fit_job_stages stages;
  stages.setup_quadrature_points = [](Error_handler& e, Core_data& core) {
    Model_parse_settings& mp = core.model_parse;
    mp.zcol = 3;
    mp.quadrature_points = mp.nqp * mp.nqp * mp.nqp;
    setup_quadrature_points(e, core);
  };
  aidata_body(errh, obj->communication, json, root.get(), obj->core_data, obj->output_store,
              {.job_root = obj->options.tmp_file_root, .stages = &stages});
  return errh;
}

// Three random coefficients per group (intercept and two slopes,
// unstructured): z carries the six elements of the packed factor L (its
// first three columns are the coefficients 1, x and x2; the other three are
// ones, so that every slot has its entry in the row), and the fit reaches a
// maximum of the 10 x 10 x 10 product rule's marginal likelihood, whose
// value it reports.
TEST(GlmmQuadrature, ThreeRandomCoefficientsReachTheMaximumOfTheProductRule) {
  const Grouped d = quad_poisson_three();
  const int h = 10;
  const std::size_t n = d.y.size();
  std::vector<double> z(6 * n, 1.0);
  std::copy(d.x.begin(), d.x.end(), z.begin() + static_cast<std::ptrdiff_t>(n));
  std::copy(d.x2.begin(), d.x2.end(), z.begin() + static_cast<std::ptrdiff_t>(2 * n));
  // The columns are y, x, x2, the six of z and g, as many variables as
  // columns with the five that only describe.
  std::vector<Api_fit::Column> columns{{"y", d.y, 0, 1, R"(, "user_column_number": 1)"},
                                       {"x", d.x, 0, 1, R"(, "user_column_number": 2)"},
                                       {"x2", d.x2, 0, 1, R"(, "user_column_number": 3)"},
                                       {"z", z, 0, 6, R"(, "user_column_number": [4, 5, 6, 7, 8, 9])"},
                                       {"g", d.group, d.groups, 1, R"(, "user_column_number": 10)"}};
  for (int k = 1; k <= 5; ++k) columns.push_back({"pad" + std::to_string(k), {}, 0, 1, R"(, "user_column_number": 1)"});
  Api_fit fit(columns);
  const Error_handler errh = process_in_three_dimensions(
      fit,
      R"J({"response": "y", "family": "poisson()", "fixed": {"terms": ["mu", "x", "x2", "z"]},
           "options": {"quadgf": "g", "nqp": 10, "zcol": 2}})J",
      test::fit_options(300, "glmm_quadrature"));
  std::string messages;
  bool failed = errh.terminate;
  for (i64 i = 1; i <= errh.count; ++i) {
    messages += errh.message(i).message + "\n";
    failed = failed || errh.message(i).etype == etype_error || errh.message(i).etype == etype_internal;
  }
  ASSERT_FALSE(failed) << messages;
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos) << messages;
  std::vector<double> at{fit.solution("mu"), fit.solution("x"), fit.solution("x2")};
  for (int k = 1; k <= 6; ++k) at.push_back(fit.solution("z", k));
  std::vector<double> simulated{0.3, 0.4, -0.3};
  simulated.insert(simulated.end(), std::begin(simulated_l3), std::end(simulated_l3));
  expect_maximum_of_the_product_rule(d, h, 3, at, fit.real_scalar("SCALAR_GLMDEV"), simulated);
}


// Binomial counts of totals 2..5 in 40 groups of 8, logit -0.4 + 0.8 x + u_g,
// sd(u) 0.7.
Grouped quad_binomial_forty() {
  Portable_random r{2718};
  Grouped d;
  d.groups = 40;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.7 * r.normal();
    for (int i = 0; i < 8; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      const int n = 2 + (g + i) % 4;
      d.y.push_back(r.binomial(n, 1.0 / (1.0 + std::exp(-(-0.4 + 0.8 * x + u)))));
      d.x.push_back(x);
      d.total.push_back(n);
      d.group.push_back(g);
    }
  }
  return d;
}

// The marginal log-likelihood of a binomial logit random-intercept model,
// log prod_g int prod_i f(y_i | b0 + b1 x_i + sigma z) phi(z) dz without the
// binomial coefficients, by the trapezoidal rule on [-12, 12] in z (spectrally
// accurate for the smooth, fast-decaying integrand: the error is far below
// rounding at this spacing); p = (b0, b1, sigma).
double integrated_loglik(const Grouped& d, const std::vector<double>& p) {
  const int grid = 2400;
  const double lo = -12.0, dz = 24.0 / grid;
  double total = 0.0;
  std::vector<double> lf(grid + 1);
  for (std::size_t begin = 0; begin < d.y.size();) {
    std::size_t end = begin;
    while (end < d.y.size() && d.group[end] == d.group[begin]) ++end;
    double top = -1e300;
    for (int k = 0; k <= grid; ++k) {
      const double z = lo + dz * k;
      double l = -0.5 * z * z;
      for (std::size_t i = begin; i < end; ++i) {
        const double eta = p[0] + p[1] * d.x[i] + p[2] * z;
        l += d.y[i] * eta - d.total[i] * std::log1p(std::exp(eta));
      }
      lf[static_cast<std::size_t>(k)] = l;
      top = std::max(top, l);
    }
    double sum = 0.0;
    for (int k = 0; k <= grid; ++k) sum += (k == 0 || k == grid ? 0.5 : 1.0) * std::exp(lf[static_cast<std::size_t>(k)] - top);
    total += top + std::log(sum * dz / std::sqrt(2.0 * std::acos(-1.0)));
    begin = end;
  }
  return total;
}

// Central-difference gradient and Hessian of f at p (steps h).
template <class F>
void differences(const F& f, const std::vector<double>& p, double h, std::vector<double>& g, std::vector<double>& H) {
  const std::size_t n = p.size();
  g.assign(n, 0.0);
  H.assign(n * n, 0.0);
  const double f0 = f(p);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> up = p, down = p;
    up[i] += h;
    down[i] -= h;
    const double fu = f(up), fd = f(down);
    g[i] = (fu - fd) / (2.0 * h);
    H[i * n + i] = (fu - 2.0 * f0 + fd) / (h * h);
    for (std::size_t j = 0; j < i; ++j) {
      double c[4];
      int k = 0;
      for (double si : {1.0, -1.0})
        for (double sj : {1.0, -1.0}) {
          std::vector<double> q = p;
          q[i] += si * h;
          q[j] += sj * h;
          c[k++] = f(q);
        }
      H[i * n + j] = H[j * n + i] = (c[0] - c[1] - c[2] + c[3]) / (4.0 * h * h);
    }
  }
}

// The inverse of a 3 x 3 matrix by cofactors.
std::vector<double> inverse3(const std::vector<double>& a) {
  const auto m = [&a](int i, int j) { return a[static_cast<std::size_t>(3 * i + j)]; };
  const double det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                     m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  std::vector<double> out(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      out[static_cast<std::size_t>(3 * i + j)] = (m(r0, c0) * m(r1, c1) - m(r0, c1) * m(r1, c0)) / det;
    }
  return out;
}

// Maximum of f by Newton steps on central differences, with step halving.
template <class F>
std::vector<double> maximise(const F& f, std::vector<double> p) {
  for (int it = 0; it < 50; ++it) {
    std::vector<double> g, H;
    differences(f, p, 1e-4, g, H);
    const std::vector<double> Hi = inverse3(H);
    std::vector<double> step(3, 0.0);
    double size = 0.0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) step[static_cast<std::size_t>(i)] -= Hi[static_cast<std::size_t>(3 * i + j)] * g[static_cast<std::size_t>(j)];
      size = std::max(size, std::fabs(step[static_cast<std::size_t>(i)]));
    }
    const double f0 = f(p);
    double t = 1.0;
    std::vector<double> next = p;
    for (int half = 0; half < 30; ++half, t *= 0.5) {
      for (int i = 0; i < 3; ++i) next[static_cast<std::size_t>(i)] = p[static_cast<std::size_t>(i)] + t * step[static_cast<std::size_t>(i)];
      if (f(next) >= f0) break;
    }
    p = next;
    if (size < 1e-10) break;
  }
  return p;
}

// The standard errors of a quadrature fit: the fixed effects' and the random
// standard deviation's (the solution of the column of ones) come from the
// observed information of the marginal likelihood, the inverse of minus its
// Hessian at the estimates. The reference integrates every group's random
// effect numerically, maximises the likelihood and differentiates it here.
TEST(GlmmQuadrature, StandardErrorsAreThoseOfTheMarginalLikelihood) {
  const Grouped d = quad_binomial_forty();
  const std::vector<double> one(d.y.size(), 1.0);
  Api_fit fit({{"y", d.y}, {"x", d.x}, {"n", d.total}, {"one", one}, {"g", d.group, d.groups}});
  fit.process(R"J({"response": "y", "family": "binomial(total = n)", "fixed": {"terms": ["mu", "x", "one"]},
                  "options": {"quadgf": "g", "nqp": 20}})J",
              test::fit_options(300, "glmm_quadrature_se"));
  ASSERT_EQ(fit.status, -3) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  const std::vector<double> at{fit.solution("mu"), fit.solution("x"), fit.solution("one")};

  const auto loglik = [&d](const std::vector<double>& p) { return integrated_loglik(d, p); };
  const std::vector<double> best = maximise(loglik, {-0.4, 0.8, 0.7});
  std::vector<double> g, H;
  differences(loglik, best, 1e-3, g, H);
  for (double& v : H) v = -v;
  const std::vector<double> V = inverse3(H);

  // The rows of the solutions table, found by their effects.
  const std::vector<double> effect = fit.real_output("TABLE_SLN:EFFECT");
  const std::vector<double> se = fit.real_output("TABLE_SLN:SE");
  ASSERT_EQ(effect.size(), se.size());
  const char* names[3] = {"mu", "x", "one"};
  for (std::size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(names[j]);
    // The random standard deviation is estimated up to its sign.
    const double estimate = j == 2 ? std::fabs(at[j]) : at[j];
    EXPECT_NEAR(estimate, j == 2 ? std::fabs(best[j]) : best[j], 2e-4);
    std::size_t row = effect.size();
    for (std::size_t i = 0; i < effect.size(); ++i)
      if (effect[i] == at[j]) row = i;
    ASSERT_LT(row, effect.size());
    const double reference = std::sqrt(V[4 * j]);
    std::cout << names[j] << " estimate " << at[j] << " reference " << best[j] << " se " << se[row]
              << " reference " << reference << "\n";
    EXPECT_NEAR(se[row], reference, 1e-3 * reference);
  }
}

// A binomial trial of two treatments in 30 trays of 4 pots, totals 3..6:
// logit -0.4 + 0.8 [trt B] + 0.7 x + u_tray, sd(u) 0.8; the pots of a tray
// alternate between the treatments.
Grouped quad_binomial_trial() {
  Portable_random r{3141};
  Grouped d;
  d.groups = 30;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.8 * r.normal();
    for (int i = 0; i < 4; ++i) {
      const double x = 2.0 * r.uniform() - 1.0, b = i % 2 == 1 ? 1.0 : 0.0;
      const int n = 3 + (g + i) % 4;
      d.y.push_back(r.binomial(n, 1.0 / (1.0 + std::exp(-(-0.4 + 0.8 * b + 0.7 * x + u)))));
      d.x.push_back(x);
      d.x2.push_back(b + 1.0);  // the treatment's level
      d.total.push_back(n);
      d.group.push_back(g);
    }
  }
  return d;
}

// The h-point rule's marginal log-likelihood of the trial (without the
// binomial coefficients) at p = (b0, bB, bx, sigma), by the rule written here.
double trial_loglik(const Grouped& d, int h, const std::vector<double>& p) {
  std::vector<double> z, w;
  hermite_rule(h, z, w);
  double total = 0.0;
  std::vector<double> lf(z.size());
  for (std::size_t begin = 0; begin < d.y.size();) {
    std::size_t end = begin;
    while (end < d.y.size() && d.group[end] == d.group[begin]) ++end;
    for (std::size_t k = 0; k < z.size(); ++k) {
      double l = std::log(w[k]);
      for (std::size_t i = begin; i < end; ++i) {
        const double eta = p[0] + (d.x2[i] > 1.5 ? p[1] : 0.0) + p[2] * d.x[i] + p[3] * z[k];
        l += d.y[i] * eta - d.total[i] * std::log1p(std::exp(eta));
      }
      lf[k] = l;
    }
    const double top = *std::max_element(lf.begin(), lf.end());
    double sum = 0.0;
    for (const double v : lf) sum += std::exp(v - top);
    total += top + std::log(sum);
    begin = end;
  }
  return total;
}

// The inverse of a small dense matrix by Gauss-Jordan elimination with
// partial pivoting (row-major, n x n).
std::vector<double> dense_inverse(std::vector<double> a, std::size_t n) {
  std::vector<double> b(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) b[i * n + i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
    for (std::size_t k = 0; k < n; ++k) {
      std::swap(a[c * n + k], a[pivot * n + k]);
      std::swap(b[c * n + k], b[pivot * n + k]);
    }
    const double d = a[c * n + c];
    for (std::size_t k = 0; k < n; ++k) {
      a[c * n + k] /= d;
      b[c * n + k] /= d;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      for (std::size_t k = 0; k < n; ++k) {
        a[r * n + k] -= f * a[c * n + k];
        b[r * n + k] -= f * b[c * n + k];
      }
    }
  }
  return b;
}

// b_S' V_SS^-1 b_S over the parameters in S.
double wald_of(const std::vector<double>& b, const std::vector<double>& V, std::size_t n, const std::vector<std::size_t>& S) {
  const std::size_t m = S.size();
  std::vector<double> sub(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) sub[i * m + j] = V[S[i] * n + S[j]];
  const std::vector<double> inv = dense_inverse(sub, m);
  double w = 0.0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) w += b[S[i]] * inv[i * m + j] * b[S[j]];
  return w;
}

// What a quadrature fit reports beside its solutions comes from the same
// marginal likelihood: the covariance V of (b0, bB, bx, sigma) is the
// inverse of minus the Hessian of the rule's marginal log-likelihood,
// maximised and differentiated here with the rule written in this file.
// - predictions at random effect 0: b0 + bB [B] + bx mean(x), the column
//   of the random SD left out, with standard errors sqrt(c'Vc), and the SED
//   of the two treatments sqrt(V_BB);
// - the Wald F of each term from V alone: the conditional F of a 1-df term
//   is (b / se)^2, the incremental F of a term the Wald statistic of it and
//   the terms fitted after it less that of those after it;
// - one fitted row per record, at the posterior mean of the tray effect
//   under the rule, and the records' residual df, 120 - 4.
TEST(GlmmQuadrature, PredictionsTestsAndFittedValuesComeFromTheMarginalLikelihood) {
  const Grouped d = quad_binomial_trial();
  const int h = 20;
  const std::size_t N = d.y.size();
  Api_fit fit({{"y", d.y}, {"trt", d.x2, 2}, {"x", d.x}, {"n", d.total}, {"one", std::vector<double>(N, 1.0)},
               {"g", d.group, d.groups}});
  fit.process(R"J({"response": "y", "family": "binomial(total = n)",
                  "fixed": {"terms": ["mu", "trt", "x", "one"]}, "options": {"quadgf": "g", "nqp": 20}})J",
              test::fit_options(300, "glmm_quadrature_results"),
              R"(, "wald": {"ss_type": "conditional"}, "predict": [{"classify": "trt", "options": {"sed": true}}])");
  ASSERT_EQ(fit.status, -3) << fit.messages();
  EXPECT_NE(fit.json("SCALAR_FINAL_MESSAGE").find("\"LogL Converged\""), std::string::npos);
  const std::vector<double> at{fit.solution("mu"), fit.solution("trt", 2), fit.solution("x"), fit.solution("one")};

  // The dense reference: the maximum of the rule's likelihood and its
  // observed information there.
  const auto loglik = [&d](const std::vector<double>& p) { return trial_loglik(d, h, p); };
  std::vector<double> best{-0.4, 0.8, 0.7, 0.8};
  for (int it = 0; it < 40; ++it) {
    std::vector<double> g, H;
    differences(loglik, best, 1e-4, g, H);
    const std::vector<double> Hi = dense_inverse(H, 4);
    double size = 0.0;
    std::vector<double> next = best;
    for (std::size_t i = 0; i < 4; ++i) {
      double step = 0.0;
      for (std::size_t j = 0; j < 4; ++j) step -= Hi[i * 4 + j] * g[j];
      next[i] += step;
      size = std::max(size, std::fabs(step));
    }
    best = next;
    if (size < 1e-10) break;
  }
  std::vector<double> g, H;
  differences(loglik, best, 1e-3, g, H);
  for (double& v : H) v = -v;
  const std::vector<double> V = dense_inverse(H, 4);
  for (std::size_t j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(j == 3 ? std::fabs(at[j]) : at[j], best[j], 2e-4);
  }
  // The reference at the reference's own estimates, the random SD taken
  // with the fit's sign (the likelihood is even in it).
  const double sign = at[3] < 0.0 ? -1.0 : 1.0;
  std::vector<double> b = best;
  b[3] *= sign;
  std::vector<double> Vs = V;
  for (std::size_t i = 0; i < 4; ++i) {
    Vs[i * 4 + 3] *= sign;
    Vs[3 * 4 + i] *= sign;
  }

  // Predictions at random effect 0 and the mean of x.
  double xbar = 0.0;
  for (const double v : d.x) xbar += v / static_cast<double>(N);
  const std::vector<double> value = fit.real_output("TABLE_PREDICT_1:VALUE");
  const std::vector<double> se = fit.real_output("TABLE_PREDICT_1:SE");
  ASSERT_EQ(value.size(), 2u);
  ASSERT_EQ(se.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t == 0 ? "A" : "B");
    const std::vector<double> c{1.0, t == 1 ? 1.0 : 0.0, xbar, 0.0};
    double mean = 0.0, var = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
      mean += c[i] * b[i];
      for (std::size_t j = 0; j < 4; ++j) var += c[i] * Vs[i * 4 + j] * c[j];
    }
    EXPECT_NEAR(value[t], mean, 2e-4);
    EXPECT_NEAR(se[t], std::sqrt(var), 1e-3 * std::sqrt(var));
  }
  // The SED table packs each value and then its SEDs with the earlier ones.
  const double sed = std::sqrt(Vs[1 * 4 + 1]);
  const std::vector<double> sed_table = fit.real_output("TABLE_PREDICT_SED_1:VALUES");
  ASSERT_EQ(sed_table.size(), 3u);
  EXPECT_NEAR(sed_table[2], sed, 1e-3 * sed);

  // Wald F, rows in the job's order of the terms: mu, trt, x, one.
  const std::vector<double> finc = fit.real_output("TABLE_WALD:FINC");
  const std::vector<double> fcon = fit.real_output("TABLE_WALD:FCON");
  ASSERT_EQ(finc.size(), 4u);
  ASSERT_EQ(fcon.size(), 4u);
  const std::vector<std::size_t> all{0, 1, 2, 3};
  for (std::size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    const std::vector<std::size_t> with(all.begin() + static_cast<std::ptrdiff_t>(t), all.end());
    const std::vector<std::size_t> after(all.begin() + static_cast<std::ptrdiff_t>(t) + 1, all.end());
    const double incremental = wald_of(b, Vs, 4, with) - (after.empty() ? 0.0 : wald_of(b, Vs, 4, after));
    EXPECT_NEAR(finc[t], incremental, 2e-3 * incremental);
  }
  for (std::size_t t : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(t);
    const double conditional = b[t] * b[t] / Vs[t * 4 + t];
    EXPECT_NEAR(fcon[t], conditional, 2e-3 * conditional);
  }

  // One fitted row per record: the mean at the posterior mean of the tray
  // effect under the rule, at the fit's estimates.
  // Its residual is the working residual there, (y / n - mu) / (mu (1 - mu)).
  const std::vector<double> yhat = fit.real_output("TABLE_YHT:YHAT");
  const std::vector<double> resid = fit.real_output("TABLE_YHT:RESID");
  ASSERT_EQ(yhat.size(), N);
  ASSERT_EQ(resid.size(), N);
  std::vector<double> z, w;
  hermite_rule(h, z, w);
  for (std::size_t begin = 0; begin < N;) {
    std::size_t end = begin;
    while (end < N && d.group[end] == d.group[begin]) ++end;
    std::vector<double> lf(z.size());
    for (std::size_t k = 0; k < z.size(); ++k) {
      lf[k] = std::log(w[k]);
      for (std::size_t i = begin; i < end; ++i) {
        const double eta = at[0] + (d.x2[i] > 1.5 ? at[1] : 0.0) + at[2] * d.x[i] + at[3] * z[k];
        lf[k] += d.y[i] * eta - d.total[i] * std::log1p(std::exp(eta));
      }
    }
    const double top = *std::max_element(lf.begin(), lf.end());
    double sum = 0.0, first = 0.0;
    for (std::size_t k = 0; k < z.size(); ++k) {
      sum += std::exp(lf[k] - top);
      first += std::exp(lf[k] - top) * z[k];
    }
    const double u = at[3] * first / sum;
    for (std::size_t i = begin; i < end; ++i) {
      const double eta = at[0] + (d.x2[i] > 1.5 ? at[1] : 0.0) + at[2] * d.x[i] + u;
      const double mu = 1.0 / (1.0 + std::exp(-eta));
      EXPECT_NEAR(yhat[i], mu, 1e-8) << "record " << i + 1;
      EXPECT_NEAR(resid[i], (d.y[i] / d.total[i] - mu) / (mu * (1.0 - mu)), 1e-7) << "record " << i + 1;
    }
    begin = end;
  }
  int df = 0, st = -1;
  ctvq_output_integer_scalar(&st, &fit.h, "SCALAR_DF", 9, &df);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(df, static_cast<int>(N) - 4);
  const std::string m = fit.messages();
  EXPECT_EQ(m.find("based on the working variable"), std::string::npos) << m;

  // Asked for denominator DF, the tests are the same and refer to the
  // records' residual DF: the fit has no variance parameter to derive.
  Api_fit with_df({{"y", d.y}, {"trt", d.x2, 2}, {"x", d.x}, {"n", d.total}, {"one", std::vector<double>(N, 1.0)},
                   {"g", d.group, d.groups}});
  with_df.process(R"J({"response": "y", "family": "binomial(total = n)",
                      "fixed": {"terms": ["mu", "trt", "x", "one"]}, "options": {"quadgf": "g", "nqp": 20}})J",
                  test::fit_options(300, "glmm_quadrature_results_df"), R"(, "wald": {"den_df": "numeric"})");
  ASSERT_EQ(with_df.status, -3) << with_df.messages();
  const std::vector<double> dendf = with_df.real_output("TABLE_WALD:DENDF");
  const std::vector<double> finc_df = with_df.real_output("TABLE_WALD:FINC");
  ASSERT_EQ(dendf.size(), 4u);
  ASSERT_EQ(finc_df.size(), 4u);
  for (std::size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(dendf[t], static_cast<double>(N) - 4.0);
    EXPECT_NEAR(finc_df[t], finc[t], 1e-9 * finc[t]);
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// Bad GLM data through the C interface: each case stops the fit with its
// message per record and the count, or (a binomial total of zero, which
// carries no trials) is left out with a warning that names the cause. Bad
// quadrature set-ups stop the fit with their messages.
TEST(GlmmQuadrature, BadDataAreReportedClearly) {
  const std::vector<double> x{-1.0, -0.5, 0.0, 0.5, 1.0, 0.2, -0.3, 0.8};
  const std::vector<double> g{1, 1, 1, 1, 2, 2, 2, 2};
  struct Bad {
    std::string name, family;
    bool quadrature;
    std::vector<double> y, n;
    int status;  // -3 warnings only, 4 an error stopped the fit
    std::vector<std::string> messages;
  };
  const std::string poisson = R"J("poisson()")J", binomial = R"J("binomial(total = n)")J";
  const std::vector<double> ones(8, 1.0);
  const std::vector<Bad> cases{
      {"negative count", poisson, false, {1, 3, -2, 0, 4, 1, 2, 2}, ones, 4,
       {"invalid Poisson data value -2 in record 3", "1 invalid data values for GLMM",
        "NB. Express binomial data as proportions."}},
      {"negative count, quadrature", poisson, true, {1, 3, -2, 0, 4, 1, 2, 2}, ones, 4,
       {"invalid Poisson count -2 in record 3",
        "1 invalid data values for GLMM (NB: Express binomial data as proportions)"}},
      {"negative proportion", binomial, false, {0.5, -0.25, 0.5, 0.5, 1, 0, 0.5, 0.25}, {2, 4, 2, 2, 3, 1, 2, 4}, 4,
       {"invalid Binomial/multinomial proportion -0.25/4 in record 2", "1 invalid data values for GLMM"}},
      {"count above its total", binomial, false, {1, 2, 3, 1, 1, 0, 1, 1}, {2, 4, 2, 2, 3, 1, 2, 4}, 4,
       {"invalid Binomial/multinomial proportion 3/2 in record 3", "1 invalid data values for GLMM"}},
      {"count above its total, quadrature", binomial, true, {1, 2, 3, 1, 1, 0, 1, 1}, {2, 4, 2, 2, 3, 1, 2, 4}, 4,
       {"invalid Binomial/Threshold proportion 3 in record 3",
        "1 invalid data values for GLMM (NB: Express binomial data as proportions)"}},
      {"negative total", binomial, false, {0.5, 0.25, 0.5, 0.5, 1, 0, 0.5, 0.25}, {2, 4, -2, 2, 3, 1, 2, 4}, 4,
       {"invalid Binomial/multinomial proportion 0.5/-2 in record 3", "1 invalid data values for GLMM"}},
      {"total of zero", binomial, false, {0.5, 0.25, 0.5, 0.5, 1, 0, 0.5, 0.25}, {2, 4, 0, 2, 3, 1, 2, 4}, -3,
       {"7 records retained of 8 read", "1 records with a binomial total of zero were dropped"}},
      {"total of zero, quadrature", binomial, true, {0.5, 0.25, 0.5, 0.5, 1, 0, 0.5, 0.25}, {2, 4, 0, 2, 3, 1, 2, 4},
       -3, {"7 records retained of 8 read", "1 records with a binomial total of zero were dropped"}},
  };
  {
    // Quadrature set-ups the fit cannot take: a first term without the one
    // column of a random intercept's factor, and data not sorted by group,
    // also where the declared levels would cover every run of records (one
    // random effect a run instead of a level gave a wrong fit).
    struct Refused {
      std::string name, terms;
      std::vector<double> groups;
      int levels;
      std::string message;
    };
    const std::string unsorted = "the records are not sorted by the quadrature grouping factor g: ";
    const std::vector<Refused> refused{
        {"first term of three columns", R"(["mu", "x", "b"])", g, 2,
         "unable to preform quadrature, b may not be correct for quadrature"},
        {"groups not sorted", R"(["mu", "x", "one"])", {1, 2, 1, 2, 1, 2, 1, 2}, 2,
         unsorted + "record 3 has level 1, whose records ended at record 1; sort the records by g"},
        {"groups not sorted, levels covering the runs", R"(["mu", "x", "one"])", {1, 1, 2, 2, 1, 1, 3, 3}, 6,
         unsorted + "record 5 has level 1, whose records ended at record 2; sort the records by g"},
    };
    const std::vector<double> b{1, 2, 3, 1, 2, 3, 1, 2}, y{1, 3, 2, 0, 4, 1, 2, 2};
    for (const Refused& r : refused) {
      SCOPED_TRACE(r.name);
      Api_fit fit({{"y", y}, {"x", x}, {"one", ones}, {"b", b, 3}, {"g", r.groups, r.levels}});
      fit.process(R"J({"response": "y", "family": "poisson()", "fixed": {"terms": )J" + r.terms +
                      R"(}, "options": {"quadgf": "g"}})",
                  test::fit_options(30, "glmm_quadrature"));
      const std::string m = fit.messages();
      EXPECT_EQ(fit.status, 4) << m;
      EXPECT_TRUE(has_line(m, r.message)) << m;
    }
  }
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    Api_fit fit({{"y", b.y}, {"x", x}, {"n", b.n}, {"one", ones}, {"g", g, 2}});
    fit.process(R"({"response": "y", "family": )" + b.family + R"(, "fixed": {"terms": ["mu", "x", "one"]})" +
                    (b.quadrature ? R"(, "options": {"quadgf": "g"}})" : "}"),
                test::fit_options(30, "glmm_quadrature"));
    const std::string m = fit.messages();
    EXPECT_EQ(fit.status, b.status) << m;
    for (const std::string& line : b.messages) EXPECT_TRUE(has_line(m, line)) << line << "\n" << m;
  }
}

}  // namespace
}  // namespace tarvex
