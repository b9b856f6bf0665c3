// Pivoted L D L' inverse (g5vsmi and its companions g5vudu, g5vsmp, g5vzro)
// and the LAPACK Cholesky inverse (smilm) of packed symmetric matrices.
//
// g5vsmi reads the packed matrix and writes it in place; its work is one
// packed matrix of order n (the pivot row while factorising, then the copy
// from which the result is put back in the wanted row order) and n integers.
// smilm works on a full n x n copy handed to LAPACK. Both allocate before they
// touch the matrix, so an allocation failure leaves it unchanged. A pivot is
// tested against the tolerance before anything is divided by it.
#include "numerics/dense_inverse.hpp"

#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "numerics/blas_lapack.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Element (i, j) of a packed symmetric matrix, either triangle.
inline double& sym(double* base, i64 i, i64 j) {
  return i >= j ? packed_row(base, i)[j - 1] : packed_row(base, j)[i - 1];
}

void swap_rows(double* a, i64 i, i64 j, i64 n) {
  if (i == j) return;
  const i64 lo = i < j ? i : j;
  const i64 hi = i < j ? j : i;
  double* rlo = packed_row(a, lo);
  double* rhi = packed_row(a, hi);
  std::swap(rlo[lo - 1], rhi[hi - 1]);
  for (i64 c = 1; c < lo; ++c) std::swap(rlo[c - 1], rhi[c - 1]);
  for (i64 c = lo + 1; c < hi; ++c) std::swap(packed_row(a, c)[lo - 1], rhi[c - 1]);
  for (i64 r = hi + 1; r <= n; ++r) {
    double* rr = packed_row(a, r);
    std::swap(rr[lo - 1], rr[hi - 1]);
  }
}

// X' D^-1 X in place (see g5vudu).
void udu_in_place(double* a, i64 n) {
  if (n < 2) return;
  for (i64 b = 1; b <= n - 1; ++b) {
    double diag = packed_row(a, b)[b - 1];
    for (i64 i = b + 1; i <= n; ++i) {
      double* ri = packed_row(a, i);
      const double x = ri[b - 1];
      diag += x * x * ri[i - 1];
      ri[b - 1] = x * ri[i - 1];
    }
    packed_row(a, b)[b - 1] = diag;
    for (i64 k = b + 1; k <= n; ++k) {
      double s = 0.0;
      for (i64 l = k + 1; l <= n; ++l) {
        const double* rl = packed_row(a, l);
        s += rl[k - 1] * rl[b - 1];
      }
      packed_row(a, k)[b - 1] += s;
    }
  }
}

// Pivot tolerance: 1e-7 times the smallest diagonal magnitude above 1e-7, at most 1.
double g5vsmi_tolerance(const double* a, i64 n) {
  constexpr double floor = 1e-7;
  double f = 1.0;
  for (i64 j = 1; j <= n; ++j) {
    const double d = std::fabs(packed_row(a, j)[j - 1]);
    if (d > floor && d < f) f = d;
  }
  return floor * f;
}

bool covers(const Array1<i64>& v, i64 n) {
  return v.allocated() && v.lbound() <= 1 && v.ubound() >= n;
}

}  // namespace

void g5vsmp(Array1<double>& a, std::int64_t i, std::int64_t j, std::int64_t n) {
  if (i == j || n <= 0) return;
  assert(i >= 1 && j >= 1 && i <= n && j <= n);
  assert(a.lbound() <= 1 && a.ubound() >= packed_size(n));
  swap_rows(&a(1), i, j, n);
}

void packed_unit_lower_inverse(double* a, std::int64_t r) {
  // Column j of X needs X(m, j) for m < l, already written in place, and
  // L(l, m) for m > j, not yet touched: no work vector is needed.
  for (i64 j = 1; j < r; ++j) {
    for (i64 l = j + 1; l <= r; ++l) {
      double* rl = packed_row(a, l);
      double t = 0.0;
      for (i64 m = j + 1; m < l; ++m) t += rl[m - 1] * packed_row(a, m)[j - 1];
      rl[j - 1] = -rl[j - 1] - t;
    }
  }
}

void g5vudu(Array1<double>& a, std::int64_t n) {
  if (n < 2) return;
  assert(a.lbound() <= 1 && a.ubound() >= packed_size(n));
  udu_in_place(&a(1), n);
}

void g5vzro(Array1<double>& x, std::int64_t n) {
  if (n <= 0) return;
  assert(x.lbound() <= 1 && x.ubound() >= n);
  for (i64 i = 1; i <= n; ++i) x(i) = 0.0;
}

void g5vsmi(Error_handler& errh, const G5vsmi_args& args) {
  Frame frame(errh, "G5VSMI");
  const i64 n = args.n;
  const i64 mode = args.mode;
  args.logdet = 0.0;
  args.nneg = 0;
  args.mode = 0;
  if (n <= 0) return;

  // Work: the pivot row, later the copy for reordering (packed size), and n integers.
  const i64 np = packed_size(n);
  Array1<double> work;
  Array1<i64> iwork;
  const bool ok = work.try_allocate(1, np) && iwork.try_allocate(1, n) &&
                  (covers(args.perm, n) || args.perm.try_allocate(1, n)) &&
                  (covers(args.order, n) || args.order.try_allocate(1, n));
  if (!ok) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n});
    return;
  }
  assert(args.a.lbound() <= 1 && args.a.ubound() >= np);
  double* a = &args.a(1);
  Array1<i64>& perm = args.perm;
  Array1<i64>& order = args.order;
  double* u = work.data();

  const double tol = g5vsmi_tolerance(a, n);
  for (i64 i = 1; i <= n; ++i) perm(i) = i;

  // Row-by-row factorisation; rows 1..i-1 hold (L(m, 1..m-1), d(m)).
  bool interchanged = false;
  i64 nneg = 0;
  i64 r = n;
  double logdet = 0.0;
  for (i64 i = 1; i <= n && r == n; ++i) {
    i64 last_swapped = i;
    for (;;) {
      double* ri = packed_row(a, i);
      for (i64 j = 1; j < i; ++j) {
        const double* lj = packed_row(a, j);
        double s = ri[j - 1];
        for (i64 m = 1; m < j; ++m) s -= lj[m - 1] * u[m - 1];
        u[j - 1] = s;
      }
      double d = ri[i - 1];
      for (i64 j = 1; j < i; ++j) d -= (u[j - 1] / packed_row(a, j)[j - 1]) * u[j - 1];

      if (std::fabs(d) > tol) {
        logdet += std::log(std::fabs(d));
        for (i64 j = 1; j < i; ++j) ri[j - 1] = u[j - 1] / packed_row(a, j)[j - 1];
        ri[i - 1] = d;
        if (d <= 0.0) ++nneg;
        break;
      }
      // Singular pivot: bring in a later row whose own diagonal is not negligible.
      i64 p = 0;
      if (i < n) {
        for (i64 q = last_swapped + 1; q <= n; ++q) {
          if (std::fabs(packed_row(a, q)[q - 1]) > tol) {
            p = q;
            break;
          }
        }
      }
      if (p == 0) {
        r = i - 1;
        break;
      }
      swap_rows(a, i, p, n);
      std::swap(perm(i), perm(p));
      interchanged = true;
      last_swapped = p;
    }
  }
  const i64 s = n - r;
  args.logdet = logdet;
  args.n = r;
  args.mode = s;
  args.nneg = interchanged ? -1 - nneg : nneg;
  if (mode == g5vsmi_mode_factor) return;

  // Reciprocal pivots and X = L^-1.
  for (i64 j = 1; j <= r; ++j) {
    order(s + j) = perm(j);
    double* rj = packed_row(a, j);
    rj[j - 1] = 1.0 / rj[j - 1];
  }
  packed_unit_lower_inverse(a, r);
  if (mode == g5vsmi_mode_factor_inverse) return;

  udu_in_place(a, r);
  for (i64 j = r + 1; j <= n; ++j) {
    order(j - r) = perm(j);
    double* rj = packed_row(a, j);
    for (i64 c = 1; c <= j; ++c) rj[c - 1] = 0.0;
  }

  // Put rows back in increasing input row number: all n positions in mode
  // -100, the leading r otherwise (the zero dependent rows stay behind).
  const i64 m = mode == g5vsmi_mode_full ? n : r;
  bool sorted = true;
  for (i64 i = 2; i <= m; ++i) sorted = sorted && perm(i - 1) < perm(i);
  if (!sorted) {
    // slot(v) = the position holding row v (0 when v is not among the
    // leading m), compacted in place into from(t) = the position whose row
    // comes t-th in increasing row number; perm takes the sorted row numbers.
    Array1<i64>& slot = iwork;
    for (i64 v = 1; v <= n; ++v) slot(v) = 0;
    for (i64 i = 1; i <= m; ++i) slot(perm(i)) = i;
    i64 t = 0;
    for (i64 v = 1; v <= n; ++v) {
      if (slot(v) != 0) {
        ++t;
        slot(t) = slot(v);
        perm(t) = v;
      }
    }
    assert(t == m);
    const Array1<i64>& from = iwork;
    double* c = work.data();
    const i64 mp = packed_size(m);
    for (i64 k = 0; k < mp; ++k) c[k] = a[k];
    for (i64 i = 1; i <= m; ++i) {
      double* ri = packed_row(a, i);
      for (i64 j = 1; j <= i; ++j) ri[j - 1] = sym(c, from(i), from(j));
    }
  }
  if (mode == g5vsmi_mode_full) args.n = n;
}

void smilm(Error_handler& errh, double* ap, std::int64_t stride, std::int64_t n, double& logdet,
           bool detonly, std::int64_t& info) {
  Frame frame(errh, "SMILM");
  logdet = 0.0;
  info = 0;
  if (n <= 0) return;
  blas_int nb = 0;
  if (!blas_narrow(errh, n, nb, "order")) {
    info = smilm_info_alloc_fail;
    return;
  }
  Array2<double> w;
  if (!w.try_allocate(1, n, 1, n, 0.0)) {
    i64 nn = 0;
    if (__builtin_mul_overflow(n, n, &nn)) nn = std::numeric_limits<i64>::max();
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = nn});
    info = smilm_info_alloc_fail;
    return;
  }
  // Row i of the packed lower triangle is column i of the upper triangle.
  for (i64 i = 1; i <= n; ++i) {
    double* col = w.column(i);
    for (i64 j = 1; j <= i; ++j) col[j - 1] = ap[(packed_lower(i, j) - 1) * stride];
  }
  blas_int status = 0;
  dpotrf_("U", &nb, w.data(), &nb, &status, 1);
  if (status != 0) {
    if (status < 0) eht_add(errh, "DPOTRF error = " + std::to_string(status), etype_internal);
    info = status;
    return;
  }
  double sum = 0.0;
  for (i64 i = 1; i <= n; ++i) sum += std::log(w(i, i));
  logdet = 2.0 * sum;
  if (detonly) return;

  dtrtri_("U", "N", &nb, w.data(), &nb, &status, 1, 1);
  if (status != 0) {
    eht_add(errh, "DTRTRI error = " + std::to_string(status), etype_internal);
    info = status;
    return;
  }
  dlauum_("U", &nb, w.data(), &nb, &status, 1);
  if (status != 0) {
    eht_add(errh, "DLAUUM error = " + std::to_string(status), etype_internal);
    info = status;
    return;
  }
  for (i64 i = 1; i <= n; ++i) {
    const double* col = w.column(i);
    for (i64 j = 1; j <= i; ++j) ap[(packed_lower(i, j) - 1) * stride] = col[j - 1];
  }
  info = 0;
}

void smilm(Error_handler& errh, Array1<double>& ap, std::int64_t n, double& logdet, bool detonly,
           std::int64_t& info) {
  if (n <= 0) {
    smilm(errh, nullptr, 1, n, logdet, detonly, info);
    return;
  }
  assert(ap.lbound() <= 1 && ap.ubound() >= packed_size(n));
  smilm(errh, &ap(1), 1, n, logdet, detonly, info);
}

}  // namespace tarvex
