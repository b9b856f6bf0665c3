// Back pass of a block of up to 40 factor rows o..last into rows of the
// inverse Z of C = U D U' (U(i, k) = a(k, i)/d_k), in place:
//   u_k(i) = a(k, i) d(k), W(k, j) = sum_i u_k(i) Z(i, j) (i, j = F..k-1),
//   Z(k, j) = -W(k, j), Z(k, k) = d(k) + sum_j W(k, j) u_k(j).
// The products with the inverted rows F..o-1 run in gathered panels of at
// most 80 rows whose boundaries fall on s + 81 + 80 m (s = (o-1) mod 80; the
// leading stretch up to s + 80 is split at s + 1), two dgemm
// per panel (the panel's own columns, and its symmetric part in the columns
// before it); the block's own rows are pushed into the later block rows one
// by one. Rows with d = 0 give zero rows and columns. Work: the scaled rows
// and products (block rows x (last - F)), one panel (o x 80).
#include <algorithm>

#include "numerics/blas_lapack.hpp"
#include "numerics/dense_supernode.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

bool reserve(Error_handler& errh, Array1<double>& v, i64 rows, i64 cols) {
  if (v.try_allocate(1, std::max<i64>(rows * cols, 1), 0.0)) return true;
  eht_add_alloc_fail(errh, rows * cols);
  return false;
}

}  // namespace

void getqr(const Array1<double>& d, const Array1<double>& a, double* panel, i64 i, i64 n, i64 t) {
  const i64 ld = i + n - 1 - t + 1;
  const double* base = a.data();
  for (i64 r = i; r < i + n; ++r) {
    double* col = panel + (r - i) * ld;
    std::fill(col, col + ld, 0.0);
    if (d(r) == 0.0) continue;
    const double* row = packed_row(base, r);
    for (i64 j = t; j < r; ++j) col[j - t] = row[j - 1];
  }
}

void dsnodebackpass(Error_handler& errh, const Dsnodebackpass_args& g) {
  Frame frame(errh, "DSNODEBACKPASS");
  Array1<double>& am = *g.a;
  Array1<double>& d = *g.d;
  const i64 F = g.F, o = g.o;
  if (F < 1 || o < F || g.limit < o || am.size() < packed_size(g.limit) || d.size() < g.limit) {
    eht_add(errh, Eht_add_args{.message = "back pass called with inconsistent arguments", .etype = etype_internal,
                               .terminate = true, .iv = o});
    return;
  }
  if (!blas_int_fits(g.limit * backpass_panel)) {
    blas_int unused = 0;
    blas_narrow(errh, g.limit * backpass_panel, unused, "of the back-pass panel");
    return;
  }
  i64 last = std::min(g.limit, o + backpass_block_rows - 1);
  for (i64 k = o + 1; k <= last; ++k) {
    if (d(k) == 0.0) {
      last = k - 1;
      break;
    }
  }
  *g.last = last;
  double* a = am.data();
  const i64 nb = last - o + 1;
  const i64 nc = last - F;  // columns F..last-1 of the scaled rows and products
  Array1<double> u, w, panel;
  if (!reserve(errh, u, nb, nc) || !reserve(errh, w, nb, nc)) return;
  double* U = u.data();
  double* W = w.data();
  for (i64 kk = 0; kk < nb; ++kk) {
    const i64 k = o + kk;
    const double dk = d(k);
    if (dk == 0.0) continue;
    const double* row = packed_row(a, k);
    for (i64 i = F; i < k; ++i) U[kk + (i - F) * nb] = row[i - 1] * dk;
  }

  // Products with the inverted rows F..o-1, panel by panel.
  if (o > F) {
    if (!reserve(errh, panel, o, backpass_panel)) return;
    // Panels end at s, s + 80, s + 160, ..., o - 1 (s = (o-1) mod 80): the
    // leading stretch up to s + 80 in at most two, whole panels after it.
    const i64 s = (o - 1) % backpass_panel;
    i64 end = s;
    while (end < F) end += backpass_panel;
    for (i64 start = F; start <= o - 1; end += backpass_panel) {
      const i64 c1 = std::min(end, o - 1);
      const i64 wp = c1 - start + 1;
      const i64 ldg = c1 - F + 1;
      getqr(d, am, panel.data(), start, wp, F);
      // Columns of the panel: Z(j, i) for i < j.
      blas_dgemm('N', 'N', nb, wp, ldg, 1.0, U, nb, panel.data(), ldg, 1.0, W + (start - F) * nb, nb);
      // Rows of the panel in every column before them: Z(i, j) for i > j.
      blas_dgemm('N', 'T', nb, ldg, wp, 1.0, U + (start - F) * nb, nb, panel.data(), ldg, 1.0, W, nb);
      for (i64 j = start; j <= c1; ++j) {
        if (d(j) == 0.0) continue;
        const double zjj = packed_row(a, j)[j - 1];
        for (i64 kk = 0; kk < nb; ++kk) W[kk + (j - F) * nb] += U[kk + (j - F) * nb] * zjj;
      }
      start = c1 + 1;
    }
    for (i64 j = F; j < o; ++j)
      if (d(j) == 0.0) std::fill(W + (j - F) * nb, W + (j - F + 1) * nb, 0.0);
  }

  // The block's rows in increasing order, each pushed into the later ones.
  for (i64 kk = 0; kk < nb; ++kk) {
    const i64 k = o + kk;
    double* row = packed_row(a, k);
    if (d(k) == 0.0) {
      std::fill(row + (F - 1), row + k, 0.0);
      continue;
    }
    double z = d(k);
    for (i64 j = F; j < k; ++j) {
      const double wkj = W[kk + (j - F) * nb];
      z += wkj * U[kk + (j - F) * nb];
      row[j - 1] = -wkj;
    }
    row[k - 1] = z;
    d(k) = z;
    for (i64 k2 = kk + 1; k2 < nb; ++k2) {
      const double uk = U[k2 + (k - F) * nb];
      double sum = uk * z;
      for (i64 j = F; j < k; ++j) {
        const double zkj = row[j - 1];
        sum += zkj * U[k2 + (j - F) * nb];
        W[k2 + (j - F) * nb] += uk * zkj;
      }
      W[k2 + (k - F) * nb] += sum;
    }
  }
}

}  // namespace tarvex
