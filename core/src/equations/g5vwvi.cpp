// Moves the selected inverse from the factor into assembly order. The
// layout (made when the map does not fit this call): the elements of every
// assembly row are counted, the rows placed by their counts
// (recalculate_lakeym), and each row's elements put in with their columns
// descending from the diagonal by a pass over the columns from the highest
// down, which remembers the factor slot of every output position. The
// values: each output position takes its slot's value, then the elements of
// singular equations are set to 0 so the pattern stays the factor's. A large
// layout runs on the team (Element_shares, the rows' placing, the map's
// parts side by side): every share writes what one pass would write there,
// so the output and the map do not depend on the team.
#include "equations/g5vwvi.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <omp.h>

#include "alloc_failure.hpp"
#include "equations/static_shares.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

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

namespace {

std::size_t sz(i64 n) { return static_cast<std::size_t>(n); }

// Slots below which the map's check and the copy stay on one thread.
constexpr i64 copy_threaded_slots = 200'000;

// Every stored element of the factor's sparse columns, in turn: its row and
// column in assembly order (row >= column) and its slot. Stops when use
// returns false.
// each_element over the sparse columns k_lo .. k_hi alone.
template <class Use>
bool each_element_of(const G5vwvi_args& a, i64 k_lo, i64 k_hi, const Use& use) {
  const Sparse_mtx_llist& f = *a.factor;
  const Array2<i64>& eo = *a.eqorder;
  const Array1<i64>& ct = *a.coltop;
  for (i64 k = k_lo; k <= k_hi; ++k) {
    const i64 lo = ct(k - 1) + 1, hi = ct(k);
    if (hi < lo || f.IX(1, lo) != k) continue;
    const i64 ek = eo(2, k);
    for (i64 q = lo; q <= hi; ++q) {
      const i64 r = f.IX(1, q);
      if (r <= 1) continue;
      const i64 er = eo(2, r);
      if (!use(std::max(ek, er), std::min(ek, er), q)) return false;
    }
  }
  return true;
}

template <class Use>
bool each_element(const G5vwvi_args& a, const Use& use) {
  return each_element_of(a, a.NEQD + 1, a.NEQ, use);
}

// The factor slots covered by the map: all those of the sparse columns.
i64 first_slot(const G5vwvi_args& a) { return (*a.coltop)(a.NEQD) + 1; }
i64 end_slot(const G5vwvi_args& a) { return (*a.coltop)(a.NEQ); }

// The team that lays out `total` positions (one thread below
// copy_threaded_slots, as for the copy).
i64 layout_team(const G5vwvi_args& a, i64 total) {
  return a.threads > 1 && total >= copy_threaded_slots ? a.threads : 1;
}

// Whether every slot q0..q1 is held as its offset from q0 in 32 bits.
bool offsets_fit(i64 q0, i64 q1) { return q1 - q0 < static_cast<i64>(std::numeric_limits<std::uint32_t>::max()); }

i64 output_size(const G5vwvi_args& a, i64 total) { return std::max(std::max(total, a.capacity), sm_min_reserve); }

// Whether the map was made for this call's layout.
bool map_fits(const G5vwvi_args& a, const G5vwvi_map& m) {
  if (!m.valid || output_size(a, m.total) != m.size) return false;
  if (!a.pattern_known && !g5vwvi_same_pattern(m, *a.factor, *a.coltop, a.NEQD, a.NEQ, a.threads)) return false;
  const Array2<i64>& eo = *a.eqorder;
  for (i64 p = 1; p <= a.NEQ; ++p)
    if (eo(2, p) != m.order[sz(p - 1)]) return false;
  return true;
}

// The output emptied and laid out anew for `size` slots, whose first
// `total` the caller writes, indices and values alike. Storage of exactly
// that size that the caller hands in (lent to the absorption in between,
// kept_storage.hpp) is written over instead of allocated again, and so are
// values whose room the selected inverse borrowed, their indices given
// back (kept_storage.hpp): the indices are laid out again beside them, so
// that the room stays where it is and none of it is faulted in again. The
// free slots after `total` as a fresh reservation leaves them. False after
// a failure (added to errh).
bool reserve_output(Error_handler& errh, Sparse_mtx_llist& out, i64 size, i64 total) {
  const bool same = out.SIZE == size && size >= total && out.IX.allocated() && out.X.allocated() &&
                    out.IX.rows() == pattern_index_rows &&
                    out.IX.lbound1() == 1 && out.IX.lbound2() == 1 && out.X.lbound() == 1 &&
                    out.IX.columns() == size && out.X.size() == size;
  const bool borrowed = !same && !out.IX.allocated() && out.X.allocated() && out.X.lbound() == 1 &&
                        size >= total && out.X.vec().capacity() >= static_cast<std::size_t>(size);
  if (borrowed) {
    if (!eht_try_alloc(errh, size, [&] {
          out.IX.allocate_uninitialised(1, pattern_index_rows, 1, size);
          out.X.vec().resize(static_cast<std::size_t>(size));
        })) {
      spmt_empty(out);
      return false;
    }
    // On large pages where a fresh reservation would ask for them.
    if (static_cast<double>(size) * pattern_slot_bytes > shared_storage_bytes)
      advise_large_pages(out.IX.data(), static_cast<std::size_t>(size) * sizeof(Spmt_index));
    out.SIZE = size;
  }
  if (same || borrowed) {
    out.CIX.deallocate();
    for (i64 q = total + 1; q <= size; ++q) {
      out.IX(1, q) = 0;
      out.X(q) = 0.0;
    }
    out.kind = sm_compressed_reverse;
    out.LX = 0;
    return true;
  }
  spmt_empty(out);
  spmt_reserve(errh, out, size,
               Spmt_reserve_args{.add = false,
                                 .kind = sm_compressed_reverse,
                                 .exact = true,
                                 .written_by_caller = total,
                                 .values_by_caller = true,
                                 .index_rows = pattern_index_rows,
                                 .large_pages = static_cast<double>(size) * pattern_slot_bytes > shared_storage_bytes});
  return !errh.terminate;
}

// The dense tail's stretches of this layout (Cinv_tail_rule). The block is the
// run of lowest sparse positions whose every column holds its diagonal and
// then all lower positions of the block, one a slot; a stretch is kept only
// where each of its positions' column and slot is the rule's. May throw
// std::bad_alloc.
void find_tail(const G5vwvi_args& a, const std::vector<std::uint32_t>& offsets, i64 q0, Cinv_tail_rule& tail) {
  const Sparse_mtx_llist& f = *a.factor;
  const Sparse_mtx_llist& out = *a.cinv;
  const Array1<i64>& ct = *a.coltop;
  const Array2<i64>& eo = *a.eqorder;
  const Array1<i64>& last = *a.last;
  const i64 neq = a.NEQ, u = a.NEQD + 1;
  tail.clear();
  i64 m = 0;  // the block's positions u .. u + m - 1
  for (i64 c = u; c <= neq; ++c) {
    const i64 lo = ct(c - 1) + 1, need = c - u;  // rows c-1 .. u after the diagonal
    if (ct(c) - lo < need || f.IX(1, lo) != c) break;
    bool full = true;
    for (i64 t = 1; t <= need && full; ++t) full = f.IX(1, lo + t) == c - t;
    if (!full) break;
    m = c - u + 1;
  }
  if (m < 2 * strided_min_run) return;
  std::vector<std::pair<i64, i64>> block;  // (equation, position)
  block.reserve(sz(m));
  for (i64 p = u; p < u + m; ++p) {
    const i64 e = eo(2, p);
    if (e < 1 || e > neq) return;
    block.emplace_back(e, p);
  }
  std::sort(block.begin(), block.end());
  std::vector<std::int32_t> index(sz(neq + 1), -1);  // block index of an equation
  for (std::size_t t = 0; t < block.size(); ++t) {
    tail.equation.push_back(static_cast<std::int32_t>(block[t].first));
    tail.position.push_back(static_cast<std::int32_t>(block[t].second));
    tail.key.push_back(ct(block[t].second - 1) + 1 + block[t].second);
    index[sz(block[t].first)] = static_cast<std::int32_t>(t);
  }
  for (i64 r = 0; r < m; ++r) {
    const i64 i = tail.equation[sz(r)];
    i64 start = 0, first = 0, count = 0;
    const auto close = [&] {
      if (count >= strided_min_run)
        tail.stretches.push_back(Cinv_tail_stretch{.begin = start, .row = static_cast<std::int32_t>(r),
                                                   .first = static_cast<std::int32_t>(first), .count = count,
                                                   .held_before = tail.held()});
      count = 0;
    };
    for (i64 p = last(i - 1) + 1; p <= last(i); ++p) {
      const i64 c = out.IX(1, p);
      const i64 j = c >= 1 && c <= neq ? index[sz(c)] : -1;
      const bool fits = j >= 0 && tail.slot(r, j) == q0 + static_cast<i64>(offsets[sz(p - 1)]);
      if (fits && count > 0 && j == first - count) {
        ++count;
        continue;
      }
      close();
      if (fits) {
        start = p - 1;
        first = j;
        count = 1;
      }
    }
    close();
  }
  if (tail.stretches.empty()) tail.clear();
}

// The values of the positions no stretch of `tail` holds, in turn, moved
// down within v.
void keep_free(const Cinv_tail_rule& tail, std::vector<std::uint32_t>& v) {
  if (tail.empty()) return;
  std::size_t down = 0;
  tail.each_free(0, static_cast<i64>(v.size()), [&](i64 b, i64 e, i64) {
    for (i64 p = b; p < e; ++p) v[down++] = v[sz(p)];
  });
  v.resize(down);
}

// An element bucketed by its column: its row and factor slot.
struct Bucketed {
  i64 row, slot;
};

// The sparse columns shared out to a team for the layout's two passes over
// the elements: stretches of columns of about equal slots, taken in order,
// and each thread's counts by row and by column (thread t's count of
// equation i at [t * (NEQ + 2) + i]). A thread's elements of a column then
// go into the column's bucket after those of the threads before it, which
// is where one pass over all the columns puts them. Only where the counts
// take no more than a quarter of the slots' storage (none: team 1).
struct Element_shares {
  i64 team = 1;
  std::vector<i64> from;  // thread t's columns from[t] .. from[t + 1] - 1
  std::vector<i64> by_row, by_column;
  i64* rows(i64 t, i64 neq) { return by_row.data() + t * (neq + 2); }
  i64* columns(i64 t, i64 neq) { return by_column.data() + t * (neq + 2); }
};

Element_shares element_shares(const G5vwvi_args& a) {
  Element_shares s;
  const i64 q0 = first_slot(a), slots = end_slot(a) - q0 + 1;
  const i64 team = layout_team(a, slots);
  if (team < 2 || team * (a.NEQ + 2) > slots / 4) return s;
  if (!alloc_succeeds([&] {
        s.from.assign(sz(team + 1), a.NEQ + 1);
        s.by_row.assign(sz(team * (a.NEQ + 2)), 0);
        s.by_column.assign(sz(team * (a.NEQ + 2)), 0);
      }))
    return Element_shares{};
  const Array1<i64>& ct = *a.coltop;
  s.from[0] = a.NEQD + 1;
  for (i64 t = 1, k = a.NEQD + 1; t < team; ++t) {
    const i64 before = q0 - 1 + slots * t / team;  // thread t's columns start at or after this slot
    while (k <= a.NEQ && ct(k - 1) < before) ++k;
    s.from[sz(t)] = k;
  }
  s.team = team;
  return s;
}

// Runs part(t) for every thread share t of s.
template <class Part>
void each_share(const Element_shares& s, const Part& part) {
  shared_out(s.team, s.team, [&](i64 lo, i64 hi) {
    for (i64 t = lo; t < hi; ++t) part(t);
  });
}

// Makes the output's indices and row ends for this call's layout and the
// map to them. False after a failure (added to errh).
bool make_layout(Error_handler& errh, const G5vwvi_args& a, G5vwvi_map& m) {
  const i64 neq = a.NEQ, neqd = a.NEQD;
  Sparse_mtx_llist& out = *a.cinv;
  Array1<i64>& last = *a.last;
  m.valid = false;
  // Counted by row and by column first.
  std::vector<i64> by_column;
  if (!eht_try_alloc(errh, neq + 2, [&] { by_column.assign(sz(neq + 2), 0); })) return false;
  i64 total = 0;
  Element_shares shares = element_shares(a);
  if (shares.team > 1) {
    // A share that meets an element out of range leaves the count to the
    // pass below, which reports the first.
    std::vector<char> fits(sz(shares.team), 0);
    each_share(shares, [&](i64 t) {
      i64* rows = shares.rows(t, neq);
      i64* columns = shares.columns(t, neq);
      fits[sz(t)] = each_element_of(a, shares.from[sz(t)], shares.from[sz(t + 1)] - 1, [&](i64 row, i64 column, i64) {
        if (row <= neqd || row > neq || column < 1) return false;
        ++rows[row];
        ++columns[column];
        return true;
      });
    });
    if (std::find(fits.begin(), fits.end(), 0) != fits.end()) {
      shares = Element_shares{};
    } else {
      for (i64 t = 0; t < shares.team; ++t) {
        const i64* rows = shares.rows(t, neq);
        const i64* columns = shares.columns(t, neq);
        for (i64 i = neqd + 1; i <= neq; ++i) {
          last(i) += rows[i];
          total += rows[i];
        }
        for (i64 c = 1; c <= neq; ++c) by_column[sz(c)] += columns[c];
      }
    }
  }
  if (shares.team <= 1) {
    const bool in_range = each_element(a, [&](i64 row, i64 column, i64) {
      if (row <= neqd || row > neq || column < 1) {
        eht_add(errh, Eht_add_args{.message = "unexpected equation order in the factor", .etype = etype_internal,
                                   .iv = row});
        return false;
      }
      last(row) += 1;
      by_column[sz(column)] += 1;
      ++total;
      return true;
    });
    if (!in_range) return false;
  }
  // The elements bucketed by column, the highest column first; then placed
  // into their rows in that order, so the columns of every row fall as the
  // position rises (a row holds a column once).
  // The buckets are written in full before they are read: left
  // uninitialised, and a row and its slot side by side (one store stream a
  // column rather than two). Where both fit 32 bits (the slot as its offset
  // from the first), an entry is one word held in the output's own value
  // storage, which the values overwrite later: no storage of the buckets'
  // own is faulted in, and half as much is written and read.
  const i64 q0 = first_slot(a), q1 = end_slot(a);
  const bool packed = neq <= std::numeric_limits<std::int32_t>::max() &&
                      q1 - q0 < static_cast<i64>(std::numeric_limits<std::uint32_t>::max());
  std::vector<i64> next;
  std::vector<std::uint32_t> offsets;  // per position, made into the map's stretches below
  if (!reserve_output(errh, out, std::max(total, a.capacity), total)) return false;
  std::unique_ptr<Bucketed[]> bucket;
  const bool allocated = eht_try_alloc(errh, total, [&] {
    if (!packed) {
      bucket.reset(new (std::nothrow) Bucketed[sz(std::max<i64>(total, 1))]);
      if (!bucket) throw std::bad_alloc();
    }
    next.assign(sz(neq + 2), 0);
    m.offsets.clear();
    m.slots.clear();
    if (offsets_fit(q0, q1)) offsets.resize(sz(total));
    else m.slots.resize(sz(total));
  });
  if (!allocated) return false;
  for (i64 c = neq, start = 0; c >= 1; --c) {
    const i64 n = by_column[sz(c)];
    by_column[sz(c)] = start;
    start += n;
  }
  double* word = out.X.data();  // bucket b's word at word[b] (packed)
  const auto put = [&](i64 b, i64 row, i64 q) {
    if (packed) {
      const std::uint64_t w = static_cast<std::uint64_t>(row) << 32 | static_cast<std::uint64_t>(q - q0);
      std::memcpy(word + b, &w, sizeof w);
    } else {
      bucket[sz(b)] = Bucketed{.row = row, .slot = q};
    }
  };
  if (shares.team > 1) {
    // Thread t's next place in column c's bucket, after the threads before it.
    for (i64 c = 1; c <= neq; ++c) {
      i64 at = by_column[sz(c)];
      for (i64 t = 0; t < shares.team; ++t) {
        i64& n = shares.columns(t, neq)[c];
        const i64 count = n;
        n = at;
        at += count;
      }
      by_column[sz(c)] = at;
    }
    each_share(shares, [&](i64 t) {
      i64* place = shares.columns(t, neq);
      each_element_of(a, shares.from[sz(t)], shares.from[sz(t + 1)] - 1, [&](i64 row, i64 column, i64 q) {
        put(place[column]++, row, q);
        return true;
      });
    });
  } else {
    each_element(a, [&](i64 row, i64 column, i64 q) {
      put(by_column[sz(column)]++, row, q);
      return true;
    });
  }
  for (i64 i = neqd + 1; i <= neq; ++i) next[sz(i + 1)] = next[sz(i)] + last(i);
  // Bucket b holds the elements of columns in falling order; column c's
  // share ends at by_column[c] now.
  Spmt_index* ix = out.IX.data();  // position p's column at ix[p - 1]
  std::uint32_t* offset = offsets.empty() ? nullptr : offsets.data();
  i64* source = m.slots.empty() ? nullptr : m.slots.data();
  i64* cursor = next.data();
  // The rows row_lo .. row_hi-1 put in: a row's positions are its own, so
  // a team shares the rows out, each thread passing over every bucket and
  // taking its rows' elements. Every row then holds what one pass would
  // give it, in the same places.
  const auto place_rows = [&](i64 row_lo, i64 row_hi) {
    for (i64 c = neq, b = 0; c >= 1; --c) {
      for (const i64 end = by_column[sz(c)]; b < end; ++b) {
        i64 row = 0, slot = 0;
        if (packed) {
          std::uint64_t w = 0;
          std::memcpy(&w, word + b, sizeof w);
          row = static_cast<i64>(w >> 32);
          slot = q0 + static_cast<i64>(w & 0xffffffffULL);
        } else {
          row = bucket[sz(b)].row;
          slot = bucket[sz(b)].slot;
        }
        if (row < row_lo || row >= row_hi) continue;
        const i64 p = ++cursor[row];
        ix[p - 1] = c;
        if (offset) offset[p - 1] = static_cast<std::uint32_t>(slot - q0);
        else source[p - 1] = slot;
      }
    }
  };
  const i64 team = layout_team(a, total);
  if (team > 1) {
    // Rows in stretches of about equal element counts (next[i] is the count
    // before row i).
    std::vector<i64> row_from(sz(team + 1), neq + 1);
    row_from[0] = neqd + 1;
    for (i64 t = 1, i = neqd + 1; t < team; ++t) {
      const i64 before = total * t / team;
      while (i <= neq && next[sz(i)] < before) ++i;
      row_from[sz(t)] = i;
    }
    shared_out(team, team, [&](i64 lo, i64 hi) {
      if (lo < hi) place_rows(row_from[sz(lo)], row_from[sz(hi)]);
    });
  } else {
    place_rows(neqd + 1, neq + 1);
  }
  out.LX = total;
  m.total = total;
  recalculate_lakeym(errh, neqd, neq, last, out);
  if (errh.terminate) return false;
  // The map's parts from here: the dense tail's rule (find_tail, which a
  // kept map holds the tail's elements by), the slots of the other
  // positions (kept_offsets, after the rule), the factor's rows and what
  // the layout was made for (map_rows), and the columns of the positions
  // the rule does not hold (map_columns, after the rule), kept only where
  // the rows fit the map's index type. Each writes parts of its own, so a
  // team forms the rule beside the rows, then the slots beside the columns.
  const bool keeps_map = a.map && neq <= std::numeric_limits<std::int32_t>::max();
  const bool keeps_columns = keeps_map && sparse_storage_bytes(out) > a.release_limit;
  const Array2<i64>& eo = *a.eqorder;
  const Array1<i64>& ct = *a.coltop;
  bool offsets_kept = true, mapped = true;
  const auto tail_rule = [&] {
    m.tail.clear();
    if (offset && keeps_map && !alloc_succeeds([&] { find_tail(a, offsets, q0, m.tail); })) m.tail.clear();
  };
  const auto kept_offsets = [&] {
    if (offset) offsets_kept = alloc_succeeds([&] {
      keep_free(m.tail, offsets);
      m.offsets.assign_from(std::move(offsets));
    });
  };
  // Without room for them the copy goes on without a map for the next call.
  const auto map_rows = [&] {
    mapped = alloc_succeeds([&] {
      m.coltop.resize(sz(neq - neqd + 1));
      for (i64 k = neqd; k <= neq; ++k) m.coltop[sz(k - neqd)] = ct(k);
      m.order.resize(sz(neq));
      for (i64 p = 1; p <= neq; ++p) m.order[sz(p - 1)] = eo(2, p);
      m.last.resize(sz(neq + 1));
      for (i64 i = 0; i <= neq; ++i) m.last[sz(i)] = last(i);
      m.rows.clear();
      m.columns.clear();
      m.columns_kept = false;
      if (keeps_map) {
        const Sparse_mtx_llist& f = *a.factor;
        m.rows.assign(std::max<i64>(q1 - q0 + 1, 0),
                      [&](i64 t) { return static_cast<std::int32_t>(f.IX(1, q0 + t)); });
      }
    });
  };
  const auto map_columns = [&] {
    if (!mapped || !keeps_columns) return;
    mapped = alloc_succeeds([&] {
      std::vector<std::int32_t> columns;
      columns.reserve(sz(total - m.tail.held()));
      m.tail.each_free(0, total, [&](i64 b, i64 e, i64) {
        for (i64 t = b; t < e; ++t) columns.push_back(static_cast<std::int32_t>(out.IX(1, t + 1)));
      });
      m.columns.assign_from(std::move(columns));
      m.columns_kept = true;
    });
  };
  if (team > 1) {
    const auto both = [](const auto& first, const auto& second) {
      shared_out(2, 2, [&](i64 lo, i64 hi) {
        if (lo <= 0 && hi > 0) first();
        if (lo <= 1 && hi > 1) second();
      });
    };
    both(tail_rule, map_rows);
    both(kept_offsets, map_columns);
  } else {
    tail_rule();
    kept_offsets();
    if (offsets_kept) {
      map_rows();
      map_columns();
    }
  }
  if (!offsets_kept) {
    eht_add_alloc_fail(errh, total);
    return false;
  }
  m.valid = mapped && keeps_map;
  m.neqd = neqd;
  m.neq = neq;
  m.size = out.SIZE;
  m.ix = out.IX.data();
  m.x = out.X.data();
  return true;
}

// The output's indices from the map, into storage other than the one the
// map wrote them into. False after a failure (added to errh).
bool lay_out_from_map(Error_handler& errh, const G5vwvi_args& a, G5vwvi_map& m) {
  Sparse_mtx_llist& out = *a.cinv;
  const i64 total = m.total;
  if (!reserve_output(errh, out, m.size, total)) return false;
  Spmt_index* ix = &out.IX(1, 1);  // position p's column at ix[p - 1]
  const Strided_runs<std::int32_t>& col = m.columns;
  const i64 team = (a.threads > 1 && total >= copy_threaded_slots) ? a.threads : 1;
  const Cinv_tail_rule& tail = m.tail;
  shared_out(total, team, [&](i64 lo, i64 hi) {
    tail.each_free(lo, hi, [&](i64 b, i64 e, i64 shift) {
      col.each_value(b - shift, e - shift, [&](i64 j, i64 c) {
        ix[j + shift] = c;
      });
    });
    tail.each_element(lo, hi, [&](i64 p, i64, i64 j) {
      ix[p] = tail.equation[sz(j)];
    });
  });
  out.LX = total;
  m.ix = out.IX.data();
  m.x = out.X.data();
  return true;
}

// This call's values into the output laid out by the map.
void copy_values(const G5vwvi_args& a, G5vwvi_map& m) {
  const Sparse_mtx_llist& f = *a.factor;
  Sparse_mtx_llist& out = *a.cinv;
  const i64 total = m.total;
  double* ox = out.X.data();  // position p's value at ox[p - 1]
  const i64 team = (a.threads > 1 && total >= copy_threaded_slots) ? a.threads : 1;
  if (!m.offsets.empty()) {
    const Strided_runs<std::uint32_t>& off = m.offsets;
    const i64 q0 = first_slot(a);
    const double* fx = f.X.data() + (q0 - 1);  // slot q0 + o's value at fx[o]
    const Cinv_tail_rule& tail = m.tail;
    shared_out(total, team, [&](i64 lo, i64 hi) {
      tail.each_free(lo, hi, [&](i64 b, i64 e, i64 shift) {
        off.each_value(b - shift, e - shift, [&](i64 j, i64 o) { ox[j + shift] = fx[o]; });
      });
      tail.each_element(lo, hi, [&](i64 p, i64 r, i64 j) { ox[p] = fx[tail.slot(r, j) - q0]; });
    });
  } else {
    const i64* src = m.slots.data();
    const double* fx = f.X.data() - 1;  // slot q's value at fx[q]
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
    for (i64 p = 0; p < total; ++p) ox[p] = fx[src[p]];
  }
  // Elements of an equation found singular are 0.
  const Array2<i64>& eo = *a.eqorder;
  bool any = false;
  for (i64 e = 1; e <= a.NEQ && !any; ++e) any = eo(1, e) < 0;
  if (any) {
    m.singular.assign(sz(a.NEQ + 1), 0);
    for (i64 e = 1; e <= a.NEQ; ++e) m.singular[sz(e)] = eo(1, e) < 0 ? 1 : 0;
    const std::vector<i64>& last = m.last;
    for (i64 i = a.NEQD + 1; i <= a.NEQ; ++i) {
      const bool si = m.singular[sz(i)] != 0;
      for (i64 p = last[sz(i - 1)] + 1; p <= last[sz(i)]; ++p)
        if (si || m.singular[sz(out.IX(1, p))] != 0) out.X(p) = 0.0;
    }
  }
  out.kind = sm_compressed_reverse;
  out.LX = total;
}

}  // namespace

bool g5vwvi_same_pattern(const G5vwvi_map& m, const Sparse_mtx_llist& f, const Array1<std::int64_t>& ct,
                         std::int64_t neqd, std::int64_t neq, std::int64_t threads) {
  if (!m.valid || m.neqd != neqd || m.neq != neq) return false;
  for (i64 k = neqd; k <= neq; ++k)
    if (ct(k) != m.coltop[sz(k - neqd)]) return false;
  const i64 q0 = ct(neqd) + 1, q1 = ct(neq);
  if (q1 - q0 + 1 != m.rows.size()) return false;
  if (q1 >= q0) {
    if (q1 > f.IX.ubound2()) return false;
    const i64 fs = f.IX.rows();
    const Spmt_index* ix = &f.IX(1, q0);  // slot q's row at ix[fs(q - q0)]
    const Strided_runs<std::int32_t>& rows = m.rows;
    const i64 n = q1 - q0 + 1;
    // Or-ed differences rather than a test a slot, so the loops vectorise
    // (and a team may share them: an or is the same in any order).
    std::vector<i64> differ(sz(std::max<i64>(threads, 1)), 0);
    const i64 team = (threads > 1 && n >= copy_threaded_slots) ? threads : 1;
    shared_out(n, team, [&](i64 lo, i64 hi) {
      i64 d = 0;
      rows.each_value(lo, hi, [&](i64 t, i64 r) { d |= ix[fs * t] ^ r; });
      differ[sz(team > 1 ? omp_get_thread_num() : 0)] = d;
    });
    for (const i64 d : differ)
      if (d != 0) return false;
  }
  return true;
}

void g5vwvi(Error_handler& errh, const G5vwvi_args& a) {
  Frame frame(errh, "G5VWVI");
  Array1<i64>& last = *a.last;
  const i64 neq = a.NEQ;
  G5vwvi_map local;
  G5vwvi_map& m = a.map ? *a.map : local;
  bool laid_out = false;
  if (map_fits(a, m)) {
    const Sparse_mtx_llist& out = *a.cinv;
    const bool moved = out.IX.data() != m.ix || out.X.data() != m.x || out.SIZE != m.size;
    // Storage that moved is laid out from the map's columns where it kept
    // them, else (it was not expected to move) anew below.
    if (!moved || m.columns_kept) {
      if (!last.allocated() || last.lbound() != 0 || last.ubound() != neq) {
        if (!last.try_allocate(0, neq, 0)) {
          eht_add_alloc_fail(errh, neq + 1);
          return;
        }
      }
      for (i64 i = 0; i <= neq; ++i) last(i) = m.last[sz(i)];
      if (moved && !lay_out_from_map(errh, a, m)) return;
      laid_out = true;
    }
  }
  if (!laid_out) {
    if (!last.try_allocate(0, neq, 0)) {
      eht_add_alloc_fail(errh, neq + 1);
      return;
    }
    if (!make_layout(errh, a, m)) return;
  }
  copy_values(a, m);
}

}  // namespace tarvex
