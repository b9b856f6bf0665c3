// First-order moving average (class 2 with one coefficient): the tridiagonal
// Toeplitz C of the correlation or unit-innovation form, its log-determinant
// by the continuant recurrence, its dense inverse by g5vvma, and the negated
// derivative C^-1 T1 C^-1 with the trace term. A coefficient beyond 0.99 in
// magnitude is moved to 0.995 with its sign.
#include <cmath>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/packed_products.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

std::int64_t l_ma1(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j;
  t.gtype(f) = gtype_correlation;
  double theta = t.gammas(f);
  if (std::fabs(theta) > static_cast<double>(0.99f)) {
    theta = 0.995 * theta / std::fabs(theta);
    t.gammas(f) = theta;
  }
  const i64 np = n * (n + 1) / 2, nr = std::max<i64>(n, 2);
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work, {{"dRi1", np}, {"Ri", np}, {"dR1", nr}, {"R", nr}}, "MA1", w))
    return idks_done;
  Ainv_mtxs& work = m.ev.work;
  double* r = w.at(work, 3);
  double* dr = w.at(work, 2);
  double* ri = w.at(work, 1);
  double* dri = w.at(work, 0);
  const double s2 = 1.0 + theta * theta;
  if (t.struc(struc_argument, j) == 1) {
    r[0] = 1.0;
    r[1] = -theta / s2;
    dr[0] = 0.0;
    dr[1] = 2.0 * theta * theta / (s2 * s2) - 1.0 / s2;
  } else {
    r[0] = s2;
    r[1] = -theta;
    dr[0] = 2.0 * theta;
    dr[1] = -1.0;
  }
  for (i64 i = 2; i < n; ++i) r[i] = dr[i] = 0.0;
  // log D_n of the continuant D_i = R1 D_(i-1) - R2^2 D_(i-2), summed as the
  // logs of the ratios D_i / D_(i-1) so that a long series cannot overflow.
  double logdet = 0.0, q = r[0];
  logdet += std::log(std::fabs(q));
  for (i64 i = 2; i <= n; ++i) {
    q = r[0] - r[1] * r[1] / q;
    logdet += std::log(std::fabs(q));
  }
  m.ev.strldt(j) = logdet;
  Array1<double> ci, t1, wk, out;
  if (!ci.try_allocate(1, np) || !t1.try_allocate(1, np, 0.0) || !wk.try_allocate(1, n * n) ||
      !out.try_allocate(1, np)) {
    model_alloc_failure(errh, n * n);
    return idks_done;
  }
  if (!g5vvma(r[0], r[1], ci.data(), n)) {
    for (i64 i = 1; i <= n; ++i)
      for (i64 k = 1; k <= i; ++k) ci(packed_lower(i, k)) = i == k ? r[0] : (i == k + 1 ? r[1] : 0.0);
    double ld = 0.0;
    i64 info = 0;
    smilm(errh, ci, n, ld, false, info);
    if (errh.terminate) return idks_done;
    if (info != 0) {
      failed_to_invert(errh, "MA1", info, etype_error);
      return idks_done;
    }
  }
  for (i64 i = 1; i <= n; ++i) {
    t1(packed_lower(i, i)) = dr[0];
    if (i > 1) t1(packed_lower(i, i - 1)) = dr[1];
  }
  g5vvaa(out, ci, t1, wk, n);
  double trace = 0.0;
  for (i64 i = 1; i <= n; ++i) trace += wk((i - 1) * n + i);
  m.ev.gamdld(f) = trace;
  for (i64 k = 1; k <= np; ++k) {
    ri[k - 1] = ci(k);
    dri[k - 1] = out(k);
  }
  const i64 sc = m.oscale(), si = m.oscinv();
  set_strdsc(m, {rowcode_toeplitz, sc, w.id[3], rowcode_dense, si, w.id[1]});
  l_stlbri(m, f, {rowcode_toeplitz, sc, w.id[2], rowcode_dense, si, w.id[0]});
  return idks_done;
}

}  // namespace tarvex
