// Augmented inverse of a singular relationship matrix (see the header).
//
// Work: the packed augmented matrix T of order 2n, and for each position
// n+1..2n of its second block a profile start (first column that may be
// non-zero; 0 marks the partner row of an empty row, whose only entry is in
// the first block) and the input row it came from. Interchanges happen only
// among positions of the second block, whose profile starts all lie in the
// first block, so an interchange never reaches outside a profile. Updates
// are confined to profiles and skip zero multipliers: T is mostly zero.
#include "numerics/singular_relationship_inverse.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "constants.hpp"
#include "fortran_format.hpp"
#include "lbound_array.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

struct Augmented {
  double* t;
  i64 n;
  Array1<i64>& pstart;  // by position - n
  Array1<i64>& ipos;    // by position - n
  i64& start(i64 pos) { return pstart(pos - n); }
  double& at(i64 i, i64 j) { return t[packed_lower(i, j) - 1]; }  // j <= i
};

// Symmetric interchange of positions lo < hi of the second block; rows
// below hi are exchanged up to `order`.
void l_sgswap(Augmented& a, i64 lo, i64 hi, i64 order) {
  if (lo == hi) return;
  if (lo > hi) std::swap(lo, hi);
  assert(lo > a.n);
  std::swap(a.at(lo, lo), a.at(hi, hi));
  const i64 first = std::max<i64>(1, std::min(a.start(lo), a.start(hi)));
  double* rlo = packed_row(a.t, lo);
  double* rhi = packed_row(a.t, hi);
  for (i64 c = first; c < lo; ++c) std::swap(rlo[c - 1], rhi[c - 1]);
  for (i64 c = lo + 1; c < hi; ++c) std::swap(a.at(c, lo), rhi[c - 1]);
  for (i64 r = hi + 1; r <= order; ++r) std::swap(a.at(r, lo), a.at(r, hi));
  std::swap(a.start(lo), a.start(hi));
  std::swap(a.ipos(lo - a.n), a.ipos(hi - a.n));
}

}  // namespace

void g5vsmisg(Error_handler& errh, const G5vsmisg_args& args) {
  Frame frame(errh, "G5VSMISG");
  Ainv_mtx& g = args.g;
  const i64 n = g.nrow;
  args.nneg = 0;
  if (n <= 0) {
    args.nadded = 0;
    args.nneg_out = 0;
    return;
  }
  // T of order 2n: 2n(2n+1)/2 = 2n^2 + n values.
  const bool size_ok = n < (i64{1} << 40);
  const i64 tsize = size_ok ? packed_size(2 * n) : std::numeric_limits<i64>::max();
  Array1<double> tw;
  Array1<i64> pstart, ipos;
  if (!size_ok || !tw.try_allocate(1, tsize, 0.0) || !pstart.try_allocate(1, n, 0) ||
      !ipos.try_allocate(1, n, 0)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = tsize});
    return;
  }
  assert(g.storage_type == storage_dense);
  assert(g.ainv.lbound() <= 1 && g.ainv.ubound() >= packed_size(n));
  Augmented a{tw.data(), n, pstart, ipos};
  const double* gv = &g.ainv(1);
  auto gat = [gv](i64 i, i64 j) { return gv[packed_lower(i, j) - 1]; };
  // A negative tolerance would let a zero pivot through; it counts as 0.
  const double tol = std::max(args.tol, 0.0);

  i64 found_empty = 0;
  for (i64 j = 1; j <= n; ++j) {
    const i64 r = n + j;
    a.at(r, j) = 1.0;
    a.ipos(j) = j;
    if (is_missing_value(gat(j, j))) {
      ++found_empty;
      a.at(j, j) = 1.0;
      a.start(r) = 0;
    } else {
      double* rr = packed_row(a.t, r);
      for (i64 c = 1; c <= j; ++c) rr[n + c - 1] = -gat(j, c);
      a.start(r) = j;
    }
  }
  // The partners of the empty rows go first in the second block.
  {
    i64 next = n;
    for (i64 j = 1; j <= n; ++j) {
      if (is_missing_value(gat(j, j))) {
        ++next;
        // Position n+j still holds the partner of j: earlier moves only
        // touched positions below n+next <= n+j and those of earlier rows.
        l_sgswap(a, next, n + j, 2 * n);
      }
    }
  }
  i64 m = n + found_empty;
  i64 nneg = 0;
  double logdet = 0.0;

  for (i64 k = n; k >= args.nempty + 1 && k >= 1; --k) {
    const i64 r = n + k;
    if (a.start(r) == 0) {
      i64 q = 0;
      for (i64 p = n + 1; p < r; ++p) {
        if (a.start(p) != 0) {
          q = p;
          break;
        }
      }
      if (q == 0) break;
      l_sgswap(a, q, r, r);
      ++m;
    }
    double d = a.at(r, r);
    if (d > tol) ++nneg;
    if (std::fabs(d) <= tol) {
      i64 p = 0;
      for (i64 q = m + 1; q < r; ++q) {
        if (std::fabs(a.at(q, q)) > tol) {
          p = q;
          break;
        }
      }
      if (p != 0) {
        l_sgswap(a, p, r, r);
        if (a.at(r, r) > tol) ++nneg;
        m = p;
      } else {
        m = r;
        for (i64 q = n + 1; q < m; ++q) {
          if (std::fabs(a.at(q, q)) > tol) {
            p = q;
            break;
          }
        }
        if (p == 0) break;
        l_sgswap(a, p, r, r);
      }
      d = a.at(r, r);
    }

    logdet += std::log(std::fabs(d));
    const i64 first = std::max<i64>(1, a.start(r));
    const double* rr = packed_row(a.t, r);
    for (i64 c = first; c < r; ++c) {
      const double x = rr[c - 1];
      if (x == 0.0) continue;
      const double f = x / d;
      double* rc = packed_row(a.t, c);
      for (i64 col = first; col <= c; ++col) rc[col - 1] -= f * rr[col - 1];
      if (c > n && a.start(c) != 0) a.start(c) = std::min(a.start(c), a.start(r));
    }
  }

  if (m > n || nneg > 0) {
    eht_add(errh, std::to_string(m - n) + " singularities and " + std::to_string(nneg) +
                      " negative pivots found inverting the GRM matrix, the inverse matrix has "
                      "been augmented to order " +
                      std::to_string(m),
            etype_notice);
    if (args.nempty >= 1)
      eht_add(errh, "includes the " + std::to_string(args.nempty) + " empty rows",
              etype_continuation);
    eht_add(errh, "singularity declared when |pivot| < " + fformat("(E8.1)", {args.tol}),
            etype_continuation);
    for (i64 i = n + 1; i <= m; ++i) {
      double* ri = packed_row(a.t, i);
      for (i64 j = 0; j < i; ++j)
        if (std::fabs(ri[j]) < tol) ri[j] = 0.0;
    }
  } else if (args.nempty >= 1) {
    args.nempty_out = args.nempty;
  }
  args.nadded = m - n;
  args.nneg_out = nneg;
  args.nneg = nneg;

  amtx_reserve(errh, g, Amtx_reserve_args{.n = m, .add = false});
  if (errh.terminate) return;
  g.nrow = m;
  const i64 mp = packed_size(m);
  for (i64 p = 1; p <= mp; ++p) g.ainv(p) = tw(p);
  g.ldet = logdet;
}

}  // namespace tarvex
