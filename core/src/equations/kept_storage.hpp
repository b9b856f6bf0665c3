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

// The pages of the room of `s`'s value array beyond its size given back to
// the system (their contents mean nothing). The array keeps its room,
// faulted in again should it be lent again. After the fit none of it is
// held; between the calls of a fit it is held where it takes at most
// kept_room_bytes: more would add to the peak of every other phase, where
// it idles beside what they lay out (a sparse-sire fit's root run of 4,196
// positions grows the room by 65 MB beyond values of 76 MB, which held
// through the copy-out and the absorption took the fit's peak above half a
// gigabyte), so that only a fit whose largest run's square far outgrows its
// factor's values faults that part in again at every call.
inline constexpr double kept_room_bytes = 32.0 * 1024.0 * 1024.0;
inline void give_back_spare_room(Sparse_mtx_llist& s) {
#if defined(__linux__) && defined(MADV_DONTNEED)
  Array_storage<double>& x = s.X.vec();
  if (x.capacity() == x.size()) return;
  const auto page = static_cast<std::uintptr_t>(4096);
  const auto from = reinterpret_cast<std::uintptr_t>(x.data() + x.size());
  const auto to = reinterpret_cast<std::uintptr_t>(x.data() + x.capacity());
  const std::uintptr_t begin = (from + page - 1) / page * page;
  const std::uintptr_t end = to / page * page;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)s;
#endif
}

// Faults in the pages of fresh storage of n doubles on a team of `threads`,
// each thread its own stretch: a fault clears its page, and one thread
// clearing a block of a hundred megabytes leaves the rest of the team
// waiting. The contents mean nothing to the caller (one element a page is
// written).
inline void touch_in_parallel(double* p, std::size_t n, std::int64_t threads) {
  constexpr std::size_t page_doubles = 4096 / sizeof(double);
  const auto pages = static_cast<std::int64_t>((n + page_doubles - 1) / page_doubles);
  if (threads < 2 || pages < 2 * threads) return;
#pragma omp parallel for schedule(static) num_threads(static_cast<int>(threads))
  for (std::int64_t k = 0; k < pages; ++k) {
    // Volatile: the store is the point, not its value.
    volatile double* at = p + static_cast<std::size_t>(k) * page_doubles;
    *at = 0.0;
  }
}

// The storage of a sparse matrix whose contents mean nothing for one phase
// (whoever writes the matrix next lays it out anew), lent as a block of
// doubles for that phase: the selected inverse forms the dense blocks of
// its large runs there instead of in blocks of its own that would stay in
// memory beside it through every other phase. The block is the matrix's
// value array, grown in room (not in size) once to the dense square of the
// largest run where that is larger, and given its own size back when the
// phase ends: its room stays with the matrix from one iteration to the
// next, so that a later iteration neither frees and faults in again a
// block of the largest run's square (141 MB at every iteration of a
// sparse-sire fit, whose root run has 4,196 positions) nor the values'
// storage beside it; only room beyond the values of more than
// kept_room_bytes is faulted in again (give_back_spare_room). The room is
// asked to lie on large pages, where the kernel gives them. The indices are
// given back, as the block is the phase's peak (the matrix then holds its
// values alone, which its next writer keeps: reserve_output of the
// copy-out). None when the room cannot be had: the runs then use storage
// of their own.
struct Idle_storage_block {
  Idle_storage_block() = default;
  Idle_storage_block(const Idle_storage_block&) = delete;
  Idle_storage_block& operator=(const Idle_storage_block&) = delete;
  ~Idle_storage_block() {
    if (lender_ == nullptr) return;
    lender_->X.vec().resize(kept_size_);
    if ((size - kept_size_) * sizeof(double) > kept_room_bytes) give_back_spare_room(*lender_);
  }

  // Lends the value array of `s`, of at least `least` doubles (what the
  // phase's largest user needs in one piece) and of at least its size.
  // Fresh room is faulted in by a team of `threads` (each its own part)
  // rather than by whichever run comes to it first while the others wait.
  void take_for(Sparse_mtx_llist& s, std::size_t least = 0, std::int64_t threads = 1) {
    if (lender_ != nullptr || !s.IX.allocated() || !s.X.allocated()) return;
    Array_storage<double>& x = s.X.vec();
    const std::size_t doubles = std::max(x.size(), least);
    if (doubles == 0) return;
    kept_size_ = x.size();
    const bool fresh = x.capacity() < doubles;
    if (fresh) {
      // The values mean nothing: fresh room, not a copy of them (the old
      // storage goes before the room is faulted in).
      Array_storage<double> room;
      if (!alloc_succeeds([&] { room.reserve(doubles); })) return;
      room.resize(x.size());
      x.swap(room);
    }
    x.resize(doubles);
    lender_ = &s;
    size = doubles;
    // The indices are laid out again beside the values by whoever writes
    // the matrix next: they are not held through the phase, whose peak
    // the block is.
    s.IX.deallocate();
    s.CIX.deallocate();
    give_back_free_heap();
    if (fresh) {
      advise_large_pages(x.data(), doubles * sizeof(double));
      touch_in_parallel(x.data(), doubles, threads);
    } else if ((doubles - kept_size_) * sizeof(double) > kept_room_bytes) {
      // The room beyond the values was given back after the last lend.
      touch_in_parallel(x.data() + kept_size_, doubles - kept_size_, threads);
    }
  }
  double* data() const { return lender_ != nullptr ? lender_->X.data() : nullptr; }
  std::size_t size = 0;  // doubles

 private:
  Sparse_mtx_llist* lender_ = nullptr;
  std::size_t kept_size_ = 0;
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
