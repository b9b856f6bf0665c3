// Sparse matrix: growth of each layout (reverse fill with its shift, free-slot
// marks), shrink and empty, linked-list insertion in column order (g5vlli)
// and appending (g5vlld), the linked-list to pairs conversion, failures, and
// a property test against a dense copy.
#include "numerics/sparse_mtx_llist_type.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

const Error_message& last(const Error_handler& errh) { return errh.message(errh.count); }

std::vector<i64> index_row(const Sparse_mtx_llist& s, i64 row) {
  std::vector<i64> out;
  for (i64 j = 1; j <= s.SIZE; ++j) out.push_back(s.IX(row, j));
  return out;
}

// Rows 1..n of a linked-list matrix, each starting with its diagonal (value 0)
// as the row's first and last entry.
Sparse_mtx_llist diagonal_rows(Error_handler& errh, i64 n) {
  Sparse_mtx_llist s;
  for (i64 i = 1; i <= n; ++i) spmt_add(errh, s, i, Spmt_add_args{.value = 0.0, .link = 0});
  return s;
}

// (column, value) of row k walked along its links.
std::vector<std::pair<i64, double>> walk_row(const Sparse_mtx_llist& s, i64 k) {
  std::vector<std::pair<i64, double>> out;
  for (i64 e = k; e > 0 && out.size() <= static_cast<std::size_t>(s.LX); e = s.IX(2, e)) out.emplace_back(s.IX(1, e), s.X(e));
  return out;
}

TEST(SpmtAdd, FirstAddReservesTenSlots) {
  Error_handler errh;
  Sparse_mtx_llist s;
  i64 slot = 0, shift = -1;
  EXPECT_EQ(spmt_add(errh, s, 4, Spmt_add_args{.value = 2.5, .slot = &slot, .shift = &shift}), 1);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(s.kind, sm_linked_list);
  EXPECT_EQ(s.SIZE, 10);
  EXPECT_EQ(s.LX, 1);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(shift, 0);
  EXPECT_EQ(s.IX(1, 1), 4);
  EXPECT_EQ(s.IX(2, 1), -1);  // default link
  EXPECT_EQ(s.X(1), 2.5);
  EXPECT_EQ(s.X.size(), 10);
  // Growth doubles once the ten are used.
  for (i64 k = 2; k <= 11; ++k) spmt_add(errh, s, k, Spmt_add_args{.value = 1.0});
  EXPECT_EQ(s.SIZE, 20);
  EXPECT_EQ(s.IX(1, 11), 11);
  EXPECT_EQ(s.IX(1, 1), 4);
}

TEST(SpmtAdd, CompressedReverseFillsFromTheEndAndReportsTheShift) {
  Error_handler errh;
  Sparse_mtx_llist s;
  spmt_reserve(errh, s, 10, Spmt_reserve_args{.kind = sm_compressed_reverse});
  ASSERT_EQ(s.SIZE, 10);
  ASSERT_EQ(s.kind, sm_compressed_reverse);
  EXPECT_EQ(index_row(s, 2), std::vector<i64>(10, sm_free_slot));
  for (i64 k = 1; k <= 10; ++k) {
    i64 slot = 0, shift = -1;
    spmt_add(errh, s, 100 + k, Spmt_add_args{.value = static_cast<double>(k), .slot = &slot, .shift = &shift});
    EXPECT_EQ(slot, 11 - k);
    EXPECT_EQ(shift, 0);
  }
  i64 slot = 0, shift = 0;
  spmt_add(errh, s, 111, Spmt_add_args{.value = 11.0, .slot = &slot, .shift = &shift});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(s.SIZE, 20);
  EXPECT_EQ(shift, 10);
  EXPECT_EQ(slot, 10);
  for (i64 k = 1; k <= 10; ++k) {
    EXPECT_EQ(s.IX(1, 21 - k), 100 + k);
    EXPECT_EQ(s.X(21 - k), static_cast<double>(k));
  }
  // The front slots that hold nothing are marked free.
  for (i64 j = 1; j <= 9; ++j) EXPECT_EQ(s.IX(2, j), sm_free_slot);

  // The unchecked form writes the next slot from the end.
  spmt_fast_add_compressed_rev(s, 112, 12.0, slot);
  EXPECT_EQ(slot, 9);
  EXPECT_EQ(s.LX, 12);
  EXPECT_EQ(s.IX(1, 9), 112);

  // Shrinking keeps the entries, now in the whole array.
  spmt_shrink(errh, s);
  EXPECT_EQ(s.SIZE, 12);
  EXPECT_EQ(s.IX(1, 1), 112);
  EXPECT_EQ(s.IX(1, 12), 101);
  EXPECT_EQ(s.X(12), 1.0);
}

// A compressed table of one index row grows, shifts and shrinks as one of
// two (the same columns and values in the same slots, read through the rows
// view at either stride); a linked list keeps its links whatever is asked.
TEST(SpmtReserve, OneIndexRowForTheCompressedLayouts) {
  Error_handler errh;
  Sparse_mtx_llist one, two;
  spmt_reserve(errh, one, 10, Spmt_reserve_args{.kind = sm_compressed_reverse, .index_rows = 1});
  spmt_reserve(errh, two, 10, Spmt_reserve_args{.kind = sm_compressed_reverse});
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(one.IX.rows(), 1);
  ASSERT_EQ(two.IX.rows(), 2);
  EXPECT_EQ(index_row(one, 1), std::vector<i64>(10, 0));
  for (i64 k = 1; k <= 13; ++k) {
    i64 shift_one = -1, shift_two = -2;
    spmt_add(errh, one, 100 + k, Spmt_add_args{.value = 0.5 * k, .shift = &shift_one});
    spmt_add(errh, two, 100 + k, Spmt_add_args{.value = 0.5 * k, .shift = &shift_two});
    EXPECT_EQ(shift_one, shift_two) << k;
  }
  ASSERT_FALSE(errh.terminate);
  ASSERT_EQ(one.IX.rows(), 1);  // growth keeps the table's rows
  ASSERT_EQ(one.SIZE, two.SIZE);
  const Spmt_rows_view v1 = spmt_rows_view(one), v2 = spmt_rows_view(two);
  for (i64 j = 1; j <= one.SIZE; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(one.IX(1, j), two.IX(1, j));
    EXPECT_EQ(v1(j), one.IX(1, j));
    EXPECT_EQ(v2(j), two.IX(1, j));
    EXPECT_EQ(one.X(j), two.X(j));
  }
  // The columns fall as the slot rises: the seek finds the same slot at either stride.
  const i64 q = one.SIZE - one.LX + 1;
  for (i64 row : {113, 110, 104, 101, 99})
    EXPECT_EQ(spmt_seek_row_below(v1, q, one.SIZE, row), spmt_seek_row_below(v2, q, two.SIZE, row)) << row;
  spmt_shrink(errh, one);
  ASSERT_EQ(one.IX.rows(), 1);
  EXPECT_EQ(one.SIZE, 13);
  EXPECT_EQ(one.IX(1, 1), 113);
  EXPECT_EQ(one.IX(1, 13), 101);
  EXPECT_EQ(one.X(13), 0.5);

  Sparse_mtx_llist list;
  spmt_reserve(errh, list, 4, Spmt_reserve_args{.kind = sm_linked_list, .index_rows = 1});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(list.IX.rows(), 2);
}

TEST(SpmtResizeTo, FreeSlotsFillsAndPatternOnly) {
  Error_handler errh;
  // Compressed: slots after LX are marked free unless an index fill is given.
  Sparse_mtx_llist c;
  spmt_reserve(errh, c, 4, Spmt_reserve_args{.kind = sm_compressed});
  spmt_add(errh, c, 7, Spmt_add_args{.value = 1.0});
  spmt_resize_to(errh, c, 12, Spmt_resize_args{.exact = true});
  EXPECT_EQ(c.SIZE, 12);
  EXPECT_EQ(c.IX(1, 1), 7);
  for (i64 j = 2; j <= 12; ++j) EXPECT_EQ(c.IX(2, j), sm_free_slot);
  spmt_resize_to(errh, c, 14, Spmt_resize_args{.exact = true, .index_fill = 0, .value_fill = -1.0});
  for (i64 j = 2; j <= 14; ++j) EXPECT_EQ(c.IX(2, j), 0);
  EXPECT_EQ(c.X(14), -1.0);
  EXPECT_EQ(c.X(1), 1.0);

  // Linked lists get no marks.
  Error_handler e2;
  Sparse_mtx_llist l;
  spmt_reserve(e2, l, 4, Spmt_reserve_args{.index_fill = 5});
  EXPECT_EQ(index_row(l, 2), std::vector<i64>(10, 5));

  // A pattern-only matrix has no values; values given to it are dropped.
  Sparse_mtx_llist p;
  spmt_reserve(e2, p, 3, Spmt_reserve_args{.kind = sm_sparse, .with_values = false});
  EXPECT_FALSE(p.X.allocated());
  spmt_add(e2, p, 3, Spmt_add_args{.value = 9.0});
  EXPECT_EQ(p.IX(1, 1), 3);
  EXPECT_FALSE(p.X.allocated());
  EXPECT_FALSE(e2.terminate);
}

// Slots the caller says it writes next are left unmarked; every other free
// slot is marked as before, whichever end the entries are kept at.
TEST(SpmtReserve, SlotsWrittenByTheCallerGetNoFreeMark) {
  struct Case {
    const char* name;
    i64 kind;
    i64 stored;  // entries added before the reservation
    i64 written;
    std::vector<i64> row2;  // IX(2, .) after it
  };
  const i64 f = sm_free_slot;
  const std::vector<Case> cases{
      {"fresh reverse", sm_compressed_reverse, 0, 4, {0, 0, 0, 0, f, f, f, f, f, f, f, f}},
      {"fresh reverse, all written", sm_compressed_reverse, 0, 12, std::vector<i64>(12, 0)},
      {"fresh compressed", sm_compressed, 0, 3, {0, 0, 0, f, f, f, f, f, f, f, f, f}},
      // The kept entry moves to slot 12; its row 2 stays as it was (0 from
      // the old table), the front slots past those written are free.
      {"reverse with an entry", sm_compressed_reverse, 1, 5, {0, 0, 0, 0, 0, f, f, f, f, f, f, 0}},
      // A kept entry of slot 1 is left alone; marks start after the written slots.
      {"compressed with an entry", sm_compressed, 1, 2, {0, 0, f, f, f, f, f, f, f, f, f, f}},
      {"written beyond the capacity", sm_compressed, 0, 40, std::vector<i64>(12, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Sparse_mtx_llist s;
    if (c.stored > 0) {
      spmt_reserve(errh, s, 10, Spmt_reserve_args{.kind = c.kind, .index_fill = 0});
      for (i64 k = 1; k <= c.stored; ++k) spmt_add(errh, s, 7, Spmt_add_args{.value = 1.0});
    }
    spmt_reserve(errh, s, 12,
                 Spmt_reserve_args{.add = false, .kind = c.kind, .exact = true, .written_by_caller = c.written});
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(s.SIZE, 12);
    // The fresh slots promised are the caller's to write, as it does here.
    const bool reverse = c.kind == sm_compressed_reverse;
    for (i64 j = 1; j <= std::min<i64>(c.written, s.SIZE); ++j)
      if (reverse ? j <= s.SIZE - c.stored : j > c.stored) s.IX(1, j) = s.IX(2, j) = 0;
    EXPECT_EQ(index_row(s, 2), c.row2);
    if (c.stored > 0) {
      EXPECT_EQ(s.IX(1, c.kind == sm_compressed_reverse ? 12 : 1), 7);
    }
  }
}

// Fresh slots are never handed over as the allocator left them: past the
// entries kept and the slots the caller writes, each has column 0 (or the
// index fill), the free-slot mark outside a linked list (0 in one, or the
// fill) and value 0 (or the value fill), whether the table is new or grown
// and whichever end the entries are kept at.
TEST(SpmtReserve, FreshSlotsOverDirtyStorageAreZeroOrMarked) {
  constexpr i64 size = 600;  // past the first page the sanitizer fills
  struct Case {
    const char* name;
    i64 kind;
    i64 stored;
    Spmt_reserve_args args;
  };
  const std::vector<Case> cases{
      {"new reverse, caller writes four", sm_compressed_reverse, 0,
       {.add = false, .kind = sm_compressed_reverse, .exact = true, .written_by_caller = 4, .values_by_caller = true}},
      {"new compressed, indices only by the caller", sm_compressed, 0,
       {.add = false, .kind = sm_compressed, .exact = true, .written_by_caller = 3}},
      {"linked list grown", sm_linked_list, 5, {.add = false, .exact = true}},
      {"compressed grown", sm_compressed, 5, {.add = false, .exact = true}},
      {"reverse grown", sm_compressed_reverse, 5, {.add = false, .exact = true}},
      {"reverse grown with fills", sm_compressed_reverse, 5,
       {.add = false, .index_fill = 3, .value_fill = -1.5, .exact = true}},
      {"sparse new with fills", sm_sparse, 0, {.add = false, .kind = sm_sparse, .index_fill = 2, .value_fill = 0.25, .exact = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Sparse_mtx_llist s;
    if (c.stored > 0) {
      spmt_reserve(errh, s, 10, Spmt_reserve_args{.kind = c.kind, .exact = true});
      for (i64 k = 1; k <= c.stored; ++k) spmt_add(errh, s, 100 + k, Spmt_add_args{.value = k + 0.5});
    }
    {
      std::vector<i64> junk(2 * size, 0x5a5a5a5a5a5a5a5a);
      std::vector<double> junk_values(size, 1.0e300);
      ASSERT_EQ(junk.size(), 2 * junk_values.size());
    }
    spmt_reserve(errh, s, size, c.args);
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(s.SIZE, size);
    const bool reverse = c.kind == sm_compressed_reverse;
    const i64 written = c.args.written_by_caller;
    for (i64 j = 1; j <= written; ++j) {
      s.IX(1, j) = s.IX(2, j) = 0;
      if (c.args.values_by_caller) s.X(j) = 0.0;
    }
    const i64 first_kept = reverse ? size - c.stored + 1 : 1;
    const i64 last_kept = reverse ? size : c.stored;
    for (i64 j = 1; j <= size; ++j) {
      if (j >= first_kept && j <= last_kept) {
        const i64 k = reverse ? size - j + 1 : j;  // the k-th entry added
        ASSERT_EQ(s.IX(1, j), 100 + k) << "slot " << j;
        ASSERT_EQ(s.X(j), k + 0.5) << "slot " << j;
        continue;
      }
      if (j <= written) continue;
      const i64 link = c.args.index_fill ? *c.args.index_fill : (c.kind == sm_linked_list ? 0 : sm_free_slot);
      ASSERT_EQ(s.IX(1, j), c.args.index_fill.value_or(0)) << "slot " << j;
      ASSERT_EQ(s.IX(2, j), link) << "slot " << j;
      ASSERT_EQ(s.X(j), c.args.value_fill.value_or(0.0)) << "slot " << j;
    }
  }
}

TEST(SpmtResizeTo, BelowTheStoredEntriesKeepsCountWithinCapacity) {
  Error_handler errh;
  Sparse_mtx_llist s;
  for (i64 k = 1; k <= 8; ++k) spmt_add(errh, s, k, Spmt_add_args{.value = static_cast<double>(k)});
  spmt_resize_to(errh, s, 5, Spmt_resize_args{.exact = true});
  EXPECT_EQ(s.SIZE, 5);
  EXPECT_EQ(s.LX, 5);
  // The next add grows the storage instead of writing past it.
  EXPECT_EQ(spmt_add(errh, s, 6, Spmt_add_args{.value = 6.0}), 6);
  EXPECT_GE(s.SIZE, 6);
  EXPECT_FALSE(errh.terminate);
}

TEST(SpmtShrinkAndEmpty, KeepOrRelease) {
  Error_handler errh;
  Sparse_mtx_llist s;
  spmt_reserve(errh, s, 10, Spmt_reserve_args{.kind = sm_sparse});
  for (i64 k = 1; k <= 10; ++k) spmt_add(errh, s, k, Spmt_add_args{.value = 1.0});
  const double* before = s.X.data();
  spmt_shrink(errh, s);  // LX = SIZE: nothing
  EXPECT_EQ(s.X.data(), before);
  EXPECT_EQ(s.SIZE, 10);

  spmt_empty(s, false);
  EXPECT_EQ(s.LX, 0);
  EXPECT_EQ(s.SIZE, 10);
  EXPECT_TRUE(s.IX.allocated());
  spmt_empty(s);
  EXPECT_EQ(s.SIZE, 0);
  EXPECT_FALSE(s.IX.allocated());
  EXPECT_FALSE(s.X.allocated());
}

// Beyond memory, or beyond the slots a 32-bit index names (refused before
// anything is asked of the system): the entries stay as they were.
TEST(SpmtResizeTo, AllocationFailureLeavesKindAndSize) {
  for (const i64 n : {i64{1} << 50, sm_max_index + 1}) {
    for (const bool reserve : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (reserve ? " reserved" : " resized"));
      Error_handler errh;
      Sparse_mtx_llist s;
      spmt_add(errh, s, 7, Spmt_add_args{.value = 1.5});
      if (reserve) {
        spmt_reserve(errh, s, n, Spmt_reserve_args{.kind = sm_sparse});
      } else {
        spmt_resize_to(errh, s, n, Spmt_resize_args{.kind = sm_sparse});
      }
      ASSERT_TRUE(errh.terminate);
      EXPECT_EQ(errh.terminate_code, ehc_alloc_fail);
      EXPECT_EQ(s.kind, sm_linked_list);
      EXPECT_EQ(s.SIZE, 10);
      EXPECT_EQ(s.LX, 1);
      EXPECT_EQ(s.IX(1, 1), 7);
      EXPECT_EQ(s.X(1), 1.5);
    }
  }
}

// ---- linked-list insertion ----

TEST(G5vlli, AddsInsertsAndKeepsColumnOrder) {
  Error_handler errh;
  Sparse_mtx_llist s = diagonal_rows(errh, 3);
  i64 pos = 3;
  g5vlli(errh, s, pos, 3, 1.5);  // onto the diagonal
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(s.X(3), 1.5);
  pos = 3;
  g5vlli(errh, s, pos, 1, 2.0);  // before the diagonal
  EXPECT_EQ(pos, 4);  // the diagonal moved to a new slot
  g5vlli(errh, s, pos, 2, 4.0);  // between 1 and 3, starting from where the last call ended
  pos = 3;
  g5vlli(errh, s, pos, 1, 0.5);  // onto an existing entry
  EXPECT_EQ(pos, 3);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(walk_row(s, 3), (std::vector<std::pair<i64, double>>{{1, 2.5}, {2, 4.0}, {3, 1.5}}));
  EXPECT_EQ(walk_row(s, 1), (std::vector<std::pair<i64, double>>{{1, 0.0}}));
  EXPECT_EQ(s.LX, 5);
}

TEST(G5vlli, BeyondTheLastEntryIsABrokenList) {
  Error_handler errh;
  Sparse_mtx_llist s = diagonal_rows(errh, 2);
  i64 pos = 1;
  g5vlli(errh, s, pos, 5, 1.0);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(last(errh).message, "sparse matrix linked list not set up as expected (0, 0)");
  EXPECT_EQ(last(errh).etype, etype_internal);
  EXPECT_EQ(last(errh).routine, "G5VLLI");
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(s.LX, 2);

  // A link met further along the row names the entry that holds it.
  Error_handler e2;
  Sparse_mtx_llist t = diagonal_rows(e2, 1);
  t.IX(1, 1) = 1;
  g5vlld(e2, t, 1, 2, 0.0);
  t.IX(2, 2) = 2;  // a link to itself
  pos = 1;
  g5vlli(e2, t, pos, 3, 1.0);
  ASSERT_TRUE(e2.terminate);
  EXPECT_EQ(last(e2).message, "sparse matrix linked list not set up as expected (2, 2)");
}

TEST(G5vlld, AppendsAfterTheLastEntry) {
  Error_handler errh;
  Sparse_mtx_llist s = diagonal_rows(errh, 2);
  s.IX(1, 2) = 1;  // row 2 starts at column 1
  g5vlld(errh, s, 2, 2, 7.0);
  EXPECT_EQ(s.LX, 3);
  EXPECT_EQ(s.IX(2, 2), 3);
  EXPECT_EQ(s.IX(2, 3), 0);
  EXPECT_EQ(walk_row(s, 2), (std::vector<std::pair<i64, double>>{{1, 0.0}, {2, 7.0}}));
  // Past the ten first slots it grows.
  i64 after = 3;
  for (i64 c = 3; c <= 12; ++c) {
    g5vlld(errh, s, after, c, 1.0);
    after = s.LX;
  }
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(walk_row(s, 2).size(), 12u);
}

TEST(G5vlld, ReservationFailureAddsAContinuation) {
  Error_handler errh;
  Sparse_mtx_llist s;
  s.kind = sm_linked_list;
  s.LX = s.SIZE = i64{1} << 50;  // no storage can be had for twice this
  g5vlld(errh, s, 1, 1, 1.0);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(last(errh).message, "reallocation error thrown in G5VLLD");
  EXPECT_EQ(last(errh).etype, etype_continuation);
  EXPECT_EQ(errh.message(errh.count - 1).ecode, ehc_alloc_fail);
}

// ---- conversion ----

TEST(SpmtConvertTo, LinkedListToPairs) {
  Error_handler errh;
  Sparse_mtx_llist s = diagonal_rows(errh, 2);
  s.X(1) = 1.0;
  s.X(2) = 3.0;
  i64 pos = 2;
  g5vlli(errh, s, pos, 1, 2.0);  // (2,1) inserted before the diagonal
  spmt_convert_to(errh, s, sm_sparse, 2);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(s.kind, sm_sparse);
  EXPECT_EQ(s.LX, 3);
  EXPECT_EQ(s.SIZE, 3);
  EXPECT_EQ(index_row(s, 1), (std::vector<i64>{1, 2, 2}));
  EXPECT_EQ(index_row(s, 2), (std::vector<i64>{1, 1, 2}));
  EXPECT_EQ(s.X.vec(), (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(SpmtConvertTo, EmptyUnsupportedAndBroken) {
  Error_handler errh;
  Sparse_mtx_llist e;
  spmt_convert_to(errh, e, sm_compressed, 0);
  EXPECT_EQ(e.kind, sm_compressed);
  EXPECT_FALSE(errh.terminate);

  Sparse_mtx_llist c;
  spmt_reserve(errh, c, 1, Spmt_reserve_args{.kind = sm_compressed});
  spmt_add(errh, c, 1, Spmt_add_args{.value = 1.0});
  spmt_convert_to(errh, c, sm_sparse, 1);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(last(errh).message,
            "the combination of converting sm_compressed (2) to sm_sparse (4) is not supported");
  EXPECT_EQ(last(errh).etype, etype_internal);
  EXPECT_EQ(c.kind, sm_compressed);

  // A cycle through two rows meets more entries than are stored.
  Error_handler e2;
  Sparse_mtx_llist l = diagonal_rows(e2, 2);
  l.IX(2, 1) = 2;
  l.IX(2, 2) = 1;
  spmt_convert_to(e2, l, sm_sparse, 2);
  ASSERT_TRUE(e2.terminate);
  EXPECT_EQ(last(e2).message, "something went wrong, LX = 3, THIS%LX = 2");
  EXPECT_EQ(l.kind, sm_linked_list);
  EXPECT_EQ(l.SIZE, 10);
}

// ---- property: random symmetric matrices against a dense copy ----

TEST(SparseProperty, RandomSymmetricAssemblyMatchesDense) {
  std::mt19937_64 rng(20240611);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    const i64 n = 1 + static_cast<i64>(rng() % 40);
    std::vector<double> dense(static_cast<std::size_t>(n * n), 0.0);
    auto at = [&](i64 i, i64 j) -> double& { return dense[static_cast<std::size_t>((i - 1) * n + (j - 1))]; };
    Error_handler errh;
    Sparse_mtx_llist s = diagonal_rows(errh, n);
    std::uniform_int_distribution<i64> row(1, n);
    std::uniform_real_distribution<double> val(-2.0, 2.0);
    const i64 adds = static_cast<i64>(rng() % static_cast<std::uint64_t>(5 * n * n + 1));
    for (i64 k = 0; k < adds; ++k) {
      i64 i = row(rng), j = row(rng);
      if (j > i) std::swap(i, j);  // lower triangle: the diagonal ends each row
      const double v = val(rng);
      i64 pos = i;
      g5vlli(errh, s, pos, j, v);
      at(i, j) += v;
      // A second, larger column of the same row from where the first ended.
      if (j + 1 <= i && (rng() & 1)) {
        const double w = val(rng);
        g5vlli(errh, s, pos, j + 1, w);
        at(i, j + 1) += w;
      }
    }
    ASSERT_FALSE(errh.terminate);
    for (i64 i = 1; i <= n; ++i) {
      const auto r = walk_row(s, i);
      ASSERT_EQ(r.back().first, i);
      for (std::size_t q = 1; q < r.size(); ++q) ASSERT_LT(r[q - 1].first, r[q].first);
    }
    spmt_convert_to(errh, s, sm_sparse, n);
    ASSERT_FALSE(errh.terminate);
    std::vector<double> rebuilt(dense.size(), 0.0);
    i64 prev_row = 0;
    for (i64 e = 1; e <= s.LX; ++e) {
      const i64 i = s.IX(1, e), j = s.IX(2, e);
      ASSERT_GE(i, prev_row);
      prev_row = i;
      ASSERT_LE(j, i);
      rebuilt[static_cast<std::size_t>((i - 1) * n + (j - 1))] += s.X(e);
    }
    // The same additions in the same order: equal to the last bit.
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j) ASSERT_EQ(rebuilt[static_cast<std::size_t>((i - 1) * n + (j - 1))], at(i, j));
  }
}

// ---- names and dump ----

TEST(SmSparseMtxTypeInt2String, Forms) {
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(1), "sm_linked_list (1)");
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(3, false), "sm_compressed_reverse");
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(3, std::nullopt, true), "compressed reverse");
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(4, true, true), "sparse (4)");
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(-999, std::nullopt, true), "unknown");
  EXPECT_EQ(sm_sparse_mtx_type_int_2_string(9), "<UNKNOWN> (9)");
}

std::string dump_of(const Sparse_mtx_llist& s, const Spmt_dump_args& args = {}) {
  test::Capture_unit6 capture;
  spmt_dump(s, args);
  return capture.text();
}

TEST(SpmtDump, Layouts) {
  Sparse_mtx_llist u;
  EXPECT_EQ(dump_of(u),
            "Sparse Matrix: sm_unknown (-999)\nSIZE         : 0\nLX           : 0\nIX allocated : F\n"
            "X allocated  : F\nCIX allocated: F\n");

  Error_handler errh;
  Sparse_mtx_llist r;
  spmt_reserve(errh, r, 10, Spmt_reserve_args{.kind = sm_compressed_reverse});
  spmt_add(errh, r, 4, Spmt_add_args{.value = 1.0});
  spmt_add(errh, r, 5, Spmt_add_args{.value = 2.0});
  EXPECT_EQ(dump_of(r, Spmt_dump_args{.label = "R"}),
            "R: sm_compressed_reverse (3)\n ...\n    1     5      2.00000\n    2     4      1.00000\n"
            "Storage is oversized by: 8\n... \n");
  const std::string by_slot = dump_of(r, Spmt_dump_args{.label = "R", .by_slot = true});
  EXPECT_NE(by_slot.find("    9     5      2.00000\n   10     4      1.00000\n"), std::string::npos) << by_slot;

  Sparse_mtx_llist e;
  spmt_reserve(errh, e, 1, Spmt_reserve_args{.kind = sm_sparse});
  EXPECT_EQ(dump_of(e),
            "Sparse Matrix: sm_sparse (4)\n ...\nNo data was present\nStorage is oversized by: 10\n... \n");
}

}  // namespace
}  // namespace tarvex
