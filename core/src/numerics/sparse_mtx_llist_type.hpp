// A sparse matrix whose entries are added one at a time, stored as a 2 x SIZE
// index table IX and a parallel value array X in one of four layouts:
//   1 linked list          IX(1,e) column, IX(2,e) next entry of the row (<= 0 ends it);
//                          entries 1..n are the first entries of rows 1..n
//   2 compressed           IX(1,e) column; CIX gives the row starts
//   3 compressed reverse   as 2, filled from the end: the k-th entry sits in slot SIZE-k+1
//   4 sparse               IX(1,e) row, IX(2,e) column
// The compressed layouts read no second index row, and a matrix of those
// layouts may be reserved with one (index_rows 1): a large factor then holds
// 12 bytes a slot instead of 16.
// Indices (rows, columns, links) are held in 32 bits: a matrix holds fewer
// than 2^31 slots of fewer than 2^31 rows, and a reservation beyond that is
// refused as an allocation failure.
// The arrays are flat and contiguous; capacity grows by the growth rule of the
// array layer (at least 10 more, doubling), so adding is amortised O(1).
// g5vlli inserts into a linked-list row keeping it in column order, without
// needing the predecessor; g5vlld appends after a row's last entry.
// Failures go to the caller's handler (allocation -999, broken lists 999).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

inline constexpr std::int64_t sm_unknown = -999;
inline constexpr std::int64_t sm_linked_list = 1;
inline constexpr std::int64_t sm_compressed = 2;
inline constexpr std::int64_t sm_compressed_reverse = 3;
inline constexpr std::int64_t sm_sparse = 4;

// IX(2, slot) of a free slot made by a resize without an index fill.
inline constexpr std::int64_t sm_free_slot = -99;
// Least number of slots a reservation asks for.
inline constexpr std::int64_t sm_min_reserve = 10;

// An index of the table: a row, a column or a slot.
using Spmt_index = std::int32_t;
inline constexpr std::int64_t sm_max_index = std::numeric_limits<Spmt_index>::max();

struct Sparse_mtx_llist {
  std::int64_t kind = sm_unknown;
  Array2<Spmt_index> IX;     // 2 x SIZE
  Array1<std::int64_t> CIX;  // row starts of the compressed layouts (callers' layout)
  Array1<double> X;          // SIZE values; absent for a pattern-only matrix
  std::int64_t LX = 0;
  std::int64_t SIZE = 0;
};

struct Spmt_add_args {
  std::optional<double> value;
  std::optional<std::int64_t> link;  // default -1
  std::int64_t* slot = nullptr;      // out
  std::int64_t* shift = nullptr;     // out
};

struct Spmt_dump_args {
  std::optional<std::string> label;           // default "Sparse Matrix"
  std::optional<bool> by_slot;                // default false
  std::optional<std::string> real_format;     // default "F12.5"
  std::optional<std::string> integer_format;  // default "I5"
  std::optional<std::string> title;
};

struct Spmt_resize_args {
  std::optional<bool> exact;  // default false
  std::optional<std::int64_t> kind;
  std::optional<bool> with_values;
  std::optional<bool> keep;
  std::optional<std::int64_t> index_fill;
  std::optional<double> value_fill;
  // Slots 1 .. written_by_caller get both index rows from the caller right
  // after the resize, so nothing is written there first (entries kept stay
  // as they are); with values_by_caller their values too.
  std::int64_t written_by_caller = 0;
  bool values_by_caller = false;
  // Index rows of the table (1 only for the compressed layouts; default:
  // those it has, 2 for a new table).
  std::optional<std::int64_t> index_rows;
  // Fresh storage asked to lie on large pages (a hint; no contents change):
  // for a table laid out again at every iteration, whose pages are then
  // faulted in again each time.
  bool large_pages = false;
};

struct Spmt_reserve_args {
  std::optional<bool> add;  // default true
  std::optional<std::int64_t> kind;
  std::optional<bool> with_values;
  std::int64_t* shift = nullptr;  // out
  std::optional<std::int64_t> index_fill;
  std::optional<double> value_fill;
  std::optional<bool> exact;
  std::int64_t written_by_caller = 0;  // as for the resize
  bool values_by_caller = false;
  std::optional<std::int64_t> index_rows;  // as for the resize
  bool large_pages = false;                 // as for the resize
};

// Returns the slot written (0 when no room could be made).
std::int64_t spmt_add(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t column, const Spmt_add_args& args = {});
void spmt_convert_to(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t target_kind, std::int64_t n);
// Kind 3 only, no checks: the caller has reserved room.
inline void spmt_fast_add_compressed_rev(Sparse_mtx_llist& s, std::int64_t column, double value, std::int64_t& slot) {
  slot = s.SIZE - s.LX;
  s.LX += 1;
  s.IX(1, slot) = column;
  s.X(slot) = value;
}
// The first index row of a matrix's slots read through its storage: slot
// k's entry at ix[stride (k - 1)], the stride being the table's index rows.
// Kernels read a factor's rows this way whichever table it was laid out in.
struct Spmt_rows_view {
  const Spmt_index* ix = nullptr;
  std::int64_t stride = 2;
  std::int64_t operator()(std::int64_t k) const { return ix[stride * (k - 1)]; }
};
inline Spmt_rows_view spmt_rows_view(const Sparse_mtx_llist& s) { return {s.IX.data(), s.IX.rows()}; }
// In slots q .. qend of a column or row whose rows (columns) fall as the slot
// rises, slot t's row read at ix(t), the first slot from q on whose row is at
// most `row`, or qend + 1: found by a guess where the rows run without gaps
// from slot q, then galloping and bisecting.
inline std::int64_t spmt_seek_row_below(Spmt_rows_view ix, std::int64_t q, std::int64_t qend, std::int64_t row) {
  if (q > qend || ix(q) <= row) return q;
  const std::int64_t guess = q + (ix(q) - row);
  if (guess <= qend && ix(guess) == row) return guess;
  std::int64_t lo = q, step = 1;  // row(lo) > row; the slot sought lies in (lo, hi]
  while (lo + step <= qend && ix(lo + step) > row) {
    lo += step;
    step *= 2;
  }
  std::int64_t hi = lo + step < qend + 1 ? lo + step : qend + 1;
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (ix(mid) > row) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}
void spmt_empty(Sparse_mtx_llist& s, std::optional<bool> free = std::nullopt);
void spmt_dump(const Sparse_mtx_llist& s, const Spmt_dump_args& args = {});
void spmt_shrink(Error_handler& errh, Sparse_mtx_llist& s);
void spmt_resize_to(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t n, const Spmt_resize_args& args = {});
void spmt_reserve(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t n, const Spmt_reserve_args& args = {});

std::string sm_sparse_mtx_type_int_2_string(std::int64_t kind, std::optional<bool> with_code = std::nullopt,
                                            std::optional<bool> plain = std::nullopt);

// Appends (column, value) after entry `after`, the last entry of its row.
void g5vlld(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t after, std::int64_t column, double value);
// Adds value at (row, column) of a linked-list matrix, walking the row from
// entry `position`; on return `position` names an entry from which a later
// call for a larger column of the same row may start.
void g5vlli(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t& position, std::int64_t column, double value);

}  // namespace tarvex
