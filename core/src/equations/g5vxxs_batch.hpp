// The record products bound for the sparse rows of the equation store,
// gathered in arrival order and merged into the linked-list rows a batch at
// a time: the batch is grouped by row (a stable counting sort over the rows
// it touches), and each touched row is walked once to load its values into a
// column-indexed accumulator, takes the batch's products in arrival order,
// and is walked once more to write the values back and link in its new
// columns (ascending, before the diagonal; a row not touched before gets its
// diagonal, value 0, as the add rule gives it). Every element thus sums its
// products in the order in which the records gave them, from the value it
// had, as adding them one by one does; the cost is that of the products and
// of the touched rows' lengths per batch, never a walk per product. A batch
// is laid out when its first product comes, at once for the products its
// records can give, up to its bound (2^21 products, at least twice the
// equations), and left unset: only the products it takes are ever written,
// none of it is copied as it fills, and large systems pay each row walk once
// per two million products. A section whose rows all stay short enough for
// the direct adds (see `direct_row_limit`) never lays it out, nor the
// per-row and per-column marks that only a merge reads.
// Failures (allocation, a broken chain) leave the terminate flag set.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex::g5vxxs_detail {

// Products a batch holds before it is merged, unless the store's rows need
// more (twice the equations): enough that a merge's walks over the touched
// rows are paid for by its products, few enough (80 MB) to stay a small share
// of memory beside the store.
inline constexpr std::int64_t batch_default_bound = std::int64_t{1} << 21;

struct Sparse_batch {
  // in arrival order: sparse row (1..NEQ-NEQD), column, value
  Array1<std::int64_t> row;
  Array1<std::int64_t> col;
  Array1<double> val;
  std::int64_t count = 0;
  std::int64_t capacity = 0;  // 0 until the first product lays the batch out
  std::int64_t first_capacity = 0;  // the products laid out for at the first product
  std::int64_t bound = 0;  // products held before a merge
  std::int64_t merged = 0; // products merged since the batch was allocated or restarted
  std::int64_t neq = 0;
  std::int64_t neqd = 0;
  // Read by a merge only, so laid out with the products. Per sparse row: the
  // batch that last touched it, and its product count turned into its start
  // in `grouped`
  Array1<std::int64_t> row_tag;
  Array1<std::int64_t> row_start;
  Array1<std::int64_t> touched;
  std::int64_t n_touched = 0;
  std::int64_t tag = 0;
  // the batch's products grouped by row (column, value), so that a row's
  // products are read in sequence rather than gathered from the whole batch
  Array1<std::int64_t> grouped_col;
  Array1<double> grouped_val;
  // per column: the row that last loaded it (tags never repeat in a call),
  // and its running value
  Array1<std::int64_t> col_tag;
  Array1<double> acc;
  std::int64_t row_serial = 0;
  Array1<std::int64_t> fresh;  // the row's new columns
  // per sparse row: the elements the direct adds have stored in it, or -1
  // once its products go to the batch (see `direct_row_limit`)
  Array1<std::int64_t> row_length;
};

// A row's products are added one by one, each record's walking its chain
// once, until the row holds this many elements; from then on they go to the
// batch. Short rows (a random factor's levels beside a few fixed effects)
// cost less walked than gathered and merged; a row grows long only where
// many sparse fixed factors cross, where a walk per record costs the row's
// length. Either way each element sums its products in arrival order, so
// where the switch falls does not change any value.
inline constexpr std::int64_t direct_row_limit = 32;

// Work arrays for a store of NEQ equations, NEQD of them dense; `bound`
// (products held before a merge) is the default bound when 0; `expected`
// products (when known) size the batch at once rather than by doubling.
// Only the direct adds' row lengths are allocated here; the products and the
// merge's marks wait for the first product (make_room).
bool allocate_batch(Error_handler& errh, Sparse_batch& b, std::int64_t neq, std::int64_t neqd,
                    std::int64_t bound = 0, std::int64_t expected = 0);

// True when `b` was allocated for a store of these equations.
bool batch_kept(const Sparse_batch& b, std::int64_t neq, std::int64_t neqd);
// Makes a kept batch ready for another call: no products, no row stored
// into directly; its products' capacity stays, and its tags go on from
// where they were, so that no mark left from an earlier call matches.
void restart_batch(Sparse_batch& b);

// Merges the gathered products into the store and empties the batch.
void flush_batch(Error_handler& errh, Sparse_batch& b, Sparse_mtx_llist& store);
// Room for `need` more products: the batch laid out at its first product,
// grown while below its bound, else merged (and grown if `need` alone
// exceeds it).
void make_room(Error_handler& errh, Sparse_batch& b, Sparse_mtx_llist& store, std::int64_t need);

inline bool batch_room(Error_handler& errh, Sparse_batch& b, Sparse_mtx_llist& store, std::int64_t need) {
  if (b.count + need > b.capacity) [[unlikely]] {
    make_room(errh, b, store, need);
    if (errh.terminate) return false;
  }
  return true;
}

// Gathers v at (i, j), j <= i, i sparse, after batch_room.
inline void batch_put(Sparse_batch& b, std::int64_t i, std::int64_t j, double v) {
  const std::int64_t k = ++b.count;
  b.row(k) = i - b.neqd;
  b.col(k) = j;
  b.val(k) = v;
}

}  // namespace tarvex::g5vxxs_detail
