// The work arrays of the residual assembly (g5vxxs), which a fit may keep
// from one call to the next: the record's weighted design sums and the
// batch of sparse products. Kept arrays of the right size are taken as they
// are, with only their per-call marks cleared, so that an iteration neither
// allocates nor faults in the batch again.
#pragma once

#include <cstdint>

#include "equations/g5vxxs_batch.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Products of a record that a sparse row remembers the store positions of
// (see G5vxxs_work::found).
inline constexpr std::int64_t g5vxxs_found_slots = 6;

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
};

}  // namespace tarvex
