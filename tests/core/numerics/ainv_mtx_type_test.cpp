// Known matrix: creation by kind, sizing of every kind, resizing with and
// without keeping, taking arrays over, copy and move, consistency and merge
// rules, reset/empty, and the dump's distinctive lines.
#include "numerics/ainv_mtx_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The vector is taken by value and moved into from(), so a test can pass a braced list directly.
// Elements are then read through operator() counting from 1, while vec() gives the plain vector
// for whole comparisons.
Array1<double> reals(std::vector<double> v) { return Array1<double>::from(std::move(v)); }
Array1<i64> ints(std::vector<i64> v) { return Array1<i64>::from(std::move(v)); }

// Messages are numbered from 1, so the one numbered count is the newest. There must be at least
// one, which is why the tests assert terminate before calling this.
const Error_message& last(const Error_handler& errh) { return errh.message(errh.count); }

// ---- creation ----

TEST(AmtxCreate, AcceptedKindsStoreOrderAndName) {
  // Every kind gets the same arguments, so any difference in the result comes from the kind alone:
  // nnz = 6 is stored only for the sparse kind and ends as 0 for the other three, while nrow and
  // size2 are stored for all four.
  for (i64 kind : {storage_sparse, storage_diagonal, storage_dense, storage_vector}) {
    SCOPED_TRACE(kind);
    Error_handler errh;
    Ainv_mtx m;
    amtx_create(errh, m, kind, Amtx_create_args{.nrow = 4, .nnz = 6, .size2 = 2});
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(m.storage_type, kind);
    EXPECT_EQ(m.nrow, 4);
    EXPECT_EQ(m.nnz, kind == storage_sparse ? 6 : 0);
    EXPECT_EQ(m.size2, 2);
    ASSERT_TRUE(m.name.has_value());
    EXPECT_EQ(*m.name, "<UNKNOWN>");
    // Nothing reserved unless asked: absent arrays stay absent.
    EXPECT_FALSE(m.ainv.allocated());
    EXPECT_FALSE(m.lainv.allocated());
  }
}

TEST(AmtxCreate, OtherKindsAreRefused) {
  // Being refused here does not mean a kind cannot be sized. Tridiagonal and FAM entries have
  // sizes in the EveryKind table below, but creation by kind accepts only the four kinds of the
  // test above.
  for (i64 kind : {storage_tridiagonal, storage_fam, storage_unknown, i64{6003}, i64{7002}, i64{1}}) {
    SCOPED_TRACE(kind);
    Error_handler errh;
    Ainv_mtx m;
    amtx_create(errh, m, kind, Amtx_create_args{.nrow = 4, .name = "X"});
    ASSERT_TRUE(errh.terminate);
    const Error_message& e = last(errh);
    EXPECT_EQ(e.message, "unknow handled");
    EXPECT_EQ(e.etype, etype_internal);
    EXPECT_EQ(e.iv, kind);
    EXPECT_EQ(e.routine, "AINV_MTX_TYPE::CREATE");
    // The order and name passed in must not reach the entry when its kind is refused, so it still
    // looks blank afterwards.
    EXPECT_EQ(m.nrow, 0);
    EXPECT_FALSE(m.name.has_value());
  }
}

TEST(AmtxCreate, ReserveMakesAllFourArrays) {
  Error_handler errh;
  Ainv_mtx m;
  amtx_create(errh, m, storage_dense, Amtx_create_args{.nrow = 4, .reserve = true, .name = "G"});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(m.ainv.size(), 10);  // 4*5/2
  ASSERT_TRUE(m.lainv.allocated());
  // A dense entry needs no index values, yet reserving still allocates the index array with length
  // 0. Allocated with length 0 and not allocated are different states, and later checks such as
  // the consistency rules depend on which one holds.
  EXPECT_EQ(m.lainv.size(), 0);
  ASSERT_TRUE(m.nesta.allocated());
  EXPECT_EQ(m.nesta.rows(), 2);
  EXPECT_EQ(m.nesta.columns(), 0);
  ASSERT_TRUE(m.nestr.allocated());
  EXPECT_EQ(*m.name, "G");
}

TEST(AmtxCreate, GivenArraysAreTrimmedToTheKind) {
  Error_handler errh;
  Ainv_mtx m;
  Array1<double> v = reals({1, 2, 3, 4, 5});
  // A diagonal of order 3 needs 3 values, so the first 3 of the 5 are stored and min_ainv_size
  // records that trimmed length, not the length given.
  amtx_create(errh, m, storage_diagonal, Amtx_create_args{.nrow = 3, .ldet = 1.25, .values = &v});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(m.ainv.vec(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(m.min_ainv_size, 3);
  EXPECT_DOUBLE_EQ(m.ldet, 1.25);
  EXPECT_EQ(v.size(), 5);  // copied, not moved
}

// ---- sizing ----

struct Sizing_case {
  const char* name;
  i64 kind;
  i64 nrow;
  i64 nnz;
  // This length is the base that args.extra is added to: 9 held and extra = 5 ask for 14 values,
  // or for just 5 when add is false.
  i64 have_values;  // -1: absent
  std::vector<i64> index;  // empty + index_absent: absent
  // Needed because an empty index list alone cannot say whether the array is absent or allocated
  // with length 0.
  bool index_absent;
  Amtx_sizes_args args;
  i64 values;
  i64 indices;
};

TEST(AmtxGetArraySizes, EveryKind) {
  // Worked sizes: tridiagonal order 3 needs 2*3-1 = 5 values, dense order 6 needs 6*7/2 = 21, and
  // sparse with order 4 and 9 non-zeros needs 9 values and 4+9 = 13 indices. With nnz_more = 1 and
  // n = 2 the sparse case becomes 10 values and 10+4+2 = 16 indices. With add false, n or nnz_more
  // replaces the stored number instead of adding to it, so dense n = 3 gives 3*4/2 = 6.
  const std::vector<Sizing_case> cases = {
      {"tridiagonal order 3", storage_tridiagonal, 3, 0, -1, {}, true, {}, 5, 0},
      {"tridiagonal order 0 gives 0, not -1", storage_tridiagonal, 0, 0, -1, {}, true, {}, 0, 0},
      {"vector", storage_vector, 6, 0, -1, {}, true, {}, 6, 0},
      {"diagonal", storage_diagonal, 6, 0, -1, {}, true, {}, 6, 0},
      {"dense packed", storage_dense, 6, 0, -1, {}, true, {}, 21, 0},
      {"unused kind is 0 and 0", storage_unused, 6, 3, 4, {1, 2}, false, {.extra = 5}, 0, 0},
      {"sparse", storage_sparse, 4, 9, -1, {}, true, {}, 9, 13},
      {"sparse with nnz_more", storage_sparse, 4, 9, -1, {}, true, {.nnz_more = 2}, 11, 15},
      {"sparse nnz_more, add false", storage_sparse, 4, 9, -1, {}, true, {.nnz_more = 2, .add = false}, 2, 6},
      {"sparse extra, no index array", storage_sparse, 4, 9, 9, {}, true, {.extra = 5}, 14, 9},
      {"sparse extra, index held", storage_sparse, 4, 9, 9, std::vector<i64>(13, 0), false, {.extra = 5}, 14, 18},
      {"sparse extra, add false", storage_sparse, 4, 9, 9, std::vector<i64>(13, 0), false, {.extra = 5, .add = false}, 5,
       9},
      {"sparse n, add", storage_sparse, 4, 9, -1, {}, true, {.nnz_more = 1, .n = 2}, 10, 16},
      {"sparse n, add false", storage_sparse, 4, 9, -1, {}, true, {.n = 2, .add = false}, 9, 11},
      {"dense n added to order", storage_dense, 2, 0, -1, {}, true, {.n = 2}, 10, 0},
      {"dense n replaces order", storage_dense, 2, 0, -1, {}, true, {.n = 3, .add = false}, 6, 0},
      {"tridiagonal extra", storage_tridiagonal, 3, 0, 5, {}, true, {.extra = 2}, 7, 0},
      {"MBF n(1+k)", storage_mbf, 5, 2, -1, {7, 7, 7}, false, {}, 15, 3},
      {"MBF ignores n", storage_mbf, 5, 2, -1, {}, true, {.n = 10}, 15, 0},
      {"spline keeps index size", storage_spline, 5, 0, -1, {1, 2, 3, 4}, false, {}, 5, 4},
      {"FAM", storage_fam, 5, 0, -1, {}, true, {}, 5, 0},
      {"PVAL extra", storage_pval, 5, 0, 5, {1, 2}, false, {.extra = 3}, 8, 2},
      {"spatial from lainv(2)", 6001, 4, 7, -1, {0, 3, 0, 0}, false, {}, 12, 4},
      {"spatial lainv(2)=0 uses nnz", 6002, 4, 3, -1, {0, 0, 0, 0}, false, {}, 12, 4},
      {"spatial nnz <= 0 uses 2", 6002, 4, 0, -1, {0, 0, 0, 0}, false, {}, 8, 4},
      {"spatial n", 7000, 4, 0, -1, {}, true, {.n = 1}, 10, 4},
      {"own structure", 7005, 4, 0, -1, {}, true, {}, 4, 2},
      {"own structure n", 7005, 4, 0, -1, {}, true, {.n = 3}, 7, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ainv_mtx m;
    // The members are set by hand because amtx_create refuses many of the kinds in this table.
    m.storage_type = c.kind;
    m.nrow = c.nrow;
    m.nnz = c.nnz;
    if (c.have_values >= 0) m.ainv = Array1<double>::sized(c.have_values);
    // The contents count as well as the length: for a spatial entry the second index value gives
    // the values per row, so order 4 with a 3 there needs 12 values.
    if (!c.index_absent) m.lainv = ints(c.index);
    Error_handler errh;
    // No case expects -1, so a size that was never written shows up as a failure.
    i64 nv = -1;
    i64 ni = -1;
    ASSERT_TRUE(amtx_get_array_sizes(errh, m, nv, ni, c.args));
    EXPECT_EQ(nv, c.values);
    EXPECT_EQ(ni, c.indices);
    EXPECT_EQ(errh.count, 0);
  }
}

TEST(AmtxGetArraySizes, MinimumSizesWin) {
  Ainv_mtx m;
  m.storage_type = storage_diagonal;
  m.nrow = 10;
  // The minimum sizes act as a floor under the computed ones. Order 10 needs 10 values and no
  // indices, so 100 and 3 are returned. Raising the order by 5 asks for 15, which is still below
  // the floor.
  m.min_ainv_size = 100;
  m.min_lainv_size = 3;
  Error_handler errh;
  i64 nv = 0, ni = 0;
  ASSERT_TRUE(amtx_get_array_sizes(errh, m, nv, ni));
  EXPECT_EQ(nv, 100);
  EXPECT_EQ(ni, 3);
  ASSERT_TRUE(amtx_get_array_sizes(errh, m, nv, ni, Amtx_sizes_args{.n = 5}));
  EXPECT_EQ(nv, 100);
}

TEST(AmtxGetArraySizes, CodesThatAreNotKinds) {
  // The list mixes the two special codes with numbers lying between the real kinds. 6000 sits
  // directly below 6001, which the table above does size, so it checks the lower edge of that
  // range.
  for (i64 kind : {storage_unknown, storage_deferred, i64{-7}, i64{1}, i64{2}, i64{4}, i64{5}, i64{6}, i64{10},
                   i64{6000}}) {
    SCOPED_TRACE(kind);
    Ainv_mtx m;
    m.storage_type = kind;
    m.nrow = 3;
    Error_handler errh;
    // The odd starting value shows that a refused sizing returns false and leaves both outputs as
    // the caller had them.
    i64 nv = -5, ni = -5;
    EXPECT_FALSE(amtx_get_array_sizes(errh, m, nv, ni));
    EXPECT_EQ(nv, -5);
    EXPECT_EQ(ni, -5);
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(last(errh).message, "Unknown TYPE");
    EXPECT_EQ(last(errh).etype, etype_internal);
    EXPECT_EQ(last(errh).iv, kind);
    EXPECT_EQ(last(errh).routine, "AINV_MTX::GET_ARRAY_SIZES");
  }
}

TEST(AmtxGetArraySizes, HugeOrderSaturatesInsteadOfOverflowing) {
  Ainv_mtx m;
  m.storage_type = storage_dense;
  // n(n+1)/2 for n = 2^62 is near 2^123, far beyond 64 bits. A wrapped product could look like a
  // small or negative size and pass as a valid request, so the result has to stop at INT64_MAX.
  m.nrow = i64{1} << 62;
  Error_handler errh;
  i64 nv = 0, ni = 0;
  ASSERT_TRUE(amtx_get_array_sizes(errh, m, nv, ni));
  EXPECT_EQ(nv, INT64_MAX);
  // ... and reserving it is an allocation failure, not a crash.
  amtx_reserve(errh, m);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.terminate_code, ehc_alloc_fail);
}

// ---- reserve and resize ----

TEST(AmtxReserve, TridiagonalThroughReserveAndGrowthKeepsValues) {
  Error_handler errh;
  Ainv_mtx m;
  // The entry starts blank, so the kind comes from the arguments, and add = false makes n the
  // whole order: 2*3-1 = 5 values.
  amtx_reserve(errh, m, Amtx_reserve_args{.n = 3, .add = false, .kind = storage_tridiagonal, .value_fill = 0.0});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(m.storage_type, storage_tridiagonal);
  EXPECT_EQ(m.ainv.size(), 5);
  EXPECT_EQ(*m.name, "<UNKNOWN>");
  // The next reserve adds its n to the order held here, so it must be 3 for the request to come
  // out as 2*(3+2)-1 = 9 values.
  m.nrow = 3;
  for (i64 i = 1; i <= 5; ++i) m.ainv(i) = static_cast<double>(i);
  m.ldet = 2.0;
  // Two more rows, kept: at least 9 values, the 5 old ones in place.
  amtx_reserve(errh, m, Amtx_reserve_args{.n = 2, .value_fill = -1.0});
  ASSERT_FALSE(errh.terminate);
  // Only a lower bound is checked because growth that is not exact may reserve more than was
  // asked.
  ASSERT_GE(m.ainv.size(), 9);
  for (i64 i = 1; i <= 5; ++i) EXPECT_EQ(m.ainv(i), static_cast<double>(i));
  // Position 6 is the first new one, and the fill of -1 cannot be confused with the old values 1
  // to 5.
  EXPECT_EQ(m.ainv(6), -1.0);
  EXPECT_EQ(m.ldet, 2.0);  // values kept, so the log-determinant is kept
}

TEST(AmtxResizeTo, ExactShrinkAndLdetRules) {
  Error_handler errh;
  Ainv_mtx m;
  amtx_create(errh, m, storage_diagonal, Amtx_create_args{.nrow = 4, .reserve = true});
  for (i64 i = 1; i <= 4; ++i) m.ainv(i) = 10.0 * static_cast<double>(i);
  m.ldet = 3.0;

  // Not exact and already big enough: nothing changes.
  amtx_resize_to(errh, m, 2, 0);
  EXPECT_EQ(m.ainv.size(), 4);
  EXPECT_EQ(m.ldet, 3.0);

  // Exact: shrink, keeping what the kind needs.
  amtx_resize_to(errh, m, 3, 0, Amtx_resize_args{.exact = true});
  ASSERT_FALSE(errh.terminate);
  // The length follows the size in the call, not the entry's order, which is still 4.
  EXPECT_EQ(m.ainv.vec(), (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(m.ldet, 3.0);

  // Not kept: fresh values, log-determinant gone.
  amtx_resize_to(errh, m, 6, 0, Amtx_resize_args{.keep = false, .value_fill = 0.5});
  ASSERT_FALSE(errh.terminate);
  // The first positions are refilled too, so none of 10, 20 and 30 survives. The log-determinant
  // described those values and has to go with them.
  EXPECT_EQ(m.ainv.vec(), std::vector<double>(6, 0.5));
  EXPECT_EQ(m.ldet, 0.0);
}

TEST(AmtxResizeTo, IndexArrayOnlyWhenNeeded) {
  Error_handler errh;
  Ainv_mtx m;
  // Order 2 with 3 non-zeros gives 3 values and 2+3 = 5 indices.
  amtx_create(errh, m, storage_sparse, Amtx_create_args{.nrow = 2, .nnz = 3, .reserve = true});
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(m.ainv.size(), 3);
  EXPECT_EQ(m.lainv.size(), 5);
  // Row starts 0, 1 and columns 1 | 1 2.
  m.lainv.vec() = {0, 1, 1, 1, 2};
  // The request is 3+2 = 5 values and 5+2 = 7 indices. Twice the old sizes is 6 and 10, which is
  // larger in both cases, so those are the lengths expected.
  amtx_reserve(errh, m, Amtx_reserve_args{.extra = 2, .index_fill = -7, .value_fill = 0.0});
  ASSERT_FALSE(errh.terminate);
  // Growth rule (not exact): at least the request, at least twice the old size.
  EXPECT_EQ(m.lainv.size(), 10);
  EXPECT_EQ((std::vector<i64>(m.lainv.begin(), m.lainv.begin() + 5)), (std::vector<i64>{0, 1, 1, 1, 2}));
  EXPECT_EQ(m.lainv(6), -7);
  EXPECT_EQ(m.ainv.size(), 6);
  // Exact: exactly the sizes asked.
  amtx_reserve(errh, m, Amtx_reserve_args{.extra = 2, .add = false, .exact = true});
  // With add = false the 2 extra values are the whole request, and the index array needs 2 row
  // starts plus 2 columns, 4 in all. Keeping is the default, so the first four old indices remain
  // after the cut.
  EXPECT_EQ(m.ainv.size(), 2);
  EXPECT_EQ(m.lainv.size(), 4);
  EXPECT_EQ(m.lainv.vec(), (std::vector<i64>{0, 1, 1, 1}));
}

TEST(AmtxResizeTo, FailedSizingStopsBeforeTouchingArrays) {
  Error_handler errh;
  Ainv_mtx m;
  // A deferred entry has no sizes of its own, so the resize must stop with an error even though
  // the call names 3 and 3 outright.
  m.storage_type = storage_deferred;
  amtx_resize_to(errh, m, 3, 3);
  EXPECT_TRUE(errh.terminate);
  EXPECT_FALSE(m.ainv.allocated());
  // A deferred entry owns no arrays.
  EXPECT_FALSE(m.nesta.allocated());
}

// ---- taking arrays over ----

TEST(AmtxSetArrays, CheckMoveAndLengths) {
  struct Case {
    const char* name;
    // When true, an array longer than the kind needs is cut to fit, but a shorter one is neither
    // padded nor refused.
    bool check;
    // When true, the caller's arrays are handed over and left unallocated; otherwise they are
    // copied and stay with the caller.
    bool move;
    std::vector<double> values;
    std::vector<i64> indices;
    std::vector<double> expect_values;
    std::vector<i64> expect_indices;
  };
  // A sparse entry of order 2 with 3 values: 3 values and 5 indices needed.
  const std::vector<Case> cases = {
      {"exact lengths, copied", true, false, {1, 2, 3}, {0, 1, 1, 1, 2}, {1, 2, 3}, {0, 1, 1, 1, 2}},
      {"exact lengths, moved", true, true, {1, 2, 3}, {0, 1, 1, 1, 2}, {1, 2, 3}, {0, 1, 1, 1, 2}},
      {"longer arrays cut to the kind", true, true, {1, 2, 3, 4}, {0, 1, 1, 1, 2, 9}, {1, 2, 3}, {0, 1, 1, 1, 2}},
      {"shorter arrays kept whole", true, false, {1, 2}, {0, 1}, {1, 2}, {0, 1}},
      {"no check: given lengths", false, false, {1, 2, 3, 4}, {0, 1, 1, 1, 2, 9}, {1, 2, 3, 4}, {0, 1, 1, 1, 2, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Ainv_mtx m;
    // Nothing is reserved here, so whatever the entry holds later came from amtx_set_arrays.
    amtx_create(errh, m, storage_sparse, Amtx_create_args{.nrow = 2, .nnz = 3});
    Array1<double> v = reals(c.values);
    Array1<i64> ix = ints(c.indices);
    amtx_set_arrays(errh, m,
                    Amtx_set_arrays_args{.ldet = -0.5, .values = &v, .indices = &ix, .move = c.move, .check = c.check});
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(m.ainv.vec(), c.expect_values);
    EXPECT_EQ(m.lainv.vec(), c.expect_indices);
    // The minimum sizes follow what was actually stored, not what the kind needs: the shorter case
    // records 2 and 2, although 3 and 5 would be the full sizes.
    EXPECT_EQ(m.min_ainv_size, static_cast<i64>(c.expect_values.size()));
    EXPECT_EQ(m.min_lainv_size, static_cast<i64>(c.expect_indices.size()));
    EXPECT_EQ(m.ldet, -0.5);
    EXPECT_EQ(v.allocated(), !c.move);
    EXPECT_EQ(ix.allocated(), !c.move);
  }
}

// ---- empty, reset, copy ----

TEST(AmtxEmptyAndReset, WhatEachKeeps) {
  Error_handler errh;
  Ainv_mtx m;
  amtx_create(errh, m, storage_diagonal, Amtx_create_args{.nrow = 3, .reserve = true, .name = "D"});
  // This and aux1 get values that a cleared member would not have, so the last two checks can tell
  // whether the reset touched them.
  m.min_ainv_size = 7;
  m.aux1 = 4;
  // With false only the counts are cleared and the storage stays. The default call then drops the
  // value and index arrays, and nesta lasts until the reset.
  amtx_empty(m, false);
  EXPECT_EQ(m.nrow, 0);
  EXPECT_TRUE(m.ainv.allocated());
  amtx_empty(m);
  EXPECT_FALSE(m.ainv.allocated());
  EXPECT_FALSE(m.lainv.allocated());
  EXPECT_TRUE(m.nesta.allocated());

  amtx_reset(m);
  EXPECT_EQ(m.storage_type, storage_unknown);
  EXPECT_FALSE(m.name.has_value());
  EXPECT_FALSE(m.nesta.allocated());
  // Because the floor survives, a later sizing of the same record would still ask for at least 7
  // values until this member is set again.
  EXPECT_EQ(m.min_ainv_size, 7);  // left as it was
  EXPECT_EQ(m.aux1, 4);
}

// Builds a dense entry with its scalar members set as well as its arrays, so a member lost in
// copying shows. aux1, aux2 and aux3 get 5, 6 and 7 so that a mix-up between them would show too.
Ainv_mtx full_entry() {
  Error_handler errh;
  Ainv_mtx m;
  Array1<double> v = reals({1, 2, 3});
  amtx_create(errh, m, storage_dense, Amtx_create_args{.nrow = 2, .ldet = 0.75, .values = &v, .name = "Gi"});
  amtx_finish_off(errh, m);
  m.size2 = 1;
  m.LC4 = 1;
  m.is_wts = true;
  m.wts_offset = 12;
  m.aux1 = 5;
  m.aux2 = 6;
  m.aux3 = 7;
  m.nesta = Array2<i64>::sized(2, 3, 4);
  m.ncol_nesta = 3;
  // The entry is dense, not deferred, so this id should not survive a copy; the copy test expects
  // 0.
  m.deferred_id = 9;
  return m;
}

TEST(AmtxCopy, DeepCopyAndMove) {
  Error_handler errh;
  Ainv_mtx source = full_entry();
  Ainv_mtx copy;
  amtx_copy(errh, copy, source);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(*copy.name, "Gi");
  EXPECT_EQ(copy.ainv, source.ainv);
  EXPECT_EQ(copy.nesta, source.nesta);
  EXPECT_EQ(copy.ncol_nesta, 3);
  EXPECT_EQ(copy.ldet, 0.75);
  EXPECT_EQ(copy.aux3, 7);
  EXPECT_EQ(copy.wts_offset, 12);
  EXPECT_EQ(copy.deferred_id, 0);  // only carried for deferred entries
  copy.ainv(1) = 99;
  EXPECT_EQ(source.ainv(1), 1.0);  // deep

  Ainv_mtx moved;
  // The final argument turns the copy into a move: the name and arrays leave the source while its
  // scalars stay. The source then claims order 2 but holds no values, so it must be refilled or
  // reset before it is used as a matrix again.
  amtx_copy(errh, moved, source, true);
  EXPECT_EQ(moved.ainv.vec(), (std::vector<double>{1, 2, 3}));
  EXPECT_FALSE(source.name.has_value());
  EXPECT_FALSE(source.ainv.allocated());
  EXPECT_FALSE(source.nesta.allocated());
  EXPECT_EQ(source.nrow, 2);  // scalar members stay
  EXPECT_EQ(source.LC4, 1);

  Ainv_mtx deferred;
  deferred.storage_type = storage_deferred;
  deferred.deferred_id = 4;
  deferred.deferred_offset = 30;
  // For a deferred entry the id and offset are the real content, as they say where the data lies.
  // Here they have to be carried over.
  Ainv_mtx d2;
  amtx_copy(errh, d2, deferred);
  EXPECT_EQ(d2.deferred_id, 4);
  EXPECT_EQ(d2.deferred_offset, 30);
  EXPECT_FALSE(d2.ainv.allocated());
}

// ---- consistency and merge ----

TEST(AmtxIsConsistentWith, Rules) {
  // Arrays of length 1 are enough because these cases turn on whether an array is held, not on how
  // long it is.
  auto entry = [](i64 kind, i64 nrow, bool values, bool indices) {
    Ainv_mtx m;
    m.storage_type = kind;
    m.nrow = nrow;
    if (values) m.ainv = Array1<double>::sized(1);
    if (indices) m.lainv = Array1<i64>::sized(1);
    return m;
  };
  struct Case {
    const char* name;
    Ainv_mtx target;
    Ainv_mtx other;
    bool expected;
  };
  std::vector<Case> cases;
  // One side holds values and the other indices, so no array is claimed twice and the two can be
  // merged.
  cases.push_back({"equal kinds", entry(9, 3, true, false), entry(9, 3, false, true), true});
  cases.push_back({"different real kinds", entry(9, 3, false, false), entry(8, 3, false, false), false});
  cases.push_back({"covariate kind matches anything", entry(-1, 0, false, false), entry(9, 3, true, false), true});
  cases.push_back({"unknown matches anything", entry(9, 3, true, false), entry(-999, 0, false, false), true});
  cases.push_back({"order differs", entry(9, 3, false, false), entry(9, 4, false, false), false});
  // An order of 0 counts as not set yet, so it agrees with any order on the other side.
  cases.push_back({"target order 0", entry(9, 0, false, false), entry(9, 4, false, false), true});
  cases.push_back({"both hold values, same kind", entry(9, 3, true, false), entry(9, 3, true, false), false});
  // The kinds would allow a merge, but a single entry cannot take two value arrays, so the clash
  // still decides.
  cases.push_back({"both hold values, loose kinds", entry(-999, 0, true, false), entry(0, 0, true, false), false});
  cases.push_back({"both hold indices", entry(7, 3, false, true), entry(7, 3, false, true), false});
  Ainv_mtx nest_a = entry(9, 3, false, false);
  // With no columns nesta is still allocated, and that alone makes it count as held.
  nest_a.nesta = Array2<i64>::sized(2, 0);
  cases.push_back({"both hold nesta", nest_a, nest_a, false});
  Ainv_mtx d1 = entry(storage_deferred, 0, true, false);
  d1.deferred_id = 2;
  d1.deferred_offset = 5;
  // Kind, order and held values would all be compared for an ordinary target, and two value arrays
  // would clash. The match passes because a deferred target looks only at the id and offset.
  Ainv_mtx d2 = entry(9, 7, true, false);
  d2.deferred_id = 2;
  d2.deferred_offset = 5;
  cases.push_back({"deferred target compares ids only", d1, d2, true});
  // The earlier case stored its own copy of d2, so this change affects only the next one.
  d2.deferred_offset = 6;
  cases.push_back({"deferred target, other offset", d1, d2, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(amtx_is_consistent_with(c.target, c.other), c.expected);
  }
}

TEST(AmtxCombine, KindAndMemberRules) {
  struct Kind_case {
    i64 target, other, expected;
  };
  // A real kind stands against -1 or -999, and it replaces -1. Codes -999 and 0 give way to -2 and
  // -4, while -3 is kept against -1. Of 8 and 9 the result is 9, but the target is not simply
  // replaced by the other kind: the dense entry further down stays dense against FAM.
  for (const auto& c : std::vector<Kind_case>{{9, -1, 9},
                                              {-1, 9, 9},
                                              {-999, -2, -2},
                                              {0, -4, -4},
                                              {-3, -1, -3},
                                              {9, -999, 9},
                                              {8, 9, 9}}) {
    SCOPED_TRACE(std::to_string(c.target) + " <- " + std::to_string(c.other));
    Ainv_mtx a, b;
    a.storage_type = c.target;
    b.storage_type = c.other;
    amtx_combine(a, b);
    EXPECT_EQ(a.storage_type, c.expected);
  }

  Ainv_mtx into;
  into.name = "kept";
  into.storage_type = storage_dense;
  into.nrow = 3;
  into.ldet = 1.5;
  // The target brings indices and the source brings values, so the merged entry must end up with
  // both arrays, each from the only side that had it.
  into.lainv = ints({1, 2});
  into.min_lainv_size = 2;
  into.deferred_id = 8;
  Ainv_mtx from;
  from.name = "   ";
  from.storage_type = storage_fam;
  from.size2 = 2;
  from.nnz = 0;
  from.ainv = reals({4, 5, 6, 7, 8, 9});
  from.min_ainv_size = 6;
  from.is_wts = true;
  from.wts_offset = 11;
  from.aux2 = 42;
  from.nestr = Array2<i64>::sized(2, 1, 3);
  from.ncol_nestr = 1;
  amtx_combine(into, from);
  EXPECT_EQ(*into.name, "kept");  // a blank name does not replace a held one
  EXPECT_EQ(into.storage_type, storage_dense);
  EXPECT_EQ(into.nrow, 3);
  EXPECT_EQ(into.size2, 2);
  EXPECT_EQ(into.ainv.size(), 6);
  EXPECT_EQ(into.min_ainv_size, 6);
  EXPECT_EQ(into.lainv.vec(), (std::vector<i64>{1, 2}));  // other held none: kept
  EXPECT_EQ(into.ncol_nestr, 1);
  EXPECT_TRUE(into.is_wts);
  EXPECT_EQ(into.wts_offset, 11);
  EXPECT_EQ(into.aux2, 42);
  // The source was given neither a log-determinant nor a deferred id, so the target's own 1.5 and
  // 8 must not be overwritten by unset members.
  EXPECT_EQ(into.ldet, 1.5);
  EXPECT_EQ(into.deferred_id, 8);
  // Arrays are moved out of the source, not copied, so the source is no longer a usable matrix
  // after the merge.
  EXPECT_FALSE(from.ainv.allocated());
  EXPECT_FALSE(from.nestr.allocated());

  Ainv_mtx unnamed;
  Ainv_mtx named;
  named.name = "N";
  amtx_combine(unnamed, named);
  EXPECT_EQ(*unnamed.name, "N");
}

// ---- dump and names ----

std::string dump_of(const Ainv_mtx& m, const Amtx_dump_args& args = {}) {
  // The capture has to exist before the dump writes, and its text is read while it is still alive.
  test::Capture_unit6 capture;
  amtx_dump(m, args);
  return capture.text();
}

TEST(AmtxDump, DistinctiveLines) {
  Ainv_mtx unknown;
  // Without a name or label the heading falls back to the index. The whole output is compared, so
  // any additional line would fail the test.
  EXPECT_EQ(dump_of(unknown, {.index = 3}), "AINV Matrix 3: unknown\n");

  Ainv_mtx deferred;
  deferred.storage_type = storage_deferred;
  deferred.deferred_id = 2;
  deferred.deferred_offset = 40;
  EXPECT_EQ(dump_of(deferred, {.label = "L"}),
            "L: DEFERRED (-6)\nData in matrix ID =2\nat offset         =40\n");

  Error_handler errh;
  Ainv_mtx d;
  Array1<double> v = reals({1, 2, 3});
  amtx_create(errh, d, storage_dense, Amtx_create_args{.nrow = 2, .values = &v, .name = "Gi"});
  amtx_finish_off(errh, d);
  d.LC4 = 1;
  // Two values per line split the three stored ones into rows of 2 and 1. With no label given, the
  // entry's own name Gi heads the dump.
  const std::string text = dump_of(d, {.title = "T", .per_line = 2});
  EXPECT_NE(text.find("T ...\nGi: AINV actual size  : 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dense (9), nrow = 2\nAINV:\n      1.00000      2.00000\n      3.00000\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("LC4 set to 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("is made up of weights : F\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Storage is oversized by: 0\n... T\n"), std::string::npos) << text;

  Ainv_mtx odd;
  // No kind has code 5. The dump is expected to report that in its text, as it has no error
  // handler to use.
  odd.storage_type = 5;
  const std::string odd_text = dump_of(odd);
  EXPECT_NE(odd_text.find("Unknown type: 5\n"), std::string::npos) << odd_text;
  EXPECT_NE(odd_text.find("something went wrong:\n"), std::string::npos) << odd_text;

  Ainv_mtx sp;
  sp.storage_type = storage_sparse;
  sp.nrow = 2;
  sp.nnz = 3;
  sp.ainv = reals({4, 1, 5});
  // Row starts count from 0 and columns from 1. Starts 0 and 1 give row 1 the first value and row
  // 2 the other two, so the matrix has 4 at (1,1), 1 at (2,1) and 5 at (2,2). The dump prints
  // running number, column and value.
  sp.lainv = ints({0, 1, 1, 1, 2});
  const std::string sp_text = dump_of(sp, {.label = "S"});
  EXPECT_NE(sp_text.find("sparse (7), nrow = 2, number of non-zero values = 3\nRow starts:\n     0     1\n"
                         "    1     1      4.00000\n    2     1      1.00000\n    3     2      5.00000\n"),
            std::string::npos)
      << sp_text;
}

TEST(StorageTypeToString, NamesAndCodes) {
  EXPECT_EQ(storage_type_to_string(7), "storage_sparse (7)");
  EXPECT_EQ(storage_type_to_string(-999), "storage_unknown (-999)");
  EXPECT_EQ(storage_type_to_string(0), "storage_unused (0)");
  // -6 is the code the dump shows as DEFERRED, yet this function has no name for it. The same goes
  // for 6001, even though that kind can be sized.
  EXPECT_EQ(storage_type_to_string(-6), "NO IDEA (-6)");
  EXPECT_EQ(storage_type_to_string(6001), "NO IDEA (6001)");
}

}  // namespace
}  // namespace tarvex
