// The selected inverse's kernels: the backward recurrence of the LDL' factor
// restricted to its pattern. With w = L's column k (stored value times the
// reciprocal pivot) and Z the inverse already formed on rows below k,
//   z(r, k) = -(Z w)(r) on the stored rows r,  z(k, k) = d(k) - w'z(., k).
// Singular equations (reciprocal pivot 0) keep zero rows and columns, so the
// result is the inverse of the equations found non-singular. Dense rows
// compute each product element on one thread (identical on any thread
// count). The sparse columns are inverted a supernode at a time
// (g5vwva_mtnode.cpp).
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

}  // namespace tarvex::wva
