// Packed symmetric products: see packed_products.hpp. Each off-diagonal
// element of a packed matrix stands for two elements of the full matrix, so
// the kernels feed both rows (or columns) it stands for and halve the
// diagonal element, which is then fed twice.
#include "variance_structures/packed_products.hpp"

#include <cmath>

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Element (i, j) of a packed symmetric matrix, either triangle.
inline double sym(const Array1<double>& p, i64 i, i64 j) {
  return i >= j ? p(packed_lower(i, j)) : p(packed_lower(j, i));
}
// Element (i, j) of a full n x n matrix held column by column.
inline i64 full(i64 i, i64 j, i64 n) { return (j - 1) * n + i; }

}  // namespace

void g5vvab(Array1<double>& c, const Array1<double>& a, const Array1<double>& b, std::int64_t n) {
  for (i64 r = 1; r <= n; ++r) {
    for (i64 col = 1; col <= n; ++col) c(full(r, col, n)) = 0.0;
    for (i64 j = 1; j <= r; ++j) {
      double x = a(packed_lower(r, j));
      if (std::fabs(x) < packed_product_skip) continue;
      if (j == r) x *= 0.5;
      for (i64 col = 1; col <= n; ++col) {
        c(full(r, col, n)) += x * sym(b, j, col);
        c(full(j, col, n)) += x * sym(b, r, col);
      }
    }
  }
}

void g5vvaa_aba(Array1<double>& d, const Array1<double>& a, const Array1<double>& w, std::int64_t n) {
  for (i64 k = 1; k <= n * (n + 1) / 2; ++k) d(k) = 0.0;
  for (i64 ia = 1; ia <= n; ++ia) {
    for (i64 i = 1; i <= ia; ++i) {
      double x = a(packed_lower(ia, i));
      if (std::fabs(x) < packed_product_skip) continue;
      if (i == ia) x *= 0.5;
      for (i64 j = i; j <= n; ++j) d(packed_lower(j, i)) += w(full(j, ia, n)) * x;
      for (i64 j = ia; j <= n; ++j) d(packed_lower(j, ia)) += w(full(j, i, n)) * x;
    }
  }
}

void g5vvaa(Array1<double>& d, const Array1<double>& a, const Array1<double>& b, Array1<double>& w,
            std::int64_t n) {
  g5vvab(w, a, b, n);
  g5vvaa_aba(d, a, w, n);
}

void g5vvaa_inplace(Array1<double>& x, const Array1<double>& a, Array1<double>& w, std::int64_t n) {
  g5vvab(w, a, x, n);
  g5vvaa_aba(x, a, w, n);
}

void g5vvas(Array1<double>& q, double s, const Array1<double>& p, const Array1<double>& w, std::int64_t n) {
  if (n <= 0) return;
  for (i64 c = 1; c <= n; ++c) {
    for (i64 i = 1; i <= c; ++i) {
      double t = 0.0;
      for (i64 k = 1; k <= n; ++k) t += w(full(i, k, n)) * sym(p, k, c) + w(full(c, k, n)) * sym(p, k, i);
      q(packed_lower(c, i)) += s * t;
    }
  }
}

double g5vvtr(const Array1<double>& a, const Array1<double>& b, std::int64_t n) {
  if (n <= 0) return 0.0;
  double t = 0.0;
  for (i64 i = 1; i <= n; ++i) {
    for (i64 j = 1; j <= i; ++j) t += a(packed_lower(i, j)) * b(packed_lower(i, j));
    t -= 0.5 * a(packed_lower(i, i)) * b(packed_lower(i, i));
  }
  return 2.0 * t;
}

void g5vvar(Error_handler& errh, const G5vvar_args& args) {
  Frame frame(errh, "G5VVAR");
  const Sparse_lower_view& m = args.matrix;
  const i64 r = args.r;
  const i64 n = args.n;
  // Stored part of row r, up to and including its diagonal.
  for (i64 k = m.row_starts[r - 1] + 1;; ++k) {
    const i64 col = m.columns[k - 1];
    args.count += 1;
    args.cols(args.count) = col;
    args.row(col) = m.values[k - 1] * args.s;
    if (col >= r) break;
  }
  if (args.lower_only != 0) return;
  // Upper part: element (k, r) of every later row k. On row 1 the stored
  // entries below the diagonal are indexed by column once, so each row
  // costs its own entries instead of a walk over every later row (an
  // A-inverse of 10^5 animals would otherwise take 5·10^9 steps a pass).
  // Index layout in `cursor`: starts at 1..n+1, then (row, position) pairs
  // of the entries of column 1, column 2, … with rows ascending.
  Array1<i64>& index = args.cursor;
  if (r == 1 || !index.allocated() || index.size() < n + 1) {
    i64 below = 0;
    for (i64 k = 1; k <= n; ++k)
      for (i64 p = m.row_starts[k - 1] + 1; m.columns[p - 1] < k; ++p) ++below;
    if (!index.try_allocate(1, n + 1 + 2 * below, 0)) {
      eht_add_alloc_fail(errh, n + 1 + 2 * below);
      return;
    }
    for (i64 k = 1; k <= n; ++k)
      for (i64 p = m.row_starts[k - 1] + 1; m.columns[p - 1] < k; ++p) index(m.columns[p - 1] + 1) += 1;
    index(1) = 0;
    for (i64 c = 2; c <= n + 1; ++c) index(c) += index(c - 1);
    // Fill column by column with a moving start, then shift the starts back.
    for (i64 k = 1; k <= n; ++k)
      for (i64 p = m.row_starts[k - 1] + 1; m.columns[p - 1] < k; ++p) {
        const i64 at = n + 1 + 2 * index(m.columns[p - 1]);
        index(at + 1) = k;
        index(at + 2) = p;
        index(m.columns[p - 1]) += 1;
      }
    for (i64 c = n; c >= 2; --c) index(c) = index(c - 1);
    index(1) = 0;
  }
  for (i64 q = index(r); q < index(r + 1); ++q) {
    const i64 k = index(n + 1 + 2 * q + 1);
    const i64 p = index(n + 1 + 2 * q + 2);
    args.count += 1;
    args.cols(args.count) = k;
    args.row(k) = m.values[p - 1] * args.s;
  }
}

}  // namespace tarvex
