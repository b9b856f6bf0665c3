// The values of a sparse matrix lent as a block for one phase: the block
// covers at least the matrix's values and the size asked for, the values
// get their size back when the lend ends while the indices are given back
// (the matrix's next writer lays them out again), and the room stays with
// the matrix, so that the next lend is served in the same storage without
// a fresh allocation, whether its pages were held between the lends (room
// up to kept_room_bytes beyond the values) or given back (beyond it) and
// faulted in again, on one thread or on a team. After the fit the room's
// pages go back while the matrix keeps its values.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "equations/kept_storage.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

Sparse_mtx_llist matrix_of(i64 slots) {
  Sparse_mtx_llist s;
  s.kind = sm_compressed_reverse;
  s.SIZE = slots;
  s.IX.allocate(1, 1, 1, slots, 0);
  s.X.allocate(1, slots, 0.0);
  for (i64 q = 1; q <= slots; ++q) {
    s.IX(1, q) = static_cast<Spmt_index>(q % 97);
    s.X(q) = 0.5 * static_cast<double>(q);
  }
  return s;
}

struct Lend_case {
  const char* name;
  i64 slots;
  std::size_t least;  // doubles asked for
  std::int64_t threads;
};

TEST(IdleStorageBlock, LendsTheValuesRoomAndKeepsItForTheNextLend) {
  const auto beyond_kept = static_cast<std::size_t>(kept_room_bytes / sizeof(double));
  const std::vector<Lend_case> cases = {
      {"values larger than asked", 5000, 1000, 1},
      {"room held between lends", 1000, 9000, 1},
      {"room held between lends, a team", 1000, 9000, 4},
      {"room given back between lends", 1000, beyond_kept + 70000, 1},
      {"room given back between lends, a team", 1000, beyond_kept + 70000, 3},
  };
  for (const Lend_case& c : cases) {
    SCOPED_TRACE(c.name);
    Sparse_mtx_llist s = matrix_of(c.slots);
    const std::size_t doubles = std::max(static_cast<std::size_t>(c.slots), c.least);
    const double* room = nullptr;
    for (int lend = 1; lend <= 2; ++lend) {
      SCOPED_TRACE(lend);
      {
        Idle_storage_block block;
        block.take_for(s, c.least, c.threads);
        ASSERT_NE(block.data(), nullptr);
        EXPECT_EQ(block.data(), s.X.data());
        ASSERT_EQ(block.size, doubles);
        if (lend == 2) {
          EXPECT_EQ(block.data(), room);  // no fresh allocation
        }
        room = block.data();
        // The borrower writes every element of the block.
        for (std::size_t k = 0; k < block.size; ++k) block.data()[k] = static_cast<double>(k);
        EXPECT_EQ(block.data()[doubles - 1], static_cast<double>(doubles - 1));
      }
      EXPECT_EQ(s.X.size(), c.slots);
      EXPECT_EQ(s.X.lbound(), 1);
      EXPECT_GE(s.X.vec().capacity(), doubles);
      EXPECT_FALSE(s.IX.allocated());
      // The next writer lays the indices out again.
      s.IX.allocate(1, 1, 1, c.slots, 0);
    }
    // The values within the size are the borrower's last writes: the room's
    // pages given back after the fit leave them in place.
    give_back_spare_room(s);
    EXPECT_EQ(s.X.size(), c.slots);
    EXPECT_EQ(s.X(1), 0.0);
    EXPECT_EQ(s.X(c.slots), static_cast<double>(c.slots - 1));
  }
}

TEST(IdleStorageBlock, StorageWithoutIndicesOrValuesLendsNothing) {
  Sparse_mtx_llist none;
  Sparse_mtx_llist pattern_only = matrix_of(100);
  pattern_only.X.deallocate();
  for (Sparse_mtx_llist* s : {&none, &pattern_only}) {
    Idle_storage_block block;
    block.take_for(*s, 1000, 2);
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(block.size, 0u);
  }
  EXPECT_FALSE(pattern_only.X.allocated());
  EXPECT_TRUE(pattern_only.IX.allocated());
}

}  // namespace
}  // namespace tarvex
