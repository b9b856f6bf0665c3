// How much of the storage an iteration keeps for the next one is held
// through the phases that do not use it. Storage the size of the factor
// (the absorption's pattern with values, the copied-out rows of C-inverse,
// the selected inverse's dense blocks) is given back after its phase once it
// holds more than large_storage_bytes: a fit that large would otherwise hold
// it through the peak of the others, while laying it out again is linear
// work, small beside the elimination and the inverse of a factor that size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "large_pages.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvex {

inline constexpr double large_storage_bytes = 256.0 * 1024.0 * 1024.0;

// The absorption's pattern with values is read only inside the absorption,
// and the copied-out rows of C-inverse only from their copy-out to the next
// absorption: one storage serves both where it holds more than
// shared_storage_bytes (and is not given back), handed from one to the other
// at those two points (hand_over_storage), so that a large fit holds one of
// them through its peaks instead of two. Whoever takes the storage lays out
// its indices anew. (At 12 bytes a slot this is a pattern of about 1.4
// million slots: a crossed fit of two factors of 1,000 levels, with about
// 1.7 million, shares it.)
inline constexpr double shared_storage_bytes = 16.0 * 1024.0 * 1024.0;

// The heap's free memory given back to the system where it holds more than
// shared_storage_bytes of it (GNU C library 2.33 or later; elsewhere
// nothing is done). The allocator serves even a large block from the heap
// where a free stretch of it is large enough, so storage the size of the
// factor is not always mapped on its own, and what a phase gives back
// there stays resident beside the next phase's storage until it is taken
// again. Under the address sanitizer the C library's heap is not the one in
// use: its statistics would set that idle heap up on their first call, which
// is not safe from two threads at once (two fits on two threads crashed
// there), so nothing is done.
inline void give_back_free_heap() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33)) && \
    !defined(__SANITIZE_ADDRESS__)
  if (static_cast<double>(mallinfo2().fordblks) > shared_storage_bytes) malloc_trim(0);
#endif
}

// The absorption's pattern with values and the copied-out rows of C-inverse
// are compressed layouts, which read one index row: they hold that one
// alone, so a slot takes its row and its value.
inline constexpr std::int64_t pattern_index_rows = 1;
inline constexpr double pattern_slot_bytes = pattern_index_rows * sizeof(Spmt_index) + sizeof(double);

// Bytes held by a sparse matrix's storage (indices and values).
inline double sparse_storage_bytes(const Sparse_mtx_llist& s) {
  const std::int64_t rows = s.IX.allocated() ? s.IX.rows() : 2;
  return static_cast<double>(s.SIZE) * static_cast<double>(rows * sizeof(Spmt_index) + sizeof(double));
}

// Gives back the storage of `s` when it holds more than `limit` bytes; true
// when it did (what was laid out beside it is then the caller's to drop).
inline bool release_if_larger(Sparse_mtx_llist& s, double limit) {
  if (sparse_storage_bytes(s) <= limit) return false;
  spmt_empty(s, true);
  return true;
}

// Moves the storage of `from` into `to` when `to` holds none and `from`
// holds more than `limit` bytes; true when it did. `from` is left empty and
// `to` holds storage of from's size whose indices and values mean nothing
// (kind compressed reverse, nothing used).
inline bool hand_over_storage(Sparse_mtx_llist& from, Sparse_mtx_llist& to, double limit) {
  if (to.SIZE != 0 || to.IX.allocated() || to.X.allocated() || !from.IX.allocated() || !from.X.allocated() ||
      sparse_storage_bytes(from) <= limit)
    return false;
  to = std::move(from);
  to.kind = sm_compressed_reverse;
  to.LX = 0;
  to.CIX.deallocate();
  from = Sparse_mtx_llist{};
  return true;
}

// The storage of a sparse matrix whose contents mean nothing for one phase
// (whoever writes the matrix next lays it out anew), traded for a block of
// doubles of as many bytes for that phase: the selected inverse holds the
// dense blocks of its large runs there instead of in blocks of its own that
// would stay in memory beside it through every other phase. Its indices and
// values are two arrays, neither large enough for the dense square of the
// largest run, so the storage is given back and the block taken in one
// piece; the block lies on large pages where the kernel gives them, so
// that faulting it in, and the matrix's storage again after it, costs a
// fraction of a pass of small-page faults (a large page is faulted in at
// once; 141 MB take about 7 ms that way against 85 ms on small pages).
// None when the block cannot be had: its runs then use storage of their own.
struct Idle_storage_block {
  std::unique_ptr<double[], Free_memory> block;
  std::size_t size = 0;  // doubles

  // Gives back the storage of `s` and takes the block in its place, of at
  // least `least` doubles (what the phase's largest user needs in one piece).
  void take_for(Sparse_mtx_llist& s, std::size_t least = 0) {
    if (block || !s.IX.allocated()) return;
    const std::size_t doubles =
        std::max(static_cast<std::size_t>(sparse_storage_bytes(s) / sizeof(double)), least);
    spmt_empty(s, true);
    give_back_free_heap();
    if (doubles == 0) return;
    block.reset(static_cast<double*>(large_page_memory(doubles * sizeof(double))));
    if (block) size = doubles;
  }
  double* data() const { return block.get(); }
};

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
