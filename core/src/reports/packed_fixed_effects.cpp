// Kernels of the packed fixed-effect matrix: the per-iteration copy, the
// border, the clearing of inactive equations and the sweep.
#include "reports/packed_fixed_effects.hpp"

#include <algorithm>
#include <cassert>

#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
}

void g5vkac(const Array1<double>& xsmd, const Sparse_mtx_llist& store, Array1<double>& out, i64 n_d, i64 n) {
  assert(out.size() >= packed_size(n) && n_d <= n);
  if (n_d * (n_d + 1) > 1)
    for (i64 k = 1; k <= packed_size(n_d); ++k) out(k) = xsmd(k);
  for (i64 i = n_d + 1; i <= n; ++i) {
    for (i64 j = 1; j <= i; ++j) out(packed_lower(i, j)) = 0.0;
    // Row i's list head is node i - n_d, so with n_d = 3 row 5 starts at node 2.
    i64 k = i - n_d;
    if (store.IX(2, k) == -1) continue;  // untouched row
    for (;;) {
      const i64 c = store.IX(1, k);
      // Entries right of the diagonal have no slot in row i; writing them would overwrite later
      // rows of the packed triangle.
      if (c >= 1 && c <= i) out(packed_lower(i, c)) = store.X(k);
      const i64 next = store.IX(2, k);
      if (next <= 0) break;
      k = next;
    }
  }
}

void g5vkds(Array1<double>& packed, i64 n, double s, const Array1<double>& v) {
  packed(1) = s;
  for (i64 i = 2; i <= n; ++i) packed(packed_lower(i, 1)) = v(i);
}

void g5vkzr(const Array1<double>& d, Array2<double>& set, i64 p, i64 n) {
  for (i64 col = set.lbound2(); col <= p; ++col) {
    double* m = &set(1, col);
    m[0] = 0.0;
    for (i64 r = 2; r <= n; ++r) {
      double* row = packed_row(m, r);
      if (d(r) == 0.0) {
        for (i64 c = 1; c <= r; ++c) row[c - 1] = 0.0;
        continue;
      }
      // Column 1 is left out so that an active row keeps its estimate.
      for (i64 c = 2; c < r; ++c)
        if (d(c) == 0.0) row[c - 1] = 0.0;
    }
  }
}

void g5vkdr(Error_handler& errh, Array1<double>& C, i64 n, i64 first, i64 last) {
  Frame frame(errh, "G5VKDR");
  Array1<double> w;
  if (!w.try_allocate(1, std::max<i64>(n, 1), 0.0)) {
    eht_add_alloc_fail(errh, n);
    return;
  }
  auto at = [&](i64 i, i64 j) -> double& { return i >= j ? C(packed_lower(i, j)) : C(packed_lower(j, i)); };
  for (i64 i = first; i <= last; ++i) {
    const double a = at(i, i);
    // A zeroed pivot makes the loop below see equation i as inactive, so w(i) becomes 0, and later
    // pivots pass over it too.
    at(i, i) = 0.0;
    if (a == 0.0) continue;
    const double d = at(i, 1) / a;
    for (i64 j = 2; j <= n; ++j) {
      if (at(j, j) == 0.0) {
        w(j) = 0.0;
        continue;
      }
      const double b = at(i, j);
      at(i, j) = 0.0;
      w(j) = b / a;
      at(j, 1) -= b * d;
      // w(2..j) is already set here, so one ascending pass updates the lower triangle. For a = 4
      // with at(i, 1) = 8, b = 2, at(j, 1) = 3 and at(j, j) = 5, d is 2 and w(j) 0.5, giving at(j,
      // 1) = -1 and at(j, j) = 4.
      for (i64 c = 2; c <= j; ++c) at(j, c) -= w(c) * b;
    }
  }
}

}  // namespace tarvex
