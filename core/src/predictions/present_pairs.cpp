// Present-table pair lists (see the header).
#include "predictions/present_pairs.hpp"

#include <string>

#include "alloc_failure.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// An unallocated array, or one with fewer than two rows, has capacity 0, so the bounds tests built
// on this turn it away before an element is read.
i64 capacity(const Array2<i64>& pairs) { return pairs.allocated() && pairs.rows() >= 2 ? pairs.ubound2() : 0; }

bool dense(const Array2<i64>& pairs) { return capacity(pairs) >= 1 && pairs(2, 1) == dense_pairs_marker; }

// The count of combination c (1-based) in a margin of `length` pairs.
i64 margin_count(const Array2<i64>& margin, i64 length, i64 c) {
  // A sparse margin is searched by key, while a dense one is read directly at column c, hence the
  // extra bounds tests there.
  if (!dense(margin)) return prnumber(margin, length, c);
  return c >= 1 && c <= length && c <= capacity(margin) ? margin(1, c) : 0;
}

}  // namespace

bool g5vprds(Array2<i64>& pairs, i64& n, i64 a, i64 c, i64 q, i64& f) {
  const i64 cap = capacity(pairs);
  if (n == q) {
    if (a < 1 || a > cap) return false;
    pairs(1, a) += c;
    return true;
  }
  if (n < 0 || n > cap) return false;
  if (n == 0 || pairs(1, n) < a) {
    // The append fills slot n + 1 and clears the one after it, so both must exist.
    if (n + 2 > cap) return false;
    ++n;
    pairs(1, n) = a;
    pairs(2, n) = c;
    pairs(1, n + 1) = 0;
    pairs(2, n + 1) = 0;
    return true;
  }
  if (pairs(1, n) == a) {
    pairs(2, n) += c;
    return true;
  }
  // a lies before the last key: find the first slot whose key exceeds it.
  i64 lo = 1;
  if (a > pairs(1, 1)) {
    i64 hi = n;
    // Bisection narrows the range while the key at lo stays below a and the key at hi above it;
    // the scan below finishes the last few slots. Free slots hold key 0 and cannot be compared, so
    // mid steps past them.
    while (hi - lo > 5) {
      i64 mid = (lo + hi) / 2;
      while (mid < hi && pairs(1, mid) == 0) ++mid;  // a free slot: the next used one
      if (pairs(1, mid) == a) {
        pairs(2, mid) += c;
        return true;
      }
      (pairs(1, mid) < a ? lo : hi) = mid;
    }
    for (; lo <= n; ++lo) {
      if (pairs(1, lo) == 0) continue;
      if (pairs(1, lo) == a) {
        pairs(2, lo) += c;
        return true;
      }
      if (pairs(1, lo) > a) break;
    }
  } else if (a == pairs(1, 1)) {
    pairs(2, 1) += c;
    return true;
  }
  // Insert before slot lo.
  if (f > 0 && lo > 1 && pairs(1, lo - 1) == 0) {
    // The used key before this gap is below a and the one at lo above it, so order holds without
    // moving a pair.
    pairs(1, lo - 1) = a;
    pairs(2, lo - 1) = c;
    --f;
    return true;
  }
  // With f at 0 there is no gap to look for, and s starts past n to go straight to the spreading
  // step.
  i64 s = f == 0 ? n + 1 : lo;
  while (s <= n && pairs(1, s) > 0) ++s;
  if (s <= n) {
    // Copying from the gap downwards saves each pair before it is overwritten. Keys 10, 20, 30, 0,
    // 40 with a = 15 give lo = 2, s = 4 and then 10, 15, 20, 30, 40.
    for (i64 j = s; j > lo; --j) {
      pairs(1, j) = pairs(1, j - 1);
      pairs(2, j) = pairs(2, j - 1);
    }
    pairs(1, lo) = a;
    pairs(2, lo) = c;
    --f;
    return true;
  }
  // Spread the tail lo..n so that each of its pairs is followed by a free
  // slot; a takes slot lo.
  const i64 tail = n - lo + 1;
  if (n + tail + 1 > cap) return false;
  // Targets lie above their sources, so the last pair must move first. Keys 10, 20, 30 with a = 15
  // have lo = 2 and tail = 2: 30 goes to slot 5, 20 to slot 3, slot 4 is cleared, leaving n = 5
  // and f = 1.
  for (i64 i = tail - 1; i >= 0; --i) {
    const i64 from = lo + i, to = lo + 1 + 2 * i;
    pairs(1, to) = pairs(1, from);
    pairs(2, to) = pairs(2, from);
    if (i < tail - 1) {
      pairs(1, to + 1) = 0;
      pairs(2, to + 1) = 0;
    }
  }
  pairs(1, lo) = a;
  pairs(2, lo) = c;
  n += tail;
  f += tail - 1;
  return true;
}

void g5vprdt(Error_handler& errh, Array2<i64>& pairs, i64& n, i64 f) {
  const i64 last = std::min(n, capacity(pairs));
  i64 to = 2;
  while (to <= last && pairs(1, to) > 0) ++to;
  i64 from = to;
  for (; from <= last; ++from) {
    if (pairs(1, from) <= 0) continue;
    pairs(1, to) = pairs(1, from);
    pairs(2, to) = pairs(2, from);
    ++to;
  }
  const i64 kept = to - 1;
  if (kept + f == n) {
    // Clears the vacated slots, which still hold old copies of moved pairs.
    for (i64 j = kept + 1; j <= last; ++j) pairs(1, j) = pairs(2, j) = 0;
    n = kept;
    return;
  }
  eht_add(errh, {.message = "unexpected values: " + std::to_string(n) + " " + std::to_string(f) + " " +
                            std::to_string(kept + 1) + " " + std::to_string(from - 1),
                 .etype = etype_internal, .routine = "G5VPRDT"});
}

// Bisects to at most three slots, then compares each. The list must be ascending without free
// slots, since a key of 0 would mislead both the range test and the halving.
std::int64_t prnumber(const Array2<i64>& pairs, i64 n, i64 a) {
  n = std::min(n, capacity(pairs));
  if (n < 1 || a < pairs(1, 1) || a > pairs(1, n)) return 0;
  i64 lo = 1, hi = n;
  while (hi - lo > 2) {
    const i64 mid = (lo + hi) / 2;
    if (pairs(1, mid) < a) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  for (i64 j = lo; j <= hi; ++j)
    if (pairs(1, j) == a) return pairs(2, j);
  return 0;
}

double getprwt(const Array2<i64>& margin1, i64 length1, i64 index1, const Array2<i64>& margin2, i64 length2,
               i64 index2) {
  i64 second = 1;
  if (length2 != 1) {
    second = margin_count(margin2, length2, index2 + 1);
    if (second <= 0) return 0.0;
  }
  const i64 first = margin_count(margin1, length1, index1 + 1);
  if (first <= 0) return 0.0;
  // Counts of 4 and 5 give 0.05; dividing twice avoids an integer product that could overflow.
  return 1.0 / static_cast<double>(first) / static_cast<double>(second);
}

// Peels mixed-radix digits off key - 1 from the last factor; a factor in neither list still uses
// up its digit. Levels 2, 3, 4 with codes -1, -101, -2 and key 18 give digits 1, 1, 1, so index1 =
// 1 + 1 * 4 = 5 and index2 = 1.
void g5vprdp(const std::vector<Present_record>& records, i64 key, i64& index1, i64& index2) {
  index1 = index2 = 0;
  i64 rest = key - 1, stride1 = 1, stride2 = 1;
  for (auto q = records.size(); q-- > 0;) {
    const Present_record& p = records[q];
    const i64 levels = p.levels >= 1 ? p.levels : 1;
    const i64 digit = rest % levels;
    rest /= levels;
    if (p.code <= -1 && p.code >= -100) {
      index1 += digit * stride1;
      stride1 *= levels;
    } else if (p.code < -100) {
      index2 += digit * stride2;
      stride2 *= levels;
    }
  }
}

void g5vprdtr(Error_handler& errh, const std::vector<i64>& p, const std::vector<i64>& sizes, std::vector<double>& table) {
  Frame frame(errh, "G5VPRDTR");
  const auto m = p.size();
  if (m <= 1 || sizes.size() != m) return;
  // The place value of each factor in the new layout (factor m fastest).
  std::vector<i64> place(m, 1);
  for (std::size_t j = m - 1; j-- > 0;) place[j] = place[j + 1] * sizes[j + 1];
  std::vector<double> copy;
  // Cells are scattered to new positions, so the source must be a separate copy.
  if (!eht_try_alloc(errh, static_cast<i64>(table.size()), [&] { copy = table; })) return;
  for (std::size_t old = 0; old < copy.size(); ++old) {
    i64 rest = static_cast<i64>(old), now = 0;
    for (std::size_t j = m; j-- > 0;) {
      const auto factor = static_cast<std::size_t>(p[j] - 1);
      // An entry of 0 in p wraps to a huge unsigned value, so this one test covers both ends. It
      // fails during the first cell, before the table is changed.
      if (factor >= m) return;
      const i64 radix = sizes[factor];
      // With p = (2, 1) and sizes = (2, 3), place is (3, 1), and old cell 1 moves to cell 3.
      now += (rest % radix) * place[factor];
      rest /= radix;
    }
    if (now >= 0 && static_cast<std::size_t>(now) < table.size()) table[static_cast<std::size_t>(now)] = copy[old];
  }
}

}  // namespace tarvex
