// Sparse log-determinant by L D L': see g5vld7.hpp. The sparse path is the
// classic up-looking factorisation: the elimination tree gives each row's
// pattern (the reach of its stored entries), the row of L is solved
// against the columns found so far, and the pivot follows. Row r of the
// stored lower triangle is column r of the upper triangle, which is what
// the up-looking form reads.
#include "numerics/g5vld7.hpp"

#include <cmath>
#include <vector>

#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

void alloc_failure(Error_handler& errh, i64 n) {
  eht_add(errh, Eht_add_args{.message = "allocation failure", .ecode = ehc_alloc_fail, .iv = n});
}

template <class T>
bool try_resize(std::vector<T>& v, i64 n, const T& fill) {
  if (!array_size_acceptable<T>(n)) return false;
  try {
    v.assign(static_cast<std::size_t>(n), fill);
    return true;
  } catch (...) {
    return false;
  }
}

bool sparse_ldl(Error_handler& errh, const G5vld7_args& a) {
  const i64 n = a.n;
  std::vector<i64> parent, flag, lnz, lp, pattern;
  std::vector<double> y, d;
  if (!try_resize(parent, n, i64{-1}) || !try_resize(flag, n, i64{0}) || !try_resize(lnz, n, i64{0}) ||
      !try_resize(lp, n + 1, i64{0}) || !try_resize(pattern, n, i64{0}) || !try_resize(y, n, 0.0) ||
      !try_resize(d, n, 0.0)) {
    alloc_failure(errh, n);
    return false;
  }
  // Symbolic: elimination tree and column counts (0-based rows and columns).
  for (i64 k = 0; k < n; ++k) {
    parent[k] = -1;
    flag[k] = k;
    for (i64 p = a.row_starts[k];; ++p) {
      const i64 c = a.columns[p] - 1;
      if (c >= k) break;
      for (i64 i = c; flag[i] != k; i = parent[i]) {
        if (parent[i] == -1) parent[i] = k;
        lnz[i] += 1;
        flag[i] = k;
      }
    }
  }
  for (i64 k = 0; k < n; ++k) lp[k + 1] = lp[k] + lnz[k];
  std::vector<i64> li;
  std::vector<double> lx;
  if (!try_resize(li, lp[n], i64{0}) || !try_resize(lx, lp[n], 0.0)) {
    alloc_failure(errh, lp[n]);
    return false;
  }
  // Numeric.
  for (i64 k = 0; k < n; ++k) {
    y[k] = 0.0;
    i64 top = n;
    flag[k] = k;
    lnz[k] = 0;
    for (i64 p = a.row_starts[k];; ++p) {
      const i64 c = a.columns[p] - 1;
      y[c] += a.values[p];
      if (c >= k) break;
      i64 len = 0;
      for (i64 i = c; flag[i] != k; i = parent[i]) {
        pattern[len++] = i;
        flag[i] = k;
      }
      while (len > 0) pattern[--top] = pattern[--len];
    }
    d[k] = y[k];
    y[k] = 0.0;
    for (; top < n; ++top) {
      const i64 i = pattern[top];
      const double yi = y[i];
      y[i] = 0.0;
      const i64 p2 = lp[i] + lnz[i];
      for (i64 p = lp[i]; p < p2; ++p) y[li[p]] -= lx[p] * yi;
      // A singular pivot's column takes no further part.
      const double lki = d[i] != 0.0 ? yi / d[i] : 0.0;
      d[k] -= lki * yi;
      li[p2] = k;
      lx[p2] = lki;
      lnz[i] += 1;
    }
    if (std::fabs(d[k]) <= g5vld7_singular_pivot) {
      a.n_singular += 1;
      d[k] = 0.0;
    } else {
      if (d[k] < 0.0) a.n_negative += 1;
      a.logdet += std::log(std::fabs(d[k]));
    }
  }
  return true;
}

bool dense_ldl(Error_handler& errh, const G5vld7_args& a) {
  const i64 n = a.n;
  Array1<double> p;
  if (!p.try_allocate(1, n * (n + 1) / 2, 0.0)) {
    alloc_failure(errh, n * (n + 1) / 2);
    return false;
  }
  for (i64 r = 1; r <= n; ++r) {
    for (i64 q = a.row_starts[r - 1];; ++q) {
      const i64 c = a.columns[q];
      p(packed_lower(r, c)) = a.values[q];
      if (c >= r) break;
    }
  }
  // In-order elimination without pivoting, so the counts match the sparse path.
  for (i64 k = 1; k <= n; ++k) {
    const double dk = p(packed_lower(k, k));
    if (std::fabs(dk) <= g5vld7_singular_pivot) {
      a.n_singular += 1;
      continue;
    }
    if (dk < 0.0) a.n_negative += 1;
    a.logdet += std::log(std::fabs(dk));
    for (i64 i = k + 1; i <= n; ++i) {
      const double lik = p(packed_lower(i, k)) / dk;
      if (lik == 0.0) continue;
      for (i64 j = k + 1; j <= i; ++j) p(packed_lower(i, j)) -= lik * p(packed_lower(j, k));
    }
  }
  return true;
}

}  // namespace

void g5vld7(Error_handler& errh, const G5vld7_args& a) {
  Frame frame(errh, "G5VLD7");
  a.logdet = 0.0;
  a.n_singular = 0;
  a.n_negative = 0;
  const i64 n = a.n;
  if (n <= 0) return;
  // Entries stored: those before the last row plus the last row (which ends on its diagonal).
  i64 stored = a.row_starts[n - 1];
  for (i64 p = a.row_starts[n - 1];; ++p) {
    ++stored;
    if (a.columns[p] >= n) break;
  }
  bool ok = false;
  if (n <= g5vld7_dense_limit && stored > n * (n / 10)) {
    // The dense path needs n(n+1)/2 values; without them the sparse path serves.
    Error_handler probe;
    ok = dense_ldl(probe, a);
    if (!ok) {
      a.logdet = 0.0;
      a.n_singular = 0;
      a.n_negative = 0;
    }
  }
  if (!ok) ok = sparse_ldl(errh, a);
  if (!ok) return;
  eht_add(errh, Eht_add_args{.message = "log-determinant of stored matrix of order " + to_string_integer_i8b(n) +
                                        ": " + to_string_real_wp(a.logdet, "g15.6") + ", singular pivots " +
                                        to_string_integer_i8b(a.n_singular) + ", negative pivots " +
                                        to_string_integer_i8b(a.n_negative),
                             .etype = etype_note});
}

}  // namespace tarvex
