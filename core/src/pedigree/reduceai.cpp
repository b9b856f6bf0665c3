// The A-inverse reduced to the identities to keep: the others are absorbed
// by Gaussian elimination, last number first, so that what is left is the
// Schur complement, the inverse of the kept identities' own relationship
// matrix; log det A of the kept identities is log det A less the sum of the
// logs of the pivots' inverses.
//
// Dropped identities are numbered from n downwards in their order, kept ones
// 1..m in theirs. The eliminated row i holds every coupling of i with a lower
// number; its updates land in rows below i only, and each is a merge of
// two column-sorted lists. Rows are vectors that grow with the fill-in, so
// the work space follows the data; running out of memory is reported, never
// a write past an end.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ainv_kernels.hpp"
#include "alloc_failure.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;
using Row = std::vector<std::pair<i64, double>>;  // (column, value), columns ascending

// Adds the updates (columns ascending, all at or below the row) into `row`.
void merge_into(Row& row, const Row& updates, Row& scratch) {
  scratch.clear();
  scratch.reserve(row.size() + updates.size());
  std::size_t a = 0, b = 0;
  while (a < row.size() || b < updates.size()) {
    if (b == updates.size() || (a < row.size() && row[a].first < updates[b].first)) {
      scratch.push_back(row[a++]);
    } else if (a == row.size() || updates[b].first < row[a].first) {
      scratch.push_back(updates[b++]);
    } else {
      scratch.emplace_back(row[a].first, row[a].second + updates[b].second);
      ++a;
      ++b;
    }
  }
  row.swap(scratch);
}

}  // namespace

void reduceai(Error_handler& errh, std::int64_t& n, Array2<std::int64_t>& keep, Ainv_mtx& entry, bool& reduced) {
  Frame frame(errh, "REDUCEAI");
  if (entry.storage_type != storage_sparse || entry.nrow != n || n < 0 || keep.lbound1() != 1 ||
      keep.ubound1() < 3 || keep.lbound2() != 1 || keep.ubound2() < n || entry.lainv.ubound() < n + entry.nnz ||
      entry.ainv.ubound() < entry.nnz) {
    eht_add(errh, {.message = "unexpected value for NAN, observed = " + std::to_string(n) +
                              ", expected = " + std::to_string(entry.nrow),
                   .etype = etype_internal, .terminate = true});
    eht_add(errh, "or unexpected type for AMX, observed = " + std::to_string(entry.storage_type) + ", expected = 7",
            etype_continuation);
    return;
  }
  i64 m = 0;
  for (i64 k = 1; k <= n; ++k)
    if (keep(1, k) == 1) ++m;
  if (m == 0) {
    eht_add(errh, "reducing the inverse relationship matrix would result in zero", etype_notice);
    eht_add(errh, "individuals being used. No reduction will therefore be done", etype_continuation);
    reduced = false;
    return;
  }
  // Renumbering: row 3 old to new, row 2 new to old.
  {
    i64 kept = 0, dropped = n + 1;
    for (i64 k = 1; k <= n; ++k) {
      const i64 v = keep(1, k) == 1 ? ++kept : --dropped;
      keep(3, k) = v;
      keep(2, v) = k;
    }
  }

  std::vector<Row> rows;
  Row updates, scratch;
  double logdet = entry.ldet;
  if (!eht_try_alloc(errh, n, [&]() -> bool {
        rows.resize(static_cast<std::size_t>(n + 1));
        for (i64 h = 1; h <= n; ++h) {
          const i64 last = h < n ? entry.lainv(h + 1) : entry.nnz;
          for (i64 p = entry.lainv(h) + 1; p <= last; ++p) {
            const i64 c = entry.lainv(n + p);
            if (c < 1 || c > h) {
              eht_add(errh, {.message = "A-inverse element outside the lower triangle at row " + std::to_string(h),
                             .etype = etype_internal, .terminate = true});
              return false;
            }
            const i64 u = keep(3, h), v = keep(3, c);
            rows[std::size_t(std::max(u, v))].emplace_back(std::min(u, v), entry.ainv(p));
          }
        }
        for (i64 i = 1; i <= n; ++i) {
          Row& r = rows[std::size_t(i)];
          std::sort(r.begin(), r.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
          if (r.empty() || r.back().first != i) r.emplace_back(i, 0.0);
        }
        for (i64 i = n; i > m; --i) {
          Row pivot;
          pivot.swap(rows[std::size_t(i)]);
          const double u = pivot.back().second;
          if (!(u > 0.0)) {
            eht_add(errh,
                    {.message = "the A-inverse is not positive definite at identity " + std::to_string(keep(2, i)),
                     .etype = etype_error, .terminate = true});
            return false;
          }
          logdet += std::log(u);
          const std::size_t off = pivot.size() - 1;
          for (std::size_t b = 0; b < off; ++b) {
            const auto [j, xj] = pivot[b];
            updates.clear();
            for (std::size_t a = 0; a <= b; ++a) updates.emplace_back(pivot[a].first, -(pivot[a].second * xj / u));
            merge_into(rows[std::size_t(j)], updates, scratch);
          }
        }
        return true;
      }))
    return;

  i64 expected = 0;
  for (i64 v = 1; v <= m; ++v) expected += static_cast<i64>(rows[std::size_t(v)].size());
  Array1<double> values;
  Array1<i64> index;
  if (!values.try_allocate(1, std::max<i64>(expected, 1), 0.0) ||
      !index.try_allocate(1, std::max<i64>(m + expected, 1), 0)) {
    eht_add_alloc_fail(errh, m + 2 * expected);
    return;
  }
  i64 copied = 0;
  for (i64 v = 1; v <= m; ++v) {
    index(v) = copied;
    for (const auto& [c, x] : rows[std::size_t(v)]) {
      if (copied == expected) break;
      ++copied;
      values(copied) = x;
      index(m + copied) = c;
    }
  }
  if (copied != expected) {
    eht_add(errh, {.message = "unexpected number of values copied back: [" + std::to_string(copied) + " " +
                              std::to_string(expected) + "]",
                   .etype = etype_internal, .terminate = true});
    return;
  }
  const std::optional<std::string> name = entry.name;
  const i64 size2 = entry.size2;
  amtx_reset(entry);
  amtx_create(errh, entry, storage_sparse,
              {.nrow = m, .nnz = expected, .values = &values, .indices = &index, .move = true});
  if (errh.terminate) return;
  entry.name = name;
  entry.size2 = size2;
  entry.ldet = logdet;
  n = m;
}

}  // namespace tarvex
