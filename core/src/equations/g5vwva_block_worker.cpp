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
// independent and are handed to the piece runner. Workspace: H (m x ns), a
// panel of ns x tile and the diagonal tiles (first the inverses of L11's,
// formed side by side before the triangular inversion, then Z11's); the
// strict upper triangle of the run's own block takes Z11's other tiles
// until the end.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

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

}  // namespace

void invert_run_block(const Run_block& b, const Piece_runner& pieces) {
  double* const F = b.f;
  const i64 ns = b.ns, m = b.m, nf = ns + m;
  const Tiles tl{.n = ns, .nb = run_tile, .count = (ns + run_tile - 1) / run_tile};
  const auto at = [&](i64 i, i64 j) { return F + i + j * nf; };
  const i64 rb_count = (m + r_block - 1) / r_block;

  // X = L11^-1 in place, from the last tile column to the first: the panel
  // P below tile J becomes -X22 P L11(J,J)^-1, formed in the workspace panel
  // by groups of tiles of rows (each group's rows read the old panel: the
  // product with X22's rows left of the group, then with the group's own
  // triangle), then tile J itself is inverted. Tile J+t costs about t, so
  // the groups are cut to about equal work, at most max_groups of them.
  // The diagonal tiles' inverses depend on those tiles alone, which stay
  // as they are until their step: all of them are formed first, side by
  // side, each in its own square of the workspace dg (free until Z11 is
  // formed), and a step copies its own back (its strictly lower part: the
  // unit diagonal is implied).
  pieces(tl.count, [&](i64 J) {
    const i64 j0 = tl.lo(J), nj = tl.hi(J) - j0;
    double* dt = b.dg + J * run_tile * run_tile;  // nj x nj
    for (i64 c = 0; c + 1 < nj; ++c)
      std::memcpy(dt + c + 1 + c * nj, at(j0 + c + 1, j0 + c), static_cast<std::size_t>(nj - 1 - c) * 8);
    const blas_int n = static_cast<blas_int>(nj);
    blas_int info = 0;
    dtrtri_("L", "U", &n, dt, &n, &info, 1, 1);  // unit diagonal: cannot fail
  });
  std::array<i64, max_groups + 1> group{};  // group p: tiles group[p] .. group[p+1]-1
  for (i64 J = tl.count - 1; J >= 0; --J) {
    const i64 j0 = tl.lo(J), j1 = tl.hi(J), nj = j1 - j0;
    const i64 below = tl.count - 1 - J;
    if (below > 0) {
      const i64 groups = std::min(below, max_groups), total = below * (below + 1) / 2;
      i64 ng_made = 0, acc = 0;
      group[0] = J + 1;
      for (i64 t = 1; t <= below; ++t) {
        acc += t;
        if (acc * groups >= (ng_made + 1) * total || t == below) group[static_cast<std::size_t>(++ng_made)] = J + 1 + t;
      }
      pieces(ng_made, [&](i64 p) {
        const i64 g0 = tl.lo(group[static_cast<std::size_t>(p)]);
        const i64 g1 = tl.hi(group[static_cast<std::size_t>(p) + 1] - 1);
        const i64 ng = g1 - g0;
        double* qg = b.q + g0;  // ld ns
        for (i64 c = 0; c < nj; ++c) std::memcpy(qg + c * ns, at(g0, j0 + c), static_cast<std::size_t>(ng) * 8);
        blas_dtrmm('L', 'L', 'N', 'U', ng, nj, 1.0, at(g0, g0), nf, qg, ns);
        if (g0 > j1) blas_dgemm('N', 'N', ng, nj, g0 - j1, 1.0, at(g0, j1), nf, at(j1, j0), nf, 1.0, qg, ns);
        blas_dtrsm('R', 'L', 'N', 'U', ng, nj, -1.0, at(j0, j0), nf, qg, ns);
      });
    }
    // Back into F, and the diagonal tile's inverse, as one more piece.
    pieces(1 + below, [&](i64 p) {
      if (p == 0) {
        const double* dt = b.dg + J * run_tile * run_tile;
        for (i64 c = 0; c + 1 < nj; ++c)
          std::memcpy(at(j0 + c + 1, j0 + c), dt + c + 1 + c * nj, static_cast<std::size_t>(nj - 1 - c) * 8);
        return;
      }
      const i64 I = J + p, i0 = tl.lo(I), ni = tl.hi(I) - i0;
      for (i64 c = 0; c < nj; ++c) std::memcpy(at(i0, j0 + c), b.q + i0 + c * ns, static_cast<std::size_t>(ni) * 8);
    });
  }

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
