// The quadrature pass and its per-record, per-point arithmetic. Group
// likelihoods are kept as logarithms and the posterior probabilities formed
// relative to the largest term, so that groups with many records do not
// underflow. The Poisson factor is taken relative to the record's mean at the
// random effects' zero (the reference mean) and the reference is added back
// once per record for the marginal log-likelihood.
#include "iteration/aiquad.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "fit_job/fit_job_state_type.hpp"
#include "iteration/aiglms.hpp"
#include "model_description/model_json_predicates.hpp"
#include "numerics/distributions.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double quad_probit_eta_limit = 5.0;
constexpr double quad_probit_mu_low = 1e-4;
constexpr double quad_probit_mu_high = 0.9999;
constexpr double quad_logit_eta_limit = 10.0;
constexpr double quad_mu_low = 1e-6;
constexpr double quad_mu_high = 0.999999;
constexpr double quad_poisson_eta_limit = 15.0;
// Posterior probabilities are allocated and stored only when the pass number has reached this
// value; earlier passes leave the caller's table alone.
constexpr i64 posterior_pass = 556;

std::string real_text(double v) { return to_string_real_wp(v, std::nullopt, true); }
std::string int_text(i64 v) { return to_string_integer_i8b(v); }

void stop(Error_handler& errh, std::string message, std::int64_t etype) {
  eht_add(errh, {.message = std::move(message), .etype = etype, .terminate = true});
}

void binomial_point(Error_handler& errh, const Quad_record& r, double eta, Quad_point_value& out) {
  // The rest of the function works with a proportion, so counts are divided by their total here.
  double y = r.counts ? (r.total > 0.0 ? r.y / r.total : 0.0) : r.y;
  // A positive total is required, as it ends up in the denominators below; the first pass of
  // `aiquad` rejects observed records without one.
  const double N = r.total;
  double mu = 0.0, dmu = 0.0;
  switch (r.link) {
    case link_probit:
      if (eta < -quad_probit_eta_limit || eta > quad_probit_eta_limit) {
        // The side is noted before eta is overwritten, since both the limit and the bounded mean
        // depend on it.
        const bool low = eta < 0.0;
        eta = low ? -quad_probit_eta_limit : quad_probit_eta_limit;
        mu = low ? quad_probit_mu_low : quad_probit_mu_high;
        y = mu;
        dmu = glm_probit_dmu_clipped;
      } else {
        mu = std::clamp(alnorm(eta, false), quad_probit_mu_low, quad_probit_mu_high);
        dmu = glm_normal_density(eta);
      }
      break;
    case link_identity:
      mu = eta;
      dmu = 1.0;
      break;
    case link_logit:
      eta = std::clamp(eta, -quad_logit_eta_limit, quad_logit_eta_limit);
      // The derivative is formed from the bounded mean, so the two agree and the weight reduces to
      // N mu (1 - mu). At eta 0 with N = 10 that is mu 0.5, dmu 0.25 and weight 2.5.
      mu = std::clamp(1.0 / (1.0 + std::exp(-eta)), quad_probit_mu_low, quad_probit_mu_high);
      dmu = mu * (1.0 - mu);
      break;
    case link_cloglog: {
      eta = std::clamp(eta, -quad_logit_eta_limit, quad_logit_eta_limit);
      const double e = std::exp(eta);
      mu = 1.0 - std::exp(-e);
      // 1 - mu is exp(-e), so this is e * exp(-e), the derivative of the mean with respect to eta.
      dmu = e * (1.0 - mu);
      break;
    }
    default:
      eht_add(errh, {.message = "unexpected link for binomial distribution, link = " + int_text(r.link),
                     .etype = etype_internal});
      return;
  }
  // Applies to all links; it keeps both logarithms finite and the weight's denominator away from
  // zero, which the identity link alone would not ensure.
  mu = std::clamp(mu, quad_mu_low, quad_mu_high);
  // Turns the proportion back into a count: y 0.3 with N = 10 gives 3 successes and 7 failures.
  // The binomial coefficient is left out of the factor, so it is also absent from the
  // log-likelihood.
  const double successes = y * N;
  out.log_factor = successes * std::log(mu) + (N - successes) * std::log(1.0 - mu);
  out.log_reference = 0.0;
  const double D = N * dmu;
  out.z = eta + N * (y - mu) / D;
  out.w = D * D / ((1.0 - mu) * N * mu);
}

void poisson_point(const Quad_record& r, double eta, Quad_point_value& out) {
  double mu = 0.0, dmu = 0.0, mu0 = 0.0;
  // The branches compare link codes by size, so they depend on the numeric order of the constants:
  // codes from link_logit up to below link_sqrt use the exponential, smaller ones the identity.
  if (r.link >= link_sqrt) {
    mu = eta * eta;
    dmu = 2.0 * eta;
    mu0 = r.eta0 * r.eta0;
  } else if (r.link >= link_logit) {
    eta = std::clamp(eta, -quad_poisson_eta_limit, quad_poisson_eta_limit);
    mu = std::exp(eta);
    dmu = mu;
    // The reference gets the same limits as eta, so the ratio mu / mu0 stays finite and positive.
    mu0 = std::exp(std::clamp(r.eta0, -quad_poisson_eta_limit, quad_poisson_eta_limit));
  } else {
    mu = eta;
    dmu = 1.0;
    mu0 = r.eta0;
  }
  const double y = r.y;
  // Factor and reference add up to y log(mu) - mu. With y 3, mu 2 and mu0 4 they are -4.079 and
  // 4.159, together 0.079, which is 3 log(2) - 2. A zero count skips the logarithm, and the
  // factorial term is left out.
  out.log_factor = (y > 0.0 ? y * std::log(mu / mu0) : 0.0) - mu;
  out.log_reference = y > 0.0 ? y * std::log(mu0) : 0.0;
  out.z = eta + (y - mu) / dmu;
  out.w = dmu * dmu / mu;
}

// The record's coefficient of column c (0 when the row has none).
double coefficient(const Design_mtx& d, i64 first, i64 last, i64 c) {
  for (i64 e = first; e <= last; ++e)
    if (d.columns(e) == c) return d.values(e);
  return 0.0;
}

}  // namespace

void l_dist_quad(Error_handler& errh, const Quad_record& r, double random_part, Quad_point_value& out) {
  Frame frame(errh, "L_DIST_QUAD");
  // `eta0` holds the record's fixed part and offset; only the random part changes from point to
  // point.
  const double eta = r.eta0 + random_part;
  switch (r.distbn) {
    case family_binomial:
      binomial_point(errh, r, eta, out);
      return;
    case family_poisson:
      poisson_point(r, eta, out);
      return;
    case family_gamma:
      // Distributions without quadrature stop the fit and leave `out` unset, so callers must test
      // `terminate` before using it.
      stop(errh, "Gamma Quadrature not enabled", etype_error);
      return;
    case family_negative_binomial:
      stop(errh, "Negative Quadrature not enabled", etype_error);
      return;
    case family_gaussian:
      stop(errh, "LogNormal Quadrature not enabled", etype_internal);
      return;
    default:
      stop(errh, "Threshold Quadrature not enabled", etype_internal);
      return;
  }
}

void aiquad(Error_handler& errh, const Aiquad_args& a) {
  Frame frame(errh, "AIQUAD");
  const Design_mtx& d = a.design;
  const i64 nr = a.n_records;
  const i64 n = a.n;
  // Unallocated weights count as zero points, which the size check below rejects.
  const i64 s = a.point_weights.allocated() ? a.point_weights.size() : 0;
  const auto holds = [nr](const auto& v) { return v.allocated() && v.lbound() == 1 && v.ubound() >= nr; };
  // The upper limit of 3 on `n` matches the fixed length of `Hc` further down, so raising one
  // means raising the other. Zero records are accepted.
  if (n < 1 || n > 3 || s < 1 || !a.points.allocated() || a.points.rows() < n || a.points.columns() < s ||
      a.L.size() < packed_size(n) || nr < 0 || nr > d.row_start.size() || !holds(a.y) || !holds(a.total) ||
      !holds(a.group) || !holds(a.weights) || (a.offset != nullptr && !holds(*a.offset))) {
    eht_add(errh, {.message = "the quadrature pass was given inconsistent sizes", .etype = etype_internal});
    return;
  }
  const bool first_pass = a.pass <= 1;
  const bool binomial = a.distbn == family_binomial;

  // The observations, once.
  i64 invalid = 0;
  if (first_pass) {
    // This scan runs ahead of the range check because the upper bound there depends on it. For
    // values 0, 1, 4 only the third reveals counts, yet the first two must be judged as counts
    // too.
    if (binomial && !a.counts) {
      for (i64 r = 1; r <= nr; ++r) {
        if (!is_missing_value(a.y(r)) && a.y(r) > 1.0) {
          eht_add(errh, "assuming binomial data expressed as counts", etype_note);
          a.counts = true;
          break;
        }
      }
    }
    for (i64 r = 1; r <= nr; ++r) {
      const double y = a.y(r);
      if (is_missing_value(y)) continue;
      std::string text;
      if (binomial || a.distbn == family_multinomial) {
        const double top = a.counts ? a.total(r) : 1.0;
        // Written as a negated comparison so that a total that is not a number is refused as well.
        if (y < 0.0 || y > top || !(a.total(r) > 0.0)) text = "invalid Binomial/Threshold proportion ";
      } else if (y < 0.0) {
        text = a.distbn == family_poisson   ? "invalid Poisson count "
               : a.distbn == family_gamma   ? "invalid Gamma data "
               : a.distbn == family_negative_binomial ? "invalid Negative Binomial count "
                                                      : "";
      }
      if (text.empty()) continue;
      eht_add(errh, text + real_text(y) + " in record " + int_text(r), etype_warning);
      ++invalid;
    }
    // The stop waits until the loop is done, so every invalid record is listed in one run.
    if (invalid > 0) {
      stop(errh, int_text(invalid) + " invalid data values for GLMM " + "(NB: Express binomial data as proportions)",
           etype_error);
      return;
    }
  }

  // L z_k for every point.
  Array2<double> Lz = Array2<double>::sized(n, s, 0.0);
  for (i64 k = 1; k <= s; ++k)
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) Lz(i, k) += a.L(packed_lower(i, j)) * a.points(j, k);

  // The pass test comes first, so earlier passes never allocate. At least one column is requested,
  // which keeps a group count of zero valid.
  if (a.posterior != nullptr && a.pass >= posterior_pass &&
      !a.posterior->try_allocate(1, s, 1, std::max<i64>(a.n_groups, 1), 0.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = s * a.n_groups});
    return;
  }

  std::vector<double> log_l(static_cast<std::size_t>(s)), p(static_cast<std::size_t>(s));
  std::vector<double> coef(static_cast<std::size_t>(n));
  double accumulator = 0.0;
  i64 groups = 0, transformed = 0, observed = 0;
  Quad_point_value v;
  // The record's fixed part, its coefficients and its design entries.
  auto record_of = [&](i64 r, i64& first, i64& last) {
    // `row_start` gives the position just before the row. The row's first entry is the place of
    // the working variate, which is why the coefficients are read from `first + 1`.
    first = d.row_start(r) + 1;
    last = r < d.row_start.size() ? d.row_start(r + 1) : d.nentries;
    double eta0 = a.offset != nullptr ? (*a.offset)(r) : 0.0;
    for (i64 e = first + 1; e <= last; ++e) {
      const i64 c = d.columns(e);
      // Columns 2 to n + 1 belong to the random terms and are kept out of the fixed part; with n =
      // 2 those are columns 2 and 3. Columns beyond the equations or the solution vector add
      // nothing.
      if (c > n + 1 && c <= a.NEQ && c <= a.sol.ubound()) eta0 += d.values(e) * a.sol(c);
    }
    // `coef` is shared with `random_part`, so `record_of` must be called for a record before its
    // random part is asked for.
    for (i64 j = 1; j <= n; ++j) coef[static_cast<std::size_t>(j - 1)] = coefficient(d, first + 1, last, j + 1);
    return Quad_record{.distbn = a.distbn, .link = a.link, .y = a.y(r), .total = a.total(r), .counts = a.counts,
                       .eta0 = eta0};
  };
  auto random_part = [&](i64 k) {
    double sum = 0.0;
    for (i64 j = 1; j <= n; ++j) sum += coef[static_cast<std::size_t>(j - 1)] * Lz(j, k);
    return sum;
  };

  i64 start = 1;
  while (start <= nr) {
    // A group is a run of adjacent records, so the data must be sorted by group. Levels 1, 1, 2, 1
    // form three groups, and with `n_groups` 2 the fit stops.
    i64 end = start;
    while (end < nr && a.group(end + 1) == a.group(start)) ++end;
    if (++groups > a.n_groups) {
      stop(errh, "Quadrature grouping factor invalid", etype_error);
      return;
    }
    // The group's likelihood at every point.
    std::fill(log_l.begin(), log_l.end(), 0.0);
    double reference = 0.0;
    for (i64 r = start; r <= end; ++r) {
      // Missing responses add nothing to the likelihood; a group with no observed record keeps the
      // normalised point weights as its posterior.
      if (is_missing_value(a.y(r))) continue;
      i64 first = 0, last = 0;
      const Quad_record rec = record_of(r, first, last);
      for (i64 k = 1; k <= s; ++k) {
        l_dist_quad(errh, rec, random_part(k), v);
        if (errh.terminate) return;
        log_l[static_cast<std::size_t>(k - 1)] += v.log_factor;
      }
      // The reference does not depend on the point, so the value left by the last one is added
      // once per record.
      reference += v.log_reference;
    }
    double top = -1e300;
    for (i64 k = 1; k <= s; ++k) {
      // A point weight of zero gives minus infinity here and a probability of zero after the
      // exponential.
      p[static_cast<std::size_t>(k - 1)] = std::log(a.point_weights(k)) + log_l[static_cast<std::size_t>(k - 1)];
      top = std::max(top, p[static_cast<std::size_t>(k - 1)]);
    }
    double sum = 0.0;
    // Dividing by the largest term keeps the sum at 1 or more. Logs of -1000 and -1001 become 1
    // and 0.368, hence probabilities 0.731 and 0.269, where plain exponentials would both
    // underflow to zero.
    for (double& x : p) sum += (x = std::exp(x - top));
    for (double& x : p) x /= sum;
    // Puts the largest term back in logarithms; in that example the group adds -1000 + 0.313 =
    // -999.687 before the reference.
    accumulator += top + std::log(sum) + reference;
    if (a.posterior != nullptr && a.pass >= posterior_pass)
      for (i64 k = 1; k <= s; ++k) (*a.posterior)(k, groups) = p[static_cast<std::size_t>(k - 1)];

    // The records' working quantities, weighted by the posterior.
    for (i64 r = start; r <= end; ++r) {
      // A second loop over the group is needed because the weights below use probabilities that
      // depend on all its records. The coefficients are read before this record's entries are
      // overwritten.
      i64 first = 0, last = 0;
      const Quad_record rec = record_of(r, first, last);
      if (is_missing_value(a.y(r))) {
        // The record stays in the design with a zero working variate and unit weight, and it
        // enters neither of the two counts compared at the end.
        a.design.values(first) = 0.0;
        a.weights(r) = 1.0;
        continue;
      }
      ++observed;
      double H = 0.0, Hz = 0.0;
      double Hc[3] = {0.0, 0.0, 0.0};
      for (i64 k = 1; k <= s; ++k) {
        l_dist_quad(errh, rec, random_part(k), v);
        if (errh.terminate) return;
        const double pw = p[static_cast<std::size_t>(k - 1)] * v.w;
        H += pw;
        Hz += pw * v.z;
        // The mean is taken over the raw points, not over `Lz`, so the design entries are scaled
        // by the standardised effect without the factor `L`.
        for (i64 j = 1; j <= n; ++j) Hc[j - 1] += pw * a.points(j, k);
      }
      // A weight sum that is zero, negative or not a number leaves the record unchanged and
      // uncounted, which makes the comparison after the loop stop the fit.
      if (!(H > 0.0)) continue;
      // Weighted means replace the separate points: products 1 and 3 with z 2 and 4 give H 4 and a
      // working variate of 14 / 4 = 3.5.
      a.design.values(first) = Hz / H;
      a.weights(r) = H;
      for (i64 e = first + 1; e <= last; ++e) {
        const i64 c = d.columns(e);
        // For points -1 and 1 with those same products the mean is 2 / 4 = 0.5, which multiplies
        // the coefficient. The entries are changed in place, so the design must hold unscaled
        // coefficients when the pass begins.
        if (c >= 2 && c <= n + 1) a.design.values(e) *= Hc[c - 2] / H;
      }
      ++transformed;
    }
    start = end + 1;
  }
  if (transformed != observed) {
    stop(errh, int_text(transformed) + " records transformed; " + int_text(observed) + " expected", etype_error);
    return;
  }
  // Despite the field's name this is minus twice the marginal log-likelihood, and it is set only
  // when the whole pass succeeds.
  a.loglik = -2.0 * accumulator;
}

}  // namespace tarvex
