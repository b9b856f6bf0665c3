// Distribution and link arithmetic of one GLM record or threshold category.
// Each family gives mu, dmu/deta and V(mu); the weight c (dmu/deta)^2 / V / phi
// and the half-deviance follow. The deviance is taken only for an observed y,
// and a y log(y/...) term only when y > 0, so that empty cells add nothing.
#include "iteration/glmm/aiglms.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <string_view>

#include "constants.hpp"
#include "model_description/model_json_predicates.hpp"
#include "numerics/distributions.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

// The density is even in x, so the censored normal can take it at k even when an indicator of -1
// flips the sign of l; at x = 0 it returns the factor itself.
double glm_normal_density(double x) { return std::exp(-x * x / 2.0) * glm_normal_density_factor; }

namespace {

// The family functions return right after this call, so mu, dmu, the weight and the half-deviance
// keep what the caller had in them.
void unexpected_link(Error_handler& errh, std::string_view family, std::int64_t link) {
  eht_add(errh, {.message = "unexpected link for " + std::string(family) + " distribution, link = " +
                            to_string_integer_i8b(link),
                 .etype = etype_internal});
}

void count_low(const Aiglms_args& a, double eta) {
  ++a.low_count;
  a.low_sum += eta;
}

void count_high(const Aiglms_args& a, double eta) {
  ++a.high_count;
  a.high_sum += eta;
}

// y log(y / m), taken as 0 for y <= 0.
double ylog(double y, double m) { return y > 0.0 ? y * std::log(y / m) : 0.0; }

// The identity, log and inverse links of the families that take them
// without clipping counts (normal and negative binomial).
void plain_link(const Aiglms_args& a) {
  double& eta = a.eta;
  if (a.link == link_identity) {
    a.mu = eta;
    a.dmu = 1.0;
  } else if (a.link == link_log) {
    a.mu = std::exp(eta);
    a.dmu = a.mu;
  } else {
    // Zero and negative predictors are moved to the floor as well, which keeps the mean finite and
    // positive: at 1e-4 mu is 10000 and dmu is -1e8.
    eta = std::max(eta, glm_inverse_eta_floor);
    a.mu = 1.0 / eta;
    a.dmu = -1.0 / (eta * eta);
  }
}

void normal(Error_handler& errh, const Aiglms_args& a, bool observed) {
  double& eta = a.eta;
  double weight_factor = 1.0;  // (dmu/deta)^2 / V, or the censored weight
  switch (a.link) {
    case link_identity:
    case link_log:
    case link_inverse:
      plain_link(a);
      break;
    case link_censored: {
      a.dmu = 1.0;
      a.mu = eta;
      const double sigma = a.shape;
      if (a.censor != 0.0 && sigma != 1.0) {
        // k is the standardised residual: y = 12, eta = 10 and sigma = 2 give k = 1. With an
        // indicator of 1 then l = 1, m = 0.242 / 0.159 = 1.525 and the weight factor is 0.525 *
        // 1.525 = 0.80. The limit on k keeps the tail probability in the divisor away from zero.
        const double k = std::clamp((a.y - eta) / sigma, -glm_censored_k_limit, glm_censored_k_limit);
        const double l = a.censor * k;
        const double m = l > glm_censored_l_tail ? a.censor / k + l : glm_normal_density(k) / alnorm(-l, false);
        weight_factor = (m - l) * m;
        a.mu = a.y + sigma * (k - a.censor * m);
      } else if (a.censor != 0.0) {
        weight_factor = 0.5;
      }
      a.wt(a.i, a.i) = a.c * weight_factor / a.phi;
      if (observed) a.half_deviance += a.c * (a.y - a.mu) * (a.y - a.mu) / 2.0;
      // Leaves before the common weight below, which would replace the censored weight by dmu
      // squared, 1 for this link.
      return;
    }
    default:
      unexpected_link(errh, "normal", a.link);
      return;
  }
  weight_factor = a.dmu * a.dmu;
  a.wt(a.i, a.i) = a.c * weight_factor / a.phi;
  if (observed) a.half_deviance += a.c * (a.y - a.mu) * (a.y - a.mu) / 2.0;
}

void binomial(Error_handler& errh, const Aiglms_args& a, bool observed) {
  double& eta = a.eta;
  double variance = 0.0;
  double one_minus_mu = 0.0;
  switch (a.link) {
    case link_identity:
      a.mu = eta;
      a.dmu = 1.0;
      one_minus_mu = 1.0 - a.mu;
      variance = a.mu * one_minus_mu;
      break;
    case link_logit:
      eta = std::clamp(eta, -glm_logit_eta_limit, glm_logit_eta_limit);
      // The mean limits bind before the limit on eta does: at eta = 10 the logistic gives
      // 0.99995460, which becomes 0.99995. The variance and dmu follow from the limited mean, so
      // the weight stays consistent with it.
      a.mu = std::clamp(1.0 / (1.0 + std::exp(-eta)), glm_logit_mu_low, glm_logit_mu_high);
      one_minus_mu = 1.0 - a.mu;
      variance = a.mu * one_minus_mu;
      a.dmu = variance;
      break;
    case link_probit:
      // Outside the limits an observed y is overwritten with the clipped mean, in the caller's
      // variable too, so the residual and the half-deviance of the record are zero. The clipped
      // dmu leaves a weight factor of about 2.2e-8, so the record hardly counts. A missing y stays
      // missing.
      if (eta < -glm_probit_eta_limit) {
        count_low(a, eta);
        eta = -glm_probit_eta_limit;
        a.mu = glm_probit_mu_low;
        if (observed) a.y = glm_probit_mu_low;
        variance = glm_probit_variance_low;
        one_minus_mu = glm_probit_mu_high;
        a.dmu = glm_probit_dmu_clipped;
      } else if (eta > glm_probit_eta_limit) {
        count_high(a, eta);
        eta = glm_probit_eta_limit;
        a.mu = glm_probit_mu_high;
        if (observed) a.y = glm_probit_mu_high;
        variance = glm_probit_variance_high;
        one_minus_mu = glm_probit_one_minus_mu_high;
        a.dmu = glm_probit_dmu_clipped;
      } else {
        a.mu = std::clamp(alnorm(eta, false), glm_probit_mu_low, glm_probit_mu_high);
        one_minus_mu = 1.0 - a.mu;
        variance = a.mu * one_minus_mu;
        a.dmu = glm_normal_density(eta);
      }
      break;
    case link_cloglog: {
      // The limits are uneven because the link is: at -10 mu is about 4.5e-5, and at 2.3 it is 1 -
      // mu that is about 4.7e-5.
      eta = std::clamp(eta, glm_cloglog_eta_low, glm_cloglog_eta_high);
      const double e = std::exp(eta);
      a.mu = 1.0 - std::exp(-e);
      one_minus_mu = 1.0 - a.mu;
      variance = a.mu * one_minus_mu;
      a.dmu = e * one_minus_mu;
      break;
    }
    default:
      unexpected_link(errh, "binomial", a.link);
      return;
  }
  a.wt(a.i, a.i) = a.c * a.dmu * a.dmu / variance / a.phi;
  if (!observed) return;
  double h = ylog(a.y, a.mu);
  // At y = 1 this term would be 0 * log(0), which is not a number, so it is left out. For y = 0.25
  // and mu = 0.5 the two terms are -0.173 and 0.304, together 0.131.
  if (a.y < 1.0) h += (1.0 - a.y) * std::log((1.0 - a.y) / one_minus_mu);
  a.half_deviance += a.c * h;
}

void poisson(Error_handler& errh, const Aiglms_args& a, bool observed) {
  // A copy, unlike in the binomial: clipping here changes the mean and its derivative, and the
  // caller keeps its own eta.
  const double eta = a.eta;
  const double floor = a.poisson_floor;
  switch (a.link) {
    case link_log:
      if (eta < -glm_poisson_log_eta_limit) {
        count_low(a, eta);
        a.mu = floor;
      } else if (eta > glm_poisson_log_eta_limit) {
        count_high(a, eta);
        a.mu = glm_poisson_mu_high;
      } else {
        a.mu = std::exp(eta);
      }
      a.dmu = a.mu;
      break;
    case link_sqrt:
      // Comparing eta itself rather than its square also catches negative values, whose square
      // would look like a valid mean. With a floor of 0.04, an eta of 0.1 is below 0.2 and gives
      // mu = 0.04 and dmu = 0.4.
      if (eta < std::sqrt(floor)) {
        count_low(a, eta);
        a.mu = floor;
        a.dmu = 2.0 * std::sqrt(floor);
      } else {
        a.mu = eta * eta;
        a.dmu = 2.0 * eta;
      }
      break;
    case link_identity:
      a.dmu = 1.0;
      if (eta < floor) {
        count_low(a, eta);
        a.mu = floor;
      } else {
        a.mu = eta;
      }
      break;
    default:
      unexpected_link(errh, "poisson", a.link);
      return;
  }
  a.wt(a.i, a.i) = a.c * a.dmu * a.dmu / a.mu / a.phi;
  if (observed) a.half_deviance += a.mu - a.y + ylog(a.y, a.mu);
}

void gamma(Error_handler& errh, const Aiglms_args& a, bool observed) {
  const double eta = a.eta;
  switch (a.link) {
    case link_log:
      a.mu = std::exp(eta);
      a.dmu = a.mu;
      break;
    case link_inverse:
      if (eta < glm_inverse_eta_floor) {
        count_low(a, eta);
        // The clipped pair is what the formulas below give at the floor of 1e-4, so mean and
        // derivative do not jump there.
        a.mu = glm_gamma_mu_clipped;
        a.dmu = glm_gamma_dmu_clipped;
      } else {
        a.mu = 1.0 / eta;
        a.dmu = -a.mu * a.mu;
      }
      break;
    case link_identity:
      a.mu = eta;
      a.dmu = 1.0;
      break;
    default:
      unexpected_link(errh, "gamma", a.link);
      return;
  }
  // The variance is mu squared over nu, so under the log link, where dmu equals mu, the weight is
  // c nu / phi whatever the mean.
  const double nu = a.shape;
  a.wt(a.i, a.i) = a.c * a.dmu * a.dmu * nu / (a.mu * a.mu) / a.phi;
  // The identity link can give a mean at or below zero, for which the logarithm has no value; such
  // a record adds no deviance.
  if (observed && a.mu > 0.0) {
    a.half_deviance += nu * a.c * ((a.y - a.mu) / a.mu - std::log(a.y / a.mu));
  }
}

void negative_binomial(Error_handler& errh, const Aiglms_args& a, bool observed) {
  double& eta = a.eta;
  switch (a.link) {
    case link_identity:
    case link_log:
    case link_inverse:
      plain_link(a);
      break;
    case link_log_odds: {
      // The mean is positive only for eta below 0. With e = 0.5 mu is 1 and dmu is 1 / 0.5 = 2.
      const double e = std::exp(eta);
      a.mu = e / (1.0 - e);
      a.dmu = a.mu / (1.0 - e);
      break;
    }
    case link_inverse_minus_one:
      // A positive mean needs eta between 0 and 1: 0.25 gives mu = 3 and dmu = -16.
      a.mu = 1.0 / eta - 1.0;
      a.dmu = -1.0 / (eta * eta);
      break;
    default:
      unexpected_link(errh, "negative_binomial", a.link);
      return;
  }
  const double theta = a.shape;
  // The same as mu + mu^2 / theta: mu = 2 and theta = 4 give 3.
  const double variance = a.mu * (theta + a.mu) / theta;
  a.wt(a.i, a.i) = a.c * a.dmu * a.dmu / variance / a.phi;
  if (observed) a.half_deviance += ylog(a.y, a.mu) + (theta + a.y) * std::log((theta + a.mu) / (theta + a.y));
}

void cumulative_multinomial(Error_handler& errh, const Aiglms_args& a, bool observed) {
  assert(a.category_values != nullptr && a.i >= 1 && a.i <= a.nthr);
  Glm_threshold_memory& mem = a.memory;
  const std::int64_t i = a.i;
  const std::int64_t t = a.nthr;
  double& eta = a.eta;
  if (i == 1) {
    // The first threshold resets what the previous record left behind. previous_eta needs no
    // reset, since it is read from the second threshold on, after the first has set it.
    mem.remainder = 1.0;
    mem.cumulative_y = 0.0;
    mem.previous_cumulative = 0.0;
    if (!mem.F.allocated() || mem.F.size() != t) {
      mem.F = Array1<double>::sized(t);
      mem.f = Array1<double>::sized(t);
    }
  } else {
    // Keeps the thresholds strictly increasing, so that the category probabilities stay positive:
    // after 0.50, a predictor of 0.45 becomes 0.51.
    eta = std::max(eta, mem.previous_eta + glm_threshold_gap);
  }
  const double di = static_cast<double>(i);
  double F = 0.0;
  double f = 0.0;
  switch (a.link) {
    case link_logit: {
      // The limit grows by 0.25 per threshold (9.25, 9.5, ...), more than the gap, so this clamp
      // cannot undo the ordering made above. The probit limit grows by 0.1 for the same effect.
      const double limit = (di + 36.0) / 4.0;
      eta = std::clamp(eta, -limit, limit);
      F = 1.0 / (1.0 + std::exp(-eta));
      f = F * (1.0 - F);
      break;
    }
    case link_probit: {
      const double limit = (di + 45.0) / 10.0;
      eta = std::clamp(eta, -limit, limit);
      F = alnorm(eta, false);
      f = glm_normal_density(eta);
      break;
    }
    case link_cloglog: {
      eta = std::clamp(eta, -glm_logit_eta_limit, glm_logit_eta_limit);
      const double e = std::exp(eta);
      F = 1.0 - std::exp(-e);
      f = (1.0 - F) * e;
      break;
    }
    case link_identity:
      F = eta;
      f = 1.0;
      break;
    default:
      unexpected_link(errh, "multinomial", a.link);
      return;
  }
  mem.F(i) = F;
  mem.f(i) = f;
  mem.previous_eta = eta;
  a.mu = F;
  a.dmu = f;
  if (observed) {
    // Observed proportions 0.2 and 0.5 with two thresholds hand back y = 0.2 and then 0.7, which
    // match the cumulative mean F, and leave a remainder of 0.3 for the last category.
    const double p = (*a.category_values)(i);
    if (p > 0.0) {
      a.half_deviance += a.c * p * std::log(p / (F - mem.previous_cumulative));
      mem.remainder -= p;
    }
    mem.cumulative_y += p;
    a.y = mem.cumulative_y;
  }
  mem.previous_cumulative = F;
  // The weights need the probability of the category after each threshold, so earlier calls leave
  // the weight matrix untouched.
  if (i != t) return;

  // The last category has no threshold and so no call of its own; its probability is what F(t)
  // leaves of 1.
  if (observed && mem.remainder > 0.0) {
    a.half_deviance += a.c * mem.remainder * std::log(mem.remainder / (1.0 - mem.F(t)));
  }
  // d_j = F_j - F_{j-1} (F_0 = 0, F_{t+1} = 1): the category probabilities.
  auto d = [&](std::int64_t j) {
    const double upper = j <= t ? mem.F(j) : 1.0;
    const double lower = j > 1 ? mem.F(j - 1) : 0.0;
    return upper - lower;
  };
  for (std::int64_t j = 1; j <= t; ++j) {
    const double dj = d(j);
    const double dn = d(j + 1);
    // This is f_j^2 (1/d_j + 1/d_{j+1}). With a single threshold the two probabilities sum to 1
    // and it reduces to f^2 / (F (1 - F)), the binomial weight.
    a.wt(j, j) = a.c * mem.f(j) * mem.f(j) * (dj + dn) / (dj * dn) / a.phi;
    if (j < t) {
      const double off = -a.c * mem.f(j) * mem.f(j + 1) / (dn * a.phi);
      a.wt(j, j + 1) = off;
      a.wt(j + 1, j) = off;
    }
  }
}

}  // namespace

void aiglms(Error_handler& errh, const Aiglms_args& a) {
  Frame frame(errh, "AIGLMS");
  // Read before the dispatch because the probit and multinomial branches may overwrite y. For a
  // missing y the mean, derivative and weight are still formed.
  const bool observed = !is_missing_value(a.y);
  switch (a.distbn) {
    case family_gaussian:
      normal(errh, a, observed);
      return;
    case family_binomial:
      binomial(errh, a, observed);
      return;
    case family_poisson:
      poisson(errh, a, observed);
      return;
    case family_gamma:
      gamma(errh, a, observed);
      return;
    case family_negative_binomial:
      negative_binomial(errh, a, observed);
      return;
    case family_multinomial:
      cumulative_multinomial(errh, a, observed);
      return;
    default:
      eht_add(errh, {.message = "unexpected distribution, distbn = " + to_string_integer_i8b(a.distbn),
                     .etype = etype_internal});
      return;
  }
}

}  // namespace tarvex
