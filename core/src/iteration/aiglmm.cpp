// One GLM pass: per-record observation checks, working variate and the
// end-of-pass messages. A binomial total that is not positive cannot turn a
// count into a proportion: it is counted as invalid data with its own message
// instead of dividing by it.
#include "iteration/aiglmm.hpp"

#include <cassert>
#include <string>

#include "constants.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "model_description/model_json_predicates.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

std::string real_text(double v) { return to_string_real_wp(v, std::nullopt, true); }
std::string int_text(std::int64_t v) { return to_string_integer_i8b(v); }

bool is_binomial_kind(std::int64_t distbn) { return distbn == family_binomial || distbn == family_multinomial; }

// Checks and scales the observation; false when the pass must restart.
bool checked_observation(Error_handler& errh, Aiglmm_pass& pass, const Aiglmm_record_args& a, double& y) {
  if (is_binomial_kind(a.distbn)) {
    // Set by the range check so that the test of the total below does not count the record again:
    // y = -1 with total 0 fails both but adds one to the count.
    bool invalid = false;  // one count per record
    if (a.first_pass) {
      // One value above 1 shows that the data are counts, yet earlier records of the pass were
      // already treated as proportions. The switch is therefore set and the pass given up; on the
      // next run `counts` is true and this branch is not taken again.
      if (y > 1.0 && !a.counts) {
        eht_add(errh, "assuming binomial/multinomial data expressed as counts", etype_note);
        a.counts = true;
        a.restart = true;
        return false;
      }
      invalid = y < 0.0 || y > a.total;
      if (invalid) {
        eht_add(errh, "invalid Binomial/multinomial proportion " + real_text(y) + "/" + real_text(a.total) +
                          " in record " + int_text(a.record),
                etype_warning);
        ++pass.invalid_count;
      }
    }
    if (a.counts) {
      // A count becomes a proportion here, for example 3 out of 12 gives 0.25. This happens in
      // every pass, since the caller's value itself is not changed.
      if (a.total > 0.0) {
        y /= a.total;
      } else {
        if (a.first_pass && !invalid) {
          eht_add(errh, "invalid Binomial/multinomial total " + real_text(a.total) + " in record " + int_text(a.record),
                  etype_warning);
          ++pass.invalid_count;
        }
        y = 0.0;
      }
    }
    return true;
  }
  if (a.first_pass && y < 0.0) {
    const char* name = a.distbn == family_poisson ? "invalid Poisson data value"
                       : a.distbn == family_gamma ? "invalid Gamma data value"
                       : a.distbn == family_negative_binomial ? "invalid Negative Binomial data value"
                                                              : nullptr;
    // Other distributions have no name here, so a negative Gaussian value, for instance, passes
    // without a message or a count.
    if (name != nullptr) {
      eht_add(errh, std::string(name) + " " + real_text(y) + " in record " + int_text(a.record), etype_warning);
      ++pass.invalid_count;
    }
  }
  return true;
}

}  // namespace

void aiglmm_start_pass(Aiglmm_pass& pass) {
  // Must run before the first record of each pass, also after a restart, or the counts and sums of
  // the abandoned records stay in. `memory` is not cleared here.
  pass.high_count = 0;
  pass.low_count = 0;
  pass.high_sum = 0.0;
  pass.low_sum = 0.0;
  pass.invalid_count = 0;
  pass.half_deviance = 0.0;
}

double aiglmm_poisson_floor(double starting_mean, std::int64_t count) {
  // A mean of 12 over 4 records gives 3; without records the mean is returned as it is, which
  // avoids a division by zero.
  return count >= 1 ? starting_mean / static_cast<double>(count) : starting_mean;
}

void aiglmm_record(Error_handler& errh, Aiglmm_pass& pass, const Aiglmm_record_args& a) {
  Frame frame(errh, "AIGLMM");
  // Cleared for every record, so the caller has to look at it after each call; a later record
  // would wipe the request.
  a.restart = false;
  double y = a.y;
  const bool observed = !is_missing_value(y);
  if (a.distbn == family_multinomial && !observed) {
    // A missing response ends the record's thresholds.
    a.z = 0.0;
    return;
  }
  // On a restart request the record ends here, with its working variate not set and nothing added
  // to the deviance.
  if (observed && !checked_observation(errh, pass, a, y)) return;
  // The scaled value is stored, not the raw count, and it has to be in place before `aiglms`
  // receives the array.
  if (a.distbn == family_multinomial) {
    assert(a.category_values != nullptr);
    (*a.category_values)(a.category) = y;
  }

  // Binomial proportions of a total N have variance mu(1-mu)/N: the total
  // enters the record's weight and deviance with the prior weight.
  const double c = a.distbn == family_binomial && a.total > 0.0 ? a.c * a.total : a.c;
  // The call gets this local, and the working variate below uses it as it stands after the call
  // together with the `mu` and `dmu` of the same call.
  double eta = a.eta;
  aiglms(errh, {.distbn = a.distbn,
                .link = a.link,
                .eta = eta,
                .wt = a.wt,
                .i = a.category,
                .nthr = a.nthr,
                .phi = a.phi,
                .half_deviance = pass.half_deviance,
                .shape = a.shape,
                .censor = a.censor,
                .category_values = a.category_values,
                .dmu = a.dmu,
                .mu = a.mu,
                .c = c,
                .poisson_floor = a.poisson_floor,
                .high_count = pass.high_count,
                .low_count = pass.low_count,
                .memory = pass.memory,
                .high_sum = pass.high_sum,
                .low_sum = pass.low_sum,
                .y = y});
  if (errh.terminate) return;
  // A missing response still goes through `aiglms`, except for the multinomial case that left
  // earlier; only its working variate is fixed at zero.
  if (!observed) {
    a.z = 0.0;
  } else if (a.distbn == family_gaussian && a.link == link_identity) {
    // With the identity link mu equals eta and the derivative is 1, so the general formula reduces
    // to this difference.
    a.z = y - a.offset;
  } else {
    // This is the response linearised around the current eta, less the offset, which is not
    // fitted. With eta 0, mu 1, dmu 1, y 3 and offset 0.5 it gives 2 + 0 - 0.5 = 1.5.
    a.z = (y - a.mu) / a.dmu + eta - a.offset;
  }
}

void aiglmm_finish(Error_handler& errh, const Aiglmm_pass& pass, const Aiglmm_finish_args& a) {
  Frame frame(errh, "AIGLMM");
  a.abort = false;
  if (pass.low_count + pass.high_count > 0) {
    // Out-of-bounds predictions are tolerated with a warning in early iterations, when the
    // estimates may still settle; from the limit on they end the fit.
    if (a.iteration >= aiglmm_bounds_abort_iteration) {
      eht_add(errh, {.message = "aborting GLM fit because predicted values are out of bounds, "
                                "try a different reasonable link function",
                     .etype = etype_error,
                     .terminate = true});
      a.abort = true;
    } else {
      // One of the two counts may be zero while the other is not, so its mean is reported as 0
      // instead of dividing by zero.
      auto mean = [](double sum, std::int64_t n) { return n > 0 ? sum / static_cast<double>(n) : 0.0; };
      eht_add(errh,
              "GLM Bounds " + int_text(a.iteration) + " " + int_text(pass.low_count) + " " +
                  real_text(mean(pass.low_sum, pass.low_count)) + " " + int_text(pass.high_count) + " " +
                  real_text(mean(pass.high_sum, pass.high_count)),
              etype_warning);
    }
  }
  // Bad records are only counted during the pass, so each has had its own message before the fit
  // is stopped here. The deviance is not set in this case.
  if (pass.invalid_count > 0) {
    eht_add(errh, {.message = int_text(pass.invalid_count) + " invalid data values for GLMM",
                   .etype = etype_error,
                   .terminate = true});
    eht_add(errh, "NB. Express binomial data as proportions.", etype_continuation);
    return;
  }
  // The pass sums half the deviance with the sign reversed, so a sum of -10 is reported as 20.
  a.deviance = -2.0 * pass.half_deviance;
  if (a.first_pass) eht_add(errh, "the LogL value is unsuitable for comparing GLM models", etype_warning);
}

}  // namespace tarvex
