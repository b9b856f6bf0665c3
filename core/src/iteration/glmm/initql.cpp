// Starting linear predictor, link default and description of a GLM response.
// The starting mean is kept away from the edges of the link's domain (small
// means raised, binomial means shrunk towards 0.5) so the first working
// variates are finite.
#include "iteration/glmm/initql.hpp"

#include <cmath>
#include <initializer_list>

#include "model_description/model_json_predicates.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

bool one_of(std::int64_t link, std::initializer_list<std::int64_t> links) {
  for (std::int64_t l : links) {
    if (l == link) return true;
  }
  return false;
}

// The link kept for the distribution: the given one when the distribution
// takes it, its default otherwise; 0 for an unknown distribution.
std::int64_t kept_link(std::int64_t distbn, std::int64_t link) {
  // The result 0 is kept for an unknown distribution. initql tests for it and stops before it
  // writes to any argument.
  switch (distbn) {
    case family_gaussian:
      return one_of(link, {link_identity, link_inverse, link_censored}) ? link : link_log;
    case family_binomial:
    case family_multinomial:
      return one_of(link, {link_identity, link_probit, link_cloglog}) ? link : link_logit;
    case family_poisson:
      return one_of(link, {link_identity, link_sqrt}) ? link : link_log;
    case family_gamma:
      return one_of(link, {link_identity, link_log}) ? link : link_inverse;
    case family_negative_binomial:
      return one_of(link, {link_identity, link_log, link_inverse, link_log_odds}) ? link
                                                                                   : link_inverse_minus_one;
    default:
      return 0;
  }
}

// This is a jump, not a clamp: a mean of 0.005 becomes 0.1 while 0.02 stays 0.02. Zero and
// negative means also become 0.1, so the logs, roots and reciprocals taken afterwards are finite.
double raised_small_mean(double m) { return m < initql_small_mean ? initql_small_mean_start : m; }

}  // namespace

// The cases mirror the links that kept_link lets through. A link added there without a text here
// would be reported with an empty description.
std::string glm_description(std::int64_t distbn, std::int64_t link) {
  switch (distbn) {
    case family_gaussian:
      switch (link) {
        case link_identity: return "Normal; Identity  Mu=XB, V=S2";
        case link_inverse: return "Normal; Inverse   Mu=1/XB, V=S2";
        case link_log: return "Normal; Log   Mu=exp(XB), V=S2";
        case link_censored: return "Normal; Censored";
        default: return "";
      }
    case family_binomial:
      switch (link) {
        case link_identity: return "Binomial; Identity Mu=P=XB";
        case link_probit: return "Binomial; Probit Mu=P=Normal Integral(XB)";
        case link_cloglog: return "Binomial; Compl Log Log  Mu=P = 1-exp(-exp(XB))";
        case link_logit: return "Binomial; Logit  Mu=P=1/(1+exp(-XB))";
        default: return "";
      }
    case family_poisson:
      switch (link) {
        case link_identity: return "Poisson; Identity  Mu=XB  V=Mu";
        case link_sqrt: return "Poisson; Square root   Mu=(XB)^2   V=Mu";
        case link_log: return "Poisson; Log   Mu=exp(XB) V=Mu";
        default: return "";
      }
    case family_gamma:
      switch (link) {
        case link_identity: return "Gamma; Identity  Mu=XB=PHI/GAMMA";
        case link_log: return "Gamma; Log  Mu=exp(XB)=PHI/GAMMA";
        case link_inverse: return "Gamma; Inverse   Mu=1/XB=PHI/GAMMA";
        default: return "";
      }
    case family_negative_binomial:
      switch (link) {
        case link_identity: return "Negative Binomial; Identity  Mu=XB=PHI(1-P)/P";
        case link_log: return "Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P";
        case link_inverse: return "Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P";
        case link_log_odds: return "Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P";
        case link_inverse_minus_one: return "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P";
        default: return "";
      }
    case family_multinomial:
      switch (link) {
        case link_identity: return "Cum. Multinomial; Identity P=XB";
        case link_probit: return "Cum. Multinomial; Probit P=Normal Integral(XB)";
        case link_cloglog: return "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))";
        case link_logit: return "Cum. Multinomial; Logit  P=1/(1+exp(-XB))";
        default: return "";
      }
    default:
      return "";
  }
}

// Poisson has no line here because its description already ends in V=Mu. An empty result makes
// initql leave out the continuation line.
std::string glm_variance_line(std::int64_t distbn) {
  switch (distbn) {
    case family_binomial: return "V=Mu(1-Mu)/N";
    case family_gamma: return "V=Mu^2/PHI/N=PHI/N/Gamma^2";
    case family_negative_binomial: return "V=Mu(1+Mu/PHI)=PHI(1-P)/P^2";
    default: return "";
  }
}

// A mean above 0.99 is replaced by 0.5, which starts the logit and probit forms at 0 and the
// complementary log-log form at log(log 2), about -0.37. Only the upper end is bounded, so m has
// to be above 0 for the logs to be finite.
double initql_cumulative_start(std::int64_t link, double m) {
  if (m > initql_multinomial_high_mean) m = initql_multinomial_high_start;
  // A scaled logit takes the place of the normal quantile; like the quantile it is 0 at m = 0.5
  // and rises with m. For m = 0.8 it gives log(4) / 3.3, about 0.42.
  if (link == link_probit) return std::log(m / (1.0 - m)) / initql_probit_divisor;
  if (link == link_cloglog) return std::log(-std::log(1.0 - m));
  if (link == link_identity) return m;
  return std::log(m / (1.0 - m));
}

// The argument struct is const, but its reference members still write through to the caller: link,
// start, shape, dispersion and counts can all change. The link is settled first because both the
// start formula and the reported description depend on it.
void initql(Error_handler& errh, const Initql_args& a) {
  Frame frame(errh, "INIQL");
  const std::int64_t link = kept_link(a.distbn, a.link);
  if (link == 0) {
    eht_add(errh, {.message = "unexpected distribution, distbn = " + to_string_integer_i8b(a.distbn),
                   .etype = etype_internal});
    return;
  }
  a.link = link;
  double m = a.mean;
  double& s = a.start;
  switch (a.distbn) {
    case family_gaussian:
      // The raise applies to the identity and censored links too, so a mean of -5 starts at 0.1.
      if (m < initql_small_mean) m = initql_small_mean_start;
      if (a.shape <= 0.0) a.shape = 1.0;
      if (link == link_identity || link == link_censored) {
        s = m;
      } else if (link == link_inverse) {
        s = 1.0 / m;
      } else {
        s = std::log(m);
      }
      break;
    case family_binomial: {
      // A mean above 0.99 is read as counts even when the caller has not set the flag. With mean 6
      // and total 10, m becomes 0.6, o below is 0.56 and the logit start is about 0.24. With the
      // default total of 1 the division changes nothing.
      if (a.counts || m > initql_binomial_counts_mean) {
        // Counts: the mean is a proportion of the total only for a positive total.
        if (!(a.total > 0.0)) {
          // The negated comparison also brings a NaN total here. By now the link has been written
          // back, but start and counts are still as the caller left them.
          eht_add(errh, {.message = "invalid binomial total " + to_string_real_wp(a.total, std::nullopt, true) +
                                    " for a mean of counts " + to_string_real_wp(m, std::nullopt, true),
                         .ecode = ehc_invalid_input});
          return;
        }
        a.counts = true;
        m /= a.total;
      }
      // This maps proportions from 0..1 onto 0.2..0.8, so a mean of exactly 0 or 1 still has
      // finite logs. The logit start then lies between about -1.39 and 1.39.
      const double o = initql_binomial_offset + initql_binomial_slope * m;
      if (link == link_probit) {
        s = std::log(o / (1.0 - o)) / initql_probit_divisor;
      } else if (link == link_cloglog) {
        s = std::log(-std::log(1.0 - o));
      } else if (link == link_identity) {
        s = o;
      } else {
        s = std::log(o / (1.0 - o));
      }
      break;
    }
    case family_poisson:
      m = raised_small_mean(m);
      // Each branch inverts the mean function of its link, so Mu=(XB)^2 starts at the square root.
      // A mean of 0 under the log link is raised to 0.1 and starts at about -2.3.
      s = link == link_identity ? m : link == link_sqrt ? std::sqrt(m) : std::log(m);
      break;
    case family_gamma:
      if (a.shape <= 0.0) a.shape = 1.0;
      m = raised_small_mean(m);
      // Means below 0.01 have been raised by now, which keeps the reciprocal at or below about
      // 100.
      s = link == link_identity ? m : link == link_log ? std::log(m) : 1.0 / m;
      break;
    case family_negative_binomial:
      m = raised_small_mean(m);
      if (a.shape <= 0.0) a.shape = 1.0;
      if (link == link_identity) {
        s = m;
      } else if (link == link_log) {
        s = std::log(m);
      } else if (link == link_inverse) {
        s = 1.0 / m;
      } else if (link == link_log_odds) {
        // Solving Mu=-1/(1-exp(-XB)) for XB gives this form, which is negative for every positive
        // mean: m = 1 starts at -log(2), about -0.69.
        s = -std::log((m + 1.0) / m);
      } else {
        // This inverts Mu=1/XB-1, so m = 3 starts at 0.25.
        s = 1.0 / (m + 1.0);
      }
      break;
    // Only the multinomial family gets here, since kept_link has turned away unknown codes. A
    // family added to kept_link needs its own case above, or it would be started as a multinomial.
    default:  // cumulative multinomial
      s = initql_cumulative_start(link, m);
      break;
  }

  // The report follows the start value, so an invalid binomial total leaves only its error. The
  // continuation lines below belong to this note and have to come straight after it.
  eht_add(errh, "distribution and link: " + glm_description(a.distbn, link), etype_note);
  const std::string variance = glm_variance_line(a.distbn);
  if (!variance.empty()) eht_add(errh, variance, etype_continuation);
  if (a.weight_variable > 0) {
    eht_add(errh, "using weights from variable: " + to_string_integer_i8b(a.weight_variable), etype_continuation);
    // Which reading of the response the totals were given with.
    if (a.distbn == family_binomial) {
      eht_add(errh,
              a.counts ? "the response is read as counts of the binomial totals"
                       : "the response is read as proportions of the binomial totals",
              etype_continuation);
    }
  }
  if (a.quadrature_points > 0) {
    eht_add(errh, "using " + to_string_integer_i8b(a.quadrature_points) + " point Quadrature", etype_continuation);
  }
  // The floor is applied before the report, so the line below shows the factor that is handed
  // back.
  if (a.dispersion < initql_dispersion_floor) a.dispersion = initql_dispersion_floor_start;
  // Comparing in rounded thousandths treats 1.0004 as 1 and leaves it unreported, while 1.002 is
  // reported.
  if (std::llround(a.dispersion * 1000.0) != 1000) {
    eht_add(errh, "using Overdispersion factor of " + to_string_real_wp(a.dispersion, "f8.4"), etype_continuation);
  }

  // The refusal comes last, so the start value and the notes are already in place when this error
  // is added.
  if (a.hglm != nullptr && a.hglm->NHSECT > 0) {
    eht_add(errh, {.message = "HGLM models not supported", .etype = etype_internal});
  }
}

}  // namespace tarvex
