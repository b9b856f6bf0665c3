// Second-order simultaneous autoregression (class 14 with two parameters):
// the third-order autoregression with operator (1 - rho1 B)(1 - rho2 B)^2,
// phi = (rho1 + 2 rho2, -rho2 (2 rho1 + rho2), rho1 rho2^2). Its first row
// and derivatives come from the third-order forms and are carried to rho1
// and rho2 by the chain rule; C^-1 by Cholesky, kept as a band of half-width
// 3. Fewer than four levels reduce it to a first-order autoregression.
#include <cmath>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

std::int64_t l_sar2(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j;
  if (n < 4) {
    t.struc(struc_class, j) = vclass_ar;
    t.struc(struc_nparam, j) = 1;
    return idks_again;
  }
  t.gtype(f) = t.gtype(f + 1) = gtype_correlation;
  if (t.gammas(f + 1) == t.gammas(f)) t.gammas(f + 1) *= 0.98;
  const double r1 = t.gammas(f), r2 = t.gammas(f + 1);
  const i64 nb = std::max<i64>(4 * n - 6, 1), nr = std::max<i64>(n, 3);
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work,
                       {{"dR3", n}, {"dRi2", nb}, {"dRi1", nb}, {"Ri", nb}, {"dR2", nr}, {"dR1", nr}, {"R", nr}},
                       "SAR2", w))
    return idks_done;
  Ainv_mtxs& work = m.ev.work;
  double* r = w.at(work, 6);
  double* d1 = w.at(work, 5);
  double* d2 = w.at(work, 4);
  double* d3 = w.at(work, 0);
  const double phi[3] = {r1 + 2.0 * r2, -r2 * (2.0 * r1 + r2), r1 * r2 * r2};
  double* const dr[3] = {d1, d2, d3};
  ar3_first_row(phi, n, r, dr);
  for (i64 i = 1; i < n; ++i) {
    const double a = d1[i], b = d2[i], c = d3[i];
    d2[i] = 2.0 * (a - (r1 + r2) * b + r1 * r2 * c);
    d1[i] = a - 2.0 * r2 * b + r2 * r2 * c;
  }
  const i64 np = n * (n + 1) / 2;
  Array1<double> ci, out;
  if (!ci.try_allocate(1, np) || !out.try_allocate(1, np)) {
    model_alloc_failure(errh, np);
    return idks_done;
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= i; ++k) ci(packed_lower(i, k)) = r[i - k];
  double logdet = 0.0;
  i64 info = 0;
  smilm(errh, ci, n, logdet, false, info);
  if (errh.terminate) return idks_done;
  if (info != 0) {
    failed_to_invert(errh, "SAR3", info, etype_error);
    return idks_done;
  }
  m.ev.strldt(j) = logdet;
  l_g5vvp7(ci.data(), n, w.at(work, 3));
  for (i64 q = 0; q < 2; ++q) {
    double trace = 0.0;
    if (!l_g5vvsa(errh, q == 0 ? d1 : d2, ci.data(), n, trace, out)) return idks_done;
    m.ev.gamdld(f + q) = trace;
    l_g5vvp7(out.data(), n, w.at(work, q == 0 ? 2 : 1));
  }
  const i64 sc = m.oscale(), si = m.oscinv();
  set_strdsc(m, {rowcode_toeplitz, sc, w.id[6], rowcode_band3, si, w.id[3]});
  l_stlbri(m, f, {rowcode_toeplitz, sc, w.id[5], rowcode_band3, si, w.id[2]});
  l_stlbri(m, f + 1, {rowcode_toeplitz, sc, w.id[4], rowcode_band3, si, w.id[1]});
  return idks_done;
}

}  // namespace tarvex
