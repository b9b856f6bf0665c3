// The residual pass's blocks of records on an inverse (g5vrie_internal.hpp).
// Reads C-inverse through the view only; its workspace is the block's own.
// A record of t entries reads t(t+1)/2 elements of C-inverse: all of them
// in the sparse rows but for the dense block. Taken in record order, nearly
// every read misses the cache on a filled factor (a binary search of a row
// of thousands of columns for the pair of two factors' levels). Visited by
// their highest equation, the records sharing it read one row in turn; the
// diagonal and the lowest column of the other rows (often the mean's) are
// kept by equation once read.
#include "iteration/g5vrie_internal.hpp"

#include <algorithm>

#include "alloc_guard.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex::rie {

namespace {

using i64 = std::int64_t;

std::size_t sz(i64 v) { return static_cast<std::size_t>(v); }

// A row is spread out by column for its records where they read it at
// least once per 16 of its columns: a binary search of the row costs about
// as much as spreading and clearing 16 of its elements.
constexpr double map_reads_per_column = 1.0 / 16.0;

// Elements of C-inverse as Cinv_view::at gives them, read from the mapped
// row, the kept diagonal and lowest columns, or the view.
struct Lookup {
  const Cinv_view& cinv;
  Record_quads& q;
  i64 mapped = 0;  // the row the map holds, 0: none

  void cache(i64 e) {
    if (q.cached[sz(e)]) return;
    q.cached[sz(e)] = 1;
    q.diagonal[sz(e)] = cinv.at(e, e);
    q.lowest[sz(e)] = 0;
    if (e > cinv.NEQD) {
      const i64 lo = (*cinv.last)(e - 1) + 1, hi = (*cinv.last)(e);
      if (lo <= hi) {
        q.lowest[sz(e)] = cinv.rows->IX(1, hi);
        q.lowest_value[sz(e)] = cinv.rows->X(hi);
      }
    }
  }
  void map(i64 i) {
    unmap();
    const i64 lo = (*cinv.last)(i - 1) + 1, hi = (*cinv.last)(i);
    for (i64 p = lo; p <= hi; ++p) q.row_values[sz(cinv.rows->IX(1, p))] = cinv.rows->X(p);
    mapped = i;
  }
  void unmap() {
    if (mapped == 0) return;
    const i64 lo = (*cinv.last)(mapped - 1) + 1, hi = (*cinv.last)(mapped);
    for (i64 p = lo; p <= hi; ++p) q.row_values[sz(cinv.rows->IX(1, p))] = 0.0;
    mapped = 0;
  }
  // (i, j), j < i, i an equation the block has cached.
  double below(i64 i, i64 j) const {
    if (i <= cinv.NEQD) return (*cinv.xsmd)(packed_lower(i, j));
    if (i == mapped) return q.row_values[sz(j)];
    if (j == q.lowest[sz(i)]) return q.lowest_value[sz(i)];
    return cinv.at(i, j);
  }
  double at(i64 i, i64 j) const {
    if (i == j) return q.diagonal[sz(i)];
    return i > j ? below(i, j) : below(j, i);
  }
};

// The block's records by their highest equation, stable, into q.order.
void order_records(Record_quads& q, i64 neq) {
  const i64 n = q.records();
  q.order.resize(sz(n));
  if (neq + 1 <= 4 * n) {
    q.count.assign(sz(neq + 2), 0);
    for (const Quad_record& r : q.block) ++q.count[sz(r.key + 1)];
    for (i64 k = 1; k <= neq + 1; ++k) q.count[sz(k)] += q.count[sz(k - 1)];
    for (i64 b = 0; b < n; ++b) q.order[sz(q.count[sz(q.block[sz(b)].key)]++)] = b;
  } else {
    for (i64 b = 0; b < n; ++b) q.order[sz(b)] = b;
    std::stable_sort(q.order.begin(), q.order.end(),
                     [&](i64 x, i64 y) { return q.block[sz(x)].key < q.block[sz(y)].key; });
  }
}

// Records visited this far ahead have their record, entries and output
// fetched early: consecutive records are far apart in memory.
constexpr i64 fetch_ahead = 8;

}  // namespace

bool Record_quads::reserve(i64 records, i64 entry_count) {
  return alloc_succeeds([&] {
    block.reserve(sz(std::min(records, record_limit)));
    entries.reserve(sz(std::min(entry_count, entry_limit)));
  });
}

bool Record_quads::add(const std::vector<i64>& equations, const Array1<double>& u, i64 record_row,
                       double record_diag, double record_scale) {
  const std::size_t had = entries.size();
  const bool added = alloc_succeeds([&] {
    i64 key = 0;
    for (const i64 e : equations) {
      entries.push_back(Quad_entry{.eq = e, .w = u(e)});
      key = std::max(key, e);
    }
    block.push_back(Quad_record{.row = record_row, .first = static_cast<i64>(had),
                                .count = static_cast<i64>(equations.size()), .key = key,
                                .diag = record_diag, .scale = record_scale});
  });
  if (!added) entries.resize(had);
  return added;
}

bool Record_quads::finish(const Cinv_view& cinv, Array2<double>& records_matrix) {
  const i64 n = records();
  if (n == 0) return true;
  const i64 neq = cinv.NEQ;
  const bool ready = alloc_succeeds([&] {
    if (static_cast<i64>(row_values.size()) < neq + 1) {
      row_values.assign(sz(neq + 1), 0.0);
      cached.assign(sz(neq + 1), 0);
      diagonal.assign(sz(neq + 1), 0.0);
      lowest.assign(sz(neq + 1), 0);
      lowest_value.assign(sz(neq + 1), 0.0);
    }
    order_records(*this, neq);
  });
  if (!ready) return false;
  Lookup look{.cinv = cinv, .q = *this};
  for (i64 s = 0; s < n;) {
    // The run of records whose highest equation is k, and their reads of
    // row k beside its diagonal.
    const i64 k = block[sz(order[sz(s)])].key;
    i64 e = s, reads = 0;
    for (; e < n && block[sz(order[sz(e)])].key == k; ++e)
      reads += std::max<i64>(block[sz(order[sz(e)])].count - 1, 0);
    if (k > cinv.NEQD) {
      const double columns = static_cast<double>((*cinv.last)(k) - (*cinv.last)(k - 1));
      if (static_cast<double>(reads) >= map_reads_per_column * columns) look.map(k);
    }
    for (; s < e; ++s) {
      if (s + 2 * fetch_ahead < n) __builtin_prefetch(&block[sz(order[sz(s + 2 * fetch_ahead)])]);
      if (s + fetch_ahead < n) {
        const Quad_record& ahead = block[sz(order[sz(s + fetch_ahead)])];
        __builtin_prefetch(&entries[sz(ahead.first)]);
        __builtin_prefetch(&records_matrix(ahead.row, 3), 1);
      }
      const Quad_record& r = block[sz(order[sz(s)])];
      const Quad_entry* x0 = entries.data() + r.first;
      const Quad_entry* x1 = x0 + r.count;
      for (const Quad_entry* x = x0; x < x1; ++x) look.cache(x->eq);
      // The sum as the gather order gives it, each pair once.
      double quad = 0.0;
      for (const Quad_entry* x = x0; x < x1; ++x) {
        const i64 Zx = x->eq;
        const double ux = x->w;
        double cross = 0.0;
        for (const Quad_entry* y = x0; y < x; ++y) cross += y->w * look.at(Zx, y->eq);
        quad += ux * (ux * look.at(Zx, Zx) + 2.0 * cross);
      }
      records_matrix(r.row, 3) = r.diag - r.scale * quad;
    }
    look.unmap();
  }
  block.clear();
  entries.clear();
  return true;
}

}  // namespace tarvex::rie
