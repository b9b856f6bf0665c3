// The selected inverse's kernels: the backward recurrence of the LDL' factor
// restricted to its pattern. With w = L's column k (stored value times the
// reciprocal pivot) and Z the inverse already formed on rows below k,
//   z(r, k) = -(Z w)(r) on the stored rows r,  z(k, k) = d(k) - w'z(., k).
// Singular equations (reciprocal pivot 0) keep zero rows and columns, so the
// result is the inverse of the equations found non-singular. Dense rows
// compute each product element on one thread (identical on any thread
// count); long sparse columns split their pair sums over per-slice columns
// that are added in slice order.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "equations/g5vwva_internal.hpp"

namespace tarvex::wva {

void dense_block_inverse(Selinv& s) {
  Array1<double>& x = *s.xsmd;
  Array1<double>& d = *s.dpiv;
  const i64 n = s.neqd;
  if (n < 2) return;
  // The response column leaves the block; singular equations become zero rows
  // and columns.
  for (i64 i = 2; i <= n; ++i) x(packed_lower(i, 1)) = 0.0;
  for (i64 i = 2; i <= n; ++i) {
    if (d(i) != 0.0) continue;
    for (i64 j = 1; j <= i; ++j) x(packed_lower(i, j)) = 0.0;
    for (i64 k = i + 1; k <= n; ++k) x(packed_lower(k, i)) = 0.0;
  }
  x(packed_lower(2, 2)) = d(2);
  std::vector<double> c(static_cast<std::size_t>(n + 1), 0.0), v(static_cast<std::size_t>(n + 1), 0.0);
  for (i64 j = 3; j <= n; ++j) {
    const double dj = d(j);
    if (dj == 0.0) continue;
    const i64 bj = packed_lower(j, 1) - 1;
    for (i64 i = 2; i < j; ++i) c[static_cast<std::size_t>(i)] = x(bj + i);
    const i64 team = (s.threads > 1 && j >= selinv_dense_threaded_row) ? s.threads : 1;
    // v = Z c with Z the inverted rows 2..j-1 (lower triangle for both halves).
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (i64 i = 2; i < j; ++i) {
      const i64 bi = packed_lower(i, 1) - 1;
      double sum = 0.0;
      for (i64 t = 2; t <= i; ++t) sum += x(bi + t) * c[static_cast<std::size_t>(t)];
      for (i64 t = i + 1; t < j; ++t) sum += x(packed_lower(t, i)) * c[static_cast<std::size_t>(t)];
      v[static_cast<std::size_t>(i)] = sum;
    }
    double cv = 0.0;
    for (i64 i = 2; i < j; ++i) cv += c[static_cast<std::size_t>(i)] * v[static_cast<std::size_t>(i)];
    for (i64 i = 2; i < j; ++i) x(bj + i) = -dj * v[static_cast<std::size_t>(i)];
    const double z = (dj * cv + 1.0) * dj;
    x(bj + j) = z;
    d(j) = z;
  }
}

namespace {

// Adds the pair products of column positions i (rows r_i) of one column:
// for every later position j (row r_j < r_i) with y = z(r_i, r_j),
// acc(i) -= w(j) y and acc(j) -= w(i) y.
void pair_products(const Selinv& s, const std::vector<i64>& rows, const std::vector<double>& w, std::size_t i,
                   double* acc) {
  const Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const i64 ri = rows[i];
  const double wi = w[i];
  if (ri <= s.neqd) {
    const Array1<double>& x = *s.xsmd;
    const i64 bi = packed_lower(ri, 1) - 1;
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const double y = x(bi + rows[j]);
      if (y == 0.0) continue;
      acc[i] -= w[j] * y;
      acc[j] -= wi * y;
    }
    return;
  }
  // Column r_i: its off-diagonal rows descend as the position rises, as do
  // the rows of the column being inverted, so one forward walk finds them.
  i64 q = ct(ri - 1) + 2;
  const i64 qend = ct(ri);
  for (std::size_t j = i + 1; j < rows.size() && q <= qend; ++j) {
    const i64 rj = rows[j];
    while (q <= qend && f.IX(1, q) > rj) ++q;
    if (q > qend || f.IX(1, q) != rj) continue;
    const double y = f.X(q);
    if (y == 0.0) continue;
    acc[i] -= w[j] * y;
    acc[j] -= wi * y;
  }
}

}  // namespace

void sparse_inverse(Selinv& s) {
  Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  Array1<double>& d = *s.dpiv;
  std::vector<i64> rows;
  std::vector<double> w, acc, work;
  for (i64 k = s.neqd + 1; k <= s.neq; ++k) {
    const i64 lo = ct(k - 1) + 1;
    i64 hi = ct(k);
    if (hi < lo) continue;
    if (hi > lo && f.IX(1, hi) == 1) {
      f.X(hi) = 0.0;  // the response row is not part of C
      --hi;
    }
    if (f.IX(1, lo) != k) continue;  // no diagonal stored: an empty column
    const double dk = d(k);
    if (dk == 0.0) {
      for (i64 q = lo; q <= hi; ++q) f.X(q) = 0.0;
      continue;
    }
    const std::size_t m = static_cast<std::size_t>(hi - lo);  // off-diagonal positions
    if (m == 0) {
      f.X(lo) = dk;  // final: nothing below the diagonal to invert
      continue;
    }
    rows.resize(m);
    w.resize(m);
    acc.resize(m);
    for (std::size_t t = 0; t < m; ++t) {
      const i64 q = lo + 1 + static_cast<i64>(t);
      const i64 r = f.IX(1, q);
      rows[t] = r;
      w[t] = f.X(q) * dk;
      acc[t] = -d(r) * w[t];
    }
    const i64 slices = (s.threads > 1 && static_cast<i64>(m) > selinv_sparse_threaded_length) ? s.threads : 1;
    if (slices == 1) {
      for (std::size_t i = 0; i < m; ++i) pair_products(s, rows, w, i, acc.data());
    } else {
      work.assign(m * static_cast<std::size_t>(slices), 0.0);
#pragma omp parallel for schedule(static) num_threads(slices)
      for (i64 sl = 0; sl < slices; ++sl) {
        double* own = work.data() + static_cast<std::size_t>(sl) * m;
        for (std::size_t i = static_cast<std::size_t>(sl); i < m; i += static_cast<std::size_t>(slices))
          pair_products(s, rows, w, i, own);
      }
      for (i64 sl = 0; sl < slices; ++sl) {
        const double* own = work.data() + static_cast<std::size_t>(sl) * m;
        for (std::size_t t = 0; t < m; ++t) acc[t] += own[t];
      }
    }
    double zkk = dk;
    for (std::size_t t = 0; t < m; ++t) {
      zkk -= w[t] * acc[t];
      f.X(lo + 1 + static_cast<i64>(t)) = acc[t];
    }
    if (std::abs(zkk) < selinv_flush * dk) zkk = 0.0;
    f.X(lo) = zkk;
    d(k) = zkk;
  }
}

}  // namespace tarvex::wva
