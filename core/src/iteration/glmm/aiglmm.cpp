// One GLM pass: per-record observation checks, working variate and the
// end-of-pass messages, and the pass over all records of a fit. A binomial
// total that is not positive is counted as invalid data with its own message
// (a count cannot become a proportion of it, and a proportion of no trials
// would otherwise weigh as one trial).
#include "iteration/glmm/aiglmm.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

#include "constants.hpp"
#include "equations/equation_store.hpp"
#include "iteration/glmm/initql.hpp"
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
    bool invalid = false;  // one count per record
    if (a.first_pass) {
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
    // A record whose total is not positive carries no trials: as counts it
    // cannot become a proportion, and as a proportion it would count as one
    // trial. Either way it is invalid data.
    if (a.first_pass && !invalid && !(a.total > 0.0)) {
      eht_add(errh, "invalid Binomial/multinomial total " + real_text(a.total) + " in record " + int_text(a.record),
              etype_warning);
      ++pass.invalid_count;
    }
    if (a.counts) y = a.total > 0.0 ? y / a.total : 0.0;
    return true;
  }
  // An infinite observation has no finite working variate: it is invalid
  // data like a negative count, not a value for the equations. A gamma
  // response of 0 has no finite deviance (log(y / mu)).
  if (a.first_pass && (y < 0.0 || !std::isfinite(y) || (a.distbn == family_gamma && y == 0.0))) {
    const char* name = a.distbn == family_poisson ? "invalid Poisson data value"
                       : a.distbn == family_gamma ? "invalid Gamma data value"
                       : a.distbn == family_negative_binomial ? "invalid Negative Binomial data value"
                       : !std::isfinite(y)                    ? "invalid Normal data value"
                                                              : nullptr;
    if (name != nullptr) {
      eht_add(errh, std::string(name) + " " + real_text(y) + " in record " + int_text(a.record), etype_warning);
      ++pass.invalid_count;
    }
  }
  return true;
}

}  // namespace

void aiglmm_start_pass(Aiglmm_pass& pass) {
  pass.high_count = 0;
  pass.low_count = 0;
  pass.high_sum = 0.0;
  pass.low_sum = 0.0;
  pass.invalid_count = 0;
  pass.half_deviance = 0.0;
}

double aiglmm_poisson_floor(double starting_mean, std::int64_t count) {
  return count >= 1 ? starting_mean / static_cast<double>(count) : starting_mean;
}

void aiglmm_record(Error_handler& errh, Aiglmm_pass& pass, const Aiglmm_record_args& a) {
  Frame frame(errh, "AIGLMM");
  a.restart = false;
  double y = a.y;
  const bool observed = !is_missing_value(y);
  if (a.distbn == family_multinomial && !observed) {
    // A missing response ends the record's thresholds.
    a.z = 0.0;
    return;
  }
  if (observed && !checked_observation(errh, pass, a, y)) return;
  if (a.distbn == family_multinomial) {
    assert(a.category_values != nullptr);
    (*a.category_values)(a.category) = y;
  }

  // Binomial proportions of a total N have variance mu(1-mu)/N: the total
  // enters the record's weight and deviance with the prior weight.
  const double c = a.distbn == family_binomial && a.total > 0.0 ? a.c * a.total : a.c;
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
  if (!observed) {
    a.z = 0.0;
  } else if (a.distbn == family_gaussian && a.link == link_identity) {
    a.z = y - a.offset;
  } else {
    a.z = (y - a.mu) / a.dmu + eta - a.offset;
  }
}

void aiglmm_finish(Error_handler& errh, const Aiglmm_pass& pass, const Aiglmm_finish_args& a) {
  Frame frame(errh, "AIGLMM");
  a.abort = false;
  if (pass.low_count + pass.high_count > 0) {
    if (a.iteration >= aiglmm_bounds_abort_iteration) {
      eht_add(errh, {.message = "aborting GLM fit because predicted values are out of bounds, "
                                "try a different reasonable link function",
                     .etype = etype_error,
                     .terminate = true});
      a.abort = true;
    } else {
      auto mean = [](double sum, std::int64_t n) { return n > 0 ? sum / static_cast<double>(n) : 0.0; };
      eht_add(errh,
              "GLM Bounds " + int_text(a.iteration) + " " + int_text(pass.low_count) + " " +
                  real_text(mean(pass.low_sum, pass.low_count)) + " " + int_text(pass.high_count) + " " +
                  real_text(mean(pass.high_sum, pass.high_count)),
              etype_warning);
    }
  }
  if (pass.invalid_count > 0) {
    eht_add(errh, {.message = int_text(pass.invalid_count) + " invalid data values for GLMM",
                   .etype = etype_error,
                   .terminate = true});
    eht_add(errh, "NB. Express binomial data as proportions.", etype_continuation);
    return;
  }
  a.deviance = -2.0 * pass.half_deviance;
  if (a.first_pass) eht_add(errh, "the LogL value is unsuitable for comparing GLM models", etype_warning);
}

namespace {

// The first pass: responses saved from the design rows, the starting linear
// predictor and the Poisson floor.
bool start_glm(Error_handler& errh, Glm_fit& glm) {
  const std::int64_t n = glm.n_records;
  if (!glm.y.try_allocate(1, std::max<std::int64_t>(n, 1), 0.0) ||
      !glm.weights.try_allocate(1, std::max<std::int64_t>(n, 1), 1.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = n});
    return false;
  }
  double mean = 0.0;
  if (!glm_initial_predictor(errh, glm, n, mean)) return false;
  glm.poisson_floor = aiglmm_poisson_floor(mean < initql_small_mean ? initql_small_mean_start : mean, n);
  return true;
}

// The first pass of a cumulative multinomial fit: the responses saved, the
// description from initql, and a start of every threshold from the observed
// cumulative proportion of its categories, so that the first thresholds
// already lie apart (one start for all would crowd them into the 0.01 gaps).
bool start_cumulative(Error_handler& errh, Glm_fit& glm, std::int64_t records) {
  const std::int64_t k = glm.thresholds;
  if (!glm.y.try_allocate(1, std::max<std::int64_t>(glm.n_records, 1), 0.0) ||
      !glm.weights.try_allocate(1, std::max<std::int64_t>(2 * glm.n_records, 1), 0.0) ||
      !glm.threshold_start.try_allocate(1, k, 0.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = 2 * glm.n_records});
    return false;
  }
  double mean = 0.0;
  if (!glm_initial_predictor(errh, glm, glm.n_records, mean)) return false;
  Array1<double> cumulative = Array1<double>::sized(k, 0.0);
  std::int64_t observed = 0;
  for (std::int64_t rec = 1; rec <= records; ++rec) {
    const std::int64_t base = (rec - 1) * k;
    if (is_missing_value(glm.y(base + 1))) continue;
    ++observed;
    double sum = 0.0;
    for (std::int64_t j = 1; j <= k; ++j) {
      const double y = glm.y(base + j);
      if (!is_missing_value(y)) sum += glm.total(base + j) > 0.0 && glm.counts ? y / glm.total(base + j) : y;
      cumulative(j) += sum;
    }
  }
  // Proportions of 0 or 1 have no finite start: kept inside [0.01, 0.99].
  for (std::int64_t j = 1; j <= k; ++j) {
    const double m = observed > 0 ? cumulative(j) / static_cast<double>(observed) : 0.5;
    glm.threshold_start(j) = initql_cumulative_start(glm.link, std::clamp(m, initql_small_mean, 0.99));
  }
  return true;
}

// One pass of a cumulative multinomial fit: the k design rows of a record
// are its thresholds 1..k in order, each visited by aiglmm_record with the
// record's category values, and the record's tri-diagonal weight matrix
// left in glm.weights (two values per row). A record whose response is
// missing gets working variates 0 and no weight.
void aiglmm_cumulative(Error_handler& errh, Glm_fit& glm, const Aiglmm_args& a) {
  const std::int64_t k = glm.thresholds;
  if (k < 2 || glm.n_records % k != 0) {
    eht_add(errh, {.message = "the cumulative multinomial pass needs the " + int_text(k) +
                              " threshold rows of every record: " + int_text(glm.n_records) + " rows",
                   .etype = etype_internal});
    return;
  }
  const std::int64_t records = glm.n_records / k;
  const bool first = !glm.started;
  if (first && !start_cumulative(errh, glm, records)) return;
  Design_mtx& d = *glm.design;
  const bool offsets = glm.offset.allocated() && glm.offset.size() >= glm.n_records;
  Aiglmm_pass pass;
  Array2<double> wt = Array2<double>::sized(k, k, 0.0);
  Array1<double> categories = Array1<double>::sized(k, 0.0);
  for (;;) {
    aiglmm_start_pass(pass);
    bool restart = false;
    for (std::int64_t rec = 1; rec <= records && !restart; ++rec) {
      const std::int64_t base = (rec - 1) * k;
      wt.fill(0.0);
      bool missing = false;
      for (std::int64_t j = 1; j <= k; ++j) {
        const std::int64_t r = base + j;
        const std::int64_t slot = d.row_start(r) + 1;
        if (missing) {
          d.values(slot) = 0.0;
          continue;
        }
        const double offset = offsets ? glm.offset(r) : 0.0;
        const double eta =
            first ? glm.threshold_start(j) : g5vybr(d.values, d.columns, a.sol, a.NEQ, slot) + offset;
        double z = 0.0, mu = 0.0, dmu = 0.0;
        aiglmm_record(errh, pass,
                      {.distbn = glm.distbn,
                       .link = glm.link,
                       .eta = eta,
                       .offset = offset,
                       .y = glm.y(r),
                       .total = glm.total(r),
                       .shape = glm.shape,
                       .category = j,
                       .nthr = k,
                       .record = rec,
                       .first_pass = first,
                       .category_values = &categories,
                       .counts = glm.counts,
                       .wt = wt,
                       .z = z,
                       .mu = mu,
                       .dmu = dmu,
                       .restart = restart});
        if (errh.terminate) return;
        if (restart) break;
        missing = is_missing_value(glm.y(r));
        d.values(slot) = missing ? 0.0 : z;
      }
      if (restart) break;
      for (std::int64_t j = 1; j <= k; ++j) {
        glm.weights(2 * (base + j) - 1) = missing ? 0.0 : wt(j, j);
        glm.weights(2 * (base + j)) = missing || j == k ? 0.0 : wt(j, j + 1);
      }
    }
    if (!restart) break;
  }
  aiglmm_finish(errh, pass, {.iteration = a.iteration, .first_pass = first, .deviance = glm.deviance, .abort = a.abort});
  glm.started = true;
}

// Counts and binomial totals that are not whole numbers are used as they
// are, but said once, with the first record.
void report_non_integer_data(Error_handler& errh, const Glm_fit& glm, std::int64_t records) {
  const bool counts = glm.distbn == family_poisson || glm.distbn == family_negative_binomial;
  const bool totals = glm.distbn == family_binomial && glm.weight_variable > 0;
  if (!counts && !totals) return;
  std::int64_t found = 0, first = 0;
  double value = 0.0;
  for (std::int64_t r = 1; r <= records; ++r) {
    if (is_missing_value(glm.y(r))) continue;
    const double v = counts ? glm.y(r) : glm.total(r);
    if (!std::isfinite(v) || v == std::floor(v)) continue;
    if (found++ == 0) {
      first = r;
      value = v;
    }
  }
  if (found == 0) return;
  const std::string what = glm.distbn == family_poisson            ? "the Poisson response"
                           : glm.distbn == family_negative_binomial ? "the Negative Binomial response"
                                                                     : "the binomial total";
  eht_add(errh,
          what + " is not a whole number in " + int_text(found) + " records, the first being record " +
              int_text(first) + " (" + real_text(value) + "); the values are used as they are",
          etype_warning);
}

}  // namespace

bool glm_initial_predictor(Error_handler& errh, Glm_fit& glm, std::int64_t records, double& mean) {
  const Design_mtx& d = *glm.design;
  if (!glm.total.allocated() || glm.total.size() < records) {
    if (!glm.total.try_allocate(1, std::max<std::int64_t>(glm.n_records, 1), 1.0)) {
      eht_add(errh, {.ecode = ehc_alloc_fail, .iv = glm.n_records});
      return false;
    }
  }
  double sum = 0.0, total_sum = 0.0;
  std::int64_t observed = 0;
  for (std::int64_t r = 1; r <= records; ++r) {
    glm.y(r) = d.values(d.row_start(r) + 1);
    // A record of prior weight 0 is not part of the fit, nor of its start.
    if (is_missing_value(glm.y(r)) || !(glm.prior_weight(r) > 0.0)) continue;
    sum += glm.y(r);
    total_sum += glm.total(r);
    ++observed;
  }
  report_non_integer_data(errh, glm, records);
  mean = observed > 0 ? sum / static_cast<double>(observed) : 0.0;
  const double total_mean = observed > 0 ? total_sum / static_cast<double>(observed) : 1.0;
  initql(errh, {.distbn = glm.distbn,
                .link = glm.link,
                .weight_variable = glm.weight_variable,
                .mean = mean,
                .total = total_mean,
                .start = glm.start,
                .dispersion = glm.dispersion,
                .shape = glm.shape,
                .quadrature_points = glm.quadrature_points,
                .counts = glm.counts,
                .hglm = &glm.hglm});
  return !errh.terminate;
}

void aiglmm(Error_handler& errh, Glm_fit& glm, const Aiglmm_args& a) {
  Frame frame(errh, "AIGLMM");
  a.abort = false;
  if (glm.design == nullptr || glm.n_records < 0 || glm.n_records > glm.design->row_start.size()) {
    eht_add(errh, {.message = "the GLM pass has no design rows for its records", .etype = etype_internal});
    return;
  }
  if (glm.distbn == family_multinomial) {
    aiglmm_cumulative(errh, glm, a);
    return;
  }
  const bool first = !glm.started;
  if (first && !start_glm(errh, glm)) return;
  Design_mtx& d = *glm.design;
  const bool offsets = glm.offset.allocated() && glm.offset.size() >= glm.n_records;
  Aiglmm_pass pass;
  Array2<double> wt = Array2<double>::sized(1, 1, 0.0);
  for (;;) {
    aiglmm_start_pass(pass);
    bool restart = false;
    for (std::int64_t r = 1; r <= glm.n_records; ++r) {
      const std::int64_t slot = d.row_start(r) + 1;
      const double offset = offsets ? glm.offset(r) : 0.0;
      const double eta = first ? glm.start : g5vybr(d.values, d.columns, a.sol, a.NEQ, slot) + offset;
      double z = 0.0, mu = 0.0, dmu = 0.0;
      wt(1, 1) = 0.0;
      aiglmm_record(errh, pass,
                    {.distbn = glm.distbn,
                     .link = glm.link,
                     .eta = eta,
                     .offset = offset,
                     .y = glm.y(r),
                     .total = glm.total(r),
                     .c = glm.prior_weight(r),
                     .shape = glm.shape,
                     .poisson_floor = glm.poisson_floor,
                     .record = r,
                     .first_pass = first,
                     .counts = glm.counts,
                     .wt = wt,
                     .z = z,
                     .mu = mu,
                     .dmu = dmu,
                     .restart = restart});
      if (errh.terminate) return;
      if (restart) break;
      d.values(slot) = z;
      glm.weights(r) = is_missing_value(glm.y(r)) ? 1.0 : wt(1, 1);
    }
    if (!restart) break;
  }
  aiglmm_finish(errh, pass, {.iteration = a.iteration, .first_pass = first, .deviance = glm.deviance, .abort = a.abort});
  glm.started = true;
}

}  // namespace tarvex
