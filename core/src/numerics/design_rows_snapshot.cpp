// dmt_snapshot_rows and dmt_rows_as_snapshot: see design_rows_snapshot.hpp.
#include "numerics/design_rows_snapshot.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The entries of row r, or -1 where they lie outside the design's entries.
i64 row_entries(const Design_mtx& d, i64 r, i64& first) {
  i64 last = 0;
  dmt_row_range(d, r, first, last);
  if (last < first) return 0;
  if (first < 1 || last > d.nentries) return -1;
  return last - first + 1;
}

bool length_fits(i64 n) { return n <= std::numeric_limits<std::int32_t>::max(); }
bool column_fits(i64 c) {
  return c >= std::numeric_limits<std::int32_t>::min() && c <= std::numeric_limits<std::int32_t>::max();
}

// The columns equal the kept ones as 64-bit values; every pair is read (no
// early exit), so that the loop runs on whole vectors.
bool same_columns(const i64* cols, const std::int32_t* kept, std::size_t n) {
  std::uint64_t diff = 0;
  for (std::size_t e = 0; e < n; ++e) diff |= static_cast<std::uint64_t>(cols[e] ^ static_cast<i64>(kept[e]));
  return diff == 0;
}

}  // namespace

bool dmt_snapshot_rows(const Design_mtx& d, i64 first_row, i64 n_rows, Design_rows_snapshot& s) {
  s = Design_rows_snapshot{};
  i64 total = 0;
  for (i64 i = 0; i < n_rows; ++i) {
    i64 first = 0;
    const i64 n = row_entries(d, first_row + i, first);
    if (n < 0 || !length_fits(n)) return false;
    total += n;
  }
  auto rows = std::make_shared<Design_rows_snapshot::Rows>();
  rows->row_length.reserve(static_cast<std::size_t>(n_rows));
  rows->columns.reserve(static_cast<std::size_t>(total));
  rows->values.reserve(static_cast<std::size_t>(total));
  bool all_fit = true;  // every column within 32 bits, checked as they are copied
  for (i64 i = 0; i < n_rows; ++i) {
    i64 first = 0;
    const i64 n = row_entries(d, first_row + i, first);
    rows->row_length.push_back(static_cast<std::int32_t>(n));
    if (n == 0) continue;
    const i64* cols = &d.columns(first);
    const double* vals = &d.values(first);
    const std::size_t at = rows->columns.size();
    rows->columns.resize(at + static_cast<std::size_t>(n));
    std::int32_t* to = rows->columns.data() + at;
    for (i64 e = 0; e < n; ++e) {
      all_fit &= column_fits(cols[e]);
      to[e] = static_cast<std::int32_t>(cols[e]);
    }
    rows->values.insert(rows->values.end(), vals, vals + n);
  }
  if (!all_fit) return false;
  s.first_row = first_row;
  s.n_rows = n_rows;
  s.rows = std::move(rows);
  return true;
}

bool dmt_snapshot_rows_sharing(const Design_mtx& d, i64 first_row, i64 n_rows, const Design_rows_snapshot* other,
                               Design_rows_snapshot& s) {
  if (other != nullptr && dmt_rows_as_snapshot(d, first_row, n_rows, *other)) {
    s = *other;
    return true;
  }
  return dmt_snapshot_rows(d, first_row, n_rows, s);
}

bool dmt_rows_as_snapshot(const Design_mtx& d, i64 first_row, i64 n_rows, const Design_rows_snapshot& s) {
  if (!s.rows || s.first_row != first_row || s.n_rows != n_rows ||
      static_cast<i64>(s.rows->row_length.size()) != n_rows)
    return false;
  const Design_rows_snapshot::Rows& kept = *s.rows;
  // The rows' lengths first; rows that follow one another in the entries
  // (as the design stores them) are then compared as one block.
  std::size_t total = 0;
  i64 block_first = 0, block_next = 0;  // the block's first entry and the one after it (0: none yet)
  bool one_block = true;
  for (i64 i = 0; i < n_rows; ++i) {
    i64 first = 0;
    const i64 n = row_entries(d, first_row + i, first);
    if (n < 0 || kept.row_length[static_cast<std::size_t>(i)] != n) return false;
    if (n == 0) continue;
    if (block_next == 0) block_first = first;
    else if (first != block_next) one_block = false;
    block_next = first + n;
    total += static_cast<std::size_t>(n);
  }
  if (total != kept.columns.size() || total != kept.values.size()) return false;
  if (total == 0) return true;
  if (one_block)
    return same_columns(&d.columns(block_first), kept.columns.data(), total) &&
           std::memcmp(&d.values(block_first), kept.values.data(), total * sizeof(double)) == 0;
  std::size_t at = 0;
  for (i64 i = 0; i < n_rows; ++i) {
    i64 first = 0;
    const i64 n = row_entries(d, first_row + i, first);
    if (n == 0) continue;
    const auto m = static_cast<std::size_t>(n);
    if (!same_columns(&d.columns(first), kept.columns.data() + at, m) ||
        std::memcmp(&d.values(first), kept.values.data() + at, m * sizeof(double)) != 0)
      return false;
    at += m;
  }
  return true;
}

}  // namespace tarvex
