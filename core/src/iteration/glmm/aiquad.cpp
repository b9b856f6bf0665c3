// The quadrature pass and its per-record, per-point arithmetic. Group
// likelihoods are kept as logarithms and the posterior probabilities formed
// relative to the largest term, so that groups with many records do not
// underflow. The Poisson factor is taken relative to the record's mean at the
// random effects' zero (the reference mean) and the reference is added back
// once per record for the marginal log-likelihood.
#include "iteration/glmm/aiquad.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "constants.hpp"
#include "iteration/glmm/aiglmm.hpp"
#include "iteration/glmm/aiglms.hpp"
#include "iteration/glmm/initql.hpp"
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
// Tighter than what the probit and logit branches already apply; these bounds decide for the
// cloglog and identity links.
constexpr double quad_mu_low = 1e-6;
constexpr double quad_mu_high = 0.999999;
constexpr double quad_poisson_eta_limit = 15.0;
// Pass number from which aiquad allocates and fills the caller's posterior table.
constexpr i64 posterior_pass = 556;

std::string real_text(double v) { return to_string_real_wp(v, std::nullopt, true); }
std::string int_text(i64 v) { return to_string_integer_i8b(v); }

// Sets the terminate flag, which the record loops test after each l_dist_quad call before they use
// its result.
void stop(Error_handler& errh, std::string message, std::int64_t etype) {
  eht_add(errh, {.message = std::move(message), .etype = etype, .terminate = true});
}

void binomial_point(Error_handler& errh, const Quad_record& r, double eta, Quad_point_value& out) {
  // Counts are turned into a proportion of the total: 3 out of 12 becomes 0.25 with N = 12. A
  // total of zero gives 0 rather than a division by zero.
  double y = r.counts ? (r.total > 0.0 ? r.y / r.total : 0.0) : r.y;
  const double N = r.total;
  double mu = 0.0, dmu = 0.0;
  switch (r.link) {
    case link_probit:
      if (eta < -quad_probit_eta_limit || eta > quad_probit_eta_limit) {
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
      mu = std::clamp(1.0 / (1.0 + std::exp(-eta)), quad_probit_mu_low, quad_probit_mu_high);
      dmu = mu * (1.0 - mu);
      break;
    case link_cloglog: {
      // 1 - mu = exp(-e^eta) underflows to 0 for eta above about 3.6, and
      // e^eta (1 - mu) with it: the mean is limited first, and the
      // derivative taken where the limited mean lies, -(1 - mu) log(1 - mu)
      // (equal to e^eta (1 - mu) wherever the limit is not reached).
      eta = std::clamp(eta, -quad_logit_eta_limit, quad_logit_eta_limit);
      mu = std::clamp(-std::expm1(-std::exp(eta)), quad_mu_low, quad_mu_high);
      dmu = -(1.0 - mu) * std::log1p(-mu);
      break;
    }
    default:
      eht_add(errh, {.message = "unexpected link for binomial distribution, link = " + int_text(r.link),
                     .etype = etype_internal});
      return;
  }
  // The identity link can put the mean outside 0 to 1; limiting it here keeps both logarithms
  // below finite.
  mu = std::clamp(mu, quad_mu_low, quad_mu_high);
  const double successes = y * N;
  // The binomial coefficient is left out: it does not depend on the random effect, so the
  // posterior is unaffected, but the marginal log-likelihood lacks it too.
  out.log_factor = successes * std::log(mu) + (N - successes) * std::log(1.0 - mu);
  out.log_reference = 0.0;
  // N cancels in the working variate and stays in the weight. With y = 0.25, N = 12, eta = 0 and
  // the logit link, mu = 0.5 and dmu = 0.25, so D = 3, z = 0 - 3 / 3 = -1 and w = 9 / 3 = 3, which
  // is N mu (1 - mu).
  const double D = N * dmu;
  out.z = eta + N * (y - mu) / D;
  out.w = D * D / ((1.0 - mu) * N * mu);
}

void poisson_point(Error_handler& errh, const Quad_record& r, double eta, Quad_point_value& out) {
  double mu = 0.0, dmu = 0.0, mu0 = 0.0;
  // The branches go by the order of the link codes, not by equality: codes from link_sqrt up
  // square the predictor, those from link_logit up to it take the exponential, and lower ones the
  // identity. Renumbering the links would change which branch a fit takes.
  if (r.link >= link_sqrt) {
    mu = eta * eta;
    dmu = 2.0 * eta;
    mu0 = r.eta0 * r.eta0;
  } else if (r.link >= link_logit) {
    eta = std::clamp(eta, -quad_poisson_eta_limit, quad_poisson_eta_limit);
    mu = std::exp(eta);
    dmu = mu;
    // The reference mean has the same limits as mu, so their ratio stays finite and is 1 when the
    // random part is zero.
    mu0 = std::exp(std::clamp(r.eta0, -quad_poisson_eta_limit, quad_poisson_eta_limit));
  } else {
    mu = eta;
    dmu = 1.0;
    mu0 = r.eta0;
    // The identity link does not keep the mean positive at the outer points,
    // where the Poisson likelihood and weight have no value.
    if (!(mu > 0.0) || (r.y > 0.0 && !(mu0 > 0.0))) {
      stop(errh,
           "the Poisson mean went negative (" + real_text(mu > 0.0 ? mu0 : mu) + ") in record " + int_text(r.record) +
               " at a quadrature point: the identity link does not keep the mean positive; use the log or sqrt link",
           etype_error);
      return;
    }
  }
  const double y = r.y;
  // With y = 3, mu = 4 and mu0 = 2 the factor is 3 log 2 - 4 = -1.92 and the reference 3 log 2 =
  // 2.08; their sum is 3 log 4 - 4 = 0.16. The term log y! is in neither, so it is absent from the
  // log-likelihood.
  out.log_factor = (y > 0.0 ? y * std::log(mu / mu0) : 0.0) - mu;
  out.log_reference = y > 0.0 ? y * std::log(mu0) : 0.0;
  out.z = eta + (y - mu) / dmu;
  out.w = dmu * dmu / mu;
}

// The record's coefficient of column c (0 when the row has none).
double coefficient(const Design_mtx& d, i64 first, i64 last, i64 c) {
  // A linear search; when a column occurs twice in the row, its first entry counts.
  for (i64 e = first; e <= last; ++e)
    if (d.columns(e) == c) return d.values(e);
  return 0.0;
}

// Cyclic Jacobi rotations on the dense symmetric a (n x n, row-major): the
// eigenvalues are left on its diagonal and the eigenvectors in the columns
// of v. The matrices here are at most 7 x 7.
void symmetric_eigen(std::vector<double>& a, std::vector<double>& v, std::size_t n) {
  // Starts v as the identity; the rotations applied to a are accumulated in it. The input a is
  // overwritten, so callers must pass a copy they can lose.
  std::fill(v.begin(), v.end(), 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      diag += a[i * n + i] * a[i * n + i];
      for (std::size_t j = 0; j < i; ++j) off += a[i * n + j] * a[i * n + j];
    }
    // The off-diagonal squares are measured against those of the diagonal, so the test does not
    // depend on the scale of the matrix. An all-zero matrix passes at once.
    if (off <= 1e-30 * diag || off == 0.0) return;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (apq == 0.0) continue;
        // t is the smaller root, so a rotation never exceeds 45 degrees and the formula does not
        // cancel. For rows (2, 1) and (1, 2), theta = 0 and t = 1, and the diagonal becomes 1 and
        // 3.
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - sn * akq;
          a[k * n + q] = sn * akp + c * akq;
        }
        // The row update must follow the column update and read its results; together they form
        // the two-sided rotation that keeps the eigenvalues.
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - sn * aqk;
          a[q * n + k] = sn * apk + c * aqk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - sn * vkq;
          v[k * n + q] = sn * vkp + c * vkq;
        }
      }
    }
  }
}

}  // namespace

// The passes call this to get the log factor of a point, and aiquad calls it again for the working
// variate and weight once the posterior is known. On a family that stops the fit, out is left as
// it was, so callers test errh.terminate before they read it.
void l_dist_quad(Error_handler& errh, const Quad_record& r, double random_part, Quad_point_value& out) {
  Frame frame(errh, "L_DIST_QUAD");
  const double eta = r.eta0 + random_part;
  switch (r.distbn) {
    case family_binomial:
      binomial_point(errh, r, eta, out);
      // eta0 includes the offset, but the design row has no term for it, so it is taken off the
      // working variate.
      out.z -= r.offset;
      return;
    case family_poisson:
      poisson_point(errh, r, eta, out);
      out.z -= r.offset;
      return;
    case family_gamma:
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

// Works through the records one group at a time. A first sweep over a group sums its
// log-likelihood at the points and turns the sums into posterior probabilities; a second sweep
// uses these to replace the response, the covariance-factor slots and the weight of each observed
// record by posterior-weighted means. What such means lose in second moments goes into extra rows
// per group, so that the linear equations still see it.
void aiquad(Error_handler& errh, const Aiquad_args& a) {
  Frame frame(errh, "AIQUAD");
  const Design_mtx& d = a.design;
  const i64 nr = a.n_records;
  const i64 n = a.n;
  const i64 s = a.point_weights.allocated() ? a.point_weights.size() : 0;
  // The loops below index records 1 to nr without further checks, so arrays must start at 1 and
  // reach nr; a longer one is accepted.
  const auto holds = [nr](const auto& v) { return v.allocated() && v.lbound() == 1 && v.ubound() >= nr; };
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
    // One observation above 1 is enough to read the data as counts. This has to settle before the
    // validity check, whose upper bound depends on it: y = 3 with a total of 12 is valid as a
    // count and not as a proportion. The flag is the caller's, so later passes keep the choice.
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
        // An observed record also needs a positive total, since the total divides in the working
        // variate; the negated comparison rejects a total that is not a number.
        if (y < 0.0 || y > top || !(a.total(r) > 0.0)) text = "invalid Binomial/Threshold proportion ";
      } else if (y < 0.0 || !std::isfinite(y)) {
        text = a.distbn == family_poisson   ? "invalid Poisson count "
               : a.distbn == family_gamma   ? "invalid Gamma data "
               : a.distbn == family_negative_binomial ? "invalid Negative Binomial count "
                                                      : "";
      }
      // An empty text means either a valid value or a family that has no message of its own here.
      if (text.empty()) continue;
      eht_add(errh, text + real_text(y) + " in record " + int_text(r), etype_warning);
      ++invalid;
    }
    // Stops only after the loop, so that one run lists the invalid records together rather than
    // the first alone.
    if (invalid > 0) {
      stop(errh, int_text(invalid) + " invalid data values for GLMM " + "(NB: Express binomial data as proportions)",
           etype_error);
      return;
    }
  }

  // L z_k for every point.
  Array2<double> Lz = Array2<double>::sized(n, s, 0.0);
  // L is lower triangular, so the inner sum ends at i. With L11 = 2, L21 = 1, L22 = 3 and z = (1,
  // -1) the result is (2, -2).
  for (i64 k = 1; k <= s; ++k)
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) Lz(i, k) += a.L(packed_lower(i, j)) * a.points(j, k);

  if (a.posterior != nullptr && a.pass >= posterior_pass &&
      !a.posterior->try_allocate(1, s, 1, std::max<i64>(a.n_groups, 1), 0.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = s * a.n_groups});
    return;
  }
  const i64 m = packed_size(n);  // slots of the covariance factor
  const i64 rows_per_group = s + 1;
  // The group rows must lie after the data rows and fit both the design and the weights. With 100
  // records, 10 groups and 5 points they start at 101, take 6 rows a group and end at 160.
  if (a.group_rows_start > 0 &&
      (a.group_rows_start <= nr || a.group_rows_start - 1 + a.n_groups * rows_per_group > d.row_start.size() ||
       a.group_rows_start - 1 + a.n_groups * rows_per_group > a.weights.ubound())) {
    eht_add(errh, {.message = "the quadrature pass was given inconsistent group rows", .etype = etype_internal});
    return;
  }
  if (a.coefficients != nullptr &&
      (!a.coefficients->allocated() || a.coefficients->rows() < n || a.coefficients->columns() < nr)) {
    eht_add(errh, {.message = "the quadrature pass was given inconsistent coefficients", .etype = etype_internal});
    return;
  }

  const std::size_t S = static_cast<std::size_t>(s);
  const std::size_t M1 = static_cast<std::size_t>(m + 1);
  std::vector<double> log_l(S), p(S);
  std::vector<double> coef(static_cast<std::size_t>(n));
  // Per record: sums of p W u and p W u u' over the points, u = (working
  // variate, the slots' regressors c_i z_j); per group the second moments
  // that the condensed rows leave out.
  std::vector<double> u(M1), first(M1), second(M1 * (M1 + 1) / 2), group_moments(M1 * (M1 + 1) / 2);
  std::vector<double> dense(M1 * M1), vectors(M1 * M1);
  double accumulator = 0.0;
  i64 groups = 0, transformed = 0, observed = 0;
  Quad_point_value v;
  // The record's fixed part, its coefficients and its design entries.
  auto record_of = [&](i64 r, i64& first_entry, i64& last_entry) {
    // row_start holds the position before the row's first entry. That first entry is the response;
    // the regressors follow it.
    first_entry = d.row_start(r) + 1;
    last_entry = dmt_row_last(d, r);
    const double offset = a.offset != nullptr ? (*a.offset)(r) : 0.0;
    double eta0 = offset;
    if (a.start != nullptr) {
      // On a start value the solutions are not read at all: the fixed part is the same for the
      // records, apart from their offsets.
      eta0 += *a.start;
    } else {
      for (i64 e = first_entry + 1; e <= last_entry; ++e) {
        const i64 c = d.columns(e);
        // Columns 2 to m + 1 belong to the covariance factor and enter through random_part, so
        // adding them here would count the random effects twice.
        if (c > m + 1 && c <= a.NEQ && c <= a.sol.ubound()) eta0 += d.values(e) * a.sol(c);
      }
    }
    // The pass overwrites the entries in the slot columns, so the row holds the original
    // coefficients only until then. A caller that repeats the pass over the same rows has to
    // supply them in a separate table.
    for (i64 j = 1; j <= n; ++j)
      coef[static_cast<std::size_t>(j - 1)] =
          a.coefficients != nullptr ? (*a.coefficients)(j, r) : coefficient(d, first_entry + 1, last_entry, j + 1);
    return Quad_record{.distbn = a.distbn, .link = a.link, .y = a.y(r), .total = a.total(r), .counts = a.counts,
                       .eta0 = eta0, .offset = offset, .record = r};
  };
  // Reads coef as the last record_of call left it, so record_of must run first for the record in
  // hand.
  auto random_part = [&](i64 k) {
    double sum = 0.0;
    for (i64 j = 1; j <= n; ++j) sum += coef[static_cast<std::size_t>(j - 1)] * Lz(j, k);
    return sum;
  };
  // u at point k: the working variate, then c_i z_j in packed order.
  auto regressors = [&](i64 k, double z) {
    // The random part is the sum of c_i L_ij z_j, so c_i z_j is its derivative with respect to
    // L_ij. That is what lets the elements of L be estimated as ordinary regression coefficients.
    u[0] = z;
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j)
        u[static_cast<std::size_t>(packed_lower(i, j))] = coef[static_cast<std::size_t>(i - 1)] * a.points(j, k);
  };

  i64 start = 1;
  while (start <= nr) {
    // A group is a run of equal levels in consecutive records, so the records must be sorted by
    // group; a level that returns later would start a new group.
    i64 end = start;
    while (end < nr && a.group(end + 1) == a.group(start)) ++end;
    // Checked before the group is used, because its number indexes the posterior table and the
    // extra rows.
    if (++groups > a.n_groups) {
      stop(errh, "Quadrature grouping factor invalid", etype_error);
      return;
    }
    // The group's likelihood at every point.
    std::fill(log_l.begin(), log_l.end(), 0.0);
    double reference = 0.0;
    for (i64 r = start; r <= end; ++r) {
      // A missing observation says nothing about the random effects. In a group with no
      // observation the posterior is just the point weights.
      if (is_missing_value(a.y(r))) continue;
      i64 first_entry = 0, last_entry = 0;
      const Quad_record rec = record_of(r, first_entry, last_entry);
      for (i64 k = 1; k <= s; ++k) {
        l_dist_quad(errh, rec, random_part(k), v);
        if (errh.terminate) return;
        log_l[static_cast<std::size_t>(k - 1)] += v.log_factor;
      }
      reference += v.log_reference;
    }
    // Starts below any log-likelihood expected here, so the first point replaces it. Subtracting
    // the maximum makes the largest term exp(0) = 1, and the sum below can then not be zero.
    double top = -1e300;
    for (i64 k = 1; k <= s; ++k) {
      p[static_cast<std::size_t>(k - 1)] = std::log(a.point_weights(k)) + log_l[static_cast<std::size_t>(k - 1)];
      top = std::max(top, p[static_cast<std::size_t>(k - 1)]);
    }
    double sum = 0.0;
    // For logs of -1000 and -1001 the terms are 1 and 0.368, the sum is 1.368 and the posterior
    // 0.731 and 0.269. The group's log-likelihood is -1000 + log 1.368 = -999.69, although
    // exp(-1000) itself underflows.
    for (double& x : p) sum += (x = std::exp(x - top));
    for (double& x : p) x /= sum;
    accumulator += top + std::log(sum) + reference;
    if (a.posterior != nullptr && a.pass >= posterior_pass)
      for (i64 k = 1; k <= s; ++k) (*a.posterior)(k, groups) = p[static_cast<std::size_t>(k - 1)];

    // The records' working quantities, weighted by the posterior.
    std::fill(group_moments.begin(), group_moments.end(), 0.0);
    // A separate sweep, since the posterior probabilities need the likelihood of the whole group
    // before any record can be weighted.
    for (i64 r = start; r <= end; ++r) {
      i64 first_entry = 0, last_entry = 0;
      const Quad_record rec = record_of(r, first_entry, last_entry);
      // A missing record has no working variate. It is left out of the observed count, so the
      // check after the loop does not expect it among the transformed records.
      if (is_missing_value(a.y(r))) {
        a.design.values(first_entry) = 0.0;
        for (i64 e = first_entry + 1; e <= last_entry; ++e)
          if (d.columns(e) >= 2 && d.columns(e) <= m + 1) a.design.values(e) = 0.0;
        a.weights(r) = 1.0;
        continue;
      }
      ++observed;
      double H = 0.0;
      std::fill(first.begin(), first.end(), 0.0);
      std::fill(second.begin(), second.end(), 0.0);
      for (i64 k = 1; k <= s; ++k) {
        l_dist_quad(errh, rec, random_part(k), v);
        if (errh.terminate) return;
        // The posterior probability times the iterative weight is the weight of this point in the
        // sums; H is their total.
        const double pw = p[static_cast<std::size_t>(k - 1)] * v.w;
        H += pw;
        regressors(k, v.z);
        for (std::size_t x = 0; x < M1; ++x) {
          first[x] += pw * u[x];
          for (std::size_t y = 0; y <= x; ++y) second[x * (x + 1) / 2 + y] += pw * u[x] * u[y];
        }
      }
      // Also catches an H that is not a number. The record has been counted as observed but not as
      // transformed, so the check after the loop ends the fit.
      if (!(H > 0.0)) continue;
      // The row takes the weighted mean of the working variate and has weight H, so its
      // cross-products reproduce the products of the first moments over H.
      a.design.values(first_entry) = first[0] / H;
      a.weights(r) = H;
      // Every slot whose regressor is not zero must be in the row.
      i64 slots = 0, needed = 0;
      // Compares the slots with a nonzero regressor against those that have an entry in the row. A
      // slot without an entry would lose its part of the equations unseen; here it keeps the
      // record from being counted as transformed.
      for (std::size_t x = 1; x < M1; ++x)
        if (first[x] != 0.0) ++needed;
      for (i64 e = first_entry + 1; e <= last_entry; ++e) {
        const i64 c = d.columns(e);
        if (c < 2 || c > m + 1) continue;
        const double value = first[static_cast<std::size_t>(c - 1)] / H;
        a.design.values(e) = value;
        if (value != 0.0) ++slots;
      }
      // Adds the spread of u about its weighted mean, which the condensed row cannot carry. Two
      // points of weight 1 with u = 1 and 3 have second moment 10, first moment 4 and H = 2: the
      // row carries 16 / 2 = 8, and the remaining 2 goes to the group rows.
      for (std::size_t x = 0; x < M1; ++x)
        for (std::size_t y = 0; y <= x; ++y)
          group_moments[x * (x + 1) / 2 + y] += second[x * (x + 1) / 2 + y] - first[x] * first[y] / H;
      if (slots == needed) ++transformed;
    }

    // The group's second moments as rows: M = sum of lambda e e' over its
    // eigenvectors, one row sqrt(lambda) e each.
    if (a.group_rows_start > 0) {
      // groups counts from 1, so the first group starts at group_rows_start itself.
      const i64 row0 = a.group_rows_start + (groups - 1) * rows_per_group;
      for (std::size_t x = 0; x < M1; ++x)
        for (std::size_t y = 0; y <= x; ++y)
          dense[x * M1 + y] = dense[y * M1 + x] = group_moments[x * (x + 1) / 2 + y];
      symmetric_eigen(dense, vectors, M1);
      double largest = 0.0;
      for (std::size_t x = 0; x < M1; ++x) largest = std::max(largest, dense[x * M1 + x]);
      for (i64 t = 0; t < rows_per_group; ++t) {
        const i64 row = row0 + t;
        // These rows must have at least m + 1 entries, the response first and then the slots in
        // packed order, because they are written by position and not by column number.
        const i64 e0 = d.row_start(row) + 1;
        const std::size_t tt = static_cast<std::size_t>(t);
        const double lambda = tt < M1 ? dense[tt * M1 + tt] : 0.0;
        // Rounding can leave eigenvalues that are tiny or slightly negative, for which the square
        // root is noise or has no value; they give a row of zeros.
        const double scale = lambda > 1e-13 * largest ? std::sqrt(lambda) : 0.0;
        // The products of the rows add up to the moments: lambda = 4 with e = (0.6, 0.8) gives the
        // row (1.2, 1.6), whose squares 1.44 and 2.56 are lambda times the squares of e. Rows past
        // the number of eigenvectors are cleared.
        for (i64 x = 0; x <= m; ++x)
          a.design.values(e0 + x) = tt < M1 ? scale * vectors[static_cast<std::size_t>(x) * M1 + tt] : 0.0;
        // The scale is already in the entries, so the weight must be 1.
        a.weights(row) = 1.0;
      }
    }
    start = end + 1;
  }
  if (transformed != observed) {
    stop(errh, int_text(transformed) + " records transformed; " + int_text(observed) + " expected", etype_error);
    return;
  }
  // Reached only by a complete pass; a return before this leaves the caller's value unchanged.
  a.loglik = -2.0 * accumulator;
}

// Ties the quadrature pass to the state kept in the Glm_fit: it allocates and starts that state on
// the first pass, takes L from the solutions on later ones, and stores the result as the fit's
// deviance.
void aiquad_fit_pass(Error_handler& errh, Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ) {
  Frame frame(errh, "AIQUAD");
  const Quadrature_setup* q = glm.quadrature;
  // The design must hold exactly the data rows followed by s + 1 rows for each level, which is the
  // layout aiquad writes to.
  if (q == nullptr || glm.design == nullptr || q->n < 1 || q->data_records < 0 ||
      q->data_records + q->levels * (q->s + 1) != glm.n_records || glm.n_records > glm.design->row_start.size() ||
      !q->group.allocated() || q->group.size() < q->data_records) {
    eht_add(errh, {.message = "the quadrature pass has no design rows for its records", .etype = etype_internal});
    return;
  }
  const i64 nr = q->data_records;
  const i64 all = std::max<i64>(glm.n_records, 1);
  const bool first = !glm.started;
  if (first) {
    // The observations cover the data rows alone, while the weights cover the group rows too,
    // since aiquad sets a weight for those as well.
    if (!glm.y.try_allocate(1, std::max<i64>(nr, 1), 0.0) || !glm.weights.try_allocate(1, all, 1.0)) {
      eht_add(errh, {.ecode = ehc_alloc_fail, .iv = glm.n_records});
      return;
    }
    double mean = 0.0;
    if (!glm_initial_predictor(errh, glm, nr, mean)) return;
  }
  const i64 n = q->n;
  Array1<double> L = Array1<double>::sized(packed_size(n), 0.0);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const i64 c = 1 + packed_lower(i, j);
      // The first pass has no solutions yet and starts from the identity. Later passes read L from
      // equations 2 onwards in packed order, the columns where aiquad put the slot regressors; an
      // element without a solution counts as zero.
      L(packed_lower(i, j)) = first ? (i == j ? 1.0 : 0.0) : (c <= NEQ && c <= sol.ubound() ? sol(c) : 0.0);
    }
  // An offset that does not cover the data records is ignored as a whole rather than used in part.
  const Array1<double>* offset = glm.offset.allocated() && glm.offset.size() >= nr ? &glm.offset : nullptr;
  double minus2 = 0.0;
  // Counted before the call, because aiquad takes pass 1 as the one that checks the observations.
  ++glm.quadrature_pass;
  aiquad(errh, {.pass = glm.quadrature_pass,
                .design = *glm.design,
                .n_records = nr,
                .sol = sol,
                .NEQ = NEQ,
                .weights = glm.weights,
                .distbn = glm.distbn,
                .link = glm.link,
                .counts = glm.counts,
                .y = glm.y,
                .total = glm.total,
                .offset = offset,
                .group = q->group,
                .n_groups = q->levels,
                .n = n,
                .L = L,
                .points = q->points,
                .point_weights = q->weights,
                .loglik = minus2,
                .coefficients = &q->coefficients,
                .start = first ? &glm.start : nullptr,
                .group_rows_start = nr + 1});
  // started stays false when the first pass fails, and the deviance keeps its earlier value.
  if (errh.terminate) return;
  // aiquad returns -2 log-likelihood and the fit keeps minus the deviance, so a log-likelihood of
  // -50 comes back as 100 and is stored as -100.
  glm.deviance = -minus2;
  if (first) eht_add(errh, "the LogL value is unsuitable for comparing GLM models", etype_warning);
  glm.started = true;
}

namespace {

// What the rule's group likelihoods read of a finished fit: false (an
// internal message added) when the passes did not leave it.
bool marginal_inputs_held(Error_handler& errh, const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ) {
  // The helpers below index the records, points, coefficients and solutions without checks of
  // their own, so the public functions call this first.
  const Quadrature_setup* q = glm.quadrature;
  if (q == nullptr || glm.design == nullptr || q->n < 1 || q->n > 3 || q->data_records < 0 ||
      q->data_records > glm.design->row_start.size() || !q->group.allocated() || q->group.size() < q->data_records ||
      !glm.y.allocated() || glm.y.size() < q->data_records || !glm.total.allocated() ||
      glm.total.size() < q->data_records || !q->coefficients.allocated() || q->coefficients.rows() < q->n ||
      q->coefficients.columns() < q->data_records || !q->points.allocated() || q->points.columns() < q->s ||
      q->weights.size() < q->s || !sol.allocated() || sol.ubound() < std::min<i64>(NEQ, 1 + packed_size(q->n))) {
    eht_add(errh, {.message = "the quadrature likelihood has no records to evaluate", .etype = etype_internal});
    return false;
  }
  return true;
}

// L z_k for every point, L from the solutions.
Array2<double> factor_points(const Quadrature_setup& q, const Array1<double>& sol) {
  Array2<double> Lz = Array2<double>::sized(q.n, q.s, 0.0);
  for (i64 k = 1; k <= q.s; ++k)
    for (i64 i = 1; i <= q.n; ++i)
      for (i64 j = 1; j <= i; ++j) Lz(i, k) += sol(1 + packed_lower(i, j)) * q.points(j, k);
  return Lz;
}

// Record r of a finished fit, its fixed part from the solutions.
Quad_record marginal_record(const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ, i64 r) {
  const Design_mtx& d = *glm.design;
  const i64 m = packed_size(glm.quadrature->n);
  const double offset = glm.offset.allocated() && glm.offset.size() >= glm.quadrature->data_records ? glm.offset(r) : 0.0;
  double eta0 = offset;
  // Starts at the second entry, past the response. The slot columns are skipped below, since after
  // a pass they hold posterior means and not the record's own coefficients.
  for (i64 e = d.row_start(r) + 2; e <= dmt_row_last(d, r); ++e) {
    const i64 c = d.columns(e);
    if (c > m + 1 && c <= NEQ && c <= sol.ubound()) eta0 += d.values(e) * sol(c);
  }
  return Quad_record{.distbn = glm.distbn, .link = glm.link, .y = glm.y(r), .total = glm.total(r),
                     .counts = glm.counts, .eta0 = eta0, .offset = offset, .record = r};
}

double random_part_at(const Quadrature_setup& q, const Array2<double>& Lz, i64 r, i64 k) {
  double sum = 0.0;
  // Uses the saved coefficients, because the passes have overwritten those in the design rows.
  for (i64 j = 1; j <= q.n; ++j) sum += q.coefficients(j, r) * Lz(j, k);
  return sum;
}

// The log of the group's weighted likelihood at every point (log_l, the
// point weights included) and what the factors were divided by; false when
// a record's arithmetic stopped the fit.
bool group_point_logs(Error_handler& errh, const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ,
                      const Array2<double>& Lz, i64 start, i64 end, std::vector<double>& log_l, double& reference) {
  const Quadrature_setup& q = *glm.quadrature;
  std::fill(log_l.begin(), log_l.end(), 0.0);
  reference = 0.0;
  Quad_point_value v;
  for (i64 r = start; r <= end; ++r) {
    // Neither the likelihood nor the reference gets a term from a missing record, as in aiquad, so
    // both give the same log-likelihood for the same solutions.
    if (is_missing_value(glm.y(r))) continue;
    const Quad_record rec = marginal_record(glm, sol, NEQ, r);
    for (i64 k = 1; k <= q.s; ++k) {
      l_dist_quad(errh, rec, random_part_at(q, Lz, r, k), v);
      if (errh.terminate) return false;
      log_l[static_cast<std::size_t>(k - 1)] += v.log_factor;
    }
    reference += v.log_reference;
  }
  // The point weights belong to the group, so they are added once, after the records.
  for (i64 k = 1; k <= q.s; ++k) log_l[static_cast<std::size_t>(k - 1)] += std::log(q.weights(k));
  return true;
}

}  // namespace

// Sums the group log-likelihoods without touching the design rows or weights, which lets
// aiquad_marginal_covariance evaluate it at trial solutions. It returns the log-likelihood itself,
// not -2 times it. A failure returns 0, which could also be a result, so the handler tells the two
// apart.
double aiquad_marginal_loglik(Error_handler& errh, const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ) {
  Frame frame(errh, "AIQUAD");
  if (!marginal_inputs_held(errh, glm, sol, NEQ)) return 0.0;
  const Quadrature_setup& q = *glm.quadrature;
  const i64 nr = q.data_records;
  const Array2<double> Lz = factor_points(q, sol);
  std::vector<double> log_l(static_cast<std::size_t>(q.s));
  double total = 0.0;
  for (i64 start = 1; start <= nr;) {
    i64 end = start;
    while (end < nr && q.group(end + 1) == q.group(start)) ++end;
    double reference = 0.0;
    if (!group_point_logs(errh, glm, sol, NEQ, Lz, start, end, log_l, reference)) return 0.0;
    const double top = *std::max_element(log_l.begin(), log_l.end());
    double sum = 0.0;
    for (const double x : log_l) sum += std::exp(x - top);
    total += top + std::log(sum) + reference;
    start = end + 1;
  }
  return total;
}

bool aiquad_fitted(Error_handler& errh, const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ,
                   Array1<double>& working, Array1<double>& linear) {
  Frame frame(errh, "AIQUAD");
  if (!marginal_inputs_held(errh, glm, sol, NEQ)) return false;
  const Quadrature_setup& q = *glm.quadrature;
  const i64 nr = q.data_records, n = q.n;
  // Both outputs start as missing, and records without an observation keep that value.
  if (!working.try_allocate(1, std::max<i64>(nr, 1), r_missing) ||
      !linear.try_allocate(1, std::max<i64>(nr, 1), r_missing)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = nr});
    return false;
  }
  const Array2<double> Lz = factor_points(q, sol);
  std::vector<double> log_l(static_cast<std::size_t>(q.s)), u(static_cast<std::size_t>(n));
  Quad_point_value v;
  for (i64 start = 1; start <= nr;) {
    i64 end = start;
    while (end < nr && q.group(end + 1) == q.group(start)) ++end;
    double reference = 0.0;
    if (!group_point_logs(errh, glm, sol, NEQ, Lz, start, end, log_l, reference)) return false;
    // The posterior mean of the group's random effects, L E[z | y].
    const double top = *std::max_element(log_l.begin(), log_l.end());
    double sum = 0.0;
    std::fill(u.begin(), u.end(), 0.0);
    for (i64 k = 1; k <= q.s; ++k) {
      // Not normalised yet: the division by the sum after the loop does that for the random
      // effects at once.
      const double p = std::exp(log_l[static_cast<std::size_t>(k - 1)] - top);
      sum += p;
      for (i64 j = 1; j <= n; ++j) u[static_cast<std::size_t>(j - 1)] += p * Lz(j, k);
    }
    for (double& x : u) x /= sum;
    for (i64 r = start; r <= end; ++r) {
      if (is_missing_value(glm.y(r))) continue;
      const Quad_record rec = marginal_record(glm, sol, NEQ, r);
      double random = 0.0;
      for (i64 j = 1; j <= n; ++j) random += q.coefficients(j, r) * u[static_cast<std::size_t>(j - 1)];
      // One evaluation at the posterior mean, not an average over the points; only the working
      // variate is read from it.
      l_dist_quad(errh, rec, random, v);
      if (errh.terminate) return false;
      working(r) = v.z;
      // The offset is removed here too, so both outputs are on the same scale: eta0 = 1.5 with an
      // offset of 0.5 and a random part of 0.2 gives 1.2.
      linear(r) = rec.eta0 - rec.offset + random;
    }
    start = end + 1;
  }
  return true;
}

// Inverts the negative second derivatives of the marginal log-likelihood, found by finite
// differences over the free equations. It returns false, with the covariance untouched, when the
// solutions do not look like a maximum or an evaluation stops the fit.
bool aiquad_marginal_covariance(Error_handler& errh, const Glm_fit& glm, const Array1<double>& sol, std::int64_t NEQ,
                                const std::vector<bool>& free, Array2<double>& covariance) {
  Frame frame(errh, "AIQUAD");
  std::vector<i64> at;
  // at maps the compact index of a free parameter to its equation number; free counts from 0 while
  // equations count from 1.
  for (i64 e = 1; e <= NEQ && e <= sol.ubound() && static_cast<std::size_t>(e) <= free.size(); ++e)
    if (free[static_cast<std::size_t>(e - 1)]) at.push_back(e);
  const std::size_t P = at.size();
  if (P == 0 || NEQ < 1) return false;
  // The trial values go into a copy, which f reads at the time of the call. Each difference below
  // has to restore the elements it moved, or later ones would be taken around the wrong point.
  Array1<double> x = sol;
  auto f = [&]() { return aiquad_marginal_loglik(errh, glm, x, NEQ); };
  const double f0 = f();
  if (errh.terminate) return false;
  // Minus the second difference along one parameter.
  auto curvature = [&](std::size_t i, double h) {
    const i64 e = at[i];
    x(e) = sol(e) + h;
    const double up = f();
    x(e) = sol(e) - h;
    const double down = f();
    x(e) = sol(e);
    // For a log-likelihood of -2 x^2 around 0 and h = 0.1, both sides are -0.02 and the result is
    // 0.04 / 0.01 = 4.
    return -(up - 2.0 * f0 + down) / (h * h);
  };
  // A first look at each curvature sets the step to a hundredth of the
  // parameter's own scale (1 / sqrt of its curvature): the truncation error
  // is then about 1e-5 of the curvature, and rounding far below it.
  std::vector<double> step(P), info(P * P, 0.0);
  for (std::size_t i = 0; i < P; ++i) {
    // The trial step grows with the solution: 0.001 for values up to 1 in size, and 0.05 for a
    // solution of 50.
    const double c = curvature(i, 1e-3 * std::max(1.0, std::fabs(sol(at[i]))));
    // A curvature that is not positive means no maximum along this parameter, and the step below
    // would have no value.
    if (errh.terminate || !(c > 0.0) || !std::isfinite(c)) return false;
    // A curvature of 25 means a scale of 0.2 and so a step of 0.002.
    step[i] = 1e-2 / std::sqrt(c);
    info[i * P + i] = curvature(i, step[i]);
    if (errh.terminate || !(info[i * P + i] > 0.0)) return false;
  }
  for (std::size_t i = 0; i < P; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const i64 a = at[i], b = at[j];
      double corner[4];
      int k = 0;
      // The corners come in the order ++, +-, -+, --, which the signs of the sum below rely on.
      for (const double si : {1.0, -1.0})
        for (const double sj : {1.0, -1.0}) {
          x(a) = sol(a) + si * step[i];
          x(b) = sol(b) + sj * step[j];
          corner[k++] = f();
        }
      x(a) = sol(a);
      x(b) = sol(b);
      if (errh.terminate) return false;
      info[i * P + j] = info[j * P + i] =
          -(corner[0] - corner[1] - corner[2] + corner[3]) / (4.0 * step[i] * step[j]);
    }
  // Cholesky factor of the information (lower, in place), then its inverse
  // L^-T L^-1 from the inverse of the factor.
  for (std::size_t j = 0; j < P; ++j) {
    double dj = info[j * P + j];
    for (std::size_t k = 0; k < j; ++k) dj -= info[j * P + k] * info[j * P + k];
    // Fails when the information is not positive definite, which can happen although each diagonal
    // element is positive.
    if (!(dj > 0.0)) return false;
    dj = std::sqrt(dj);
    info[j * P + j] = dj;
    for (std::size_t i = j + 1; i < P; ++i) {
      double v = info[i * P + j];
      for (std::size_t k = 0; k < j; ++k) v -= info[i * P + k] * info[j * P + k];
      // Only the lower triangle is replaced; the upper one keeps the old values, which nothing
      // below reads.
      info[i * P + j] = v / dj;
    }
  }
  std::vector<double> inv(P * P, 0.0);
  for (std::size_t c = 0; c < P; ++c) {
    // Forward substitution for column c of the inverse factor. Entries above the diagonal are
    // zero, so both loops can start at c.
    for (std::size_t i = c; i < P; ++i) {
      double v = i == c ? 1.0 : 0.0;
      for (std::size_t k = c; k < i; ++k) v -= info[i * P + k] * inv[k * P + c];
      inv[i * P + c] = v / info[i * P + i];
    }
  }
  // Sized by equation and cleared first, so that rows and columns of equations that are not free
  // stay zero.
  if (!covariance.try_allocate(1, NEQ, 1, NEQ, 0.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = NEQ * NEQ});
    return false;
  }
  for (std::size_t i = 0; i < P; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double v = 0.0;
      // The sum starts at i, the larger index, because the inverse factor is zero above its
      // diagonal. With one parameter of information 25 the factor is 5, its inverse 0.2 and the
      // variance 0.04.
      for (std::size_t k = i; k < P; ++k) v += inv[k * P + i] * inv[k * P + j];
      covariance(at[i], at[j]) = covariance(at[j], at[i]) = v;
    }
  return true;
}

}  // namespace tarvex
