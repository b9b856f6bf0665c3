// How much of the storage an iteration keeps for the next one is held
// through the phases that do not use it. Storage the size of the factor
// (the absorption's pattern with values, the copied-out rows of C-inverse,
// the selected inverse's dense blocks) is given back after its phase once it
// holds more than large_storage_bytes: a fit that large would otherwise hold
// it through the peak of the others, while laying it out again is linear
// work, small beside the elimination and the inverse of a factor that size.
#pragma once

#include <cstdint>

#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

inline constexpr double large_storage_bytes = 256.0 * 1024.0 * 1024.0;

// Bytes held by a sparse matrix's storage (indices and values).
inline double sparse_storage_bytes(const Sparse_mtx_llist& s) {
  return static_cast<double>(s.SIZE) * static_cast<double>(2 * sizeof(std::int64_t) + sizeof(double));
}

// Gives back the storage of `s` when it holds more than `limit` bytes; true
// when it did (what was laid out beside it is then the caller's to drop).
inline bool release_if_larger(Sparse_mtx_llist& s, double limit) {
  if (sparse_storage_bytes(s) <= limit) return false;
  spmt_empty(s, true);
  return true;
}

}  // namespace tarvex
