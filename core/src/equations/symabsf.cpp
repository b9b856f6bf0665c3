// The symbolic structure of the factor: which (row, position) entries are
// non-zero once every later position is eliminated. Built from the store
// (each entry placed in the column of the later of its two positions), with
// the fill of each column given to its parent (the largest earlier row) and
// merged into the parent once it is reached, written as consecutive columns
// with the store's values and zero fill. The
// store is read, not rewritten. Also the zero-diagonal pre-pass that moves an
// equation with an exactly zero diagonal just after a coupled neighbour, the
// route for systems of at most two equations, and the scatter of fresh
// values into a structure kept from an earlier call.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "equations/absorption_internal.hpp"
#include "equations/static_shares.hpp"
#include "equations/equation_store.hpp"
#include "to_string_utilities.hpp"

namespace tarvex::absorb {

namespace {

using Entry = std::pair<i64, double>;
// Slots (or store elements) below which a pass of the structure's writing
// or refill stays on one thread.
constexpr i64 scatter_threaded_slots = i64{1} << 16;
using Column = std::vector<Entry>;

// Slot of row r in column p of a refilled pattern, 0 when it has none: by
// its offset from the diagonal inside the column's contiguous tail, else by
// bisection of the column's rows.
i64 kept_slot(const Absorption_symbolic& kept, const Sparse_mtx_llist& pat, i64 p, i64 r) {
  const i64 first = kept.colstart(p - 1), last = kept.colstart(p) - 1;
  const Spmt_index* ix = pat.IX.data();
  if (kept.tail_low.allocated() && kept.tail_low.ubound() >= p && r >= kept.tail_low(p) && r <= p) {
    const i64 s = last - (p - r);
    if (s >= first && ix[s - 1] == r) return s;
  }
  i64 lo = first, hi = last;
  while (lo <= hi) {
    const i64 mid = lo + (hi - lo) / 2;
    const i64 row = ix[mid - 1];
    if (row == r) return mid;
    if (row < r) lo = mid + 1;
    else hi = mid - 1;
  }
  return 0;
}

std::vector<i64> inverse_order(const Structure_io& io) {
  std::vector<i64> posn(static_cast<std::size_t>(io.neq + 1), 0);
  for (i64 m = 1; m <= io.neq; ++m) {
    const i64 e = (*io.eqorder)(2, m);
    if (e >= 1 && e <= io.neq) posn[static_cast<std::size_t>(e)] = m;
  }
  return posn;
}

i64 term_of_row(const Structure_io& io, i64 j) {
  const i64 e = j <= io.neqd ? j : (*io.eqorder)(2, j);
  return e >= 1 && e <= io.neq ? (*io.eqorder)(1, e) : 0;
}

// Columns laid one after another in one array: column p at
// entries[first[p]] .. entries[first[p] + count[p] - 1], rows ascending.
struct Flat_columns {
  std::vector<Entry> entries;
  std::vector<i64> first, count;
};

// Lays the pattern out for the columns neqd+1..neq, one after another from
// slot 1: column p has count[p] slots, from colstart(p - 1) on. The pattern
// is compressed and holds one index row (pattern_index_rows).
bool lay_out_pattern(Error_handler& errh, const Structure_io& io, const std::vector<i64>& count, i64 extra) {
  i64 total = 0;
  for (i64 p = io.neqd + 1; p <= io.neq; ++p) total += count[static_cast<std::size_t>(p)];
  Sparse_mtx_llist& pat = *io.pattern;
  spmt_empty(pat);
  spmt_resize_to(errh, pat, std::max<i64>(total + extra, 1),
                 Spmt_resize_args{.exact = true,
                                  .kind = sm_compressed_reverse,
                                  .with_values = true,
                                  .keep = false,
                                  .written_by_caller = total,
                                  .values_by_caller = true,
                                  .index_rows = pattern_index_rows});
  if (errh.terminate) return false;
  pat.LX = total;
  Array1<i64>& cs = *io.colstart;
  cs(io.neqd) = 1;
  for (i64 p = io.neqd + 1; p <= io.neq; ++p) cs(p) = cs(p - 1) + count[static_cast<std::size_t>(p)];
  for (i64 q = 0; q < io.neqd; ++q) cs(q) = 0;
  return true;
}

// Slot k's row at ix[k - 1], its value at x[k - 1] of the pattern laid out.
Spmt_index* pattern_rows(const Structure_io& io) { return io.pattern->LX > 0 ? &io.pattern->IX(1, 1) : nullptr; }
double* pattern_values(const Structure_io& io) { return io.pattern->LX > 0 ? &io.pattern->X(1) : nullptr; }

// Writes the columns neqd+1..neq consecutively from slot 1 of the pattern
// (lay_out_pattern): write(p, slot, ix, x) fills column p's count[p] slots
// from `slot` on (slot k's row at ix[k - 1], its value at x[k - 1]).
template <class Write>
bool write_pattern(Error_handler& errh, const Structure_io& io, const std::vector<i64>& count, i64 extra,
                   Write&& write) {
  if (!lay_out_pattern(errh, io, count, extra)) return false;
  Spmt_index* ix = pattern_rows(io);
  double* x = pattern_values(io);
  for (i64 p = io.neqd + 1; p <= io.neq; ++p) write(p, (*io.colstart)(p - 1), ix, x);
  return true;
}

// Slot k's row at ix[k - 1], its value at x[k - 1].
void put_slot(Spmt_index* ix, double* x, i64 k, const Entry& en) {
  ix[k - 1] = en.first;
  x[k - 1] = en.second;
}

bool by_row(const Entry& x, const Entry& y) { return x.first < y.first; }

// Follows the store's entries of every sparse column by position, before
// fill, calling put(column, row, value) for each; head holds each
// position's head entry and head_alone marks columns that are their head
// entry only.
template <class Put>
void walk_store(const Structure_io& io, const std::vector<i64>& posn, std::vector<Entry>& head,
                std::vector<char>& head_alone, Put&& put) {
  const Sparse_mtx_llist& st = *io.store;
  for (i64 e = io.neqd + 1; e <= io.neq; ++e) {
    const i64 r = e - io.neqd;
    const i64 pe = posn[static_cast<std::size_t>(e)];
    if (pe == 0) continue;
    head[static_cast<std::size_t>(pe)] = {st.IX(1, r), st.X(r)};
    if (st.IX(2, r) <= 0 || st.IX(1, r) < 0) head_alone[static_cast<std::size_t>(pe)] = 1;
    for (i64 k = st.IX(2, r); k > 0; k = st.IX(2, k)) {
      const i64 c = st.IX(1, k);
      const double v = st.X(k);
      if (c <= io.neqd) {
        if (c >= 1) put(pe, c, v);
        continue;
      }
      const i64 pc = posn[static_cast<std::size_t>(c)];
      if (pc == 0) continue;
      if (pe >= pc) {
        put(pe, pc, v);
      } else if (st.IX(2, c - io.neqd) > 0) {
        put(pc, pe, v);
      }
    }
  }
}

// The store's entries of every sparse column by position, before fill:
// counted first so that they are placed into one array of their exact
// size, in the order the store's rows name them, then sorted by row.
void gather(const Structure_io& io, const std::vector<i64>& posn, Flat_columns& cols, std::vector<Entry>& head,
            std::vector<char>& head_alone) {
  const std::size_t n = static_cast<std::size_t>(io.neq + 1);
  cols.count.assign(n, 0);
  walk_store(io, posn, head, head_alone, [&](i64 p, i64, double) { ++cols.count[static_cast<std::size_t>(p)]; });
  cols.first.assign(n, 0);
  i64 total = 0;
  for (std::size_t p = 0; p < n; ++p) {
    cols.first[p] = total;
    total += cols.count[p];
  }
  cols.entries.resize(static_cast<std::size_t>(total));
  std::vector<i64> next(cols.first);
  walk_store(io, posn, head, head_alone, [&](i64 p, i64 row, double v) {
    cols.entries[static_cast<std::size_t>(next[static_cast<std::size_t>(p)]++)] = {row, v};
  });
  for (std::size_t p = 0; p < n; ++p) {
    const auto b = cols.entries.begin() + cols.first[p];
    std::sort(b, b + cols.count[p], by_row);
  }
}

}  // namespace

void zero_diagonal_prepass(Error_handler& errh, const Structure_io& io) {
  Frame frame(errh, "SYMABSF_PREPASS");
  const Sparse_mtx_llist& st = *io.store;
  Array2<i64>& eo = *io.eqorder;
  std::vector<i64> posn = inverse_order(io);
  std::vector<char> mark(static_cast<std::size_t>(io.neq + 1), 0);
  std::vector<i64> listed;
  for (i64 k = 1; k <= st.LX; ++k) {
    const i64 c = st.IX(1, k);
    if (st.IX(2, k) != 0 || c <= io.neqd || c > io.neq || st.X(k) != 0.0) continue;
    if (st.IX(1, c - io.neqd) == 0 || mark[static_cast<std::size_t>(c)]) continue;
    mark[static_cast<std::size_t>(c)] = 1;
    listed.push_back(c);
  }
  // Moves the equation at position k to q, shifting k+1..q down by one.
  auto rotate = [&](i64 k, i64 q) {
    const i64 ek = eo(2, k);
    for (i64 x = k; x < q; ++x) {
      eo(2, x) = eo(2, x + 1);
      posn[static_cast<std::size_t>(eo(2, x))] = x;
    }
    eo(2, q) = ek;
    posn[static_cast<std::size_t>(ek)] = q;
  };
  std::vector<i64> moved, unmoved;
  for (i64 c : listed) {
    const i64 r = c - io.neqd;
    if (st.IX(1, r) <= 0) continue;
    i64 kmin = 0;
    for (i64 k = st.IX(2, r); k > 0; k = st.IX(2, k)) {
      const i64 j = st.IX(1, k);
      if (j <= io.neqd || j > io.neq || mark[static_cast<std::size_t>(j)] || std::abs(st.X(k)) <= prepass_coupling)
        continue;
      const i64 pj = posn[static_cast<std::size_t>(j)];
      if (pj > 0 && (kmin == 0 || pj < kmin)) kmin = pj;
    }
    const i64 q = posn[static_cast<std::size_t>(c)];
    if (kmin > 0 && kmin < q) {
      rotate(kmin, q);
      moved.push_back(c);
    } else {
      unmoved.push_back(c);
    }
  }
  if (moved.empty() || unmoved.empty()) return;
  i64 b = io.neq;
  for (i64 c : moved) b = std::min(b, posn[static_cast<std::size_t>(c)]);
  const i64 target = b == io.neq ? eo(2, io.neqd + 1) : eo(2, b);
  if (mark[static_cast<std::size_t>(target)]) return;
  for (i64 u : unmoved) {
    const i64 q = posn[static_cast<std::size_t>(u)];
    const i64 k = posn[static_cast<std::size_t>(target)];
    if (q > k) rotate(k, q);
  }
}

namespace {

// The columns of the structure as they are built, last position first:
// column p's slots are its head and then count[p] - 1 rows at from[p]
// (ascending; fill and the live rows of its stored entries merged), in
// blocks of rows only. Their values are not kept: a row of a column is a
// stored entry's (and takes the next of its stored values) or fill (zero),
// so they are read again from the stored entries when the pattern is
// written. Rows are 32 bits wide wherever the positions fit, so that the
// blocks held beside the pattern while it is written take a quarter of its
// size, and each block is given back once its columns are written.
template <class Row>
struct Built_columns {
  std::vector<std::vector<Row>> blocks;
  std::vector<const Row*> from;
  std::vector<i64> count;
  std::vector<i64> block_of;  // the block holding column p's rows, -1 none
};

// What the build of the columns reads: the stored entries, head and
// head_alone by position (gather) and, per position, whether a row of it is
// kept in a column (live) and whether it belongs to a term (in_term).
struct Column_inputs {
  const Flat_columns* stored = nullptr;
  const std::vector<Entry>* head = nullptr;
  const std::vector<char>* alone = nullptr;
  const std::vector<char>* live = nullptr;
  const std::vector<char>* in_term = nullptr;

  // Whether a stored entry's row is kept in its column.
  bool is_live(const Entry& en, i64 neq) const {
    return en.first >= 1 && en.first <= neq && (*live)[static_cast<std::size_t>(en.first)];
  }
};

// Builds every column of the structure (see Built_columns) and the pivot
// criteria of the positions whose column ends at its diagonal. A column is
// final once it is reached: its fill comes from the later columns whose
// parent it is, and is merged into it then, once, from the rows those
// columns keep.
template <class Row>
void build_columns(const Structure_io& io, const Column_inputs& in, Built_columns<Row>& out) {
  const i64 neq = io.neq, neqd = io.neqd;
  const std::size_t n = static_cast<std::size_t>(neq + 1);
  const Flat_columns& stored = *in.stored;
  const std::vector<char>& in_term = *in.in_term;
  Array2<i64>& eo = *io.eqorder;
  out.from.assign(n, nullptr);
  out.count.assign(n, 0);
  out.block_of.assign(n, -1);
  std::vector<i64> first_child(n, 0), last_child(n, 0), next_child(n, 0);
  std::vector<i64> mark(n, 0);
  std::vector<i64> fill;
  // Each block twice the one before, from 2^16 rows: a small system lays
  // out little, and a large one few blocks, large enough to be mapped on
  // their own and given back to the system once written.
  std::size_t block_rows = std::size_t{1} << 16;
  // Storage for `need` more rows at the end of the last block.
  auto room = [&](std::size_t need) -> std::vector<Row>& {
    if (out.blocks.empty() || out.blocks.back().capacity() - out.blocks.back().size() < need) {
      out.blocks.emplace_back();
      out.blocks.back().reserve(std::max(need, block_rows));
      if (block_rows < (std::size_t{1} << 26)) block_rows *= 2;
    }
    return out.blocks.back();
  };
  for (i64 p = neq; p > neqd; --p) {
    const std::size_t up = static_cast<std::size_t>(p);
    const Entry h = (*in.head)[up];
    out.count[up] = 1;
    if ((*in.alone)[up]) continue;
    const Entry* stored_from = stored.entries.data() + stored.first[up];
    const std::size_t stored_size = static_cast<std::size_t>(stored.count[up]);
    fill.clear();
    if (first_child[up] != 0) {
      // A row already in the column is not added again; a child's row
      // repeated in that child is added as often as it stands there. The
      // fill rows are marked -p, the column's own rows p. Each child gives
      // its rows ascending: with more than one child, or a child's row
      // repeated, they are put in order by a sort, or (when that is
      // cheaper) read back in order from the marks.
      for (std::size_t k = 0; k < stored_size; ++k) mark[static_cast<std::size_t>(stored_from[k].first)] = p;
      i64 runs = 0, low = p, high = 0;
      bool repeated = false;
      for (i64 c = first_child[up]; c != 0; c = next_child[static_cast<std::size_t>(c)]) {
        i64 previous = 0;
        bool added = false;
        const std::size_t before = fill.size();
        const Row* kc = out.from[static_cast<std::size_t>(c)];
        const Row* kend = kc + (out.count[static_cast<std::size_t>(c)] - 1);
        for (; kc != kend; ++kc) {  // the child's kept rows, its head excluded
          const i64 j = *kc;
          if (j >= p) break;
          if (!in_term[static_cast<std::size_t>(j)]) continue;
          if (j != previous) {
            previous = j;
            i64& m = mark[static_cast<std::size_t>(j)];
            added = m != p && m != -p;
            if (added) m = -p;
          } else if (added) {
            repeated = true;
          }
          if (added) fill.push_back(j);
        }
        if (fill.size() > before) {
          ++runs;
          low = std::min(low, fill[before]);
          high = std::max(high, fill.back());
        }
      }
      if (runs > 1) {
        const double n_fill = static_cast<double>(fill.size());
        if (!repeated && static_cast<double>(high - low + 1) < n_fill * std::log2(n_fill + 1.0)) {
          fill.clear();
          for (i64 j = low; j <= high; ++j)
            if (mark[static_cast<std::size_t>(j)] == -p) fill.push_back(j);
        } else {
          std::sort(fill.begin(), fill.end());
        }
      }
    }
    std::vector<Row>& b = room(stored_size + fill.size());
    const std::size_t at = b.size();
    Entry last = h;  // the column's last slot
    auto keep = [&](const Entry& en) {
      b.push_back(static_cast<Row>(en.first));
      last = en;
    };
    std::size_t x = 0;
    for (const i64 j : fill) {
      for (; x < stored_size && stored_from[x].first < j; ++x)
        if (in.is_live(stored_from[x], neq)) keep(stored_from[x]);
      keep({j, 0.0});
    }
    for (; x < stored_size; ++x)
      if (in.is_live(stored_from[x], neq)) keep(stored_from[x]);
    const Row* kept = b.data() + at;  // kept[0 .. ncol-1]: the rows after the head
    const i64 ncol = static_cast<i64>(b.size() - at);
    out.from[up] = kept;
    out.count[up] = ncol + 1;
    if (ncol > 0) out.block_of[up] = static_cast<i64>(out.blocks.size()) - 1;
    const i64 ep = eo(2, p);
    if (ncol >= 2 && h.first != 0 && ep >= 1 && eo(1, ep) != 0) {
      i64 parent = 0;
      for (i64 idx = ncol - 2; idx >= 1; --idx) {  // second largest .. second smallest
        const i64 j = kept[idx];
        if (in_term[static_cast<std::size_t>(j)]) {
          parent = j;
          break;
        }
      }
      // A parent at p itself (a repeated diagonal) would give fill to this
      // column, which is final already: nothing to do.
      if (parent > neqd && parent < p) {
        const std::size_t u = static_cast<std::size_t>(parent);
        if (first_child[u] == 0) first_child[u] = p;
        else next_child[static_cast<std::size_t>(last_child[u])] = p;
        last_child[u] = p;
      }
    }
    if (last.first == p) (*io.dpiv)(p) = pivot_criterion(last.second, io.tol);
  }
}

// Writes the built columns into the pattern, each column's head first and
// then its rows with the values of its live stored entries (zero for
// fill), giving back each block of rows once the columns in it are
// written (the columns go in ascending order, the blocks were filled in
// descending order). Then the end marker after the last column, counted as
// a refill counts it: the factor of this call then has the size and the
// slots of every later call's, whose storage (pattern, factor, the
// inverse's copy-out) is kept instead of being formed again at the second
// call.
//
// Each column is written on its own into its own slots, so the columns of
// one block at a time are shared out to the team in stretches of about
// equal slots (what is written does not depend on the team); the blocks
// above a stretch's are given back before it.
template <class Row>
void write_columns(Error_handler& errh, const Structure_io& io, const Column_inputs& in, Built_columns<Row>& cols) {
  const i64 neq = io.neq;
  const Flat_columns& stored = *in.stored;
  const auto write = [&](i64 p, i64 slot, Spmt_index* ix, double* x) {
    const std::size_t up = static_cast<std::size_t>(p);
    put_slot(ix, x, slot++, (*in.head)[up]);
    const i64 nrows = cols.count[up] - 1;
    if (nrows <= 0) return;
    const Row* rows = cols.from[up];
    const Entry* st = stored.entries.data() + stored.first[up];
    const Entry* st_end = st + stored.count[up];
    for (i64 m = 0; m < nrows; ++m) {
      const i64 r = rows[m];
      while (st != st_end && !in.is_live(*st, neq)) ++st;
      // A fill row is never one of the column's stored rows.
      if (st != st_end && st->first == r) {
        put_slot(ix, x, slot++, *st++);
      } else {
        put_slot(ix, x, slot++, {r, 0.0});
      }
    }
  };
  if (!lay_out_pattern(errh, io, cols.count, 1)) return;
  Spmt_index* ix = pattern_rows(io);
  double* x = pattern_values(io);
  const Array1<i64>& cs = *io.colstart;
  i64 top = static_cast<i64>(cols.blocks.size()) - 1;  // the last block not given back
  for (i64 p = io.neqd + 1; p <= neq;) {
    // The stretch p .. q - 1: the columns up to the first one whose rows lie
    // in another block than those before it.
    i64 b = -1, q = p;
    for (; q <= neq; ++q) {
      const i64 bq = cols.block_of[static_cast<std::size_t>(q)];
      if (bq < 0) continue;
      if (b >= 0 && bq != b) break;
      b = bq;
    }
    for (; b >= 0 && top > b; --top) std::vector<Row>().swap(cols.blocks[static_cast<std::size_t>(top)]);
    const i64 first = cs(p - 1), slots = cs(q - 1) - first;
    const i64 team = io.threads > 1 && slots >= scatter_threaded_slots ? io.threads : 1;
    // The first column of the stretch whose slots start at or after `from`.
    const auto column_at = [&](i64 from) {
      i64 lo = p, hi = q;
      while (lo < hi) {
        const i64 mid = lo + (hi - lo) / 2;
        if (cs(mid - 1) < from) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };
    shared_out(slots, team, [&](i64 lo, i64 hi) {
      const i64 c_hi = hi == slots ? q : column_at(first + hi);
      for (i64 c = column_at(first + lo); c < c_hi; ++c) write(c, cs(c - 1), ix, x);
    });
    p = q;
  }
  Sparse_mtx_llist& pat = *io.pattern;
  const i64 end = (*io.colstart)(neq);
  pat.IX(1, end) = neq + 1;
  pat.X(end) = 0.0;
  pat.LX = end;
}

template <class Row>
void build_and_write(Error_handler& errh, const Structure_io& io, const Column_inputs& in) {
  Built_columns<Row> cols;
  build_columns(io, in, cols);
  write_columns(errh, io, in, cols);
}

}  // namespace

void symabsf(Error_handler& errh, const Structure_io& io) {
  Frame frame(errh, "SYMABSF");
  const i64 neq = io.neq, neqd = io.neqd;
  const std::vector<i64> posn = inverse_order(io);
  const std::size_t n = static_cast<std::size_t>(neq + 1);
  Flat_columns stored;
  std::vector<Entry> head(n, Entry{1, 0.0});
  std::vector<char> alone(n, 0);
  gather(io, posn, stored, head, alone);
  Array2<i64>& eo = *io.eqorder;
  // Per position j (1..neq), read once rather than at every entry: whether
  // a row of it is kept in a column (a dense position, or one holding an
  // equation) and whether it belongs to a term (term_of_row non-zero).
  std::vector<char> live(n, 0), in_term(n, 0);
  for (i64 j = 1; j <= neq; ++j) {
    live[static_cast<std::size_t>(j)] = j <= neqd || eo(2, j) > 0;
    in_term[static_cast<std::size_t>(j)] = term_of_row(io, j) != 0;
  }
  const Column_inputs in{.stored = &stored, .head = &head, .alone = &alone, .live = &live, .in_term = &in_term};
  if (neq < std::numeric_limits<std::int32_t>::max()) {
    build_and_write<std::int32_t>(errh, io, in);
  } else {
    build_and_write<i64>(errh, io, in);
  }
}

void startkeya(Error_handler& errh, const Structure_io& io) {
  Frame frame(errh, "STARTKEYA");
  const i64 neq = io.neq, neqd = io.neqd;
  const Sparse_mtx_llist& st = *io.store;
  const std::vector<i64> posn = inverse_order(io);
  std::vector<Column> cols(static_cast<std::size_t>(neq + 1));
  for (i64 j = neqd + 1; j <= neq; ++j) (*io.dpiv)(j) = 0.0;
  for (i64 j = neqd + 1; j <= neq; ++j) {
    const i64 e = (*io.eqorder)(2, j);
    const i64 r = e - neqd;
    if (r < 1 || st.IX(2, r) < 0) {
      cols[static_cast<std::size_t>(j)].push_back({j, 0.0});
      continue;
    }
    for (i64 k = r; k > 0; k = st.IX(2, k)) {
      i64 c = st.IX(1, k);
      if (c > neqd) c = posn[static_cast<std::size_t>(c)];
      if (c > j) cols[static_cast<std::size_t>(c)].push_back({j, st.X(k)});
      else cols[static_cast<std::size_t>(j)].push_back({c, st.X(k)});
      if (c == j) (*io.dpiv)(j) = pivot_criterion(st.X(k), io.tol);
    }
  }
  Flat_columns flat;
  for (const Column& c : cols) {
    flat.first.push_back(static_cast<i64>(flat.entries.size()));
    flat.count.push_back(static_cast<i64>(c.size()));
    const auto b = flat.entries.insert(flat.entries.end(), c.begin(), c.end());
    std::sort(b, flat.entries.end(), by_row);
  }
  const auto copy = [&](i64 p, i64 slot, Spmt_index* ix, double* x) {
    const std::size_t up = static_cast<std::size_t>(p);
    const Entry* en = flat.entries.data() + flat.first[up];
    for (i64 m = flat.count[up]; m > 0; --m) put_slot(ix, x, slot++, *en++);
  };
  if (!write_pattern(errh, io, flat.count, 1, copy)) return;
  // The end marker after the last column.
  io.pattern->IX(1, (*io.colstart)(neq)) = neq + 1;
}

bool value_scatter(Error_handler& errh, const Structure_io& io, Absorption_symbolic& kept) {
  Frame frame(errh, "G5VXXAIL_SCATTER");
  const i64 neq = io.neq, neqd = io.neqd;
  const Sparse_mtx_llist& st = *io.store;
  const Array1<i64>& cs = kept.colstart;
  const Strided_runs<std::int32_t>& patrows = kept.patrows;
  Sparse_mtx_llist& pat = *io.pattern;
  const i64 count = cs(neq);
  if (count < 1 || count > std::numeric_limits<std::int32_t>::max()) {
    eht_add(errh, Eht_add_args{.message = "kept factor structure has an invalid size " + to_string_integer_i8b(count),
                               .etype = etype_internal});
    return true;
  }
  // Storage of the right size is written over in full below.
  if (pat.SIZE != count || pat.kind != sm_compressed_reverse || !pat.X.allocated() || !pat.IX.allocated() ||
      pat.IX.rows() != pattern_index_rows) {
    spmt_empty(pat);
    kept.rows_in_place = false;
    spmt_resize_to(errh, pat, count,
                   Spmt_resize_args{.exact = true,
                                    .kind = sm_compressed_reverse,
                                    .with_values = true,
                                    .keep = false,
                                    .written_by_caller = count,
                                    .values_by_caller = true,
                                    .index_rows = pattern_index_rows});
    if (errh.terminate) return true;
  }
  pat.LX = count;
  // The kept row of slot k (the end marker outside the columns' slots).
  const i64 first_kept = cs(neqd), end_kept = std::min<i64>(count, patrows.size() + 1);
  auto kept_row = [&](i64 k) { return (k >= first_kept && k < end_kept) ? patrows.value(k - 1) : neq + 1; };
  // The passes over the slots and the store's elements write each element
  // from one share only: the team does not change what they write.
  const auto team_for = [&](i64 n) { return io.threads > 1 && n >= scatter_threaded_slots ? io.threads : i64{1}; };
  double* px = pat.X.data();  // slot k's value at px[k - 1]
  if (kept.rows_in_place) {
    for (i64 k : kept.cut_slots) pat.IX(1, k) = kept_row(k);
    shared_out(count, team_for(count), [&](i64 lo, i64 hi) { std::fill(px + lo, px + hi, 0.0); });
  } else {
    shared_out(count, team_for(count), [&](i64 lo, i64 hi) {
      for (i64 k = lo + 1; k <= hi; ++k) {
        if (k < first_kept || k >= end_kept) pat.IX(1, k) = neq + 1;
        px[k - 1] = 0.0;
      }
    });
    const i64 from = std::max<i64>(first_kept, 1) - 1, to = std::max<i64>(end_kept, 1) - 1;
    shared_out(std::max<i64>(to - from, 0), team_for(to - from), [&](i64 lo, i64 hi) {
      patrows.each_value(from + lo, from + hi, [&](i64 t, i64 row) { pat.IX(1, t + 1) = row; });
    });
  }
  kept.cut_slots.clear();
  kept.rows_in_place = true;
  // The slots of the last refill serve when the store's elements sit in the
  // same rows with the same links and the order is the same.
  const i64 lx = st.LX;
  bool reuse = static_cast<i64>(kept.scatter_slots.size()) == lx + 1 &&
               static_cast<i64>(kept.scatter_links.size()) == 2 * lx &&
               static_cast<i64>(kept.scatter_order.size()) == neq;
  for (i64 m = 1; reuse && m <= neq; ++m) reuse = kept.scatter_order[static_cast<std::size_t>(m - 1)] == (*io.eqorder)(2, m);
  if (reuse) {
    // Any share that finds an element moved decides alone.
    std::atomic<bool> moved{false};
    const std::int32_t* links = kept.scatter_links.data();
    shared_out(lx, team_for(lx), [&](i64 lo, i64 hi) {
      for (i64 k = lo + 1; k <= hi && !moved.load(std::memory_order_relaxed); ++k)
        if (links[2 * (k - 1)] != st.IX(1, k) || links[2 * k - 1] != st.IX(2, k))
          moved.store(true, std::memory_order_relaxed);
    });
    reuse = !moved.load();
  }
  std::vector<std::int32_t>& slots = kept.scatter_slots;
  std::vector<std::int32_t>& diagonal = kept.scatter_diagonal;
  // Columns of equations without entries get their diagonal slot alone.
  auto cut_column = [&](i64 m) {
    pat.IX(1, cs(m - 1)) = m;
    pat.X(cs(m - 1)) = 0.0;
    kept.cut_slots.push_back(cs(m - 1));
    (*io.dpiv)(m) = 0.0;
  };
  auto row_of = [&](i64 m) {
    const i64 r = (*io.eqorder)(2, m) - neqd;
    return (r < 1 || st.IX(2, r) < 1) ? 0 : r;
  };
  // An element of the store with a value where the kept structure has no
  // slot for it (see below): any share that meets one decides alone.
  const auto unslotted_value = [&] {
    std::atomic<bool> found{false};
    const std::int32_t* sl = slots.data();
    shared_out(lx, team_for(lx), [&](i64 lo, i64 hi) {
      for (i64 k = lo + 1; k <= hi && !found.load(std::memory_order_relaxed); ++k)
        if (sl[k] == 0 && st.X(k) != 0.0) found.store(true, std::memory_order_relaxed);
    });
    return found.load();
  };
  if (reuse && !unslotted_value()) {
    // Each slot has one element and each position one diagonal element (the
    // first refill made sure of it), so every element is written on its own
    // and the store's elements are shared out in the order they are stored
    // in, not along the rows' links.
    const std::int32_t* sl = slots.data();
    const std::int32_t* dg = diagonal.data();
    shared_out(lx, team_for(lx), [&](i64 lo, i64 hi) {
      for (i64 k = lo + 1; k <= hi; ++k) {
        const i64 slot = sl[k];
        if (slot <= 0) continue;
        const double v = st.X(k);
        px[slot - 1] = v;
        if (const i64 m = dg[k]; m > 0) (*io.dpiv)(m) = pivot_criterion(v, io.tol);
      }
    });
    // A column is cut after every element that writes into it, as in the
    // walk by positions (only rows of lower positions reach a column).
    for (i64 m = neqd + 1; m <= neq; ++m)
      if (row_of(m) == 0) cut_column(m);
    return true;
  }
  if (reuse) {
    // An element holds a value where the structure has no slot: the walk
    // meets it in the elements' order and has the structure built afresh.
    for (i64 k = 1; k <= lx; ++k) {
      const i64 slot = slots[static_cast<std::size_t>(k)];
      if (slot < 0) continue;
      const double v = st.X(k);
      if (slot == 0) {
        if (v != 0.0) {
          kept.invalidate();
          return false;
        }
        continue;
      }
      pat.X(slot) = v;
      if (const i64 m = diagonal[static_cast<std::size_t>(k)]; m > 0) (*io.dpiv)(m) = pivot_criterion(v, io.tol);
    }
    for (i64 m = neqd + 1; m <= neq; ++m)
      if (row_of(m) == 0) cut_column(m);
    return true;
  }
  // Found afresh: the slots and diagonals are written over in full (into
  // their storage when the store has kept its size, as it does from one
  // iteration to the next), the store's shape and order only once all
  // elements have slots of their own.
  kept.scatter_links.clear();
  kept.scatter_order.clear();
  slots.assign(static_cast<std::size_t>(lx + 1), -1);
  diagonal.assign(static_cast<std::size_t>(lx + 1), 0);
  std::vector<char> taken(static_cast<std::size_t>(count + 1), 0);
  const std::vector<i64> posn = inverse_order(io);
  bool one_each = true;
  for (i64 m = neqd + 1; m <= neq; ++m) {
    const i64 r = row_of(m);
    if (r == 0) {
      cut_column(m);
      continue;
    }
    for (i64 k = r; k > 0; k = st.IX(2, k)) {
      i64 c = st.IX(1, k);
      const double v = st.X(k);
      if (c > neqd) c = posn[static_cast<std::size_t>(c)];
      const i64 column = c > m ? c : m;
      const i64 key = c > m ? m : c;
      if (column <= neqd || column > neq) continue;
      const i64 first = cs(column - 1);
      if (pat.IX(1, first) < 0) continue;
      const i64 slot = kept_slot(kept, pat, column, key);
      slots[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(slot);
      if (slot == 0) {
        // The store now holds an entry that was zero when the structure
        // was built (a correlation that has grown, for instance): the
        // structure must be built afresh, as dropping it would change C.
        if (v != 0.0) {
          kept.invalidate();
          return false;
        }
        continue;
      }
      char& t = taken[static_cast<std::size_t>(slot)];
      one_each = one_each && t == 0;
      t = 1;
      pat.X(slot) = v;
      if (c == m) {
        (*io.dpiv)(m) = pivot_criterion(v, io.tol);
        diagonal[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(m);
      }
    }
  }
  // Kept only when the elements' order cannot matter, and the store's
  // rows and links fit the kept shape's 32 bits.
  if (!one_each) return true;
  const auto fits = [](i64 v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
  };
  kept.scatter_links.resize(static_cast<std::size_t>(2 * lx));
  for (i64 k = 1; k <= lx; ++k) {
    if (!fits(st.IX(1, k)) || !fits(st.IX(2, k))) {
      std::vector<std::int32_t>().swap(kept.scatter_links);
      return true;
    }
    kept.scatter_links[static_cast<std::size_t>(2 * (k - 1))] = static_cast<std::int32_t>(st.IX(1, k));
    kept.scatter_links[static_cast<std::size_t>(2 * k - 1)] = static_cast<std::int32_t>(st.IX(2, k));
  }
  kept.scatter_order.resize(static_cast<std::size_t>(neq));
  for (i64 m = 1; m <= neq; ++m) kept.scatter_order[static_cast<std::size_t>(m - 1)] = (*io.eqorder)(2, m);
  return true;
}

namespace {

// Sizes an array of tails for 0..NEQ; the dense positions have none.
bool tails_sized(Error_handler& errh, const Structure_io& io, Array1<i64>& tails) {
  const i64 neq = io.neq;
  if ((!tails.allocated() || tails.lbound() != 0 || tails.ubound() < neq) && !tails.try_allocate(0, neq, 0)) {
    eht_add_alloc_fail(errh, neq + 1);
    return false;
  }
  for (i64 p = 0; p <= std::min(io.neqd, neq); ++p) tails(p) = p + 1;
  return true;
}

}  // namespace

void contiguous_tails(Error_handler& errh, const Structure_io& io, Array1<i64>& tail_low) {
  if (!tails_sized(errh, io, tail_low)) return;
  const Array1<i64>& cs = *io.colstart;
  const Sparse_mtx_llist& pat = *io.pattern;
  for (i64 p = io.neqd + 1; p <= io.neq; ++p) {
    const i64 first = cs(p - 1), last = cs(p) - 1;
    if (last < first || pat.IX(1, last) != p) {
      tail_low(p) = p + 1;
      continue;
    }
    i64 s = last;
    while (s > first && pat.IX(1, s - 1) == pat.IX(1, s) - 1) --s;
    tail_low(p) = pat.IX(1, s);
  }
}

void tails_in_step(Error_handler& errh, const Structure_io& io, const Array1<i64>& kept, Array1<i64>& now) {
  if (!tails_sized(errh, io, now)) return;
  const Array1<i64>& cs = *io.colstart;
  const Sparse_mtx_llist& pat = *io.pattern;
  for (i64 p = io.neqd + 1; p <= io.neq; ++p) {
    const i64 lo = p <= kept.ubound() ? kept(p) : p + 1;
    now(p) = p + 1;
    if (lo > p) continue;
    const i64 first = cs(p - 1), last = cs(p) - 1;
    const i64 s = last - (p - lo);
    if (s < first || last > pat.SIZE || pat.IX(1, last) != p || pat.IX(1, s) != lo) continue;
    if (first < last && pat.IX(1, first) == p) continue;
    now(p) = lo;
  }
}

}  // namespace tarvex::absorb
