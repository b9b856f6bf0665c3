// How much of the storage an iteration keeps for the next one is held
// through the phases that do not use it. Storage the size of the factor
// (the absorption's pattern with values, the copied-out rows of C-inverse,
// the selected inverse's dense blocks) is given back after its phase once it
// holds more than large_storage_bytes: a fit that large would otherwise hold
// it through the peak of the others, while laying it out again is linear
// work, small beside the elimination and the inverse of a factor that size.
#pragma once

#include <cstdint>
#include <vector>

#include "lbound_array.hpp"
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

// The pattern slots that the absorption's scattered updates find by
// searching a target column's rows, kept for the fit. Refilled from one
// iteration to the next, the pattern has the rows of its symbolic phase but
// for the columns that a refill cuts to their diagonal (cuts, as the refill
// left them), so where a pivot's rows fall in its targets' columns does not
// change: a later absorption reads the slot of every row below a target's
// contiguous tail from here instead of searching (dependent loads that miss
// the cache on a long pivot); likewise the extent of a relaxed run, which
// the pattern gives but for the term numbers. Records, one per single pivot
// and one per relaxed run (by its top position), are laid out as they are
// first met, in 32-bit words (the pattern has fewer than 2^31 slots; 0 for
// a row with no slot), up to `limit` words in all; past that the updates
// search as before.
// Forgotten whenever the structure is built again or the cuts differ.
struct Kept_update_slots {
  static constexpr std::uint32_t none = 0xFFFFFFFFu;     // no record yet
  static constexpr std::uint32_t no_room = 0xFFFFFFFEu;  // its record did not fit: not tried again
  Array1<std::uint32_t> single;   // 0..NEQ: first word of single pivot p's record
  Array1<std::uint32_t> run;      // 0..NEQ: first word of the record of the run topped by p
  Array1<std::uint32_t> words;    // 0..limit-1, words 0..used-1 written
  std::int64_t used = 0;
  std::int64_t limit = 0;
  bool open = false;              // this absorption may add records
  std::vector<std::int64_t> cuts;

  void forget() {
    single.deallocate();
    run.deallocate();
    words.deallocate();
    used = 0;
    limit = 0;
    open = false;
    cuts.clear();
  }
  // Bytes written (the words beyond `used` are laid out unset, untouched).
  double bytes() const { return 4.0 * static_cast<double>(single.size() + run.size() + used); }
};

}  // namespace tarvex
