// The sparse part of the selected inverse, a supernode at a time. With
// w = L's column c (stored value times the reciprocal pivot d(c)) and Z the
// inverse already formed on the rows below c, column c of the inverse on
// its pattern P is
//   z(r, c) = -(Z_PP w)(r),  z(c, c) = d(c) - w'z(P, c),
// a C-inverse diagonal below 1e-10 d(c) in magnitude being stored as 0.
//
// Columns k, k+1, ..., k+s-1 form a run when the rows of each column k+t
// lie among k+t-1, ..., k and the rows R of column k, and fill at least
// half of them. The run's inverse on its columns and R is formed in one
// dense symmetric block F, both triangles, indexed by falling equation
// (run column c at s-1-c, row R_i at s+i): Z on R x R is gathered into it
// once (the factor slots it reads above the columns' tails are found by the
// first call of a fit and kept with its plan), then the run's columns are
// inverted a chunk of b at a time. For the
// chunk from run column c0 every inverted row it needs is the trailing block
// of F from o = s - c0 (R and the run's columns before c0), so with W the
// chunk's weights on those rows and U its intra-chunk weights
//   Y = -F_oo W,  z(., c0+t) = Y(:, t) - z(., c0..c0+t-1) u_t,
//   T = z(., chunk)' W
// and the chunk's own block follows column by column from T, so the diagonal
// rule applies exactly where the column-by-column recurrence applies it. The
// chunk's results go into F (both triangles) for the chunks after it, and at
// the end only the elements on each column's own rows are stored back. Every
// element is the column recurrence's sum in another order. An element
// absent from a column of the pattern counts as zero, as do the rows and
// columns of singular equations (reciprocal pivot 0), so the result is the
// inverse of the equations found non-singular. Chunks with few products use
// plain loops, the others BLAS by blocks of rows of fixed size, so every
// element is summed in the same order on any thread count.
//
// A run of many columns whose pivots are all positive is instead inverted
// by blocked dense products over tiles of fixed size (invert_run_block: the
// triangular inverse of its weights, then its product with the transpose),
// which reads each part of F far fewer times than chunks of columns do. It
// is the same recurrence in another order; as the diagonal rule can only be
// checked at the end there, a run in which a diagonal falls under it is
// formed again by chunks.
//
// Threads: the runs form a tree (a run's owners are its ancestors), walked
// from the root down: the small subtrees at its foot go whole to one thread,
// in batches, and each run above them is inverted as soon as its parent is
// (see sparse_inverse). A run with many products is split instead: the
// gather writes disjoint columns of F, a chunk's weights and the store back
// into the factor are split by columns (each writes its own), and a chunk's
// blocks of rows are formed on threads (each row's recurrence is independent
// of the others); T and the chunk's own block are formed on the caller's
// thread.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <memory>
#include <new>
#include <vector>

#include "alloc_failure.hpp"
#include "equations/g5vwva_internal.hpp"
#include "equations/kept_storage.hpp"
#include "large_pages.hpp"
#include "numerics/blas_lapack.hpp"

namespace tarvex::wva {

namespace {

// Run columns inverted at a time: each chunk's products read the whole
// trailing block of F, so a chunk of b columns has the arithmetic of BLAS-3
// products of width b; the chunk's own block is formed by plain loops.
constexpr i64 chunk_cols = 64;
// A column joins a run only when it stores at least this share of the run's
// rows above it (the rest are zeros carried through the dense products).
constexpr double run_density = 0.25;
// Rows of a chunk's dense products formed at a time (by one thread): fixed,
// so that the sums do not depend on the thread count.
constexpr i64 row_block = 192;
// Least products of a run before its pieces are split over threads.
constexpr double threaded_products = 2.0e5;
// Chunks with fewer products p*p*b than this are formed by plain loops.
constexpr double blas_products = 4096.0;
// Side of the tiles of a mirrored triangle.
constexpr i64 mirror_tile = 32;
// Least entries read for a run's weights, or stored back, before they are
// split over threads, by groups of this many columns.
constexpr double threaded_entries = 3.2e4;
constexpr i64 column_group = 8;

using Column = Selinv_column;

// The stored span of column k; the response row, when stored last, is set
// to zero and left out (it is not part of C). An empty column has hi < lo.
Column span(Sparse_mtx_llist& f, const Array1<i64>& ct, i64 k) {
  Column c{.lo = ct(k - 1) + 1, .hi = ct(k)};
  if (c.hi > c.lo && f.IX(1, c.hi) == 1) {
    f.X(c.hi) = 0.0;
    --c.hi;
  }
  return c;
}

using Run_work = Selinv_run_work;

// Walks the off-diagonal entries of a run column of the run from k0 with
// ns columns and rows R, calling use(q, index) with the buffer index of the
// entry's row: run column a = r - k0 at ns-1-a, row R_i at ns+i (rows and
// R both fall as the walk goes on). False when a row is in neither.
template <class Use>
bool each_entry(const Sparse_mtx_llist& f, const Column& col, i64 k0, i64 ns, const std::vector<i64>& rows,
                const Use& use) {
  std::size_t i = 0;
  for (i64 q = col.lo + 1; q <= col.hi; ++q) {
    const i64 r = f.IX(1, q);
    if (r >= k0) {
      use(q, ns - 1 - (r - k0));
      continue;
    }
    while (i < rows.size() && rows[i] > r) ++i;
    if (i == rows.size() || rows[i] != r) return false;
    use(q, ns + static_cast<i64>(i));
  }
  return true;
}

using Tails = Selinv_tails;

// Throws std::bad_alloc.
void find_tails(const Selinv& s, Tails& tl) {
  const Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  tl.at.assign(static_cast<std::size_t>(s.neq + 1), Selinv_tail{});
  const i64 team = (s.threads > 1 && f.LX >= 100'000) ? s.threads : 1;
#pragma omp parallel for schedule(static, 1024) num_threads(team) if (team > 1)
  for (i64 c = s.neqd + 1; c <= s.neq; ++c) {
    const i64 lo = ct(c - 1) + 1;
    Selinv_tail& e = tl.at[static_cast<std::size_t>(c)];
    e.lo = lo;
    i64 hi = ct(c);
    if (hi > lo && f.IX(1, hi) == 1) --hi;  // the response row is not part of C
    i64 t = hi;
    if (t > lo)
      while (t - 1 > lo && f.IX(1, t - 1) == f.IX(1, t) + 1) --t;
    if (t <= lo) continue;
    e.slot = t;
    e.row = f.IX(1, t);
    e.last = f.IX(1, hi);
  }
}

// One run's share of the kept gather places (see Selinv_gather): none
// (row_at null: every row found by a search), to be written by the searches
// of this call, or filled and read alone.
struct Run_places {
  const std::uint32_t* row_at = nullptr;
  std::uint32_t* slot = nullptr;
  bool filled = false;
};

// Gathers G(j, i) = z(r_j, r_i), j >= i, for the rows R of the run into
// column i of g (leading dimension ld; the lower triangle).
void gather_column(const Selinv& s, const Tails& tl, const std::vector<i64>& rows, const Run_places& pl, double* g,
                   i64 ld, i64 i) {
  const Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const i64 m = static_cast<i64>(rows.size());
  const i64 ri = rows[static_cast<std::size_t>(i)];
  double* gi = g + i * ld;
  gi[i] = (*s.dpiv)(ri);
  if (ri <= s.neqd) {
    const Array1<double>& x = *s.xsmd;
    const i64 bi = packed_lower(ri, 1) - 1;
    for (i64 j = i + 1; j < m; ++j) gi[j] = x(bi + rows[static_cast<std::size_t>(j)]);
    return;
  }
  // Column r_i's rows descend as the position rises, as R's do. Above its
  // tail, R is often far shorter than column r_i (a row set met by a long
  // column), so each row is found by galloping then bisecting, or, where the
  // plan keeps the places a first call found, read from them.
  const Spmt_rows_view ix = spmt_rows_view(f);  // slot q's row at ix(q)
  const Selinv_tail& te = tl.at[static_cast<std::size_t>(ri)];
  const i64 tail = te.slot, tail_row = te.row, lo = te.lo;
  i64 j = i + 1;
  if (pl.row_at && pl.filled) {
    const std::uint32_t* sl = pl.slot + pl.row_at[i];
    const double* xc = &f.X(lo);  // xc[t]: slot lo + t
    for (; j < m && rows[static_cast<std::size_t>(j)] > tail_row; ++j, ++sl) gi[j] = *sl != 0 ? xc[*sl] : 0.0;
  } else {
    std::uint32_t* sl = pl.row_at ? pl.slot + pl.row_at[i] : nullptr;
    const i64 qend = ct(ri);
    i64 q = lo + 1;
    for (; j < m && rows[static_cast<std::size_t>(j)] > tail_row; ++j) {
      const i64 rj = rows[static_cast<std::size_t>(j)];
      q = spmt_seek_row_below(ix, q, qend, rj);
      const bool stored = q <= qend && ix(q) == rj;
      gi[j] = stored ? f.X(q) : 0.0;
      if (sl) *sl++ = stored ? static_cast<std::uint32_t>(q - lo) : 0;
    }
  }
  if (j == m) return;
  // R's rows from the tail's last row down are not stored in column r_i.
  const i64 last_row = te.last;
  const i64 jend = std::partition_point(rows.begin() + j, rows.end(), [&](i64 r) { return r >= last_row; }) -
                   rows.begin();
  const double* xt = &f.X(tail);  // xt[tail_row - r]: row r of the tail
  const i64* rr = rows.data();
  if (jend > j && rr[j] - rr[jend - 1] == jend - 1 - j) {
    // R runs without gaps here too (as in a dense trailing block): one copy.
    std::copy(xt + (tail_row - rr[j]), xt + (tail_row - rr[j]) + (jend - j), gi + j);
    j = jend;
  }
  for (; j < jend; ++j) gi[j] = xt[tail_row - rr[j]];
  for (; j < m; ++j) gi[j] = 0.0;
}

// Before column i of a gather that ends at column `end`: asks for what the
// columns after it read first. The columns of R are the factor's columns of
// earlier runs (a pedigree's ancestors), seldom in cache: their tail entry
// and pivot two columns ahead, their first values one column ahead, as the
// tail entry gives where those are.
void prefetch_gather(const Selinv& s, const Tails& tl, const std::vector<i64>& rows, const Run_places& pl, i64 i,
                     i64 end) {
  const auto at = [](i64 n) { return static_cast<std::size_t>(n); };
  if (i + 2 < end) {
    const i64 r = rows[at(i + 2)];
    __builtin_prefetch(&tl.at[at(r)]);
    __builtin_prefetch(&(*s.dpiv)(r));
  }
  if (i + 1 >= end) return;
  const i64 r = rows[at(i + 1)];
  if (r <= s.neqd) return;
  const Selinv_tail& te = tl.at[at(r)];
  const double* x = s.factor->X.data();  // slot q's value at x[q - 1]
  if (pl.row_at && pl.filled && i + 2 < static_cast<i64>(rows.size()) && rows[at(i + 2)] > te.row)
    __builtin_prefetch(x + (te.lo - 1 + pl.slot[pl.row_at[i + 1]]));
  if (te.row > 0 && i + 2 < static_cast<i64>(rows.size())) {
    const i64 below = rows[at(i + 2)];
    if (below <= te.row && below >= te.last) __builtin_prefetch(x + (te.slot - 1 + (te.row - below)));
  }
}

// Runs fn(b) for b = 0..n-1, on up to `team` threads when team > 1: inside
// sparse_inverse's team by team - 1 helper tasks that claim pieces with the
// caller, else in a team of its own. The caller waits in a task group, for
// its helpers only (running one itself if it has not started): a plain task
// wait would also take up the units it started before, whose work this run
// does not need. The pieces are claimed in increasing b (the atomic count,
// or the dynamic schedule's), each run to its end by the thread that
// claimed it, which the waits of invert_run_block's pieces rely on. fn must
// not throw.
template <class Fn>
void for_each_piece(i64 n, i64 team, const Fn& fn) {
  if (team <= 1 || n <= 1) {
    for (i64 b = 0; b < n; ++b) fn(b);
  } else if (omp_in_parallel()) {
    std::atomic<i64> next{0};
    const auto work = [&] {
      for (i64 b = next.fetch_add(1, std::memory_order_relaxed); b < n;
           b = next.fetch_add(1, std::memory_order_relaxed))
        fn(b);
    };
    const i64 helpers = std::min(n, team) - 1;
#pragma omp taskgroup
    {
      for (i64 h = 0; h < helpers; ++h) {
#pragma omp task default(none) shared(work)
        work();
      }
      work();
    }
  } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (i64 b = 0; b < n; ++b) fn(b);
  }
}

// Copies the lower triangle of the square [a, b) x [a, b) of f into its upper
// triangle, column tile jt of them (tiles of mirror_tile, so that the
// strided reads of one tile stay in cache).
void mirror_tile_column(double* f, i64 ld, i64 a, i64 b, i64 jt) {
  const i64 j0 = a + jt * mirror_tile, j1 = std::min(b, j0 + mirror_tile);
  // Rows a .. j0-1 of the tile column whole, then its diagonal tile.
  copy_transposed(f + j0 + a * ld, ld, f + a + j0 * ld, ld, j0 - a, j1 - j0);
  // By pairs of columns: rows j0 .. j-1 of columns j and j+1, then row j of
  // column j+1.
  for (i64 j = j0; j < j1; j += 2) {
    if (j + 1 == j1) {
      double* fj = f + j * ld;
      for (i64 i = j0; i < j; ++i) fj[i] = f[j + i * ld];
      break;
    }
    copy_transposed(f + j + j0 * ld, ld, f + j0 + j * ld, ld, j - j0, 2);
    f[j + (j + 1) * ld] = f[j + 1 + j * ld];
  }
}

// One chunk of b run columns whose inverted rows are the p trailing rows of
// F from buffer index o; its own columns are at o-b .. o-1 (run column
// c0 + t at o-1-t).
struct Chunk {
  double* f = nullptr;
  i64 ld = 0, o = 0, p = 0, b = 0;
  const double* w = nullptr;  // W, p x b
  const double* u = nullptr;  // U, b x b: u(a, t) the weight of chunk column a in column t
  double* y = nullptr;        // Y, then z(., chunk), p x b
};

// Rows r0..r1-1 of Y = -F_oo W and of the recurrence z(., t) = Y(:, t) -
// z(., 0..t-1) u_t, then those rows of z into F (both triangles).
void chunk_rows(const Chunk& ch, i64 r0, i64 r1, bool blas) {
  const i64 mb = r1 - r0, p = ch.p, b = ch.b, ld = ch.ld;
  if (mb <= 0) return;
  const double* fo = ch.f + ch.o + ch.o * ld;  // F_oo(i, j) at fo[i + j ld]
  double* y = ch.y;
  if (blas) {
    blas_dgemm('N', 'N', mb, b, p, -1.0, fo + r0, ld, ch.w, p, 0.0, y + r0, p);
    for (i64 c = 1; c < b; ++c) blas_dgemv('N', mb, c, -1.0, y + r0, p, ch.u + c * b, 1, 1.0, y + r0 + c * p, 1);
  } else {
    for (i64 c = 0; c < b; ++c) {
      const double* wc = ch.w + c * p;
      double* yc = y + c * p;
      for (i64 i = r0; i < r1; ++i) yc[i] = 0.0;
      for (i64 j = 0; j < p; ++j) {
        const double wj = wc[j];
        if (wj == 0.0) continue;
        const double* fj = fo + j * ld;
        for (i64 i = r0; i < r1; ++i) yc[i] -= fj[i] * wj;
      }
      for (i64 a = 0; a < c; ++a) {
        const double ua = ch.u[a + c * b];
        if (ua == 0.0) continue;
        const double* ya = y + a * p;
        for (i64 i = r0; i < r1; ++i) yc[i] -= ya[i] * ua;
      }
    }
  }
  // z(o + i, o-1-t) = z(o-1-t, o + i) = Y(i, t).
  double* f = ch.f;
  for (i64 t = 0; t < b; ++t) std::copy(y + t * p + r0, y + t * p + r1, f + ch.o + r0 + (ch.o - 1 - t) * ld);
  for (i64 i0 = r0; i0 < r1; i0 += mirror_tile) {
    const i64 i1 = std::min(r1, i0 + mirror_tile);
    for (i64 i = i0; i < i1; ++i) {
      double* fi = f + (ch.o + i) * ld + ch.o - 1;  // fi[-t]: row o-1-t of column o+i
      for (i64 t = 0; t < b; ++t) fi[-t] = y[i + t * p];
    }
  }
}

// Whether the run column at buffer index j of a buffer of nf rows stores
// every row below it (as the columns of a dense block do).
bool full_column(const Column& col, i64 j, i64 nf) { return col.hi - col.lo == nf - 1 - j; }

// The weights of one chunk: W (p x b) on the inverted rows from buffer
// index o, U (b x b) on the chunk's own columns.
struct Chunk_weights {
  i64 k0 = 0, c0 = 0, o = 0, p = 0, b = 0;
  double* w = nullptr;
  double* u = nullptr;
};

// Columns c_begin .. c_end-1 of the chunk's W and U: a run column's entries
// times its reciprocal pivot, the rows it does not store 0. Each column
// writes only its own columns of W and U.
void chunk_weights(const Selinv& s, const Run_work& rw, const Chunk_weights& cw, i64 c_begin, i64 c_end) {
  const Sparse_mtx_llist& f = *s.factor;
  const Array1<double>& d = *s.dpiv;
  const i64 ns = static_cast<i64>(rw.cols.size()), p = cw.p, b = cw.b, o = cw.o;
  const i64 nf = ns + static_cast<i64>(rw.rows.size());
  for (i64 c = c_begin; c < c_end; ++c) {
    const Column& col = rw.cols[static_cast<std::size_t>(cw.c0 + c)];
    const double dc = d(cw.k0 + cw.c0 + c);
    double* wc = cw.w + c * p;
    double* uc = cw.u + c * b;
    std::fill(uc, uc + b, 0.0);
    const i64 j = ns - 1 - (cw.c0 + c);  // the column's buffer index
    if (full_column(col, j, nf)) {
      // Slot lo + t holds buffer row j + t: W in full, U above its diagonal.
      const double* x = &f.X(col.lo);
      for (i64 t = 1; t < o - j; ++t) uc[o - 1 - (j + t)] = x[t] * dc;
      for (i64 t = o - j; t < nf - j; ++t) wc[j + t - o] = x[t] * dc;
      continue;
    }
    std::fill(wc, wc + p, 0.0);
    each_entry(f, col, cw.k0, ns, rw.rows, [&](i64 q, i64 bi) {
      const double v = f.X(q) * dc;
      if (bi >= o) {
        wc[bi - o] = v;
      } else {
        uc[o - 1 - bi] = v;
      }
    });
  }
}

// Run columns c_begin .. c_end-1 of F back into the factor and d, on each
// column's own rows.
void store_back(const Selinv& s, const Run_work& rw, const double* F, i64 nf, i64 k0, i64 c_begin, i64 c_end) {
  Sparse_mtx_llist& f = *s.factor;
  Array1<double>& d = *s.dpiv;
  const i64 ns = static_cast<i64>(rw.cols.size());
  for (i64 c = c_begin; c < c_end; ++c) {
    const Column& col = rw.cols[static_cast<std::size_t>(c)];
    const double* fc = F + (ns - 1 - c) * nf;
    const double zkk = fc[ns - 1 - c];
    f.X(col.lo) = zkk;
    d(k0 + c) = zkk;
    const i64 j = ns - 1 - c;
    if (full_column(col, j, nf)) {
      std::copy(fc + j + 1, fc + nf, &f.X(col.lo) + 1);  // slot lo + t: buffer row j + t
      continue;
    }
    each_entry(f, col, k0, ns, rw.rows, [&](i64 q, i64 bi) { f.X(q) = fc[bi]; });
  }
}

// Z on R x R into F's last rows and columns, both triangles.
void gather_rr(const Selinv& s, const Tails& tl, const Run_work& rw, const Run_places& pl, double* F, i64 team) {
  const i64 m = static_cast<i64>(rw.rows.size());
  const i64 ns = static_cast<i64>(rw.cols.size());
  const i64 nf = ns + m;
  if (m == 0) return;
  double* fr = F + ns + ns * nf;
  constexpr i64 gather_cols = 16;  // columns of R gathered by one piece
  for_each_piece((m + gather_cols - 1) / gather_cols, team, [&](i64 g) {
    const i64 end = std::min(m, (g + 1) * gather_cols);
    for (i64 i = g * gather_cols; i < end; ++i) {
      prefetch_gather(s, tl, rw.rows, pl, i, end);
      gather_column(s, tl, rw.rows, pl, fr, nf, i);
    }
  });
  for_each_piece((m + mirror_tile - 1) / mirror_tile, team, [&](i64 jt) { mirror_tile_column(F, nf, ns, nf, jt); });
}

// A run is inverted by blocked products when it has this many columns and
// its pivots are positive (the product G'G stands for X'DX).
constexpr i64 blocked_cols = 256;

bool blocked_run(const Selinv& s, const Run_work& rw, i64 k0) {
  const i64 ns = static_cast<i64>(rw.cols.size());
  if (ns < blocked_cols) return false;
  const Array1<double>& d = *s.dpiv;
  for (i64 c = 0; c < ns; ++c)
    if (!(d(k0 + c) > 0.0)) return false;
  return true;
}

// Run columns c_begin .. c_end-1 of F (at ns-1-c): below the diagonal the
// column's entries times its reciprocal pivot, the rows it does not store 0.
void block_weights(const Selinv& s, const Run_work& rw, double* F, i64 k0, i64 c_begin, i64 c_end) {
  const Sparse_mtx_llist& f = *s.factor;
  const Array1<double>& d = *s.dpiv;
  const i64 ns = static_cast<i64>(rw.cols.size());
  const i64 nf = ns + static_cast<i64>(rw.rows.size());
  for (i64 c = c_begin; c < c_end; ++c) {
    const i64 j = ns - 1 - c;
    const double dc = d(k0 + c);
    double* fj = F + j * nf;
    if (full_column(rw.cols[static_cast<std::size_t>(c)], j, nf)) {
      const double* x = &f.X(rw.cols[static_cast<std::size_t>(c)].lo);  // slot lo + t: buffer row j + t
      for (i64 t = 1; t < nf - j; ++t) fj[j + t] = x[t] * dc;
      continue;
    }
    std::fill(fj + j + 1, fj + nf, 0.0);
    each_entry(f, rw.cols[static_cast<std::size_t>(c)], k0, ns, rw.rows,
               [&](i64 q, i64 bi) { fj[bi] = f.X(q) * dc; });
  }
}

// Inverts the run by blocked products (invert_run_block) and stores it back;
// false, with the factor untouched, when a C-inverse diagonal falls under
// the flush limit: the column recurrence then forms the run, as the zero it
// stores changes the columns after it. Throws std::bad_alloc.
bool invert_blocked(const Selinv& s, const Tails& tl, Run_work& rw, const Run_places& pl, i64 k0, i64 team,
                    double* F) {
  const Array1<double>& d = *s.dpiv;
  const i64 m = static_cast<i64>(rw.rows.size());
  const i64 ns = static_cast<i64>(rw.cols.size());
  const i64 nf = ns + m;
  const auto sz = [](i64 n) { return static_cast<std::size_t>(n); };
  const i64 tiles = (ns + run_tile - 1) / run_tile;
  if (rw.h.size() < sz(m * ns)) rw.h.resize(sz(m * ns));
  if (rw.q.size() < sz(ns * run_tile)) rw.q.resize(sz(ns * run_tile));
  if (rw.dg.size() < sz(tiles * run_tile * run_tile)) rw.dg.resize(sz(tiles * run_tile * run_tile));
  if (rw.root_d.size() < sz(ns)) rw.root_d.resize(sz(ns));
  for (i64 c = 0; c < ns; ++c) rw.root_d[sz(ns - 1 - c)] = std::sqrt(d(k0 + c));

  gather_rr(s, tl, rw, pl, F, team);
  for_each_piece((ns + column_group - 1) / column_group, team, [&](i64 g) {
    block_weights(s, rw, F, k0, g * column_group, std::min(ns, (g + 1) * column_group));
  });
  const Piece_runner pieces = [&](i64 n, const std::function<void(i64)>& fn) { for_each_piece(n, team, fn); };
  invert_run_block(Run_block{.f = F, .ns = ns, .m = m, .root_d = rw.root_d.data(), .h = rw.h.data(),
                             .q = rw.q.data(), .dg = rw.dg.data()},
                   pieces);
  for (i64 c = 0; c < ns; ++c)
    if (std::abs(F[(ns - 1 - c) * (nf + 1)]) < selinv_flush * d(k0 + c)) return false;
  if (team > 1) {
    for_each_piece((ns + column_group - 1) / column_group, team, [&](i64 g) {
      store_back(s, rw, F, nf, k0, g * column_group, std::min(ns, (g + 1) * column_group));
    });
  } else {
    store_back(s, rw, F, nf, k0, 0, ns);
  }
  return true;
}

// Where a run is formed: on how many threads, and the least F (doubles)
// the lent block takes (a smaller one goes into the run's own block).
struct Run_team {
  i64 threads = 1;
  std::size_t lent_from = 0;
};

// The least F lent to a run formed while other runs are formed on other
// threads. The lent block is taken and given back under one lock, and a
// pedigree's tens of thousands of runs of a few columns, inverted at once
// on every thread, would each wait on it (for the cache lines of the lock
// and of the stretches held, moved from core to core) several times as
// long as the run itself takes. The own blocks grown for them stay below
// this size (32 KiB). On the caller's thread alone the lock costs little
// and every run's F is lent, so that the fit keeps no block of its own.
constexpr std::size_t lent_least_beside_others = std::size_t{1} << 12;

// The stretch of the lent block held for one run's F: taken when F is at
// least `from`, the run's own block is too small for it and the lent one
// has a free stretch that is not; given back when the run is done (or has
// failed). Throws std::bad_alloc.
class Lent_claim {
 public:
  Lent_claim(Selinv_lent_block* lent, std::size_t need, std::size_t own, std::size_t from) {
    if (lent == nullptr || need < from || own >= need || lent->size < need) return;
    data_ = lent->take(need);
    if (data_) lent_ = lent;
  }
  Lent_claim(const Lent_claim&) = delete;
  Lent_claim& operator=(const Lent_claim&) = delete;
  ~Lent_claim() {
    if (lent_) lent_->give_back(data_);
  }
  double* data() const { return data_; }

 private:
  Selinv_lent_block* lent_ = nullptr;
  double* data_ = nullptr;
};

// Inverts the run of columns k0 .. k0 + cols.size() - 1 with the rows R.
// Throws std::bad_alloc.
void l_mtnode(const Selinv& s, const Tails& tl, Run_work& rw, const Run_places& pl, i64 k0, const Run_team& how) {
  Array1<double>& d = *s.dpiv;
  const i64 m = static_cast<i64>(rw.rows.size());
  const i64 ns = static_cast<i64>(rw.cols.size());
  const i64 nf = ns + m;
  const auto sz = [](i64 n) { return static_cast<std::size_t>(n); };
  const i64 bmax = std::min(ns, chunk_cols);
  const Lent_claim lent(s.lent, sz(nf * nf), rw.f_size, how.lent_from);
  if (lent.data() == nullptr && rw.f_size < sz(nf * nf)) {
    rw.f.reset();
    rw.f_size = 0;
    // No block beyond what any array may hold (nor a size that wraps).
    if (static_cast<double>(nf) * static_cast<double>(nf) * sizeof(double) > static_cast<double>(max_array_bytes))
      throw std::bad_alloc();
    const std::size_t bytes = sz(nf * nf) * sizeof(double);
    void* block = bytes >= large_page_bytes ? large_page_memory(bytes) : std::malloc(bytes);
    if (block == nullptr) throw std::bad_alloc();
    rw.f.reset(static_cast<double*>(block));
    rw.f_size = sz(nf * nf);
  }
  double* F = lent.data() ? lent.data() : rw.f.get();
  const double dm = static_cast<double>(m), dn = static_cast<double>(ns);
  const double work = dn * dm * dm + dm * dn * dn + dn * dn * dn / 3.0;
  const i64 team = (how.threads > 1 && work >= threaded_products) ? how.threads : 1;
  if (blocked_run(s, rw, k0) && invert_blocked(s, tl, rw, pl, k0, team, F)) return;
  if (rw.w.size() < sz(nf * bmax)) rw.w.resize(sz(nf * bmax));
  if (rw.y.size() < sz(nf * bmax)) rw.y.resize(sz(nf * bmax));
  if (rw.u.size() < sz(bmax * bmax)) rw.u.resize(sz(bmax * bmax));
  if (rw.t.size() < sz(bmax * bmax)) rw.t.resize(sz(bmax * bmax));
  if (rw.zs.size() < sz(bmax * bmax)) rw.zs.resize(sz(bmax * bmax));

  gather_rr(s, tl, rw, pl, F, team);

  for (i64 c0 = 0; c0 < ns; c0 += chunk_cols) {
    const i64 b = std::min(chunk_cols, ns - c0);
    const i64 o = ns - c0, p = nf - o;
    double* w = rw.w.data();
    double* u = rw.u.data();
    double* t = rw.t.data();
    double* zs = rw.zs.data();
    const Chunk_weights cw{.k0 = k0, .c0 = c0, .o = o, .p = p, .b = b, .w = w, .u = u};
    if (static_cast<double>(p) * static_cast<double>(b) >= threaded_entries && team > 1) {
      for_each_piece((b + column_group - 1) / column_group, team, [&](i64 g) {
        chunk_weights(s, rw, cw, g * column_group, std::min(b, (g + 1) * column_group));
      });
    } else {
      chunk_weights(s, rw, cw, 0, b);
    }
    if (p > 0) {
      const Chunk ch{.f = F, .ld = nf, .o = o, .p = p, .b = b, .w = w, .u = u, .y = rw.y.data()};
      const double chunk_work = static_cast<double>(p) * static_cast<double>(p) * static_cast<double>(b);
      const bool blas = chunk_work >= blas_products;
      const i64 blocks = (p + row_block - 1) / row_block;
      for_each_piece(blocks, chunk_work >= threaded_products ? team : 1, [&](i64 ib) {
        chunk_rows(ch, ib * row_block, std::min(p, (ib + 1) * row_block), blas);
      });
      if (blas) {
        blas_dgemm('T', 'N', b, b, p, 1.0, ch.y, p, w, p, 0.0, t, b);
      } else {
        for (i64 c = 0; c < b; ++c)
          for (i64 a = 0; a < b; ++a) {
            double v = 0.0;
            for (i64 i = 0; i < p; ++i) v += ch.y[i + a * p] * w[i + c * p];
            t[a + c * b] = v;
          }
      }
    } else {
      std::fill(t, t + b * b, 0.0);
    }

    // The chunk's own block, column by column with the diagonal rule.
    for (i64 c = 0; c < b; ++c) {
      const double dc = d(k0 + c0 + c);
      const double* uc = u + c * b;
      for (i64 a = 0; a < c; ++a) {
        double v = -t[a + c * b];
        for (i64 j = 0; j < c; ++j) v -= zs[a + j * b] * uc[j];
        zs[a + c * b] = v;
      }
      double zkk = dc - t[c + c * b];
      for (i64 a = 0; a < c; ++a) zkk -= uc[a] * zs[a + c * b];
      if (std::abs(zkk) < selinv_flush * dc) zkk = 0.0;
      zs[c + c * b] = zkk;
      for (i64 a = 0; a < c; ++a) zs[c + a * b] = zs[a + c * b];
    }
    for (i64 c = 0; c < b; ++c)
      for (i64 a = 0; a < b; ++a) F[(o - 1 - a) + (o - 1 - c) * nf] = zs[a + c * b];
  }

  // Back into the factor, on each column's own rows.
  if (dn * (dm + dn) >= threaded_entries && team > 1) {
    for_each_piece((ns + column_group - 1) / column_group, team, [&](i64 g) {
      store_back(s, rw, F, nf, k0, g * column_group, std::min(ns, (g + 1) * column_group));
    });
  } else {
    store_back(s, rw, F, nf, k0, 0, ns);
  }
}

// Builds into rw the run from the regular column k: its rows R, then every
// following column (up to max_cols in all) whose rows lie among the run's
// columns and R and fill enough of them.
void build_run(const Selinv& s, i64 k, i64 max_cols, Run_work& rw) {
  Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const Array1<double>& d = *s.dpiv;
  Column c0 = span(f, ct, k);
  const i64 m = c0.hi - c0.lo;
  rw.rows.resize(static_cast<std::size_t>(m));
  for (i64 i = 0; i < m; ++i) rw.rows[static_cast<std::size_t>(i)] = f.IX(1, c0.lo + 1 + i);
  rw.cols.assign(1, c0);
  for (i64 c = 1; c < max_cols && k + c <= s.neq; ++c) {
    const i64 kc = k + c;
    Column cc = span(f, ct, kc);
    if (cc.hi < cc.lo || f.IX(1, cc.lo) != kc || d(kc) == 0.0) break;
    if (static_cast<double>(cc.hi - cc.lo) < run_density * static_cast<double>(m + c)) break;
    if (!each_entry(f, cc, k, 0, rw.rows, [](i64, i64) {})) break;
    rw.cols.push_back(cc);
  }
}

using Run = Selinv_run;
using Run_graph = Selinv_run_graph;

// Finds the runs in increasing first column (zeroing singular columns on the
// way) and who waits for whom. Throws std::bad_alloc.
void find_runs(const Selinv& s, Run_work& rw, Run_graph& rg, std::vector<unsigned char>& singular) {
  Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const Array1<double>& d = *s.dpiv;
  rg.runs.clear();
  singular.assign(static_cast<std::size_t>(s.neq + 1), 0);
  std::vector<i64> run_of(static_cast<std::size_t>(s.neq + 1), -1);
  std::vector<i64> owner_pairs;  // (waiting run, owner) pairs
  i64 k = s.neqd + 1;
  while (k <= s.neq) {
    const Column c0 = span(f, ct, k);
    if (c0.hi < c0.lo || f.IX(1, c0.lo) != k) {
      ++k;  // no diagonal stored: an empty column
      continue;
    }
    if (d(k) == 0.0) {
      for (i64 q = c0.lo; q <= c0.hi; ++q) f.X(q) = 0.0;
      singular[static_cast<std::size_t>(k)] = 1;
      ++k;
      continue;
    }
    build_run(s, k, s.neq, rw);
    const i64 id = static_cast<i64>(rg.runs.size());
    Run run{.k0 = k, .ns = static_cast<i64>(rw.cols.size()), .m = static_cast<i64>(rw.rows.size())};
    const double dm = static_cast<double>(run.m), dn = static_cast<double>(run.ns);
    run.work = dn * dm * dm + dm * dn * dn + dn * dn * dn / 3.0;
    i64 last_owner = -1;
    for (const i64 r : rw.rows) {
      if (r <= s.neqd) break;
      const i64 owner = run_of[static_cast<std::size_t>(r)];
      if (owner < 0 || owner == last_owner) continue;
      last_owner = owner;
      owner_pairs.push_back(id);
      owner_pairs.push_back(owner);
    }
    for (i64 c = 0; c < run.ns; ++c) run_of[static_cast<std::size_t>(k + c)] = id;
    rg.runs.push_back(run);
    k += run.ns;
  }
  const std::size_t n = rg.runs.size();
  rg.first.assign(n + 1, 0);
  for (std::size_t p = 0; p < owner_pairs.size(); p += 2) ++rg.first[static_cast<std::size_t>(owner_pairs[p + 1]) + 1];
  for (std::size_t r = 0; r < n; ++r) rg.first[r + 1] += rg.first[r];
  rg.waiters.resize(owner_pairs.size() / 2);
  std::vector<i64> next(rg.first.begin(), rg.first.end() - 1);
  for (std::size_t p = 0; p < owner_pairs.size(); p += 2)
    rg.waiters[static_cast<std::size_t>(next[static_cast<std::size_t>(owner_pairs[p + 1])]++)] = owner_pairs[p];
}

// Products a run costs beyond its arithmetic (finding its columns, clearing
// its weights, storing back), in the units of Run::work.
constexpr double run_overhead = 1000.0;
// Most work of a task of whole subtrees: a task started for a run of a few
// products costs more than the run, and the deep trees of pedigrees end in
// tens of thousands of such runs.
constexpr double batch_work = 4.0e5;

using Run_tree = Selinv_run_tree;

// Builds the tree of rg's runs; false when a run waits for an owner that is
// not an ancestor through the parents. Throws std::bad_alloc.
bool build_tree(const Run_graph& rg, i64 threads, Run_tree& tr) {
  const i64 n = static_cast<i64>(rg.runs.size());
  const auto at = [](i64 i) { return static_cast<std::size_t>(i); };
  std::vector<i64> parent(at(n), n);  // n: none
  for (i64 o = n - 1; o >= 0; --o)
    for (i64 t = rg.first[at(o)]; t < rg.first[at(o) + 1]; ++t) {
      const i64 w = rg.waiters[at(t)];
      if (parent[at(w)] == n) parent[at(w)] = o;
    }
  // Children by parent, in increasing run.
  std::vector<i64> cfirst(at(n + 2), 0), child(at(n));
  for (i64 r = 0; r < n; ++r) ++cfirst[at(parent[at(r)]) + 1];
  for (i64 p = 0; p <= n; ++p) cfirst[at(p) + 1] += cfirst[at(p)];
  {
    std::vector<i64> next(cfirst.begin(), cfirst.end() - 1);
    for (i64 r = 0; r < n; ++r) child[at(next[at(parent[at(r)])]++)] = r;
  }
  // Pre-order by an explicit stack (the trees of pedigrees run deep).
  tr.order.clear();
  tr.order.reserve(at(n));
  tr.pos.assign(at(n), 0);
  tr.end.assign(at(n), 0);
  std::vector<i64> stack;
  for (i64 q = cfirst[at(n) + 1] - 1; q >= cfirst[at(n)]; --q) stack.push_back(child[at(q)]);
  while (!stack.empty()) {
    const i64 r = stack.back();
    stack.pop_back();
    tr.pos[at(r)] = static_cast<i64>(tr.order.size());
    tr.order.push_back(r);
    for (i64 q = cfirst[at(r) + 1] - 1; q >= cfirst[at(r)]; --q) stack.push_back(child[at(q)]);
  }
  // A parent comes before its children, so one backward pass sums subtrees.
  tr.sub.assign(at(n + 1), 0.0);
  std::vector<i64> size(at(n + 1), 1);
  for (i64 r = n - 1; r >= 0; --r) {
    tr.sub[at(r)] += rg.runs[at(r)].work + run_overhead;
    tr.sub[at(parent[at(r)])] += tr.sub[at(r)];
    size[at(parent[at(r)])] += size[at(r)];
  }
  for (i64 r = 0; r < n; ++r) tr.end[at(r)] = tr.pos[at(r)] + size[at(r)];
  for (i64 o = 0; o < n; ++o)
    for (i64 t = rg.first[at(o)]; t < rg.first[at(o) + 1]; ++t) {
      const i64 w = rg.waiters[at(t)];
      if (tr.pos[at(w)] < tr.pos[at(o)] || tr.pos[at(w)] >= tr.end[at(o)]) return false;
    }

  // A subtree goes whole into a batch when it is small, against batch_work
  // and against a share of the threads in the whole tree.
  const double limit = std::min(batch_work, tr.sub[at(n)] / static_cast<double>(4 * threads));
  tr.top_run.assign(at(n), 0);
  for (i64 r = 0; r < n; ++r) tr.top_run[at(r)] = tr.sub[at(r)] > limit ? 1 : 0;
  tr.first.assign(1, 0);
  tr.roots.clear();
  tr.top_unit.clear();
  tr.work.clear();
  tr.sfirst.assign(at(n + 2), 0);
  tr.starts.clear();
  // A top child is a unit alone; consecutive small ones share one up to the
  // limit.
  const auto open_unit = [&](bool top) {
    tr.starts.push_back(static_cast<i64>(tr.work.size()));
    tr.first.push_back(tr.first.back());
    tr.top_unit.push_back(top ? 1 : 0);
    tr.work.push_back(0.0);
  };
  for (i64 p = 0; p <= n; ++p) {
    if (p == n || tr.top_run[at(p)]) {
      bool batch = false;
      for (i64 q = cfirst[at(p)]; q < cfirst[at(p) + 1]; ++q) {
        const i64 c = child[at(q)];
        const bool top = tr.top_run[at(c)] != 0;
        if (top || !batch || tr.work.back() + tr.sub[at(c)] > limit) open_unit(top);
        batch = !top;
        tr.roots.push_back(c);
        ++tr.first.back();
        tr.work.back() += top ? rg.runs[at(c)].work : tr.sub[at(c)];
      }
    }
    tr.sfirst[at(p) + 1] = static_cast<i64>(tr.starts.size());
  }
  return true;
}

// Run r's share of the kept gather places.
Run_places run_places(Selinv_gather& g, i64 r) {
  if (g.first.empty()) return {};
  const auto at = [](i64 i) { return static_cast<std::size_t>(i); };
  return Run_places{.row_at = g.row_at.data() + g.rows_first[at(r)], .slot = g.slot.data() + g.first[at(r)],
                    .filled = g.filled};
}

// Inverts the run r (places pl) in the work storage rw as `how` says.
// Throws std::bad_alloc.
void invert_run(const Selinv& s, const Tails& tl, const Run& run, const Run_places& pl, Run_work& rw,
                const Run_team& how) {
  // find_runs checked its columns: their rows and pivots are as they were,
  // as only the run's own inversion changes them.
  Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const Column c0 = span(f, ct, run.k0);
  rw.rows.resize(static_cast<std::size_t>(run.m));
  for (i64 i = 0; i < run.m; ++i) rw.rows[static_cast<std::size_t>(i)] = f.IX(1, c0.lo + 1 + i);
  rw.cols.resize(static_cast<std::size_t>(run.ns));
  rw.cols[0] = c0;
  for (i64 c = 1; c < run.ns; ++c) rw.cols[static_cast<std::size_t>(c)] = span(f, ct, run.k0 + c);
  l_mtnode(s, tl, rw, pl, run.k0, how);
}

// The units as tasks: a top run's task starts the units it makes ready and
// goes on with the one of most work itself (along the tree's longest road
// rather than queueing it).
struct Tree_tasks {
  const Selinv& s;
  const Tails& tl;
  const Run_graph& rg;
  const Run_tree& tr;
  Selinv_gather& gather;
  std::vector<Run_work>& own;  // per thread, for the runs formed on one thread
  // Work storage of the split runs, kept for the next one (a run's F alone
  // may take megabytes).
  std::vector<Run_work>& spare;
  std::mutex& spare_lock;
  std::atomic<bool>& failed;
  std::atomic<i64>& failed_size;

  void start(i64 u) {
#pragma omp task default(shared) firstprivate(u)
    unit(u);
  }

  // False on an allocation failure (recorded).
  bool invert(i64 r, bool split) {
    const Run& run = rg.runs[static_cast<std::size_t>(r)];
    if (!alloc_succeeds([&] {
          if (split) {
            Run_work big;
            {
              const std::lock_guard<std::mutex> hold(spare_lock);
              if (!spare.empty()) {
                big = std::move(spare.back());
                spare.pop_back();
              }
            }
            invert_run(s, tl, run, run_places(gather, r), big,
                       Run_team{.threads = s.threads, .lent_from = lent_least_beside_others});
            const std::lock_guard<std::mutex> hold(spare_lock);
            spare.push_back(std::move(big));
          } else {
            invert_run(s, tl, run, run_places(gather, r), own[static_cast<std::size_t>(omp_get_thread_num())],
                       Run_team{.threads = 1, .lent_from = lent_least_beside_others});
          }
        })) {
      failed_size.store((run.m + run.ns) * (run.m + run.ns), std::memory_order_relaxed);
      failed.store(true);
      return false;
    }
    return true;
  }

  void unit(i64 u) {
    while (u >= 0 && !failed.load(std::memory_order_relaxed)) {
      const auto at = [](i64 i) { return static_cast<std::size_t>(i); };
      if (!tr.top_unit[at(u)]) {
        for (i64 q = tr.first[at(u)]; q < tr.first[at(u) + 1]; ++q) {
          const i64 root = tr.roots[at(q)];
          for (i64 p = tr.pos[at(root)]; p < tr.end[at(root)]; ++p)
            if (!invert(tr.order[at(p)], false)) return;
        }
        return;
      }
      const i64 r = tr.roots[at(tr.first[at(u)])];
      if (!invert(r, rg.runs[at(r)].work >= threaded_products)) return;
      u = next_unit(r);
    }
  }

  // Starts the units that top run r (n: none) makes ready but the one of
  // most work, which it returns (-1 for none).
  i64 next_unit(i64 r) {
    const auto at = [](i64 i) { return static_cast<std::size_t>(i); };
    i64 best = -1;
    for (i64 q = tr.sfirst[at(r)]; q < tr.sfirst[at(r) + 1]; ++q) {
      const i64 v = tr.starts[at(q)];
      if (best < 0 || tr.work[at(v)] > tr.work[at(best)]) best = v;
    }
    for (i64 q = tr.sfirst[at(r)]; q < tr.sfirst[at(r) + 1]; ++q)
      if (tr.starts[at(q)] != best) start(tr.starts[at(q)]);
    return best;
  }
};

// Whether the plan kept from an earlier call, for the same pattern, fits
// this call: the same sizes and thread count and the same singular columns.
// Does on the way what find_runs does to the columns outside the runs (the
// response row, and singular columns, set to zero).
bool plan_fits(const Selinv& s, const Selinv_plan& p) {
  if (!p.valid || p.neqd != s.neqd || p.neq != s.neq || p.threads != s.threads ||
      p.singular.size() != static_cast<std::size_t>(s.neq + 1))
    return false;
  Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const Array1<double>& d = *s.dpiv;
  for (i64 k = s.neqd + 1; k <= s.neq; ++k) {
    const Column c = span(f, ct, k);
    const bool singular = c.hi >= c.lo && f.IX(1, c.lo) == k && d(k) == 0.0;
    if (singular != (p.singular[static_cast<std::size_t>(k)] != 0)) return false;
    if (singular)
      for (i64 q = c.lo; q <= c.hi; ++q) f.X(q) = 0.0;
  }
  return true;
}

// Lays out the gather places of rg's runs (see Selinv_gather), to be
// filled by the first inversion; none when they would take more room than
// the factor's values or a run's do not fit their type. Throws
// std::bad_alloc.
void lay_out_places(const Selinv& s, const Run_graph& rg, const Tails& tl, Selinv_gather& g) {
  const Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const auto at = [](i64 i) { return static_cast<std::size_t>(i); };
  constexpr i64 most = std::numeric_limits<std::uint32_t>::max();
  const i64 n = static_cast<i64>(rg.runs.size());
  Selinv_gather made;
  made.rows_first.assign(at(n + 1), 0);
  for (i64 r = 0; r < n; ++r) made.rows_first[at(r + 1)] = made.rows_first[at(r)] + rg.runs[at(r)].m;
  // Four bytes a place against the factor's eight a value.
  const i64 room = 2 * f.LX;
  if (made.rows_first[at(n)] > room) return;
  made.row_at.resize(at(made.rows_first[at(n)]));
  made.first.assign(at(n + 1), 0);
  for (i64 r = 0; r < n; ++r) {
    const Run& run = rg.runs[at(r)];
    made.first[at(r + 1)] = made.first[at(r)];
    if (run.m == 0) continue;
    const i64 fs = f.IX.rows();
    const Spmt_index* ix = &f.IX(1, ct(run.k0 - 1) + 2);  // R_i at ix[fs i]
    std::uint32_t* row_at = made.row_at.data() + made.rows_first[at(r)];
    i64 count = 0;
    for (i64 i = 0; i < run.m; ++i) {
      row_at[i] = static_cast<std::uint32_t>(count);
      const i64 ri = ix[fs * i];
      if (ri <= s.neqd) continue;
      // R's later rows above the tail of column R_i (R falls).
      const i64 tail_row = tl.at[at(ri)].row;
      i64 a = i + 1, b = run.m;
      while (a < b) {
        const i64 mid = a + (b - a) / 2;
        if (ix[fs * mid] > tail_row) {
          a = mid + 1;
        } else {
          b = mid;
        }
      }
      count += a - (i + 1);
      if (count > most) return;
    }
    made.first[at(r + 1)] += count;
    if (made.first[at(r + 1)] + made.rows_first[at(n)] > room) return;
  }
  made.slot.resize(at(made.first[at(n)]));
  g = std::move(made);
}

}  // namespace

void run_pieces(i64 n, i64 team, const std::function<void(i64)>& fn) { for_each_piece(n, team, fn); }

void trim_selinv_work(Selinv_work& w, double bound) {
  // The workspace of a run inverted by blocked products stays in one spare
  // alone, the one that holds the most of it: split runs take whichever
  // spares are free, in an order that changes from call to call, so over
  // the calls of a fit every spare would come to hold a copy.
  const auto blocked_bytes = [](const Selinv_run_work& r) {
    return r.h.capacity() + r.q.capacity() + r.dg.capacity() + r.root_d.capacity();
  };
  std::size_t keeps = 0;
  for (std::size_t k = 1; k < w.spare.size(); ++k)
    if (blocked_bytes(w.spare[k]) > blocked_bytes(w.spare[keeps])) keeps = k;
  for (std::size_t k = 0; k < w.spare.size(); ++k) {
    if (k == keeps) continue;
    Selinv_run_work& r = w.spare[k];
    std::vector<double>().swap(r.h);
    std::vector<double>().swap(r.q);
    std::vector<double>().swap(r.dg);
    std::vector<double>().swap(r.root_d);
  }
  // A split run takes the last spare: the largest, after the sort.
  std::stable_sort(w.spare.begin(), w.spare.end(),
                   [](const Selinv_run_work& x, const Selinv_run_work& y) { return x.f_size < y.f_size; });
  double bytes = selinv_work_bytes(w);
  std::size_t dropped = 0;
  while (bytes > bound && dropped + 1 < w.spare.size()) {
    bytes -= selinv_work_bytes(Selinv_work{.serial = std::move(w.spare[dropped]), .own = {}, .spare = {}});
    ++dropped;
  }
  w.spare.erase(w.spare.begin(), w.spare.begin() + static_cast<std::ptrdiff_t>(dropped));
  if (bytes > bound) {
    std::vector<Selinv_run_work>().swap(w.own);
    bytes = selinv_work_bytes(w);
  }
  if (bytes > bound) w = Selinv_work{};
}

// Where the call was given idle storage, lends the room of its values to the
// runs for the call, at least as large as the largest run's F, and lends
// nothing again once the call ends (`idle` gives the values their size back).
class Lend_idle_storage {
 public:
  Lend_idle_storage(Selinv& s, const Run_graph& rg, Idle_storage_block& idle, Selinv_lent_block& lent) : s_(s) {
    if (s.idle_storage == nullptr || s.lent != nullptr) return;
    std::size_t largest = 0;
    for (const Run& run : rg.runs) {
      const auto nf = static_cast<std::size_t>(run.ns + run.m);
      largest = std::max(largest, nf * nf);
    }
    idle.take_for(*s.idle_storage, largest, s.threads);
    if (idle.data() == nullptr) return;
    lent.data = idle.data();
    lent.size = idle.size;
    s.lent = &lent;
    lends_ = true;
  }
  Lend_idle_storage(const Lend_idle_storage&) = delete;
  Lend_idle_storage& operator=(const Lend_idle_storage&) = delete;
  ~Lend_idle_storage() {
    if (lends_) s_.lent = nullptr;
  }

 private:
  Selinv& s_;
  bool lends_ = false;
};

// A run reads only the columns of its rows R, which belong to runs of lower
// first column, and writes only its own columns, so every element comes out
// the same whatever the order the runs are inverted in, on any thread count.
bool sparse_inverse(Error_handler& errh, Selinv& s) {
  Selinv_work call_work;
  Selinv_work& kept = s.work ? *s.work : call_work;
  Run_work& rw = kept.serial;
  Selinv_plan call_plan;
  const bool reuse = s.plan && s.same_pattern && plan_fits(s, *s.plan);
  Selinv_plan& plan = s.plan ? *s.plan : call_plan;
  if (!reuse) {
    // Valid again only once the caller vouches for the pattern it is made for.
    plan.valid = false;
    if (!eht_try_alloc(errh, s.neq, [&] {
          find_runs(s, rw, plan.graph, plan.singular);
          find_tails(s, plan.tails);
          plan.has_tree = s.threads > 1 && plan.graph.runs.size() > 1 && build_tree(plan.graph, s.threads, plan.tree);
          // Of use only to the later calls of a fit.
          plan.gather = Selinv_gather{};
          if (s.plan) lay_out_places(s, plan.graph, plan.tails, plan.gather);
        })) {
      plan = Selinv_plan{};
      return false;
    }
    plan.neqd = s.neqd;
    plan.neq = s.neq;
    plan.threads = s.threads;
  }
  const Run_graph& rg = plan.graph;
  const Tails& tl = plan.tails;
  const Run_tree& tr = plan.tree;
  const bool tree = plan.has_tree;
  Idle_storage_block idle;
  Selinv_lent_block traded;
  const Lend_idle_storage lending(s, rg, idle, traded);
  if (!tree) {
    // In increasing first column every run's owners come first. Runs whose
    // owners are not all ancestors are not met from a symbolic absorption;
    // they are inverted here too, on one thread but for their pieces.
    for (std::size_t r = 0; r < rg.runs.size(); ++r) {
      const Run& run = rg.runs[r];
      if (!eht_try_alloc(errh, (run.m + run.ns) * (run.m + run.ns),
                         [&] {
                           invert_run(s, tl, run, run_places(plan.gather, static_cast<i64>(r)), rw,
                                      Run_team{.threads = s.threads, .lent_from = 0});
                         }))
        return false;
    }
    plan.gather.filled = true;
    return true;
  }
  std::vector<Run_work>& own = kept.own;
  std::vector<Run_work>& spare = kept.spare;
  std::mutex spare_lock;
  if (!eht_try_alloc(errh, s.threads, [&] {
        if (own.size() < static_cast<std::size_t>(s.threads)) own.resize(static_cast<std::size_t>(s.threads));
        spare.reserve(static_cast<std::size_t>(s.threads));
      }))
    return false;
  std::atomic<bool> failed{false};
  std::atomic<i64> failed_size{0};
  Tree_tasks tasks{.s = s, .tl = tl, .rg = rg, .tr = tr, .gather = plan.gather, .own = own, .spare = spare, .spare_lock = spare_lock,
                   .failed = failed, .failed_size = failed_size};
  const i64 roots = static_cast<i64>(rg.runs.size());
#pragma omp parallel num_threads(s.threads)
#pragma omp single
  tasks.unit(tasks.next_unit(roots));
  if (failed) {
    eht_add_alloc_fail(errh, failed_size);
    return false;
  }
  plan.gather.filled = true;
  return true;
}

}  // namespace tarvex::wva
