// The inner steps of the elimination ordering: position swaps, the working
// pattern's row edits, the elimination step g5veab with its fill merge g5vell
// and mass-elimination list, the drop into the front block, the moves to the
// top (placed) and bottom (front block) ends, and the candidate choice
// l_nextbest. They run on the ordering's State and report through its
// handler (internal errors 999).
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "equations/g5veorb_state.hpp"
#include "numeric_utilities.hpp"

namespace tarvex::eorb {

void State::swapij(i64 i, i64 j) {
  if (i == j) return;
  const i64 ei = eq(i), ej = eq(j);
  eq(i) = ej;
  eq(j) = ei;
  pos(ej) = i;
  pos(ei) = j;
}

void State::rebuild_row1(i64 from, i64 to) {
  for (i64 p = from; p <= to; ++p) pos(eq(p)) = p;
}

void State::free_row(i64 e) {
  std::vector<i64>& r = row(e);
  if (exact_rows) used -= static_cast<i64>(r.size()) - 1;
  // A short row keeps its storage (no allocation per pivot); a long one
  // gives it back.
  if (r.capacity() <= 16) r.resize(1);
  else std::vector<i64>{r.front()}.swap(r);
  index_clear(e);
  rec(e).sorted = true;
  rec(e).swept = 0;
  rec(e).paired = false;
  rec(e).clique = 0;
}

void State::sort_row(i64 e) {
  bool& sorted = rec(e).sorted;
  if (sorted) return;
  std::vector<i64>& r = row(e);
  std::sort(r.begin() + 1, r.end());
  sorted = 1;
}

namespace {

// Slot of column x in a hash set of 2^bits slots (Fibonacci hashing).
inline std::size_t home_slot(i64 x, int bits) { return fibonacci_slot(static_cast<std::uint64_t>(x), bits); }

inline int bits_of(std::size_t cap) { return std::countr_zero(cap); }

}  // namespace

void State::index_clear(i64 c) {
  Row& r = rec(c);
  Row_index(r.index.get_allocator()).swap(r.index);
  if (!row_bits.empty()) std::vector<std::uint64_t>().swap(bits(c));
  r.dense_inline[0] = r.dense_inline[1] = 0;
}

// A row's columns after its head, in a set at most half full; with a small
// dense block its columns are bits of their own (fill spreads them into
// most long rows, and a bit costs no hashing).
void State::index_build(i64 c) {
  Row& rr = rec(c);
  const std::vector<i64>& r = rr.cols;
  Row_index& ix = rr.index;
  if (bit_rows) {
    std::vector<std::uint64_t>& rb = bits(c);
    rb.assign(bit_words, 0);
    for (std::size_t k = 1; k < r.size(); ++k) {
      // Once the bits are renumbered, a column without a bit (placed, or in
      // the front block) is never looked up again.
      if (remapped && bit_of[static_cast<std::size_t>(r[k])] == no_bit) continue;
      const std::size_t x = bitpos(r[k]);
      rb[x / 64] |= std::uint64_t{1} << (x % 64);
    }
    return;
  }
  if (!hashable) {
    index_clear(c);
    return;
  }
  std::size_t cap = 64;
  while (cap < 2 * r.size()) cap *= 2;
  ix.assign(cap, 0);
  if (dense_words > 2) bits(c).assign(dense_words, 0);
  rr.dense_inline[0] = rr.dense_inline[1] = 0;
  const int bits = bits_of(cap);
  const std::size_t mask = cap - 1;
  for (std::size_t k = 1; k < r.size(); ++k) {
    if (dense_bit(c, r[k], true)) continue;
    std::size_t h = home_slot(r[k], bits);
    while (ix[h] != 0) h = (h + 1) & mask;
    ix[h] = static_cast<std::uint32_t>(r[k]);
  }
}

// Called after x was appended to c's row.
void State::index_insert(i64 c, i64 x) {
  if (bit_rows) {
    const std::size_t b = bitpos(x);
    bits(c)[b / 64] |= std::uint64_t{1} << (b % 64);
    return;
  }
  if (dense_bit(c, x, true)) return;
  Row_index& ix = rec(c).index;
  if (2 * row(c).size() > ix.size()) {
    index_build(c);
    return;
  }
  const std::size_t mask = ix.size() - 1;
  std::size_t h = home_slot(x, bits_of(ix.size()));
  while (ix[h] != 0) h = (h + 1) & mask;
  ix[h] = static_cast<std::uint32_t>(x);
}

// Linear probing: the entries after the freed slot move back when their
// home slot allows it, so no probe sequence is broken.
void State::index_erase(i64 c, i64 x) {
  if (bit_rows) {
    std::vector<std::uint64_t>& b = bits(c);
    const std::size_t at = bitpos(x);
    if (!b.empty()) b[at / 64] &= ~(std::uint64_t{1} << (at % 64));
    return;
  }
  Row_index& ix = rec(c).index;
  if (ix.empty()) return;
  if (x <= neqd && dense_words > 0) {
    dense_of(c)[static_cast<std::size_t>(x) / 64] &= ~(std::uint64_t{1} << (x % 64));
    return;
  }
  const int bits = bits_of(ix.size());
  const std::size_t mask = ix.size() - 1;
  std::size_t i = home_slot(x, bits);
  const auto key = static_cast<std::uint32_t>(x);
  while (ix[i] != key) {
    if (ix[i] == 0) return;
    i = (i + 1) & mask;
  }
  std::size_t j = i;
  while (true) {
    j = (j + 1) & mask;
    if (ix[j] == 0) break;
    const std::size_t k = home_slot(static_cast<i64>(ix[j]), bits);
    const bool movable = (j > i) ? (k <= i || k > j) : (k <= i && k > j);
    if (movable) {
      ix[i] = ix[j];
      i = j;
    }
  }
  ix[i] = 0;
}

// Whether x (a column other than the head) is in c's row, stale or not.
bool State::row_has(i64 c, i64 x) {
  if (bit_rows && indexed(c)) {
    const std::size_t b = bitpos(x);
    return ((bits(c)[b / 64] >> (b % 64)) & 1U) != 0;
  }
  const Row_index& ix = rec(c).index;
  if (!ix.empty()) {
    if (x <= neqd && dense_words > 0) return dense_bit(c, x, false);
    const std::size_t mask = ix.size() - 1;
    for (std::size_t h = home_slot(x, bits_of(ix.size()));; h = (h + 1) & mask) {
      if (ix[h] == static_cast<std::uint32_t>(x)) return true;
      if (ix[h] == 0) return false;
    }
  }
  const std::vector<i64>& r = row(c);
  return std::find(r.begin() + 1, r.end(), x) != r.end();
}

// Drops the placed columns that no reader counts any more (right after a
// merge every placed column is stale); the order of the rest is kept.
void State::sweep_stale(i64 c) {
  std::vector<i64>& r = row(c);
  const auto kept = std::remove_if(r.begin() + 1, r.end(), [&](i64 x) { return stale(c, x); });
  r.erase(kept, r.end());
  rec(c).swept = static_cast<i64>(r.size());
  if (r.size() > row_index_from) index_build(c);
  else index_clear(c);
}

// The zone's hash sets (and dense-block bits) give way to bits numbered by
// rank among the equations a list can still name. Only the zone's rows are
// merged into or looked up from here on; a long row gets its bits again at
// its next merge (g5vell builds them), a row looked up before that is
// searched (remove_column), as a row without a set always is.
void State::rows_to_bits() {
  assert(!bit_rows);
  eq_of_bit.clear();
  eq_of_bit.reserve(static_cast<std::size_t>(neqd + top - lo + 1));
  for (i64 e = 1; e <= neqd; ++e) eq_of_bit.push_back(e);
  for (i64 p = lo; p <= top; ++p) {
    const i64 c = eq(p);
    index_clear(c);
    eq_of_bit.push_back(c);
  }
  std::sort(eq_of_bit.begin() + neqd, eq_of_bit.end());
  bit_of.assign(static_cast<std::size_t>(n + 1), no_bit);
  for (std::size_t b = 0; b < eq_of_bit.size(); ++b)
    bit_of[static_cast<std::size_t>(eq_of_bit[b])] = static_cast<std::uint32_t>(b);
  std::vector<std::vector<std::uint64_t>>(eq_of_bit.size()).swap(row_bits);
  remapped = true;
  bit_rows = true;
  dense_words = 0;
  list_dense.clear();
  bit_words = eq_of_bit.size() / 64 + 1;
  list_bits.assign(bit_words, 0);
}

bool State::remove_column(i64 c, i64 e) {
  if (indexed(c) && !row_has(c, e)) return false;
  std::vector<i64>& r = row(c);
  const auto it = std::find(r.begin() + 1, r.end(), e);
  if (it == r.end()) return false;
  r.erase(it);
  index_erase(c, e);
  if (exact_rows) --used;
  return true;
}

i64 State::icountrowa(i64 e) {
  if (e <= neqd) return 0;
  i64 m2 = 0;
  for_row(e, [&](i64 x) {
    if (x > neqd) ++m2;
  });
  return cnt(e) * m2;
}

void State::kk2top(i64 e) {
  i64 p = pos(e);
  if (p <= a) {
    swapij(p, a);
    p = a;
    --a;
  }
  swapij(p, top);
  --top;
  set_placed(e);
}

// Members of e's group other than e itself, in chain order.
static std::vector<i64> members_of(State& s, i64 e) {
  std::vector<i64> out;
  if (s.grpsize(e) <= 0) return out;
  for (i64 x = std::abs(s.grplink(e)); x != e && x != 0 && static_cast<i64>(out.size()) <= s.n;
       x = std::abs(s.grplink(x)))
    out.push_back(x);
  return out;
}

void State::member_to_front(i64 x) {
  const i64 px = pos(x);
  if (px > top) return;  // already placed
  rec(x).paired = false;
  if (px >= lo && px <= a) {
    // A member still among the candidates (structured groups without the
    // grouping pass): the zone just loses it.
    swapij(px, lo);
    ++lo;
    return;
  }
  // A set-aside member: bring it to the first set-aside slot, then swap it
  // with the zone's first candidate, which takes that slot as the zone grows.
  swapij(px, a + 1);
  swapij(a + 1, lo);
  ++lo;
  ++a;
  --groupcount;
}

void State::k2bot(i64 e) {
  const std::vector<i64> mem = members_of(*this, e);
  const i64 p = pos(e);
  if (p >= lo && p <= a) swapij(p, lo);
  ++lo;
  rec(e).paired = false;
  for (i64 x : mem) {
    member_to_front(x);
    mark(x) = -1;
  }
  mark(e) = -1;
}

void State::drop(i64 position) {
  const i64 e = eq(position);
  const i64 w = grpsize(e) > 0 ? grpsize(e) + 1 : 1;
  const std::vector<i64> mem = members_of(*this, e);
  swapij(position, lo);
  rec(e).paired = false;
  // g5vedr: column e leaves the rows of the remaining candidates.
  for (i64 q = lo + 1; q <= a; ++q) {
    const i64 c = eq(q);
    if (remove_column(c, e)) cnt(c) -= w;
  }
  ++lo;
  for (i64 x : mem) member_to_front(x);
  if (grpsize(e) > 0) grpsize(e) = 0;
}

void State::place_group_members(i64 e) {
  for (i64 x : members_of(*this, e)) {
    if (pos(x) > top) {
      eht_add(*errh, Eht_add_args{.message = "infinite loop in g5veorb", .etype = etype_internal});
      return;
    }
    kk2top(x);
    --groupcount;
  }
}

void State::clear_group(i64 e) {
  for (i64 x : members_of(*this, e)) {
    grplink(x) = 0;
    grpsize(x) = 0;
  }
  grplink(e) = 0;
  grpsize(e) = 0;
}

// Column c goes into x's row ahead of x's own merge (x and c paired, c's
// merge found x missing from c's row).
void State::pair_insert(i64 x, i64 c) {
  Row& rx = rec(x);
  if (rx.cols.back() > c) rx.sorted = false;
  rx.cols.push_back(c);
  if (indexed(x)) index_insert(x, c);
  cnt(x) += 1 + std::max<i64>(grpsize(c), 0);
}

// Merges the sorted list into c's row: columns not there yet are inserted
// (each adds its group's weight to the count) and the placed columns leave
// the row. Exactly while the pool's high-water mark is read, the placed
// columns are removed here and now; afterwards only the new columns are
// appended and the stamp tells the placed ones apart, so a merge costs the
// list's length (one set look-up per column), not the row's length. When
// c is paired (roles[self], self c's index in the list), a paired column
// before c was settled by its own merge and is not looked up, nor is one of
// c's clique (nor c itself, when it has one); a paired column after c found
// missing goes into both rows.
void State::g5vell(const std::vector<i64>& list, i64 c, std::size_t self) {
  if (exact_rows) {
    sort_row(c);
    index_clear(c);
  }
  std::vector<i64>& r = row(c);
  const i64 head = rec(c).head;
  // g5veab, the one caller, sets a role for every list entry before it merges.
  assert(self < roles.size());
  const bool pairs = roles[self] == role_paired;
  const i64 clique = pairs ? list_cliques[self] : 0;
  // The first entry from k on that is not settled: the paired entries
  // before self, and self's clique from self on, are passed over by runs
  // (loose_from, clique_run_end), so a merge into a clique's row costs what
  // it looks up, not the list's length.
  auto unsettled_from = [&](std::size_t k) {
    while (k < list.size() && pairs && roles[k] == role_paired) {
      if (k < self) k = std::min(loose_from[k], self);
      else if (clique != 0 && list_cliques[k] == clique) k = clique_run_end[k];
      else break;
    }
    return k;
  };
  auto partner = [&](std::size_t k) { return pairs && k > self && roles[k] == role_paired; };
  // The head starts every row; the list is merged after it.
  std::size_t li = static_cast<std::size_t>(std::upper_bound(list.begin(), list.end(), head) - list.begin());
  // List entry k went into the row.
  auto inserted = [&](std::size_t k) { cnt(c) += bit_rows ? list_weight[k] : 1 + std::max<i64>(grpsize(list[k]), 0); };
  // Words w0 .. w1-1 of the list's bits into the row's: a column is new
  // where the list has its bit and the row has not (bits below `first`, the
  // head's and those of the columns before it, are not merged); the new ones
  // go in ascending, as the list gives them. `renumbered`: the bits are the
  // renumbered ones of rows_to_bits, else an equation's bit is its number.
  auto merge_words = [&](const std::uint64_t* from, std::uint64_t* into, std::size_t w0, std::size_t w1,
                         std::size_t first, bool renumbered) {
    for (std::size_t w = w0; w < w1; ++w) {
      std::uint64_t fresh = from[w] & ~into[w];
      const std::size_t base = w * 64;
      if (first >= base + 64) fresh = 0;
      else if (first > base) fresh &= ~((std::uint64_t{1} << (first - base)) - 1);
      if (fresh == 0) continue;
      into[w] |= fresh;
      if (!list_weighted) cnt(c) += std::popcount(fresh);
      do {
        const std::size_t b = base + static_cast<std::size_t>(std::countr_zero(fresh));
        fresh &= fresh - 1;
        const i64 x = renumbered ? eq_of_bit[b] : static_cast<i64>(b);
        r.push_back(x);
        if (list_weighted) cnt(c) += 1 + std::max<i64>(grpsize(x), 0);
      } while (fresh != 0);
    }
  };
  if (exact_rows) {
    merged.clear();
    merged.push_back(head);
    std::size_t k = 1;
    while (li < list.size() || k < r.size()) {
      if (k < r.size() && is_placed(r[k])) {
        ++k;
        --used;
      } else if (li >= list.size() || (k < r.size() && r[k] < list[li])) {
        merged.push_back(r[k++]);
      } else if (k < r.size() && r[k] == list[li]) {
        merged.push_back(r[k++]);
        ++li;
      } else {
        inserted(li);
        merged.push_back(list[li++]);
        hwm = std::max(hwm, ++used + 1);
      }
    }
    r.swap(merged);
  } else {
    // New columns: none of them is placed, so none equals a kept placed
    // column. A short row is looked up through the marker array.
    const std::size_t before = r.size();
    Row_index& ix = rec(c).index;
    if (!indexed(c) && r.size() > row_index_from) index_build(c);
    if (!indexed(c)) {
      // Nothing to look up: the row is not marked.
      li = unsettled_from(li);
      const i64 stamp = ++marker_stamp;
      if (li < list.size())
        for (std::size_t k = 1; k < r.size(); ++k) marker[static_cast<std::size_t>(r[k])] = stamp;
      for (; li < list.size(); li = unsettled_from(li + 1)) {
        const i64 x = list[li];
        if (marker[static_cast<std::size_t>(x)] == stamp) continue;
        r.push_back(x);
        inserted(li);
        if (partner(li)) pair_insert(x, c);
      }
      if (r.size() > row_index_from) index_build(c);
    } else if (bit_rows) {
      // A long list is taken word by word, a short one bit by bit.
      std::vector<std::uint64_t>& rb = bits(c);
      if (li < list.size() && bit_words <= 4 * (list.size() - li)) {
        // The first bit above the head: list[li] is the first entry above it.
        const std::size_t first = bitpos(list[li]);
        merge_words(list_bits.data(), rb.data(), first / 64, bit_words, first, remapped);
      } else {
        for (; li < list.size(); ++li) {
          const std::size_t x = bitpos(list[li]);
          std::uint64_t& word = rb[x / 64];
          const std::uint64_t bit = std::uint64_t{1} << (x % 64);
          if (word & bit) continue;
          word |= bit;
          r.push_back(list[li]);
          inserted(li);
        }
      }
    } else {
      // The list's dense-block columns go in by words of bits.
      if (dense_words > 0) {
        merge_words(list_dense.data(), dense_of(c), 0, dense_words, static_cast<std::size_t>(head) + 1, false);
        li = std::max(li, list_sparse_from);
      }
      // The entries to look up and their slots are found for the whole list
      // first, so the look-ups wait for memory side by side rather than one
      // by one.
      const std::size_t cap = ix.size(), mask = cap - 1;
      const int bits = bits_of(cap);
      slots.resize(list.size());
      todo.clear();
      for (std::size_t k = unsettled_from(li); k < list.size(); k = unsettled_from(k + 1)) {
        todo.push_back(k);
        slots[k] = home_slot(list[k], bits);
        if (list[k] > neqd) __builtin_prefetch(ix.data() + slots[k]);
      }
      for (const std::size_t k : todo) {
        const i64 x = list[k];
        bool found = false;
        // The empty slot that ended the probe, where x goes in (while the
        // set has not been rebuilt).
        std::size_t empty = cap;
        if (x <= neqd && dense_words > 0) {
          found = dense_bit(c, x, false);
        } else if (ix.size() == cap) {
          for (std::size_t h = slots[k];; h = (h + 1) & mask) {
            if (ix[h] == static_cast<std::uint32_t>(x)) {
              found = true;
              break;
            }
            if (ix[h] == 0) {
              empty = h;
              break;
            }
          }
        } else {
          found = row_has(c, x);
        }
        if (found) continue;
        r.push_back(x);
        if (empty < cap && 2 * r.size() <= cap) ix[empty] = static_cast<std::uint32_t>(x);
        else index_insert(c, x);
        inserted(k);
        if (partner(k)) pair_insert(x, c);
      }
    }
    // The list is ascending: the row stays sorted when the first new column
    // lies above the old last one.
    if (r.size() > before && r[before] < r[before - 1]) rec(c).sorted = false;
    rec(c).merged_at = ++clock;
    if (r.size() > 2 * row_index_from && static_cast<i64>(r.size()) >= 2 * rec(c).swept) sweep_stale(c);
    return;
  }
  rec(c).merged_at = ++clock;
}

void State::g5veab(i64 e, i64 w, i64 top_pos, i64 zone_end) {
  Frame frame(*errh, "G5VEAB");
  mass.clear();
  swapij(pos(e), top_pos);
  if (cnt(e) <= 1) return;
  cnt(e) -= w;
  std::vector<i64>& list = pivot_list;
  list.clear();
  for_row(e, [&](i64 c) {
    if (c == e) return;
    const i64 pc = pos(c);
    if (pc > zone_end) return;
    if (pc > neqd && pc < lo) return;
    if (pc >= lo) cnt(c) -= w;
    list.push_back(c);
  });
  if (!rec(e).sorted) std::sort(list.begin(), list.end());
  list_sparse_from = static_cast<std::size_t>(std::upper_bound(list.begin(), list.end(), neqd) - list.begin());
  if (std::adjacent_find(list.begin(), list.end(), [](i64 x, i64 y) { return x >= y; }) != list.end()) {
    eht_add(*errh, Eht_add_args{.message = "equation ordering aborted", .etype = etype_internal});
    return;
  }
  if (list.empty()) {
    free_row(e);
    return;
  }
  list_dense.assign(dense_words, 0);
  for (std::size_t k = 0; k < list.size() && list[k] <= neqd && dense_words > 0; ++k)
    list_dense[static_cast<std::size_t>(list[k]) / 64] |= std::uint64_t{1} << (list[k] % 64);
  const i64 len = static_cast<i64>(list.size());
  i64 nsparse = 0;
  for (i64 c : list) {
    if (c <= neqd) continue;
    ++nsparse;
    if (cnt(c) <= len + 9) score(c) = 0;
    // The merges below read each neighbour's row record: fetched here, side
    // by side.
    const char* rp = reinterpret_cast<const char*>(&rec(c));
    __builtin_prefetch(rp);
    __builtin_prefetch(rp + sizeof(Row) - 1);
  }
  free_row(e);
  if (list.back() <= neqd || nsparse <= 1) return;
  if (nsparse >= 4 && cnt(list.back()) > 500) {
    const i64 last = cnt(list.back());
    bool same = true;
    for (i64 c : list)
      if (c > neqd && cnt(c) != last) same = false;
    if (same) {
      for (i64 c : list)
        if (c > neqd) mark(c) = 0;
      return;
    }
  }
  const bool list_as_bits = bit_rows && !exact_rows;
  if (list_as_bits)
    for (i64 x : list) {
      const std::size_t b = bitpos(x);
      list_bits[b / 64] |= std::uint64_t{1} << (b % 64);
    }
  // Bit rows take many new columns a merge: their weights are read once.
  list_weighted = !bit_rows;
  if (bit_rows) {
    list_weight.resize(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
      list_weight[k] = 1 + std::max<i64>(grpsize(list[k]), 0);
      list_weighted = list_weighted || list_weight[k] != 1;
    }
  }
  // Who is merged into is settled before the merges: a paired merge adds to
  // the counts of the rows after it.
  roles.assign(list.size(), role_none);
  list_cliques.assign(list.size(), 0);
  const bool pairs = !exact_rows && !bit_rows;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const i64 c = list[k];
    if (c <= neqd) continue;
    if (cnt(c) > len + 4999) {
      rec(c).paired = false;
    } else if (pairs && rec(c).paired) {
      roles[k] = role_paired;
      list_cliques[k] = rec(c).clique;
    } else {
      roles[k] = role_merged;
    }
  }
  // The runs the merges pass over: from each entry, the next one not
  // paired, and for a paired entry of a clique, the end of the run of
  // paired entries of the same clique it starts.
  loose_from.resize(list.size());
  clique_run_end.resize(list.size());
  for (std::size_t k = list.size(); k-- > 0;) {
    const bool paired = roles[k] == role_paired;
    const bool run_on = k + 1 < list.size() && roles[k + 1] == role_paired && list_cliques[k + 1] == list_cliques[k];
    loose_from[k] = !paired ? k : k + 1 < list.size() ? loose_from[k + 1] : list.size();
    clique_run_end[k] = paired && run_on ? clique_run_end[k + 1] : k + 1;
  }
  for (std::size_t k = 0; k < list.size(); ++k) {
    const i64 c = list[k];
    if (c <= neqd) continue;
    mark(c) = 0;
    if (roles[k] != role_none) {
      g5vell(list, c, k);
      if (errh->terminate) break;
    }
  }
  if (pairs && !errh->terminate) {
    ++cliques;
    for (std::size_t k = 0; k < list.size(); ++k)
      if (roles[k] == role_paired) rec(list[k]).clique = cliques;
  }
  roles.clear();
  if (list_as_bits)
    for (i64 x : list) list_bits[bitpos(x) / 64] = 0;
  if (errh->terminate) return;
  i64 tol = 0;
  if (sparse_known) {
    tol = cnt(e);
  } else {
    const float ce = static_cast<float>(cnt(e));
    tol = static_cast<i64>(std::min(ce + 1.0f, 1.01f * ce));
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const i64 c = *it;
    if (c <= neqd) continue;
    mark(c) = 0;
    if (cnt(c) < tol) {
      mass.clear();
      tol = std::max(cnt(c), cnt(e));
    }
    if (cnt(c) <= tol && static_cast<i64>(mass.size()) < mass_list_max) mass.push_back(c);
  }
  if (!mass.empty()) {
    i64 s = 0;
    for (i64 c : mass) s += grpsize(c) > 0 ? grpsize(c) + 1 : 1;
    for (i64 c : list) cnt(c) -= s;
  }
}

i64 State::nextbest(i64 s) {
  i64 best = s;
  auto sc = [&](i64 p) -> i64& { return score(eq(p)); };
  auto refresh = [&](i64 p) {
    if (sc(p) == 0) sc(p) = icountrowa(eq(p));
  };
  auto ret = [&](i64 p) {
    if (sc(p) > 0) bar = sc(p);
    return p;
  };
  refresh(best);
  i64 ties = 0;
  i64 t = lowmark;
  i64 w = 0;
  bool end_test_first = true;
  if (t >= s) {
    sc(best) = icountrowa(eq(best));
    if (sc(best) <= bar) {
      bar = sc(best);
      return s;
    }
    t = s - 1;
    w = 9;
  } else {
    if (bar >= sc(best)) return ret(s);
    for (i64 q = s - 1; q >= t + 1; --q) {
      refresh(q);
      if (cnt(eq(q)) < cnt(eq(best))) {
        lowmark = t;
        return ret(q);
      }
      if (sc(q) < sc(best)) {
        best = q;
        ties = (ties + 1) / 2;
      } else if (sc(q) == sc(best)) {
        ++ties;
        if (ties > 9) {
          lowmark = t;
          return ret(best);
        }
      }
      if (bar >= sc(q)) {
        lowmark = t;
        return ret(q);
      }
    }
    w = (t - lo) / 20;
    end_test_first = false;
  }
  while (true) {
    if (end_test_first && (w <= 1 || lo + s / 5 >= t)) break;
    end_test_first = true;
    if (t < lo) break;
    const i64 x = eq(t);
    if (grpsize(x) < 0) {
      score(x) = cnt(x) * cnt(x);
    } else {
      score(x) = icountrowa(x);
      if (score(x) == 0) {
        if (sc(best) < bar && t != best) bar = sc(best);
        const i64 r = t;
        lowmark = t;
        return ret(r);
      }
      if (score(x) <= bar) {
        const i64 r = t;
        lowmark = t;
        return ret(r);
      }
      if (score(x) < sc(best)) {
        best = t;
        ties = (ties + 1) / 2;
      } else if (score(x) == sc(best)) {
        ++ties;
        if (cnt(x) < cnt(eq(best))) best = t;
        if (ties > 10) {
          --t;
          --w;
          break;
        }
      }
    }
    --t;
    --w;
  }
  lowmark = t;
  return ret(best);
}

}  // namespace tarvex::eorb
