// Ranks of the fixed-term blocks at each term boundary of the dense
// elimination, and the hook's starting position.
#include "equations/g5vkam2.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "numerics/packed_storage.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
}

// Called when the elimination has reached position r, the last equation of term t. It first counts
// the pivots of block t + 1, just eliminated, then steps r and t down one block and ranks the
// blocks before the old t. With sizes 2 and 3 and a start of r = 6, t = 2, the calls leave r at 3,
// 1 and 0.
void g5vkam2(Error_handler& errh, const G5vkam2_args& a) {
  Frame frame(errh, "G5VKAM2");
  Array2<i64>& table = *a.numdf;
  const Array1<i64>& n = *a.sizes;
  const Array1<double>& crit = *a.criteria;
  const Array1<double>& C = *a.xsmd;
  i64& r = *a.row;
  i64& t = *a.term;
  const i64 m = table(2, 1);
  assert(m >= 1 && t <= m && table.columns() >= m);
  if (t < m) {
    i64 count = 0;
    for (i64 p = r + 1; p <= r + n(t + 1); ++p)
      if (crit(p) != 0.0) ++count;
    table(t + 1, t + 1) = count;
  }
  if (r == 1) {
    r = 0;
    return;
  }
  const i64 t_old = t;
  t -= 1;
  r -= n(t_old);
  if (t <= 0) return;
  i64 order = 0;
  for (i64 i = 1; i <= t; ++i) order = std::max(order, n(i));
  Array1<double> w;
  // One workspace serves every block, so it takes the largest order. On failure r and t have
  // already moved to the next boundary.
  if (!w.try_allocate(1, std::max<i64>(packed_size(order), 1), 0.0)) {
    eht_add_alloc_fail(errh, order);
    return;
  }
  // s is the equation just before the block; it starts at 1 because equation 1 belongs to no term.
  i64 s = 1;
  for (i64 i = 1; i <= t; ++i) {
    const i64 ni = n(i);
    if (ni <= 0) {
      table(i, t_old) = 0;
      continue;
    }
    assert(s + ni <= a.NEQD);
    for (i64 k = 1; k <= ni; ++k)
      for (i64 l = 1; l <= k; ++l) w(packed_lower(k, l)) = C(packed_lower(s + k, s + l));
    i64 rank = 0;
    for (i64 k = ni; k >= 2; --k) {
      const double d = w(packed_lower(k, k));
      // The negated test also skips a NaN pivot, and an exact zero even when the criterion is 0,
      // so the division below never sees d = 0.
      if (!(std::abs(d) > crit(s + k))) continue;
      ++rank;
      // Symmetric update of the rows before k. For the block 1, 2, 4 (packed), pivot 4 leaves 1 -
      // 2 * 2 / 4 = 0 in w(1), giving rank 1.
      for (i64 j = 1; j < k; ++j) {
        const double wkj = w(packed_lower(k, j));
        if (wkj == 0.0) continue;
        for (i64 l = 1; l <= j; ++l) w(packed_lower(j, l)) -= wkj * w(packed_lower(k, l)) / d;
      }
    }
    if (std::abs(w(1)) > crit(s + 1)) ++rank;
    table(i, t_old) = rank;
    s += ni;
  }
}

bool g5vkam2_hook_start(Error_handler& errh, Array2<i64>& numdf, const Array1<i64>& sizes, i64 nterm, i64 NEQ,
                        i64 NEQD, i64& row, i64& term) {
  i64 total = 0;
  for (i64 t = 1; t <= nterm; ++t) total += sizes(t);
  if (total != NEQ - 1) {
    eht_add(errh, Eht_add_args{.message = "term sizes do not cover the equations", .etype = etype_internal});
    row = 0;
    return false;
  }
  i64 k = NEQ, t = nterm;
  // With sizes 2, 3, 4, NEQ = 10 and NEQD = 7, one step gives k = 6 and t = 2.
  while (k > NEQD && t >= 1) {
    k -= sizes(t);
    t -= 1;
  }
  if (t >= 1 && sizes(t) == 0) t -= 1;
  row = k;
  term = t;
  if (t < 1 || k < 1) {
    row = 0;
    return false;
  }
  Array2<i64> table;
  // At least two rows, so that element (2, 1) exists even for a single term.
  if (!table.try_allocate(1, std::max<i64>(t, 2), 1, t, 0)) {
    eht_add_alloc_fail(errh, std::max<i64>(t, 2) * t);
    row = 0;
    return false;
  }
  for (i64 j = 1; j <= std::min(t, numdf.columns()); ++j)
    for (i64 i = 1; i <= std::min(table.rows(), numdf.rows()); ++i) table(i, j) = numdf(i, j);
  // Set after the copy, which would otherwise put the old value back.
  table(2, 1) = t;
  numdf = std::move(table);
  return true;
}

}  // namespace tarvex
