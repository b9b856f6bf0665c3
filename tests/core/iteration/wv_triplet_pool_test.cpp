// Working-variate lists: keyed insertion, dense and indexed additions, the
// free chain, pool growth and the loading transfer, each against a plain
// key -> value map kept beside the pool.
#include "equations/wv_triplet_pool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "wv_test_support.hpp"

namespace tarvex {
namespace {

using Map = std::map<std::int64_t, double>;
using test::wv_list;
using test::wv_pool_with;

// Exercises the linked lists inside a Wv_pool, mostly by doing the same work on a std::map and
// comparing. A list is named by its head node; key 0 in the head marks it empty, and further nodes
// come from after lx or from the free chain. g5vwvs inserts one key and leaves capacity to the
// caller, g5vwvv and g5vwvl add a scaled vector and grow the pool through growll, and g5vwvb adds
// lists to other lists within the given capacity. Callers have to compare lx with mx after g5vwvs
// and look at the error handler after the others.
TEST(G5vwvs, EmptyListStoresInItsHeadWithoutANewNode) {
  Wv_pool pool = wv_pool_with(3, 10);
  std::int64_t hint = 0;
  g5vwvs(pool, hint, 2, 5, 1.5);
  EXPECT_EQ(pool.lx, 3);
  EXPECT_EQ(pool.node(2).key, 5);
  EXPECT_EQ(pool.node(2).next, 0);
  EXPECT_EQ(hint, 0);
  EXPECT_EQ(wv_list(pool, 2), (Map{{5, 1.5}}));
}

// The head index is the list's name, so a new smallest key has to take over node 1 and the old
// head's content moves away. The order is then node 1 (key 4), node 4 (key 7), node 3 (key 9).
TEST(G5vwvs, SmallerKeyKeepsTheHeadIndexAndMovesTheOldHead) {
  Wv_pool pool = wv_pool_with(2, 10);
  std::int64_t hint = 0;
  g5vwvs(pool, hint, 1, 7, 2.0);
  g5vwvs(pool, hint, 1, 9, 3.0);  // node 3
  g5vwvs(pool, hint, 1, 4, 1.0);  // old head (7) moves to node 4
  EXPECT_EQ(pool.lx, 4);
  EXPECT_EQ(pool.node(1).key, 4);
  EXPECT_EQ(pool.node(1).next, 4);
  EXPECT_EQ(pool.node(4).key, 7);
  EXPECT_EQ(pool.node(4).next, 3);
  g5vwvs(pool, hint, 1, 7, 0.5);  // accumulates
  EXPECT_EQ(pool.lx, 4);
  EXPECT_EQ(wv_list(pool, 1), (Map{{4, 1.0}, {7, 2.5}, {9, 3.0}}));
  EXPECT_EQ(wv_list(pool, 2), Map{});
}

// The hint is a node index the caller keeps between insertions to spare the walk from the head. It
// helps only while keys rise, so a hint already past the new key has to be given up.
TEST(G5vwvs, HintFollowsTheInsertedKeyAndIsIgnoredWhenAhead) {
  Wv_pool pool = wv_pool_with(1, 20);
  std::int64_t hint = 1;
  for (std::int64_t k : {2, 4, 6}) g5vwvs(pool, hint, 1, k, 1.0);
  EXPECT_EQ(pool.node(hint).key, 6);
  // A key below the hinted node's key restarts at the head and still sorts.
  g5vwvs(pool, hint, 1, 3, 1.0);
  EXPECT_EQ(pool.node(hint).key, 3);
  g5vwvs(pool, hint, 1, 1, 1.0);
  EXPECT_EQ(hint, 1);
  EXPECT_EQ(wv_list(pool, 1), (Map{{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}, {6, 1.0}}));
}

TEST(G5vwvs, RandomInsertionsMatchAMapInEveryList) {
  constexpr std::int64_t lists = 7;
  // Seven lists of at most 40 keys need no more than 280 nodes, so no insertion can be dropped
  // here.
  Wv_pool pool = wv_pool_with(lists, 2000);
  std::vector<Map> ref(lists + 1);
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<std::int64_t> list_of(1, lists), key_of(1, 40);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (int step = 0; step < 600; ++step) {
    const std::int64_t h = list_of(rng);
    // Runs of increasing keys with a hint, as the record pass inserts them.
    std::int64_t hint = step % 3 == 0 ? 0 : h;
    std::int64_t k = key_of(rng);
    // Keys rise by 1 to 5 per step, which keeps the hint behind the next key, and a run is cut
    // short once it passes 40.
    for (int r = 0; r < 3 && k <= 40; ++r, k += 1 + key_of(rng) % 5) {
      const double v = val(rng);
      g5vwvs(pool, hint, h, k, v);
      ref[static_cast<std::size_t>(h)][k] += v;
    }
  }
  ASSERT_LE(pool.lx, pool.mx);
  for (std::int64_t h = 1; h <= lists; ++h) {
    SCOPED_TRACE(h);
    const Map got = wv_list(pool, h);
    const Map& want = ref[static_cast<std::size_t>(h)];
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [k, v] : want) EXPECT_NEAR(got.at(k), v, 1e-12);
  }
}

TEST(G5vwvs, AFullPoolDropsTheInsertionAndShowsItInLx) {
  Wv_pool pool = wv_pool_with(2, 3);
  std::int64_t hint = 0;
  g5vwvs(pool, hint, 1, 2, 1.0);
  g5vwvs(pool, hint, 1, 3, 1.0);  // node 3, the last
  // Storing the smallest key needs a free node for the old head first. With none left, node 1 must
  // stay untouched, or key 2 would be lost; g5vwvs takes no error handler, so lx above mx is the
  // sign of the loss.
  g5vwvs(pool, hint, 1, 1, 1.0);  // needs node 4: dropped
  EXPECT_GT(pool.lx, pool.mx);
  EXPECT_EQ(pool.node(1).key, 2);
  EXPECT_EQ(pool.node(1).next, 3);
  EXPECT_EQ(pool.node(3).next, 0);
  // Growing afterwards keeps what is there and the list stays readable.
  Error_handler errh;
  growll(errh, pool, 10);
  EXPECT_FALSE(errh.terminate);
  // The dropped insertion pushed lx past the last used node, so the caller sets it back before
  // using the pool again.
  pool.lx = 3;
  EXPECT_EQ(wv_list(pool, 1), (Map{{2, 1.0}, {3, 1.0}}));
}

TEST(Growll, EdgeCases) {
  Error_handler errh;
  {
    SCOPED_TRACE("capacity 100, used 40, request 80: nothing changes");
    Wv_pool pool;
    growll(errh, pool, 100);
    for (std::int64_t i = 1; i <= 40; ++i) pool.node(i) = {.key = i, .next = i + 1, .value = 0.5 * double(i)};
    pool.node(41) = {.key = 99, .next = 0, .value = 9.0};  // beyond the used count
    pool.lx = 40;
    // 80 is within mx, so the array is left alone and even node 41 beyond lx survives; the growth
    // to 200 keeps nodes up to lx and so wipes it.
    growll(errh, pool, 80);
    EXPECT_EQ(pool.mx, 100);
    EXPECT_EQ(pool.node.size(), 100);
    EXPECT_EQ(pool.node(41).key, 99);
    SCOPED_TRACE("request 200: nodes 1..40 kept, 41..200 zero");
    growll(errh, pool, 200);
    EXPECT_EQ(pool.mx, 200);
    ASSERT_EQ(pool.node.ubound(), 200);
    for (std::int64_t i = 1; i <= 40; ++i) {
      EXPECT_EQ(pool.node(i).key, i);
      EXPECT_EQ(pool.node(i).next, i + 1);
      EXPECT_EQ(pool.node(i).value, 0.5 * double(i));
    }
    for (std::int64_t i = 41; i <= 200; ++i) {
      EXPECT_EQ(pool.node(i).key, 0);
      EXPECT_EQ(pool.node(i).next, 0);
      EXPECT_EQ(pool.node(i).value, 0.0);
    }
  }
  {
    SCOPED_TRACE("unallocated pool, request 0: an empty array 1..0");
    Wv_pool pool;
    pool.mx = 5;  // stale: an unallocated pool is allocated whatever mx says
    // mx cannot be relied on without an array: request 0 is below the stale 5, yet an allocation
    // takes place and resets mx to 0.
    growll(errh, pool, 0);
    EXPECT_TRUE(pool.node.allocated());
    EXPECT_EQ(pool.node.lbound(), 1);
    EXPECT_EQ(pool.node.ubound(), 0);
    EXPECT_EQ(pool.mx, 0);
  }
  EXPECT_FALSE(errh.terminate);
  EXPECT_EQ(errh.count, 0);
}

// A refused request must leave the pool as it was: array, mx and contents unchanged, and an
// unallocated pool still unallocated. The message carries the request in iv, and its id is 2 for a
// first allocation and 1 for a growth.
TEST(Growll, ImpossibleRequestsAreAllocationFailuresAndKeepThePool) {
  struct Case {
    const char* name;
    bool allocated_before;
    std::int64_t request;
    std::int32_t id;
  };
  for (const Case& c : {Case{"first allocation above the byte limit", false, growll_max_capacity + 1, 2},
                        Case{"growth above the byte limit", true, growll_max_capacity + 1, 1},
                        Case{"growth the allocator refuses", true, std::int64_t{1} << 50, 1},
                        Case{"first allocation the allocator refuses", false, std::int64_t{1} << 50, 2}}) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Wv_pool pool;
    if (c.allocated_before) {
      growll(errh, pool, 4);
      pool.node(2) = {.key = 3, .next = 0, .value = 1.25};
      pool.lx = 2;
    }
    growll(errh, pool, c.request);
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(errh.count).ecode, ehc_alloc_fail);
    EXPECT_EQ(errh.message(errh.count).iv, c.request);
    EXPECT_EQ(errh.message(errh.count).id, c.id);
    EXPECT_EQ(errh.message(errh.count).routine, "GROWLL");
    EXPECT_EQ(pool.node.allocated(), c.allocated_before);
    if (c.allocated_before) {
      EXPECT_EQ(pool.mx, 4);
      EXPECT_EQ(pool.node(2).value, 1.25);
    }
  }
}

TEST(LReallocLinklist, DoublesKeepingTheFirstNodes) {
  Error_handler errh;
  Array1<Wv_triplet> a = Array1<Wv_triplet>::sized(3);
  for (std::int64_t i = 1; i <= 3; ++i) a(i) = {.key = i, .next = 4 - i, .value = double(i)};
  // The third argument is the old size, and the new one is twice that: 3 gives 1..6 with the added
  // nodes zeroed.
  l_realloc_linklist(errh, a, 3);
  EXPECT_FALSE(errh.terminate);
  ASSERT_EQ(a.lbound(), 1);
  ASSERT_EQ(a.ubound(), 6);
  for (std::int64_t i = 1; i <= 3; ++i) EXPECT_EQ(a(i).next, 4 - i);
  for (std::int64_t i = 4; i <= 6; ++i) EXPECT_EQ(a(i).key, 0);

  // The size is taken from the argument and not from the array, so the reported request is 2 *
  // 2^50 = 2^51; the six nodes stay.
  l_realloc_linklist(errh, a, std::int64_t{1} << 50);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(errh.count).ecode, ehc_alloc_fail);
  EXPECT_EQ(errh.message(errh.count).iv, std::int64_t{1} << 51);
  EXPECT_EQ(a.ubound(), 6);
}

// g5vwvv / g5vwvl

TEST(G5vwvv, ScaleAndElementThresholds) {
  struct Case {
    const char* name;
    double s;
    double x2;
    Map want;
  };
  // The element bound is strict: 1e-15 itself is dropped and 2e-15 stored. The scale is judged
  // without its sign, as -2 passes, and the third element, 0, never creates a key.
  for (const Case& c : {Case{"scale 1e-16 skips the call", 1e-16, 5.0, {}},
                        Case{"element exactly 1e-15 is skipped", 1.0, 1e-15, {{1, 2.0}}},
                        Case{"element 2e-15 is stored", 1.0, 2e-15, {{1, 2.0}, {2, 2e-15}}},
                        Case{"negative scale above the bound", -2.0, 1.0, {{1, -4.0}, {2, -2.0}}}}) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Wv_pool pool = wv_pool_with(2, 10);
    const Array1<double> x = Array1<double>::from({2.0, c.x2, 0.0});
    g5vwvv(errh, pool, 1, c.s, x, 3);
    EXPECT_FALSE(errh.terminate);
    EXPECT_EQ(wv_list(pool, 1), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(pool.node(1).key, 0);
    }
  }
}

TEST(G5vwvv, RepeatedAdditionsMatchADenseSumAndGrowTheBurst) {
  Error_handler errh;
  constexpr std::int64_t n = 30;
  // Far too small: the additions must grow the pool themselves.
  Wv_pool pool = wv_pool_with(3, 4);
  std::vector<double> ref(n + 1, 0.0);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  for (int rep = 0; rep < 6; ++rep) {
    Array1<double> x = Array1<double>::sized(n);
    // The zeros shift with rep, so a call inserts keys that the call before left out, between
    // nodes already there, and adds to the others; after two calls all 30 keys exist.
    for (std::int64_t i = 1; i <= n; ++i) x(i) = (i + rep) % 3 == 0 ? 0.0 : val(rng);
    const double s = 0.5 + rep;
    g5vwvv(errh, pool, 2, s, x, n);
    ASSERT_FALSE(errh.terminate);
    for (std::int64_t i = 1; i <= n; ++i) ref[static_cast<std::size_t>(i)] += s * x(i);
  }
  EXPECT_LE(pool.lx, pool.mx);
  const Map got = wv_list(pool, 2);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) EXPECT_NEAR(got.at(i), ref[static_cast<std::size_t>(i)], 1e-13);
  EXPECT_EQ(wv_list(pool, 1), Map{});
  EXPECT_EQ(wv_list(pool, 3), Map{});
}

TEST(G5vwvv, FreeChainSuppliesNodesUntilItsHeadHasNoNext) {
  Error_handler errh;
  Wv_pool pool = wv_pool_with(1, 40);
  // Nodes 2..4 released: chain 2 -> 3 -> 4 (4 ends it), lx = 4.
  pool.lx = 4;
  pool.node(2).next = 3;
  pool.node(3).next = 4;
  pool.free_head = 2;
  pool.nwvfr = 3;
  const Array1<double> x = Array1<double>::from({1.0, 2.0, 3.0, 4.0});
  g5vwvv(errh, pool, 1, 1.0, x, 4);
  ASSERT_FALSE(errh.terminate);
  // Key 1 in the head; keys 2 and 3 from nodes 2 and 3; the chain head 4 has
  // no next, so key 4 comes from lx + 1 and the chain is abandoned.
  EXPECT_EQ(pool.node(1).next, 2);
  EXPECT_EQ(pool.node(2).key, 2);
  EXPECT_EQ(pool.node(2).next, 3);
  EXPECT_EQ(pool.node(3).key, 3);
  EXPECT_EQ(pool.node(3).next, 5);
  EXPECT_EQ(pool.lx, 5);
  // free_head still names node 4, and the zero count alone marks the chain as finished.
  EXPECT_EQ(pool.free_head, 4);
  EXPECT_EQ(pool.nwvfr, 0);
  EXPECT_EQ(wv_list(pool, 1), (Map{{1, 1.0}, {2, 2.0}, {3, 3.0}, {4, 4.0}}));
}

TEST(G5vwvv, InconsistentCountersEndTheCall) {
  {
    SCOPED_TRACE("negative free count: no change, no message");
    Error_handler errh;
    Wv_pool pool = wv_pool_with(1, 10);
    pool.nwvfr = -1;
    g5vwvv(errh, pool, 1, 1.0, Array1<double>::from({1.0}), 1);
    EXPECT_EQ(errh.count, 0);
    EXPECT_EQ(pool.node(1).key, 0);
  }
  {
    SCOPED_TRACE("lx above mx with a free chain that spares the growth");
    Error_handler errh;
    Wv_pool pool = wv_pool_with(1, 10);
    pool.lx = 12;
    // Five free nodes cover the single element, so growth is not tried and the check of lx against
    // mx is reached.
    pool.nwvfr = 5;
    g5vwvl(errh, pool, 1, 1.0, Array1<double>::from({1.0}), Array1<std::int64_t>::from({3}), 1);
    ASSERT_TRUE(errh.terminate);
    EXPECT_EQ(errh.message(1).message, "something went wrong, expected lx <= mx: lx = 12, mx = 10");
    EXPECT_EQ(errh.message(1).etype, etype_internal);
    EXPECT_EQ(errh.message(1).routine, "G5VWVL");
    EXPECT_EQ(pool.node(1).key, 0);
  }
}

TEST(G5vwvv, AFailedGrowthAddsTheContinuationAndLeavesThePool) {
  Error_handler errh;
  Wv_pool pool = wv_pool_with(1, 4);
  pool.mx = growll_max_capacity;  // the doubling request cannot be met
  // By these counters one free node is left for two elements, which forces a growth, although the
  // real array has four nodes; the failed request must not touch it.
  pool.lx = growll_max_capacity - 1;
  g5vwvv(errh, pool, 1, 1.0, Array1<double>::from({1.0, 1.0}), 2);
  ASSERT_TRUE(errh.terminate);
  ASSERT_EQ(errh.count, 2);
  EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
  EXPECT_EQ(errh.message(1).routine, "GROWLL");
  EXPECT_EQ(errh.message(2).etype, etype_continuation);
  EXPECT_EQ(errh.message(2).message, "reallocation error thrown in G5VWVV");
  EXPECT_EQ(pool.node.ubound(), 4);
  EXPECT_EQ(pool.node(1).key, 0);
}

TEST(G5vwvl, IndexedKeysMergeIntoAnExistingList) {
  Error_handler errh;
  Wv_pool pool = wv_pool_with(2, 6);
  std::int64_t hint = 0;
  for (std::int64_t k : {3, 8}) g5vwvs(pool, hint, 2, k, 1.0);
  const Array1<double> x = Array1<double>::from({1.0, 2.0, 3.0, 4.0, 1e-16});
  // Key 3 ends at 1.0 - 0.5 * 2.0 = 0.0 and stays in the list as a stored zero, whereas key 10 is
  // never made because 1e-16 is under the element bound.
  const Array1<std::int64_t> j = Array1<std::int64_t>::from({1, 3, 5, 9, 10});
  g5vwvl(errh, pool, 2, -0.5, x, j, 5);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(wv_list(pool, 2), (Map{{1, -0.5}, {3, 0.0}, {5, -1.5}, {8, 1.0}, {9, -2.0}}));
  EXPECT_EQ(pool.node(2).key, 1);  // head index kept
}

TEST(G5vwvl, KeysOutOfOrderStillGiveASortedList) {
  Error_handler errh;
  Wv_pool pool = wv_pool_with(1, 20);
  g5vwvl(errh, pool, 1, 1.0, Array1<double>::from({1.0, 1.0, 1.0}), Array1<std::int64_t>::from({2, 9, 4}), 3);
  ASSERT_FALSE(errh.terminate);
  EXPECT_EQ(wv_list(pool, 1), (Map{{2, 1.0}, {4, 1.0}, {9, 1.0}}));
}

// g5vwvb

// Builds lists for an XFA structure of n specific + k factor levels times B
// blocks, runs g5vwvb and compares with the transfer done on maps.
void check_loading_transfer(std::int64_t layout, const std::vector<double>& psi) {
  const std::int64_t n = static_cast<std::int64_t>(psi.size());
  const std::int64_t k = 2;
  const std::int64_t nb = 3;
  const std::int64_t g = 2;  // lists 1..2 belong to earlier equations
  const std::int64_t neq = g + (n + k) * nb;
  std::vector<double> par(psi);
  // After the n psi values come the loadings, one factor after another: the loading of level i on
  // factor t is at n + (t - 1) * n + i, so with n = 3 level 1 on factor 2 is at 7.
  for (std::int64_t t = 1; t <= k; ++t)
    for (std::int64_t i = 1; i <= n; ++i) par.push_back(0.3 * double(i) - 0.7 * double(t));
  const Array1<double> gammas = Array1<double>::from(par, 1);
  // Shift: the structure's parameters start at position 4 of GAMMAS.
  std::vector<double> shifted{9.0, 9.0, 9.0};
  // The leading 9.0s make a wrong use of first visible, as reading from position 1 would take them
  // for psi values.
  shifted.insert(shifted.end(), par.begin(), par.end());
  const Array1<double> gam = Array1<double>::from(shifted);
  Wv_pool pool = wv_pool_with(neq, 400);
  std::vector<Map> ref(static_cast<std::size_t>(neq + 1));
  std::mt19937_64 rng(static_cast<std::uint64_t>(layout));
  std::uniform_int_distribution<std::int64_t> key_of(1, 6);
  for (std::int64_t e = 1; e <= neq; ++e) {
    // Lists 4, 8, 12 and 16 stay empty; with psi = (0, 0.4, 0) they include, in both layouts, a
    // specific level to transfer from and a factor level to transfer into.
    if (e % 4 == 0) continue;  // some empty lists
    std::int64_t hint = e;
    for (std::int64_t r = 0; r < 3; ++r) {
      const std::int64_t key = key_of(rng);
      g5vwvs(pool, hint, e, key, double(e) + 0.1 * double(key));
      ref[static_cast<std::size_t>(e)][key] += double(e) + 0.1 * double(key);
      hint = e;
    }
  }
  // Layout 1 runs blocks within a level, layout 2 levels within a block: level 4 of block 2 is
  // equation 13 or 11.
  auto eq = [&](std::int64_t l, std::int64_t b) {
    return layout == 1 ? g + (l - 1) * nb + b : g + (b - 1) * (n + k) + l;
  };
  for (std::int64_t i = 1; i <= n; ++i) {
    if (psi[static_cast<std::size_t>(i - 1)] != 0.0) continue;
    for (std::int64_t b = 1; b <= nb; ++b)
      for (std::int64_t t = 1; t <= k; ++t)
        for (const auto& [key, v] : Map(ref[static_cast<std::size_t>(eq(i, b))]))
          ref[static_cast<std::size_t>(eq(n + t, b))][key] += gammas(n + (t - 1) * n + i) * v;
  }
  Error_handler errh;
  g5vwvb(errh, pool, {.g = g, .nblocks = nb, .layout = layout, .k = k, .gammas = gam, .first = 4, .n = n});
  ASSERT_FALSE(errh.terminate);
  // Goes over all equations, so that lists 1..2 before g and the source lists are shown to be
  // unchanged.
  for (std::int64_t e = 1; e <= neq; ++e) {
    SCOPED_TRACE(e);
    const Map got = wv_list(pool, e);
    const Map& want = ref[static_cast<std::size_t>(e)];
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, v] : want) EXPECT_NEAR(got.at(key), v, 1e-12);
  }
}

TEST(G5vwvb, LoadingTransferMatchesTheMapsInBothLayouts) {
  for (std::int64_t layout : {1, 2}) {
    SCOPED_TRACE(layout);
    check_loading_transfer(layout, {0.0, 0.4, 0.0});
    check_loading_transfer(layout, {0.5, 0.4, 0.2});  // no psi of 0: nothing changes
  }
}

TEST(G5vwvb, ReachingTheCapacityIsAnInternalError) {
  // n = 1 (psi 0), k = 1, one block, layout 2: lists 1 (specific) and 2 (factor).
  Wv_pool pool = wv_pool_with(2, 3);
  std::int64_t hint = 0;
  g5vwvs(pool, hint, 1, 1, 1.0);
  g5vwvs(pool, hint, 1, 2, 1.0);  // node 3 = mx
  g5vwvs(pool, hint, 2, 3, 1.0);
  const Array1<double> gam = Array1<double>::from({0.0, 2.0});
  Error_handler errh;
  // The pool is full at lx = mx = 3, and list 2 would need nodes for keys 1 and 2. g5vwvb does not
  // grow the pool, so it stops with an error.
  g5vwvb(errh, pool, {.g = 0, .nblocks = 1, .layout = 2, .k = 1, .gammas = gam, .first = 1, .n = 1});
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).message, "something went wrong with the linked list");
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  EXPECT_EQ(errh.message(1).routine, "G5VWVB");
}

}  // namespace
}  // namespace tarvex
