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
// Threads: runs whose rows are finished are inverted side by side, one run
// a thread (see sparse_inverse). A run with many products is split instead:
// the gather writes disjoint columns of G; Y and the z(R, .) columns are
// split by rows of R (each row's recurrence is independent of the others);
// T and the intra-run block are formed on the caller's thread.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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

// Gathers G(j, i) = z(r_j, r_i), j >= i, for the rows R of the run into
// column i of g (the lower triangle).
void gather_column(const Selinv& s, const std::vector<i64>& rows, double* g, i64 i) {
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
  // Column r_i's rows descend as the position rises, as R's do. R is often
  // far shorter than column r_i (a row set met by a long column of the
  // dense tail), so each row is found by galloping then bisecting.
  const i64* ix = f.IX.data();  // slot q's row at ix[2(q-1)]
  i64 q = ct(ri - 1) + 2;
  const i64 qend = ct(ri);
  for (i64 j = i + 1; j < m; ++j) {
    const i64 rj = rows[static_cast<std::size_t>(j)];
    q = seek_row_below(ix, q, qend, rj);
    gi[j] = (q <= qend && ix[2 * (q - 1)] == rj) ? f.X(q) : 0.0;
  }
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
void l_mtnode(const Selinv& s, Run_work& rw, i64 k0, i64 threads) {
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
      for (i64 i = 0; i < m; ++i) gather_column(s, rw.rows, g, i);
      small_products(m, ns, g, w, u, y, t);
    } else if (team == 1) {
      for (i64 i = 0; i < m; ++i) gather_column(s, rw.rows, g, i);
      for (i64 j = 0; j < m; ++j)
        for (i64 i = 0; i < j; ++i) g[i + j * m] = g[j + i * m];
      block_products(m, ns, 0, m, g, w, u, y);
      blas_dgemm('T', 'N', ns, ns, m, 1.0, y, m, w, m, 0.0, t, ns);
    } else {
#pragma omp parallel num_threads(team)
      {
#pragma omp for schedule(dynamic, 16)
        for (i64 i = 0; i < m; ++i) gather_column(s, rw.rows, g, i);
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
  i64 level = 0;       // 1 + the highest level of a run holding one of its rows
};

}  // namespace

// The runs are found first. A run reads only the columns of its rows R,
// which belong to runs of lower levels, and writes only its own columns, so
// the runs of one level are inverted side by side, each on one thread, and
// every element comes out the same on any thread count. A level's runs
// with many products are inverted one after the other, each split over the
// threads.
bool sparse_inverse(Error_handler& errh, Selinv& s) {
  Sparse_mtx_llist& f = *s.factor;
  const Array1<i64>& ct = *s.coltop;
  const Array1<double>& d = *s.dpiv;
  Run_work rw;
  std::vector<Run> runs;
  std::vector<i64> level_count;
  try {
    std::vector<i64> run_of(static_cast<std::size_t>(s.neq + 1), -1);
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
      Run run{.k0 = k, .ns = static_cast<i64>(rw.cols.size())};
      run.work = static_cast<double>(m) * static_cast<double>(m) * static_cast<double>(run.ns);
      for (const i64 r : rw.rows) {
        if (r <= s.neqd) break;
        const i64 owner = run_of[static_cast<std::size_t>(r)];
        if (owner >= 0) run.level = std::max(run.level, runs[static_cast<std::size_t>(owner)].level + 1);
      }
      for (i64 c = 0; c < run.ns; ++c) run_of[static_cast<std::size_t>(k + c)] = static_cast<i64>(runs.size());
      if (run.level >= static_cast<i64>(level_count.size())) level_count.resize(static_cast<std::size_t>(run.level + 1), 0);
      ++level_count[static_cast<std::size_t>(run.level)];
      runs.push_back(run);
      k += run.ns;
    }
  } catch (const std::bad_alloc&) {
    eht_add_alloc_fail(errh, s.neq);
    return false;
  }

  // Runs by level, in increasing first column inside a level.
  std::vector<i64> by_level, first;
  try {
    by_level.resize(runs.size());
    first.assign(level_count.size() + 1, 0);
    for (std::size_t l = 0; l < level_count.size(); ++l) first[l + 1] = first[l] + level_count[l];
    std::vector<i64> next(first.begin(), first.end() - 1);
    for (std::size_t r = 0; r < runs.size(); ++r)
      by_level[static_cast<std::size_t>(next[static_cast<std::size_t>(runs[r].level)]++)] = static_cast<i64>(r);
  } catch (const std::bad_alloc&) {
    eht_add_alloc_fail(errh, static_cast<i64>(runs.size()));
    return false;
  }
  std::atomic<bool> failed{false};
  i64 failed_size = 0;
  for (std::size_t l = 0; l < level_count.size() && !failed; ++l) {
    std::vector<i64> side;  // the runs inverted side by side
    try {
      side.reserve(static_cast<std::size_t>(level_count[l]));
    } catch (const std::bad_alloc&) {
      failed = true;
      break;
    }
    for (i64 t = first[l]; t < first[l + 1]; ++t) {
      const Run& run = runs[static_cast<std::size_t>(by_level[static_cast<std::size_t>(t)])];
      if (s.threads > 1 && level_count[l] > 1 && run.work < threaded_products) {
        side.push_back(by_level[static_cast<std::size_t>(t)]);
        continue;
      }
      try {
        build_run(s, run.k0, run.ns, rw);
        l_mtnode(s, rw, run.k0, s.threads);
      } catch (const std::bad_alloc&) {
        failed = true;
        failed_size = static_cast<i64>(rw.rows.size());
        break;
      }
    }
    if (failed || side.empty()) continue;
    // A level with little work in all stays on the caller's thread: a team
    // would cost more than it saves.
    double side_work = 0.0;
    for (const i64 r : side) side_work += runs[static_cast<std::size_t>(r)].work + 1000.0;
    if (side_work < threaded_products) {
      for (const i64 r : side) {
        const Run& run = runs[static_cast<std::size_t>(r)];
        try {
          build_run(s, run.k0, run.ns, rw);
          l_mtnode(s, rw, run.k0, 1);
        } catch (const std::bad_alloc&) {
          failed = true;
          failed_size = static_cast<i64>(rw.rows.size());
          break;
        }
      }
      continue;
    }
    const i64 team = std::min<i64>(s.threads, static_cast<i64>(side.size()));
#pragma omp parallel num_threads(team)
    {
      Run_work own;
#pragma omp for schedule(dynamic, 1)
      for (std::size_t t = 0; t < side.size(); ++t) {
        if (failed) continue;
        const Run& run = runs[static_cast<std::size_t>(side[t])];
        try {
          build_run(s, run.k0, run.ns, own);
          l_mtnode(s, own, run.k0, 1);
        } catch (const std::bad_alloc&) {
#pragma omp critical(selinv_run_failure)
          failed_size = static_cast<i64>(own.rows.size());
          failed = true;
        }
      }
    }
  }
  if (failed) {
    eht_add_alloc_fail(errh, failed_size * failed_size);
    return false;
  }
  return true;
}

}  // namespace tarvex::wva
