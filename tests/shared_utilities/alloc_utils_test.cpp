// Array growth: the growth rule's branches (initial length, doubling, slack,
// front index), the carrying over of contents (in place, to the end, by
// triangle), fills, lower-bound changes, text arrays, and allocation failure
// reported as code -999 with the array left not allocated.
#include "alloc_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Element values run 1..n whatever the lower bound is, so with the default lower bound element i
// holds i, and an expected value in a later test names the old position it came from.
Array1<i64> iota_array(i64 n, i64 lower = 1) {
  std::vector<i64> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 1);
  return Array1<i64>::from(v, lower);
}

std::vector<i64> values(const Array1<i64>& a) { return a.vec(); }

// Leaves freed storage of `count` elements holding `dirt`, so that the next
// allocation of that size is likely to be handed the same dirty block (the
// sanitizer build fills fresh blocks with a pattern of its own as well).
template <class T>
void dirty_heap(std::size_t count, T dirt) {
  // The block goes back to the heap when junk leaves scope at the return, so a caller has to run
  // this directly before the allocation under test; an allocation of the same size in between
  // could take the dirty block instead.
  std::vector<T> junk(count, dirt);
  EXPECT_EQ(junk.back(), dirt);
}

// ---- the growth rule ----

struct Length_case {
  const char* name;
  // -1 stands for an array that is not allocated; 0 is an allocated empty array, which the rule
  // treats differently (0 doubles to 0, -1 gets an initial length).
  i64 current;
  bool keep;
  Realloc_length_args args;
  i64 expected;
  // Kept apart from the length because the two can disagree: an exact request for 10 on a length
  // of 10 returns 10 and still asks for fresh storage.
  bool needed;
};

// Each row feeds one set of arguments to realloc_length. A request counts as exact unless .exact =
// false, and an exact one shrinks even under keep (10 to 4). Without exact, growth takes the
// larger of the request and twice the current length: 11 on 10 gives 20, 50 on 10 gives 50. Slack
// pairs sit on both sides of the limit: from 20000, a request for 3616 changes nothing and one for
// 3615 shrinks. The 2-D initial length is 128 divided by the other dimension, 128/4 = 32, but at
// least 8.
TEST(ReallocLength, RuleBranches) {
  const Length_case cases[] = {
      {"new 1-D without request: initial 128", -1, false, {}, 128, true},
      {"new 2-D without request: initial 8", -1, false, {.two_d = true}, 8, true},
      {"new with request", -1, false, {.n = 7}, 7, true},
      {"new with front index -3: |i|+1", -1, false, {.front_index = -3}, 4, true},
      {"no request doubles", 10, false, {}, 20, true},
      {"no request, factor 3, capped at 25", 10, false, {.factor = 3, .max_size = 25}, 25, true},
      {"empty array stays empty", 0, false, {}, 0, true},
      {"exact request equal to current still reallocates", 10, false, {.n = 10}, 10, true},
      {"exact request below current shrinks", 10, true, {.n = 4}, 4, true},
      {"growth: at least twice the current", 10, false, {.n = 11, .exact = false}, 20, true},
      {"growth: the request when larger", 10, false, {.n = 50, .exact = false}, 50, true},
      {"growth capped", 10, false, {.n = 11, .exact = false, .max_size = 15}, 15, true},
      {"shrink within slack 16384: unchanged", 20000, false, {.n = 20000 - 16384, .exact = false}, 20000, false},
      {"shrink beyond slack: to the request", 20000, false, {.n = 20000 - 16385, .exact = false}, 20000 - 16385, true},
      {"keep forbids shrinking", 20000, true, {.n = 1, .exact = false}, 20000, false},
      {"front index 0, exact: one more", 5, false, {.front_index = 0}, 6, true},
      {"front index -2, not exact: doubling wins", 5, false, {.exact = false, .front_index = -2}, 10, true},
      {"front index inside, exact: same bound, fresh storage", 5, false, {.front_index = 3}, 5, true},
      {"front index inside, not exact: nothing", 5, false, {.exact = false, .front_index = 3}, 5, false},
      {"request wins over front index", 5, false, {.n = 9, .front_index = -10}, 9, true},
      {"2-D initial when other request matches current: 128/4", -1, false,
       {.two_d = true, .other_n = 4, .other_current = 4}, 32, true},
      {"2-D initial never below 8", -1, false, {.two_d = true, .other_n = 100, .other_current = 100}, 8, true},
      {"2-D slack 128 when other dimension changes", 300, false,
       {.n = 300 - 128, .exact = false, .two_d = true, .other_n = 5, .other_current = 4}, 300, false},
      {"2-D slack beyond 128 shrinks", 300, false,
       {.n = 300 - 129, .exact = false, .two_d = true, .other_n = 5, .other_current = 4}, 171, true},
      {"doubling saturates instead of overflowing", i64{1} << 62, false, {.factor = 4}, INT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to start false for each case, since realloc_length raises the flag but does not lower
    // it; one shared flag would stay true after the first row and fail the rows that expect false.
    bool needed = false;
    EXPECT_EQ(realloc_length(needed, c.current, c.keep, c.args), c.expected);
    EXPECT_EQ(needed, c.needed);
  }
}

// The same arguments leave a false flag false in the table above, so the true seen here is the
// caller's own value surviving the call.
TEST(ReallocLength, NeededFlagIsNeverCleared) {
  bool needed = true;
  EXPECT_EQ(realloc_length(needed, 20000, true, {.n = 1, .exact = false}), 20000);
  EXPECT_TRUE(needed);
}

// Rows are requested at their current 2, so only the columns move: 101 asked of 100 without exact
// gives the doubled 200.
TEST(ReallocDefaults, TwoByHundredGrowsToTwoHundredColumnsWithSlack8192) {
  bool needed = false;
  Realloc_bounds_2d b = realloc_defaults(needed, true, 2, 100, false,
                                         {.n_rows = 2, .n_columns = 101, .exact = false});
  EXPECT_TRUE(needed);
  EXPECT_EQ(b.rows, 2);
  EXPECT_EQ(b.columns, 200);
  // With the rows unchanged at 2 the column slack is 16384 / 2.
  b = realloc_defaults(needed, true, 2, 10000, false,
                       {.n_rows = 2, .n_columns = 10000 - 8192, .exact = false});
  // The first call left the flag true, so false here shows that realloc_defaults sets it afresh on
  // entry, unlike realloc_length, which leaves a raised flag alone.
  EXPECT_FALSE(needed);
  EXPECT_EQ(b.columns, 10000);
  // One column past the slack of 8192, so the columns drop to exactly the 1807 requested.
  b = realloc_defaults(needed, true, 2, 10000, false,
                       {.n_rows = 2, .n_columns = 10000 - 8193, .exact = false});
  EXPECT_TRUE(needed);
  EXPECT_EQ(b.columns, 10000 - 8193);
}

// ---- one-dimensional resizes ----

TEST(Reallocate1d, NewArrayWithoutRequestGets128) {
  Error_handler errh;
  Array1<i64> a;
  reallocate_integer_i8b_1d(errh, a, {.fill = 0});
  ASSERT_TRUE(a.allocated());
  EXPECT_EQ(a.lbound(), 1);
  EXPECT_EQ(a.ubound(), 128);
  EXPECT_FALSE(errh.terminate);
}

// Bounds 1..0 make an array that is allocated with no elements. Doubling 0 gives 0, so it must not
// be mistaken for an unallocated array, which would get 128.
TEST(Reallocate1d, EmptyArrayWithoutRequestStaysEmpty) {
  Error_handler errh;
  Array1<double> a(1, 0);
  reallocate_real_wp_1d(errh, a);
  EXPECT_TRUE(a.allocated());
  EXPECT_EQ(a.size(), 0);
}

TEST(Reallocate1d, ExactRequestEqualToCurrentGivesFreshStorage) {
  Error_handler errh;
  Array1<i64> a = iota_array(5);
  reallocate_integer_i8b_1d(errh, a, {.n = 5, .fill = -1});
  EXPECT_EQ(values(a), std::vector<i64>(5, -1));  // fill reaches every element

  a = iota_array(5);
  // Used for comparison only, as the old block is gone after the call. The check is made in the
  // keep case because the old contents have to be read while the new block is filled, so both
  // blocks live at once and their addresses must differ; without keep the allocator may hand back
  // the same address.
  const i64* before = a.data();
  reallocate_integer_i8b_1d(errh, a, {.n = 5, .keep = true, .fill = -1});
  EXPECT_NE(a.data(), before);
  EXPECT_EQ(values(a), (std::vector<i64>{1, 2, 3, 4, 5}));
}

TEST(Reallocate1d, SlackDecidesShrinkingWithoutKeep) {
  Error_handler errh;
  const i64 c = 20000;
  Array1<std::int32_t> a(1, c, 7);
  // Starts at a value the call cannot produce here, so the 0 checked below proves that shift is
  // written even when nothing is reallocated.
  i64 shift = -5;
  reallocate_integer_i4b_1d(errh, a, {.n = c - 16384, .exact = false, .fill = 0, .shift = &shift});
  EXPECT_EQ(a.ubound(), c);
  EXPECT_EQ(a(c), 7);  // untouched: no fill when nothing is reallocated
  EXPECT_EQ(shift, 0);

  // A request for 3615 is one element past the slack, so the array is replaced; without keep the
  // old 7s are gone and the fill of 0 takes their place.
  reallocate_integer_i4b_1d(errh, a, {.n = c - 16385, .exact = false, .fill = 0});
  EXPECT_EQ(a.ubound(), c - 16385);
  EXPECT_EQ(a(1), 0);  // contents discarded, fill applied
}

// The request is 29999 below the current length, far past the slack of 16384, so it is keep alone
// that holds the array at 30000. The fill is ignored because no storage is replaced.
TEST(Reallocate1d, KeepWithoutExactNeverShrinks) {
  Error_handler errh;
  Array1<std::int16_t> a(1, 30000, 3);
  reallocate_integer_i2b_1d(errh, a, {.n = 1, .keep = true, .exact = false, .fill = 0});
  EXPECT_EQ(a.ubound(), 30000);
  EXPECT_EQ(a(30000), 3);
}

// Keeping resizes of an 8-byte integer vector 1..size holding 1, 2, ..., size.
struct Keep_resize_case {
  const char* name;
  i64 size;
  Realloc_1d_args<i64> args;  // shift is set by the test where the case reads it
  std::vector<i64> after;     // contents from index 1 on
  std::optional<i64> shift_before = std::nullopt;
  // Empty means the case passes no shift pointer at all; a value makes the test pass one and
  // compare the result.
  std::optional<i64> shift_after = std::nullopt;
};

class Reallocate1dKeep : public testing::TestWithParam<Keep_resize_case> {};

TEST_P(Reallocate1dKeep, CarriesFillsAndShifts) {
  const Keep_resize_case& c = GetParam();
  Error_handler errh;
  Array1<i64> a = iota_array(c.size);
  // Copied because the test parameter is const and the shift pointer has to point at a local of
  // this run.
  Realloc_1d_args<i64> args = c.args;
  i64 shift = c.shift_before.value_or(0);
  if (c.shift_after) args.shift = &shift;
  reallocate_integer_i8b_1d(errh, a, args);
  EXPECT_EQ(a.lbound(), 1);
  // The upper bound equals the element count only because the lower bound was just checked to be
  // 1.
  EXPECT_EQ(a.ubound(), static_cast<i64>(c.after.size()));
  if (c.shift_after) {
    EXPECT_EQ(shift, *c.shift_after);
  }
  EXPECT_EQ(values(a), c.after);
}

// Growth: 5 asked of 4 becomes 2 * 4 = 8, and elements 5..8 take the fill. Front index 0 needs one
// more place before index 1, so 5 becomes 6 and old element i lands at i + 1, shift 1. At the end
// with three kept, old 3..5 land at 6..8, shift 8 - 5 = 3, and 1..5 take the fill. The names
// double as gtest parameter names, which allow letters, digits and underscores only, without
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Reallocate1d, Reallocate1dKeep,
    testing::Values(
        Keep_resize_case{.name = "GrowthKeepsAndFills",
                         .size = 4,
                         .args = {.n = 5, .keep = true, .exact = false, .fill = 0},
                         .after = {1, 2, 3, 4, 0, 0, 0, 0}},
        Keep_resize_case{.name = "NKeepLimitsWhatIsCarried",
                         .size = 5,
                         .args = {.n = 6, .keep = true, .n_keep = 2, .fill = 9},
                         .after = {1, 2, 9, 9, 9, 9}},
        Keep_resize_case{.name = "FrontIndexZeroMakesRoomAtTheFront",
                         .size = 5,
                         .args = {.keep = true, .fill = 0, .front_index = 0},
                         .after = {0, 1, 2, 3, 4, 5},
                         .shift_before = -1,
                         .shift_after = 1},
        Keep_resize_case{.name = "AtEndWithNKeepMovesTheTailAndFillsTheRest",
                         .size = 5,
                         .args = {.n = 8, .keep = true, .n_keep = 3, .fill = -1, .at_end = true},
                         .after = {-1, -1, -1, -1, -1, 3, 4, 5},
                         .shift_before = 0,
                         .shift_after = 3}),
    [](const testing::TestParamInfo<Keep_resize_case>& info) { return std::string(info.param.name); });

TEST(Reallocate1d, LowerBoundChangeForcesReallocation) {
  Error_handler errh;
  // 0..9 asked for a smaller size under the rule: the rule asks nothing, but
  // the default lower bound 1 differs from 0.
  Array1<double> a(0, 9, 2.5);
  // Marks the one element that falls outside the new bounds 1..9. If contents slid down instead of
  // keeping their index, a(1) would read -1.0 rather than 2.5.
  a(0) = -1.0;
  reallocate_real_wp_1d(errh, a, {.n = 5, .keep = true, .exact = false});
  EXPECT_EQ(a.lbound(), 1);
  EXPECT_EQ(a.ubound(), 9);
  EXPECT_EQ(a(1), 2.5);

  // A requested lower bound below the old one: only common indices are kept.
  Array1<i64> b = iota_array(3);
  // n is the upper bound, not a count: with lower bound -1 the array spans -1..3, five elements,
  // and the old 1..3 stay at their own indices.
  reallocate_integer_i8b_1d(errh, b, {.n = 3, .keep = true, .fill = 0, .lower_bound = -1});
  EXPECT_EQ(b.lbound(), -1);
  EXPECT_EQ(b(1), 1);
  EXPECT_EQ(b(3), 3);
}

// The values are exact in binary floating point, so plain equality is enough.
TEST(Reallocate1d, RealRpKeepsAndFills) {
  Error_handler errh;
  Array1<float> a = Array1<float>::from({1.5f, 2.5f});
  reallocate_real_rp_1d(errh, a, {.n = 3, .keep = true, .fill = 0.25f});
  EXPECT_EQ(a.vec(), (std::vector<float>{1.5f, 2.5f, 0.25f}));
}

// ---- allocation failure ----

TEST(Reallocate1d, ImpossibleRequestIsReportedAndLeavesArrayNotAllocated) {
  // 2^61 elements of 8 bytes are 2^64 bytes, more than a 64-bit size can express, so the request
  // fails whatever memory the machine has.
  const i64 huge = i64{1} << 61;
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep" : "no keep");
    Error_handler errh;
    Array1<i64> a = iota_array(4);
    i64 shift = 77;
    reallocate_integer_i8b_1d(errh, a, {.n = huge, .keep = keep, .shift = &shift});
    // Failure costs the old contents even under keep, so a caller has to test the handler before
    // touching the array. The shift variable also keeps its 77, whereas a call with nothing to do
    // sets it to 0.
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(shift, 77);
    ASSERT_TRUE(errh.terminate);
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).ecode, ehc_alloc_fail);
    // The size reported is the number of elements asked for, not bytes: the digits in the message
    // text are 2^61.
    EXPECT_EQ(errh.message(1).iv, huge);
    EXPECT_EQ(errh.message(1).message,
              "Memory allocation failure, failed to allocate memory of size 2305843009213693952");
    EXPECT_EQ(errh.message(1).routine, "REALLOCATE_INTEGER_I8B_1D_OUT");
    // The failure path has to leave the handler's stack as it found it, here empty.
    EXPECT_EQ(errh.stack.count, 0);
  }
}

TEST(Reallocate1d, TerminatedHandlerReleasesWithoutTrying) {
  Error_handler errh;
  // An error raised beforehand puts the handler in the terminated state. Eight elements could
  // easily be allocated, yet the array is released and no second message is added.
  eht_add(errh, {.ecode = ehc_invalid_input});
  ASSERT_TRUE(errh.terminate);
  Array1<i64> a = iota_array(4);
  reallocate_integer_i8b_1d(errh, a, {.n = 8, .keep = true});
  EXPECT_FALSE(a.allocated());
  EXPECT_EQ(errh.count, 1);

  // Nothing asked for: untouched.
  Array1<i64> b = iota_array(4);
  // Asking for 2 of 4 with keep and without exact calls for no reallocation, so even a terminated
  // handler leaves the array and its contents in place; the release happens only where new storage
  // would be due.
  reallocate_integer_i8b_1d(errh, b, {.n = 2, .keep = true, .exact = false});
  EXPECT_EQ(values(b), (std::vector<i64>{1, 2, 3, 4}));
}

// 3 * 2^60 elements of 8 bytes overflow a 64-bit size. The message carries the row bound 3, not
// the column bound that makes the request impossible.
TEST(Reallocate2d, ImpossibleRequestReportsTheRowBound) {
  Error_handler errh;
  Array2<double> a = Array2<double>::sized(2, 2, 1.0);
  reallocate_real_wp_2d(errh, a, {.n_rows = 3, .n_columns = i64{1} << 60, .keep = true});
  EXPECT_FALSE(a.allocated());
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).iv, 3);
  EXPECT_EQ(errh.message(1).routine, "REALLOCATE_REAL_WP_2D_OUT");
}

// ---- two-dimensional resizes ----

Array2<i64> numbered(i64 rows, i64 columns) {
  // Each value is positive, so a fill of 0 or -1 can be told from an old element, and with fewer
  // than ten columns the digits of a value give its row and column.
  Array2<i64> a = Array2<i64>::sized(rows, columns);
  for (i64 j = 1; j <= columns; ++j)
    for (i64 i = 1; i <= rows; ++i) a(i, j) = 10 * i + j;
  return a;
}

// A dimension without a request starts at 8 here, and one with a request takes it exactly: 3 by 8,
// then 8 by 8.
TEST(Reallocate2d, NewArrayGetsEightPerDimensionWithoutRequest) {
  Error_handler errh;
  Array2<std::int32_t> a;
  reallocate_integer_i4b_2d(errh, a, {.n_rows = 3});
  EXPECT_EQ(a.rows(), 3);
  EXPECT_EQ(a.columns(), 8);
  Array2<std::int32_t> b;
  reallocate_integer_i4b_2d(errh, b);
  EXPECT_EQ(b.rows(), 8);
  EXPECT_EQ(b.columns(), 8);
}

// Keeping resizes of a numbered matrix (element (i, j) holds 10 i + j).
struct Keep_resize_2d_case {
  const char* name;
  i64 rows, columns;
  Realloc_2d_args<i64> args;
  i64 rows_after, columns_after;
  // Spot checks rather than the whole matrix: a kept position expects 10 i + j, a new one the
  // fill.
  struct Element {
    i64 i, j, value;
  };
  std::vector<Element> elements;
};

class Reallocate2dKeep : public testing::TestWithParam<Keep_resize_2d_case> {};

TEST_P(Reallocate2dKeep, CarriesTheCommonBlockAndFills) {
  const Keep_resize_2d_case& c = GetParam();
  Error_handler errh;
  Array2<i64> a = numbered(c.rows, c.columns);
  reallocate_integer_i8b_2d(errh, a, c.args);
  // The shape checks are fatal because the element reads below would fall outside the array if the
  // shape were wrong.
  ASSERT_EQ(a.rows(), c.rows_after);
  ASSERT_EQ(a.columns(), c.columns_after);
  for (const auto& e : c.elements) {
    SCOPED_TRACE(testing::Message() << "(" << e.i << ", " << e.j << ")");
    EXPECT_EQ(a(e.i, e.j), e.value);
  }
}

// First case: rows stay at 2, so 101 columns asked of 100 double to 200; (2, 100) keeps 120 and
// (1, 101), the first new column, holds the fill. Second case: 3 by 2 becomes 2 by 4, so the
// common block is 2 by 2, row 3 is dropped, and columns 3 and 4 are filled with -1.
INSTANTIATE_TEST_SUITE_P(
    Reallocate2d, Reallocate2dKeep,
    testing::Values(
        Keep_resize_2d_case{.name = "TwoRowsGrowByColumnsLikeAVector",
                            .rows = 2,
                            .columns = 100,
                            .args = {.n_rows = 2, .n_columns = 101, .keep = true, .exact = false, .fill = 0},
                            .rows_after = 2,
                            .columns_after = 200,
                            .elements = {{2, 100, 120}, {1, 101, 0}}},
        Keep_resize_2d_case{.name = "GeneralKeepCopiesTheCommonBlock",
                            .rows = 3,
                            .columns = 2,
                            .args = {.n_rows = 2, .n_columns = 4, .keep = true, .fill = -1},
                            .rows_after = 2,
                            .columns_after = 4,
                            .elements = {{1, 1, 11}, {2, 2, 22}, {1, 3, -1}, {2, 4, -1}}}),
    [](const testing::TestParamInfo<Keep_resize_2d_case>& info) { return std::string(info.param.name); });

TEST(Reallocate2d, TriangleModesCopyOnlyTheirTriangle) {
  struct Case {
    const char* name;
    // One letter in each case, so upper and lower case are both exercised.
    std::string mode;
    std::vector<std::pair<i64, i64>> kept;  // old positions expected kept
  };
  const Case cases[] = {
      {"lower", "L", {{1, 1}, {2, 1}, {3, 1}, {2, 2}, {3, 2}, {3, 3}}},
      {"upper", "u", {{1, 1}, {1, 2}, {2, 2}, {1, 3}, {2, 3}, {3, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Array2<i64> a = numbered(3, 3);
    reallocate_integer_i8b_2d(errh, a, {.n_rows = 4, .n_columns = 4, .keep = true, .mode = c.mode, .fill = 0});
    ASSERT_EQ(a.rows(), 4);
    // Old elements are nonzero and the fill is 0, so the count equals the number of elements
    // carried over. A count of 6 with the six listed positions correct proves that nothing outside
    // the triangle was copied; for "L", old element (1, 2) = 12 must have become 0.
    i64 nonzero = 0;
    for (i64 j = 1; j <= 4; ++j)
      for (i64 i = 1; i <= 4; ++i) nonzero += a(i, j) != 0;
    EXPECT_EQ(nonzero, static_cast<i64>(c.kept.size()));
    for (const auto& [i, j] : c.kept) EXPECT_EQ(a(i, j), 10 * i + j);
  }
}

// The part common to 3 by 2 and 3 by 3 is 3 by 2, which has no triangle to speak of, so the mode
// is set aside and the whole block is copied.
TEST(Reallocate2d, TriangleModeFallsBackToGeneralWhenKeptBlockIsNotSquare) {
  Error_handler errh;
  Array2<i64> a = numbered(3, 2);
  reallocate_integer_i8b_2d(errh, a, {.n_rows = 3, .n_columns = 3, .keep = true, .mode = "L", .fill = 0});
  EXPECT_EQ(a(1, 2), 12);  // above the diagonal, kept by the general copy
}

TEST(Reallocate2d, FrontColumnMovesColumnsToTheEnd) {
  Error_handler errh;
  Array2<i64> a = numbered(2, 3);
  i64 shift = 0;
  // Column -1 lies two places before column 1, so 3 columns become 5 and the lower bound stays 1.
  // Old column j moves to j + 2: (1, 1) = 11 is found at (1, 3) and (2, 3) = 23 at (2, 5), while
  // columns 1 and 2 hold the fill.
  reallocate_integer_i8b_2d(errh, a, {.n_rows = 2, .keep = true, .fill = 0, .front_column = -1, .shift = &shift});
  ASSERT_EQ(a.columns(), 5);
  EXPECT_EQ(a.lbound2(), 1);
  EXPECT_EQ(shift, 2);
  EXPECT_EQ(a(1, 1), 0);
  EXPECT_EQ(a(2, 2), 0);
  EXPECT_EQ(a(1, 3), 11);
  EXPECT_EQ(a(2, 5), 23);
}

TEST(Reallocate2d, NothingAskedLeavesArrayAndShift) {
  Error_handler errh;
  Array2<std::int32_t> a(1, 2, 1, 300, 5);
  i64 shift = 9;
  // With both rows unchanged the column slack is 16384 / 2 = 8192, so 250 asked of 300 alters
  // nothing. The shift variable is still written: its 9 becomes 0.
  reallocate_integer_i4b_2d(errh, a, {.n_rows = 2, .n_columns = 250, .exact = false, .fill = 0, .shift = &shift});
  EXPECT_EQ(a.columns(), 300);
  EXPECT_EQ(a(2, 300), 5);
  EXPECT_EQ(shift, 0);
}

// Fresh storage is never handed over as the allocator left it: each element
// without an old value is the fill where one is given, else zero; only where
// the caller says it writes them are they left alone, and a fill still lands
// there. The expected arrays are built element by element from the rule.
TEST(Reallocate1d, FreshElementsOverDirtyStorageAreTheFillOrZero) {
  constexpr i64 n = 700;  // past the first page the sanitizer fills
  struct Case {
    const char* name;
    i64 old_lower, old_upper;  // 0, -1: not allocated
    Realloc_1d_args<i64> args;
    std::vector<i64> expected;  // -77: left to the caller, not checked
  };
  // Must differ from every value a case really expects, because an element expected to hold it is
  // skipped.
  const i64 unset = -77;
  // Builds the expected contents by array index from lower to upper, so the lambdas in the table
  // can speak of positions; the first entry belongs to the lower bound, not to index 1.
  const auto expect = [&](i64 lower, i64 upper, auto value_at) {
    std::vector<i64> v;
    for (i64 i = lower; i <= upper; ++i) v.push_back(value_at(i));
    return v;
  };
  // No case expects this value, so an element left as the allocator handed it over shows up as a
  // mismatch.
  const i64 dirt = 0x5a5a5a5a5a5a5a5a;
  // Old element i holds i. Kept at the end, the last old element 5 lands at 700, an offset of 695:
  // with three kept, 698..700 hold 3..5 and the rest is 0. With the lower bound moved from 3 to
  // -2, positions -2..2 are 0, 3..8 keep their values and 9..700 take the fill 9. With
  // caller_writes and no fill, only the kept part is promised.
  const std::vector<Case> cases{
      {"new, no fill", 0, -1, {.n = n}, expect(1, n, [](i64) { return 0; })},
      {"new, fill", 0, -1, {.n = n, .fill = 7}, expect(1, n, [](i64) { return 7; })},
      {"replaced, no keep", 1, 5, {.n = n}, expect(1, n, [](i64) { return 0; })},
      {"grown, kept, no fill", 1, 5, {.n = n, .keep = true},
       expect(1, n, [](i64 i) { return i <= 5 ? i : 0; })},
      {"grown, kept, fill", 1, 5, {.n = n, .keep = true, .fill = -3},
       expect(1, n, [](i64 i) { return i <= 5 ? i : -3; })},
      // Positions below the old lower bound receive no old value and no fill.
      {"lower bound moved down", 3, 8, {.n = n, .keep = true, .fill = 9, .lower_bound = -2},
       expect(-2, n, [](i64 i) { return i < 3 ? 0 : (i <= 8 ? i : 9); })},
      {"kept at the end, no fill", 1, 5, {.n = n, .keep = true, .n_keep = 3, .at_end = true},
       expect(1, n, [](i64 i) { return i > n - 3 ? i - (n - 5) : 0; })},
      {"kept at the end, fill", 1, 5, {.n = n, .keep = true, .fill = 4, .at_end = true},
       expect(1, n, [](i64 i) { return i > n - 5 ? i - (n - 5) : 4; })},
      {"caller writes, fill still lands", 1, 5, {.n = n, .keep = true, .fill = 6, .caller_writes = true},
       expect(1, n, [](i64 i) { return i <= 5 ? i : 6; })},
      {"caller writes, kept part survives", 1, 5, {.n = n, .keep = true, .caller_writes = true},
       expect(1, n, [&](i64 i) { return i <= 5 ? i : unset; })},
      {"caller writes at the end", 1, 5, {.n = n, .keep = true, .at_end = true, .caller_writes = true},
       expect(1, n, [&](i64 i) { return i > n - 5 ? i - (n - 5) : unset; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Array1<i64> a;
    // An upper bound below the lower one leaves the array unallocated, which is how the "new"
    // cases start.
    if (c.old_upper >= c.old_lower) {
      a.allocate(c.old_lower, c.old_upper);
      for (i64 i = c.old_lower; i <= c.old_upper; ++i) a(i) = i;
    }
    // Runs after the old array has its storage, so that array cannot use up the dirty block, and
    // is sized to the new element count, which includes positions below 1.
    dirty_heap<i64>(static_cast<std::size_t>(c.expected.size()), dirt);
    reallocate_integer_i8b_1d(errh, a, c.args);
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(a.size(), static_cast<i64>(c.expected.size()));
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      if (c.expected[k] == unset) continue;
      // Fatal, so the first wrong element ends the whole test instead of reporting hundreds; later
      // cases then do not run.
      ASSERT_EQ(a.vec()[k], c.expected[k]) << "element " << a.lbound() + static_cast<i64>(k);
    }
  }
}

TEST(Reallocate2d, FreshElementsOverDirtyStorageAreTheFillOrZero) {
  constexpr i64 rows = 30, columns = 40;
  struct Case {
    const char* name;
    Realloc_real_wp_2d_args args;
    double rest;  // value of the elements without an old one; NaN: not checked
  };
  // NaN marks elements that are the caller's to write. It compares unequal even to itself, so the
  // loop has to recognise it with isnan before comparing.
  const double unset = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {"kept, no fill", {.n_rows = rows, .n_columns = columns, .keep = true}, 0.0},
      {"kept, fill", {.n_rows = rows, .n_columns = columns, .keep = true, .fill = 2.5}, 2.5},
      {"not kept, no fill", {.n_rows = rows, .n_columns = columns}, 0.0},
      {"caller writes, fill", {.n_rows = rows, .n_columns = columns, .keep = true, .fill = -1.0, .caller_writes = true},
       -1.0},
      {"caller writes", {.n_rows = rows, .n_columns = columns, .keep = true, .caller_writes = true}, unset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Array2<double> a(1, 3, 1, 4);
    for (i64 j = 1; j <= 4; ++j)
      for (i64 i = 1; i <= 3; ++i) a(i, j) = static_cast<double>(10 * i + j);
    // 30 * 40 = 1200 elements, the size of the new matrix, freed just before the call that
    // allocates it.
    dirty_heap<double>(static_cast<std::size_t>(rows * columns), 1.0e300);
    reallocate_real_wp_2d(errh, a, c.args);
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(a.rows(), rows);
    ASSERT_EQ(a.columns(), columns);
    // keep is optional, and an absent one counts as false, so in the "not kept" case even the old
    // 3 by 4 block is expected to hold zero.
    const bool kept = c.args.keep.value_or(false);
    for (i64 j = 1; j <= columns; ++j)
      for (i64 i = 1; i <= rows; ++i) {
        const bool old = kept && i <= 3 && j <= 4;
        const double want = old ? static_cast<double>(10 * i + j) : c.rest;
        if (std::isnan(want)) continue;
        ASSERT_EQ(a(i, j), want) << "(" << i << ", " << j << ")";
      }
  }
}

// ---- text arrays ----

TEST(ReallocateCharacter, VariableWidthDefaultsTo30AndFollowsStringLength) {
  Error_handler errh;
  Variable_text_array v;
  reallocate_character_1d(errh, v, {.n = 2});
  ASSERT_TRUE(v.a.allocated());
  EXPECT_EQ(v.width, 30);
  EXPECT_EQ(v.a(1), std::string(30, ' '));

  // Six letters and 24 blanks keep the element at the full width of 30, as a direct assignment
  // goes around the padding that reallocation does.
  v.a(1) = "abcdef" + std::string(24, ' ');
  // Same bound, new width: still reallocated; kept texts are cut.
  reallocate_character_1d(errh, v, {.n = 2, .keep = true, .exact = false, .string_length = 3});
  EXPECT_EQ(v.width, 3);
  EXPECT_EQ(v.a(1), "abc");
  EXPECT_EQ(v.a(2), "   ");

  // Same width given: nothing happens.
  v.a(2) = "xyz";
  // Neither the bound (1 asked of 2, not exact) nor the width calls for new storage, so the fill
  // "q" must not appear.
  reallocate_character_1d(errh, v, {.n = 1, .exact = false, .fill = "q", .string_length = 3});
  EXPECT_EQ(v.a(2), "xyz");
}

// The width of 4 belongs to the array and outlives each call. It applies to fills in both
// directions: "toolong" is cut to "tool" and "z" is padded to "z   ".
TEST(ReallocateCharacter, FixedWidthCutsAndPadsToTheDeclaredWidth) {
  Error_handler errh;
  Fixed_text_array f{.width = 4};
  reallocate_character_1d(errh, f, {.n = 2, .fill = "toolong"});
  EXPECT_EQ(f.a.vec(), (std::vector<std::string>{"tool", "tool"}));
  f.a(1) = "ab  ";
  reallocate_character_1d(errh, f, {.n = 3, .keep = true, .fill = "z"});
  EXPECT_EQ(f.a.vec(), (std::vector<std::string>{"ab  ", "tool", "z   "}));
  EXPECT_EQ(f.width, 4);
}

TEST(ReallocateCharacter, WideTextRequestFailsCleanly) {
  Error_handler errh;
  Variable_text_array v;
  // 2^40 texts of 2^40 characters come to 2^80 bytes, beyond a 64-bit size, so the request must
  // end as a reported failure with the array not allocated.
  reallocate_character_1d(errh, v, {.n = i64{1} << 40, .string_length = i64{1} << 40});
  EXPECT_FALSE(v.a.allocated());
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).iv, i64{1} << 40);
  EXPECT_EQ(errh.message(1).routine, "REALLOCATE_CHARACTER_VARIABLE_1D_OUT");
}

}  // namespace
}  // namespace tarvex
