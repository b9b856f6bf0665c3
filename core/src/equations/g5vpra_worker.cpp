// Several predictions: the rows are first compacted, from the last position
// down, into consecutive blocks of the list (key 0 ending each), after their
// keys have been merged into the rows that their elimination will update, so
// that the numeric pass only adds into keys that exist (g5vprv21) and can
// update the rows of a long column on threads: every entry of a column
// targets a different row, so each row is written by one thread and the
// results do not depend on the thread count.
#include <atomic>
#include <cmath>
#include <limits>

#include "equations/g5vpra_internal.hpp"

namespace tarvex::pra {

namespace {

// Inserts the keys of linked row `src` into linked row `dst` (value 0 where
// a key is new); the scan of dst only moves forward.
void merge_keys(State& s, i64 src, i64 dst) {
  i64 p = dst;
  for (i64 q = src; q != 0; q = s.L(q).next) {
    const i64 key = s.L(q).key;
    if (s.L(p).key == 0) {
      s.L(p) = Linklist{.key = key, .next = 0, .value = 0.0};
      continue;
    }
    while (key > s.L(p).key && s.L(p).next != 0) p = s.L(p).next;
    if (key == s.L(p).key) continue;
    const i64 h = take_element(s);
    if (s.errh.terminate) return;
    if (key > s.L(p).key) {
      s.L(h) = Linklist{.key = key, .next = 0, .value = 0.0};
      s.L(p).next = h;
      p = h;
    } else {
      s.L(h) = s.L(p);
      s.L(p) = Linklist{.key = key, .next = h, .value = 0.0};
    }
  }
}

// The rows that eliminating position k adds into receive its keys. A sparse
// column passes them to its parent (the largest row below k), whose own
// elimination passes them on, so every row of the column gets them; a row
// whose column holds nothing (an equation the pair route left unwritten)
// passes nothing on, so the next row is taken as well. Once the chain reaches the
// dense rows, each of them in the column gets the keys, and a dense position
// gives them to every dense row it updates.
void symbolic_fill(State& s, i64 k) {
  const G5vpra_args& a = s.a;
  if (s.L(k).key == 0) return;
  const i64 neqd = a.NEQD;
  if (k <= neqd) {
    if ((*a.dpiv)(k) == 0.0) return;
    const Array1<double>& x = *a.xsmd;
    const i64 bk = packed_lower(k, 1) - 1;
    for (i64 r = k - 1; r >= 2; --r) {
      if (x(bk + r) == 0.0) continue;
      merge_keys(s, k, r);
      if (s.errh.terminate) return;
    }
    return;
  }
  const Sparse_mtx_llist& f = *a.factor;
  const Array1<i64>& ct = *a.coltop;
  const i64 diag = ct(k - 1) + 1, top = ct(k);
  for (i64 q = diag + 1; q <= top; ++q) {
    const i64 r = f.IX(1, q);
    if (r < 2 || r >= k) continue;
    merge_keys(s, k, r);
    if (s.errh.terminate) return;
    if (r > neqd && ct(r) > ct(r - 1)) return;
  }
}

// Copies linked row k into a block at the end of the list and frees its
// elements; an empty row points at the shared empty block.
bool compact_row(State& s, i64 k, Array1<i64>& starts, i64 empty) {
  if (s.L(k).key == 0) {
    starts(k) = empty;
    return true;
  }
  i64 m = 0;
  for (i64 q = k; q != 0; q = s.L(q).next) ++m;
  const i64 need = s.used + m + 1;
  if (need > s.L.size()) {
    tylinklist::grow_linklist(s.errh, s.L, need, s.used);
    if (s.errh.terminate) return false;
  }
  starts(k) = s.used + 1;
  i64 at = s.used;
  for (i64 q = k; q != 0; q = s.L(q).next) s.L(++at) = Linklist{.key = s.L(q).key, .next = 0, .value = s.L(q).value};
  s.L(++at) = Linklist{};
  s.used = at;
  release_row(s, k);
  return true;
}

// Whether a singular position's coefficients decide estimability: not for a
// sparse equation absent from the data (its column holds one entry, no
// diagonal), unless it belongs to the given term. A dense position, whose
// rows are always all there, and a sparse column the pair route left empty
// are tested, as every singular position is with one prediction.
bool tested(const State& s, i64 k) {
  const G5vpra_args& a = s.a;
  if (k <= a.NEQD) return true;
  const i64 entries = (*a.coltop)(k) - (*a.coltop)(k - 1);
  if (entries != 1) return true;
  if (a.term <= 0 || !a.eq_terms) return false;
  const i64 e = (*a.eqorder)(2, k);
  return e >= a.eq_terms->lbound() && e <= a.eq_terms->ubound() && (*a.eq_terms)(e) == a.term;
}

void report_code(State& s, i64 code) {
  eht_add(s.errh, Eht_add_args{.message = code == prediction_row_ended ? "predict absorb error - row is empty"
                                                                        : "predict absorb error - insert before",
                               .etype = etype_internal, .iv = code});
}

}  // namespace

void l_g5pvra_npvals_gt_one(State& s) {
  const G5vpra_args& a = s.a;
  const i64 neq = a.NEQ;
  Array1<i64> starts;
  if (!starts.try_allocate(1, neq, 0)) {
    eht_add_alloc_fail(s.errh, neq + 1);
    return;
  }
  const i64 empty = take_element(s);
  if (s.errh.terminate) return;
  s.L(empty) = Linklist{};
  for (i64 k = neq; k >= 2; --k) {
    symbolic_fill(s, k);
    if (s.errh.terminate || !compact_row(s, k, starts, empty)) return;
  }

  const Array1<double>& dpiv = *a.dpiv;
  const Sparse_mtx_llist& f = *a.factor;
  const Array1<i64>& ct = *a.coltop;
  const Array1<double>& x = *a.xsmd;
  Array1<double>& values = *a.values;
  for (i64 k = neq; k >= 2; --k) {
    const i64 first = starts(k);
    if (s.L(first).key == 0) continue;
    if (dpiv(k) == 0.0) {
      if (!tested(s, k)) continue;
      for (i64 q = first; s.L(q).key != 0; ++q) {
        if (std::fabs(s.L(q).value) <= estimability_level) continue;
        const i64 j = s.L(q).key;
        if (j < 1 || j > a.npvals) return bad_key(s, k, j);
        not_estimable(s, j);
      }
      continue;
    }
    s.n = 0;
    for (i64 q = first; s.L(q).key != 0; ++q) {
      const i64 j = s.L(q).key;
      if (j < 1 || j > a.npvals || s.n >= s.c.size()) return bad_key(s, k, j);
      const double y = s.L(q).value * dpiv(k);
      if (std::fabs(y) < collect_floor) continue;
      ++s.n;
      s.e(s.n) = j;
      s.c(s.n) = y;
    }
    if (s.n == 0) continue;
    // The block's keys ascend: each prediction's group start is found by a
    // binary search.
    i64 last = first;
    while (s.L(last + 1).key != 0) ++last;
    for (i64 t = 1; t <= s.n; ++t) {
      const i64 lo = std::abs(s.pairs(2, s.e(t)));
      i64 from = first, to = last + 1;
      while (from < to) {
        const i64 mid = from + (to - from) / 2;
        if (s.L(mid).key < lo) from = mid + 1;
        else to = mid;
      }
      if (from <= last) add_covariances(s, s.e(t), s.c(t), from, [](i64 q) { return q + 1; });
    }
    const Prediction_row_input in{.c = s.c, .e = s.e, .n = s.n};
    if (k <= a.NEQD) {
      const i64 bk = packed_lower(k, 1) - 1;
      for (i64 t = 1; t <= s.n; ++t) values(s.e(t)) += s.c(t) * x(bk + 1);
      for (i64 r = 2; r < k; ++r) {
        if (x(bk + r) == 0.0) continue;
        const i64 code = g5vprv21(s.L, starts, r, -x(bk + r), in);
        if (code != prediction_row_found) return report_code(s, code);
      }
      continue;
    }
    const i64 top = ct(k), diag = ct(k - 1) + 1;
    if (top < diag || f.IX(1, top) == 0) continue;
    if (f.IX(1, top) == 1)
      for (i64 t = 1; t <= s.n; ++t) values(s.e(t)) += s.c(t) * f.X(top);
    const i64 lo = diag + 1, hi = top;
    if (a.threads <= 1 || top - diag + 1 <= threaded_column) {
      for (i64 q = lo; q <= hi; ++q) {
        const i64 r = f.IX(1, q);
        const double v = f.X(q);
        if (r < 2 || r >= k || v == 0.0) continue;
        const i64 code = g5vprv21(s.L, starts, r, -v, in);
        if (code != prediction_row_found) return report_code(s, code);
      }
      continue;
    }
    i64 result = std::numeric_limits<i64>::min();
    Array1<Linklist>& list = s.L;
#pragma omp parallel num_threads(a.threads)
    {
      i64 mine = std::numeric_limits<i64>::min();
#pragma omp for schedule(static)
      for (i64 q = lo; q <= hi; ++q) {
        if (mine > 0) continue;
        const i64 r = f.IX(1, q);
        const double v = f.X(q);
        if (r < 2 || r >= k || v == 0.0) continue;
        mine = std::max(mine, g5vprv21(list, starts, r, -v, in));
      }
      std::atomic_ref<i64> shared(result);
      i64 seen = shared.load();
      while (mine > seen && !shared.compare_exchange_weak(seen, mine)) {
      }
    }
    if (result > prediction_row_found) return report_code(s, result);
  }
}

}  // namespace tarvex::pra
