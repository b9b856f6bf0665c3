// Design rows in a new order (see dmt_permute_rows.hpp).
#include "numerics/dmt_permute_rows.hpp"

#include <algorithm>
#include <vector>

namespace tarvex {

void dmt_permute_rows(Error_handler& errh, Design_mtx& d, const Array1<std::int64_t>& order, std::int64_t group) {
  Frame frame(errh, "DMT_PERMUTE_ROWS");
  const std::int64_t groups = order.allocated() ? order.size() : 0;
  const std::int64_t rows = groups * group;
  const std::int64_t nrow = d.row_start.allocated() ? d.row_start.size() : 0;
  bool ok = group >= 1 && rows <= nrow;
  std::vector<char> seen(static_cast<std::size_t>(std::max<std::int64_t>(groups, 0)), 0);
  for (std::int64_t p = 1; ok && p <= groups; ++p) {
    const std::int64_t g = order(p);
    ok = g >= 1 && g <= groups && seen[static_cast<std::size_t>(g - 1)] == 0;
    if (ok) seen[static_cast<std::size_t>(g - 1)] = 1;
  }
  if (!ok) {
    eht_add(errh, Eht_add_args{.message = "row order is not a permutation of the design rows", .etype = etype_internal,
                               .iv = groups});
    return;
  }
  if (rows == 0) return;
  // Entries of row r: row_start(r)+1 .. row_start(r+1) (the last row through nentries).
  // (a row added but never filled holds start 0: the row before ends at nentries)
  const auto row_end = [&](std::int64_t r) {
    return r < nrow && d.row_start(r + 1) >= d.row_start(r) ? d.row_start(r + 1) : d.nentries;
  };
  Array1<double> values;
  Array1<std::int64_t> columns;
  Array1<std::int64_t> starts;
  if (!values.try_allocate(1, d.values.size(), 0.0) || !columns.try_allocate(1, d.columns.size(), 0) ||
      !starts.try_allocate(1, nrow, 0)) {
    eht_add_alloc_fail(errh, d.values.size());
    return;
  }
  std::int64_t k = 0;
  for (std::int64_t p = 1; p <= groups; ++p) {
    for (std::int64_t i = 1; i <= group; ++i) {
      const std::int64_t from = (order(p) - 1) * group + i;
      starts((p - 1) * group + i) = k;
      for (std::int64_t e = d.row_start(from) + 1; e <= row_end(from); ++e) {
        ++k;
        values(k) = d.values(e);
        columns(k) = d.columns(e);
      }
    }
  }
  // The rows after the groups and the end marker keep their places.
  for (std::int64_t r = rows + 1; r <= nrow; ++r) starts(r) = d.row_start(r);
  for (std::int64_t e = k + 1; e <= d.values.size(); ++e) values(e) = d.values(e);
  for (std::int64_t e = k + 1; e <= d.columns.size(); ++e) columns(e) = d.columns(e);
  d.values = std::move(values);
  d.columns = std::move(columns);
  d.row_start = std::move(starts);
}

}  // namespace tarvex
