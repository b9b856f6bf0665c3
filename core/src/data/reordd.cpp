// Sorting label sets and ranking keys with the shared index sorts.
#include "reordd.hpp"

#include <algorithm>

#include "numerics/sorting.hpp"

namespace tarvex {

// Turns label sets and integer keys into sort orders and ranks. reordd first sizes its work from
// the label tables, then sorts the requesting sets one after another, appending each set's order
// and inverse to one shared table and recording its offset. The tables' row 3 is thus both request
// and result: negative means leave unsorted, and the offset written back is 0 or more. keynkey
// does the ranking for a plain key vector, inverting the sort order in place.
void reordd(Error_handler& errh, Array2<std::int64_t>& sorted, Level_label_tables& t) {
  Frame frame(errh, "REORDD");
  auto& key = t.fllkey;
  std::int64_t largest = 0;
  std::int64_t total = 0;
  bool any = false;
  for (std::int64_t m = 1; m <= t.l; ++m) {
    total += std::max<std::int64_t>(key(2, m), 0);
    if (key(3, m) >= 0) {
      any = true;
      largest = std::max(largest, key(2, m));
    }
  }
  if (!any || largest <= 0) {
    sorted.allocate(1, 2, 1, 0);
    return;
  }
  // One index array, as long as the largest requesting set, serves the sorts in turn.
  Array1<std::int64_t> index;
  if (!array_size_acceptable<std::int64_t>(largest) || !index.try_allocate(1, largest, 0)) {
    eht_add(errh, {.ecode = -999, .iv = largest});
    return;
  }
  if (!array_size_acceptable<std::int64_t>(2 * total) || !sorted.try_allocate(1, 2, 1, total, 0)) {
    eht_add(errh, {.ecode = -999, .iv = 2 * total});
    return;
  }
  std::int64_t filled = 0;
  for (std::int64_t m = 1; m <= t.l; ++m) {
    if (key(3, m) < 0) continue;
    const std::int64_t n = key(2, m);
    key(3, m) = filled;
    if (n <= 0) continue;
    if (key(5, m) == label_kind_integer) {
      Array1<std::int64_t> values(1, n, 0);
      const bool have = m <= t.level_values.ubound() && t.level_values(m).values.allocated();
      for (std::int64_t k = 1; k <= n; ++k)
        values(k) = (have && k <= t.level_values(m).values.ubound()) ? t.level_values(m).values(k) : 0;
      sortix(n, values, index);
    } else {
      // The set's labels copied into one block for the text sort.
      Array1<std::string> labels(1, n);
      for (std::int64_t k = 1; k <= n; ++k) {
        const std::int64_t at = key(1, m) + k;
        labels(k) = (at >= 1 && at <= t.fctrll.ubound()) ? t.fctrll(at) : std::string();
      }
      sortax(n, labels, index);
    }
    // Labels C, A, B give index 2, 3, 1, so row 1 holds 2, 3, 1 and row 2 the ranks 3, 1, 2.
    for (std::int64_t k = 1; k <= n; ++k) {
      sorted(1, filled + k) = index(k);
      sorted(2, filled + index(k)) = k;
    }
    filled += n;
  }
  t.sort_requested = filled;
}

void keynkey(const Array1<std::int64_t>& keys, Array1<std::int64_t>& ranks, std::int64_t n) {
  if (n < 1) return;
  ranks(1) = 1;
  if (n < 2) return;
  std::int64_t i = 2;
  // Equal neighbours count as ordered, so tied keys get consecutive ranks, not a shared one.
  for (; i <= n && keys(i) >= keys(i - 1); ++i) ranks(i) = i;
  if (i > n) return;
  sortix(n, keys, ranks);
  // Invert the permutation in place, following its cycles; negative marks unvisited.
  for (std::int64_t k = 1; k <= n; ++k) ranks(k) = -ranks(k);
  // Keys 30, 10, 20 sort to 2, 3, 1. The cycle from 1 sets ranks(2) = 1, ranks(3) = 2 and finally
  // ranks(1) = 3, giving 3, 1, 2.
  for (std::int64_t start = 1; start <= n; ++start) {
    if (ranks(start) > 0) continue;
    std::int64_t k = start;
    std::int64_t next = -ranks(k);
    while (next != start) {
      const std::int64_t after = -ranks(next);
      ranks(next) = k;
      k = next;
      next = after;
    }
    ranks(start) = k;
  }
}

}  // namespace tarvex
