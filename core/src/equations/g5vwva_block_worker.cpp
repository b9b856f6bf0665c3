// The inverse of one long supernode run by blocked dense products, in tiles
// of fixed size. With the run's weights L = [L11; L21] (L11 unit lower
// triangular on the run's columns, L21 on its rows R, both in the falling
// order of the run's buffer), D the run's reciprocal pivots and Z_RR the
// inverse on R x R, the column-by-column recurrence comes to
//   X = L11^-1,  H = L21 X,  Z21 = -Z_RR H,  Z11 = X' D X - H' Z21
// (the tile pattern of a dense triangular inversion followed by its product
// with the transpose). Every tile is formed by one BLAS call sequence on
// one thread, its sums over whole stretches of rows in a fixed order, so
// the result is the same on any thread count; the tiles of a step are
// independent and are handed to the piece runner (the triangular
// inversion's steps as one list whose pieces wait for what they read).
// Workspace: H (m x ns), a panel of ns x tile and the diagonal tiles
// (first L11's and their inverses, formed side by side before the
// triangular inversion, then Z11's); the strict upper triangle of the run's
// own block takes copies of the inversion's panels, then Z11's other tiles
// until the end.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "equations/g5vwva_internal.hpp"
#include "numerics/blas_lapack.hpp"

namespace tarvex::wva {

namespace {

// Rows of R formed at a time in the products with H.
constexpr i64 r_block = 256;
// Tiles of one strip of Z11's off-diagonal tiles formed by one product, and
// the most groups of rows of one panel of the triangular inverse.
constexpr i64 strip_tiles = 8;
constexpr i64 max_groups = 16;

struct Tiles {
  i64 n = 0, nb = 0, count = 0;
  i64 lo(i64 t) const { return t * nb; }
  i64 hi(i64 t) const { return std::min(n, (t + 1) * nb); }
};

// Waits until flag is set by another piece (one started before the caller,
// so that it is running and does not wait for the caller in turn).
void wait_for(const std::atomic<std::int32_t>& flag) {
  for (int spin = 0; flag.load(std::memory_order_acquire) == 0; ++spin) {
    if (spin < 256) {
#if defined(__SSE2__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

// X = L11^-1 in place, from the last tile column J to the first: the panel
// P below tile J becomes -X22 P L11(J,J)^-1, by groups of tiles of rows:
// each group copies its rows of the old panel aside (the later groups of
// the step take their products with them from there), multiplies its rows
// by its own triangle of X22 in place, adds the product of X22's rows left
// of the group with the copies of the rows above it, and ends with the
// diagonal tile's solve. Tile J+t costs about t, so the groups are cut to
// about equal work, at most max_groups of them.
//
// The diagonal tiles' inverses depend on those tiles alone, which stay as
// they are until their step: all of them are formed first, side by side,
// each in its own square of the workspace dg (free until Z11 is formed),
// and then change places with the tiles (the unit diagonal is implied), so
// that F holds X's diagonal tiles from the start and dg the weights the
// solves need.
//
// The groups of all steps are one list of pieces in the order above, each
// started once what it reads is final: the groups of the step before that
// hold its tiles (X's rows left of them), the copies of the groups above it,
// and, before its own copy goes where the step keeps its copies, every
// group of the step that kept them there last. The even steps keep them in
// the workspace panel, the odd ones in F's strict upper triangle on the
// run's columns, which nothing reads until Z11 is formed (the copy of row i
// at row i - j1 of its last run_tile columns: above the diagonal, as j1 is
// at least 2 run_tile in an odd step). A step thus starts before the one
// before it has ended, while every tile is formed by the same calls on the
// same values on any thread count.
void invert_unit_lower(const Run_block& b, const Tiles& tl, const Piece_runner& pieces) {
  double* const F = b.f;
  const i64 ns = b.ns, nf = ns + b.m;
  const auto at = [&](i64 i, i64 j) { return F + i + j * nf; };
  pieces(tl.count, [&](i64 J) {
    const i64 j0 = tl.lo(J), nj = tl.hi(J) - j0;
    double* dt = b.dg + J * run_tile * run_tile;  // nj x nj
    for (i64 c = 0; c + 1 < nj; ++c)
      std::memcpy(dt + c + 1 + c * nj, at(j0 + c + 1, j0 + c), static_cast<std::size_t>(nj - 1 - c) * 8);
    const blas_int n = static_cast<blas_int>(nj);
    blas_int info = 0;
    dtrtri_("L", "U", &n, dt, &n, &info, 1, 1);  // unit diagonal: cannot fail
    for (i64 c = 0; c + 1 < nj; ++c)
      std::swap_ranges(dt + c + 1 + c * nj, dt + (c + 1) * nj, at(j0 + c + 1, j0 + c));
  });
  if (tl.count < 2) return;

  // Step J's groups: group p holds tiles first[J][p] .. first[J][p+1]-1.
  const auto ix = [](i64 v) { return static_cast<std::size_t>(v); };
  std::vector<std::array<i64, max_groups + 1>> first(ix(tl.count));
  std::vector<i64> groups(ix(tl.count), 0), piece_first(ix(tl.count) + 1, 0);  // pieces by falling J
  for (i64 J = tl.count - 1; J >= 0; --J) {
    const i64 below = tl.count - 1 - J;
    if (below > 0) {
      const i64 most = std::min(below, max_groups), total = below * (below + 1) / 2;
      i64 made = 0, acc = 0;
      first[ix(J)][0] = J + 1;
      for (i64 t = 1; t <= below; ++t) {
        acc += t;
        if (acc * most >= (made + 1) * total || t == below) first[ix(J)][ix(++made)] = J + 1 + t;
      }
      groups[ix(J)] = made;
    }
    const i64 k = tl.count - 1 - J;
    piece_first[ix(k) + 1] = piece_first[ix(k)] + groups[ix(J)];
  }
  // Per group: its copy is made, and it is done; per step, its
  // groups done.
  std::vector<std::atomic<std::int32_t>> copied(ix(tl.count * max_groups)), done(ix(tl.count * max_groups));
  std::vector<std::atomic<std::int32_t>> step_done(ix(tl.count));
  std::vector<std::atomic<i64>> finished(ix(tl.count));
  step_done[ix(tl.count - 1)].store(1, std::memory_order_relaxed);  // the last step has no groups
  const auto flag = [&](std::vector<std::atomic<std::int32_t>>& v, i64 J, i64 p) -> std::atomic<std::int32_t>& {
    return v[ix(J * max_groups + p)];
  };

  pieces(piece_first.back(), [&](i64 piece) {
    const i64 k = std::upper_bound(piece_first.begin(), piece_first.end(), piece) - piece_first.begin() - 1;
    const i64 J = tl.count - 1 - k, p = piece - piece_first[ix(k)];
    const auto& fj = first[ix(J)];
    const i64 j0 = tl.lo(J), j1 = tl.hi(J), nj = j1 - j0;
    const i64 a = fj[ix(p)], z = fj[ix(p) + 1] - 1;  // tiles a .. z
    const i64 g0 = tl.lo(a), g1 = tl.hi(z), ng = g1 - g0;
    // The copy of row i of the old panel at copies + i (ld ldc).
    const bool in_q = J % 2 == 0;
    double* const copies = in_q ? b.q : at(0, ns - run_tile) - j1;
    const i64 ldc = in_q ? ns : nf;
    if (J + 2 < tl.count) wait_for(step_done[ix(J + 2)]);
    if (p + 1 < groups[ix(J)]) {
      for (i64 c = 0; c < nj; ++c) std::memcpy(copies + g0 + c * ldc, at(g0, j0 + c), static_cast<std::size_t>(ng) * 8);
      flag(copied, J, p).store(1, std::memory_order_release);
    }
    // X's rows of tiles a .. z left of them: those of the step before, from
    // its groups that hold tiles max(a, J + 2) .. z.
    if (J + 1 < tl.count) {
      const auto& fn = first[ix(J + 1)];
      for (i64 r = 0; r < groups[ix(J + 1)]; ++r)
        if (fn[ix(r) + 1] - 1 >= std::max(a, J + 2) && fn[ix(r)] <= z) wait_for(flag(done, J + 1, r));
    }
    blas_dtrmm('L', 'L', 'N', 'U', ng, nj, 1.0, at(g0, g0), nf, at(g0, j0), nf);
    if (g0 > j1) {
      for (i64 r = 0; r < p; ++r) wait_for(flag(copied, J, r));
      blas_dgemm('N', 'N', ng, nj, g0 - j1, 1.0, at(g0, j1), nf, copies + j1, ldc, 1.0, at(g0, j0), nf);
    }
    blas_dtrsm('R', 'L', 'N', 'U', ng, nj, -1.0, b.dg + J * run_tile * run_tile, nj, at(g0, j0), nf);
    flag(done, J, p).store(1, std::memory_order_release);
    if (finished[ix(J)].fetch_add(1, std::memory_order_acq_rel) + 1 == groups[ix(J)])
      step_done[ix(J)].store(1, std::memory_order_release);
  });
}

}  // namespace

void invert_run_block(const Run_block& b, const Piece_runner& pieces) {
  double* const F = b.f;
  const i64 ns = b.ns, m = b.m, nf = ns + m;
  const Tiles tl{.n = ns, .nb = run_tile, .count = (ns + run_tile - 1) / run_tile};
  const auto at = [&](i64 i, i64 j) { return F + i + j * nf; };
  const i64 rb_count = (m + r_block - 1) / r_block;

  invert_unit_lower(b, tl, pieces);

  if (m > 0) {
    // H = L21 X, by blocks of R's rows and tile columns.
    pieces(rb_count * tl.count, [&](i64 p) {
      const i64 J = p / rb_count, r0 = (p % rb_count) * r_block, nr = std::min(m, r0 + r_block) - r0;
      const i64 j0 = tl.lo(J), j1 = tl.hi(J), nj = j1 - j0;
      double* hj = b.h + r0 + j0 * m;
      for (i64 c = 0; c < nj; ++c)
        std::memcpy(hj + c * m, at(ns + r0, j0 + c), static_cast<std::size_t>(nr) * 8);
      blas_dtrmm('R', 'L', 'N', 'U', nr, nj, 1.0, at(j0, j0), nf, hj, m);
      blas_dgemm('N', 'N', nr, nj, ns - j1, 1.0, at(ns + r0, j1), nf, at(j1, j0), nf, 1.0, hj, m);
    });
    // Z21 = -Z_RR H over L21, which is no longer read.
    pieces(rb_count * tl.count, [&](i64 p) {
      const i64 J = p / rb_count, r0 = (p % rb_count) * r_block, nr = std::min(m, r0 + r_block) - r0;
      const i64 j0 = tl.lo(J), nj = tl.hi(J) - j0;
      blas_dgemm('N', 'N', nr, nj, m, -1.0, at(ns + r0, ns), nf, b.h + j0 * m, m, 0.0, at(ns + r0, j0), nf);
    });
  }

  // G = D^(1/2) X, so that X' D X = G' G.
  pieces(tl.count, [&](i64 J) {
    for (i64 j = tl.lo(J); j < tl.hi(J); ++j) {
      double* fj = at(0, j);
      fj[j] = b.root_d[j];
      for (i64 i = j + 1; i < ns; ++i) fj[i] *= b.root_d[i];
    }
  });

  // Z11 = G' G - H' Z21, tile (I, J) with I >= J from rows I.. of G alone:
  // the off-diagonal tiles, transposed, into the strict upper triangle by
  // strips of up to strip_tiles tiles (one product each), the diagonal ones
  // into the workspace; no piece reads what another writes.
  std::vector<i64> strip_first(1, 0);  // pieces of tile row I: strip_first[I] ..
  for (i64 I = 0; I < tl.count; ++I) strip_first.push_back(strip_first.back() + 1 + (I + strip_tiles - 1) / strip_tiles);
  pieces(strip_first.back(), [&](i64 p) {
    const i64 I = std::upper_bound(strip_first.begin(), strip_first.end(), p) - strip_first.begin() - 1;
    const i64 g = p - strip_first[static_cast<std::size_t>(I)];
    const i64 i0 = tl.lo(I), i1 = tl.hi(I), ni = i1 - i0;
    if (g > 0) {
      const i64 j0 = tl.lo((g - 1) * strip_tiles), nj = std::min(i0, tl.lo(g * strip_tiles)) - j0;
      double* t = at(j0, i0);  // nj x ni, the transpose of rows I, columns j0.. of Z11
      copy_transposed(at(i0, j0), nf, t, nf, nj, ni);
      blas_dtrmm('R', 'L', 'N', 'N', nj, ni, 1.0, at(i0, i0), nf, t, nf);
      blas_dgemm('T', 'N', nj, ni, ns - i1, 1.0, at(i1, j0), nf, at(i1, i0), nf, 1.0, t, nf);
      if (m > 0) blas_dgemm('T', 'N', nj, ni, m, -1.0, at(ns, j0), nf, b.h + i0 * m, m, 1.0, t, nf);
      return;
    }
    double* dt = b.dg + I * run_tile * run_tile;  // ni x ni
    for (i64 c = 0; c < ni; ++c) std::memcpy(dt + c + c * ni, at(i0 + c, i0 + c), static_cast<std::size_t>(ni - c) * 8);
    const blas_int n = static_cast<blas_int>(ni);
    blas_int info = 0;
    dlauum_("L", &n, dt, &n, &info, 1);
    blas_dsyrk('L', 'T', ni, ns - i1, 1.0, at(i1, i0), nf, 1.0, dt, ni);
    if (m > 0) blas_dgemm('T', 'N', ni, ni, m, -1.0, b.h + i0 * m, m, at(ns, i0), nf, 1.0, dt, ni);
  });

  // Z11's lower triangle, where the run's columns are read from: the
  // diagonal tiles from the workspace, the others from their transposes.
  pieces(tl.count, [&](i64 J) {
    const i64 j0 = tl.lo(J), j1 = tl.hi(J), nj = j1 - j0;
    const double* dt = b.dg + J * run_tile * run_tile;
    for (i64 c = 0; c < nj; ++c) std::memcpy(at(j0 + c, j0 + c), dt + c + c * nj, static_cast<std::size_t>(nj - c) * 8);
    for (i64 I = J + 1; I < tl.count; ++I) {
      const i64 i0 = tl.lo(I), ni = tl.hi(I) - i0;
      copy_transposed(at(j0, i0), nf, at(i0, j0), nf, ni, nj);
    }
  });
}

}  // namespace tarvex::wva
