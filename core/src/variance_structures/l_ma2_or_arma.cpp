// Second-order moving average (class 2) and ARMA(1,1) (class 3): the first
// row of the Toeplitz autocorrelation (or autocovariance) matrix C and its
// two derivative rows in closed form, then C^-1 by Cholesky, the trace terms
// and the negated derivatives C^-1 T C^-1, all packed. Coefficients are
// moved into their ranges silently; a matrix that still is not positive
// definite stops the fit. Fewer than three levels, or another model order,
// reduce the structure to a first-order autoregression.
#include <cmath>

#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/packed_products.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

using i64 = std::int64_t;

// Turns the two coefficients into three rows indexed by lag, one for C and one for each
// derivative, by a branch for the moving average or for ARMA. Both branches then share one path:
// the rows are expanded to packed matrices, smilm replaces C by its inverse in place, and the
// traces and derivative products are formed from that inverse. The descriptors that tie the work
// windows to the structure are written last, so a failed inversion returns before any are set.
std::int64_t l_ma2_or_arma(Error_handler& errh, Model_context& m) {
  Variance_structure_tables& t = m.t;
  const i64 n = m.n, f = m.f, j = m.j;
  // Lag 2 is written directly below, so at least three levels are needed.
  if (n <= 2 || m.nonscale() != 2) {
    t.struc(struc_class, j) = vclass_ar;
    t.struc(struc_nparam, j) = 1;
    return idks_again;
  }
  t.gtype(f) = t.gtype(f + 1) = gtype_correlation;
  const double start = static_cast<double>(0.01f);
  if (t.gammas(f) == 0.0) t.gammas(f) = start;
  if (t.gammas(f + 1) == 0.0) t.gammas(f + 1) = start;
  // Equal ARMA coefficients make r[1] zero and, in the correlation form, the two derivative rows
  // exact negatives, so their effects could not be told apart. Two zero starts become 0.01 and
  // then 0.01 and 0.009.
  if (t.gammas(f + 1) == t.gammas(f)) t.gammas(f + 1) = static_cast<double>(0.9f) * t.gammas(f);
  const i64 np = n * (n + 1) / 2;
  Model_windows w;
  if (!reserve_windows(errh, m.ev.work,
                       {{"dRi2", np}, {"Ri", np}, {"dRi1", np}, {"dR2", n}, {"R", n}, {"dR1", n}}, "MA2 or ARMA",
                       w))
    return idks_done;
  Ainv_mtxs& work = m.ev.work;
  double* dr2 = w.at(work, 3);
  double* r = w.at(work, 4);
  double* dr1 = w.at(work, 5);
  for (i64 i = 0; i < n; ++i) dr2[i] = r[i] = dr1[i] = 0.0;
  const bool correlation_form = t.struc(struc_argument, j) == 1;
  double p1 = t.gammas(f), p2 = t.gammas(f + 1);
  const char* what = "ARMA";  // the failure text names ARMA for both models
  if (t.struc(struc_class, j) == vclass_ma) {
    const double limit = static_cast<double>(0.99f), margin = static_cast<double>(0.01f);
    // Bounding both the sum and the difference below 1 also bounds p2. For example 0.8 and 0.4 are
    // divided by 1.21, giving about 0.661 and 0.331.
    if (std::fabs(p1 + p2) > limit) {
      const double s = std::fabs(p1 + p2) + margin;
      p1 /= s;
      p2 /= s;
    }
    if (std::fabs(p2 - p1) > limit) {
      const double s = std::fabs(p2 - p1) + margin;
      p1 /= s;
      p2 /= s;
    }
    const double big_i = 1.0 + p1 * p1 + p2 * p2;
    // h scales the row to unit diagonal; g1 and g2 are the derivatives of log h, and stay 0 when h
    // is the constant 1.
    double h = 1.0, g1 = 0.0, g2 = 0.0;
    if (correlation_form) {
      h = 1.0 / big_i;
      r[0] = 1.0;
      g1 = -2.0 * p1 * h;
      g2 = -2.0 * p2 * h;
    } else {
      r[0] = big_i;
      dr1[0] = 2.0 * p1;
      dr2[0] = 2.0 * p2;
    }
    r[1] = -h * p1 * (1.0 - p2);
    r[2] = -h * p2;
    dr1[1] = g1 * r[1] - h * (1.0 - p2);
    dr1[2] = g1 * r[2];
    dr2[1] = h * p1 + g2 * r[1];
    dr2[2] = g2 * r[2] - h;
  } else {
    double phi = p1, theta = p2;
    // Keeps the divisor 1 - phi^2 below away from zero.
    if (std::fabs(phi) > 0.999) phi = std::copysign(0.999, phi);
    if (std::fabs(theta) > 0.995) theta = std::copysign(0.995, theta);
    if (1.0 + theta * theta - 2.0 * theta * phi < std::fabs((phi - theta) * (1.0 - theta * phi))) {
      const double s = std::fabs(static_cast<double>(1.01f) * phi * theta);
      phi /= s;
      theta /= s;
    }
    const double wv = 1.0 / (1.0 - phi * phi);
    const double big_h = 1.0 + theta * theta - 2.0 * theta * phi;
    // mm divides by the variance big_h * wv, and k1 and k2 are the derivatives of log mm. With phi
    // = 0.5 and theta = 0.2 the correlation form gives r[1] = 0.27 / 0.84, about 0.321.
    double mm = 1.0, k1 = 0.0, k2 = 0.0;
    if (correlation_form) {
      r[0] = 1.0;
      mm = 1.0 / (big_h * wv);
      k1 = -2.0 * wv * (phi - theta * mm);
      k2 = -2.0 * wv * (theta - phi) * mm;
    } else {
      r[0] = big_h * wv;
      dr1[0] = 2.0 * wv * (phi * r[0] - theta);
      dr2[0] = 2.0 * wv * (theta - phi);
    }
    r[1] = mm * wv * (1.0 - theta * phi) * (phi - theta);
    dr1[1] = wv * (mm * (1.0 + theta * (theta - 2.0 * phi)) + 2.0 * phi * r[1]) + k1 * r[1];
    dr2[1] = mm * wv * (2.0 * theta * phi - phi * phi - 1.0) + k2 * r[1];
    // Beyond lag 1 theta acts only through r[1], so dr2 merely decays by phi, while dr1 needs the
    // extra product-rule term.
    for (i64 i = 2; i < n; ++i) {
      r[i] = phi * r[i - 1];
      dr1[i] = r[i - 1] + phi * dr1[i - 1];
      dr2[i] = phi * dr2[i - 1];
    }
    p1 = phi;
    p2 = theta;
  }
  // The stored coefficients must match the matrix actually built.
  t.gammas(f) = p1;
  t.gammas(f + 1) = p2;
  Array1<double> ci, t1, t2, wk, out;
  if (!ci.try_allocate(1, np) || !t1.try_allocate(1, np) || !t2.try_allocate(1, np) ||
      !wk.try_allocate(1, n * n) || !out.try_allocate(1, np)) {
    model_alloc_failure(errh, n * n);
    return idks_done;
  }
  for (i64 i = 1; i <= n; ++i)
    for (i64 k = 1; k <= i; ++k) {
      ci(packed_lower(i, k)) = r[i - k];
      t1(packed_lower(i, k)) = dr1[i - k];
      t2(packed_lower(i, k)) = dr2[i - k];
    }
  double logdet = 0.0;
  i64 info = 0;
  smilm(errh, ci, n, logdet, false, info);
  if (errh.terminate) return idks_done;
  if (info != 0) {
    failed_to_invert(errh, what, info, etype_error);
    return idks_done;
  }
  m.ev.strldt(j) = logdet;
  m.ev.gamdld(f) = g5vvtr(ci, t1, n);
  m.ev.gamdld(f + 1) = g5vvtr(ci, t2, n);
  double* ri = w.at(work, 1);
  for (i64 k = 1; k <= np; ++k) ri[k - 1] = ci(k);
  g5vvaa(out, ci, t1, wk, n);
  double* dri1 = w.at(work, 2);
  for (i64 k = 1; k <= np; ++k) dri1[k - 1] = out(k);
  // out is reused, so the first product had to be copied to its window before this call.
  g5vvaa(out, ci, t2, wk, n);
  double* dri2 = w.at(work, 0);
  for (i64 k = 1; k <= np; ++k) dri2[k - 1] = out(k);
  const i64 sc = m.oscale(), si = m.oscinv();
  // The w.id subscripts follow the order of the reserve_windows list.
  set_strdsc(m, {rowcode_toeplitz, sc, w.id[4], rowcode_dense, si, w.id[1]});
  l_stlbri(m, f, {rowcode_toeplitz, sc, w.id[5], rowcode_dense, si, w.id[2]});
  l_stlbri(m, f + 1, {rowcode_toeplitz, sc, w.id[3], rowcode_dense, si, w.id[0]});
  return idks_done;
}

}  // namespace tarvex
