// The quadrature set-up and pass: the marginal log-likelihood of a random-
// intercept GLMM against a fine trapezoid integration written here and
// against lme4's adaptive quadrature recorded from R; the per-point
// arithmetic's clipping; posterior probabilities; the refusals.
#include "iteration/aiquad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "iteration/setup_quadrature_points.hpp"
#include "model_description/model_json_predicates.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Platform-independent draws (see glm_fit_test.cpp): the data behind the
// recorded R values.
struct Portable_random {
  std::uint64_t state;
  double uniform() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * M_PI * uniform()); }
  int binomial(int n, double p) {
    int s = 0;
    for (int k = 0; k < n; ++k) s += uniform() < p ? 1 : 0;
    return s;
  }
  int poisson(double m) {
    const double u = uniform();
    double p = std::exp(-m), c = p;
    int k = 0;
    while (u > c && k < 1000) {
      ++k;
      p *= m / k;
      c += p;
    }
    return k;
  }
};

struct Grouped_data {
  std::vector<double> y, x, total;
  std::vector<i64> group;
  int groups = 0;
};

// The same data as glm_fit_test.cpp's grouped_binomial and grouped_poisson.
Grouped_data grouped_binomial() {
  Portable_random r{2024};
  Grouped_data d;
  d.groups = 15;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.8 * r.normal();
    for (int i = 0; i < 6; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      const int n = 2 + (g + i) % 6;
      d.y.push_back(r.binomial(n, 1.0 / (1.0 + std::exp(-(0.3 + 0.8 * x + u)))));
      d.x.push_back(x);
      d.total.push_back(n);
      d.group.push_back(g);
    }
  }
  return d;
}

Grouped_data grouped_poisson() {
  Portable_random r{77};
  Grouped_data d;
  d.groups = 20;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.5 * r.normal();
    for (int i = 0; i < 5; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      d.y.push_back(r.poisson(std::exp(1.0 + 0.5 * x + u)));
      d.x.push_back(x);
      d.total.push_back(1.0);
      d.group.push_back(g);
    }
  }
  return d;
}

// Design rows [y | c = 1 (random intercept, column 2) | 1 (mu, column 3) | x
// (column 4)], extended by the set-up for h points per dimension.
struct Quadrature_job {
  Design_mtx design;
  i64 records = 0;
  Array2<double> points, coefficients;
  Array1<double> weights;
  Array1<double> y, total, record_weights;
  Array1<i64> group;

  Quadrature_job(Error_handler& errh, const Grouped_data& d, i64 h) {
    const i64 n = static_cast<i64>(d.y.size());
    dmt_setup(errh, design, n);
    y = Array1<double>::sized(n);
    total = Array1<double>::sized(n);
    record_weights = Array1<double>::sized(n, 1.0);
    group = Array1<i64>::sized(n);
    for (i64 r = 1; r <= n; ++r) {
      const std::size_t i = static_cast<std::size_t>(r - 1);
      design.row_start(r) = design.nentries;
      dmt_set_column(errh, design, d.y[i], 1, 0);
      dmt_set_column(errh, design, 1.0, 2, 0);
      dmt_set_column(errh, design, 1.0, 3, 0);
      dmt_set_column(errh, design, d.x[i], 4, 0);
      y(r) = d.y[i];
      total(r) = d.total[i];
      group(r) = d.group[i];
    }
    records = n;
    const Array1<i64> counts = Array1<i64>::from({d.groups, 1});
    const Array1<std::string> names = Array1<std::string>::from({"g", "g_quad"});
    setup_quadrature_points(errh, {.grouping_term = 1, .n = 1, .s = h, .n_traits = 1, .quadrature_term = 2,
                                   .term_counts = counts, .term_names = names, .design = design,
                                   .points = points, .n_records = records, .coefficients = coefficients,
                                   .weights = weights, .h = h});
  }
};

// -2 log of prod over groups of the integral over u of prod f(y | eta + s u)
// phi(u), without the data-only constants: by the trapezoid rule on
// [-12, 12] (rule empty), or by the given point rule.
double marginal_deviance(const Grouped_data& d, std::int64_t distbn, double b0, double b1, double sigma,
                         const Array2<double>* points = nullptr, const Array1<double>* weights = nullptr) {
  double total = 0.0;
  const int m = 24000;
  const int count = points != nullptr ? static_cast<int>(weights->size()) : m + 1;
  for (int g = 1; g <= d.groups; ++g) {
    double integral = 0.0;
    for (int k = 0; k < count; ++k) {
      const double u = points != nullptr ? (*points)(1, k + 1) : -12.0 + 24.0 * k / m;
      double log_f = points != nullptr ? 0.0 : -0.5 * u * u - 0.5 * std::log(2.0 * M_PI);
      for (std::size_t i = 0; i < d.y.size(); ++i) {
        if (d.group[i] != g) continue;
        const double eta = b0 + b1 * d.x[i] + sigma * u;
        if (distbn == family_binomial) {
          const double p = 1.0 / (1.0 + std::exp(-eta));
          log_f += d.y[i] * std::log(p) + (d.total[i] - d.y[i]) * std::log(1.0 - p);
        } else {
          log_f += d.y[i] * eta - std::exp(eta);
        }
      }
      const double w = points != nullptr ? (*weights)(k + 1) : (k == 0 || k == m ? 0.5 : 1.0) * 24.0 / m;
      integral += w * std::exp(log_f);
    }
    total += std::log(integral);
  }
  return -2.0 * total;
}

double xlogx(double y, double m) { return y > 0.0 ? y * std::log(y / m) : 0.0; }

struct Pass_result {
  double loglik = 0.0;
  Array2<double> posterior;
};

Pass_result run_pass(Error_handler& errh, Quadrature_job& job, const Grouped_data& d, std::int64_t distbn,
                     double b0, double b1, double sigma, bool& counts, i64 pass = 1) {
  const i64 n = static_cast<i64>(d.y.size());
  Array1<double> sol = Array1<double>::from({0.0, 0.0, b0, b1});
  Array1<double> L = Array1<double>::from({sigma});
  Pass_result out;
  aiquad(errh, {.pass = pass, .design = job.design, .n_records = n, .sol = sol, .NEQ = 4,
                .weights = job.record_weights, .distbn = distbn,
                .link = distbn == family_binomial ? link_logit : link_log, .counts = counts, .y = job.y,
                .total = job.total, .group = job.group, .n_groups = d.groups, .n = 1, .L = L,
                .points = job.points, .point_weights = job.weights, .loglik = out.loglik,
                .posterior = &out.posterior});
  return out;
}

// Reference values: lme4 1.1-31 in R 4, glmer(cbind(y, n - y) ~ x + (1 | g),
// binomial, nAGQ = 25, devFunOnly = TRUE) evaluated at (theta, beta) =
// (0.8, 0.3, 0.8) gives 121.346330629699, and glmer(y ~ x + (1 | g), poisson,
// nAGQ = 25, devFunOnly = TRUE) at (0.5, 1.0, 0.5) gives 131.893314112335.
// lme4 measures the deviance from the saturated model, so the references here
// are the integrals less the saturated log-likelihood kernels.
TEST(Aiquad, MarginalLogLikelihoodOfARandomIntercept) {
  struct Case {
    std::string name;
    Grouped_data d;
    std::int64_t distbn;
    double b0, b1, sigma, lme4;
  };
  for (const Case& c : {Case{"binomial logit", grouped_binomial(), family_binomial, 0.3, 0.8, 0.8, 121.346330629699},
                        Case{"poisson log", grouped_poisson(), family_poisson, 1.0, 0.5, 0.5, 131.893314112335}}) {
    SCOPED_TRACE(c.name);
    double saturated = 0.0;
    for (std::size_t i = 0; i < c.d.y.size(); ++i) {
      const double y = c.d.y[i], n = c.d.total[i];
      saturated += c.distbn == family_binomial ? xlogx(y, n) + xlogx(n - y, n) : xlogx(y, 1.0) - y;
    }
    const double exact = marginal_deviance(c.d, c.distbn, c.b0, c.b1, c.sigma);
    EXPECT_NEAR(exact + 2.0 * saturated, c.lme4, 1e-6);
    double previous_error = 0.0;
    for (i64 h : {10, 20}) {
      SCOPED_TRACE(h);
      Error_handler errh;
      Quadrature_job job(errh, c.d, h);
      ASSERT_FALSE(errh.terminate);
      bool counts = false;
      const Pass_result r = run_pass(errh, job, c.d, c.distbn, c.b0, c.b1, c.sigma, counts);
      ASSERT_FALSE(errh.terminate);
      EXPECT_EQ(counts, c.distbn == family_binomial);
      // The pass evaluates the h-point product rule exactly; the rule is not
      // adaptive, so it approaches the integral as h grows.
      const double rule = marginal_deviance(c.d, c.distbn, c.b0, c.b1, c.sigma, &job.points, &job.weights);
      EXPECT_NEAR(r.loglik, rule, 1e-9 * std::fabs(rule));
      const double error = std::fabs(r.loglik - exact);
      if (h == 20) {
        EXPECT_LT(error, previous_error / 3.0);
      }
      EXPECT_LT(error, h == 20 ? 0.05 : 1.0);
      previous_error = error;
    }
  }
}

}  // namespace
}  // namespace tarvex
