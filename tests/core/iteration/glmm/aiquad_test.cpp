// The quadrature set-up and pass: the marginal log-likelihood of a random-
// intercept GLMM against a fine trapezoid integration written here and
// against lme4's adaptive quadrature recorded from R; the per-point
// arithmetic's clipping; posterior probabilities; the refusals.
#include "glm_reference.hpp"
#include "portable_random.hpp"
#include "iteration/glmm/aiquad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "iteration/glmm/setup_quadrature_points.hpp"
#include "model_description/model_json_predicates.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

using test::Portable_random;

// Parallel vectors with one entry per record. Group labels count from 1 to groups, since they are
// used directly as indices into the 1-based arrays, and total is 1 for Poisson data.
struct Grouped_data {
  std::vector<double> y, x, total;
  std::vector<i64> group;
  int groups = 0;
};

// The same data as glm_fit_test.cpp's grouped_binomial and grouped_poisson.
Grouped_data grouped_binomial() {
  // The fixed seed makes the data reproducible, and the recorded lme4 deviance holds for exactly
  // these values. The order of the draws is part of that: one normal per group, then a uniform and
  // a binomial for each record. Reordering them would change the data and invalidate the
  // reference.
  Portable_random r{2024};
  Grouped_data d;
  d.groups = 15;
  for (int g = 1; g <= d.groups; ++g) {
    const double u = 0.8 * r.normal();
    for (int i = 0; i < 6; ++i) {
      const double x = 2.0 * r.uniform() - 1.0;
      // Totals run from 2 to 7. The six records of a group hit six consecutive remainders, so each
      // total occurs once per group: group 1 gets 3, 4, 5, 6, 7, 2.
      const int n = 2 + (g + i) % 6;
      // The response is stored as a count of successes, not as a proportion. That is what later
      // makes the pass switch its counts flag on.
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
    // Drawn once per group and shared by its records, which creates the within-group correlation.
    // The standard deviation 0.5 and the coefficients 1.0 and 0.5 are the same values at which the
    // likelihood is later evaluated.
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
  // A pass writes its results into the design and the record weights, so a job is good for one
  // pass and the tests build a new one for each. The members are filled by reference from the
  // set-up and must outlive the pass that reads them.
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
    // Sized for the data records alone, with prior weights of one. The appended group rows have no
    // place here, so a pass that also fills those rows needs a longer array, as in the last test.
    record_weights = Array1<double>::sized(n, 1.0);
    group = Array1<i64>::sized(n);
    for (i64 r = 1; r <= n; ++r) {
      const std::size_t i = static_cast<std::size_t>(r - 1);
      // Must be taken before the row's entries are added: it stores the number of entries so far,
      // so the row's first entry sits at row_start(r) + 1. With four entries stored per row, row 2
      // starts at 4 and its first entry is number 5.
      design.row_start(r) = design.nentries;
      // The response goes in first and the random intercept second. The posterior test reads these
      // two by position, at offsets 1 and 2 from the row start, so the order of these calls
      // matters.
      dmt_set_column(errh, design, d.y[i], 1, 0);
      dmt_set_column(errh, design, 1.0, 2, 0);
      dmt_set_column(errh, design, 1.0, 3, 0);
      dmt_set_column(errh, design, d.x[i], 4, 0);
      y(r) = d.y[i];
      total(r) = d.total[i];
      group(r) = d.group[i];
    }
    // Goes in as the number of data rows and comes back enlarged by the rows the set-up appends,
    // for example from 90 to 90 + 15 * 11 = 255 for the binomial data with ten points.
    records = n;
    // The first entry is the number of levels of the grouping term, the second the size of the
    // quadrature term. A random intercept has one variance parameter, so the second must be 1; the
    // refusal test passes 2 to provoke an error.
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
  // 24000 steps over an interval of length 24 give a spacing of 0.001, fine enough to treat the
  // result as the exact integral. The m + 1 nodes include both ends.
  const int m = 24000;
  const int count = points != nullptr ? static_cast<int>(weights->size()) : m + 1;
  for (int g = 1; g <= d.groups; ++g) {
    double integral = 0.0;
    for (int k = 0; k < count; ++k) {
      const double u = points != nullptr ? (*points)(1, k + 1) : -12.0 + 24.0 * k / m;
      // The trapezoid rule has to multiply by the normal density itself. The weights of a given
      // point rule already contain it, so adding it there would count it twice.
      double log_f = points != nullptr ? 0.0 : -0.5 * u * u - 0.5 * std::log(2.0 * M_PI);
      for (std::size_t i = 0; i < d.y.size(); ++i) {
        // Scans all records for each group instead of assuming that the groups are contiguous.
        // Slow but independent of the record order, which suits a reference calculation.
        if (d.group[i] != g) continue;
        const double eta = b0 + b1 * d.x[i] + sigma * u;
        if (distbn == family_binomial) {
          const double p = 1.0 / (1.0 + std::exp(-eta));
          // The binomial coefficient is left out here, and log y! in the Poisson branch. Neither
          // depends on the parameters or on u, so the omission shifts the deviance by a constant;
          // comparisons must use the same convention.
          log_f += d.y[i] * std::log(p) + (d.total[i] - d.y[i]) * std::log(1.0 - p);
        } else {
          log_f += d.y[i] * eta - std::exp(eta);
        }
      }
      // End nodes of the trapezoid count half. The points and weights of a given rule are 1-based,
      // hence k + 1 for an index that starts at zero.
      const double w = points != nullptr ? (*weights)(k + 1) : (k == 0 || k == m ? 0.5 : 1.0) * 24.0 / m;
      integral += w * std::exp(log_f);
    }
    // Groups are independent given the parameters, so the likelihood is a product of integrals and
    // their logarithms add. The product inside a group is summed as logarithms first and
    // exponentiated once per node.
    total += std::log(integral);
  }
  return -2.0 * total;
}


struct Pass_result {
  double loglik = 0.0;
  Array2<double> posterior;
};

Pass_result run_pass(Error_handler& errh, Quadrature_job& job, const Grouped_data& d, std::int64_t distbn,
                     double b0, double b1, double sigma, bool& counts, i64 pass = 1) {
  const i64 n = static_cast<i64>(d.y.size());
  // Indexed by design column, hence four entries: zeros for the response and the random-intercept
  // column, then the mean in column 3 and the slope in column 4. The random effect enters through
  // the quadrature points and not through this vector.
  Array1<double> sol = Array1<double>::from({0.0, 0.0, b0, b1});
  // Takes the standard deviation and not the variance, matching the sigma * u of the reference
  // integral.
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
  // The parameters must equal those at which the lme4 value was recorded, since that value is a
  // deviance at a fixed point and not at a fitted optimum.
  struct Case {
    std::string name;
    Grouped_data d;
    std::int64_t distbn;
    double b0, b1, sigma, lme4;
  };
  for (const Case& c : {Case{"binomial logit", grouped_binomial(), family_binomial, 0.3, 0.8, 0.8, 121.346330629699},
                        Case{"poisson log", grouped_poisson(), family_poisson, 1.0, 0.5, 0.5, 131.893314112335}}) {
    SCOPED_TRACE(c.name);
    // Log-likelihood kernel with each mean equal to its observation. Adding twice this sum to the
    // integral moves it to the saturated-model origin that the recorded value uses.
    double saturated = 0.0;
    for (std::size_t i = 0; i < c.d.y.size(); ++i) {
      const double y = c.d.y[i], n = c.d.total[i];
      saturated += c.distbn == family_binomial ? test::glm_xlogx(y, n) + test::glm_xlogx(n - y, n) : test::glm_xlogx(y, 1.0) - y;
    }
    const double exact = marginal_deviance(c.d, c.distbn, c.b0, c.b1, c.sigma);
    // Establishes the local integration as a trustworthy yardstick before it is used on the
    // quadrature. If this line fails, the data or the integration are at fault, not the pass.
    EXPECT_NEAR(exact + 2.0 * saturated, c.lme4, 1e-6);
    double previous_error = 0.0;
    // The order is essential: the error at 10 points is stored and then read at 20 points. The
    // initial zero of previous_error is not used in a comparison.
    for (i64 h : {10, 20}) {
      SCOPED_TRACE(h);
      Error_handler errh;
      Quadrature_job job(errh, c.d, h);
      ASSERT_FALSE(errh.terminate);
      // Starts as false and is set by the pass, which recognises counts from the data. It must
      // come back true for the binomial data and stay false for Poisson.
      bool counts = false;
      const Pass_result r = run_pass(errh, job, c.d, c.distbn, c.b0, c.b1, c.sigma, counts);
      ASSERT_FALSE(errh.terminate);
      EXPECT_EQ(counts, c.distbn == family_binomial);
      // The pass evaluates the h-point product rule exactly; the rule is not
      // adaptive, so it approaches the integral as h grows.
      const double rule = marginal_deviance(c.d, c.distbn, c.b0, c.b1, c.sigma, &job.points, &job.weights);
      // Both sides are on the scale of minus twice the log-likelihood, despite the name loglik.
      // Sharing points and weights removes the integration error from this comparison, so the
      // tolerance can be tight, while the checks against the exact integral below have to be
      // loose.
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


// The per-point arithmetic: clipped linear predictors and the two forms of
// binomial data.
TEST(Aiquad, PointArithmetic) {
  Error_handler errh;
  Quad_point_value v;
  {
    SCOPED_TRACE("a Poisson log record at eta 20 is evaluated at 15");
    // The record's own linear predictor of 1 plus a shift of 19 gives 20. The cut applies to the
    // sum and not to the two parts.
    l_dist_quad(errh, {.distbn = family_poisson, .link = link_log, .y = 3, .total = 1, .counts = false, .eta0 = 1.0},
                19.0, v);
    const double mu = std::exp(15.0);
    // The Poisson factor is measured from the unshifted predictor: 3 * (15 - 1) - mu. The part
    // left out, 3 * 1, is returned as the reference, and both together give the usual y * eta -
    // mu. The tolerance scales with mu, about 3.27 million, which dominates the value.
    EXPECT_NEAR(v.log_factor, 3.0 * (15.0 - 1.0) - mu, 1e-9 * mu);
    EXPECT_NEAR(v.log_reference, 3.0, 1e-15);
    EXPECT_NEAR(v.z, 15.0 + (3.0 - mu) / mu, 1e-12);
    EXPECT_NEAR(v.w, mu, 1e-9 * mu);
  }
  {
    SCOPED_TRACE("binomial counts and proportions give the same factor");
    Quad_point_value counts, proportions;
    // Three successes out of five as a count must equal a proportion of 0.6 with total 5. The
    // predictor is 0.2 + 0.3 = 0.5, so mu is about 0.622.
    l_dist_quad(errh, {.distbn = family_binomial, .link = link_logit, .y = 3, .total = 5, .counts = true, .eta0 = 0.2},
                0.3, counts);
    l_dist_quad(errh,
                {.distbn = family_binomial, .link = link_logit, .y = 0.6, .total = 5, .counts = false, .eta0 = 0.2},
                0.3, proportions);
    const double mu = 1.0 / (1.0 + std::exp(-0.5));
    EXPECT_NEAR(counts.log_factor, 3.0 * std::log(mu) + 2.0 * std::log(1.0 - mu), 1e-12);
    EXPECT_NEAR(proportions.log_factor, counts.log_factor, 1e-12);
    // Even for counts the residual is taken on the proportion scale, 3 / 5 - mu, while the total
    // of 5 appears in the next expectation as a multiplier.
    EXPECT_NEAR(counts.z, 0.5 + (0.6 - mu) / (mu * (1.0 - mu)), 1e-12);
    EXPECT_NEAR(counts.w, 5.0 * mu * (1.0 - mu), 1e-12);
  }
  {
    SCOPED_TRACE("a probit record below -5 takes the bound as its observation");
    // -6 plus -1 gives -7, which is cut to -5, and the observation 0.5 is replaced by 1e-4. With
    // no residual left the expected value below is the limit -5 itself, and the factor is the
    // total of 2 times the kernel at the bound.
    l_dist_quad(errh, {.distbn = family_binomial, .link = link_probit, .y = 0.5, .total = 2, .counts = false,
                       .eta0 = -6.0},
                -1.0, v);
    EXPECT_NEAR(v.log_factor, 2.0 * (1e-4 * std::log(1e-4) + 0.9999 * std::log(0.9999)), 1e-12);
    EXPECT_NEAR(v.z, -5.0, 1e-12);
  }
  EXPECT_FALSE(errh.terminate);
  struct Refused {
    std::int64_t distbn;
    std::string message;
    std::int64_t etype;
  };
  // The refusals fall into two classes that callers can tell apart: gamma and negative binomial
  // raise an ordinary error, normal and multinomial an internal one. The texts are compared
  // literally.
  for (const Refused& r : {Refused{family_gamma, "Gamma Quadrature not enabled", etype_error},
                           Refused{family_negative_binomial, "Negative Quadrature not enabled", etype_error},
                           Refused{family_gaussian, "LogNormal Quadrature not enabled", etype_internal},
                           Refused{family_multinomial, "Threshold Quadrature not enabled", etype_internal}}) {
    SCOPED_TRACE(r.message);
    Error_handler e;
    l_dist_quad(e, {.distbn = r.distbn, .link = link_log, .y = 1, .total = 1, .counts = false, .eta0 = 0.0}, 0.0, v);
    EXPECT_TRUE(e.terminate);
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.message(1).message, r.message);
    EXPECT_EQ(e.message(1).etype, r.etype);
  }
}

// Posterior probabilities (kept from pass 556 on) sum to one in every group,
// also for a group of one record; the records' rows take the posterior-weighted
// working variate and weight.
TEST(Aiquad, PosteriorProbabilitiesAndRewrittenRows) {
  Grouped_data d = grouped_poisson();
  // Group 1 keeps one record: the others move to group 2.
  for (std::size_t i = 1; i < 5; ++i) d.group[i] = 2;
  // After the regrouping, group 1 has one record and group 2 has nine. The job copies the labels,
  // so the change above has to come before the job is built.
  Error_handler errh;
  Quadrature_job job(errh, d, 10);
  ASSERT_FALSE(errh.terminate);
  bool counts = false;
  // Pass number 556 makes the pass keep the posterior probabilities; run_pass defaults to 1.
  const Pass_result r = run_pass(errh, job, d, family_poisson, 1.0, 0.5, 0.5, counts, 556);
  ASSERT_FALSE(errh.terminate) << errh.message(1).message;
  ASSERT_TRUE(r.posterior.allocated());
  for (i64 g = 1; g <= d.groups; ++g) {
    double sum = 0.0;
    for (i64 k = 1; k <= 10; ++k) sum += r.posterior(k, g);
    EXPECT_NEAR(sum, 1.0, 1e-12) << g;
  }
  // The single record of group 1: its posterior is prop. to w_k f(y | eta_k).
  const double eta0 = 1.0 + 0.5 * d.x[0];
  std::vector<double> p(10);
  double total = 0.0;
  for (i64 k = 1; k <= 10; ++k) {
    const double eta = eta0 + 0.5 * job.points(1, k);
    // The factor for y! is left out. It is the same at all ten points, so it cancels when the
    // values are divided by their total.
    p[static_cast<std::size_t>(k - 1)] = job.weights(k) * std::exp(d.y[0] * eta - std::exp(eta));
    total += p[static_cast<std::size_t>(k - 1)];
  }
  // Posterior sums over the points: the Poisson working weight mu, then that weight times the
  // working variate, then that weight times the point coordinate. Dividing the last two by the
  // first gives weighted means.
  double H = 0.0, Hz = 0.0, Hc = 0.0;
  for (i64 k = 1; k <= 10; ++k) {
    const double pk = p[static_cast<std::size_t>(k - 1)] / total;
    EXPECT_NEAR(r.posterior(k, 1), pk, 1e-12);
    const double eta = eta0 + 0.5 * job.points(1, k), mu = std::exp(eta);
    H += pk * mu;
    Hz += pk * mu * (eta + (d.y[0] - mu) / mu);
    Hc += pk * mu * job.points(1, k);
  }
  const Design_mtx& dm = job.design;
  // The prior weight of one has been replaced by the posterior mean of mu. The response entry now
  // holds the mean working variate, and the random-intercept entry, initially 1, holds the mean
  // point coordinate.
  EXPECT_NEAR(job.record_weights(1), H, 1e-12 * H);
  EXPECT_NEAR(dm.values(dm.row_start(1) + 1), Hz / H, 1e-12);
  EXPECT_NEAR(dm.values(dm.row_start(1) + 2), Hc / H, 1e-12);
}

TEST(Aiquad, RefusedSetUpsAndData) {
  const Grouped_data d = grouped_binomial();
  {
    SCOPED_TRACE("a bivariate analysis or a quadrature term of the wrong size");
    // The first pair has two traits, the second a quadrature term of two parameters. Either fault
    // alone produces both messages, in the same order.
    for (auto [traits, parameters] : {std::pair<i64, i64>{2, 1}, std::pair<i64, i64>{1, 2}}) {
      Error_handler errh;
      Design_mtx design;
      dmt_setup(errh, design, 3);
      Array2<double> points, coefficients;
      Array1<double> weights;
      i64 records = 3;
      const Array1<i64> counts = Array1<i64>::from({4, parameters});
      const Array1<std::string> names = Array1<std::string>::from({"g", "us(g)"});
      setup_quadrature_points(errh, {.grouping_term = 1, .n = 1, .s = 10, .n_traits = traits, .quadrature_term = 2,
                                     .term_counts = counts, .term_names = names, .design = design, .points = points,
                                     .n_records = records, .coefficients = coefficients, .weights = weights, .h = 10});
      EXPECT_TRUE(errh.terminate);
      ASSERT_EQ(errh.count, 2);
      EXPECT_EQ(errh.message(1).message, "unable to preform quadrature, us(g) may not be correct for quadrature");
      EXPECT_EQ(errh.message(2).message, "multivariate not permitted with quadrature");
      // A refused set-up must not announce rows that were never appended. The output arrays are
      // nevertheless allocated, so code that inspects them after the error finds arrays to look
      // at.
      EXPECT_EQ(records, 3);
      EXPECT_TRUE(points.allocated() && weights.allocated() && coefficients.allocated());
    }
  }
  {
    SCOPED_TRACE("the set-up appends s + 1 rows per level");
    Error_handler errh;
    Quadrature_job job(errh, d, 10);
    ASSERT_FALSE(errh.terminate);
    // For the binomial data this is 90 + 15 * 11 = 255 rows.
    EXPECT_EQ(job.records, static_cast<i64>(d.y.size()) + d.groups * 11);
    EXPECT_EQ(job.weights.size(), 10);
  }
  {
    SCOPED_TRACE("more groups than levels");
    Error_handler errh;
    Quadrature_job job(errh, d, 10);
    Grouped_data fewer = d;
    // The job still labels records up to group 15, while the pass is told there are 14, so the
    // last group's label is out of range. The last message is examined because others, such as the
    // note about counts, may come before it.
    fewer.groups = 14;
    bool counts = true;
    run_pass(errh, job, fewer, family_binomial, 0.3, 0.8, 0.8, counts);
    EXPECT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(errh.count).message, "Quadrature grouping factor invalid");
  }
  {
    SCOPED_TRACE("a count above its total");
    Error_handler errh;
    Quadrature_job job(errh, d, 10);
    // Changes the job's copy, which is what the pass reads; the original data stay intact for
    // other blocks.
    job.y(4) = job.total(4) + 1.0;
    bool counts = false;
    run_pass(errh, job, d, family_binomial, 0.3, 0.8, 0.8, counts);
    EXPECT_TRUE(errh.terminate);
    std::vector<std::string> m;
    for (i64 i = 1; i <= errh.count; ++i) m.push_back(errh.message(i).message);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "assuming binomial data expressed as counts");
    // The wording is checked at both ends, leaving the printed value in the middle open because
    // its number format is not the point here.
    EXPECT_TRUE(m[1].starts_with("invalid Binomial/Threshold proportion ")) << m[1];
    EXPECT_TRUE(m[1].ends_with(" in record 4")) << m[1];
    EXPECT_EQ(m[2], "1 invalid data values for GLMM (NB: Express binomial data as proportions)");
  }
}

// The records' condensed rows and the groups' appended rows together give
// the equations of the data expanded to one row per record and point,
// weighted by the posterior probabilities: every cross-product of the
// response and the design columns matches the expanded sum written here.
TEST(Aiquad, GroupRowsCarryTheSecondMoments) {
  const Grouped_data d = grouped_poisson();
  Error_handler errh;
  Quadrature_job job(errh, d, 10);
  ASSERT_FALSE(errh.terminate);
  const i64 n = static_cast<i64>(d.y.size());
  const double b0 = 1.0, b1 = 0.5, sigma = 0.5;
  Array1<double> sol = Array1<double>::from({0.0, 0.0, b0, b1});
  Array1<double> L = Array1<double>::from({sigma});
  // Covers the appended rows too: 100 records plus 20 * 11 group rows make 320. Starting from zero
  // means that a row the pass does not weight drops out of the sums below.
  Array1<double> weights = Array1<double>::sized(job.records, 0.0);
  Array2<double> posterior;
  double loglik = 0.0;
  bool counts = false;
  // Called directly instead of through run_pass, which supplies neither the coefficients nor the
  // first group row. That row is n + 1 = 101, right after the data records.
  aiquad(errh, {.pass = 556, .design = job.design, .n_records = n, .sol = sol, .NEQ = 4, .weights = weights,
                .distbn = family_poisson, .link = link_log, .counts = counts, .y = job.y, .total = job.total,
                .group = job.group, .n_groups = d.groups, .n = 1, .L = L, .points = job.points,
                .point_weights = job.weights, .loglik = loglik, .posterior = &posterior,
                .coefficients = &job.coefficients, .group_rows_start = n + 1});
  ASSERT_FALSE(errh.terminate) << errh.message(1).message;
  // Cross-products of (response, column 2, column 3, column 4) over the rows.
  double rows[4][4] = {}, expanded[4][4] = {};
  const Design_mtx& dm = job.design;
  for (i64 r = 1; r <= job.records; ++r) {
    // Turns a sparse row into a dense one, with absent columns as zero. Column numbers count from
    // 1 and column 1 is the response, hence the shift by one.
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    // A row ends where the next one starts; the last row has no successor and ends at the total
    // number of entries.
    const i64 last = r < job.records ? dm.row_start(r + 1) : dm.nentries;
    for (i64 e = dm.row_start(r) + 1; e <= last; ++e) v[dm.columns(e) - 1] = dm.values(e);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) rows[i][j] += weights(r) * v[i] * v[j];
  }
  for (i64 r = 1; r <= n; ++r) {
    const std::size_t i0 = static_cast<std::size_t>(r - 1);
    for (i64 k = 1; k <= 10; ++k) {
      const double z = job.points(1, k), eta = b0 + b1 * d.x[i0] + sigma * z, mu = std::exp(eta);
      // One expanded row for a record at a point: working variate, point coordinate, intercept and
      // covariate. A condensed record row holds just the posterior means of the first two, so its
      // squares miss the spread over the points. The group rows have to supply that missing part,
      // for instance the variance of the coordinate in element (1, 1).
      const double u[4] = {eta + (d.y[i0] - mu) / mu, z, 1.0, d.x[i0]};
      // The row's weight is the posterior probability of the point in the record's group times the
      // Poisson working weight mu. The probability belongs to the group, so all records of a group
      // share it.
      const double pw = posterior(k, static_cast<i64>(d.group[i0])) * mu;
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) expanded[i][j] += pw * u[i] * u[j];
    }
  }
  // All sixteen products are compared, including those with the response, so the right-hand side
  // is covered as well as the coefficient matrix. The added 1.0 keeps the bound usable for
  // products near zero.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_NEAR(rows[i][j], expanded[i][j], 1e-9 * (1.0 + std::fabs(expanded[i][j]))) << i << " " << j;
}

}  // namespace
}  // namespace tarvex
