// Blocked generalised inverses g5vsmige and g5vsmige1 (see blocked_inverse.hpp).
//
// Representation between the two passes: a row eliminated as a 1x1 pivot
// keeps its entries a(c, k), k < c, as they were when it was eliminated and
// holds 1/d on the diagonal (its multipliers are a(c, k)/d); the rows of a 2x2
// or 4x4 block hold the block's inverse and, in column k, the multipliers
// t = B^-1 b of row k. A zeroed row is zero in its row and in the column below
// it. The bordering pass then turns, block by block in increasing row order,
// the multipliers U into -M U and the block's diagonal into B^-1 + U' M U,
// with M the inverse of the rows before it.
#include "numerics/blocked_inverse.hpp"

#include <omp.h>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Kind of the first two rows of a 4x4 block whose Schur complement is
// negative definite: they carry the block's two negative eigenvalues. Never
// seen by callers: with a negative count the kinds become the list of
// flagged rows.
constexpr i64 block4_negative = -3;

double pivot_tolerance(double diag) { return std::max(1e-10 * std::fabs(diag), 1e-12); }

// Zeroes row c (columns 1..c) and the column below it.
void zero_row_and_column(double* a, i64 c, i64 n) {
  double* rc = packed_row(a, c);
  for (i64 j = 0; j < c; ++j) rc[j] = 0.0;
  for (i64 l = c + 1; l <= n; ++l) packed_row(a, l)[c - 1] = 0.0;
}

// Row update after a 1x1 pivot at row c: row k (1..c-1) loses
// a(c, k) (1/d) times row c over its columns 1..k. Rows are split into
// contiguous ranges, thread 0 taking the highest; each row is written by one
// thread only and read row c is not written, so no synchronisation is needed
// and every row gets the same arithmetic whatever the team size.
void update_after_1x1(double* a, i64 c) {
  const double* rc = packed_row(a, c);
  const double rd = rc[c - 1];
#pragma omp parallel if (c >= g5vsmige_parallel_row)
  {
    const i64 m = c - 1;
    const i64 threads = omp_get_num_threads();
    const i64 t = omp_get_thread_num();
    const i64 base = m / threads;
    const i64 extra = m % threads;
    const i64 hi = m - (t * base + std::min(t, extra));
    const i64 lo = hi - (base + (t < extra ? 1 : 0)) + 1;
    for (i64 k = hi; k >= lo; --k) {
      const double b = rc[k - 1];
      if (b == 0.0) continue;
      const double f = b * rd;
      double* rk = packed_row(a, k);
      for (i64 j = 0; j < k; ++j) rk[j] -= f * rc[j];
    }
  }
}

// 2x2 pivot block on rows c-1, c (det2 already tested): the block becomes
// its inverse and rows c-2..1 are reduced by it.
void pivot_2x2(double* a, i64 c, double det2) {
  double* r1 = packed_row(a, c - 1);
  double* r2 = packed_row(a, c);
  const double b11 = r1[c - 2], b21 = r2[c - 2], b22 = r2[c - 1];
  const double i11 = b22 / det2, i21 = -b21 / det2, i22 = b11 / det2;
  r1[c - 2] = i11;
  r2[c - 2] = i21;
  r2[c - 1] = i22;
  for (i64 k = c - 2; k >= 1; --k) {
    const double x1 = r1[k - 1], x2 = r2[k - 1];
    if (x1 == 0.0 && x2 == 0.0) continue;
    const double t1 = i11 * x1 + i21 * x2;
    const double t2 = i21 * x1 + i22 * x2;
    double* rk = packed_row(a, k);
    for (i64 j = 0; j < k; ++j) rk[j] -= t1 * r1[j] + t2 * r2[j];
    r1[k - 1] = t1;
    r2[k - 1] = t2;
  }
}

// Tries a 4x4 pivot block on rows c-3..c (the lower 2x2 has determinant
// det2 > 0). On success the block becomes its inverse, rows c-4..1 are
// reduced by it, logdet grows and true is returned; negative_schur tells
// whether the Schur complement of the lower 2x2 is negative definite.
bool pivot_4x4(double* a, i64 c, double det2, const double* tol, double& logdet,
               bool& negative_schur) {
  const i64 p = c - 3;
  double* rows[4] = {packed_row(a, p), packed_row(a, p + 1), packed_row(a, p + 2), packed_row(a, p + 3)};
  double k[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) k[i][j] = k[j][i] = rows[i][p - 1 + j];
  if (!(k[0][0] >= tol[p] && k[1][1] >= tol[p + 1])) return false;

  // B: rows c-1, c; E: rows c-3, c-2; F(i, j) = k[2 + i][j].
  const double binv[2][2] = {{k[3][3] / det2, -k[3][2] / det2}, {-k[3][2] / det2, k[2][2] / det2}};
  double g[2][2];  // B^-1 F
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) g[i][j] = binv[i][0] * k[2][j] + binv[i][1] * k[3][j];
  double s[2][2];  // E - F' B^-1 F
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) s[i][j] = k[i][j] - (k[2][i] * g[0][j] + k[3][i] * g[1][j]);
  const double dets = s[0][0] * s[1][1] - s[1][0] * s[1][0];
  if (!(dets >= tol[p + 1] * k[1][1])) return false;
  // det S > 0: S is definite, its sign that of its diagonal.
  negative_schur = s[0][0] < 0.0;

  const double sinv[2][2] = {{s[1][1] / dets, -s[1][0] / dets}, {-s[1][0] / dets, s[0][0] / dets}};
  double inv[4][4];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) inv[i][j] = sinv[i][j];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      const double gs = g[i][0] * sinv[0][j] + g[i][1] * sinv[1][j];  // (B^-1 F S^-1)(i, j)
      inv[2 + i][j] = inv[j][2 + i] = -gs;
    }
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      double x = binv[i][j];
      for (int l = 0; l < 2; ++l) x += (g[i][0] * sinv[0][l] + g[i][1] * sinv[1][l]) * g[j][l];
      inv[2 + i][2 + j] = x;
    }
  logdet += std::log(std::fabs(det2 * dets));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) rows[i][p - 1 + j] = inv[i][j];

  for (i64 r = p - 1; r >= 1; --r) {
    const double b[4] = {rows[0][r - 1], rows[1][r - 1], rows[2][r - 1], rows[3][r - 1]};
    if (b[0] == 0.0 && b[1] == 0.0 && b[2] == 0.0 && b[3] == 0.0) continue;
    double t[4];
    for (int i = 0; i < 4; ++i)
      t[i] = inv[i][0] * b[0] + inv[i][1] * b[1] + inv[i][2] * b[2] + inv[i][3] * b[3];
    double* rr = packed_row(a, r);
    const double *q0 = rows[0], *q1 = rows[1], *q2 = rows[2], *q3 = rows[3];
    for (i64 j = 0; j < r; ++j) rr[j] -= t[0] * q0[j] + t[1] * q1[j] + t[2] * q2[j] + t[3] * q3[j];
    for (int i = 0; i < 4; ++i) rows[i][r - 1] = t[i];
  }
  return true;
}

// Borders the block of rows r0..r0+size-1 onto the inverse M of rows
// 1..r0-1. u holds the multipliers (u[m * n + k - 1], k < r0) and is
// overwritten; w is work of the same shape.
void border(double* a, i64 r0, int size, double* u, double* w, i64 n) {
  const i64 m = r0 - 1;
  for (int b = 0; b < size; ++b) {
    double* wb = w + b * n;
    for (i64 k = 0; k < m; ++k) wb[k] = 0.0;
  }
  // W = M U with M symmetric, read row by row.
  for (i64 k = 1; k <= m; ++k) {
    const double* mk = packed_row(a, k);
    for (int b = 0; b < size; ++b) {
      const double* ub = u + b * n;
      double* wb = w + b * n;
      const double ukb = ub[k - 1];
      double acc = mk[k - 1] * ukb;
      for (i64 j = 0; j < k - 1; ++j) {
        acc += mk[j] * ub[j];
        wb[j] += mk[j] * ukb;
      }
      wb[k - 1] += acc;
    }
  }
  // Diagonal block: B^-1 + U' W; off-diagonal: -W.
  for (int i = 0; i < size; ++i) {
    double* ri = packed_row(a, r0 + i);
    const double* ui = u + i * n;
    for (int j = 0; j <= i; ++j) {
      const double* wj = w + j * n;
      double x = 0.0;
      for (i64 k = 0; k < m; ++k) x += ui[k] * wj[k];
      ri[r0 - 1 + j] += x;
    }
    const double* wi = w + i * n;
    for (i64 k = 0; k < m; ++k) ri[k] = -wi[k];
  }
}

bool covers(const Array1<i64>& v, i64 n) {
  return v.allocated() && v.lbound() <= 1 && v.ubound() >= n;
}

}  // namespace

void g5vsmige(Error_handler& errh, const G5vsmige_args& args) {
  Frame frame(errh, "G5VSMIGE");
  const i64 n = args.n;
  args.logdet = 0.0;
  args.nzero = 0;
  args.nneg = 0;
  if (n <= 0) return;

  // Work: tolerances (n), multipliers and their products with M (4 x n each).
  Array1<double> work;
  Array1<i64> own_kinds;
  Array1<i64>* kinds_arg = args.kinds;
  const bool ok = n <= (i64{1} << 40) && work.try_allocate(1, 9 * n) &&
                  (kinds_arg ? (covers(*kinds_arg, n) || kinds_arg->try_allocate(1, n))
                             : own_kinds.try_allocate(1, n));
  if (!ok) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = packed_size(n)});
    return;
  }
  assert(args.a.lbound() <= 1 && args.a.ubound() >= packed_size(n));
  Array1<i64>& kind = kinds_arg ? *kinds_arg : own_kinds;
  double* a = &args.a(1);
  double* tol = work.data() - 1;  // tol[i], i = 1..n
  double* u = work.data() + n;
  double* w = work.data() + 5 * n;

  for (i64 i = 1; i <= n; ++i) {
    tol[i] = pivot_tolerance(packed_row(a, i)[i - 1]);
    kind(i) = g5vsmige_kind_pivot;
  }
  double logdet = 0.0;
  i64 nzero = 0, nneg = 0;

  // Backward elimination.
  for (i64 c = n; c >= 2; --c) {
    if (kind(c) > g5vsmige_kind_pivot || kind(c) == block4_negative) continue;  // inside a block
    double* rc = packed_row(a, c);
    const double d = rc[c - 1];
    if (std::fabs(d) < tol[c]) {
      kind(c) = g5vsmige_kind_zeroed;
      ++nzero;
      zero_row_and_column(a, c, n);
      continue;
    }
    bool single = true;
    if (d < tol[c]) {
      kind(c) = g5vsmige_kind_negative;
      ++nneg;
    } else if (c > 9) {
      const double det2 = packed_row(a, c - 1)[c - 2] * d - rc[c - 2] * rc[c - 2];
      if (!(det2 < d * tol[c])) {
        single = false;
        bool negative_schur = false;
        if (pivot_4x4(a, c, det2, tol, logdet, negative_schur)) {
          kind(c - 3) = kind(c - 2) = kind(c - 1) = g5vsmige_kind_block4;
          kind(c) = g5vsmige_kind_block4_last;
          if (negative_schur) {
            kind(c - 3) = kind(c - 2) = block4_negative;
            nneg += 2;
          }
        } else {
          logdet += std::log(std::fabs(det2));
          pivot_2x2(a, c, det2);
          kind(c - 1) = g5vsmige_kind_block2;
        }
      }
    }
    if (single) {
      logdet += std::log(std::fabs(d));
      rc[c - 1] = 1.0 / d;
      update_after_1x1(a, c);
    }
  }
  if (kind(1) == g5vsmige_kind_pivot) {
    const double d = a[0];
    if (std::fabs(d) < tol[1]) {
      kind(1) = g5vsmige_kind_zeroed;
      ++nzero;
      zero_row_and_column(a, 1, n);
    } else {
      logdet += std::log(std::fabs(d));
      a[0] = 1.0 / d;
      if (a[0] < 0.0) {
        kind(1) = g5vsmige_kind_negative;
        ++nneg;
      }
    }
  }

  // Forward bordering.
  for (i64 c = 2; c <= n; ++c) {
    const i64 kc = kind(c);
    if (kc == g5vsmige_kind_zeroed || kc == g5vsmige_kind_block4 || kc == block4_negative) {
      continue;
    }
    if (kind(c - 1) == g5vsmige_kind_block2) continue;  // second row of a 2x2 block
    int size = 1;
    i64 r0 = c;
    if (kc == g5vsmige_kind_block4_last) {
      size = 4;
      r0 = c - 3;
    } else if (kc == g5vsmige_kind_block2) {
      size = 2;
    }
    const i64 m = r0 - 1;
    if (size == 1) {
      const double* rc = packed_row(a, c);
      const double rd = rc[c - 1];
      for (i64 k = 0; k < m; ++k) u[k] = rc[k] * rd;
    } else {
      for (int b = 0; b < size; ++b) {
        const double* rb = packed_row(a, r0 + b);
        for (i64 k = 0; k < m; ++k) u[b * n + k] = rb[k];
      }
    }
    border(a, r0, size, u, w, n);
  }

  args.logdet = logdet;
  args.nzero = nzero;
  args.nneg = nneg;
  if (kinds_arg && nzero + nneg >= 1) {
    i64 t = 0;
    for (i64 i = 1; i <= n; ++i) {
      const i64 k = kind(i);
      if (k == g5vsmige_kind_zeroed) kind(++t) = i;
      else if (k == g5vsmige_kind_negative || k == block4_negative) kind(++t) = -i;
    }
  }
}

void g5vsmige1(Error_handler& errh, const G5vsmige1_args& args) {
  Frame frame(errh, "G5VSMIGE1");
  const i64 n = args.n;
  args.logdet = 0.0;
  args.nzero = 0;
  args.nneg = 0;
  if (n <= 0) return;

  Array1<double> work;
  const bool ok = n <= (i64{1} << 40) && work.try_allocate(1, 3 * n) &&
                  (covers(args.list, n) || args.list.try_allocate(1, n));
  if (!ok) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = packed_size(n)});
    return;
  }
  assert(args.a.lbound() <= 1 && args.a.ubound() >= packed_size(n));
  double* a = &args.a(1);
  double* tol = work.data() - 1;
  double* w = work.data() + n;
  double* mw = work.data() + 2 * n;
  for (i64 i = 1; i <= n; ++i) tol[i] = pivot_tolerance(packed_row(a, i)[i - 1]);

  double logdet = 0.0;
  i64 nzero = 0, nneg = 0, listed = 0;
  for (i64 p = n; p >= 1; --p) {
    double* rp = packed_row(a, p);
    for (i64 l = p + 1; l <= n; ++l) {
      const double* rl = packed_row(a, l);
      const double dl = rl[l - 1];
      if (dl == 0.0) continue;
      const double f = dl * rl[p - 1];
      for (i64 j = 0; j < p; ++j) rp[j] -= f * rl[j];
    }
    const double d = rp[p - 1];
    if (std::fabs(d) < tol[p]) {
      args.list(++listed) = p;
      ++nzero;
      for (i64 l = p + 1; l <= n; ++l) packed_row(a, l)[p - 1] = 0.0;
      continue;
    }
    if (d < tol[p]) {
      args.list(++listed) = -p;
      ++nneg;
    }
    logdet += std::log(std::fabs(d));
    rp[p - 1] = 1.0 / d;
  }

  // Forward bordering: w = -(row j) a(j,j), row j becomes M w, a(j,j) += w' M w.
  for (i64 j = 2; j <= n; ++j) {
    double* rj = packed_row(a, j);
    const double dj = rj[j - 1];
    if (dj == 0.0) continue;
    const i64 m = j - 1;
    for (i64 k = 0; k < m; ++k) {
      w[k] = -rj[k] * dj;
      mw[k] = 0.0;
    }
    for (i64 k = 1; k <= m; ++k) {
      const double* mk = packed_row(a, k);
      double acc = mk[k - 1] * w[k - 1];
      for (i64 i = 0; i < k - 1; ++i) {
        acc += mk[i] * w[i];
        mw[i] += mk[i] * w[k - 1];
      }
      mw[k - 1] += acc;
    }
    double q = 0.0;
    for (i64 k = 0; k < m; ++k) {
      q += w[k] * mw[k];
      rj[k] = mw[k];
    }
    rj[j - 1] += q;
  }
  args.logdet = logdet;
  args.nzero = nzero;
  args.nneg = nneg;
}

}  // namespace tarvex
