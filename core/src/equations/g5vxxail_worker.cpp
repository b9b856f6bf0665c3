// Elimination kernels of the absorption: copying a pattern column into the
// factor, the update of the remaining columns by one sparse pivot, the dense
// pivot of xsmd and the pair elimination of positions p and p-1. Every
// entry of a pivot column updates its own target (one pattern column or one
// row of xsmd), so the loops are split over OpenMP threads without locks and
// give the same values on any thread count; missing targets are counted and
// reported after the loop. Inside the absorption's walk the parts go to its
// team (see g5vxxail). Where a single pivot's rows lie in its targets below
// their contiguous tails is searched for once and kept for the fit
// (Kept_update_slots): later absorptions read the slots, with the same
// products in the same order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "equations/absorption_internal.hpp"
#include "to_string_utilities.hpp"

namespace tarvex::absorb {

namespace {

// Least entries per thread stream.
constexpr i64 entries_per_stream = 50;
// Items per stream: entry k of a pivot column updates k slots, so equal
// stretches of entries are unequal work; more stretches than streams, the
// longest taken first, let the threads finish together.
constexpr i64 items_per_stream = 4;

// Slot updates of a single pivot from which the absorption's team shares
// its targets out: half of what makes a column count as the team's work
// (threaded_task_work). The team's threads are awake while the long
// columns go by, so the pivots of 128 to 181 entries met between the long
// ones (a few dozen an absorption of the crossed workload, about 1.4 ms of
// its walk on one thread) pay for the hand-out as well.
constexpr i64 team_pivot_work = threaded_task_work / 2;

// Threads for a pivot whose nent entries each update a target of up to
// nent slots (about nent^2 / 2 slot updates in all): a team is woken only
// for enough work to outweigh its start and its closing barrier. Below
// that, a fork per column (tens of thousands per absorption on a pedigree)
// spends its time waiting, worst when the machine is loaded and a woken
// thread is not scheduled at once. Every target is written by one thread
// in a fixed order, so the values do not depend on the team. Inside the
// absorption's team, whose threads are already there, far less work pays.
i64 pivot_streams(const Elim& el, i64 nent) {
  if (el.threads < 2 || nent * nent / 2 < (el.team ? team_pivot_work : threaded_update_work)) return 1;
  return std::min(el.threads, nent / entries_per_stream + 1);
}

// Runs f(t) for t = 0 .. n-1 (the entries of a pivot column, whose work
// grows with t) in `streams` threads: stretches of entries, the last
// first, shared out by share_items; in order on this thread for one stream.
template <class F>
void share_out(const Elim& el, i64 n, i64 streams, F&& f) {
  if (streams <= 1 || n < 2) {
    for (i64 t = 0; t < n; ++t) f(t);
    return;
  }
  const i64 parts = std::min(n, streams * items_per_stream);
  share_items(el, parts, true, streams, [&](i64 k) {
    const i64 part = parts - 1 - k;
    const i64 end = n * (part + 1) / parts;
    for (i64 t = n * part / parts; t < end; ++t) f(t);
  });
}

// The pivot's rows ascend from slot top down to last_pos (row i of target
// column i, whose contiguous tail starts at row lo): the rows in the tail
// (lo .. i) are those of the slots last_pos .. split, returned (found by
// halving); the rows of the slots above split lie below the tail.
i64 tail_split(Spmt_rows_view fix, i64 lo, i64 i, i64 top, i64 last_pos) {
  if (lo > i) return last_pos - 1;
  i64 a = last_pos, b = top + 1;  // rows at slots >= b are below lo
  while (a < b) {
    const i64 mid = a + (b - a) / 2;
    if (fix(mid) >= lo) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a - 1;
}

// Subtracts from the tail of target column i (row r at value index tail +
// r) the products of the pivot entries at slots split .. last_pos.
void update_tail(double* xv, Spmt_rows_view fix, const double* fx, i64 tail, double m, i64 split, i64 last_pos) {
  for (i64 k = split; k >= last_pos; --k) {
    const double w = fx[k - 1];
    if (w != 0.0) xv[tail + fix(k)] -= w * m;
  }
}

// Subtracts from the entries of target column/row i the products scale *
// w_r over the pivot entries r (factor positions top .. down to last_pos,
// rows ascending) with row <= i. Returns the number of rows not found.
i64 update_target(Elim& el, i64 i, double m, i64 top, i64 last_pos) {
  const Sparse_mtx_llist& fac = *el.factor;
  if (i <= el.neqd) {
    Array1<double>& x = *el.xsmd;
    const i64 base = i * (i - 1) / 2;
    for (i64 k = top; k >= last_pos; --k) {
      const i64 r = fac.IX(1, k);
      if (r > i) break;
      const double w = fac.X(k);
      if (w != 0.0) x(base + r) -= m * w;
    }
    return 0;
  }
  // Raw rows and values (the pattern's slot q's row at ix[q-1]): this
  // loop is the single pivot's inner loop.
  const Spmt_index* ix = el.pattern->IX.data();
  double* xv = el.pattern->X.data();
  const Spmt_rows_view fix = spmt_rows_view(fac);
  const double* fx = fac.X.data();
  const i64 first = (*el.colstart)(i - 1);
  const i64 qend = (*el.colstart)(i) - 1;
  const i64 lo = target_tail_low(el, i);
  // The rows in the target's tail are updated by their offset alone, with
  // no test per row; the rows below lo are searched for.
  const i64 split = tail_split(fix, lo, i, top, last_pos);
  i64 q = first;
  i64 missing = 0;
  for (i64 k = top; k > split; --k) {
    const i64 r = fix(k);
    if (r > i) break;
    const double w = fx[k - 1];
    if (w == 0.0) continue;
    const i64 slot = pattern_slot(ix, qend, lo, i, r, q);
    if (slot > 0) {
      xv[slot - 1] -= w * m;
    } else {
      ++missing;
    }
  }
  // Row r of the tail at value index qend - 1 - (i - r).
  update_tail(xv, fix, fx, qend - 1 - i, m, split, last_pos);
  return missing;
}

// Finds the slots of the pivot rows at slots top .. split+1 (below the
// tail) in target column i, out[top - k] for slot k (0 for none).
void find_slots(const Elim& el, i64 i, i64 top, i64 split, std::uint32_t* out) {
  const Spmt_index* ix = el.pattern->IX.data();
  const Spmt_rows_view fix = spmt_rows_view(*el.factor);
  const i64 qend = (*el.colstart)(i) - 1;
  const i64 lo = target_tail_low(el, i);
  i64 q = (*el.colstart)(i - 1);
  for (i64 k = top; k > split; --k)
    out[top - k] = static_cast<std::uint32_t>(pattern_slot(ix, qend, lo, i, fix(k), q));
}

// update_target of a sparse target column i with the slots of the rows
// below its tail (slots[top - k] for slot k > split) read rather than
// searched: the same products in the same order.
i64 update_kept(Elim& el, i64 i, double m, i64 top, i64 last_pos, i64 split, const std::uint32_t* slots) {
  double* xv = el.pattern->X.data();
  const Spmt_rows_view fix = spmt_rows_view(*el.factor);
  const double* fx = el.factor->X.data();
  i64 missing = 0;
  for (i64 k = top; k > split; --k) {
    const double w = fx[k - 1];
    if (w == 0.0) continue;
    const std::uint32_t slot = slots[top - k];
    if (slot > 0) {
      xv[slot - 1] -= w * m;
    } else {
      ++missing;
    }
  }
  update_tail(xv, fix, fx, (*el.colstart)(i) - 2 - i, m, split, last_pos);
  return missing;
}

// The kept slots of a single pivot: the record of position p (entries
// top .. top - nent + 1 other than the diagonal, target t at slot top - t)
// holds nent, then for t = 0 .. nent the start of target t's slots among
// the slots that follow (t's slots end where t+1's start). Found for the
// first time, its slots are written as the targets are updated (fresh).
struct Pivot_slots {
  const std::uint32_t* starts = nullptr;  // none: the targets search
  std::uint32_t* slots = nullptr;
  bool fresh = false;
};

Pivot_slots pivot_slots(const Elim& el, i64 p, i64 top, i64 nent) {
  Pivot_slots ps;
  if (!el.kept || nent < 1) return ps;
  Kept_update_slots& ks = *el.kept;
  if (const std::uint32_t* rec = kept_record(el, ks.single(p))) {
    // A record of another length belongs to another pattern: never used.
    if (rec[0] != static_cast<std::uint32_t>(nent)) return ps;
    ps.starts = rec + 1;
    ps.slots = const_cast<std::uint32_t*>(rec) + nent + 2;
    return ps;
  }
  if (!ks.open || ks.single(p) != Kept_update_slots::none) return ps;
  const Spmt_rows_view fix = spmt_rows_view(*el.factor);
  // Slots that target t keeps: its pivot rows below its tail (none for a dense target).
  const auto kept_of = [&](i64 t) -> i64 {
    const i64 k = top - t;
    const i64 i = fix(k);
    return i > el.neqd ? top - tail_split(fix, target_tail_low(el, i), i, top, k) : 0;
  };
  i64 total = 0;
  for (i64 t = 0; t < nent; ++t) total += kept_of(t);
  std::uint32_t at = 0;
  std::uint32_t* rec = new_kept_record(el, nent + 2 + total, at);
  if (!rec) {
    if (ks.open) ks.single(p) = Kept_update_slots::no_room;
    return ps;
  }
  rec[0] = static_cast<std::uint32_t>(nent);
  std::uint32_t start = 0;
  for (i64 t = 0; t < nent; ++t) {
    rec[1 + t] = start;
    start += static_cast<std::uint32_t>(kept_of(t));
  }
  rec[1 + nent] = start;
  ks.single(p) = at;
  ps.starts = rec + 1;
  ps.slots = rec + nent + 2;
  ps.fresh = true;
  return ps;
}

// The targets of a pivot are columns spread over the pattern, most of them
// long and touched in a few places: the start of a target's column is asked
// for far_target targets ahead, and its diagonal's slot and first rows (the
// column start being at hand by then) near_target ahead, so that the loads
// of one target do not wait for those of the one before. Hints only.
constexpr i64 far_target = 8;
constexpr i64 near_target = 2;

void prefetch_target_start(const Elim& el, i64 i) {
  if (i <= el.neqd) return;
  __builtin_prefetch(&(*el.colstart)(i - 1));
  __builtin_prefetch(&(*el.tail_low)(i));
}

void prefetch_target(const Elim& el, i64 i) {
  if (i <= el.neqd) return;
  const i64 first = (*el.colstart)(i - 1);
  const i64 qend = (*el.colstart)(i) - 1;
  if (qend < first) return;
  __builtin_prefetch(el.pattern->IX.data() + (first - 1));
  __builtin_prefetch(el.pattern->X.data() + (qend - 1), 1);
}

// The same with the target's slots kept (n of them): the value of its
// first row below the tail rather than its rows.
void prefetch_kept_target(const Elim& el, i64 i, const std::uint32_t* slots, i64 n) {
  if (i <= el.neqd) return;
  const i64 qend = (*el.colstart)(i) - 1;
  if (n > 0 && slots[0] > 0) __builtin_prefetch(el.pattern->X.data() + (slots[0] - 1), 1);
  if (qend >= 1) __builtin_prefetch(el.pattern->X.data() + (qend - 1), 1);
}

}  // namespace

std::uint32_t* new_kept_record(const Elim& el, i64 n, std::uint32_t& at) {
  Kept_update_slots* ks = el.kept;
  if (!ks || !ks->open || n > ks->limit - ks->used) return nullptr;
  // Laid out unset: only the words of records are read, each written first.
  if (!ks->words.allocated() && !ks->words.try_allocate_uninitialised(0, ks->limit - 1)) {
    ks->open = false;
    return nullptr;
  }
  at = static_cast<std::uint32_t>(ks->used);
  ks->used += n;
  return ks->words.data() + at;
}

double g5vxilbll(Elim& el, i64 p) {
  Sparse_mtx_llist& fac = *el.factor;
  const Sparse_mtx_llist& pat = *el.pattern;
  const i64 first = (*el.colstart)(p - 1);
  const i64 last = (*el.colstart)(p) - 1;
  if (last - first + 1 < 2) {
    fac.IX(1, el.cursor) = 1;
    fac.X(el.cursor) = 0.0;
    --el.cursor;
    return 0.0;
  }
  // Raw rows and values (the pattern's slot k's row at [k-1], the
  // factor's at [fs(k-1)], their values at [k-1]); the cursor is kept here,
  // where the stores cannot reach it. A kept factor mostly holds these rows
  // already: a slot is written only where it differs, so that its cache
  // line is not made dirty.
  const Spmt_index* prow = pat.IX.data();
  const double* pval = pat.X.data();
  Spmt_index* frow = fac.IX.data();
  const i64 fs = fac.IX.rows();
  double* fval = fac.X.data();
  i64 cursor = el.cursor;
  double d = 0.0;
  for (i64 k = first; k <= last; ++k) {
    const i64 row = prow[k - 1];
    if (frow[fs * (cursor - 1)] != row) frow[fs * (cursor - 1)] = row;
    fval[cursor - 1] = pval[k - 1];
    --cursor;
    if (row >= p) {
      d = pval[k - 1];
      break;
    }
  }
  el.cursor = cursor;
  return d;
}

i64 single_sparse_update(Elim& el, i64 p, double d, bool zlev_test, i64 below_row) {
  const Sparse_mtx_llist& fac = *el.factor;
  const i64 top = (*el.coltop)(p);
  // The diagonal sits at the lowest slot written for column p.
  const i64 diag = el.cursor + 1;
  const i64 nent = top - diag;  // entries other than the diagonal
  std::atomic<i64> missing{0};
  const Spmt_rows_view fix = spmt_rows_view(fac);
  // The kept slots serve an update of every target only.
  const Pivot_slots ps = below_row > el.neq ? pivot_slots(el, p, top, nent) : Pivot_slots{};
  share_out(el, nent, pivot_streams(el, nent), [&](i64 t) {
    const i64 k = top - t;
    const i64 i = fac.IX(1, k);
    if (i >= below_row) return;
    if (t + far_target < nent) prefetch_target_start(el, fix(k - far_target));
    if (t + near_target < nent) {
      const i64 near = t + near_target;
      // (A fresh record's slots are being written: not read ahead.)
      if (ps.starts && !ps.fresh) {
        prefetch_kept_target(el, fix(top - near), ps.slots + ps.starts[near],
                             ps.starts[near + 1] - ps.starts[near]);
      } else {
        prefetch_target(el, fix(top - near));
      }
    }
    const double m = fac.X(k) / d;
    i64 miss = 0;
    if (ps.starts && i > el.neqd) {
      std::uint32_t* slots = ps.slots + ps.starts[t];
      const i64 split = top - (ps.starts[t + 1] - ps.starts[t]);
      // A fresh record holds the slots of every target, skipped or not:
      // the next absorption may not skip it.
      if (ps.fresh) find_slots(el, i, top, split, slots);
      if (zlev_test && std::abs(m) < el.zlev) return;
      miss = update_kept(el, i, m, top, k, split, slots);
    } else {
      if (zlev_test && std::abs(m) < el.zlev) return;
      miss = update_target(el, i, m, top, k);
    }
    if (miss > 0) missing.fetch_add(miss, std::memory_order_relaxed);
  });
  return missing.load();
}

void single_dense_update(Elim& el, i64 p, double d, double tol) {
  Array1<double>& x = *el.xsmd;
  const i64 bp = p * (p - 1) / 2;
  x(1) -= x(bp + 1) * x(bp + 1) / d;
  share_out(el, p - 2, pivot_streams(el, p), [&](i64 t) {
    const i64 k = t + 2;
    const double m = x(bp + k) / d;
    const i64 bk = k * (k - 1) / 2;
    // A multiplier at or below tol is skipped only when row k's own scale
    // agrees: the change m^2 |d| of its diagonal must also be negligible
    // against that diagonal, or a row of much smaller values (a covariate
    // in small units) would lose its whole update. The response element is
    // updated all the same: the skip bounds its change by tol against
    // sqrt(y'y) times row k's scale, and y'y (a response far from zero)
    // can dwarf what is left of it, so the right-hand side of a covariate
    // whose mean is nearly but not exactly 0 would keep an error of
    // mean * sum(y).
    if (!(std::abs(m) > tol) && m * m * std::abs(d) <= tol * tol * std::abs(x(bk + k))) {
      x(bk + 1) -= m * x(bp + 1);
      return;
    }
    for (i64 j = 1; j <= k; ++j) x(bk + j) -= m * x(bp + j);
  });
}

double g5vxilall(Elim& el, i64 p, double dp, double& rj_out) {
  Error_handler& errh = *el.errh;
  Sparse_mtx_llist& fac = *el.factor;
  Sparse_mtx_llist& pat = *el.pattern;
  Array1<double>& x = *el.xsmd;
  const i64 j = p - 1;
  const i64 ptop = (*el.coltop)(p);
  const i64 pdiag = el.cursor + 1;
  (*el.coltop)(j) = el.cursor;
  rj_out = 0.0;
  const i64 jfirst = (*el.colstart)(j - 1);
  const i64 jlast = (*el.colstart)(j) - 1;
  const double rp = fac.IX(1, ptop) == 1 ? fac.X(ptop) : 0.0;

  auto p_alone = [&]() {
    // j is not eliminated: column p alone updates every other column.
    x(1) -= rp * rp / dp;
    std::atomic<i64> missing{0};
    const i64 nent = ptop - pdiag;
    share_out(el, nent, pivot_streams(el, nent), [&](i64 t) {
      const i64 k = ptop - t;
      const i64 i = fac.IX(1, k);
      if (i <= 1 || i >= j) return;
      if (const i64 miss = update_target(el, i, fac.X(k) / dp, ptop, k); miss > 0)
        missing.fetch_add(miss, std::memory_order_relaxed);
    });
    if (const i64 misses = missing.load(); misses > 0)
      eht_add(errh, Eht_add_args{.message = "errors detected in sparse matrix", .etype = etype_internal,
                                 .iv = 1000 + misses, .routine = "G5VXILALL"});
    return 0.0;
  };

  if (jlast < jfirst || pat.IX(1, jfirst) != 1) return p_alone();
  const double L = (pdiag + 1 <= ptop && fac.IX(1, pdiag + 1) == j) ? fac.X(pdiag + 1) : 0.0;
  const double u = -L / dp;
  // Merge pattern column j with u x column p, ascending rows, ending at j.
  i64 kp = ptop;
  double dj = 0.0;
  for (i64 kq = jfirst; kq <= jlast; ++kq) {
    const i64 row = pat.IX(1, kq);
    while (kp >= pdiag && fac.IX(1, kp) < row) {
      fac.IX(1, el.cursor) = fac.IX(1, kp);
      fac.X(el.cursor) = u * fac.X(kp);
      --el.cursor;
      --kp;
    }
    double v = pat.X(kq);
    if (kp >= pdiag && fac.IX(1, kp) == row) {
      v += u * fac.X(kp);
      --kp;
    }
    fac.IX(1, el.cursor) = row;
    fac.X(el.cursor) = v;
    --el.cursor;
    if (row >= j) {
      dj = v;
      break;
    }
  }
  if (std::abs(dj) < (*el.dpiv)(j)) {
    el.cursor = (*el.coltop)(j);
    // The coupling to the singular j carries nothing further.
    if (pdiag + 1 <= ptop && fac.IX(1, pdiag + 1) == j) fac.X(pdiag + 1) = 0.0;
    return p_alone();
  }
  const i64 jtop = (*el.coltop)(j);
  const i64 jdiag = el.cursor + 1;
  const i64 nj = jtop - jdiag + 1;
  // Column p aligned to the rows of column j.
  std::vector<double> w(static_cast<std::size_t>(nj), 0.0);
  kp = ptop;
  for (i64 t = 0; t < nj; ++t) {
    const i64 row = fac.IX(1, jtop - t);
    while (kp >= pdiag && fac.IX(1, kp) < row) --kp;
    if (kp >= pdiag && fac.IX(1, kp) == row) w[static_cast<std::size_t>(t)] = fac.X(kp);
  }
  const double rj = fac.X(jtop);
  rj_out = rj;
  x(1) -= rj * rj / dj + rp * rp / dp;
  std::vector<std::int64_t> miss_t, miss_a, miss_b;
  i64 nmiss = 0;
  share_out(el, nj - 2, pivot_streams(el, nj), [&](i64 t1) {
    const i64 t = t1 + 1;
    const i64 trow = fac.IX(1, jtop - t);
    const double vt = fac.X(jtop - t);
    const double wt = w[static_cast<std::size_t>(t)];
    if (trow <= el.neqd) {
      const i64 base = trow * (trow - 1) / 2;
      for (i64 s = 0; s <= t; ++s) {
        const i64 srow = fac.IX(1, jtop - s);
        x(base + srow) -= vt * fac.X(jtop - s) / dj + wt * w[static_cast<std::size_t>(s)] / dp;
      }
      return;
    }
    i64 q = (*el.colstart)(trow - 1);
    const i64 qend = (*el.colstart)(trow) - 1;
    for (i64 s = 0; s <= t; ++s) {
      const i64 srow = fac.IX(1, jtop - s);
      while (q <= qend && pat.IX(1, q) < srow) ++q;
      if (q <= qend && pat.IX(1, q) == srow) {
        pat.X(q) -= vt * fac.X(jtop - s) / dj + wt * w[static_cast<std::size_t>(s)] / dp;
      } else {
#pragma omp critical(g5vxilall_miss)
        {
          ++nmiss;
          miss_t.push_back(trow);
          miss_a.push_back(q <= qend ? pat.IX(1, q) : 0);
          miss_b.push_back(srow);
        }
      }
    }
  });
  for (i64 k = 0; k < nmiss; ++k)
    eht_add(errh, Eht_add_args{.message = "XILA error 837 [ " + to_string_integer_i8b(j) + " " +
                                          to_string_integer_i8b(miss_t[static_cast<std::size_t>(k)]) + " " +
                                          to_string_integer_i8b(miss_a[static_cast<std::size_t>(k)]) + " " +
                                          to_string_integer_i8b(miss_b[static_cast<std::size_t>(k)]) + "]",
                               .etype = etype_internal, .routine = "G5VXILALL"});
  return dj;
}

}  // namespace tarvex::absorb
