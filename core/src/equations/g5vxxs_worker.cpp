// Record loops of the residual assembly: per record the R^-1-weighted design
// sums v over the listed columns, then the products with the record's own
// design row added into the store (lower triangle): rows of the dense block
// at once, sparse rows through the batch (g5vxxs_batch.hpp), which merges
// them in record order without a walk per product. v is cleared only where
// the previous record listed columns; the per-record cost follows the listed
// columns, never NEQ.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "equations/equation_store.hpp"
#include "equations/g5vemv.hpp"
#include "equations/g5vxxr.hpp"
#include "equations/g5vxxs_internal.hpp"
#include "equations/static_shares.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/g5vvsf.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex::g5vxxs_detail {

bool allocate_work(Error_handler& errh, Work& w, const G5vxxs_args& a) {
  const i64 n_found = std::max<i64>(a.neq - a.neqd, 1) * g5vxxs_found_slots;
  if (batch_kept(w.batch, a.neq, a.neqd) && w.v.allocated() && w.v.lbound() == 1 && w.v.size() == a.neq + 1 &&
      w.list.lbound() == 1 && w.list.size() == a.neq + 1 && w.stamp.size() == a.neq + 1 && w.found.size() == n_found) {
    // No stamp is a record number, so every column is listed afresh.
    w.stamp.fill(0);
    w.found.fill(0);
    w.count = 0;
    restart_batch(w.batch);
    return true;
  }
  w = Work{};
  if (!w.v.try_allocate(1, a.neq + 1, 0.0) || !w.list.try_allocate(1, a.neq + 1, 0) ||
      !w.stamp.try_allocate(1, a.neq + 1, 0) || !w.found.try_allocate(1, n_found, 0)) {
    eht_add_alloc_fail(errh, std::max(a.neq + 1, n_found));
    return false;
  }
  // The products the records can give at most: the batch is sized for them
  // at once (left unset) and grows past them only where the served rows of
  // other records add more, never past its bound.
  i64 expected = 0;
  for (i64 i = 0; i < a.n_records && expected < batch_default_bound; ++i) {
    i64 first = 0, last = 0;
    dmt_row_range(a.design, a.first_record + i, first, last);
    const i64 k = std::max<i64>(last - first + 1, 0);
    expected += k * (k + 1) / 2;
  }
  return allocate_batch(errh, w.batch, a.neq, a.neqd, 0, expected);
}

namespace {

// The work vectors and the store's arrays through their storage, read once
// for many design entries: stores through the double and integer pointers
// of a record's products would otherwise have every array's shape read
// again for each entry. The work vectors have lower bound 1 (allocate_work,
// allocate_batch): element k at [k - 1]. The store's part is read again
// after anything that may move or grow the store.
struct Pass_view {
  const i64* list = nullptr;
  const double* v = nullptr;
  double* xsmd = nullptr;
  i64* row_length = nullptr;
  i64* found = nullptr;
  i64 neqd = 0;
  // The store's elements as plain storage when its arrays have lower
  // bounds 1 and two index rows; held 0 otherwise (nothing is read there).
  const Spmt_index* ix = nullptr;
  double* X = nullptr;
  i64 held = 0;
};

void view_store(Pass_view& p, Sparse_mtx_llist& store) {
  const bool plain =
      store.IX.lbound1() == 1 && store.IX.lbound2() == 1 && store.IX.rows() == 2 && store.X.lbound() == 1;
  p.ix = plain ? store.IX.data() : nullptr;
  p.X = plain ? store.X.data() : nullptr;
  p.held = plain ? std::min({store.LX, store.IX.columns(), store.X.size()}) : 0;
}

Pass_view view_of(const G5vxxs_args& a, Work& w) {
  Pass_view p{.list = w.list.data(), .v = w.v.data(), .xsmd = a.xsmd.data(), .row_length = w.batch.row_length.data(),
              .found = w.found.data(), .neqd = a.neqd};
  view_store(p, a.store);
  return p;
}

// Adds x * v(c') at (c, c') for the first n listed columns c'. Inlined into
// the record loops: a call per design entry costs as much as its products.
[[gnu::always_inline]] inline bool add_products(Error_handler& errh, const G5vxxs_args& a, Work& w, Pass_view& pv,
                                                i64 c, double x, i64 n) {
  const i64* list = pv.list;
  const double* v = pv.v;
  if (c <= pv.neqd) {
    double* row = pv.xsmd + (packed_lower(c, 1) - 1);
    for (i64 k = 0; k < n; ++k) {
      const i64 j = list[k];
      row[j - 1] += x * v[j - 1];
    }
    return true;
  }
  i64& length = pv.row_length[c - pv.neqd - 1];
  if (length >= 0 && length < direct_row_limit) {
    i64* found = pv.found + (c - pv.neqd - 1) * g5vxxs_found_slots;
    const i64 n_found = std::min(n, g5vxxs_found_slots);
    i64 k = 0;
    i64 cursor = 0;
    // The products whose elements sit where the last record's went: the
    // same additions as the walk's, read through the store's own arrays
    // while nothing can move them.
    for (; k < n_found; ++k) {
      const i64 j = list[k];
      const i64 p = found[k];
      if (p < 1 || p > pv.held || pv.ix[2 * (p - 1)] != j) break;
      pv.X[p - 1] += x * v[j - 1];
      cursor = p;
    }
    if (k == n) return true;
    Sparse_mtx_llist& store = a.store;
    const i64 before = store.LX;
    for (; k < n; ++k) {
      const i64 j = list[k];
      const double value = x * v[j - 1];
      if (k < n_found) {
        const i64 p = found[k];
        if (p >= 1 && p <= store.LX && store.IX(1, p) == j) {
          store.X(p) += value;
          cursor = p;
          continue;
        }
      }
      eqs_add(errh, a.xsmd, store, pv.neqd, c, j, value, cursor);
      if (errh.terminate) return false;
      if (k < n_found) found[k] = cursor;
    }
    length += store.LX - before;
    view_store(pv, store);
    return true;
  }
  length = -1;
  const bool ok = batch_room(errh, w.batch, a.store, n);
  view_store(pv, a.store);  // a merge may have grown the store
  if (!ok) return false;
  for (i64 k = 0; k < n; ++k) {
    const i64 j = list[k];
    batch_put(w.batch, c, j, x * v[j - 1]);
  }
  return true;
}

}  // namespace

void l_g5vxxs_store_ssp(Error_handler& errh, const G5vxxs_args& a, i64 rec, Work& w) {
  Pass_view pv = view_of(a, w);
  i64 first = 0, last = 0;
  dmt_row_range(a.design, rec, first, last);
  for (i64 e = first; e <= last; ++e) {
    const i64 c0 = a.design.columns(e);
    if (c0 > a.neq) {
      eht_add(errh, Eht_add_args{.message = "Sparse matrix linked list not set up as expected",
                                 .etype = etype_internal, .routine = "G5VXXS:L_G5VXXS_STORE_SSP"});
      return;
    }
    if (a.exclude(c0) > 0) continue;
    const double x = a.design.values(e);
    i64 n = 0;
    while (n < w.count && w.list(n + 1) <= c0) ++n;
    if (!add_products(errh, a, w, pv, c0, x, n)) return;
  }
}

namespace {

// Lists column c for the record tagged `tag`, starting its sum at 0.
inline void touch(Work& w, i64 c, i64 tag) {
  if (w.stamp(c) != tag) {
    w.stamp(c) = tag;
    w.v(c) = 0.0;
    w.list(++w.count) = c;
  }
}

[[gnu::cold]] void report_bad_column(Error_handler& errh) {
  eht_add(errh, Eht_add_args{.message = "Sparse matrix linked list not set up as expected",
                             .etype = etype_internal, .routine = "G5VXXS:L_G5VXXS_STORE_SSP"});
}

// Asked per design entry: the check stays in the record loop, the report
// out of it.
inline bool column_ok(Error_handler& errh, const G5vxxs_args& a, i64 c) {
  if (c > a.neq || c < 1) [[unlikely]] {
    report_bad_column(errh);
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Sparse products beyond which a section's assembly is not kept for replay
// (its element list is 8 bytes a product).
constexpr i64 replay_max_products = i64{1} << 23;
// Records from which the recording of an assembly is shared out to a team.
constexpr i64 replay_threaded_records = i64{1} << 14;

// The store as plain storage (lower bounds 1, two index rows), which the
// replay reads and writes through.
bool plain_store(const Sparse_mtx_llist& s) {
  return s.IX.lbound1() == 1 && s.IX.lbound2() == 1 && s.IX.rows() == 2 && s.X.lbound() == 1 &&
         s.IX.columns() >= s.LX && s.X.size() >= s.LX;
}

// True when the store holds only the empty rows of a fresh store.
bool empty_store(const G5vxxs_args& a) {
  const Sparse_mtx_llist& s = a.store;
  const i64 rows = a.neq - a.neqd;
  if (s.LX != rows || !plain_store(s)) return false;
  for (i64 r = 1; r <= rows; ++r)
    if (s.IX(1, r) != 1 || s.IX(2, r) != eqs_untouched || s.X(r) != 0.0) return false;
  return true;
}

// The section's design pattern (each record's entry count, then its
// columns), which the key holds whole: a design made again in the storage
// of an earlier one must not pass for it.
void section_pattern(const G5vxxs_args& a, std::vector<i64>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(a.n_records + a.design.nentries));
  for (i64 i = 0; i < a.n_records; ++i) {
    i64 first = 0, last = 0;
    dmt_row_range(a.design, a.first_record + i, first, last);
    out.push_back(last - first);
    for (i64 e = first; e <= last; ++e) out.push_back(a.design.columns(e));
  }
}

// True when the section's design pattern is the one kept.
bool same_pattern(const G5vxxs_args& a, const std::vector<i64>& kept) {
  std::size_t k = 0;
  for (i64 i = 0; i < a.n_records; ++i) {
    i64 first = 0, last = 0;
    dmt_row_range(a.design, a.first_record + i, first, last);
    const std::size_t entries = static_cast<std::size_t>(std::max<i64>(last - first + 1, 0));
    if (kept.size() - k < 1 + entries || kept[k++] != last - first) return false;
    for (i64 e = first; e <= last; ++e)
      if (kept[k++] != a.design.columns(e)) return false;
  }
  return k == kept.size();
}

// The record weights of the loop: record i's at d[i - 1] times weight, or weight.
inline double record_weight(const double* d, double weight, i64 i) { return d != nullptr ? weight * d[i - 1] : weight; }

// True when `rp` holds this call's assembly (see G5vxxs_replay); the store
// has been found empty by the caller.
bool replay_holds(const G5vxxs_args& a, const G5vxxs_replay& rp, const double* d, double weight) {
  if (rp.lx == 0 || a.dense_copy || rp.columns != a.design.columns.data() || rp.n_entries != a.design.nentries ||
      rp.first_record != a.first_record || rp.n_records != a.n_records || rp.neq != a.neq || rp.neqd != a.neqd ||
      !same_pattern(a, rp.pattern))
    return false;
  const i64* excluded = a.exclude.data();
  for (i64 c = 1; c <= a.neq; ++c)
    if ((excluded[c - 1] > 0) != (rp.excluded[static_cast<std::size_t>(c - 1)] != 0)) return false;
  for (i64 i = 1; i <= a.n_records; ++i)
    if ((record_weight(d, weight, i) != 0.0) != (rp.weighs[static_cast<std::size_t>(i - 1)] != 0)) return false;
  return true;
}

// Calls f(c, count) for every entry of a record i_lo .. i_hi that weighs, in
// the loop's order: c its equation (not left out), count the listed columns
// (list[0 .. count), the row's equations up to this entry).
template <class F>
void each_entry(const G5vxxs_args& a, const double* d, double weight, i64 i_lo, i64 i_hi, i64* list, F&& f) {
  const i64* excluded = a.exclude.data();
  for (i64 i = i_lo; i <= i_hi; ++i) {
    if (record_weight(d, weight, i) == 0.0) continue;
    i64 first = 0, last = 0;
    dmt_row_range(a.design, a.first_record + i - 1, first, last);
    i64 count = 0;
    for (i64 e = first; e <= last; ++e) {
      const i64 c = a.design.columns(e);
      if (excluded[c - 1] > 0) continue;
      list[count++] = c;
      f(c, count, list);
    }
  }
}

// The team that records an assembly for replay: one thread for a small
// section, and no more threads than keep each one's counts and marks of
// every row within the records it shares out.
i64 replay_team(const G5vxxs_args& a, i64 rows) {
  const i64 records = a.n_records;
  if (a.threads < 2 || records < replay_threaded_records) return 1;
  return std::max<i64>(1, std::min<i64>(a.threads, records / std::max<i64>(rows, 1)));
}

// Keeps this call's assembly for replay (see G5vxxs_replay) when it started
// on an empty store; the store is as the call left it. Nothing is kept when
// an element cannot be found or the products are too many, nor where the
// batch merged less than an eighth of them: rows short enough for the direct
// adds find their elements at once, and a replay would save less than its
// recording and its key cost.
[[gnu::noinline]] void record_replay(const G5vxxs_args& a, const double* d, double weight, Work& w) {
  G5vxxs_replay& rp = w.replay;
  rp = G5vxxs_replay{};
  const Sparse_mtx_llist& s = a.store;
  if (a.dense_copy || !plain_store(s)) return;
  if (w.batch.merged == 0) return;
  const i64 neq = a.neq, neqd = a.neqd, rows = neq - neqd;
  // The sparse products grouped by row, in arrival order within a row: the
  // records are shared out in stretches, in order, each counting its
  // products of every row and then placing them after those of the
  // stretches before it, where one pass over the records places them.
  const i64 team = replay_team(a, rows);
  const i64 width = rows + 2;
  std::vector<i64> counts(static_cast<std::size_t>(team * width), 0);  // stretch t's of row r at [t * width + r]
  std::vector<i64> stretch_total(static_cast<std::size_t>(team + 1), 0);
  // The last stretch lists its records' columns where one pass lists them.
  std::vector<i64> lists(static_cast<std::size_t>((team - 1) * (neq + 1)), 0);
  const auto list_of = [&](i64 t) {
    return t == team - 1 ? w.list.data() : lists.data() + t * (neq + 1);
  };
  const auto stretch = [&](i64 t, i64& lo, i64& hi) {
    lo = 1 + a.n_records * t / team;
    hi = a.n_records * (t + 1) / team;
  };
  shared_out(team, team, [&](i64 t0, i64 t1) {
    for (i64 t = t0; t < t1; ++t) {
      i64 lo = 0, hi = 0, total = 0;
      stretch(t, lo, hi);
      i64* c_t = counts.data() + t * width;
      each_entry(a, d, weight, lo, hi, list_of(t), [&](i64 c, i64 count, const i64*) {
        if (c <= neqd) return;
        c_t[c - neqd] += count;
        total += count;
      });
      stretch_total[static_cast<std::size_t>(t + 1)] = total;
    }
  });
  i64 total = 0;
  for (i64 t = 1; t <= team; ++t) total += stretch_total[static_cast<std::size_t>(t)];
  if (total > replay_max_products || 8 * w.batch.merged < total) return;
  for (i64 t = 1; t <= team; ++t) stretch_total[static_cast<std::size_t>(t)] += stretch_total[static_cast<std::size_t>(t - 1)];
  // row_begin[r]: row r's first product; each stretch's count of a row
  // becomes where its products of the row start.
  std::vector<i64> row_begin(static_cast<std::size_t>(rows + 2), 0);
  std::vector<i64> starts(counts.size(), 0);
  for (i64 r = 1; r <= rows; ++r) {
    i64 at = row_begin[static_cast<std::size_t>(r)];
    for (i64 t = 0; t < team; ++t) {
      starts[static_cast<std::size_t>(t * width + r)] = at;
      at += counts[static_cast<std::size_t>(t * width + r)];
    }
    row_begin[static_cast<std::size_t>(r + 1)] = at;
  }
  std::vector<i64>().swap(counts);
  // Every position is written once by the placing pass (the rows' products
  // fill them exactly), which is also the first to touch their pages.
  const std::unique_ptr<i64[]> order(new i64[static_cast<std::size_t>(std::max<i64>(total, 1))]),
      column(new i64[static_cast<std::size_t>(std::max<i64>(total, 1))]);
  shared_out(team, team, [&](i64 t0, i64 t1) {
    for (i64 t = t0; t < t1; ++t) {
      i64 lo = 0, hi = 0;
      stretch(t, lo, hi);
      i64 seq = stretch_total[static_cast<std::size_t>(t)];
      i64* fill = starts.data() + t * width;
      each_entry(a, d, weight, lo, hi, list_of(t), [&](i64 c, i64 count, const i64* listed) {
        if (c <= neqd) return;
        i64& at = fill[c - neqd];
        for (i64 k = 0; k < count; ++k) {
          order[static_cast<std::size_t>(at)] = seq++;
          column[static_cast<std::size_t>(at++)] = listed[k];
        }
      });
    }
  });
  std::vector<i64>().swap(starts);
  std::vector<i64>().swap(lists);
  // Each row's chain walked once: the element of every column, then the
  // element of every product. A product that first meets an element other
  // than the row's lead (column 1) or diagonal sets it: those two start at
  // 0 in a fresh row, every other element is made by its first product.
  // The rows are shared out in stretches of about equal products, each
  // with its own marks; any stretch that finds a chain it cannot follow
  // has nothing kept.
  rp.element.resize(static_cast<std::size_t>(total));
  std::atomic<bool> broken{false};
  // Share t's marks by column (node_of, node_row, seen_row) at [(3 t + m) (neq + 1)].
  std::vector<i64> marks(static_cast<std::size_t>(3 * team * (neq + 1)), 0);
  shared_out(team, team, [&](i64 t0, i64 t1) {
    i64* const node_of = marks.data() + 3 * t0 * (neq + 1);
    i64* const node_row = node_of + (neq + 1);
    i64* const seen_row = node_row + (neq + 1);
    // The first row whose products start at or after the share's.
    const auto first_row = [&](i64 t) {
      const i64 from = total * t / team;
      return static_cast<i64>(std::lower_bound(row_begin.begin() + 1, row_begin.begin() + rows + 1, from) -
                              row_begin.begin());
    };
    const i64 r_lo = first_row(t0), r_hi = t1 == team ? rows + 1 : first_row(t1);
    for (i64 r = r_lo; r < r_hi && !broken.load(std::memory_order_relaxed); ++r) {
      const i64 b = row_begin[static_cast<std::size_t>(r)], n = row_begin[static_cast<std::size_t>(r + 1)] - b;
      if (n == 0) continue;
      const i64 i = neqd + r;
      i64 p = r;
      for (i64 steps = 0;; ++steps) {
        const i64 col = s.IX(1, p);
        if (steps > s.LX || col < 1 || col > neq) {
          broken = true;
          return;
        }
        node_of[static_cast<std::size_t>(col)] = p;
        node_row[static_cast<std::size_t>(col)] = r;
        const i64 link = s.IX(2, p);
        if (link == 0 || link == eqs_untouched) break;
        if (link < 1 || link > s.LX) {
          broken = true;
          return;
        }
        p = link;
      }
      for (i64 x = b; x < b + n; ++x) {
        const i64 j = column[static_cast<std::size_t>(x)];
        if (node_row[static_cast<std::size_t>(j)] != r) {
          broken = true;
          return;
        }
        const bool sets = seen_row[static_cast<std::size_t>(j)] != r && j != 1 && j != i;
        seen_row[static_cast<std::size_t>(j)] = r;
        rp.element[static_cast<std::size_t>(order[static_cast<std::size_t>(x)])] =
            2 * node_of[static_cast<std::size_t>(j)] + (sets ? 1 : 0);
      }
    }
  });
  if (broken) {
    rp = G5vxxs_replay{};
    return;
  }
  rp.ix.assign(s.IX.data(), s.IX.data() + 2 * s.LX);
  rp.lx = s.LX;
  rp.columns = a.design.columns.data();
  rp.n_entries = a.design.nentries;
  section_pattern(a, rp.pattern);
  rp.first_record = a.first_record;
  rp.n_records = a.n_records;
  rp.neq = neq;
  rp.neqd = neqd;
  rp.excluded.resize(static_cast<std::size_t>(neq));
  for (i64 c = 1; c <= neq; ++c) rp.excluded[static_cast<std::size_t>(c - 1)] = a.exclude(c) > 0 ? 1 : 0;
  rp.weighs.resize(static_cast<std::size_t>(a.n_records));
  for (i64 i = 1; i <= a.n_records; ++i)
    rp.weighs[static_cast<std::size_t>(i - 1)] = record_weight(d, weight, i) != 0.0 ? 1 : 0;
}

// The record loop of uni_weighted: per record that weighs, `on_record(i,
// wt)`, then per entry of its row that is not left out, v(c) = x wt, c
// listed, and `on_entry(c, x, count)` with the row's equations up to this
// entry listed (list[0 .. count)); a record of no weight is counted as
// skipped. False when a column lies outside the equations (reported) or an
// entry's step fails. Inlined into both of its callers: the per-entry work
// is a few products.
template <class Record, class Entry>
[[gnu::always_inline]] inline bool weighted_records(Error_handler& errh, const G5vxxs_args& a, const double* d,
                                                    double weight, Work& w, Record&& on_record, Entry&& on_entry) {
  const i64 neq = a.neq;
  const i64* excluded = a.exclude.data();  // equation c at [c - 1]
  double* v = w.v.data();                  // the work vectors' lower bounds are 1
  i64* list = w.list.data();
  for (i64 i = 1; i <= a.n_records; ++i) {
    const double wt = record_weight(d, weight, i);
    if (wt == 0.0) {
      ++a.skipped;
      continue;
    }
    on_record(i, wt);
    i64 first = 0, last = 0;
    dmt_row_range(a.design, a.first_record + i - 1, first, last);
    i64 count = 0;
    if (first <= last) {
      // The row through its storage.
      const i64* cols = &a.design.columns(first);
      const double* xs = &a.design.values(first);
      for (i64 e = 0; e <= last - first; ++e) {
        const i64 c = cols[e];
        if (c > neq || c < 1) [[unlikely]] {
          report_bad_column(errh);
          return false;
        }
        if (excluded[c - 1] > 0) continue;
        const double x = xs[e];
        v[c - 1] = x * wt;
        list[count++] = c;
        if (!on_entry(c, x, count)) return false;
      }
    }
    w.count = count;
  }
  return true;
}

// The record loop of uni_weighted on a held assembly (replay_holds, empty
// store): the dense rows as the loop adds them, each sparse product straight
// into its element.
void replay_weighted(Error_handler& errh, const G5vxxs_args& a, const double* d, double weight, Work& w) {
  const G5vxxs_replay& rp = w.replay;
  Sparse_mtx_llist& s = a.store;
  if (s.SIZE < rp.lx) {
    spmt_reserve(errh, s, rp.lx,
                 Spmt_reserve_args{.add = false, .written_by_caller = rp.lx, .values_by_caller = true});
    if (errh.terminate) return;
  }
  if (s.IX.lbound1() != 1 || s.IX.lbound2() != 1 || s.IX.rows() != 2 || s.X.lbound() != 1 ||
      s.IX.columns() < rp.lx || s.X.size() < rp.lx) [[unlikely]] {
    report_bad_column(errh);
    return;
  }
  std::copy(rp.ix.begin(), rp.ix.end(), s.IX.data());
  double* X = s.X.data();  // element p at [p - 1]
  std::fill(X, X + rp.lx, 0.0);
  s.LX = rp.lx;
  const i64* element = rp.element.data();
  const i64 n_elements = static_cast<i64>(rp.element.size());
  i64 next = 0;
  const i64 neqd = a.neqd;
  const double* v = w.v.data();
  const i64* list = w.list.data();
  Pass_view pv = view_of(a, w);  // the dense rows' adds as the loop makes them
  weighted_records(
      errh, a, d, weight, w, [](i64, double) {},
      [&](i64 c, double x, i64 count) {
        if (c <= neqd) return add_products(errh, a, w, pv, c, x, count);
        if (next + count > n_elements) [[unlikely]] {
          report_bad_column(errh);
          return false;
        }
        for (i64 k = 0; k < count; ++k) {
          const double value = x * v[list[k] - 1];
          const i64 t = element[next++];
          double& to = X[(t >> 1) - 1];
          to = (t & 1) != 0 ? value : to + value;
        }
        return true;
      });
}

}  // namespace

void uni_weighted(Error_handler& errh, const G5vxxs_args& a, i64 kind, double weight, Work& w) {
  const double* d = nullptr;
  if (kind >= 0) {
    const Ainv_mtx& m = a.known.m(kind);
    if (m.ainv.size() < a.n_records) {
      eht_add(errh, Eht_add_args{.message = "weights shorter than the records of the section",
                                 .etype = etype_internal, .iv = m.ainv.size()});
      return;
    }
    d = m.ainv.data();
  }
  Pass_view pv = view_of(a, w);
  const i64 neq = a.neq;
  const bool dense_copy = a.dense_copy;
  if (a.n_records > 0 && (a.exclude.lbound() != 1 || a.exclude.size() < neq)) {
    report_bad_column(errh);
    return;
  }
  const bool from_empty = !dense_copy && empty_store(a);
  // A call that reads what the kept assembly read takes it whole; any other
  // call on an empty store keeps what it makes for the next one.
  const bool keeps = from_empty && sums_worth_keeping(a);
  bool design_same = false;
  if (keeps && kept_sums_hold(a, d, weight, w.kept, design_same)) {
    w.kept.design_current = true;
    take_kept_sums(errh, a, w.kept);
    return;
  }
  std::vector<double> dense_before;
  if (keeps && !w.kept.design_moves) dense_before.assign(a.xsmd.data(), a.xsmd.data() + a.xsmd.size());
  const i64 skipped_before = a.skipped;
  if (from_empty && replay_holds(a, w.replay, d, weight)) {
    replay_weighted(errh, a, d, weight, w);
    if (keeps && !errh.terminate) keep_sums(a, d, weight, std::move(dense_before), a.skipped - skipped_before,
                                            design_same, w.kept);
    return;
  }
  i64 drow = 0;
  double record_wt = 0.0;
  const bool walked = weighted_records(
      errh, a, d, weight, w,
      [&](i64 i, double wt) {
        drow = a.neq + a.records_before + i;
        record_wt = wt;
        if (dense_copy) dense_put(a, drow, drow, wt);
      },
      [&](i64 c, double x, i64 count) {
        if (dense_copy) dense_put(a, drow, c, x * record_wt);
        return add_products(errh, a, w, pv, c, x, count);
      });
  if (!walked) return;
  flush_batch(errh, w.batch, a.store);
  if (errh.terminate) return;
  // Sums kept for the first time are what the next call is expected to
  // take: the replay is recorded only by a call whose kept sums did not
  // serve (other weights, a design that moves), and so serves the calls
  // after it. The recording costs about as much as the walk it spares.
  const bool first_keep = keeps && !w.kept.held;
  if (keeps) keep_sums(a, d, weight, std::move(dense_before), a.skipped - skipped_before, design_same, w.kept);
  if (from_empty && !(first_keep && w.kept.held)) {
    record_replay(a, d, weight, w);
  } else {
    w.replay = G5vxxs_replay{};
  }
}

void uni_rows(Error_handler& errh, const G5vxxs_args& a, Work& w) {
  // Work vectors of the served rows: the product runs over the section's records.
  i64 maxd = 1;
  for (i64 k = a.first_structure; k < a.first_structure + a.n_structures; ++k)
    maxd = std::max(maxd, a.struc(struc_order, k));
  Array1<double> rv, v2;
  Array1<i64> rcols, cursor;
  if (!rv.try_allocate(1, a.n_records, 0.0) || !rcols.try_allocate(1, a.n_records + maxd + 1, 0) ||
      !v2.try_allocate(1, maxd, 0.0) || !cursor.try_allocate(1, maxd + 1, 0)) {
    eht_add_alloc_fail(errh, a.n_records + maxd + 1);
    return;
  }
  for (i64 i = 1; i <= a.n_records; ++i) {
    i64 count = 0;
    g5vxxr(errh, G5vxxr_args{.r = i, .m = a.n_structures, .struc = a.struc, .first = a.first_structure, .v = rv,
                             .cols = rcols, .count = count, .work = a.ev.work, .s = a.sigma2,
                             .special = a.derivative_component, .o = a.derivative_parameter,
                             .gamdsc = a.ev.gamdsc, .strdsc = a.ev.strdsc, .scale = a.root_weights,
                             .t = a.records_before, .known = a.known, .cursor = cursor, .v2 = v2});
    if (errh.terminate) return;
    const i64 rec = a.first_record + i - 1;
    const i64 drow = a.neq + a.records_before + i;
    w.count = 0;
    touch(w, 1, rec);  // the list starts with the response column
    for (i64 l = 1; l <= count; ++l) {
      const i64 k = rcols(l);
      const double r = rv(k);
      if (a.dense_copy && k <= i) dense_put(a, drow, a.neq + a.records_before + k, r);
      i64 first = 0, last = 0;
      dmt_row_range(a.design, a.first_record + k - 1, first, last);
      for (i64 e = first; e <= last; ++e) {
        const i64 c = a.design.columns(e);
        if (!column_ok(errh, a, c)) return;
        if (a.exclude(c) > 0) continue;
        touch(w, c, rec);
        w.v(c) += r * a.design.values(e);
      }
    }
    std::sort(w.list.data(), w.list.data() + w.count);
    w.list(w.count + 1) = a.neq + 1;
    if (a.dense_copy)
      for (i64 l = 1; l <= w.count; ++l) dense_put(a, drow, w.list(l), w.v(w.list(l)));
    l_g5vxxs_store_ssp(errh, a, rec, w);
    if (errh.terminate) return;
  }
  flush_batch(errh, w.batch, a.store);
}

void multi_units(Error_handler& errh, const G5vxxs_args& a, double scale, const double* unit_weights, Work& w) {
  const i64 J = a.n_traits;
  const i64 units = a.n_records / J;
  const i64 tc = a.first_structure + 1;  // the trait structure follows the units' structure
  const Array1<i64>& lcode = *a.lcode;
  const Array2<i64>& pat = *a.patterns;
  Array2<double> out;
  Array1<double> row;
  Array1<i64> cols, cursor;
  if (!out.try_allocate(1, J, 1, std::max<i64>(units, 1), 0.0) || !row.try_allocate(1, J, 0.0) ||
      !cols.try_allocate(1, J + 1, 0) || !cursor.try_allocate(1, J + 1, 0)) {
    eht_add_alloc_fail(errh, J * units);
    return;
  }
  auto present = [&](i64 u, i64 t) {
    const i64 code = lcode(a.first_unit + u);
    return code > 0 && ((pat(1, code) >> (J - t)) & 1) == 1;
  };
  auto unit_scale = [&](i64 u) { return unit_weights != nullptr ? scale * unit_weights[u - 1] : scale; };

  // log|R| over the present records: per unit -log|Sigma_p^-1| (the pattern's
  // inverse restricted to its present traits) - n_u log(s w_u).
  std::vector<double> pattern_logdet;
  std::vector<char> pattern_done;
  for (i64 u = 1; u <= units; ++u) {
    const i64 code = lcode(a.first_unit + u);
    if (code <= 0) continue;
    if (static_cast<i64>(pattern_done.size()) < code) {
      pattern_done.resize(static_cast<std::size_t>(code), 0);
      pattern_logdet.resize(static_cast<std::size_t>(code), 0.0);
    }
    std::vector<i64> traits;
    for (i64 t = 1; t <= J; ++t)
      if (present(u, t)) traits.push_back(t);
    const i64 np = static_cast<i64>(traits.size());
    const double su = unit_scale(u);
    if (su <= 0.0) continue;  // skipped below; no contribution
    if (!pattern_done[static_cast<std::size_t>(code - 1)]) {
      std::vector<double> packed(static_cast<std::size_t>(np * (np + 1) / 2), 0.0);
      for (i64 x = 1; x <= np; ++x) {
        i64 count = 0, q = traits[static_cast<std::size_t>(x - 1)] - 1;
        for (i64 k = 1; k <= J; ++k) row(k) = 0.0;
        const i64 triple[3] = {pat(3, code), pat(4, code), pat(5, code)};
        g5vvrw(errh, G5vvrw_args{.row = row, .cols = cols, .count = count, .index = q, .n = J, .triple = triple,
                                 .struc = &a.struc(1, tc), .work = a.ev.work, .b = 0,
                                 .vclass = a.struc(struc_class, tc), .known = a.known, .cursor = cursor});
        if (errh.terminate) return;
        for (i64 y = 1; y <= x; ++y) {
          const i64 c = traits[static_cast<std::size_t>(y - 1)];
          double val = 0.0;
          for (i64 l = 1; l <= count; ++l)
            if (cols(l) == c) val = row(c);
          packed[static_cast<std::size_t>(packed_lower(x, y) - 1)] = val;
        }
      }
      double ld = 0.0;
      i64 nsing = 0;
      g5vvsd9(errh, np, packed.data(), ld, nsing);
      if (errh.terminate) return;
      pattern_logdet[static_cast<std::size_t>(code - 1)] = ld;
      pattern_done[static_cast<std::size_t>(code - 1)] = 1;
    }
    a.logdet += -pattern_logdet[static_cast<std::size_t>(code - 1)] - static_cast<double>(np) * std::log(su);
  }

  for (i64 t = 1; t <= J; ++t) {
    g5vxxm(errh, G5vxxm_args{.out = out, .o = t, .nrec = units, .n = J, .lcode = lcode,
                             .lcode_offset = a.first_unit, .struc = a.struc, .column = tc, .work = a.ev.work,
                             .scale = nullptr,
                             .t = 0, .known = a.known, .cursor = cursor, .patterns = pat});
    if (errh.terminate) return;
    for (i64 u = 1; u <= units; ++u) {
      const i64 local = (u - 1) * J + t;
      const i64 rec = a.first_record + local - 1;
      const double su = unit_scale(u);
      if (!present(u, t) || su == 0.0) {
        ++a.skipped;
        continue;
      }
      const i64 drow = a.neq + a.records_before + local;
      w.count = 0;
      for (i64 s = 1; s <= J; ++s) {
        const double e = out(s, u);
        if (e == 0.0) continue;
        if (a.dense_copy && s <= t) dense_put(a, drow, a.neq + a.records_before + (u - 1) * J + s, e * su);
        i64 first = 0, last = 0;
        dmt_row_range(a.design, a.first_record + (u - 1) * J + s - 1, first, last);
        for (i64 k = first; k <= last; ++k) {
          const i64 c = a.design.columns(k);
          if (!column_ok(errh, a, c)) return;
          if (a.exclude(c) > 0) continue;
          touch(w, c, rec);
          w.v(c) += e * a.design.values(k);
        }
      }
      if (su != 1.0)
        for (i64 l = 1; l <= w.count; ++l) w.v(w.list(l)) *= su;
      if (a.dense_copy)
        for (i64 l = 1; l <= w.count; ++l) dense_put(a, drow, w.list(l), w.v(w.list(l)));
      std::sort(w.list.data(), w.list.data() + w.count);
      w.list(w.count + 1) = a.neq + 1;
      l_g5vxxs_store_ssp(errh, a, rec, w);
      if (errh.terminate) return;
    }
  }
  flush_batch(errh, w.batch, a.store);
}

}  // namespace tarvex::g5vxxs_detail
