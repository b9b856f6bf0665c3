// Lower-bounded arrays: bounds, allocation states, column-major layout.
#include "lbound_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvex {
namespace {

TEST(LboundArray, OneDimensionalBoundsAndStates) {
  Array1<int> a;
  EXPECT_FALSE(a.allocated());
  a.allocate(1, 0);
  EXPECT_TRUE(a.allocated());  // allocated but empty is not "not allocated"
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.ubound(), 0);

  Array1<double> b(-2, 2, 1.5);
  EXPECT_EQ(b.lbound(), -2);
  EXPECT_EQ(b.ubound(), 2);
  EXPECT_EQ(b.size(), 5);
  b(-2) = 7.0;
  EXPECT_EQ(b.data()[0], 7.0);
  EXPECT_EQ(b(2), 1.5);

  Array1<double> c = b;  // deep copy
  c(0) = 9.0;
  EXPECT_EQ(b(0), 1.5);
  b.deallocate();
  EXPECT_FALSE(b.allocated());
  EXPECT_EQ(c.size(), 5);
}

TEST(LboundArray, TwoDimensionalIsColumnMajor) {
  Array2<int> m(1, 3, 0, 1);
  int k = 0;
  for (std::int64_t j = 0; j <= 1; ++j)
    for (std::int64_t i = 1; i <= 3; ++i) m(i, j) = ++k;
  for (int e = 0; e < 6; ++e) EXPECT_EQ(m.data()[e], e + 1);
  EXPECT_EQ(m.column(1)[0], 4);
  EXPECT_EQ(m.rows(), 3);
  EXPECT_EQ(m.columns(), 2);
}

TEST(LboundArray, FailedAllocationLeavesNotAllocated) {
  Array1<double> a = Array1<double>::sized(3);
  EXPECT_FALSE(a.try_allocate(1, std::int64_t{1} << 62));
  EXPECT_FALSE(a.allocated());
}

TEST(LboundArray, PackedLowerIndex) {
  EXPECT_EQ(packed_lower(1, 1), 1);
  EXPECT_EQ(packed_lower(3, 2), 5);
  EXPECT_EQ(packed_lower(4, 4), 10);
  const std::int64_t big = 3'000'000'000;
  EXPECT_EQ(packed_lower(big, 1), big * (big - 1) / 2 + 1);
}

#ifdef TARVEX_BOUNDS_CHECK
TEST(LboundArrayDeathTest, OutOfBoundsAborts) {
  Array1<int> a(1, 3);
  EXPECT_DEATH(a(4), "outside 1..3");
  EXPECT_DEATH(a(0), "outside 1..3");
}
#endif

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {
TEST(LboundArray, ImpossibleSizesFailCleanly) {
  Array1<double> a;
  EXPECT_FALSE(a.try_allocate(1, std::int64_t{1} << 45));
  Array2<double> m;
  EXPECT_FALSE(m.try_allocate(1, std::int64_t{1} << 30, 1, std::int64_t{1} << 30));
  EXPECT_FALSE(m.allocated());
  EXPECT_TRUE(m.try_allocate(1, 2, 1, 0));
  EXPECT_EQ(m.size(), 0);
}

// Storage left unset is asked for by name and has the bounds asked for; an
// ordinary allocation over freed dirty memory is still its fill; records made
// without a value (growth of the element store) are value-initialised as ever,
// and the store compares with and converts to a plain vector.
TEST(LboundArray, UninitialisedOnlyWhereAskedFor) {
  constexpr std::int64_t n = 1000;
  Array1<double> u;
  u.allocate_uninitialised(-1, n - 2);
  EXPECT_TRUE(u.allocated());
  EXPECT_EQ(u.lbound(), -1);
  EXPECT_EQ(u.size(), n);
  Array2<std::int64_t> u2;
  EXPECT_TRUE(u2.try_allocate_uninitialised(1, 2, 0, 9));
  EXPECT_EQ(u2.rows(), 2);
  EXPECT_EQ(u2.ubound2(), 9);
  EXPECT_FALSE(u.try_allocate_uninitialised(1, std::int64_t{1} << 45));
  EXPECT_FALSE(u.allocated());

  {
    std::vector<double> junk(n, -3.0e200);
    EXPECT_EQ(junk.front(), -3.0e200);
  }
  Array1<double> zeroed(1, n);
  for (std::int64_t i = 1; i <= n; ++i) ASSERT_EQ(zeroed(i), 0.0) << i;

  struct Pair {
    std::int64_t a;
    double b;
  };
  Array1<Pair> records(1, 2, Pair{5, 0.5});
  records.vec().resize(40);
  records.vec().emplace_back();
  for (std::int64_t i = 3; i <= records.ubound(); ++i) {
    ASSERT_EQ(records(i).a, 0) << i;
    ASSERT_EQ(records(i).b, 0.0) << i;
  }
  EXPECT_EQ(records(2).a, 5);

  const Array1<std::int64_t> v = Array1<std::int64_t>::from({4, 5, 6});
  EXPECT_EQ(v.vec(), (std::vector<std::int64_t>{4, 5, 6}));
  const std::vector<std::int64_t> plain = v.vec();
  EXPECT_EQ(plain, (std::vector<std::int64_t>{4, 5, 6}));
}
}  // namespace
}  // namespace tarvex
