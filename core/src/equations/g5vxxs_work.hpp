// The work arrays of the residual assembly (g5vxxs), which a fit may keep
// from one call to the next: the record's weighted design sums and the
// batch of sparse products. Kept arrays of the right size are taken as they
// are, with only their per-call marks cleared, so that an iteration neither
// allocates nor faults in the batch again.
#pragma once

#include <cstdint>
#include <vector>

#include "equations/g5vxxs_batch.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "numerics/design_rows_snapshot.hpp"

namespace tarvex {

// Products of a record that a sparse row remembers the store positions of
// (see G5vxxs_work::found).
inline constexpr std::int64_t g5vxxs_found_slots = 6;

// A weighted section's sparse products as they fell in an earlier call that
// started on an empty store: the store's elements and links after it, and
// the element each product went to, in the order the records give them (the
// same order whether a row took its products one by one or through the
// batch). A later call with the same key (design columns and their pattern,
// records, equations left out, records of no weight) on an empty store
// copies the links back and adds every product straight into its element,
// in the same order and from the same start, so every element gets the same
// sum bit for bit without a walk or a merge. Empty: nothing held.
struct G5vxxs_replay {
  const std::int64_t* columns = nullptr;
  std::int64_t n_entries = 0, first_record = 0, n_records = 0, neq = 0, neqd = 0;
  std::vector<std::int64_t> pattern;  // per record of the section: its entry count, then its columns
  std::vector<char> excluded;  // per equation 1..neq at [c - 1]
  std::vector<char> weighs;    // per record of the section
  std::vector<Spmt_index> ix;  // index rows 1..2 of the store's elements 1..lx, column by column
  std::int64_t lx = 0;
  // per sparse product: 2 * element + 1 where the product is the element's
  // first and sets it (the sums start from it), 2 * element where it adds
  std::vector<std::int64_t> element;
};

// A weighted section's whole assembly as a call that started on an empty
// store made it: what it read (the section's design rows, the equations left
// out, the record weights and the dense block it started from, all bit for
// bit) and what it left (the store's elements and links, the dense block,
// the records it skipped). A later call on an empty store that reads the
// same makes the same sums in the same order, so it takes them whole instead
// of passing over the records again: a fit whose residual weights stay
// fixed assembles its records once. A section whose design rows change
// between calls (a working variate) is not kept again.
struct G5vxxs_kept_sums {
  bool held = false;
  bool design_moves = false;
  // Set by a call that found `design` equal to the design's rows or copied
  // it from them; cleared by the caller wherever the design may have
  // changed since (the fit clears it at the start of every pass).
  bool design_current = false;
  std::int64_t neq = 0, neqd = 0;
  Design_rows_snapshot design;           // the section's design rows
  std::vector<char> excluded;            // per equation 1..neq at [c - 1]
  double weight = 0.0;
  std::vector<double> record_weights;    // the known weights read (empty: the weight alone)
  std::vector<double> dense_before, dense_after;
  std::vector<Spmt_index> ix;            // index rows 1..2 of the store's elements 1..lx
  std::vector<double> x;
  std::int64_t lx = 0;
  std::int64_t skipped = 0;
};

// v over the equations, the listed columns, and the record that last listed
// each column (a column is listed again only for a new record).
struct G5vxxs_work {
  Array1<double> v;
  Array1<std::int64_t> list;
  Array1<std::int64_t> stamp;
  std::int64_t count = 0;
  g5vxxs_detail::Sparse_batch batch;
  // Per sparse row, g5vxxs_found_slots positions: where the k-th product of
  // the last record added to the row went (0: none). Records of one level
  // mostly meet the same columns, so the next record finds its elements
  // without walking the row's chain; a position is taken only where the
  // store still holds the product's column there (an element never leaves
  // its row, so that node is the element). Cleared at every call: positions
  // of another call's store mean nothing.
  Array1<std::int64_t> found;
  G5vxxs_replay replay;
  G5vxxs_kept_sums kept;
};

}  // namespace tarvex
