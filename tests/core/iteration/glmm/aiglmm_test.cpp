// The GLM pass per record: working variates against their closed form, the
// first-pass checks of the observations with their messages, the end-of-pass
// bounds warning, abort and deviance output; and a fixed-effects
// iteratively reweighted least squares loop, written here, that uses the
// pass per record and reaches the maximum-likelihood estimates found by
// Newton's method on the log-likelihood (finite-difference derivatives).
#include "iteration/glmm/aiglmm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "constants.hpp"
#include "core/iteration/glmm/glm_test_support.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "iteration/glmm/initql.hpp"
#include "model_description/model_json_predicates.hpp"

namespace tarvex {
namespace {

using glm_test::messages;

// Inputs and outputs of one aiglmm_record call, so that a test names only the fields that differ
// from neutral defaults. The object outlives a call, and counts and restart keep what the last
// call left in them, so the same record can be run again.
struct Record {
  std::int64_t distbn, link;
  double eta, y;
  double offset = 0.0;
  double total = 1.0;
  double c = 1.0;
  double shape = 1.0;
  std::int64_t record = 1;
  bool first_pass = false;
  // Both input and output: a first pass that meets a count switches this on, and the next run of
  // the same record then reads y as a count.
  bool counts = false;
  // out
  double z = -999, mu = 0, dmu = 0, w = 0;
  bool restart = false;

  // The pass belongs to the caller, so half_deviance, the invalid count and the bounds statistics
  // add up over every record run with it. The weight array is new for each call, and its single
  // element is copied out to w.
  void run(Error_handler& errh, Aiglmm_pass& pass) {
    Array2<double> wt = Array2<double>::sized(1, 1);
    aiglmm_record(errh, pass,
                  {.distbn = distbn, .link = link, .eta = eta, .offset = offset, .y = y, .total = total, .c = c,
                   .shape = shape, .poisson_floor = 0.1, .record = record, .first_pass = first_pass,
                   .counts = counts, .wt = wt, .z = z, .mu = mu, .dmu = dmu, .restart = restart});
    w = wt(1, 1);
  }
};

// Each expected value is z = eta + (y - mu) / (dmu/deta) - offset, written out by hand for the
// link. eta already contains the offset, which is why it is taken off at the end.
TEST(Aiglmm, WorkingVariates) {
  struct Case {
    const char* name;
    std::int64_t distbn, link;
    double eta, y, offset;
    std::function<double()> z;
  };
  // Traced for the gamma inverse row: eta 0.5 gives mu = 1/0.5 = 2 and dmu/deta = -1/0.5^2 = -4,
  // so z = 0.5 + (3 - 2)/-4 = 0.25. With the identity link eta cancels, 0.9 + (2.5 - 0.9) - 0.5 =
  // 2, so only y and the offset matter.
  const Case cases[] = {
      {"normal identity is y minus the offset", family_gaussian, link_identity, 0.9, 2.5, 0.5, [] { return 2.0; }},
      {"logit", family_binomial, link_logit, 0.4, 0.75, 0.25,
       [] {
         const double m = 1 / (1 + std::exp(-0.4));
         return 0.4 + (0.75 - m) / (m * (1 - m)) - 0.25;
       }},
      {"poisson log", family_poisson, link_log, 1.2, 5.0, 0.7,
       [] { return 1.2 + (5.0 - std::exp(1.2)) / std::exp(1.2) - 0.7; }},
      {"gamma inverse", family_gamma, link_inverse, 0.5, 3.0, 0.0,
       [] { return 0.5 + (3.0 - 2.0) / -4.0; }},
      // The clipped probit record works at the bound: z = -5 - offset.
      {"probit below the range", family_binomial, link_probit, -7.0, 0.3, 0.5, [] { return -5.5; }},
      {"missing response", family_poisson, link_log, 1.0, r_missing, 0.5, [] { return 0.0; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Error_handler errh;
    Aiglmm_pass pass;
    // total stays 1 and counts false, so the binomial responses 0.75 and 0.3 are read as
    // proportions.
    Record r{.distbn = k.distbn, .link = k.link, .eta = k.eta, .y = k.y, .offset = k.offset};
    r.run(errh, pass);
    ASSERT_FALSE(errh.terminate);
    EXPECT_NEAR(r.z, k.z(), 1e-13);
    // A missing response must leave the deviance untouched as well as give z = 0.
    if (is_missing_value(k.y)) {
      EXPECT_EQ(pass.half_deviance, 0.0);
    }
  }
}

// The floor is the first argument divided by the second, 2.5 / 5 = 0.5; a second argument of 0
// returns the first unchanged instead of dividing by zero.
TEST(Aiglmm, PoissonFloor) {
  EXPECT_EQ(aiglmm_poisson_floor(2.5, 5), 0.5);
  EXPECT_EQ(aiglmm_poisson_floor(2.5, 0), 2.5);
}

// The factor 20 is the total 10 times c = 2. It scales the weight and the deviance but not z,
// which depends only on the proportion 4/10 = 0.4 and the fitted mean.
TEST(Aiglmm, BinomialTotalsEnterTheWeight) {
  Error_handler errh;
  Aiglmm_pass pass;
  Record r{.distbn = family_binomial, .link = link_logit, .eta = 0.3, .y = 4, .total = 10, .c = 2, .counts = true};
  r.run(errh, pass);
  const double m = 1 / (1 + std::exp(-0.3));
  EXPECT_NEAR(r.w, 20 * m * (1 - m), 1e-13);
  EXPECT_NEAR(r.z, 0.3 + (0.4 - m) / (m * (1 - m)), 1e-13);
  EXPECT_NEAR(pass.half_deviance, 20 * (0.4 * std::log(0.4 / m) + 0.6 * std::log(0.6 / (1 - m))), 1e-13);
}

// On a first pass with counts off, a binomial y of 3 cannot be a proportion but fits within its
// total of 10, so it is taken as a count. Records already handled were read the other way, hence
// the request to restart the pass.
TEST(Aiglmm, CountsFoundOnTheFirstPassRestartIt) {
  Error_handler errh;
  Aiglmm_pass pass;
  Record r{.distbn = family_binomial, .link = link_logit, .eta = 0.0, .y = 3, .total = 10, .first_pass = true};
  r.run(errh, pass);
  EXPECT_TRUE(r.restart);
  EXPECT_TRUE(r.counts);
  const auto m = messages(errh);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].first, etype_note);
  EXPECT_EQ(m[0].second, "assuming binomial/multinomial data expressed as counts");
  // The restarted pass reads 3 of 10 as 0.3.
  aiglmm_start_pass(pass);
  // first_pass is still true here, but counts was left on by the first run, so the record is
  // accepted and the note is not repeated.
  r.run(errh, pass);
  EXPECT_FALSE(r.restart);
  // eta 0 gives a mean of 0.5 and a derivative of 0.25, so z = (0.3 - 0.5)/0.25 = -0.8.
  EXPECT_NEAR(r.z, (0.3 - 0.5) / 0.25, 1e-15);
  EXPECT_EQ(errh.count, 1);
}

// A bad observation only adds a warning and raises invalid_count; the fit is stopped later by
// aiglmm_finish. This lets one pass report each bad record before it ends with the total number.
TEST(Aiglmm, InvalidObservationsAreCountedAndStopTheFit) {
  struct Bad {
    const char* name;
    std::int64_t distbn, link;
    double y, total;
    bool counts;
    const char* message;
  };
  // The zero-total rows fix the order of the checks: 2 of 0 is reported as a bad proportion
  // because the count exceeds its total, while 0 of 0 gets past that test and is reported as a bad
  // total.
  const Bad cases[] = {
      {"negative proportion", family_binomial, link_logit, -0.5, 1, false,
       "invalid Binomial/multinomial proportion -0.5/1 in record 7"},
      {"count above its total", family_binomial, link_logit, 12, 10, true,
       "invalid Binomial/multinomial proportion 12/10 in record 7"},
      {"total of zero", family_binomial, link_logit, 0, 0, true, "invalid Binomial/multinomial total 0 in record 7"},
      {"proportion of a total of zero", family_binomial, link_logit, 0, 0, false,
       "invalid Binomial/multinomial total 0 in record 7"},
      {"count above a total of zero", family_binomial, link_logit, 2, 0, true,
       "invalid Binomial/multinomial proportion 2/0 in record 7"},
      {"negative count", family_poisson, link_log, -2, 1, false, "invalid Poisson data value -2 in record 7"},
      {"negative gamma value", family_gamma, link_inverse, -1.5, 1, false, "invalid Gamma data value -1.5 in record 7"},
      {"negative negative-binomial value", family_negative_binomial, link_log, -3, 1, false,
       "invalid Negative Binomial data value -3 in record 7"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    Error_handler errh;
    Aiglmm_pass pass;
    // eta 0.5 lies inside the range of each link used here, so the message can only come from y or
    // the total. Record 7 must reappear in the text.
    Record r{.distbn = b.distbn, .link = b.link, .eta = 0.5, .y = b.y, .total = b.total, .shape = 2, .record = 7,
             .first_pass = true, .counts = b.counts};
    r.run(errh, pass);
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(pass.invalid_count, 1);
    // The caller still accumulates this record before the pass ends, so z has to be finite even
    // where the total is 0.
    EXPECT_TRUE(std::isfinite(r.z)) << "working variate " << r.z;
    ASSERT_GE(errh.count, 1);
    EXPECT_EQ(errh.message(1).etype, etype_warning);
    EXPECT_EQ(errh.message(1).message, b.message);
    // Starting values chosen to show what aiglmm_finish writes: abort must be reset to false,
    // while the deviance must keep 123 because a pass with invalid data reports none.
    double deviance = 123.0;
    bool abort = true;
    aiglmm_finish(errh, pass, {.iteration = 1, .first_pass = true, .deviance = deviance, .abort = abort});
    EXPECT_TRUE(errh.terminate);
    EXPECT_FALSE(abort);
    EXPECT_EQ(deviance, 123.0);
    const auto m = messages(errh);
    // In order: the record's own warning, the error with the count, and its continuation line.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1].first, etype_error);
    EXPECT_EQ(m[1].second, "1 invalid data values for GLMM");
    EXPECT_EQ(m[2].first, etype_continuation);
    EXPECT_EQ(m[2].second, "NB. Express binomial data as proportions.");
  }
}

TEST(Aiglmm, BoundsWarningAbortAndDeviance) {
  // Two probit records below the range (eta -7 and -6) and a Poisson record above it.
  auto pass_with_clipping = [](Error_handler& errh, Aiglmm_pass& pass) {
    // Both values are below the probit bound of -5, so they are clipped and counted as low.
    for (double eta : {-7.0, -6.0}) {
      Record r{.distbn = family_binomial, .link = link_probit, .eta = eta, .y = 0.2};
      r.run(errh, pass);
    }
    // 16 is above the upper bound for the log link; the expected deviance below shows that the
    // record is worked at 15.
    Record p{.distbn = family_poisson, .link = link_log, .eta = 16.0, .y = 2.0};
    p.run(errh, pass);
  };
  {
    Error_handler errh;
    Aiglmm_pass pass;
    pass_with_clipping(errh, pass);
    double deviance = 0;
    bool abort = true;
    // At iteration 3 clipped records bring only a warning, and abort, set to true beforehand, is
    // cleared.
    aiglmm_finish(errh, pass, {.iteration = 3, .deviance = deviance, .abort = abort});
    EXPECT_FALSE(errh.terminate);
    EXPECT_FALSE(abort);
    const auto m = messages(errh);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].first, etype_warning);
    // The fields are the iteration (3), the number of records below the range (2) with their mean
    // eta (-7 - 6)/2 = -6.5, and the number above it (1) with its mean, 16. The means use eta as
    // given, before clipping.
    EXPECT_EQ(m[0].second, "GLM Bounds 3 2 -6.5 1 16");
    // The deviance output is minus the deviance: only the Poisson record adds.
    const double mu = std::exp(15.0);
    // The mean is about 3.3 million, so an absolute tolerance of 1e-6 is still a relative one near
    // 1e-13.
    EXPECT_NEAR(deviance, -2 * (mu - 2 + 2 * std::log(2 / mu)), 1e-6);
  }
  {
    Error_handler errh;
    Aiglmm_pass pass;
    pass_with_clipping(errh, pass);
    double deviance = 0;
    bool abort = false;
    // The same clipping at iteration 11 is no longer tolerated: one error replaces the warning,
    // and both terminate and abort are set.
    aiglmm_finish(errh, pass, {.iteration = 11, .deviance = deviance, .abort = abort});
    EXPECT_TRUE(errh.terminate);
    EXPECT_TRUE(abort);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).etype, etype_error);
    EXPECT_EQ(errh.message(1).message,
              "aborting GLM fit because predicted values are out of bounds, try a different reasonable link function");
  }
  {
    Error_handler errh;
    Aiglmm_pass pass;
    Record r{.distbn = family_poisson, .link = link_log, .eta = 0.0, .y = 3.0};
    r.run(errh, pass);
    double deviance = 0;
    bool abort = true;
    // No record is clipped, so the only message is the one a first pass gives about comparing LogL
    // values. With mu = 1 and y = 3 the deviance is 2(3 log 3 - 2), about 2.59, and it comes out
    // negated.
    aiglmm_finish(errh, pass, {.iteration = 1, .first_pass = true, .deviance = deviance, .abort = abort});
    EXPECT_FALSE(abort);
    EXPECT_NEAR(deviance, -2 * (1 - 3 + 3 * std::log(3.0)), 1e-14);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).etype, etype_warning);
    EXPECT_EQ(errh.message(1).message, "the LogL value is unsuitable for comparing GLM models");
  }
}

TEST(Aiglmm, CumulativeMultinomialRecordGivenAsCounts) {
  // 10 observations: 2 in category 1, 5 in category 2, 3 in category 3.
  Array1<double> values = Array1<double>::from({2.0, 5.0});
  // One row and column for each of the two thresholds; the third category has none, because its
  // probability is what the others leave.
  Array2<double> wt = Array2<double>::sized(2, 2);
  // Shared by both calls, since the deviance of one multinomial observation is complete only after
  // its last threshold.
  Aiglmm_pass pass;
  bool counts = true;
  const double eta[] = {-1.0, 0.8};
  double z[2] = {0, 0};
  // The thresholds are visited in ascending order and share values, which the pass rewrites from
  // counts to proportions in place.
  for (std::int64_t j = 1; j <= 2; ++j) {
    Error_handler errh;
    double mu = 0, dmu = 0;
    bool restart = false;
    aiglmm_record(errh, pass,
                  {.distbn = family_multinomial, .link = link_logit, .eta = eta[j - 1], .y = values(j), .total = 10,
                   .category = j, .nthr = 2, .category_values = &values, .counts = counts, .wt = wt,
                   .z = z[j - 1], .mu = mu, .dmu = dmu, .restart = restart});
    ASSERT_FALSE(errh.terminate);
  }
  // 2/10 and 5/10: each entry is divided by the total exactly once over the two calls. A second
  // division would leave 0.02 or 0.05.
  EXPECT_DOUBLE_EQ(values(1), 0.2);
  EXPECT_DOUBLE_EQ(values(2), 0.5);
  // F1 and F2 are cumulative probabilities, so the category probabilities are F1, F2 - F1 and 1 -
  // F2.
  const double F1 = 1 / (1 + std::exp(1.0));
  const double F2 = 1 / (1 + std::exp(-0.8));
  EXPECT_NEAR(z[0], -1.0 + (0.2 - F1) / (F1 * (1 - F1)), 1e-13);
  // The second working variate compares F2 with the cumulative proportion 0.2 + 0.5 = 0.7, not
  // with the category's own 0.5.
  EXPECT_NEAR(z[1], 0.8 + (0.7 - F2) / (F2 * (1 - F2)), 1e-13);
  const double dev = 0.2 * std::log(0.2 / F1) + 0.5 * std::log(0.5 / (F2 - F1)) + 0.3 * std::log(0.3 / (1 - F2));
  EXPECT_NEAR(pass.half_deviance, dev, 1e-13);

  // A missing response gives a working variate of 0 and adds nothing.
  Error_handler errh;
  // zm starts at 9 so that the expected 0 must have been written by the call.
  double zm = 9, mu = 0, dmu = 0;
  bool restart = false;
  aiglmm_record(errh, pass,
                {.distbn = family_multinomial, .link = link_logit, .eta = 0.1, .y = r_missing, .total = 10,
                 .category = 1, .nthr = 2, .category_values = &values, .counts = counts, .wt = wt, .z = zm,
                 .mu = mu, .dmu = dmu, .restart = restart});
  EXPECT_EQ(zm, 0.0);
  EXPECT_NEAR(pass.half_deviance, dev, 1e-13);
}

// ---- A fixed-effects GLM fit through the pass, against Newton's method ----

struct Glm_data {
  // The vectors below run in parallel, one entry per record. For the binomial family y holds
  // successes out of total, not proportions; for the other families total is 1.
  std::int64_t distbn, link;
  std::vector<std::vector<double>> x;  // rows with a leading 1
  std::vector<double> y, total, offset;
  double shape = 1.0;
};

// Solves the small dense system a b = r by Gaussian elimination with pivoting.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> r) {
  // Both arguments are copies, so elimination can overwrite them and the caller's matrix stays
  // intact. The matrix must be nonsingular, since each pivot is divided by.
  const std::size_t n = r.size();
  for (std::size_t k = 0; k < n; ++k) {
    // Taking the largest remaining entry of the column as pivot keeps the multipliers at most 1 in
    // size and avoids a zero pivot when another row can serve.
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (std::abs(a[i][k]) > std::abs(a[p][k])) p = i;
    }
    std::swap(a[k], a[p]);
    std::swap(r[k], r[p]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = a[i][k] / a[k][k];
      for (std::size_t j = k; j < n; ++j) a[i][j] -= f * a[k][j];
      r[i] -= f * r[k];
    }
  }
  std::vector<double> b(n);
  // Back substitution from the last unknown. The test decrements after comparing, so the unsigned
  // k runs n-1 down to 0 and the loop ends without using a wrapped index.
  for (std::size_t k = n; k-- > 0;) {
    double s = r[k];
    for (std::size_t j = k + 1; j < n; ++j) s -= a[k][j] * b[j];
    b[k] = s / a[k][k];
  }
  return b;
}

// b must have at least as many entries as a, whose length sets the loop.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// The section's starting linear predictor from the mean proportion or value.
double starting_value(const Glm_data& d) {
  // Mean of the per-record ratios, each record counting equally whatever its total; 2 of 12 enters
  // as 0.1667. With totals of 1 it is the plain mean of y.
  double mean = 0;
  for (std::size_t r = 0; r < d.y.size(); ++r) mean += d.y[r] / d.total[r] / static_cast<double>(d.y.size());
  double start = 0, dispersion = 1, shape = d.shape;
  // A local copy, because initql takes the link by reference; the check after the call confirms
  // that it left the requested link alone.
  std::int64_t link = d.link;
  bool counts = false;
  Error_handler errh;
  initql(errh, {.distbn = d.distbn, .link = link, .mean = mean, .start = start, .dispersion = dispersion,
                .shape = shape, .counts = counts});
  EXPECT_EQ(link, d.link);
  return start;
}

// Iteratively reweighted least squares: each pass gives z and w per record;
// beta solves X'WX beta = X'Wz. Returns beta and the deviance output of the
// last pass.
std::vector<double> irls(const Glm_data& d, double& deviance_output) {
  const std::size_t p = d.x[0].size();
  std::vector<double> beta(p, 0.0);
  // Declared outside the iterations so that counts found on the first pass stay in force; later
  // passes have first_pass off and rely on it.
  bool counts = false;
  // The first pass starts every record from the section's starting value.
  const double start = starting_value(d);
  for (int iteration = 1; iteration <= 50; ++iteration) {
    const bool first = iteration == 1;
    // A new pass for each iteration, so the deviance is that of the current estimates and not a
    // running sum over iterations.
    Aiglmm_pass pass;
    std::vector<std::vector<double>> xtwx(p, std::vector<double>(p, 0.0));
    std::vector<double> xtwz(p, 0.0);
    for (std::size_t r = 0; r < d.y.size(); ++r) {
      Error_handler errh;
      Array2<double> wt = Array2<double>::sized(1, 1);
      double z = 0, mu = 0, dmu = 0;
      bool restart = false;
      // The offset goes into eta here and is taken out of z by the pass, so the normal equations
      // below estimate beta alone. In the first pass all records share the starting value, because
      // beta = 0 would give a mean of 1/0 under the inverse link.
      const double eta = (first ? start : dot(d.x[r], beta)) + d.offset[r];
      aiglmm_record(errh, pass,
                    {.distbn = d.distbn, .link = d.link, .eta = eta, .offset = d.offset[r], .y = d.y[r],
                     .total = d.total[r], .shape = d.shape, .poisson_floor = 0.1,
                     .record = static_cast<std::int64_t>(r + 1), .first_pass = first, .counts = counts, .wt = wt,
                     .z = z, .mu = mu, .dmu = dmu, .restart = restart});
      EXPECT_FALSE(errh.terminate);
      // Happens for the binomial cases, whose first record has 2 successes. Everything summed so
      // far must be dropped, in the pass and in both normal-equation arrays, or earlier records
      // would count twice.
      if (restart) {  // the same pass again, reading counts
        aiglmm_start_pass(pass);
        for (auto& row : xtwx) std::fill(row.begin(), row.end(), 0.0);
        std::fill(xtwz.begin(), xtwz.end(), 0.0);
        // The largest unsigned value, which the loop's ++r wraps to 0, so the pass starts again at
        // the first record.
        r = static_cast<std::size_t>(-1);
        continue;
      }
      for (std::size_t i = 0; i < p; ++i) {
        xtwz[i] += d.x[r][i] * wt(1, 1) * z;
        for (std::size_t j = 0; j < p; ++j) xtwx[i][j] += d.x[r][i] * wt(1, 1) * d.x[r][j];
      }
    }
    Error_handler errh;
    bool abort = false;
    // deviance_output is overwritten on each iteration, so the caller gets the value of the last
    // pass.
    aiglmm_finish(errh, pass, {.iteration = iteration, .first_pass = first, .deviance = deviance_output,
                               .abort = abort});
    const std::vector<double> next = solve(xtwx, xtwz);
    double change = 0;
    for (std::size_t i = 0; i < p; ++i) change = std::max(change, std::abs(next[i] - beta[i]));
    // Stop when the pass was made at the converged estimates, so that its
    // deviance is the deviance of the fit.
    if (change < 1e-13) return next;
    beta = next;
  }
  ADD_FAILURE() << "no convergence";
  return beta;
}

// The normal distribution function through erfc, which keeps its precision in the lower tail,
// where 1 + erf would cancel.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Log-likelihood (up to constants in beta) written from the densities.
double loglik(const Glm_data& d, const std::vector<double>& beta) {
  // Terms free of beta, such as the binomial coefficient and log y!, are left out: they change
  // neither the maximum nor the differences that newton takes.
  double l = 0;
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    const double eta = dot(d.x[r], beta) + d.offset[r];
    const double y = d.y[r];
    const double n = d.total[r];
    switch (d.distbn) {
      case family_binomial: {
        // Any binomial link other than logit and probit is treated as complementary log-log, so a
        // further link needs its own branch here and in the deviance of the test below.
        const double m = d.link == link_logit    ? 1 / (1 + std::exp(-eta))
                         : d.link == link_probit ? Phi(eta)
                                                 : 1 - std::exp(-std::exp(eta));
        l += y * std::log(m) + (n - y) * std::log(1 - m);
        break;
      }
      case family_poisson: {
        // Links other than log are taken as the square root, whose inverse is eta squared.
        const double m = d.link == link_log ? std::exp(eta) : eta * eta;
        l += y * std::log(m) - m;
        break;
      }
      // Any family without its own case lands here. The fixed shape only scales this sum, so it
      // does not move the maximum.
      default: {  // gamma with a fixed shape
        const double m = d.link == link_log ? std::exp(eta) : 1 / eta;
        l += -d.shape * (y / m + std::log(m));
        break;
      }
    }
  }
  return l;
}

// Newton's method with central finite-difference gradient and Hessian.
std::vector<double> newton(const Glm_data& d, std::vector<double> beta) {
  const std::size_t p = beta.size();
  // Used for both levels of differencing. The truncation error falls with h squared while rounding
  // error grows as h shrinks, most of all in the Hessian, which differences the gradient again.
  const double h = 1e-4;
  auto grad = [&](const std::vector<double>& b) {
    std::vector<double> g(p);
    for (std::size_t i = 0; i < p; ++i) {
      std::vector<double> up = b, down = b;
      up[i] += h;
      down[i] -= h;
      g[i] = (loglik(d, up) - loglik(d, down)) / (2 * h);
    }
    return g;
  };
  // A fixed number of steps with no convergence test, so the starting beta must be close enough
  // for plain Newton steps to settle.
  for (int it = 0; it < 30; ++it) {
    const std::vector<double> g = grad(beta);
    std::vector<std::vector<double>> hess(p, std::vector<double>(p));
    for (std::size_t j = 0; j < p; ++j) {
      std::vector<double> up = beta, down = beta;
      up[j] += h;
      down[j] -= h;
      const std::vector<double> gu = grad(up), gd = grad(down);
      // This holds minus the second derivatives, which is positive definite near a maximum. That
      // is why the solved step is added to beta below, not subtracted.
      for (std::size_t i = 0; i < p; ++i) hess[i][j] = -(gu[i] - gd[i]) / (2 * h);
    }
    const std::vector<double> step = solve(hess, g);
    for (std::size_t i = 0; i < p; ++i) beta[i] += step[i];
  }
  return beta;
}

// Two independent routes to the same estimates: irls goes through aiglmm_record, while newton sees
// only the log-likelihood written above. The deviance is then recomputed from closed forms at
// those estimates.
TEST(AiglmmIrls, FixedEffectsFitEqualsTheMaximumLikelihoodEstimates) {
  const std::vector<double> xs = {-1.5, -1.0, -0.4, 0.0, 0.3, 0.9, 1.4, 2.0};
  const std::vector<double> xs2 = {0.2, -0.3, 1.1, 0.5, -0.8, 0.0, 0.7, -0.2};
  std::vector<std::vector<double>> x;
  for (std::size_t i = 0; i < xs.size(); ++i) x.push_back({1.0, xs[i], xs2[i]});
  const std::vector<double> totals = {12, 15, 10, 14, 11, 16, 13, 12};
  const std::vector<double> successes = {2, 4, 3, 7, 5, 11, 9, 10};
  // The zero count is deliberate input for the y log y term, which must be taken as 0 there.
  const std::vector<double> counts = {1, 0, 3, 2, 4, 6, 7, 13};
  const std::vector<double> exposure = {0.1, -0.2, 0.0, 0.3, 0.2, -0.1, 0.4, 0.0};
  const std::vector<double> amounts = {3.1, 2.2, 1.9, 1.2, 1.6, 0.9, 0.8, 0.55};
  const std::vector<double> ones(8, 1.0), zeros(8, 0.0);
  struct Case {
    const char* name;
    Glm_data d;
  };
  // The trailing 2.0 of the gamma rows is the shape; the other rows leave it at 1. Only the
  // Poisson log row has a nonzero offset.
  const Case cases[] = {
      {"binomial logit with totals", {family_binomial, link_logit, x, successes, totals, zeros}},
      {"binomial probit with totals", {family_binomial, link_probit, x, successes, totals, zeros}},
      {"binomial cloglog with totals", {family_binomial, link_cloglog, x, successes, totals, zeros}},
      {"poisson log with an offset", {family_poisson, link_log, x, counts, ones, exposure}},
      {"gamma log", {family_gamma, link_log, x, amounts, ones, zeros, 2.0}},
      {"gamma inverse", {family_gamma, link_inverse, x, amounts, ones, zeros, 2.0}},
      {"poisson square root", {family_poisson, link_sqrt, x, counts, ones, zeros}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double deviance_output = 0;
    const std::vector<double> beta = irls(c.d, deviance_output);
    // Newton starts from an intercept with zero slopes, so every record begins at the same mean,
    // one that is valid under the inverse and square root links too.
    const std::vector<double> reference = newton(c.d, {starting_value(c.d), 0.0, 0.0});
    for (std::size_t i = 0; i < beta.size(); ++i) EXPECT_NEAR(beta[i], reference[i], 1e-7) << "coefficient " << i;
    // The deviance at the estimates: twice the log-likelihood gap to the saturated model.
    double deviance = 0;
    for (std::size_t r = 0; r < c.d.y.size(); ++r) {
      const double eta = dot(x[r], beta) + c.d.offset[r];
      const double y = c.d.y[r];
      // Takes 0 log 0 as its limit 0; without the guard a count of 0 would give NaN.
      auto ylog = [](double a, double b) { return a > 0 ? a * std::log(a / b) : 0.0; };
      if (c.d.distbn == family_binomial) {
        const double n = c.d.total[r];
        const double m = c.d.link == link_logit    ? 1 / (1 + std::exp(-eta))
                         : c.d.link == link_probit ? Phi(eta)
                                                   : 1 - std::exp(-std::exp(eta));
        // Successes and failures are each compared with their expected numbers, n m and n(1 - m),
        // so the totals are already included.
        deviance += 2 * (ylog(y, n * m) + ylog(n - y, n * (1 - m)));
      } else if (c.d.distbn == family_poisson) {
        const double m = c.d.link == link_log ? std::exp(eta) : eta * eta;
        deviance += 2 * (ylog(y, m) - y + m);
      } else {
        const double m = c.d.link == link_log ? std::exp(eta) : 1 / eta;
        // Multiplied by the shape because the pass reports the gamma deviance scaled by it, here
        // by 2.
        deviance += 2 * c.d.shape * ((y - m) / m - std::log(y / m));
      }
    }
    // aiglmm_finish returns minus the deviance, hence the sign change; the tolerance is relative
    // to the size of the deviance.
    EXPECT_NEAR(-deviance_output, deviance, 1e-6 * deviance);
  }
}

}  // namespace
}  // namespace tarvex
