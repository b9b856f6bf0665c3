// Present-table pair lists: insertion in order (free slots, shifts, the
// spread tail), compaction, look-up, cell weights from two margins, the
// split of a combination key and the re-ordering of a table, each against
// lists and tables written out by hand; and the capacity check that keeps
// every insertion inside its array.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "portable_random.hpp"
#include "predictions/present_pairs.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// A list of `cap` pairs holding the given (key, count) pairs from slot 1.
Array2<i64> list_of(const std::vector<std::pair<i64, i64>>& used, i64 cap) {
  Array2<i64> p;
  p.allocate(1, 2, 1, cap, 0);
  for (std::size_t j = 0; j < used.size(); ++j) {
    p(1, static_cast<i64>(j) + 1) = used[j].first;
    p(2, static_cast<i64>(j) + 1) = used[j].second;
  }
  return p;
}

std::vector<i64> keys(const Array2<i64>& p, i64 n) {
  std::vector<i64> k;
  for (i64 j = 1; j <= n; ++j) k.push_back(p(1, j));
  return k;
}

TEST(PresentPairs, InsertionKeepsTheKeysInOrder) {
  {
    // An empty list: key 7 with count 1 takes pair 1, pair 2 cleared.
    Array2<i64> p = list_of({}, 10);
    p(1, 2) = 99;
    i64 n = 0, f = 0;
    ASSERT_TRUE(g5vprds(p, n, 7, 1, 10, f));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(p(1, 1), 7);
    EXPECT_EQ(p(2, 1), 1);
    EXPECT_EQ(p(1, 2), 0);
  }
  {
    // Key 3 into (2, 5, 9) without a free slot: the tail spreads.
    Array2<i64> p = list_of({{2, 1}, {5, 1}, {9, 1}}, 10);
    i64 n = 3, f = 0;
    ASSERT_TRUE(g5vprds(p, n, 3, 4, 10, f));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(f, 1);
    EXPECT_EQ(keys(p, n), (std::vector<i64>{2, 3, 5, 0, 9}));
    EXPECT_EQ(p(2, 2), 4);
    // Key 7 then fills the free slot before 9, shifting nothing.
    ASSERT_TRUE(g5vprds(p, n, 7, 2, 10, f));
    EXPECT_EQ(keys(p, n), (std::vector<i64>{2, 3, 5, 7, 9}));
    EXPECT_EQ(f, 0);
    // An existing key adds to its count.
    ASSERT_TRUE(g5vprds(p, n, 5, 3, 10, f));
    EXPECT_EQ(p(2, 3), 4);
  }
  {
    // A free slot later in the list: the pairs up to it shift by one.
    Array2<i64> p = list_of({{2, 1}, {5, 1}, {0, 0}, {9, 1}}, 10);
    i64 n = 4, f = 1;
    ASSERT_TRUE(g5vprds(p, n, 4, 1, 10, f));
    EXPECT_EQ(keys(p, n), (std::vector<i64>{2, 4, 5, 9}));
    EXPECT_EQ(f, 0);
  }
  {
    // Dense use: the count of combination 3 grows.
    Array2<i64> p = list_of({}, 5);
    i64 n = 5, f = 0;
    ASSERT_TRUE(g5vprds(p, n, 3, 2, 5, f));
    EXPECT_EQ(p(1, 3), 2);
  }
}

// Random keys into a list checked against a map: the counts, the order and
// the compaction agree; a list too small refuses the step and stays intact.
TEST(PresentPairs, ManyKeysAgreeWithAMapAndNeverPassTheCapacity) {
  test::Portable_random rng{9031};
  for (const i64 cap : {12, 400}) {
    SCOPED_TRACE(cap);
    Array2<i64> p = list_of({}, cap);
    i64 n = 0, f = 0;
    std::map<i64, i64> want;
    bool refused = false;
    for (int i = 0; i < 300; ++i) {
      const i64 key = 1 + static_cast<i64>(rng.uniform() * 60.0);
      const Array2<i64> before = p;
      const i64 n0 = n, f0 = f;
      if (!g5vprds(p, n, key, 1, -1, f)) {
        refused = true;
        EXPECT_EQ(n, n0);
        EXPECT_EQ(f, f0);
        for (i64 j = 1; j <= cap; ++j) EXPECT_TRUE(p(1, j) == before(1, j) && p(2, j) == before(2, j)) << j;
        continue;
      }
      ASSERT_LE(n, cap);
      ++want[key];
    }
    EXPECT_EQ(refused, cap == 12);
    std::map<i64, i64> got;
    i64 last = 0;
    for (i64 j = 1; j <= n; ++j) {
      if (p(1, j) == 0) continue;
      EXPECT_GT(p(1, j), last);
      last = p(1, j);
      got[p(1, j)] = p(2, j);
    }
    EXPECT_EQ(got, want);
    Error_handler errh;
    if (f > 0) g5vprdt(errh, p, n, f);
    EXPECT_EQ(errh.count, 0);
    ASSERT_EQ(n, static_cast<i64>(want.size()));
    for (const auto& [key, count] : want) EXPECT_EQ(prnumber(p, n, key), count) << key;
    EXPECT_EQ(prnumber(p, n, 0), 0);
    EXPECT_EQ(prnumber(p, n, 61), 0);
  }
}

TEST(PresentPairs, CompactionAndLookUp) {
  Array2<i64> p = list_of({{2, 1}, {0, 0}, {5, 3}, {0, 0}, {9, 2}}, 8);
  i64 n = 5;
  Error_handler errh;
  g5vprdt(errh, p, n, 2);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(keys(p, n), (std::vector<i64>{2, 5, 9}));
  EXPECT_EQ(prnumber(p, n, 5), 3);
  EXPECT_EQ(prnumber(p, n, 4), 0);
  EXPECT_EQ(prnumber(p, n, 1), 0);
  EXPECT_EQ(prnumber(p, n, 10), 0);
  // A free count that does not add up leaves n and says so.
  Array2<i64> q = list_of({{2, 1}, {0, 0}, {5, 3}}, 8);
  i64 m = 3;
  g5vprdt(errh, q, m, 2);
  EXPECT_EQ(m, 3);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unexpected values: 3 2 3 3");
}

TEST(PresentPairs, CellWeightsFromTwoMargins) {
  // A dense first margin (counts 4, 0, 2) and a second of length 1.
  Array2<i64> m1 = list_of({{4, dense_pairs_marker}, {0, 0}, {2, 0}}, 3);
  Array2<i64> one = list_of({{1, 0}}, 1);
  EXPECT_DOUBLE_EQ(getprwt(m1, 3, 0, one, 1, 0), 0.25);
  EXPECT_DOUBLE_EQ(getprwt(m1, 3, 1, one, 1, 0), 0.0);
  // A sparse second margin: combinations 1 and 3 counted 2 and 5.
  Array2<i64> m2 = list_of({{1, 2}, {3, 5}}, 2);
  EXPECT_DOUBLE_EQ(getprwt(m1, 3, 2, m2, 2, 2), 1.0 / 2.0 / 5.0);
  EXPECT_DOUBLE_EQ(getprwt(m1, 3, 2, m2, 2, 1), 0.0);
}

TEST(PresentPairs, KeysSplitIntoTheirListsAndTablesReorder) {
  // Three factors: first list (3 levels), neither (2), second list (4).
  const std::vector<Present_record> records = {{3, -1}, {2, 0}, {4, -101}};
  for (i64 a = 0; a < 3; ++a)
    for (i64 b = 0; b < 2; ++b)
      for (i64 c = 0; c < 4; ++c) {
        i64 i1 = -1, i2 = -1;
        g5vprdp(records, 1 + (a * 2 + b) * 4 + c, i1, i2);
        EXPECT_EQ(i1, a);
        EXPECT_EQ(i2, c);
      }
  // A 2 x 3 table laid out with factor 2 slowest becomes factor 1 slowest.
  Error_handler errh;
  std::vector<double> t = {11, 21, 12, 22, 13, 23};  // (f2 = j, f1 = i) holds 10 i + j
  g5vprdtr(errh, {2, 1}, {2, 3}, t);
  EXPECT_EQ(t, (std::vector<double>{11, 12, 13, 21, 22, 23}));
  std::vector<double> u = {3, 1, 2};
  g5vprdtr(errh, {1}, {3}, u);
  EXPECT_EQ(u, (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
