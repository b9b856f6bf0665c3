// Factor-analytic models, FA (class 10, V = S (L L' + diag(1 - u)) S) and
// FACV (class 13, V = L L' + Psi). Reads the loadings (factor by factor) and
// the n variances from the structure's parameters, forms the packed matrix M
// that is inverted (the correlation matrix C or V) in "R" followed by the
// parameter values, M^-1 in "Ri" (also followed by the parameter values, so
// that either side of a loading derivative finds the loadings next to its
// matrix), log|M| and the trace terms. FA's variances are the structure's
// per-level scales, handled by the evaluation after the call. On the first
// iteration start values given for an unstructured matrix are turned into
// factor-analytic ones. Errors end the evaluation (terminate flag).
#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/der_mtx_id.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

const double max_loading = static_cast<double>(0.99f);
const double max_communality = static_cast<double>(0.999f);
constexpr double min_correlation = 0.001;
constexpr double min_fa_variance = 1e-8;
constexpr double start_block_value = 0.01;
// A communality above this sets the loading to 0 (kept as the model has it).
constexpr double runaway_communality = 99.0;
constexpr i64 singular_core_value = 1100;

void not_positive_definite(Error_handler& errh, i64 site) {
  eht_add(errh, Eht_add_args{.message = "Variance structure is not positive definite", .etype = etype_error,
                             .terminate = true, .iv = fa_error_value, .location = site});
}

// Loadings of the correlation matrix, scaled by the variances, or of the
// variance matrix itself.
bool correlation_loadings(i64 cls) { return variance_class(cls).loadings == Class_loadings::correlation_scale; }
bool covariance_loadings(i64 cls) { return variance_class(cls).loadings == Class_loadings::covariance_scale; }

// Start values on the first iteration. False after an error.
bool start_values(Error_handler& errh, Model_context& m, i64 cls) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j;
  auto theta = [&](i64 q) -> double& { return t.gammas(f + q - 1); };
  auto code = [&](i64 q) -> i64& { return t.gcon(f + q - 1); };
  if (n < 2) {
    not_positive_definite(errh, 1);
    return false;
  }
  const bool flagged = t.struc(struc_fa_flag, j) != 0;
  i64 k = std::max<i64>(t.struc(struc_argument, j), 1);
  k = flagged ? std::min<i64>(k, n - 1) : std::min<i64>(k, (n - 1) / 2);
  t.struc(struc_argument, j) = k;
  i64 p = t.struc(struc_nparam, j);
  const i64 np_us = n * (n + 1) / 2;
  if (!flagged && p != np_us) {
    not_positive_definite(errh, 2);
    return false;
  }
  bool fa_layout = flagged;
  if (!flagged && p == np_us && theta(p) == 0.0) {
    // Factor-analytic values inside an unstructured-length vector.
    fa_layout = true;
    t.struc(struc_fa_flag, j) = 1;
    auto block_nonzero = [&](i64 b) {
      for (i64 i = 1; i <= n; ++i)
        if (theta((b - 1) * n + i) != 0.0) return true;
      return false;
    };
    for (i64 b = k + 1; b >= 1; --b) {
      if (!block_nonzero(b)) continue;
      if (b < k + 1) {
        for (i64 i = 1; i <= n; ++i) theta(k * n + i) = theta((b - 1) * n + i);
        for (i64 c = b; c <= k; ++c)
          for (i64 i = 1; i <= n; ++i) theta((c - 1) * n + i) = start_block_value;
      }
      break;
    }
  }
  const i64 np_fa = n * (k + 1);
  if (!fa_layout) {
    // Derive the factors one at a time from the unstructured start matrix.
    std::vector<double> c(static_cast<std::size_t>(np_us)), s(static_cast<std::size_t>(n));
    for (i64 q = 1; q <= np_us; ++q) c[static_cast<std::size_t>(q - 1)] = theta(q);
    auto R = [&](i64 a, i64 b) -> double& {
      return c[static_cast<std::size_t>((a >= b ? packed_lower(a, b) : packed_lower(b, a)) - 1)];
    };
    for (i64 i = 1; i <= n; ++i) {
      if (R(i, i) <= 0.0) {
        not_positive_definite(errh, 3);
        return false;
      }
      s[static_cast<std::size_t>(i - 1)] = std::sqrt(R(i, i));
    }
    for (i64 i = 1; i <= n; ++i)
      for (i64 q = 1; q <= i; ++q) R(i, q) /= s[static_cast<std::size_t>(i - 1)] * s[static_cast<std::size_t>(q - 1)];
    const std::vector<i64> codes_before = [&] {
      std::vector<i64> v(static_cast<std::size_t>(np_us));
      for (i64 q = 1; q <= np_us; ++q) v[static_cast<std::size_t>(q - 1)] = code(q);
      return v;
    }();
    std::vector<double> lam(static_cast<std::size_t>(n)), sum(static_cast<std::size_t>(n));
    for (i64 r = 1; r <= k; ++r) {
      double total = 0.0;
      for (i64 i = 1; i <= n; ++i) {
        double li = 0.0;
        for (i64 q = 1; q <= n; ++q)
          if (q != i) li += std::log(std::max(std::fabs(R(i, q)), min_correlation));
        sum[static_cast<std::size_t>(i - 1)] = li;
        total += li;
      }
      i64 top = 1;
      for (i64 i = 1; i <= n; ++i) {
        double l = std::exp((sum[static_cast<std::size_t>(i - 1)] - total / (2.0 * static_cast<double>(n - 1))) /
                            static_cast<double>(n - 2));
        if (l * l > R(i, i)) l = max_loading * std::sqrt(std::max(R(i, i), 0.0));
        lam[static_cast<std::size_t>(i - 1)] = l;
        if (l > lam[static_cast<std::size_t>(top - 1)]) top = i;
      }
      for (i64 i = 1; i <= n; ++i) {
        double l = std::min(lam[static_cast<std::size_t>(i - 1)], max_loading);
        if (R(std::max(i, top), std::min(i, top)) < 0.0) l = -l;
        lam[static_cast<std::size_t>(i - 1)] = l;
      }
      for (i64 i = 1; i <= n; ++i)
        for (i64 q = 1; q <= i; ++q) R(i, q) -= lam[static_cast<std::size_t>(i - 1)] * lam[static_cast<std::size_t>(q - 1)];
      for (i64 i = 1; i <= n; ++i) {
        const i64 q = (r - 1) * n + i;
        double l = lam[static_cast<std::size_t>(i - 1)];
        if (covariance_loadings(cls)) l *= s[static_cast<std::size_t>(i - 1)];
        theta(q) = l;
        if (t.gtype(f + q - 1) == gtype_gamma) t.gtype(f + q - 1) = gtype_loading;
        code(q) = codes_before[static_cast<std::size_t>(q - 1)];
        if (code(q) == gcon_liable) {
          theta(q) = 0.0;
          code(q) = gcon_fixed;
        }
      }
    }
    for (i64 i = 1; i <= n; ++i) {
      const i64 q = k * n + i;
      const double si = s[static_cast<std::size_t>(i - 1)];
      theta(q) = correlation_loadings(cls) ? si * si : si * si * R(i, i);
      code(q) = codes_before[static_cast<std::size_t>(q - 1)];
      if (code(q) == gcon_liable) {
        theta(q) = 0.0;
        code(q) = gcon_fixed;
      }
      t.gtype(f + q - 1) = gtype_variance;
    }
  } else if (flagged) {
    for (i64 i = 1; i <= n; ++i) {
      const i64 q = k * n + i;
      if (code(q) == gcon_liable) {
        theta(q) = 0.0;
        code(q) = gcon_fixed;
      }
    }
  }
  // The unused tail of an unstructured-length vector (read above).
  if (p != np_fa) {
    for (i64 q = np_fa + 1; q <= np_us && q <= p; ++q) {
      code(q) = gcon_fixed;
      theta(q) = 0.0;
    }
  }
  t.struc(struc_nparam, j) = np_fa;
  t.struc(struc_fa_flag, j) = 1;  // the values are in factor-analytic form from now on
  return true;
}

}  // namespace

std::int64_t l_factor_analytic_xfa(Error_handler& errh, Model_context& m) {
  if (m.n == 1) {
    m.t.struc(struc_nparam, m.j) = 1;
    m.t.struc(struc_class, m.j) = vclass_identity;
    return idks_again;
  }
  return g5vvfa(errh, m);
}

std::int64_t g5vvfa(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  Structure_evaluation& ev = m.ev;
  const i64 n = m.n, f = m.f, j = m.j;
  const i64 cls = t.struc(struc_class, j);
  if (m.a.iteration == 1 && !start_values(errh, m, cls)) return idks_done;
  const i64 k = t.struc(struc_argument, j);
  const i64 np = n * (k + 1);
  if (k < 1 || t.struc(struc_nparam, j) != np) {
    not_positive_definite(errh, 2);
    return idks_done;
  }
  auto theta = [&](i64 q) -> double& { return t.gammas(f + q - 1); };
  auto code = [&](i64 q) -> i64& { return t.gcon(f + q - 1); };
  const i64 nm = n * (n + 1) / 2;
  Model_windows w;
  // "Ri" also keeps M^-1 lambda_r for every factor after the parameter
  // values, so that a row of a loading's inverse-side derivative costs O(n).
  if (!reserve_windows(errh, ev.work, {{"R", nm + np}, {"Ri", nm + np + n * k}}, "Factor Analytic XFA", w))
    return idks_done;
  i64 id_scale = 0, id_scinv = 0;
  std::vector<double> u(static_cast<std::size_t>(n), 0.0);
  if (correlation_loadings(cls)) {
    i64 pos_s = 0, first_s = 0, pos_i = 0, first_i = 0;
    setup_der_mtx_id(errh, ev.work, {.order = n, .out = {&id_scale, &pos_s, nullptr, &first_s}, .name = "OSCALE"});
    if (errh.terminate) return idks_done;
    setup_der_mtx_id(errh, ev.work, {.order = n, .out = {&id_scinv, &pos_i, nullptr, &first_i}, .name = "OSCINV"});
    if (errh.terminate) return idks_done;
    for (i64 i = 1; i <= n; ++i) {
      const double psi = theta(k * n + i);
      if (psi < min_fa_variance) {
        not_positive_definite(errh, 4);
        return idks_done;
      }
      ev.work.m(pos_s).ainv(first_s + i - 1) = std::sqrt(psi);
      ev.work.m(pos_i).ainv(first_i + i - 1) = 1.0 / std::sqrt(psi);
    }
  }
  ev.strdsc(dsc_scale + strdsc_row_offset, j) = id_scale;
  ev.strdsc(dsc_inverse_scale + strdsc_row_offset, j) = id_scinv;
  double* R = w.at(ev.work, 0);
  double* Ri = w.at(ev.work, 1);
  for (i64 q = 0; q < nm + np; ++q) R[q] = Ri[q] = 0.0;
  auto M = [&](i64 a, i64 b) -> double& { return R[packed_lower(a, b) - 1]; };
  if (covariance_loadings(cls))
    for (i64 i = 1; i <= n; ++i) M(i, i) = theta(k * n + i);
  for (i64 r = 1; r <= k; ++r) {
    for (i64 i = 1; i <= n; ++i) {
      const i64 q = (r - 1) * n + i;
      if (correlation_loadings(cls)) {
        double& ui = u[static_cast<std::size_t>(i - 1)];
        const double l = theta(q);
        if (ui + l * l > max_communality && code(q) == gcon_positive) {
          theta(q) = std::copysign(std::sqrt(std::fabs(max_communality - ui)), l);
          code(q) = gcon_boundary;
        }
        if (ui > runaway_communality) {
          theta(q) = 0.0;
          code(q) = gcon_boundary;
        }
        ui += theta(q) * theta(q);
        for (i64 c = 1; c < i; ++c) M(i, c) += theta(q) * theta((r - 1) * n + c);
        M(i, i) = 1.0;
      } else {
        for (i64 c = 1; c <= i; ++c) M(i, c) += theta(q) * theta((r - 1) * n + c);
      }
    }
  }
  Array1<double> copy;
  if (!copy.try_allocate(1, nm)) {
    model_alloc_failure(errh, nm);
    return idks_done;
  }
  for (i64 q = 1; q <= nm; ++q) copy(q) = R[q - 1];
  Array1<i64> perm, order;
  i64 mode = g5vsmi_mode_full, rank = n, nneg = 0;
  double logdet = 0.0;
  g5vsmi(errh, G5vsmi_args{.a = copy, .logdet = logdet, .perm = perm, .order = order, .mode = mode, .n = rank,
                           .nneg = nneg});
  if (errh.terminate) return idks_done;
  if (mode > 0) {
    eht_add(errh, Eht_add_args{.message = "Failed absorbing C matrix: FCTA singular", .etype = etype_error,
                               .terminate = true, .iv = singular_core_value + mode});
    return idks_done;
  }
  for (i64 q = 1; q <= nm; ++q) Ri[q - 1] = copy(q);
  ev.strldt(j) = logdet;
  set_strdsc(m, {rowcode_dense, id_scale, w.id[0], rowcode_dense, id_scinv, w.id[1]});
  auto W = [&](i64 a, i64 b) { return a >= b ? Ri[packed_lower(a, b) - 1] : Ri[packed_lower(b, a) - 1]; };
  const i64 base = correlation_loadings(cls) ? rowcode_fa_loading : rowcode_facv_loading;
  for (i64 i = 1; i <= n; ++i) {
    for (i64 r = 1; r <= k; ++r) {
      const i64 q = (r - 1) * n + i;
      l_stlbri(m, f + q - 1, {base + q, id_scale, w.id[0], base + q, id_scinv, -w.id[1]});
      double d = 0.0;
      for (i64 c = 1; c <= n; ++c)
        if (c != i) d += W(i, c) * theta((r - 1) * n + c);
      d *= 2.0;
      if (covariance_loadings(cls)) d += 2.0 * W(i, i) * theta(q);
      ev.gamdld(f + q - 1) = d;
    }
    if (covariance_loadings(cls)) {
      const i64 q = k * n + i;
      l_stlbri(m, f + q - 1,
               {rowcode_diag_derivative + i, 0, 0, rowcode_us_derivative + packed_lower(i, i), 0, -w.id[1]});
      ev.gamdld(f + q - 1) = W(i, i);
    }
  }
  // Class 10: the n variances are the structure's per-level scales.
  t.struc(struc_nonscale, j) = correlation_loadings(cls) ? n * k : np;
  for (i64 q = 1; q <= np; ++q) R[nm + q - 1] = Ri[nm + q - 1] = theta(q);
  for (i64 r = 1; r <= k; ++r)
    for (i64 q = 1; q <= n; ++q) {
      double v = 0.0;
      for (i64 l = 1; l <= n; ++l) v += W(q, l) * theta((r - 1) * n + l);
      Ri[nm + np + (r - 1) * n + q - 1] = v;
    }
  return idks_done;
}

}  // namespace tarvex
