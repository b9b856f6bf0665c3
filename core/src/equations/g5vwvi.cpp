// Moves the selected inverse from the factor into assembly order: counts the
// elements of every assembly row, places the rows by their counts
// (recalculate_lakeym), then writes each row with its columns descending
// from the diagonal. Elements of singular equations are written as 0 so the
// pattern stays the factor's.
#include "equations/g5vwvi.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace tarvex {

namespace {

using i64 = std::int64_t;

struct Element {
  i64 column = 0;
  double value = 0.0;
};

}  // namespace

void recalculate_lakeym(Error_handler& errh, i64 f, i64 l, Array1<i64>& S, const Sparse_mtx_llist& matrix) {
  Frame frame(errh, "RECALCULATE_LAKEYM");
  if (f == l) return;
  if (matrix.kind != sm_compressed_reverse) {
    eht_add(errh, Eht_add_args{.message = "SMTX_A is of an unexpected type", .etype = etype_internal});
    return;
  }
  std::vector<i64> counts(static_cast<std::size_t>(l - f + 1), 0);
  for (i64 i = f + 1; i <= l; ++i) counts[static_cast<std::size_t>(i - f)] = S(i);
  S(l) = matrix.LX;
  for (i64 i = l - 1; i >= f; --i) S(i) = S(i + 1) - counts[static_cast<std::size_t>(i + 1 - f)];
}

void g5vwvi(Error_handler& errh, const G5vwvi_args& a) {
  Frame frame(errh, "G5VWVI");
  const Sparse_mtx_llist& f = *a.factor;
  const Array2<i64>& eo = *a.eqorder;
  const Array1<i64>& ct = *a.coltop;
  Sparse_mtx_llist& out = *a.cinv;
  Array1<i64>& last = *a.last;
  const i64 neq = a.NEQ, neqd = a.NEQD;
  if (!last.try_allocate(0, neq, 0)) {
    eht_add_alloc_fail(errh, neq + 1);
    return;
  }
  // Every stored element of the factor's sparse columns, in turn: its row
  // and column in assembly order (row >= column) and its value.
  const auto each_element = [&](auto&& use) {
    for (i64 k = neqd + 1; k <= neq; ++k) {
      const i64 lo = ct(k - 1) + 1, hi = ct(k);
      if (hi < lo || f.IX(1, lo) != k) continue;
      const i64 ek = eo(2, k);
      const bool sk = eo(1, ek) < 0;
      for (i64 q = lo; q <= hi; ++q) {
        const i64 r = f.IX(1, q);
        if (r <= 1) continue;
        const i64 er = eo(2, r);
        if (!use(std::max(ek, er), std::min(ek, er), (sk || eo(1, er) < 0) ? 0.0 : f.X(q))) return false;
      }
    }
    return true;
  };
  // Counted by row first, then placed by row (rows ascending) and sorted
  // inside each row so that the columns fall as the position rises.
  i64 total = 0;
  const bool in_range = each_element([&](i64 row, i64, double) {
    if (row <= neqd || row > neq) {
      eht_add(errh, Eht_add_args{.message = "unexpected equation order in the factor", .etype = etype_internal,
                                 .iv = row});
      return false;
    }
    last(row) += 1;
    ++total;
    return true;
  });
  if (!in_range) return;
  std::vector<Element> el;
  std::vector<i64> next;
  try {
    el.resize(static_cast<std::size_t>(total));
    next.resize(static_cast<std::size_t>(neq + 2), 0);
  } catch (const std::bad_alloc&) {
    eht_add_alloc_fail(errh, total);
    return;
  }
  for (i64 i = neqd + 1; i <= neq; ++i)
    next[static_cast<std::size_t>(i + 1)] = next[static_cast<std::size_t>(i)] + last(i);
  each_element([&](i64 row, i64 column, double value) {
    el[static_cast<std::size_t>(next[static_cast<std::size_t>(row)]++)] =
        Element{.column = column, .value = value};
    return true;
  });
  for (i64 i = neqd + 1, first = 0; i <= neq; ++i) {
    const i64 end = first + last(i);
    std::sort(el.begin() + first, el.begin() + end,
              [](const Element& x, const Element& y) { return x.column > y.column; });
    first = end;
  }
  spmt_empty(out);
  spmt_reserve(errh, out, std::max(total, a.capacity),
               Spmt_reserve_args{.add = false, .kind = sm_compressed_reverse, .exact = true});
  if (errh.terminate) return;
  for (i64 p = 1; p <= total; ++p) {
    const Element& e = el[static_cast<std::size_t>(p - 1)];
    out.IX(1, p) = e.column;
    out.IX(2, p) = 0;
    out.X(p) = e.value;
  }
  out.LX = total;
  recalculate_lakeym(errh, neqd, neq, last, out);
}

}  // namespace tarvex
