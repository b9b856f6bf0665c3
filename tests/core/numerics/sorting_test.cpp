// Index sorts: the listed small cases, and random keys of many sizes (with
// ties, runs, reversed and organ-pipe orders) checked against std::sort of
// the same keys; NaN keys and long texts must still end with a permutation.
#include "numerics/sorting.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Copies elements 1 to n of the 1-based array, so a list can be compared whole; n may be less than
// the array's size.
std::vector<i64> vec(const Array1<i64>& a, i64 n) {
  std::vector<i64> v;
  for (i64 i = 1; i <= n; ++i) v.push_back(a(i));
  return v;
}

// Sorting a copy and matching it with 1 to n catches a missing, repeated or out-of-range entry in
// one pass. True for n = 0.
bool is_permutation_of_1_to_n(const Array1<i64>& index, i64 n) {
  std::vector<i64> v = vec(index, n);
  std::sort(v.begin(), v.end());
  for (i64 i = 0; i < n; ++i)
    if (v[static_cast<std::size_t>(i)] != i + 1) return false;
  return true;
}

TEST(Sorting, ListedSmallCases) {
  Array1<i64> ix = Array1<i64>::sized(3, -5);
  sortix(3, Array1<i64>::from({3, 1, 2}), ix);
  // Entry i of the result is the position of the i-th smallest key, not the rank of key i: 1 sits
  // at 2, 2 at 3 and 3 at 1. Ranks would read 3, 1, 2.
  EXPECT_EQ(vec(ix, 3), (std::vector<i64>{2, 3, 1}));

  Array2<double> pairs = Array2<double>::sized(2, 3);
  const double cols[3][2] = {{5, 1}, {2, 2}, {1, 1}};
  for (i64 i = 1; i <= 3; ++i) {
    pairs(1, i) = cols[i - 1][0];
    pairs(2, i) = cols[i - 1][1];
  }
  sortd2(3, pairs, ix);
  // Row 2 decides first and row 1 breaks ties: columns 1 and 3 share 1 in row 2, and 1 < 5 puts
  // column 3 ahead; column 2 comes last.
  EXPECT_EQ(vec(ix, 3), (std::vector<i64>{3, 1, 2}));

  Array2<double> m = Array2<double>::sized(3, 4);
  // Rows 1 and 3 both fall from left to right, so sorting by either would give 4, 3, 2, 1; only
  // row 2 gives the order expected below.
  const double second_row[4] = {0.5, -1.0, 7.0, 0.0};
  for (i64 i = 1; i <= 4; ++i) {
    m(1, i) = -static_cast<double>(i);
    m(2, i) = second_row[i - 1];
    m(3, i) = static_cast<double>(10 - i);
  }
  Array1<i64> ix4 = Array1<i64>::sized(4);
  sortd3(4, 2, m, ix4);
  EXPECT_EQ(vec(ix4, 4), (std::vector<i64>{2, 4, 1, 3}));

  // A blank has a lower code than 'b', so "a " comes before "ab".
  sortax(3, Array1<std::string>::from({"b", "a ", "ab"}), ix);
  EXPECT_EQ(vec(ix, 3), (std::vector<i64>{2, 3, 1}));

  sortrx(3, Array1<double>::from({0.5, -2.0, 0.25}), ix);
  EXPECT_EQ(vec(ix, 3), (std::vector<i64>{2, 3, 1}));
  sortd1(3, Array1<double>::from({0.5, -2.0, 0.25}), ix);
  EXPECT_EQ(vec(ix, 3), (std::vector<i64>{2, 3, 1}));
}

TEST(Sorting, EmptyAndSingle) {
  Array1<i64> ix = Array1<i64>::from({7, 8});
  // With n of zero or less the index must be left untouched; with n = 1 below, only the first
  // entry is written and the 8 stays.
  sortix(0, Array1<i64>::from({}), ix);
  sortrx(-1, Array1<double>::from({}), ix);
  EXPECT_EQ(ix.vec(), (std::vector<i64>{7, 8}));
  sortix(1, Array1<i64>::from({42}), ix);
  EXPECT_EQ(ix.vec(), (std::vector<i64>{1, 8}));
}

TEST(Sorting, EqualKeysGiveAPermutation) {
  for (i64 n : {10, 11, 1000}) {
    Array1<i64> ix = Array1<i64>::sized(n);
    sortix(n, Array1<i64>::sized(n, 4), ix);
    EXPECT_TRUE(is_permutation_of_1_to_n(ix, n));
  }
}

// Key layouts that stress the partitioning.
std::vector<i64> layout(const std::string& kind, i64 n, std::mt19937_64& rng) {
  std::vector<i64> k(static_cast<std::size_t>(n));
  // The narrow range has just four values, so large n gives long runs of equal keys.
  std::uniform_int_distribution<i64> wide(-1000000000, 1000000000), narrow(0, 3);
  // For n = 10 the organ pipe is 0 1 2 3 4 5 4 3 2 1. A kind not named here falls through to the
  // nearly sorted case.
  for (i64 i = 0; i < n; ++i) {
    auto& x = k[static_cast<std::size_t>(i)];
    if (kind == "random") x = wide(rng);
    else if (kind == "few distinct") x = narrow(rng);
    else if (kind == "sorted") x = i;
    else if (kind == "reversed") x = n - i;
    else if (kind == "organ pipe") x = std::min(i, n - i);
    else x = (i % 7 == 0) ? wide(rng) : i;  // nearly sorted
  }
  return k;
}

TEST(Sorting, AgreesWithStdSortOnManyLayouts) {
  // One generator feeds all the cases in turn, so adding or reordering a case changes the keys of
  // those after it.
  std::mt19937_64 rng(77);
  for (const std::string kind :
       {"random", "few distinct", "sorted", "reversed", "organ pipe", "nearly sorted"}) {
    for (i64 n : {2, 9, 10, 17, 100, 5000}) {
      SCOPED_TRACE(kind + " n=" + std::to_string(n));
      const std::vector<i64> k = layout(kind, n, rng);
      std::vector<i64> expected = k;
      std::sort(expected.begin(), expected.end());

      Array1<i64> ix = Array1<i64>::sized(n);
      const Array1<i64> keys = Array1<i64>::from(k);
      sortix(n, keys, ix);
      // Must come before the next loop, which uses the entries as subscripts.
      ASSERT_TRUE(is_permutation_of_1_to_n(ix, n));
      // Compares the keys reached through the index, not the index itself, since tied keys may
      // come in any order.
      for (i64 i = 1; i <= n; ++i) ASSERT_EQ(keys(ix(i)), expected[static_cast<std::size_t>(i - 1)]);

      Array1<double> rk = Array1<double>::sized(n);
      // Halving these integers is exact in a double, so order and ties carry over and exact
      // comparison is valid.
      for (i64 i = 1; i <= n; ++i) rk(i) = static_cast<double>(k[static_cast<std::size_t>(i - 1)]) * 0.5;
      sortrx(n, rk, ix);
      for (i64 i = 1; i <= n; ++i) ASSERT_EQ(rk(ix(i)), expected[static_cast<std::size_t>(i - 1)] * 0.5);

      // myquicksort from a shuffled permutation.
      Array2<i64> mk = Array2<i64>::sized(2, n);
      for (i64 i = 1; i <= n; ++i) {
        mk(1, i) = k[static_cast<std::size_t>(i - 1)];
        // The same value in each column, so row 2 cannot decide the order.
        mk(2, i) = -1;
      }
      std::vector<i64> start(static_cast<std::size_t>(n));
      for (i64 i = 0; i < n; ++i) start[static_cast<std::size_t>(i)] = i + 1;
      // The permutation is input as well as output here, so it must hold valid column numbers
      // before the call.
      std::shuffle(start.begin(), start.end(), rng);
      Array1<i64> perm = Array1<i64>::from(start);
      Error_handler errh;
      myquicksort(errh, mk, perm, n);
      EXPECT_EQ(errh.count, 0);
      EXPECT_EQ(errh.stack.count, 0);
      ASSERT_TRUE(is_permutation_of_1_to_n(perm, n));
      for (i64 i = 1; i <= n; ++i) ASSERT_EQ(mk(1, perm(i)), expected[static_cast<std::size_t>(i - 1)]);
    }
  }
}

TEST(Sorting, PairsAndRowsAgreeWithStdSort) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> d(0, 20);
  const i64 n = 3000;
  Array2<double> k = Array2<double>::sized(3, n);
  for (i64 i = 1; i <= n; ++i)
    for (i64 r = 1; r <= 3; ++r) k(r, i) = d(rng);
  Array1<i64> ix = Array1<i64>::sized(n);
  sortd2(n, k, ix);
  for (i64 i = 2; i <= n; ++i) {
    const i64 a = ix(i - 1), b = ix(i);
    // With 21 values per row, 3000 columns must repeat some pairs, hence <= on row 1. Checking
    // neighbours is enough, as the order is transitive.
    ASSERT_TRUE(k(2, a) < k(2, b) || (k(2, a) == k(2, b) && k(1, a) <= k(1, b)));
  }
  EXPECT_TRUE(is_permutation_of_1_to_n(ix, n));
  sortd3(n, 3, k, ix);
  for (i64 i = 2; i <= n; ++i) ASSERT_LE(k(3, ix(i - 1)), k(3, ix(i)));
}

TEST(Sorting, TextsComparePaddedByCode) {
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> len(0, 6), ch(0, 3);
  const char alphabet[] = {' ', 'A', 'a', 'b'};
  const i64 n = 800;
  Array1<std::string> t = Array1<std::string>::sized(n);
  for (i64 i = 1; i <= n; ++i) {
    std::string s;
    for (int c = len(rng); c > 0; --c) s += alphabet[ch(rng)];
    t(i) = s;
  }
  Array1<i64> ix = Array1<i64>::sized(n);
  sortax(n, t, ix);
  // Eight exceeds the longest text of six, so plain string comparison then acts as a blank-padded
  // one. Unpadded, "a" would be less than "a ", though the sort may place them either way round.
  auto padded = [](std::string s) {
    s.resize(8, ' ');
    return s;
  };
  for (i64 i = 2; i <= n; ++i) ASSERT_LE(padded(t(ix(i - 1))), padded(t(ix(i))));
  EXPECT_TRUE(is_permutation_of_1_to_n(ix, n));
}

TEST(Sorting, NaNKeysAndLongTextsStillEnd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const i64 n = 2000;
  Array1<double> k = Array1<double>::sized(n);
  // Comparisons with NaN are false, so these keys have no consistent order to check; the test asks
  // only that the sort returns with no entry lost or repeated.
  for (i64 i = 1; i <= n; ++i) k(i) = (i % 5 == 0) ? nan : u(rng);
  Array1<i64> ix = Array1<i64>::sized(n);
  sortrx(n, k, ix);
  EXPECT_TRUE(is_permutation_of_1_to_n(ix, n));

  // Texts beyond the 60 held characters, some with a tab after them (below
  // a blank): equal in their first 60 characters, unordered among themselves.
  Array1<std::string> t = Array1<std::string>::sized(300);
  for (i64 i = 1; i <= 300; ++i) {
    t(i) = std::string(60, 'x') + ((i % 2) ? "\t" : "y") + std::to_string(i % 7);
    if (i % 3 == 0) t(i) = std::string(1, 'w');
  }
  Array1<i64> it = Array1<i64>::sized(300);
  sortax(300, t, it);
  EXPECT_TRUE(is_permutation_of_1_to_n(it, 300));
  // The multiples of 3 up to 300 give 100 texts "w", which sort before those starting with 'x'.
  for (i64 i = 1; i <= 100; ++i) EXPECT_EQ(t(it(i)), "w");
}

TEST(Myquicksort, SortedStaysAndAGivenPermutationIsSorted) {
  Array2<i64> keys = Array2<i64>::sized(2, 3);
  keys(1, 1) = 10;
  keys(1, 2) = 20;
  keys(1, 3) = 30;
  Error_handler errh;
  Array1<i64> sorted = Array1<i64>::from({1, 2, 3});
  myquicksort(errh, keys, sorted, 3);
  EXPECT_EQ(sorted.vec(), (std::vector<i64>{1, 2, 3}));
  Array1<i64> p = Array1<i64>::from({3, 1, 2});
  myquicksort(errh, keys, p, 3);
  EXPECT_EQ(p.vec(), (std::vector<i64>{1, 2, 3}));
  // Only the entries the index points to are used: a subset permutation.
  keys(1, 1) = 99;
  // Column 2 holds 20, the smallest key, yet must not appear; of the two named, 30 in column 3
  // precedes 99 in column 1.
  Array1<i64> q = Array1<i64>::from({1, 3});
  myquicksort(errh, keys, q, 2);
  EXPECT_EQ(q.vec(), (std::vector<i64>{3, 1}));
  EXPECT_EQ(errh.count, 0);
}

}  // namespace
}  // namespace tarvex
