// The symbolic phase of the absorption as a value of its own: where the
// factor's pattern has a slot (the column starts and the row of every slot)
// for one elimination order, built from the store's shape and kept by the
// caller from one iteration to the next. `valid` says whether the next
// absorption may refill it with fresh values; a caller that changes the
// order (or the equations) calls invalidate(), and so does an absorption
// that moved equations, and the next absorption builds it again. The
// structure of a system of at most two equations is built at every call
// and never left valid. absorption_symbolic builds it: the zero-diagonal
// pre-pass when asked (it may move equations in row 2 of eqorder), then the
// structure, the criteria of the sparse positions in dpiv, and the pattern
// holding this call's values. Failures leave the terminate flag set and the
// value invalid.
#pragma once

#include <cstdint>
#include <vector>

#include "equations/kept_storage.hpp"
#include "equations/strided_runs.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// Work of the absorption's sparse supernodes (its runs' rows, blocks,
// reciprocal pivots, scaled rows and per-thread buffers), kept with the
// structure so that a fit allocates and faults in the blocks once rather
// than at every absorption. The contents mean nothing between calls but for
// the row map, which holds -1 for every row between calls.
struct Absorption_run_work {
  std::vector<std::int64_t> rows, added, rowmap;
  Array1<double> block, pivots, scaled, panel;
  std::vector<Array1<double>> team;
  Kept_update_slots kept_slots;  // what the updates' searches found (kept_storage.hpp)
};

struct Absorption_symbolic {
  // Column p of the pattern (NEQD < p <= NEQ) at colstart(p-1) ..
  // colstart(p)-1, rows ascending: the response row first, the diagonal
  // last; colstart(NEQ) is one past the last slot. Indexed from 0; a caller
  // may size it larger (entries above NEQ are its own).
  Array1<std::int64_t> colstart;
  // The row of every slot of the pattern, slot k's as value k - 1 (rows fit
  // 32 bits: a structure whose rows would not is not kept). Held by its
  // stretches: a dense block's columns hold rows rising by one a slot.
  Strided_runs<std::int32_t> patrows;
  // Lowest row of each column's contiguous tail (0..NEQ): the column's last
  // slots hold the rows tail_low(p), tail_low(p)+1, ..., p, so the slot of
  // a row r >= tail_low(p) is colstart(p) - 1 - (p - r) with no search.
  // p + 1 when the column does not end at its diagonal.
  Array1<std::int64_t> tail_low;
  // The tails as one call's pattern has them (tail_low checked against the
  // column starts of that call, none for a column without entries): the
  // absorption's work, kept so that it is not allocated at every call.
  Array1<std::int64_t> tail_now;
  bool valid = false;            // built for the current order and kept
  // The pattern with one call's values: the absorption's work storage, kept
  // so that a refill writes into memory already in place instead of
  // allocating and clearing the whole structure at every call. Its values
  // mean nothing between calls.
  Sparse_mtx_llist values;
  // Whether the rows of `values` are those of patrows (its links 0) but for
  // the first slots in cut_slots, which the last refill gave to columns of
  // equations without entries: a refill then restores those slots and
  // clears the values instead of writing every row again. Set by a refill,
  // cleared when the structure is built.
  bool rows_in_place = false;
  Absorption_run_work work;
  std::vector<std::int64_t> cut_slots;
  // The slot that a refill found for every element of the store (by
  // element number; 0 none, -1 an element on no row or naming no column of
  // the pattern) and the position whose diagonal it is (0 none), with the
  // store's element rows and links and the order they were found for: a
  // refill from a store of that same shape in that same order reads them
  // from here, taking the elements in storage order, instead of following
  // the rows and searching the columns. Kept only when no two elements share
  // a slot; cleared with the structure (and by a refill that does not
  // reuse them).
  // (In 32 bits: the pattern's slots and positions fit them, as its rows
  // do; a store whose rows or links would not is not kept.)
  std::vector<std::int32_t> scatter_slots;
  std::vector<std::int32_t> scatter_diagonal;
  std::vector<std::int32_t> scatter_links;
  std::vector<std::int64_t> scatter_order;

  // Gives back the storage of `values` when it holds more than `limit`
  // bytes (large_storage_bytes); the next refill lays the rows out again.
  void release_large_values(double limit);
  // Gives back the dense runs' blocks of the run work (the block of a run's
  // rows, its pivots, scaled rows, panel and the team's scratch) when they
  // hold more than `limit` bytes: they idle from one absorption to the
  // next, through the selected inverse's peak, and the next absorption lays
  // them out again in a small fraction of the time its dense runs take. The
  // kept update slots and the row lists stay.
  void release_large_run_blocks(double limit);
  // The storage of `values` taken from, or given to, the copied-out rows of
  // C-inverse (hand_over_storage, kept_storage.hpp); true when it moved.
  // Either way the next refill writes every row again.
  bool take_values_storage(Sparse_mtx_llist& from, double limit) {
    return values_moved(hand_over_storage(from, values, limit));
  }
  bool give_values_storage(Sparse_mtx_llist& to, double limit) {
    return values_moved(hand_over_storage(values, to, limit));
  }
  bool values_moved(bool moved) {
    if (moved) {
      rows_in_place = false;
      cut_slots.clear();
    }
    return moved;
  }
  void invalidate() {
    valid = false;
    forget_scatter();
  }
  void forget_scatter() {
    std::vector<std::int32_t>().swap(scatter_slots);
    std::vector<std::int32_t>().swap(scatter_diagonal);
    std::vector<std::int32_t>().swap(scatter_links);
    std::vector<std::int64_t>().swap(scatter_order);
  }
};

struct Absorption_symbolic_args {
  // in
  const Sparse_mtx_llist* store = nullptr;
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 0;
  double tol = 0.0;                         // the pivot tolerance of this call
  bool prepass = true;                      // the zero-diagonal pre-pass
  std::int64_t threads = 1;                 // the team the structure's writing may share
  // in/out
  Array2<std::int64_t>* eqorder = nullptr;  // 2 x NEQ; the pre-pass may move equations
  // out
  Array1<double>* dpiv = nullptr;           // criteria of the sparse positions
  Sparse_mtx_llist* pattern = nullptr;      // the structure with this call's values
};

void absorption_symbolic(Error_handler& errh, Absorption_symbolic& symbolic, const Absorption_symbolic_args& a);

}  // namespace tarvex
