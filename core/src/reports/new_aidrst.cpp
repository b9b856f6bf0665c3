// new_aidrst: see new_aidrst.hpp. The inverse links and the deviance terms
// keep the clamps that stop a logit or log fit from reporting 0, 1 or an
// overflow for extreme linear predictors.
#include "reports/new_aidrst.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "constants.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Family 1 keeps its residual untransformed by the deviance and Pearson formulas, and family 5,
// written as a number below, is the one with variance m(1 + m/phi).
constexpr i64 dist_binomial = 2, dist_poisson = 3, dist_gamma = 4, dist_multinomial = 9;
constexpr i64 link_identity_code = 1, link_logit_code = 2, link_probit_code = 3, link_cloglog_code = 4,
              link_log_code = 5, link_sqrt_code = 6, link_inverse_code = 7, link_censored_code = 8;
constexpr i64 kind_deviance = 1, kind_pearson = 2, kind_response = 3;
constexpr i64 scale_linear_predictor = 4;
// 1/sqrt(2 pi) as the single-precision constant the probit derivative uses.
constexpr double probit_density_constant = double(0.3989422917366028f);
// The same value marks a missing response on input and the blank entries of a missing row on
// output.
constexpr double missing = r_missing;

// The complementary error function keeps its precision far in the lower tail, where 1 + erf would
// cancel to 0.
double lower_normal(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

struct Inverse_link {
  double eta = 0.0;  // after the link's clamp
  double mu = 0.0;
  double h = 0.0;    // residual on the response scale
};

// `h` is the working residual times the derivative of the mean by the linear predictor. Identity
// and unknown links keep the starting values, with the mean equal to eta and h equal to e.
Inverse_link inverse_link(i64 link, double eta, double e) {
  Inverse_link r{.eta = eta, .mu = eta, .h = e};
  switch (link) {
    case link_logit_code:
      // Beyond 15 in either direction mean and derivative are constants. exp(-15) is about
      // 3.06e-7, so the step at the bound is small, and 2.9999991e-7 is 3e-7 * (1 - 3e-7). `eta`
      // itself is not clamped here, unlike in the complementary log-log and log links.
      if (eta < -15.0) {
        r.mu = 3e-7;
        r.h = 2.9999991e-7 * e;
      } else if (eta > 15.0) {
        r.mu = 0.9999997;
        r.h = 2.999999099531156e-7 * e;
      } else {
        r.mu = 1.0 / (1.0 + std::exp(-eta));
        r.h = r.mu * (1.0 - r.mu) * e;
      }
      break;
    case link_probit_code:
      r.mu = lower_normal(eta);
      r.h = std::exp(-eta * eta / 2.0) * probit_density_constant * e;
      break;
    case link_cloglog_code:
      // The bounds keep the mean between about 1.7e-5 and 0.999995, and the clamped eta is also
      // what a report on the linear-predictor scale shows.
      r.eta = std::clamp(eta, -11.0, 2.5);
      r.mu = 1.0 - std::exp(-std::exp(r.eta));
      r.h = (1.0 - r.mu) * std::exp(r.eta) * e;
      break;
    case link_log_code:
      // The mean stays between about 3.1e-7 and 3.3e6, so the exponential cannot overflow.
      r.eta = std::clamp(eta, -15.0, 15.0);
      r.mu = std::exp(r.eta);
      r.h = r.mu * e;
      break;
    case link_sqrt_code:
      r.mu = eta * eta;
      r.h = 2.0 * eta * e;
      break;
    case link_inverse_code:
      r.mu = 1.0 / eta;
      r.h = -r.mu * r.mu * e;
      break;
    case link_censored_code:
      // Only the mean is transformed for this link; h remains the working residual.
      r.mu = lower_normal(eta);
      break;
    default:
      break;
  }
  return r;
}

// The response residual is divided by the root of the family's variance function. The floor of
// 1e-5 keeps the divisor from being 0 for a mean at or near 0. For a binomial mean of 0.2 and h =
// 0.3 the root is 0.4 and the result 0.75.
double pearson(i64 distribution, double mu, double h, double phi) {
  const double m = std::max(mu, 1e-5);
  switch (distribution) {
    case dist_binomial: return h / std::sqrt(m * (1.0 - m));
    case dist_poisson: return h / std::sqrt(m);
    case dist_gamma: return std::sqrt(phi) * h / mu;
    case 5: return h / std::sqrt(m * (1.0 + m / phi));
    default: return h;
  }
}

// Half the unit deviance of one record; the residual stays e when it is not positive.
double half_deviance(i64 distribution, double mu, double h, double phi) {
  // The observation is rebuilt from the mean and the response residual: a working residual (y -
  // mu) / (dmu/deta) gives h = y - mu.
  const double y = mu + h;
  const double m = std::max(mu, 1e-5);
  switch (distribution) {
    case dist_binomial: {
      // y log(y/m) tends to 0 with y, but the logarithm of 0 is not finite, so the term is dropped
      // near 0, and its counterpart near 1. For y = 1 and m = 0.5 this leaves log 2, about 0.693.
      double g = y > 1e-7 ? y * std::log(y / m) : 0.0;
      if (y < 0.9999999) g += (1.0 - y) * std::log((1.0 - y) / (1.0 - m));
      return g;
    }
    case dist_poisson: return (m - y) + (y > 1e-8 ? y * std::log(y / m) : 0.0);
    case dist_gamma: return phi * ((y / m - 1.0) - (y > 1e-8 ? std::log(y / m) : 0.0));
    default:
      // The negative-binomial form, with phi as its parameter, also serves any family code not
      // named above; the caller keeps families 1 and 9 away from it.
      return (y + phi) * std::log((m + phi) / (y + phi)) + (y > 1e-8 ? y * std::log(y / m) : 0.0);
  }
}

}  // namespace

// `resid` and `response` are input and output at once: a second call on the same arrays would take
// shown residuals and fitted values for working ones.
void new_aidrst(Error_handler& errh, const New_aidrst_args& a) {
  Frame frame(errh, "AIDRST");
  // Table and leverage sum are cleared before the checks, so a call that stops early does not
  // leave the results of an earlier one.
  ott_reset(a.table);
  a.leverage_sum = 0.0;
  const i64 n = std::max<i64>(a.n, 0);
  if (n > a.record.size() || n > a.leverage.size() || (n > 0 && a.resid.rows() < n)) {
    eht_add(errh, Eht_add_args{.message = "the fitted-value arrays are shorter than the number of records",
                               .etype = etype_internal, .iv = n});
    return;
  }
  // Row order: positions by ascending record number, ties in position order
  // (n is bounded by the caller's arrays checked above).
  std::vector<i64> order(static_cast<std::size_t>(n));
  for (i64 k = 1; k <= n; ++k) order[static_cast<std::size_t>(k - 1)] = k;
  // Records mostly come in their own order already: the sort is then skipped.
  const auto by_record = [&](i64 x, i64 y) { return a.record(x) < a.record(y); };
  if (!std::is_sorted(order.begin(), order.end(), by_record)) std::stable_sort(order.begin(), order.end(), by_record);
  // Columns 2 and 3 of the store are read only in the extended table, so its width matters only
  // there.
  if (a.columns > 2 && a.resid.columns() < a.columns) {
    eht_add(errh, Eht_add_args{.message = "expected the second dimension of RESID array to be at least " +
                                          std::to_string(a.columns) + ", size = " + std::to_string(a.resid.columns()),
                               .etype = etype_internal});
    return;
  }
  const bool extra = a.columns > 2;
  ott_setup(a.table, errh, tn_yht, {.nrows = n});
  ott_add_column(a.table, errh, ot_col_type_integer, "ID", {.name = "Record"});
  ott_add_column(a.table, errh, ot_col_type_real, "YHAT", {.name = "Yhat", .fmt = "G12.5"});
  ott_add_column(a.table, errh, ot_col_type_real, "RESID", {.name = "Residual", .fmt = "G11.4"});
  ott_add_column(a.table, errh, ot_col_type_real, "HAT", {.name = "Hat", .fmt = "G11.4"});
  if (extra) {
    ott_add_column(a.table, errh, ot_col_type_real, "RINV", {.name = "RinvRes", .fmt = "G11.4"});
    ott_add_column(a.table, errh, ot_col_type_real, "AOM", {.name = "AOMstat", .fmt = "G11.4"});
  }
  if (errh.terminate) return;
  // The table's columns are gathered here and handed over whole: a call per
  // value and row cost more than the residuals themselves.
  std::vector<i64> ids(static_cast<std::size_t>(n));
  std::vector<double> fitted_column(static_cast<std::size_t>(n)), residual_column(static_cast<std::size_t>(n)),
      hat_column(static_cast<std::size_t>(n)), rinv_column, aom_column;
  if (extra) {
    rinv_column.resize(static_cast<std::size_t>(n));
    aom_column.resize(static_cast<std::size_t>(n));
  }
  // The case of length 1 needs its own flag, since k % 1 is 0 and would never equal 1. With length
  // 3, positions 1, 4 and 7 are transformed; the test uses the position k, not the table row i.
  const bool transform_all = a.block_length <= 1;
  for (i64 i = 1; i <= n; ++i) {
    const i64 k = order[static_cast<std::size_t>(i - 1)];
    const i64 r = a.record(k);
    // The record number indexes the response directly, so it is tested first. Stopping here leaves
    // the rows already handled written back, while the table has no values yet.
    if (r < a.response.lbound() || r > a.response.ubound()) {
      eht_add(errh, Eht_add_args{.message = "record number out of range in the fitted-value table",
                                 .etype = etype_internal, .terminate = true, .iv = r});
      return;
    }
    const double y = a.response(r);
    const double e = a.resid(k, 1);
    double fitted = missing, residual = missing, hat = missing;
    // A row counts as missing when its response is so marked, or when response and residual are
    // both exactly 0. Its leverage stays out of the sum, and the missing value is written back to
    // both arrays.
    if (!(y == missing || (e == 0.0 && y == 0.0))) {
      hat = a.leverage(k);
      a.leverage_sum += hat;
      // Response minus residual is the fitted linear predictor; the offset is added before the
      // inverse link, which needs the full predictor.
      double eta = y - e;
      if (a.offset_flag && a.offset != nullptr && k <= a.offset->size()) eta += (*a.offset)(k);
      residual = e;
      const bool transformed = a.link != link_identity_code && (transform_all || k % a.block_length == 1);
      const Inverse_link il = transformed ? inverse_link(a.link, eta, e) : Inverse_link{.eta = eta, .mu = eta, .h = e};
      if (a.residual_kind == kind_response) {
        residual = il.h;
      } else if (a.residual_kind == kind_pearson) {
        residual = pearson(a.distribution, il.mu, il.h, a.dispersion);
      } else if (a.residual_kind == kind_deviance && a.distribution != 1 && a.distribution != dist_multinomial &&
                 (transform_all || k % a.block_length == 1)) {
        const double g = half_deviance(a.distribution, il.mu, il.h, a.dispersion);
        // The sign comes from the working residual, as the deviance has none. With g = 0.693, e =
        // -1 and divisor 1 the result is -1.177.
        if (g > 0.0) residual = std::copysign(std::sqrt(2.0 * g), e) / a.residual_divisor;
      }
      // A proportion out of 25 trials has its residual multiplied by 5. Positions beyond the
      // totals, or with a total of 0, are left as they are.
      if (a.distribution == dist_binomial && a.total != nullptr && k <= a.total->size() &&
          (a.residual_kind == kind_pearson || a.residual_kind == kind_deviance) && residual != missing &&
          (*a.total)(k) > 0.0)
        residual *= std::sqrt((*a.total)(k));
      // The fitted value of a clamped Poisson or binomial mean is the clamp.
      double mu = il.mu;
      // The floor is the one used inside the Pearson residual, so the shown mean agrees with the
      // one that scaled the residual.
      if (transformed && a.residual_kind == kind_pearson &&
          (a.distribution == dist_binomial || a.distribution == dist_poisson || a.distribution == 5))
        mu = std::max(mu, 1e-5);
      fitted = a.fitted_scale == scale_linear_predictor ? il.eta : mu;
    }
    const auto row = static_cast<std::size_t>(i - 1);
    ids[row] = i;
    fitted_column[row] = fitted;
    residual_column[row] = residual;
    hat_column[row] = hat;
    if (extra) {
      // A variance that is not positive gives a statistic of 0 and avoids the root and the
      // division. These two columns are filled for missing rows too.
      const double v = a.resid(k, 3);
      rinv_column[row] = a.resid(k, 2);
      aom_column[row] = v > 0.0 ? a.resid(k, 2) / std::sqrt(v) : 0.0;
    }
    // The residual goes back by position and the fitted value by record number, following how each
    // array is indexed.
    a.resid(k, 1) = residual;
    a.response(r) = fitted;
  }
  // Without records the table keeps its columns and has no rows.
  if (n == 0) return;
  ott_set_column_integer(a.table, errh, 1, ids);
  ott_set_column_real_wp(a.table, errh, 2, fitted_column);
  ott_set_column_real_wp(a.table, errh, 3, residual_column);
  ott_set_column_real_wp(a.table, errh, 4, hat_column);
  if (extra) {
    ott_set_column_real_wp(a.table, errh, 5, rinv_column);
    ott_set_column_real_wp(a.table, errh, 6, aom_column);
  }
  if (errh.terminate) return;
  // Where the row-by-row filling leaves the table: its last row current.
  a.table.irow = n;
}

}  // namespace tarvex
