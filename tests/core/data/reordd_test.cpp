// Sorted labels and key ranks: the table's two rows for text and integer
// label sets, skipped sets, and ranks against a std::sort reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "data/reordd.hpp"

namespace tarvex {
namespace {

// Checks the sorting of factor labels and the ranking of integer keys. reordd reads the factor
// key, takes text labels from one shared list and integer labels from each factor's own column,
// and fills a two-row table while writing each sorted set's start back into the key. keynkey is
// tested alone, on small fixed cases and on shuffled permutations.
TEST(Reordd, TextAndIntegerSets) {
  Level_label_tables t;
  t.l = 4;
  t.fllkey = Array2<std::int64_t>::sized(5, 5);
  const std::vector<std::vector<std::int64_t>> cols = {
      {0, 3, 0, 1, 1}, {4, 2, -1, 2, 1}, {7, 2, 0, 3, 1}, {-9999, 3, 0, 4, 2}};
  for (std::int64_t c = 1; c <= 4; ++c)
    for (std::int64_t r = 1; r <= 5; ++r) t.fllkey(r, c) = cols[std::size_t(c - 1)][std::size_t(r - 1)];
  t.fctrll = Array1<std::string>::from({"b", "a", "c", "X", "q", "p", "X", "z", "y", "X"});
  t.level_values = Array1<Ragged_column>::sized(4);
  t.level_values(4).values = Array1<std::int64_t>::from({30, 10, 20});
  Error_handler errh;
  Array2<std::int64_t> sorted;
  reordd(errh, sorted, t);
  ASSERT_EQ(errh.count, 0);
  ASSERT_EQ(sorted.columns(), 10);  // every set's labels counted, the unsorted one too
  // Row 1 lists the labels in sorted order, row 2 gives each label's rank. For 30, 10, 20 the
  // order is 2, 3, 1 and the ranks are 3, 1, 2. The skipped second set leaves no gap, so the
  // blocks start at 0, 3 and 5.
  const std::vector<std::int64_t> row1 = {2, 1, 3, 2, 1, 2, 3, 1};
  const std::vector<std::int64_t> row2 = {2, 1, 3, 2, 1, 3, 1, 2};
  for (std::int64_t k = 1; k <= 8; ++k) {
    EXPECT_EQ(sorted(1, k), row1[std::size_t(k - 1)]) << k;
    EXPECT_EQ(sorted(2, k), row2[std::size_t(k - 1)]) << k;
  }
  EXPECT_EQ(t.fllkey(3, 1), 0);
  EXPECT_EQ(t.fllkey(3, 2), -1);
  EXPECT_EQ(t.fllkey(3, 3), 3);
  EXPECT_EQ(t.fllkey(3, 4), 5);
  EXPECT_EQ(t.sort_requested, 8);

  Level_label_tables none;
  none.l = 1;
  none.fllkey = Array2<std::int64_t>::sized(5, 2);
  none.fllkey(2, 1) = 3;
  none.fllkey(3, 1) = -1;
  Array2<std::int64_t> empty;
  // The only set is marked -1, so the table ends up allocated with no columns.
  reordd(errh, empty, none);
  EXPECT_TRUE(empty.allocated());
  EXPECT_EQ(empty.columns(), 0);
}

TEST(Keynkey, RanksAgainstReference) {
  const auto ranks_of = [](const std::vector<std::int64_t>& k) {
    Array1<std::int64_t> keys = Array1<std::int64_t>::from(k);
    Array1<std::int64_t> r = Array1<std::int64_t>::sized(std::int64_t(k.size()));
    keynkey(keys, r, std::int64_t(k.size()));
    return r.vec();
  };
  // Equal keys get different ranks, in order of appearance.
  EXPECT_EQ(ranks_of({5, 5, 7}), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(ranks_of({30, 10, 20}), (std::vector<std::int64_t>{3, 1, 2}));
  EXPECT_EQ(ranks_of({4}), (std::vector<std::int64_t>{1}));
  std::mt19937_64 gen(7);
  for (int n : {2, 9, 10, 57, 1000}) {
    SCOPED_TRACE(n);
    std::vector<std::int64_t> keys(static_cast<std::size_t>(n));
    std::iota(keys.begin(), keys.end(), 1);
    std::shuffle(keys.begin(), keys.end(), gen);
    // Distinct keys 1..n: the rank is the key itself.
    EXPECT_EQ(ranks_of(keys), keys);
  }
}

}  // namespace
}  // namespace tarvex
