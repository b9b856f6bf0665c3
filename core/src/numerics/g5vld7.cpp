// Sparse log-determinant: see g5vld7.hpp. The sparse method eliminates the
// rows of low degree first (degree: stored entries of the row and of its
// column, ties to the lower row number). The elimination is the up-looking
// L D L' along the elimination tree of the reordered matrix, which forms the
// same pivots as eliminating row after row and updating the rest; a pivot at
// or below 1e-7 leaves its column out of every later row, as a row dropped
// without update would.
#include "numerics/g5vld7.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "alloc_failure.hpp"
#include "numerics/dense_inverse.hpp"
#include "numerics/packed_storage.hpp"
#include "numerics/smidense.hpp"
#include "numerics/sorting.hpp"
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
  return alloc_succeeds([&] { v.assign(static_cast<std::size_t>(n), fill); });
}

// The entries stored, or -1 when a row does not start where the one before
// ended, holds a column outside 1..i or out of order, or does not end on its
// diagonal. The stored form gives no end for the last row: its diagonal ends it.
i64 stored_entries(const G5vld7_args& a) {
  const i64 n = a.n;
  i64 end = 0;
  for (i64 i = 1; i <= n; ++i) {
    if (a.row_starts[i - 1] != end) return -1;
    const i64 limit = i < n ? a.row_starts[i] : std::numeric_limits<i64>::max();
    i64 previous = 1;
    i64 p = end;
    for (;; ++p) {
      if (p >= limit) return -1;
      const i64 c = a.columns[p];
      if (c < previous || c > i) return -1;
      previous = c;
      if (c == i) break;
    }
    end = p + 1;
    if (i < n && end != limit) return -1;
  }
  return end;
}

// The lower triangle in elimination order, row after row, each row in
// increasing column order ending on its diagonal.
struct Ordered_rows {
  std::vector<i64> start;  // n + 1 entries
  std::vector<i64> column;
  std::vector<double> value;
};

bool order_rows(Error_handler& errh, const G5vld7_args& a, i64 nnz, Ordered_rows& o) {
  const i64 n = a.n;
  Array1<double> key;
  Array1<i64> index;
  std::vector<i64> position, count;
  if (!key.try_allocate(1, n, 0.0) || !index.try_allocate(1, n, 0) || !try_resize(position, n + 1, i64{0}) ||
      !try_resize(count, n + 2, i64{0}) || !try_resize(o.start, n + 1, i64{0})) {
    alloc_failure(errh, n);
    return false;
  }
  for (i64 i = 1; i <= n; ++i) {
    const i64 last = i < n ? a.row_starts[i] : nnz;
    key(i) += static_cast<double>(last - a.row_starts[i - 1]) +
              static_cast<double>(i - 1) / static_cast<double>(n);
    for (i64 p = a.row_starts[i - 1]; p < last - 1; ++p) key(a.columns[p]) += 1.0;
  }
  sortrx(n, key, index);
  for (i64 k = 1; k <= n; ++k) position[index(k)] = k;  // k-th eliminated
  // Bucket the entries by their row in the new order, then sort each row by
  // column; of two values for one place the later stored one counts.
  auto new_row = [&](i64 r, i64 c) { return std::max(position[r], position[c]); };
  for (i64 i = 1; i <= n; ++i) {
    const i64 last = i < n ? a.row_starts[i] : nnz;
    for (i64 p = a.row_starts[i - 1]; p < last; ++p) count[new_row(i, a.columns[p]) + 1] += 1;
  }
  for (i64 r = 1; r <= n; ++r) count[r + 1] += count[r];
  std::vector<i64> order;
  if (!try_resize(order, nnz, i64{0})) {
    alloc_failure(errh, nnz);
    return false;
  }
  std::vector<i64> origin_row;
  if (!try_resize(origin_row, nnz, i64{0})) {
    alloc_failure(errh, nnz);
    return false;
  }
  for (i64 i = 1; i <= n; ++i) {
    const i64 last = i < n ? a.row_starts[i] : nnz;
    for (i64 p = a.row_starts[i - 1]; p < last; ++p) {
      order[count[new_row(i, a.columns[p])]++] = p;
      origin_row[p] = i;
    }
  }
  auto new_column = [&](i64 p) { return std::min(position[origin_row[p]], position[a.columns[p]]); };
  if (!try_resize(o.column, nnz, i64{0}) || !try_resize(o.value, nnz, 0.0)) {
    alloc_failure(errh, nnz);
    return false;
  }
  i64 kept = 0;
  i64 first = 0;
  for (i64 r = 1; r <= n; ++r) {
    const i64 last = count[r];  // after the fill, count[r] ends row r
    std::stable_sort(order.begin() + first, order.begin() + last,
                     [&](i64 x, i64 y) { return new_column(x) < new_column(y); });
    o.start[r - 1] = kept;
    for (i64 q = first; q < last; ++q) {
      const i64 c = new_column(order[q]);
      if (kept > o.start[r - 1] && o.column[kept - 1] == c) {
        o.value[kept - 1] = a.values[order[q]];
        continue;
      }
      o.column[kept] = c;
      o.value[kept] = a.values[order[q]];
      ++kept;
    }
    first = last;
  }
  o.start[n] = kept;
  return true;
}

// Up-looking L D L' of the reordered rows (0-based rows and columns inside).
bool sparse_method(Error_handler& errh, const G5vld7_args& a, i64 nnz) {
  const i64 n = a.n;
  Ordered_rows o;
  if (!order_rows(errh, a, nnz, o)) return false;
  std::vector<i64> parent, flag, lnz, lp, pattern;
  std::vector<double> y, d;
  if (!try_resize(parent, n, i64{-1}) || !try_resize(flag, n, i64{0}) || !try_resize(lnz, n, i64{0}) ||
      !try_resize(lp, n + 1, i64{0}) || !try_resize(pattern, n, i64{0}) || !try_resize(y, n, 0.0) ||
      !try_resize(d, n, 0.0)) {
    alloc_failure(errh, n);
    return false;
  }
  // Symbolic: elimination tree and column counts.
  for (i64 k = 0; k < n; ++k) {
    parent[k] = -1;
    flag[k] = k;
    for (i64 p = o.start[k]; p < o.start[k + 1] - 1; ++p) {
      for (i64 i = o.column[p] - 1; flag[i] != k; i = parent[i]) {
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
    i64 top = n;
    flag[k] = k;
    lnz[k] = 0;
    for (i64 p = o.start[k]; p < o.start[k + 1]; ++p) {
      const i64 c = o.column[p] - 1;
      y[c] += o.value[p];
      if (c == k) break;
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
      const double lki = d[i] != 0.0 ? yi / d[i] : 0.0;
      d[k] -= lki * yi;
      li[p2] = k;
      lx[p2] = lki;
      lnz[i] += 1;
    }
    if (std::fabs(d[k]) > g5vld7_singular_pivot) {
      a.logdet += std::log(std::fabs(d[k]));
    } else {
      d[k] = 0.0;
    }
  }
  return true;
}

// Repeats a message of another handler on errh.
void repeat_message(Error_handler& errh, const Error_message& m) {
  eht_add(errh, Eht_add_args{.message = m.message, .etype = m.etype, .ecode = m.ecode, .terminate = m.terminate,
                             .iv = m.iv, .rv = m.rv});
}

bool dense_method(Error_handler& errh, const G5vld7_args& a, i64 nnz) {
  const i64 n = a.n;
  Array1<double> packed;
  if (!packed.try_allocate(1, packed_size(n), 0.0)) {
    alloc_failure(errh, n);
    return false;
  }
  for (i64 i = 1; i <= n; ++i) {
    const i64 last = i < n ? a.row_starts[i] : nnz;
    for (i64 p = a.row_starts[i - 1]; p < last; ++p) packed(packed_lower(i, a.columns[p])) = a.values[p];
  }
  // Positive definite, as most relationship matrices are: Cholesky only.
  i64 info = 0;
  double logdet = 0.0;
  smilm(errh, packed, n, logdet, true, info);
  if (errh.terminate || info == smilm_info_alloc_fail) return false;
  if (info == 0) {
    a.logdet = logdet;
    return true;
  }
  // The factorisation's one message is a continuation line; it is kept
  // until the note it continues is on the handler.
  Error_handler inner;
  Array1<double> c;
  Array1<i64> q;
  i64 n_null = 0, n_singular = 0, n_negative = 0;
  smidense(inner, Smidense_args{.a = packed, .n = n, .logdet = logdet, .c = c, .q = q, .n_null = n_null,
                                .n_singular = n_singular, .n_negative = n_negative,
                                .inverse_switch = smidense_factor_only, .tolerance_option = 0});
  if (inner.terminate) {
    for (i64 k = 1; k <= inner.count; ++k) repeat_message(errh, inner.message(k));
    return false;
  }
  a.logdet = logdet;
  a.n_singular = n_singular;
  a.n_negative = std::abs(n_negative);
  if (a.n_singular + a.n_negative > 0) {
    eht_add(errh, "GIV matrix of order " + to_string_integer_i8b(n) + " has LogDet " +
                      to_string_real_wp(a.logdet, "F0.6") + ", " + to_string_integer_i8b(a.n_negative) +
                      " negative pivots and " + to_string_integer_i8b(a.n_singular) + " singularities",
            etype_note);
    for (i64 k = 1; k <= inner.count; ++k) eht_add(errh, inner.message(k).message, etype_continuation);
    if (a.n_negative > 0) {
      eht_add(errh, "negative pivots may result in a non-positive definite AI matrix and poor convergence",
              etype_continuation);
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
  const i64 nnz = stored_entries(a);
  if (nnz < 0) {
    eht_add(errh, "issue calculating the log determinant", etype_internal);
    return;
  }
  if (n <= g5vld7_dense_limit && nnz > n * (n / 10)) {
    dense_method(errh, a, nnz);
  } else {
    sparse_method(errh, a, nnz);
  }
}

}  // namespace tarvex
