// The sparse part of the selected inverse, a supernode at a time. With
// w = L's column c (stored value times the reciprocal pivot d(c)) and Z the
// inverse already formed on the rows below c, column c of the inverse on
// its pattern P is
//   z(r, c) = -(Z_PP w)(r),  z(c, c) = d(c) - w'z(P, c),
// a C-inverse diagonal below 1e-10 d(c) in magnitude being stored as 0.
//
// Columns k, k+1, ..., k+s-1 form a run when the rows of each column k+t
// lie among k+t-1, ..., k and the rows R of column k, and fill at least
// half of them. All of them need Z on R x R, so it is gathered once into a
// dense block G, and the products of the whole run are dense, a row a
// column does not store having weight 0:
//   Y = G W_R                      (W_R: the R rows of the run's w columns)
//   z(R, k+t) = -Y(:, t) - z(R, k..k+t-1) u_t   (u_t: the intra-run rows of w)
//   T = z(R, run)' W_R
// and the small intra-run block follows column by column from T, so the
// diagonal rule applies exactly where the column-by-column recurrence
// applies it. Only the elements on each column's own rows are stored back.
// Every element is the column recurrence's sum in another order. An element
// absent from a column of the pattern counts as zero, as do the rows and
// columns of singular equations (reciprocal pivot 0), so the result is the
// inverse of the equations found non-singular. Short runs use plain loops,
// longer ones BLAS.
//
// Threads: a run is inverted as soon as the runs owning its rows are (see
// sparse_inverse), one run a thread. A run with many products is split
// instead: the gather writes disjoint columns of G; Y and the z(R, .)
// columns are split by rows of R (each row's recurrence is independent of
// the others); T and the intra-run block are formed on the caller's thread.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include "equations/g5vwva_internal.hpp"
#include "numerics/blas_lapack.hpp"

namespace tarvex::wva {

namespace {

// Columns of one supernode run.
constexpr i64 run_max = 64;
// A column joins a run only when it stores at least this share of the run's
// rows above it (the rest are zeros carried through the dense products).
constexpr double run_density = 0.5;
// Least rows of R per thread, and least products m*m*s before the rows of a
// run are split over threads.
constexpr i64 rows_per_thread = 64;
constexpr double threaded_products = 2.0e5;
// Runs with fewer products m*m*s than this are formed by plain loops.
constexpr double blas_products = 4096.0;

struct Column {
  i64 lo = 0;   // diagonal position
  i64 hi = -1;  // last off-diagonal position (the response row dropped)
  i64 at = 0;   // its first entry in Run_work::where
};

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

struct Run_work {
  std::vector<i64> rows;   // R, descending
  std::vector<Column> cols;
  // Per off-diagonal entry of the run's columns: i >= 0 the row R[i], or
  // -(a + 1) the run's column a.
  std::vector<i64> where;
  std::vector<double> g, w, y, u, t, zs;  // G (m x m), W_R and Y (m x s), U, T, Z_SS (s x s)
};

// Places the off-diagonal rows of column kc (run column c of the run from
// k0) among the run's columns and R; false when a row is in neither.
bool place_column(const Sparse_mtx_llist& f, const Column& col, i64 k0, const std::vector<i64>& rows,
                  std::vector<i64>& where) {
  std::size_t i = 0;
  for (i64 q = col.lo + 1; q <= col.hi; ++q) {
    const i64 r = f.IX(1, q);
    if (r >= k0) {
      where.push_back(-(r - k0) - 1);
      continue;
    }
    while (i < rows.size() && rows[i] > r) ++i;
    if (i == rows.size() || rows[i] != r) return false;
    where.push_back(static_cast<i64>(i));
  }
  return true;
}

// The first slot q' >= q of a column (slots q .. qend, rows descending,
// slot q's row at ix[2(q-1)]) whose row is at most `row`, or qend + 1.
i64 seek_row_below(const i64* ix, i64 q, i64 qend, i64 row) {
  if (q > qend || ix[2 * (q - 1)] <= row) return q;
  // Where the column's rows run without gaps from slot q on (the dense
  // tail), the row sits at its distance from slot q's row.
  const i64 guess = q + (ix[2 * (q - 1)] - row);
  if (guess <= qend && ix[2 * (guess - 1)] == row) return guess;
  i64 lo = q, step = 1;  // row(lo) > row; the slot sought lies in (lo, hi]
  while (lo + step <= qend && ix[2 * (lo + step - 1)] > row) {
    lo += step;
    step *= 2;
  }
  i64 hi = std::min(lo + step, qend + 1);
  while (hi - lo > 1) {
    const i64 mid = lo + (hi - lo) / 2;
    if (ix[2 * (mid - 1)] > row) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

// The contiguous tail of each column c: from slot slot[c] (row row[c]) to
// its last off-diagonal slot the rows fall by one a slot, so the slot of a
// row in the tail follows from the row alone, with no read of the factor.
// Gathers read long columns of the dense tail at rows far apart, and a read
// of the row index before each value would make every one of them wait for
// the one before.
struct Tails {
  // 0..neq: the tail's first slot, its row and its last row; a column with
  // no off-diagonal slot has no tail (row 0).
  std::vector<i64> slot, row, last;
};

// Throws std::bad_alloc.
void find_tails(const Selinv& s, Tails& tl) {
  const Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  tl.slot.assign(static_cast<std::size_t>(s.neq + 1), 0);
  tl.row.assign(static_cast<std::size_t>(s.neq + 1), 0);
  tl.last.assign(static_cast<std::size_t>(s.neq + 1), 0);
  const i64 team = (s.threads > 1 && f.LX >= 100'000) ? s.threads : 1;
#pragma omp parallel for schedule(static, 1024) num_threads(team) if (team > 1)
  for (i64 c = s.neqd + 1; c <= s.neq; ++c) {
    const i64 lo = ct(c - 1) + 1;
    i64 hi = ct(c);
    if (hi > lo && f.IX(1, hi) == 1) --hi;  // the response row is not part of C
    i64 t = hi;
    if (t > lo)
      while (t - 1 > lo && f.IX(1, t - 1) == f.IX(1, t) + 1) --t;
    if (t <= lo) continue;
    tl.slot[static_cast<std::size_t>(c)] = t;
    tl.row[static_cast<std::size_t>(c)] = f.IX(1, t);
    tl.last[static_cast<std::size_t>(c)] = f.IX(1, hi);
  }
}

// Gathers G(j, i) = z(r_j, r_i), j >= i, for the rows R of the run into
// column i of g (the lower triangle).
void gather_column(const Selinv& s, const Tails& tl, const std::vector<i64>& rows, double* g, i64 i) {
  const Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const i64 m = static_cast<i64>(rows.size());
  const i64 ri = rows[static_cast<std::size_t>(i)];
  double* gi = g + i * m;
  gi[i] = (*s.dpiv)(ri);
  if (ri <= s.neqd) {
    const Array1<double>& x = *s.xsmd;
    const i64 bi = packed_lower(ri, 1) - 1;
    for (i64 j = i + 1; j < m; ++j) gi[j] = x(bi + rows[static_cast<std::size_t>(j)]);
    return;
  }
  // Column r_i's rows descend as the position rises, as R's do. Above its
  // tail, R is often far shorter than column r_i (a row set met by a long
  // column), so each row is found by galloping then bisecting.
  const i64* ix = f.IX.data();  // slot q's row at ix[2(q-1)]
  const i64 tail = tl.slot[static_cast<std::size_t>(ri)], tail_row = tl.row[static_cast<std::size_t>(ri)];
  const i64 qend = ct(ri);
  i64 q = ct(ri - 1) + 2;
  i64 j = i + 1;
  for (; j < m && rows[static_cast<std::size_t>(j)] > tail_row; ++j) {
    const i64 rj = rows[static_cast<std::size_t>(j)];
    q = seek_row_below(ix, q, qend, rj);
    gi[j] = (q <= qend && ix[2 * (q - 1)] == rj) ? f.X(q) : 0.0;
  }
  if (j == m) return;
  // R's rows from the tail's last row down are not stored in column r_i.
  const i64 last_row = tl.last[static_cast<std::size_t>(ri)];
  const i64 jend = std::partition_point(rows.begin() + j, rows.end(), [&](i64 r) { return r >= last_row; }) -
                   rows.begin();
  const double* xt = &f.X(tail);  // xt[tail_row - r]: row r of the tail
  const i64* rr = rows.data();
  for (; j < jend; ++j) gi[j] = xt[tail_row - rr[j]];
  for (; j < m; ++j) gi[j] = 0.0;
}

// Y = G W from the lower triangle of G, then z(R, c) = -Y(:, c) - z(R,
// 0..c-1) u_c and T = z(R, .)' W, by plain loops (short runs).
void small_products(i64 m, i64 ns, const double* g, const double* w, const double* u, double* y, double* t) {
  std::fill(y, y + m * ns, 0.0);
  for (i64 c = 0; c < ns; ++c) {
    const double* wc = w + c * m;
    double* yc = y + c * m;
    for (i64 i = 0; i < m; ++i) {
      const double* gi = g + i * m;
      const double wi = wc[i];
      double acc = gi[i] * wi;
      for (i64 j = i + 1; j < m; ++j) {
        acc += gi[j] * wc[j];
        yc[j] += gi[j] * wi;
      }
      yc[i] += acc;
    }
    for (i64 i = 0; i < m; ++i) yc[i] = -yc[i];
    for (i64 a = 0; a < c; ++a) {
      const double ua = u[a + c * ns];
      if (ua == 0.0) continue;
      const double* ya = y + a * m;
      for (i64 i = 0; i < m; ++i) yc[i] -= ya[i] * ua;
    }
  }
  for (i64 c = 0; c < ns; ++c)
    for (i64 a = 0; a < ns; ++a) {
      double v = 0.0;
      for (i64 i = 0; i < m; ++i) v += y[i + a * m] * w[i + c * m];
      t[a + c * ns] = v;
    }
}

// Rows r0..r1-1 of Y = G W (G full) and of the recurrence of z(R, .).
void block_products(i64 m, i64 ns, i64 r0, i64 r1, const double* g, const double* w, const double* u, double* y) {
  const i64 mb = r1 - r0;
  if (mb <= 0) return;
  const i64 ld = std::max<i64>(m, 1);
  blas_dgemm('N', 'N', mb, ns, m, 1.0, g + r0, ld, w, ld, 0.0, y + r0, ld);
  for (i64 c = 0; c < ns; ++c) {
    double* yc = y + r0 + c * m;
    if (c == 0) {
      for (i64 i = 0; i < mb; ++i) yc[i] = -yc[i];
    } else {
      blas_dgemv('N', mb, c, -1.0, y + r0, ld, u + c * ns, 1, -1.0, yc, 1);
    }
  }
}

// Inverts the run of columns k0 .. k0 + cols.size() - 1 with the rows R.
void l_mtnode(const Selinv& s, const Tails& tl, Run_work& rw, i64 k0, i64 threads) {
  Sparse_mtx_llist& f = *s.factor;
  Array1<double>& d = *s.dpiv;
  const i64 m = static_cast<i64>(rw.rows.size());
  const i64 ns = static_cast<i64>(rw.cols.size());
  const auto sz = [](i64 n) { return static_cast<std::size_t>(n); };
  if (rw.g.size() < sz(m * m)) rw.g.resize(sz(m * m));
  if (rw.w.size() < sz(m * ns)) rw.w.resize(sz(m * ns));
  if (rw.y.size() < sz(m * ns)) rw.y.resize(sz(m * ns));
  if (rw.u.size() < sz(ns * ns)) rw.u.resize(sz(ns * ns));
  if (rw.t.size() < sz(ns * ns)) rw.t.resize(sz(ns * ns));
  if (rw.zs.size() < sz(ns * ns)) rw.zs.resize(sz(ns * ns));
  double* g = rw.g.data();
  double* w = rw.w.data();
  double* y = rw.y.data();
  double* u = rw.u.data();
  double* t = rw.t.data();
  double* zs = rw.zs.data();
  std::fill(w, w + m * ns, 0.0);
  std::fill(u, u + ns * ns, 0.0);
  std::fill(t, t + ns * ns, 0.0);

  // The run's w columns: U(a, c) the weight of run column a in column c,
  // W_R the weights of the rows R; rows a column does not store stay 0.
  for (i64 c = 0; c < ns; ++c) {
    const Column& col = rw.cols[sz(c)];
    const double dc = d(k0 + c);
    for (i64 q = col.lo + 1; q <= col.hi; ++q) {
      const i64 at = rw.where[sz(col.at + q - col.lo - 1)];
      const double v = f.X(q) * dc;
      if (at >= 0) {
        w[at + c * m] = v;
      } else {
        u[(-at - 1) + c * ns] = v;
      }
    }
  }

  if (m > 0) {
    const double work = static_cast<double>(m) * static_cast<double>(m) * static_cast<double>(ns);
    const i64 team = (threads > 1 && work >= threaded_products)
                         ? std::max<i64>(1, std::min(threads, m / rows_per_thread))
                         : 1;
    if (work < blas_products) {
      for (i64 i = 0; i < m; ++i) gather_column(s, tl, rw.rows, g, i);
      small_products(m, ns, g, w, u, y, t);
    } else if (team == 1) {
      for (i64 i = 0; i < m; ++i) gather_column(s, tl, rw.rows, g, i);
      for (i64 j = 0; j < m; ++j)
        for (i64 i = 0; i < j; ++i) g[i + j * m] = g[j + i * m];
      block_products(m, ns, 0, m, g, w, u, y);
      blas_dgemm('T', 'N', ns, ns, m, 1.0, y, m, w, m, 0.0, t, ns);
    } else if (omp_in_parallel()) {
      // A task of sparse_inverse's team: the same pieces as tasks.
#pragma omp taskloop default(shared) grainsize(16)
      for (i64 i = 0; i < m; ++i) gather_column(s, tl, rw.rows, g, i);
#pragma omp taskloop default(shared) grainsize(64)
      for (i64 j = 0; j < m; ++j)
        for (i64 i = 0; i < j; ++i) g[i + j * m] = g[j + i * m];
#pragma omp taskloop default(shared) grainsize(1)
      for (i64 id = 0; id < team; ++id) block_products(m, ns, m * id / team, m * (id + 1) / team, g, w, u, y);
      blas_dgemm('T', 'N', ns, ns, m, 1.0, y, m, w, m, 0.0, t, ns);
    } else {
#pragma omp parallel num_threads(team)
      {
#pragma omp for schedule(dynamic, 16)
        for (i64 i = 0; i < m; ++i) gather_column(s, tl, rw.rows, g, i);
#pragma omp for schedule(static)
        for (i64 j = 0; j < m; ++j)
          for (i64 i = 0; i < j; ++i) g[i + j * m] = g[j + i * m];
        // Rows of R split into one block per thread: Y's block, then the
        // recurrence of z(R, .) on the same rows.
        const i64 nth = omp_get_num_threads(), id = omp_get_thread_num();
        block_products(m, ns, m * id / nth, m * (id + 1) / nth, g, w, u, y);
      }
      blas_dgemm('T', 'N', ns, ns, m, 1.0, y, m, w, m, 0.0, t, ns);
    }
  }

  // The intra-run block, column by column with the diagonal rule.
  for (i64 c = 0; c < ns; ++c) {
    const double dc = d(k0 + c);
    const double* uc = u + c * ns;
    for (i64 a = 0; a < c; ++a) {
      double v = -t[a + c * ns];
      for (i64 j = 0; j < c; ++j) v -= zs[a + j * ns] * uc[j];
      zs[a + c * ns] = v;
    }
    double zkk = dc - t[c + c * ns];
    for (i64 a = 0; a < c; ++a) zkk -= uc[a] * zs[a + c * ns];
    if (std::abs(zkk) < selinv_flush * dc) zkk = 0.0;
    zs[c + c * ns] = zkk;
    for (i64 a = 0; a < c; ++a) zs[c + a * ns] = zs[a + c * ns];
  }

  // Back into the factor, on each column's own rows.
  for (i64 c = 0; c < ns; ++c) {
    const Column& col = rw.cols[sz(c)];
    const double zkk = zs[c + c * ns];
    f.X(col.lo) = zkk;
    d(k0 + c) = zkk;
    for (i64 q = col.lo + 1; q <= col.hi; ++q) {
      const i64 at = rw.where[sz(col.at + q - col.lo - 1)];
      f.X(q) = at >= 0 ? y[at + c * m] : zs[(-at - 1) + c * ns];
    }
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
  rw.where.clear();
  for (i64 i = 0; i < m; ++i) {
    rw.rows[static_cast<std::size_t>(i)] = f.IX(1, c0.lo + 1 + i);
    rw.where.push_back(i);
  }
  c0.at = 0;
  rw.cols.assign(1, c0);
  for (i64 c = 1; c < max_cols && k + c <= s.neq; ++c) {
    const i64 kc = k + c;
    Column cc = span(f, ct, kc);
    if (cc.hi < cc.lo || f.IX(1, cc.lo) != kc || d(kc) == 0.0) break;
    if (static_cast<double>(cc.hi - cc.lo) < run_density * static_cast<double>(m + c)) break;
    cc.at = static_cast<i64>(rw.where.size());
    if (!place_column(f, cc, k, rw.rows, rw.where)) {
      rw.where.resize(static_cast<std::size_t>(cc.at));
      break;
    }
    rw.cols.push_back(cc);
  }
}

struct Run {
  i64 k0 = 0, ns = 0;  // first column, columns
  double work = 0.0;   // m * m * ns
};

// The runs and who waits for whom. Run r may start once every run owning one
// of its rows R is finished: `waits(r)` of them, and the runs waiting for r
// are waiters[first(r) .. first(r+1)-1]. As a run's columns are consecutive
// and R descends, the rows of one owner are consecutive in R.
struct Run_graph {
  std::vector<Run> runs;
  std::vector<i64> waits, first, waiters;
};

// Finds the runs in increasing first column (zeroing singular columns on the
// way) and the graph of their waits. Throws std::bad_alloc.
void find_runs(const Selinv& s, Run_work& rw, Run_graph& rg) {
  Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const Array1<double>& d = *s.dpiv;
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
      ++k;
      continue;
    }
    build_run(s, k, run_max, rw);
    const i64 m = static_cast<i64>(rw.rows.size());
    const i64 id = static_cast<i64>(rg.runs.size());
    Run run{.k0 = k, .ns = static_cast<i64>(rw.cols.size())};
    run.work = static_cast<double>(m) * static_cast<double>(m) * static_cast<double>(run.ns);
    i64 last_owner = -1, waits = 0;
    for (const i64 r : rw.rows) {
      if (r <= s.neqd) break;
      const i64 owner = run_of[static_cast<std::size_t>(r)];
      if (owner < 0 || owner == last_owner) continue;
      last_owner = owner;
      owner_pairs.push_back(id);
      owner_pairs.push_back(owner);
      ++waits;
    }
    for (i64 c = 0; c < run.ns; ++c) run_of[static_cast<std::size_t>(k + c)] = id;
    rg.runs.push_back(run);
    rg.waits.push_back(waits);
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

// Runs on threads: each run is a task started by the last of its owners to
// finish, so no thread waits for a whole tree level. A task goes on with one
// of the runs it made ready instead of queueing it. A run with many products
// splits its pieces into tasks, as l_mtnode does over a team, in work storage
// of its own (a thread waiting for those tasks may run other runs).
struct Run_tasks {
  const Selinv& s;
  const Tails& tl;
  const Run_graph& rg;
  std::vector<std::atomic<i64>>& waits;
  std::vector<Run_work>& own;  // per thread, for the runs formed on one thread
  // Work storage of the split runs, kept for the next one (a run's G alone
  // may take megabytes).
  std::vector<Run_work>& spare;
  std::mutex& spare_lock;
  std::atomic<bool>& failed;
  std::atomic<i64>& failed_size;

  void start(i64 r) {
#pragma omp task default(shared) firstprivate(r)
    chain(r);
  }

  void chain(i64 r) {
    while (r >= 0 && !failed.load(std::memory_order_relaxed)) {
      const Run& run = rg.runs[static_cast<std::size_t>(r)];
      try {
        if (run.work >= threaded_products) {
          Run_work big;
          {
            const std::lock_guard<std::mutex> hold(spare_lock);
            if (!spare.empty()) {
              big = std::move(spare.back());
              spare.pop_back();
            }
          }
          build_run(s, run.k0, run.ns, big);
          l_mtnode(s, tl, big, run.k0, s.threads);
          const std::lock_guard<std::mutex> hold(spare_lock);
          spare.push_back(std::move(big));
        } else {
          Run_work& rw = own[static_cast<std::size_t>(omp_get_thread_num())];
          build_run(s, run.k0, run.ns, rw);
          l_mtnode(s, tl, rw, run.k0, 1);
        }
      } catch (const std::bad_alloc&) {
        failed_size.store(static_cast<i64>(run.work / static_cast<double>(run.ns)), std::memory_order_relaxed);
        failed.store(true);
        return;
      }
      i64 next = -1;
      for (i64 t = rg.first[static_cast<std::size_t>(r)]; t < rg.first[static_cast<std::size_t>(r) + 1]; ++t) {
        const i64 w = rg.waiters[static_cast<std::size_t>(t)];
        if (waits[static_cast<std::size_t>(w)].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
        if (next < 0) {
          next = w;
        } else {
          start(w);
        }
      }
      r = next;
    }
  }
};

}  // namespace

// A run reads only the columns of its rows R, which belong to runs of lower
// first column, and writes only its own columns, so every element comes out
// the same whatever the order the runs are inverted in, on any thread count.
bool sparse_inverse(Error_handler& errh, Selinv& s) {
  Run_work rw;
  Run_graph rg;
  Tails tl;
  try {
    find_runs(s, rw, rg);
    find_tails(s, tl);
  } catch (const std::bad_alloc&) {
    eht_add_alloc_fail(errh, s.neq);
    return false;
  }
  const std::size_t n = rg.runs.size();
  if (s.threads <= 1 || n <= 1) {
    // In increasing first column every run's owners come first.
    for (const Run& run : rg.runs) {
      try {
        build_run(s, run.k0, run.ns, rw);
        l_mtnode(s, tl, rw, run.k0, s.threads);
      } catch (const std::bad_alloc&) {
        eht_add_alloc_fail(errh, static_cast<i64>(rw.rows.size()) * static_cast<i64>(rw.rows.size()));
        return false;
      }
    }
    return true;
  }
  std::vector<std::atomic<i64>> waits;
  std::vector<Run_work> own, spare;
  std::mutex spare_lock;
  try {
    waits = std::vector<std::atomic<i64>>(n);
    own.resize(static_cast<std::size_t>(s.threads));
    spare.reserve(static_cast<std::size_t>(s.threads));
  } catch (const std::bad_alloc&) {
    eht_add_alloc_fail(errh, static_cast<i64>(n));
    return false;
  }
  for (std::size_t r = 0; r < n; ++r) waits[r].store(rg.waits[r], std::memory_order_relaxed);
  std::atomic<bool> failed{false};
  std::atomic<i64> failed_size{0};
  Run_tasks tasks{.s = s, .tl = tl, .rg = rg, .waits = waits, .own = own, .spare = spare, .spare_lock = spare_lock, .failed = failed, .failed_size = failed_size};
#pragma omp parallel num_threads(s.threads)
#pragma omp single
  for (std::size_t r = 0; r < n; ++r)
    if (rg.waits[r] == 0) tasks.start(static_cast<i64>(r));
  if (failed) {
    eht_add_alloc_fail(errh, failed_size);
    return false;
  }
  return true;
}

}  // namespace tarvex::wva
