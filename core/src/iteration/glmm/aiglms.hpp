// Distribution and link arithmetic of one GLM record, or of one threshold
// category of a cumulative multinomial record: from the linear predictor it
// gives the fitted mean, dmu/deta and the iterative weight (written into the
// weight matrix), and adds the record's half-deviance. Linear predictors
// outside the working range are clipped (written back); some clippings are
// counted low or high with their unclipped values summed, for the pass's
// bounds warning. The multinomial categories of a record are visited in order
// 1..nthr with the same threshold memory; the last one forms the record's
// tri-diagonal weight matrix. A distribution or link that the set-up should
// have excluded is an internal error (type 999).
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Ranges and clipped values of the GLM arithmetic.
inline constexpr double glm_inverse_eta_floor = 1e-4;
inline constexpr double glm_logit_eta_limit = 10.0;
inline constexpr double glm_logit_mu_low = 5e-5;
inline constexpr double glm_logit_mu_high = 0.99995;
inline constexpr double glm_probit_eta_limit = 5.0;
inline constexpr double glm_probit_mu_low = 1e-4;
inline constexpr double glm_probit_mu_high = 0.9999;
inline constexpr double glm_probit_variance_low = 9.999000000000001e-05;
inline constexpr double glm_probit_variance_high = 9.998999999998899e-05;
inline constexpr double glm_probit_one_minus_mu_high = 9.999999999998899e-05;
inline constexpr double glm_probit_dmu_clipped = 1.4867195569765452e-06;
inline constexpr double glm_cloglog_eta_low = -10.0;
inline constexpr double glm_cloglog_eta_high = 2.3;
inline constexpr double glm_poisson_log_eta_limit = 15.0;
inline constexpr double glm_poisson_mu_high = 3269017.3724721107;  // e^15
inline constexpr double glm_gamma_mu_clipped = 10000.0;
inline constexpr double glm_gamma_dmu_clipped = -1e8;
inline constexpr double glm_censored_k_limit = 5.0;
inline constexpr double glm_censored_l_tail = 12.0;
inline constexpr double glm_threshold_gap = 0.01;
// 1/sqrt(2 pi) as a single-precision constant: the normal density of the
// probit link and of the censored normal.
inline constexpr double glm_normal_density_factor = 0.3989422917366028;

// The standard normal density with the factor above.
double glm_normal_density(double x);

// What the categories of one cumulative multinomial record pass on to the
// next: the previous category's (clipped) linear predictor and cumulative
// probability, the observed proportion not yet assigned and the cumulative
// observed proportion, and F and f of every category for the weight matrix.
struct Glm_threshold_memory {
  double previous_eta = 0.0;
  double previous_cumulative = 0.0;
  double remainder = 1.0;
  double cumulative_y = 0.0;
  Array1<double> F;
  Array1<double> f;
};

struct Aiglms_args {
  // in
  std::int64_t distbn;
  std::int64_t link;
  // in/out
  double& eta;                   // clipped values are written back
  Array2<double>& wt;            // weight matrix: (i, i), or the record's nthr x nthr tri-diagonal
  // in
  std::int64_t i = 1;            // category index (1 outside the multinomial)
  std::int64_t nthr = 1;         // number of thresholds
  double phi = 1.0;              // dispersion
  // in/out
  double& half_deviance;
  // in
  double shape = 1.0;            // gamma nu, negative-binomial theta, censored-normal sigma
  double censor = 0.0;           // censoring indicator a
  const Array1<double>* category_values = nullptr;  // observed proportion of each category
  // out
  double& dmu;
  double& mu;
  // in
  double c = 1.0;                // prior weight
  double poisson_floor = 0.0;
  // in/out
  std::int64_t& high_count;
  std::int64_t& low_count;
  Glm_threshold_memory& memory;
  double& high_sum;
  double& low_sum;
  double& y;                     // observed value; the cumulative proportion for a category
};

void aiglms(Error_handler& errh, const Aiglms_args& a);

}  // namespace tarvex
