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

// v over the equations, the listed columns, and the record that last listed
// each column (a column is listed again only for a new record).
struct G5vxxs_work {
  Array1<double> v;
  Array1<std::int64_t> list;
  Array1<std::int64_t> stamp;
  std::int64_t count = 0;
  g5vxxs_detail::Sparse_batch batch;
};

}  // namespace tarvex
