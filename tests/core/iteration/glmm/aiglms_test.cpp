// Distribution and link arithmetic of one record: mean, dmu/deta, weight and
// half-deviance of every family and link against closed forms written here
// (erfc for the normal integral, exp/log for the rest); the clipping of the
// linear predictor with its counters; the cumulative multinomial categories
// and their tri-diagonal weight matrix; refused distributions and links.
#include "iteration/glmm/aiglms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "constants.hpp"
#include "core/iteration/glmm/glm_test_support.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "model_description/model_json_predicates.hpp"

namespace tarvex {
namespace {

using glm_test::Call;

// Written with erfc of the negated argument, so a small lower-tail probability comes out directly
// instead of as one minus a number near one. The censored test relies on that form when it takes
// the upper tail as Phi(-k). Phi(0) is 0.5 * erfc(0) = 0.5.
double Phi(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }
double phi_density(double x) { return std::exp(-x * x / 2.0) / std::sqrt(2.0 * std::numbers::pi); }
// The limit of y log(y/m) at y = 0 is zero, but evaluating it directly would give 0 times minus
// infinity, which is NaN. The guard lets the deviances below accept observations of exactly 0 and,
// through the 1 - y term, exactly 1. For y > 0 the caller must pass a positive m.
double ylogy(double y, double m) { return y > 0 ? y * std::log(y / m) : 0.0; }

// Holds what the closed form gives at one linear predictor. Shape parameters belong to the
// variance here: the gamma rows divide by nu and the negative-binomial rows add mu^2 / theta. The
// dispersion phi is divided out later, where the weight is formed.
struct Expected {
  double mu, dmu, variance;  // V(mu) without the dispersion
};

// One row of the closed-form table. The half-deviance is evaluated at the mean from the closed
// form, not at the mean the routine returned, so an error in the mean cannot cancel out of the
// deviance check. Rows leave rel_tol at its default unless the routine's own arithmetic is
// coarser, as for probit.
struct Case {
  const char* name;
  std::int64_t distbn, link;
  double eta, y;
  std::function<Expected(double)> expected;
  std::function<double(double y, double mu)> half_deviance;  // per unit prior weight
  double rel_tol = 1e-13;
};

// Interior linear predictors: nothing is clipped, so mu, dmu/deta, the weight
// c (dmu/deta)^2 / V / phi and the half-deviance follow the closed forms.
TEST(Aiglms, FamiliesAndLinksMatchClosedForms) {
  // The two shapes differ on purpose from 1 and from each other, so a shape that is dropped or
  // mixed up changes the expected variance. The lambdas capture them by reference, which is valid
  // because the table lives in the same scope.
  const double nu = 2.5;     // gamma shape
  const double theta = 3.0;  // negative-binomial shape
  auto normal_dev = [](double y, double mu) { return (y - mu) * (y - mu) / 2.0; };
  auto binom_dev = [](double y, double mu) { return ylogy(y, mu) + ylogy(1 - y, 1 - mu); };
  auto pois_dev = [](double y, double mu) { return mu - y + ylogy(y, mu); };
  auto gamma_dev = [&](double y, double mu) { return nu * ((y - mu) / mu - std::log(y / mu)); };
  // At y = 0 the first term vanishes and theta * log((theta + mu) / theta) remains. The identity
  // row with eta = 2 and y = 0 reaches this case: 3 * log(5/3), about 1.532.
  auto nb_dev = [&](double y, double mu) {
    return ylogy(y, mu) + (theta + y) * std::log((theta + mu) / (theta + y));
  };
  auto binom_v = [](double m) { return m * (1 - m); };
  // Each eta must stay inside the clipping limits of its link, since the loop below requires an
  // unchanged eta and zero counters. Links with a falling mean, such as the inverse, have a
  // negative dmu, which is why the tolerances below use absolute values.
  const Case cases[] = {
      {"normal identity", family_gaussian, link_identity, 1.7, 2.0,
       [](double e) { return Expected{e, 1, 1}; }, normal_dev},
      {"normal log", family_gaussian, link_log, 0.4, 2.0,
       [](double e) { return Expected{std::exp(e), std::exp(e), 1}; }, normal_dev},
      {"normal inverse", family_gaussian, link_inverse, 0.8, 1.0,
       [](double e) { return Expected{1 / e, -1 / (e * e), 1}; }, normal_dev},
      {"binomial logit", family_binomial, link_logit, -0.7, 0.25,
       [&](double e) {
         const double m = 1 / (1 + std::exp(-e));
         return Expected{m, m * (1 - m), binom_v(m)};
       },
       binom_dev},
      {"binomial logit y=1", family_binomial, link_logit, 1.2, 1.0,
       [&](double e) {
         const double m = 1 / (1 + std::exp(-e));
         return Expected{m, m * (1 - m), binom_v(m)};
       },
       binom_dev},
      {"binomial logit y=0", family_binomial, link_logit, 1.2, 0.0,
       [&](double e) {
         const double m = 1 / (1 + std::exp(-e));
         return Expected{m, m * (1 - m), binom_v(m)};
       },
       binom_dev},
      // The normal integral and density carry single-precision coefficients.
      {"binomial probit", family_binomial, link_probit, 0.6, 0.4,
       [&](double e) { return Expected{Phi(e), phi_density(e), binom_v(Phi(e))}; }, binom_dev, 2e-7},
      {"binomial cloglog", family_binomial, link_cloglog, -0.3, 0.6,
       [&](double e) {
         // Differentiating 1 - exp(-exp(e)) gives exp(e) * exp(-exp(e)), written below as a single
         // exponential. At e = -0.3 the mean is about 0.523 and the derivative about 0.353.
         const double m = 1 - std::exp(-std::exp(e));
         return Expected{m, std::exp(e - std::exp(e)), binom_v(m)};
       },
       binom_dev},
      {"binomial identity", family_binomial, link_identity, 0.3, 0.5,
       [&](double e) { return Expected{e, 1, binom_v(e)}; }, binom_dev},
      {"poisson log", family_poisson, link_log, 1.1, 4.0,
       [](double e) { return Expected{std::exp(e), std::exp(e), std::exp(e)}; }, pois_dev},
      {"poisson log y=0", family_poisson, link_log, 0.2, 0.0,
       [](double e) { return Expected{std::exp(e), std::exp(e), std::exp(e)}; }, pois_dev},
      {"poisson sqrt", family_poisson, link_sqrt, 1.5, 3.0,
       [](double e) { return Expected{e * e, 2 * e, e * e}; }, pois_dev},
      {"poisson identity", family_poisson, link_identity, 2.5, 1.0,
       [](double e) { return Expected{e, 1, e}; }, pois_dev},
      {"gamma inverse", family_gamma, link_inverse, 0.5, 1.5,
       [&](double e) { return Expected{1 / e, -1 / (e * e), 1 / (e * e) / nu}; }, gamma_dev},
      {"gamma log", family_gamma, link_log, 0.9, 1.5,
       [&](double e) { return Expected{std::exp(e), std::exp(e), std::exp(2 * e) / nu}; }, gamma_dev},
      {"gamma identity", family_gamma, link_identity, 2.0, 3.5,
       [&](double e) { return Expected{e, 1, e * e / nu}; }, gamma_dev},
      {"negative binomial log", family_negative_binomial, link_log, 1.3, 5.0,
       [&](double e) {
         const double m = std::exp(e);
         return Expected{m, m, m + m * m / theta};
       },
       nb_dev},
      {"negative binomial identity", family_negative_binomial, link_identity, 2.0, 0.0,
       [&](double e) { return Expected{e, 1, e + e * e / theta}; }, nb_dev},
      {"negative binomial inverse", family_negative_binomial, link_inverse, 0.25, 2.0,
       [&](double e) { return Expected{1 / e, -1 / (e * e), 1 / e + 1 / (e * e * theta)}; }, nb_dev},
      // mu = p/(1-p) with p = e^eta: dmu/deta = p/(1-p)^2.
      {"negative binomial log odds", family_negative_binomial, link_log_odds, -0.5, 1.0,
       [&](double e) {
         // The linear predictor has to be negative here, because p = e^eta must stay below one for
         // a finite positive mean. With eta = -0.5, p is about 0.607, the mean about 1.54 and the
         // derivative about 3.92.
         const double p = std::exp(e);
         const double m = p / (1 - p);
         return Expected{m, p / ((1 - p) * (1 - p)), m + m * m / theta};
       },
       nb_dev},
      {"negative binomial inverse minus one", family_negative_binomial, link_inverse_minus_one, 0.4, 2.0,
       [&](double e) {
         // A positive mean needs eta between 0 and 1. At 0.4 the mean is 1.5, the derivative -6.25
         // and the variance 1.5 + 2.25 / 3 = 2.25.
         const double m = 1 / e - 1;
         return Expected{m, -1 / (e * e), m + m * m / theta};
       },
       nb_dev},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Two prior weights are needed to tell where c enters. With c = 1 alone, a deviance that
    // carries the weight and one that does not would be equal.
    for (double c : {1.0, 3.0}) {
      Error_handler errh;
      // A new Call for each weight keeps the half-deviance and the clipping counters of one
      // evaluation out of the next. The dispersion 1.6 differs from one, so a missing division by
      // phi shows up in the weight.
      Call call{.distbn = k.distbn, .link = k.link, .eta = k.eta, .y = k.y, .c = c, .phi = 1.6};
      // The gamma rows need nu and the negative-binomial rows theta. The remaining families
      // receive theta as well, and their expected values do not depend on it.
      call.shape = k.distbn == family_gamma ? nu : theta;
      call.run(errh);
      ASSERT_FALSE(errh.terminate);
      const Expected e = k.expected(k.eta);
      const double tol = k.rel_tol;
      EXPECT_NEAR(call.mu, e.mu, tol * std::abs(e.mu));
      EXPECT_NEAR(call.dmu, e.dmu, tol * std::abs(e.dmu));
      // Worked through for the Poisson square-root row: eta = 1.5 gives mu = 2.25, dmu = 3 and V =
      // 2.25, so the weight is c * 9 / 2.25 / 1.6, that is 2.5 for c = 1 and 7.5 for c = 3. The
      // derivative enters squared and the variance adds its own rounding, hence the tolerance of 4
      // * tol.
      const double w = c * e.dmu * e.dmu / e.variance / 1.6;
      EXPECT_NEAR(call.w, w, 4 * tol * w);
      // Poisson and negative-binomial deviances do not carry the prior weight.
      const bool weighted = k.distbn != family_poisson && k.distbn != family_negative_binomial;
      const double hd = (weighted ? c : 1.0) * k.half_deviance(k.y, e.mu);
      // The floor of 1.0 turns the bound into an absolute one for small deviances. Their terms
      // nearly cancel when y is close to mu, so a purely relative bound would demand more digits
      // than the sum retains.
      EXPECT_NEAR(call.half_deviance, hd, 10 * tol * std::max(1.0, std::abs(hd)));
      // Exact equality is intended: eta is handed over for writing back, and even a tiny
      // adjustment would mean that an interior value had been treated as out of range.
      EXPECT_EQ(call.eta, k.eta);
      EXPECT_EQ(call.low + call.high, 0);
    }
  }
}

TEST(Aiglms, MissingObservationSetsTheWeightButNoDeviance) {
  for (std::int64_t distbn : {family_gaussian, family_binomial, family_poisson, family_gamma}) {
    SCOPED_TRACE(distbn);
    Error_handler errh;
    const std::int64_t link = distbn == family_binomial ? link_logit : link_log;
    Call call{.distbn = distbn, .link = link, .eta = 0.3, .y = r_missing, .shape = 2.0};
    // Starting from a nonzero deviance makes both possible mistakes visible: adding a contribution
    // for the missing record, and resetting the running sum to zero. The value must come back bit
    // for bit.
    call.half_deviance = 0.75;
    call.run(errh);
    EXPECT_EQ(call.half_deviance, 0.75);
    EXPECT_GT(call.w, 0.0);
    // The observation must still be the missing marker afterwards, so that later steps can
    // recognise the record although its weight is positive.
    EXPECT_TRUE(is_missing_value(call.y));
  }
}

TEST(Aiglms, ClippingConstantsAreTheirClosedForms) {
  EXPECT_DOUBLE_EQ(glm_poisson_mu_high, std::exp(15.0));
  // exp(-12.5) is the exponential part of the normal density at plus or minus 5, because 5^2 / 2 =
  // 12.5. The factor 1/sqrt(2 pi) is rounded to single precision and widened again; the full
  // double value would fail this comparison.
  EXPECT_DOUBLE_EQ(glm_probit_dmu_clipped, std::exp(-12.5) * double(float(1 / std::sqrt(2 * std::numbers::pi))));
  EXPECT_DOUBLE_EQ(glm_normal_density_factor, double(float(1 / std::sqrt(2 * std::numbers::pi))));
  EXPECT_DOUBLE_EQ(glm_probit_variance_low, 1e-4 * 0.9999);
  // In double precision 1 - 0.9999 misses 1e-4 by about 1e-17. The tolerance of 1e-19 is finer
  // than that, so the two upper constants must carry the rounding of the subtraction and cannot be
  // replaced by a plain 1e-4.
  EXPECT_NEAR(glm_probit_variance_high, 0.9999 * (1 - 0.9999), 1e-19);
  EXPECT_NEAR(glm_probit_one_minus_mu_high, 1 - 0.9999, 1e-19);
}

TEST(Aiglms, LinearPredictorsOutsideTheRangeAreClipped) {
  // eta_after is kept apart from mu because there are two kinds of limit. Some rows rewrite the
  // linear predictor, while others, such as the Poisson ones, leave eta alone and limit the mean
  // and derivative instead.
  struct Clip {
    const char* name;
    std::int64_t distbn, link;
    double eta, y;
    double eta_after, mu, dmu;
    std::int64_t low, high;
  };
  // Lower limit of the Poisson mean. In the square-root row eta = 0.2 would give a mean of 0.04,
  // so 0.1 is used, and the derivative follows the limited mean: 2 * sqrt(0.1), about 0.632, and
  // not 2 * 0.2.
  const double floor = 0.1;
  // Clipping and counting are independent. The normal inverse row replaces eta = 0 by 1e-4, which
  // avoids a division by zero, and counts nothing; the gamma inverse row keeps eta = 5e-5, limits
  // the mean to 1e4 instead of 2e4 and counts one low value. For logit, eta = 10 alone would still
  // give about 0.999955, which is why the mean needs its own limit.
  const Clip cases[] = {
      // Clipped at 10 and the mean limited to 0.99995; not counted.
      {"logit high", family_binomial, link_logit, 12, 1, 10, 0.99995, 0.99995 * 5e-5, 0, 0},
      {"logit low", family_binomial, link_logit, -12, 0, -10, 5e-5, 5e-5 * 0.99995, 0, 0},
      {"probit low", family_binomial, link_probit, -7, 0.2, -5, 1e-4, glm_probit_dmu_clipped, 1, 0},
      {"probit high", family_binomial, link_probit, 6, 0.2, 5, 0.9999, glm_probit_dmu_clipped, 0, 1},
      {"cloglog high", family_binomial, link_cloglog, 3, 1, 2.3, 1 - std::exp(-std::exp(2.3)),
       std::exp(2.3) * std::exp(-std::exp(2.3)), 0, 0},
      {"cloglog low", family_binomial, link_cloglog, -11, 0, -10, 1 - std::exp(-std::exp(-10.0)),
       std::exp(-10.0) * std::exp(-std::exp(-10.0)), 0, 0},
      {"poisson log high", family_poisson, link_log, 16, 2, 16, std::exp(15.0), std::exp(15.0), 0, 1},
      {"poisson log low", family_poisson, link_log, -16, 0, -16, floor, floor, 1, 0},
      {"poisson sqrt low", family_poisson, link_sqrt, 0.2, 0, 0.2, floor, 2 * std::sqrt(floor), 1, 0},
      {"poisson identity low", family_poisson, link_identity, 0.05, 0, 0.05, floor, 1, 1, 0},
      {"gamma inverse low", family_gamma, link_inverse, 5e-5, 1, 5e-5, 1e4, -1e8, 1, 0},
      {"normal inverse", family_gaussian, link_inverse, 0, 1, 1e-4, 1e4, -1e8, 0, 0},
      {"negative binomial inverse", family_negative_binomial, link_inverse, -2, 1, 1e-4, 1e4, -1e8, 0, 0},
  };
  for (const Clip& k : cases) {
    SCOPED_TRACE(k.name);
    Error_handler errh;
    Call call{.distbn = k.distbn, .link = k.link, .eta = k.eta, .y = k.y, .floor = floor};
    call.run(errh);
    ASSERT_FALSE(errh.terminate);
    EXPECT_DOUBLE_EQ(call.eta, k.eta_after);
    EXPECT_NEAR(call.mu, k.mu, 1e-12 * k.mu);
    EXPECT_NEAR(call.dmu, k.dmu, 1e-12 * std::abs(k.dmu));
    EXPECT_EQ(call.low, k.low);
    EXPECT_EQ(call.high, k.high);
    // The sums keep the linear predictors as they were before clipping.
    EXPECT_EQ(call.low_sum, k.low ? k.eta : 0.0);
    // For the high probit row the sum is 6 although eta has become 5. Rows that clip without
    // counting, such as the high logit row, must leave both sums at zero.
    EXPECT_EQ(call.high_sum, k.high ? k.eta : 0.0);
  }
}

TEST(Aiglms, ClippedProbitRecordTakesTheBoundAsObservation) {
  Error_handler errh;
  Call call{.distbn = family_binomial, .link = link_probit, .eta = -7, .y = 0.3};
  call.run(errh);
  // y := mu, so the record adds no deviance and its working variate is the bound.
  EXPECT_EQ(call.y, 1e-4);
  // With y equal to mu both logarithms are of one, so the contribution vanishes. Had the original
  // 0.3 been kept against a mean of 1e-4, the deviance would be large.
  EXPECT_NEAR(call.half_deviance, 0.0, 1e-15);
  // The expected weight is dmu^2 / V with no factor for c or phi, neither of which is set in this
  // call. It is about 2.2e-8, so the absolute tolerance of 1e-20 still demands roughly twelve
  // matching digits.
  EXPECT_NEAR(call.w, glm_probit_dmu_clipped * glm_probit_dmu_clipped / glm_probit_variance_low, 1e-20);
}

TEST(Aiglms, CensoredNormal) {
  const double eta = 1.0;
  const double y = 1.8;
  // Uncensored: weight c/phi and mu = eta.
  {
    Error_handler errh;
    // The weight is 2 / 4 = 0.5, and the shape of 2 does not enter it. The half-deviance carries c
    // but not phi: 2 * 0.8^2 / 2 = 0.64.
    Call call{.distbn = family_gaussian, .link = link_censored, .eta = eta, .y = y, .c = 2, .phi = 4, .shape = 2};
    call.run(errh);
    EXPECT_EQ(call.mu, eta);
    EXPECT_EQ(call.dmu, 1.0);
    EXPECT_EQ(call.w, 0.5);
    EXPECT_DOUBLE_EQ(call.half_deviance, 2 * (y - eta) * (y - eta) / 2);
  }
  // Censored with unit standard deviation: weight one half.
  {
    Error_handler errh;
    // This result is a special case and not the formula of the next block. With sigma = 1 that
    // formula would have k = 0.8 and m of about 1.367, giving a weight near 0.776, whereas exactly
    // 0.5 is required here.
    Call call{.distbn = family_gaussian, .link = link_censored, .eta = eta, .y = y, .shape = 1, .censor = 1};
    call.run(errh);
    EXPECT_EQ(call.w, 0.5);
  }
  // Censored, sigma 2: k = 0.4, m the inverse Mills ratio phi(k)/Phi(-k).
  {
    Error_handler errh;
    Call call{.distbn = family_gaussian, .link = link_censored, .eta = eta, .y = y, .shape = 2, .censor = 1};
    call.run(errh);
    // k is the standardised distance (y - eta) / sigma = (1.8 - 1.0) / 2. The ratio m is then
    // about 1.0688, the weight about 0.715 and the returned mean about 0.462, which lies below
    // eta. The 1e-6 tolerances allow for a normal integral and density of single-precision
    // quality.
    const double k = 0.4;
    const double m = phi_density(k) / Phi(-k);
    EXPECT_NEAR(call.w, (m - k) * m, 1e-6);
    EXPECT_NEAR(call.mu, y + 2 * (k - m), 1e-6);
  }
}

// Cumulative logit with three categories (two thresholds): observed
// proportions 0.2, 0.5 and 0.3.
TEST(Aiglms, CumulativeMultinomialCategoriesAndWeightMatrix) {
  const double p[] = {0.2, 0.5, 0.3};
  const double eta_in[] = {-1.0, 0.8};
  const double c = 2.0;
  const double phi = 1.25;
  Array2<double> wt = Array2<double>::sized(2, 2);
  // Carries information from one threshold to the next, so a single object must serve all calls
  // for a record, made in the order i = 1, 2. Creating it inside the loop would lose the first
  // threshold before the second is processed.
  Glm_threshold_memory memory;
  // Two proportions are passed for three categories. The last one is implied as 1 - 0.2 - 0.5 =
  // 0.3 and must still appear in the deviance checked below.
  Array1<double> values = Array1<double>::from({p[0], p[1]});
  double hd = 0, mu = 0, dmu = 0, hs = 0, ls = 0;
  std::int64_t hc = 0, lc = 0;
  double F[2], f[2], yout[2];
  for (std::int64_t i = 1; i <= 2; ++i) {
    Error_handler errh;
    // Local copies, because the call may rewrite both: eta when it is limited or reordered, y when
    // it becomes a cumulative proportion. mu and dmu are likewise overwritten per threshold, so
    // they are saved after each call.
    double eta = eta_in[i - 1];
    double y = p[i - 1];
    aiglms(errh, {.distbn = family_multinomial, .link = link_logit, .eta = eta, .wt = wt, .i = i, .nthr = 2,
                  .phi = phi, .half_deviance = hd, .category_values = &values, .dmu = dmu, .mu = mu, .c = c,
                  .high_count = hc, .low_count = lc, .memory = memory, .high_sum = hs, .low_sum = ls, .y = y});
    ASSERT_FALSE(errh.terminate);
    F[i - 1] = mu;
    f[i - 1] = dmu;
    yout[i - 1] = y;
  }
  const double F1 = 1 / (1 + std::exp(1.0));
  const double F2 = 1 / (1 + std::exp(-0.8));
  EXPECT_NEAR(F[0], F1, 1e-15);
  EXPECT_NEAR(F[1], F2, 1e-15);
  EXPECT_NEAR(f[0], F1 * (1 - F1), 1e-15);
  EXPECT_NEAR(f[1], F2 * (1 - F2), 1e-15);
  // The observation of a category is the cumulative observed proportion.
  EXPECT_DOUBLE_EQ(yout[0], 0.2);
  EXPECT_DOUBLE_EQ(yout[1], 0.7);
  // Category probabilities are differences of neighbouring cumulative values: about 0.269, 0.421
  // and 0.310, which sum to one. The deviance has a term for each of the three, though there are
  // two calls, and it carries c but not phi.
  const double d1 = F1, d2 = F2 - F1, d3 = 1 - F2;
  const double dev = c * (p[0] * std::log(p[0] / d1) + p[1] * std::log(p[1] / d2) + p[2] * std::log(p[2] / d3));
  EXPECT_NEAR(hd, dev, 1e-13);
  // The multinomial information of the cumulative model: diagonal
  // f_j^2 (1/d_j + 1/d_{j+1}), off-diagonal -f_j f_{j+1} / d_{j+1}.
  const double fa = f[0], fb = f[1];
  // The derivatives returned by the routine are used, so this checks how the matrix is assembled
  // separately from the derivatives. For the first threshold c / phi = 1.6, f is about 0.1966 and
  // the bracket about 6.093, giving roughly 0.377.
  EXPECT_NEAR(wt(1, 1), c * fa * fa * (1 / d1 + 1 / d2) / phi, 1e-13);
  EXPECT_NEAR(wt(2, 2), c * fb * fb * (1 / d2 + 1 / d3) / phi, 1e-13);
  // The two thresholds share the middle category alone, so d2 is the one probability in this
  // element. Raising one threshold and raising the other change that category in opposite
  // directions, hence the minus sign.
  EXPECT_NEAR(wt(1, 2), -c * fa * fb / d2 / phi, 1e-13);
  EXPECT_EQ(wt(1, 2), wt(2, 1));
}

TEST(Aiglms, CumulativeThresholdsAreOrderedAndLimited) {
  Array2<double> wt = Array2<double>::sized(3, 3);
  // Shared by all twelve steps without a reset. Category 1 must therefore start a new sequence by
  // itself: after the third step has left 9.75, the value -0.5 for category 1 is accepted
  // unchanged.
  Glm_threshold_memory memory;
  Array1<double> values = Array1<double>::from({0.0, 1.0, 0.0});
  double hd = 0, mu = 0, dmu = 0, hs = 0, ls = 0;
  std::int64_t hc = 0, lc = 0;
  // The steps depend on their order, since the expected output for categories 2 and 3 refers to
  // the output of the step before. Trace of the first row: 20 is cut to 37/4 = 9.25, 3 is raised
  // to 9.25 + 0.01 = 9.26, and 30 is cut to 39/4 = 9.75. The lower limits mirror the upper ones,
  // as -9 becoming -4.6 shows for probit; cloglog uses 10 on both sides for every category.
  struct Step {
    std::int64_t link, i;
    double eta_in, eta_out;
  };
  // Logit: category i limited to (i+36)/4 (9.25, 9.5, ...), each raised to
  // the previous one plus 0.01. Probit: (i+45)/10.
  const Step steps[] = {
      {link_logit, 1, 20.0, 9.25}, {link_logit, 2, 3.0, 9.26}, {link_logit, 3, 30.0, 9.75},
      {link_logit, 1, -0.5, -0.5}, {link_logit, 2, -0.6, -0.49}, {link_logit, 3, 0.2, 0.2},
      {link_probit, 1, -9.0, -4.6}, {link_probit, 2, 9.0, 4.7}, {link_probit, 3, 0.0, 4.71},
      {link_cloglog, 1, -12.0, -10}, {link_cloglog, 2, -12.0, -9.99}, {link_cloglog, 3, 11, 10},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.link) + " category " + std::to_string(s.i));
    Error_handler errh;
    double eta = s.eta_in;
    double y = 0;
    aiglms(errh, {.distbn = family_multinomial, .link = s.link, .eta = eta, .wt = wt, .i = s.i, .nthr = 3,
                  .half_deviance = hd, .category_values = &values, .dmu = dmu, .mu = mu, .high_count = hc,
                  .low_count = lc, .memory = memory, .high_sum = hs, .low_sum = ls, .y = y});
    EXPECT_NEAR(eta, s.eta_out, 1e-14);
  }
}

TEST(Aiglms, RefusedDistributionsAndLinks) {
  struct Bad {
    std::int64_t distbn, link;
    const char* message;
  };
  // The first row has a number that matches no family; the others pair a valid family with a link
  // it does not support. The messages spell out the link numbers, so renumbering the link
  // constants breaks these expectations.
  const Bad cases[] = {
      {7, link_identity, "unexpected distribution, distbn = 7"},
      {family_gaussian, link_logit, "unexpected link for normal distribution, link = 2"},
      {family_binomial, link_log, "unexpected link for binomial distribution, link = 5"},
      {family_poisson, link_inverse, "unexpected link for poisson distribution, link = 7"},
      {family_gamma, link_sqrt, "unexpected link for gamma distribution, link = 6"},
      {family_negative_binomial, link_logit, "unexpected link for negative_binomial distribution, link = 2"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.message);
    Error_handler errh;
    Call call{.distbn = b.distbn, .link = b.link, .eta = 0.5, .y = 1};
    call.run(errh);
    EXPECT_TRUE(errh.terminate);
    // Stops the test unless exactly one message exists, because the lines below read message 1. It
    // also shows that a refusal is reported once and not followed by further errors.
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).etype, etype_internal);
    EXPECT_EQ(errh.message(1).message, b.message);
    EXPECT_EQ(errh.message(1).routine, "AIGLMS");
  }
}

}  // namespace
}  // namespace tarvex
