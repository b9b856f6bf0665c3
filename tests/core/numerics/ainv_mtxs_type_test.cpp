// Known-matrix collection: position resolution (markers, deferred entries),
// stable positions under growth, the relationship-matrix id table, freeing
// positions and its refusals, merging entries, capacity management and its
// failure, reset and the dump.
#include "numerics/ainv_mtxs_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Reads the newest message, which has number count, so an error must have been recorded first.
const Error_message& last(const Error_handler& errh) { return errh.message(errh.count); }

// A collection with `n` positions in use, entry p holding a diagonal of order p
// with the single value p.
Ainv_mtxs with_entries(i64 n) {
  Error_handler errh;
  Ainv_mtxs c;
  for (i64 p = 1; p <= n; ++p) {
    // Positions are handed out in order from 1. The check below pins this down, because the tests
    // rely on position p holding the value p.
    const i64 pos = amtxs_get_free_pos(errh, c);
    EXPECT_EQ(pos, p);
    Array1<double> v = Array1<double>::from({static_cast<double>(p)});
    // The order is 1 for every entry, so entries are told apart only by their single value:
    // position 3 holds 3.0.
    amtx_create(errh, c.m(pos), storage_diagonal, Amtx_create_args{.nrow = 1, .values = &v});
  }
  EXPECT_FALSE(errh.terminate);
  return c;
}

TEST(AmtxsPos, MarkersDeferredAndOutOfRange) {
  Ainv_mtxs c = with_entries(4);
  // Entry 4 becomes a slice of entry 2 that begins after the first 7 values. Resolving it should
  // give target 2, offset 7 and first value 7+1 = 8.
  c.m(4).storage_type = storage_deferred;
  c.m(4).deferred_id = 2;
  c.m(4).deferred_offset = 7;
  struct Case {
    i64 position, target, offset, first;
  };
  // A position may carry a marker of 10000, so 10003 means 3 and 10004 is still followed through
  // the deferred entry to 2. Anything outside 1 to 4 once the marker is gone resolves to zeros,
  // not to an error. 10000 itself has no position behind it.
  for (const auto& k : std::vector<Case>{{3, 3, 0, 1},
                                         {10003, 3, 0, 1},
                                         {4, 2, 7, 8},
                                         {10004, 2, 7, 8},
                                         {5, 0, 0, 0},
                                         {0, 0, 0, 0},
                                         {-2, 0, 0, 0},
                                         {10000, 0, 0, 0}}) {
    SCOPED_TRACE(k.position);
    i64 target = -1, offset = -1, first = -1;
    amtxs_pos_integer_i8b(c, k.position, target, &offset, &first);
    EXPECT_EQ(target, k.target);
    EXPECT_EQ(offset, k.offset);
    EXPECT_EQ(first, k.first);
    std::int32_t t4 = -1;
    amtxs_pos_integer_i4b(c, static_cast<std::int32_t>(k.position), t4);
    EXPECT_EQ(t4, k.target);
  }
  // The marker is removed only above 10000, so this boundary value comes back unchanged.
  EXPECT_EQ(adjust_ainv_pm_integer_i8b(10000), 10000);
  EXPECT_EQ(adjust_ainv_pm_integer_i8b(10001), 1);
  EXPECT_EQ(adjust_ainv_pm_integer_i4b(10005), 5);
}

TEST(AmtxsGetFreePos, GrowsOneAtATimeAndPositionsStay) {
  Error_handler errh;
  Ainv_mtxs c = with_entries(3);
  EXPECT_EQ(c.m.size(), 3);
  // Passing true returns the position with the marker added: 10000+4. The position counted in
  // mused is still 4.
  EXPECT_EQ(amtxs_get_free_pos(errh, c, true), 10004);
  EXPECT_EQ(c.m.size(), 4);
  EXPECT_EQ(c.mused, 4);
  // Growth must leave entries where they are, because ids and deferred entries refer to them by
  // position number.
  for (i64 p = 1; p <= 3; ++p) EXPECT_EQ(c.m(p).ainv(1), static_cast<double>(p));
  EXPECT_EQ(c.ainv_pos.size(), 4);
  // The id table grows along with the entries, and its new slot must say that no position is
  // assigned.
  EXPECT_EQ(c.ainv_pos(4), amtxs_no_position);
}

TEST(AmtxsRegisterToAinv, IdTable) {
  Error_handler errh;
  Ainv_mtxs c;
  EXPECT_EQ(amtxs_register_to_ainv(errh, c, 5), 1);
  // The id table is as long as the entry array, so registering id 5 first needs room for 5
  // entries, although only position 1 is used.
  EXPECT_GE(c.m.size(), 5);
  // This is the highest id registered, not how many there are, so it stays at 5 when id 1 is added
  // later.
  EXPECT_EQ(c.nainv, 5);
  EXPECT_EQ(c.mused, 1);
  EXPECT_EQ(amtxs_register_to_ainv(errh, c, 5), 1);  // same id: same position, none taken
  EXPECT_EQ(c.mused, 1);
  EXPECT_EQ(amtxs_register_to_ainv(errh, c, 1), 2);
  EXPECT_EQ(c.nainv, 5);
  EXPECT_EQ(amtxs_register_to_ainv(errh, c, 7), 3);
  EXPECT_EQ(c.nainv, 7);
  // Without an id: the next id after the highest.
  EXPECT_EQ(amtxs_register_to_ainv(errh, c), 4);
  EXPECT_EQ(c.nainv, 8);
  EXPECT_EQ(c.ainv_pos(8), 4);
  // Skipped ids stay marked as having no position; only 1, 5, 7 and 8 were registered.
  EXPECT_EQ(c.ainv_pos(2), amtxs_no_position);
  EXPECT_EQ(c.ainv_pos.size(), c.m.size());
  EXPECT_FALSE(errh.terminate);

  EXPECT_EQ(amtxs_register_to_ainv(errh, c, 0), amtxs_no_position);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(last(errh).message, "expected ID >= 1");
  EXPECT_EQ(last(errh).etype, etype_internal);
  EXPECT_EQ(last(errh).iv, 0);
  EXPECT_EQ(last(errh).routine, "AMTXS_REGISTER_TO_AINV");
}

TEST(AmtxsEmptyPos, FreesAndRefuses) {
  {
    Error_handler errh;
    Ainv_mtxs c = with_entries(4);
    amtxs_empty_pos(errh, c, 1);  // never freed
    EXPECT_TRUE(c.m(1).ainv.allocated());
    amtxs_empty_pos(errh, c, 2);  // inside the used range: reset, not reused
    EXPECT_EQ(c.m(2).storage_type, storage_unknown);
    // The used range shrinks only from its end. Position 2 becomes a blank gap, so the next free
    // position below is 4, not 2.
    EXPECT_EQ(c.mused, 4);
    amtxs_empty_pos(errh, c, 4);  // the last: used range shrinks
    EXPECT_EQ(c.mused, 3);
    amtxs_empty_pos(errh, c, 9);  // beyond: nothing
    EXPECT_EQ(amtxs_get_free_pos(errh, c), 4);
    EXPECT_FALSE(errh.terminate);
  }
  struct Case {
    const char* name;
    bool by_id;
    const char* text;
  };
  // Both cases try to free position 3, first while the id table names it and then while entry 2
  // takes its data from it. Freeing it would leave that reference pointing at an empty entry.
  for (const auto& k : {Case{"named by an id", true, "trying to free up a position in m(..) that relates to ainv"},
                        Case{"deferred data point to it", false,
                             "trying to free up a position in m(..) that has some deferred data pointing to it"}}) {
    SCOPED_TRACE(k.name);
    Error_handler errh;
    Ainv_mtxs c = with_entries(3);
    if (k.by_id) {
      c.ainv_pos(1) = 3;
      // The highest id has to be raised with the table, as it marks how much of the table is in
      // use.
      c.nainv = 1;
    } else {
      c.m(2).storage_type = storage_deferred;
      c.m(2).deferred_id = 3;
    }
    amtxs_empty_pos(errh, c, 3);
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(last(errh).message, k.text);
    EXPECT_EQ(last(errh).iv, 3);
    EXPECT_EQ(last(errh).routine, "AMTXS_EMPTY_POS");
    // Position 3 is the last one, so a successful call would have lowered this to 2. The refusal
    // must come before any change.
    EXPECT_EQ(c.mused, 3);
    EXPECT_TRUE(c.m(3).ainv.allocated());
  }
}

TEST(AmtxsReserveSpace, ExactKeepAndFailure) {
  Error_handler errh;
  Ainv_mtxs c = with_entries(3);
  amtxs_reserve_space(errh, c, 2);  // 3 used + 2
  EXPECT_EQ(c.m.size(), 5);
  amtxs_reserve_space(errh, c, 4, Amtxs_reserve_args{.add = false});  // already enough
  EXPECT_EQ(c.m.size(), 5);
  amtxs_reserve_space(errh, c, 4, Amtxs_reserve_args{.add = false, .exact = true});  // exactly 4
  EXPECT_EQ(c.m.size(), 4);
  EXPECT_EQ(c.mused, 3);
  EXPECT_EQ(c.m(3).ainv(1), 3.0);
  amtxs_reserve_space(errh, c, 2, Amtxs_reserve_args{.add = false, .exact = true});  // cuts the used range
  EXPECT_EQ(c.m.size(), 2);
  // The used count has to follow the cut, or it would point past the last entry.
  EXPECT_EQ(c.mused, 2);
  EXPECT_FALSE(errh.terminate);

  // A request no allocator can meet leaves the collection as it was.
  amtxs_reserve_space(errh, c, i64{1} << 40);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(last(errh).ecode, ehc_alloc_fail);
  EXPECT_EQ(last(errh).routine, "AMTXS_RESERVE_SPACE");
  EXPECT_EQ(c.m.size(), 2);
  EXPECT_EQ(c.m(2).ainv(1), 2.0);

  // The failed request has left errh terminated, so a fresh handler keeps this call apart from it.
  Error_handler e2;
  amtxs_reserve_space(e2, c, 6, Amtxs_reserve_args{.keep = false});
  // Without keeping, the 2 entries in use are dropped before the count, so the result is 6 and not
  // 2+6.
  EXPECT_EQ(c.m.size(), 6);
  EXPECT_EQ(c.mused, 0);
  EXPECT_EQ(c.nainv, 0);
  EXPECT_FALSE(c.m(1).ainv.allocated());
}

TEST(AmtxsCombine, MergesAndRepoints) {
  Error_handler errh;
  Ainv_mtxs c;
  const i64 into = amtxs_register_to_ainv(errh, c, 2);  // position 1
  amtx_create(errh, c.m(into), storage_dense, Amtx_create_args{.nrow = 2, .name = "Gi"});
  const i64 from = amtxs_get_free_pos(errh, c);  // position 2, holds the values
  Array1<double> v = Array1<double>::from({1, 2, 3});
  // The blank name lets the merge keep Gi, and the other entry holds no values yet, so the two are
  // consistent.
  amtx_create(errh, c.m(from), storage_dense, Amtx_create_args{.nrow = 2, .values = &v, .name = " "});
  const i64 slice = amtxs_get_free_pos(errh, c);  // position 3, a slice of `from`
  c.m(slice).storage_type = storage_deferred;
  c.m(slice).deferred_id = from;
  c.m(slice).deferred_offset = 1;
  const i64 from_id = amtxs_register_to_ainv(errh, c, 1);  // id 1 names position 4
  ASSERT_EQ(from_id, 4);
  ASSERT_FALSE(errh.terminate);

  amtxs_combine(errh, c, from, into);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(*c.m(into).name, "Gi");
  EXPECT_EQ(c.m(into).ainv.vec(), (std::vector<double>{1, 2, 3}));
  // The slice pointed at the entry that was merged away. Its id must move to the surviving
  // position, while its offset of 1 stays valid because the values arrive in the same order.
  EXPECT_EQ(c.m(slice).deferred_id, into);
  EXPECT_EQ(c.m(from).storage_type, storage_unknown);
  i64 target = 0, first = 0;
  amtxs_pos_integer_i8b(c, slice, target, nullptr, &first);
  EXPECT_EQ(target, into);
  EXPECT_EQ(first, 2);

  // An id moves with its entry.
  amtxs_combine(errh, c, from_id, 5 /* beyond capacity */);
  ASSERT_FALSE(errh.terminate);
  // The id table is updated from 4 to 5, so a caller that looks the entry up by id still finds it.
  EXPECT_EQ(c.ainv_pos(1), 5);
  // The merged entry stays reachable and is not handed out again.
  EXPECT_EQ(c.mused, 5);
  EXPECT_EQ(amtxs_get_free_pos(errh, c), 6);

  // Merging an entry into itself changes nothing.
  amtxs_combine(errh, c, into, into);
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(c.m(into).ainv.size(), 3);
}

TEST(AmtxsCombine, Refusals) {
  struct Case {
    const char* name;
    i64 from, into;
    std::string text;
  };
  // FROM must lie in the used range and INTO must be at least 1. INTO may lie beyond the used
  // range, as the merge into position 5 above shows. The last two cases pass these bounds and are
  // refused for what the entries hold or who refers to them.
  const std::vector<Case> cases = {
      {"FROM beyond the used range", 5, 1, "INTO and / or FROM are not a valid value, FROM = 5, INTO = 1, THIS%MUSED = 3"},
      {"INTO not positive", 1, 0, "INTO and / or FROM are not a valid value, FROM = 1, INTO = 0, THIS%MUSED = 3"},
      {"both hold values", 2, 3, "FROM (id=2) is not consistent with INTO (id=3)"},
      {"both named by ids", 3, 1, "was not expecting both FROM (=3) and INTO (=1) to be part of AINV"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Error_handler errh;
    Ainv_mtxs c = with_entries(3);
    if (std::string(k.name) == "both named by ids") {
      // Entries 1 and 3 both start with a value, which is a refusal of its own. Clearing entry 1
      // leaves the two ids as the only reason to refuse.
      amtx_reset(c.m(1));
      c.ainv_pos(1) = 1;
      c.ainv_pos(2) = 3;
      c.nainv = 2;
    }
    amtxs_combine(errh, c, k.from, k.into);
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(last(errh).message, k.text);
    EXPECT_EQ(last(errh).etype, etype_internal);
    EXPECT_EQ(last(errh).routine, "AMTXS_MOVE_ENTRY");
    EXPECT_EQ(c.mused, 3);
  }
}

TEST(AmtxsResetAndEmpty, ReleaseEverything) {
  Error_handler errh;
  Ainv_mtxs c = with_entries(3);
  // Id 2 takes position 4, which is why the copy has 4 entries in use further down.
  amtxs_register_to_ainv(errh, c, 2);
  Ainv_mtxs copy = c;  // records are values: a deep copy
  amtxs_reset(c);
  EXPECT_EQ(c.mused, 0);
  EXPECT_EQ(c.nainv, 0);
  EXPECT_FALSE(c.m.allocated());
  EXPECT_FALSE(c.ainv_pos.allocated());
  EXPECT_EQ(copy.m(3).ainv(1), 3.0);
  amtxs_empty(errh, copy, 2);  // with a position: only that one
  // Position 2 is not the last, so clearing it leaves the used range at 4. Only the call without a
  // position releases the whole collection.
  EXPECT_EQ(copy.mused, 4);
  EXPECT_EQ(copy.m(2).storage_type, storage_unknown);
  amtxs_empty(errh, copy);
  EXPECT_FALSE(copy.m.allocated());
  EXPECT_EQ(copy.mused, 0);
}

TEST(AmtxsDump, ListsEveryEntryAndTheIds) {
  Error_handler errh;
  Ainv_mtxs c;
  // Registering id 2 makes room for two entries but uses only position 1. The dump lists both, so
  // it goes by capacity and not by the used count.
  amtxs_register_to_ainv(errh, c, 2);
  test::Capture_unit6 capture;
  amtxs_dump(c);
  const std::string text = capture.text();
  EXPECT_NE(text.find(" ----\nComponent 1\nAINV Matrix 1: unknown\n ----\n ----\nComponent 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NAINV IDs:"), std::string::npos) << text;
  EXPECT_NE(text.find("SIZE:"), std::string::npos) << text;
  EXPECT_NE(text.find("USED:"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvex
