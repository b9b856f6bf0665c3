// Work-matrix identifiers: marked identifiers and their resolution, storage
// kinds chosen from order / vector length / kind, windows into one shared
// storage with their offsets, the names with and without a label, and the
// empty request that creates nothing.
#include "variance_structures/der_mtx_id.hpp"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

using i64 = std::int64_t;

// The cases share one store, so each call adds an entry after the last and the expected position
// counts up with the loop.
TEST(DerMtxId, KindsFromOrderVectorLengthAndKind) {
  Error_handler errh;
  Ainv_mtxs store;
  struct Case {
    const char* name;
    Setup_der_mtx_id_args args;
    // The value count follows from the kind: a vector of 4 holds 4, a diagonal of order 3 holds 3,
    // and a dense matrix of order 3 holds its packed triangle, 3 * 4 / 2 = 6.
    i64 kind, nrow, nvalues;
  };
  // off starts at -1 because 0 is the expected answer; an output that was never written would
  // otherwise pass.
  i64 id = 0, pos = 0, off = -1, first = 0;
  const Der_mtx_outputs out{&id, &pos, &off, &first};
  const Case cases[] = {
      {"vector", {.vector_length = 4, .out = out}, storage_vector, 4, 4},
      {"diagonal", {.order = 3, .out = out}, storage_diagonal, 3, 3},
      {"dense", {.order = 3, .kind = storage_dense, .out = out, .name = "Ri"}, storage_dense, 3, 6},
  };
  i64 expected_pos = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup_der_mtx_id(errh, store, c.args);
    ASSERT_FALSE(errh.terminate);
    ++expected_pos;
    // The mark is an added 10000: the entry at position 2 has the identifier 10002.
    EXPECT_EQ(id, expected_pos + 10000);
    EXPECT_EQ(pos, expected_pos);
    // An entry with storage of its own starts at its beginning, as offset 0 and as 1-based first
    // element 1.
    EXPECT_EQ(off, 0);
    EXPECT_EQ(first, 1);
    const Ainv_mtx& e = store.m(pos);
    EXPECT_EQ(e.storage_type, c.kind);
    EXPECT_EQ(e.nrow, c.nrow);
    EXPECT_EQ(e.ainv.size(), c.nvalues);
  }
  EXPECT_EQ(*store.m(3).name, "Ri");
  EXPECT_EQ(*store.m(1).name, "<UNKNOWN>");
  // Without an identifier output nothing is created.
  setup_der_mtx_id(errh, store, {.order = 3});
  // The count stays at the three entries made by the loop.
  EXPECT_EQ(store.mused, 3);
}

TEST(DerMtxId, NoOrderNoLengthNoKindIsAnInternalError) {
  Error_handler errh;
  Ainv_mtxs store;
  // pos starts at a value no entry can have, which shows below that the failing call leaves it
  // alone although the identifier has already been written.
  i64 id = 0, pos = -5;
  setup_der_mtx_id(errh, store, {.out = {&id, &pos}});
  EXPECT_EQ(id, 10001);
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).message, "unknow handled");
  EXPECT_EQ(errh.message(errh.count).iv, storage_unknown);
  EXPECT_EQ(pos, -5);
}

TEST(DerMtxId, WindowsShareOneStorage) {
  Error_handler errh;
  Ainv_mtxs store;
  // A first entry so that the storage is not at position 1.
  i64 id0 = 0;
  setup_der_mtx_id(errh, store, {.order = 2, .out = {&id0}});
  i64 id1 = 0, pos1 = 0, off1 = 0, first1 = 0, id3 = 0, pos3 = 0, off3 = 0, first3 = 0;
  Setup_der_mtx_ids_contig_args a;
  // Slot 1 stays empty between the two windows. It must take up neither storage nor an identifier.
  a.windows[0] = {.size = 3, .name = "R", .out = {&id1, &pos1, &off1, &first1}};
  a.windows[2] = {.size = 6, .name = std::nullopt, .out = {&id3, &pos3, &off3, &first3}};
  a.label = "SAR1";
  a.fill = 2.5;
  setup_der_mtx_ids_contig(errh, store, a);
  ASSERT_FALSE(errh.terminate);
  const Ainv_mtx& storage = store.m(2);
  EXPECT_EQ(storage.storage_type, storage_vector);
  // The storage is as long as its windows together, 3 + 6 = 9.
  EXPECT_EQ(storage.nrow, 9);
  EXPECT_EQ(*storage.name, "storage (SAR1)");
  for (double v : storage.ainv) EXPECT_EQ(v, 2.5);
  // The storage takes position 2, so the windows become entries 3 and 4. Their identifiers name
  // those entries, while the position outputs point at the storage.
  EXPECT_EQ(id1, 10003);
  EXPECT_EQ(id3, 10004);
  EXPECT_EQ(pos1, 2);
  EXPECT_EQ(pos3, 2);
  EXPECT_EQ(off1, 0);
  // The second window starts after the 3 values of the first: offset 3, first element 4.
  EXPECT_EQ(off3, 3);
  EXPECT_EQ(first1, 1);
  EXPECT_EQ(first3, 4);
  EXPECT_EQ(*store.m(3).name, "R (SAR1)");
  EXPECT_EQ(*store.m(4).name, "unknown (SAR1)");
  // A window's entry holds no values of its own; its kind sends a lookup on to the shared storage.
  EXPECT_EQ(store.m(4).storage_type, storage_deferred);
  EXPECT_EQ(store.m(4).nrow, 6);
  // A marked identifier resolves through the window to the storage.
  i64 p = 0, o = 0;
  amtxs_pos_integer_i8b(store, id3, p, &o);
  EXPECT_EQ(p, 2);
  EXPECT_EQ(o, 3);

  // Nothing to hold: no storage, the used count unchanged.
  const i64 used = store.mused;
  Setup_der_mtx_ids_contig_args none;
  i64 idn = 0;
  // An identifier is asked for, but a window of size 0 does not create an entry, so idn keeps its
  // 0.
  none.windows[1] = {.size = 0, .name = "x", .out = {&idn}};
  setup_der_mtx_ids_contig(errh, store, none);
  EXPECT_EQ(store.mused, used);
  EXPECT_EQ(idn, 0);
}

TEST(DerMtxId, StandardNinePlainAndLabelled) {
  for (bool labelled : {false, true}) {
    SCOPED_TRACE(labelled);
    Error_handler errh;
    Ainv_mtxs store;
    std::array<i64, 9> ids{};
    Setup_der_mtx_ids_args a;
    for (std::size_t k = 0; k < 9; ++k) a.groups[k] = {.kind = storage_dense, .out = {&ids[k]}};
    // Resetting the group removes its output pointer, and without one the group is skipped. Eight
    // of the nine entries remain and ids[5] stays 0.
    a.groups[5] = {};  // Ri2 not asked for
    a.order = 2;
    if (labelled) a.label = "Reduced Rank XFA";
    setup_der_mtx_ids(errh, store, a);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(store.mused, 8);
    EXPECT_EQ(ids[5], 0);
    const std::string suffix = labelled ? " (Reduced Rank XFA)" : "";
    i64 p = 0;
    // Positions do not follow the group index once a group is skipped, so each one is looked up
    // from its identifier.
    amtxs_pos_integer_i8b(store, ids[6], p);
    EXPECT_EQ(*store.m(p).name, "dRi" + suffix);
    amtxs_pos_integer_i8b(store, ids[0], p);
    EXPECT_EQ(*store.m(p).name, "R" + suffix);
    // Order 2 in dense storage packs into 2 * 3 / 2 = 3 values.
    EXPECT_EQ(store.m(p).ainv.size(), 3);
  }
}

}  // namespace
}  // namespace tarvex
