// Dense generalised inverse by last-to-first elimination: see smidense.hpp.
// Row k of the packed matrix keeps, after its elimination, the pivot and the
// row as it stood then (x', d); the inverse is then built first to last from
// Z_k = [Z, -Z x r; -r x'Z, r + r^2 x'Z x], r = 1/d, which is the inverse of
// the leading block with the later rows eliminated. Every row of the factor
// update is written by one thread only and gets the same arithmetic whatever
// the team size; the inverse product sums its partial vectors in stream order.
// Large dense stretches go to the dense supernode (factor) and the blocked
// back pass (inverse).
#include "numerics/smidense.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "numerics/dense_supernode.hpp"
#include "numerics/packed_storage.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double criterion_floor = 1e-10;

void alloc_failure(Error_handler& errh, i64 size) {
  eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail, .iv = size});
}

// Rows 1..k-1 lose r a_kj times row k over their columns 1..j.
void update_rows(double* a, i64 k, double r, bool threaded) {
  const double* rk = packed_row(a, k);
#pragma omp parallel for schedule(static) if (threaded)
  for (i64 j = 1; j < k; ++j) {
    const double b = rk[j - 1];
    if (b == 0.0) continue;
    const double f = r * b;
    double* rj = packed_row(a, j);
    for (i64 l = 0; l < j; ++l) rj[l] -= f * rk[l];
  }
}

// p(j) += sum over l of Z(j, l) x(l) for the inverse rows l of one stream
// (rows first, first + step, ... below k with c(l) != 0), Z used symmetrically.
void product_rows(const double* a, const double* c, const double* x, i64 k, i64 first, i64 step, double* p) {
  for (i64 l = first; l < k; l += step) {
    if (c[l - 1] == 0.0) continue;
    const double* zl = packed_row(a, l);
    const double xl = x[l - 1];
    double s = 0.0;
    for (i64 j = 0; j < l - 1; ++j) {
      p[j] += zl[j] * xl;
      s += zl[j] * x[j];
    }
    p[l - 1] += s + zl[l - 1] * xl;
  }
}

}  // namespace

double smidense_tolerance(std::int64_t option) {
  if (option <= 0) return 1e-10;
  if (option <= 4) return 1e-4;
  float power = 1.0f;
  for (i64 i = 0; i < option; ++i) power *= 10.0f;
  return 1.0 / static_cast<double>(power);
}

void smidense(Error_handler& errh, const Smidense_args& args) {
  Frame frame(errh, "SMIDENSE");
  args.logdet = 0.0;
  args.n_null = 0;
  args.n_singular = 0;
  args.n_negative = 0;
  const i64 n = args.n;
  if (n <= 0) return;
  if (args.a.size() < packed_size(n)) {
    eht_add(errh, Eht_add_args{.message = "packed matrix too short for order", .etype = etype_internal,
                               .terminate = true, .iv = n});
    return;
  }
  if (args.c.size() < n && !args.c.try_allocate(1, n, 0.0)) return alloc_failure(errh, n);
  if (args.q.size() < n && !args.q.try_allocate(1, n, 0)) return alloc_failure(errh, n);
  double* a = args.a.data();
  double* c = args.c.data();
  i64* q = args.q.data();
  const double t = smidense_tolerance(args.tolerance_option);

  // Criteria and structurally null rows.
  for (i64 j = 1; j <= n; ++j) {
    const double* rj = packed_row(a, j);
    q[j - 1] = 0;
    c[j - 1] = std::fabs(rj[j - 1]) * t + criterion_floor;
    bool zero = j == n || packed_row(a, j + 1)[j - 1] == 0.0;
    for (i64 l = 0; zero && l < j; ++l) zero = rj[l] == 0.0;
    if (zero) {
      args.n_null += 1;
      q[j - 1] = j;
    }
  }

  // Work split: a sparse last row keeps the whole factorisation serial.
  i64 m = 0;
  for (i64 j = 2; j <= n - 1; ++j) m += packed_row(a, n)[j - 1] != 0.0 ? 1 : 0;

  for (i64 k = n; k >= 1; --k) {
    double* rk = packed_row(a, k);
    const double d = rk[k - 1];
    if (std::fabs(d) < c[k - 1]) {
      c[k - 1] = 0.0;
      args.n_singular += 1;
      std::fill(rk, rk + k, 0.0);
      q[k - 1] = k;
      continue;
    }
    const double r = 1.0 / d;
    c[k - 1] = r;
    args.logdet += std::log(std::fabs(d));
    if (r < 0.0) {
      q[k - 1] = -k;
      args.n_negative += 1;
    }
    if (m < smidense_parallel_rows) {
      update_rows(a, k, r, false);
    } else if (m > smidense_supernode_rows && k >= 2 &&
               std::fabs(packed_row(a, k - 1)[k - 2] - rk[k - 2] * rk[k - 2] * r) >= c[k - 2]) {
      i64 bound = 0;
      dsminodeabs(errh, Dsminodeabs_args{.p = k, .rp = r, .lowest = 1, .threads = omp_get_max_threads(),
                                         .a = &args.a, .dpiv = &args.c, .logdet = &args.logdet,
                                         .nneg = &args.n_negative, .bound = &bound});
      if (errh.terminate) return;
      for (i64 j = bound + 1; j < k; ++j)
        if (c[j - 1] < 0.0) q[j - 1] = -j;
      m = bound;
      k = bound + 1;
    } else {
      update_rows(a, k, r, true);
      m = k;
    }
  }

  if (args.inverse_switch <= 0) {
    const i64 w = std::clamp<i64>(omp_get_max_threads(), 1, smidense_max_streams);
    Array1<double> x, p;
    if (!x.try_allocate(1, n, 0.0)) return alloc_failure(errh, n);
    if (!p.try_allocate(1, n * w, 0.0)) return alloc_failure(errh, n * w);
    if (a[0] != 0.0) a[0] = 1.0 / a[0];
    for (i64 k = 2; k <= n; ++k) {
      const double r = c[k - 1];
      if (r == 0.0) continue;
      if (k >= smidense_backpass_rows && k < n && c[k] != 0.0) {
        i64 last = k;
        dsnodebackpass(errh, Dsnodebackpass_args{.F = 1, .o = k, .limit = n, .a = &args.a, .d = &args.c,
                                                 .last = &last});
        if (errh.terminate) return;
        k = last;
        continue;
      }
      double* rk = packed_row(a, k);
      double* xv = x.data();
      std::copy(rk, rk + (k - 1), xv);
      double* pv = p.data();
      if (k < smidense_parallel_rows || w == 1) {
        std::fill(pv, pv + (k - 1), 0.0);
        product_rows(a, c, xv, k, 1, 1, pv);
      } else {
#pragma omp parallel for schedule(static, 1) num_threads(static_cast<int>(w))
        for (i64 s = 0; s < w; ++s) {
          double* ps = pv + s * n;
          std::fill(ps, ps + (k - 1), 0.0);
          product_rows(a, c, xv, k, s + 1, w, ps);
        }
        for (i64 s = 1; s < w; ++s) {
          const double* ps = pv + s * n;
          for (i64 j = 0; j < k - 1; ++j) pv[j] += ps[j];
        }
      }
      double xp = 0.0;
      for (i64 j = 0; j < k - 1; ++j) {
        xp += xv[j] * pv[j];
        rk[j] = c[j] != 0.0 ? -r * pv[j] : 0.0;
      }
      rk[k - 1] = r + r * r * xp;
      c[k - 1] = rk[k - 1];
    }
  }

  if (args.n_singular != 0 || args.n_negative != 0) {
    eht_add(errh, "with singularity criterion " + to_string_real_wp(t) + ", " +
                      to_string_integer_i8b(args.n_singular) + " Singular and " +
                      to_string_integer_i8b(args.n_negative) + " negative",
            etype_continuation);
  }

  // Marked rows to the front, in row order.
  i64 kept = 0;
  for (i64 j = 0; j < n; ++j) {
    if (q[j] != 0) q[kept++] = q[j];
  }
  std::fill(q + kept, q + n, 0);
}

}  // namespace tarvex
