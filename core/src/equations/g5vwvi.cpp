// Moves the selected inverse from the factor into assembly order: counts the
// elements of every assembly row, places the rows by their counts
// (recalculate_lakeym), then writes each row with its columns descending
// from the diagonal. Elements of singular equations are written as 0 so the
// pattern stays the factor's.
#include "equations/g5vwvi.hpp"

#include <algorithm>
#include <vector>

namespace tarvex {

namespace {

using i64 = std::int64_t;

struct Element {
  i64 row = 0, column = 0;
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
  // The elements are bucketed by assembly row (a counting pass, then a
  // placing pass) and each row's few elements sorted by falling column: the
  // same order as one sort of all elements by (row, falling column), in time
  // linear in the factor's entries but for the short per-row sorts.
  auto for_each_element = [&](auto&& take) {
    for (i64 k = neqd + 1; k <= neq; ++k) {
      const i64 lo = ct(k - 1) + 1, hi = ct(k);
      if (hi < lo || f.IX(1, lo) != k) continue;
      const i64 ek = eo(2, k);
      const bool sk = eo(1, ek) < 0;
      for (i64 q = lo; q <= hi; ++q) {
        const i64 r = f.IX(1, q);
        if (r <= 1) continue;
        const i64 er = eo(2, r);
        const double v = (sk || eo(1, er) < 0) ? 0.0 : f.X(q);
        take(Element{.row = std::max(ek, er), .column = std::min(ek, er), .value = v});
      }
    }
  };
  bool bad_row = false;
  for_each_element([&](const Element& e) {
    if (bad_row) return;
    if (e.row <= neqd || e.row > neq) {
      eht_add(errh, Eht_add_args{.message = "unexpected equation order in the factor", .etype = etype_internal,
                                 .iv = e.row});
      bad_row = true;
      return;
    }
    last(e.row) += 1;
  });
  if (bad_row) return;
  // Rows ascending; inside a row the columns fall as the position rises.
  std::vector<i64> start(static_cast<std::size_t>(neq + 2), 0);
  for (i64 r = 1; r <= neq; ++r) start[static_cast<std::size_t>(r + 1)] = start[static_cast<std::size_t>(r)] + last(r);
  std::vector<Element> el(static_cast<std::size_t>(start[static_cast<std::size_t>(neq + 1)]));
  {
    std::vector<i64> fill(start.begin(), start.end());
    for_each_element([&](const Element& e) { el[static_cast<std::size_t>(fill[static_cast<std::size_t>(e.row)]++)] = e; });
  }
  for (i64 r = neqd + 1; r <= neq; ++r) {
    const auto first = el.begin() + start[static_cast<std::size_t>(r)];
    const auto end = el.begin() + start[static_cast<std::size_t>(r + 1)];
    std::sort(first, end, [](const Element& x, const Element& y) { return x.column > y.column; });
  }
  const i64 total = static_cast<i64>(el.size());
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
