// Lower-bounded arrays: bounds, allocation states, column-major layout.
#include "lbound_array.hpp"

#include <gtest/gtest.h>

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
}  // namespace
}  // namespace tarvex
