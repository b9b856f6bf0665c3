// Bodies of the helpers declared in pedigree_reference.hpp.
#include "pedigree_reference.hpp"

namespace tarvex::testing_pedigree {

// Columns count from 1 while p counts from 0, hence the k - 1. A parent of 0 is copied through as
// 0.
Array2<i64> kernel_pedigree(const std::vector<Parents>& p) {
  const i64 n = static_cast<i64>(p.size());
  Array2<i64> ped(1, 3, 1, n, 0);
  for (i64 k = 1; k <= n; ++k) {
    ped(1, k) = k;
    ped(2, k) = p[static_cast<std::size_t>(k - 1)].m;
    ped(3, k) = p[static_cast<std::size_t>(k - 1)].f;
  }
  return ped;
}

// Row k is built from the rows of its parents, so both parents must be numbered below k; a parent
// of 0 adds nothing.
Dense tabular(const std::vector<Parents>& p, const std::function<Weights(i64)>& w,
              const std::function<double(i64, const Dense&)>& diag) {
  const i64 n = static_cast<i64>(p.size());
  Dense a(n);
  for (i64 k = 1; k <= n; ++k) {
    const Parents& q = p[static_cast<std::size_t>(k - 1)];
    const Weights wk = w(k);
    for (i64 j = 1; j < k; ++j) {
      double v = 0.0;
      if (q.m > 0) v += wk.a * a(q.m, j);
      if (q.f > 0) v += wk.b * a(q.f, j);
      // Both triangles are filled because a later row may read above the diagonal: with k = 4, q.m
      // = 1 and j = 3 it needs a(1, 3).
      a(k, j) = a(j, k) = v;
    }
    // Runs last, so diag sees every earlier row complete.
    a(k, k) = diag(k, a);
  }
  return a;
}

Dense standard_a(const std::vector<Parents>& p) {
  return tabular(
      p, [](i64) { return Weights{}; },
      [&](i64 k, const Dense& a) {
        const Parents& q = p[static_cast<std::size_t>(k - 1)];
        // Two known parents with a relationship of 0.5 give 1.25; with either parent unknown the
        // result is 1.
        return 1.0 + (q.m > 0 && q.f > 0 ? 0.5 * a(q.m, q.f) : 0.0);
      });
}

// Works in two passes: parents numbered up to g are first cut to 0 to get inbreeding coefficients,
// then the table is built again with the groups kept. o must not be zero.
Dense grouped_a(const std::vector<Parents>& p, i64 g, double o, std::vector<double>& inbreeding) {
  std::vector<Parents> plain = p;
  for (auto& q : plain) {
    if (q.m <= g) q.m = 0;
    if (q.f <= g) q.f = 0;
  }
  const Dense a0 = standard_a(plain);
  inbreeding.clear();
  for (i64 k = 1; k <= a0.n; ++k) inbreeding.push_back(k <= g ? -1.0 : a0(k, k) - 1.0);
  // An unknown parent counts like a group, with -1.
  auto F = [&](i64 j) { return j == 0 ? -1.0 : inbreeding[static_cast<std::size_t>(j - 1)]; };
  return tabular(
      p, [](i64) { return Weights{}; },
      [&](i64 k, const Dense& t) {
        if (k <= g) return 1.0 / o;
        const Parents& q = p[static_cast<std::size_t>(k - 1)];
        const double mm = q.m > 0 ? t(q.m, q.m) : 0.0;
        const double ff = q.f > 0 ? t(q.f, q.f) : 0.0;
        const double mf = q.m > 0 && q.f > 0 ? t(q.m, q.f) : 0.0;
        // With both parents 0 this is 0.5 + 0.5 = 1; with both in the same group it is 1 / o + 1.
        return 0.25 * (mm + ff + 2.0 * mf) + 0.5 - 0.25 * (F(q.m) + F(q.f));
      });
}

// Gauss-Jordan elimination with row pivoting, mirrored on an identity matrix; a must be
// nonsingular.
Dense inverse(const Dense& a) {
  const i64 n = a.n;
  Dense m = a;
  Dense inv(n);
  for (i64 i = 1; i <= n; ++i) inv(i, i) = 1.0;
  for (i64 c = 1; c <= n; ++c) {
    i64 piv = c;
    for (i64 r = c + 1; r <= n; ++r)
      if (std::fabs(m(r, c)) > std::fabs(m(piv, c))) piv = r;
    for (i64 j = 1; j <= n; ++j) {
      std::swap(m(c, j), m(piv, j));
      std::swap(inv(c, j), inv(piv, j));
    }
    // Copied first, since the loop overwrites m(c, c) itself.
    const double d = m(c, c);
    for (i64 j = 1; j <= n; ++j) {
      m(c, j) /= d;
      inv(c, j) /= d;
    }
    for (i64 r = 1; r <= n; ++r) {
      if (r == c) continue;
      const double f = m(r, c);
      if (f == 0.0) continue;
      for (i64 j = 1; j <= n; ++j) {
        m(r, j) -= f * m(c, j);
        inv(r, j) -= f * inv(c, j);
      }
    }
  }
  return inv;
}

// Row k starts at element k and follows the links in IX(2, e) until 0.
Dense from_linked_list(const Sparse_mtx_llist& s, i64 n, bool& ok) {
  Dense d(n);
  ok = s.kind == sm_linked_list;
  for (i64 k = 1; k <= n && ok; ++k) {
    i64 previous = 0;
    i64 e = k;
    i64 steps = 0;
    while (e > 0 && ok) {
      const i64 col = s.IX(1, e);
      // Columns must rise strictly from 1 to at most k, which also rules out duplicates and
      // endless chains.
      if (col <= previous || col > k || ++steps > s.LX) ok = false;
      if (!ok) break;
      d(k, col) += s.X(e);
      if (col != k) d(col, k) += s.X(e);
      previous = col;
      e = s.IX(2, e);
    }
    // Each row has to end on its diagonal.
    if (previous != k) ok = false;
  }
  return d;
}

Dense from_pairs(const Sparse_mtx_llist& s, i64 n, bool& ok) {
  Dense d(n);
  ok = s.kind == sm_sparse;
  i64 row = 0;
  i64 col = 0;
  for (i64 e = 1; e <= s.LX && ok; ++e) {
    const i64 r = s.IX(1, e);
    const i64 c = s.IX(2, e);
    if (r < row || (r == row && c <= col) || c > r || r > n || c < 1) ok = false;
    // A new row may start only after the previous one ended on its diagonal.
    if (r > row && row > 0 && col != row) ok = false;
    if (!ok) break;
    row = r;
    col = c;
    d(r, c) += s.X(e);
    if (r != c) d(c, r) += s.X(e);
  }
  if (row != n || col != n) ok = false;
  return d;
}

// Both matrices must have the same order, as the loop runs over the elements of a.
double max_difference(const Dense& a, const Dense& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.v.size(); ++i) m = std::fmax(m, std::fabs(a.v[i] - b.v[i]));
  return m;
}

}  // namespace tarvex::testing_pedigree
