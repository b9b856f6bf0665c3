// The packed-storage index helpers: sizes against the sum 1 + 2 + ... + n,
// saturation where n(n+1)/2 leaves 64 bits, and row starts against the
// element positions of packed_lower.
#include "numerics/packed_storage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tarvex {
namespace {

TEST(PackedStorage, SizeIsTheTriangleCountAndSaturates) {
  std::int64_t sum = 0;
  for (std::int64_t n = 1; n <= 200; ++n) {
    sum += n;
    EXPECT_EQ(packed_size(n), sum) << n;
  }
  EXPECT_EQ(packed_size(0), 0);
  EXPECT_EQ(packed_size(-5), 0);
  // Beyond 32-bit products: 3037000499 * 3037000500 / 2 still fits in 64 bits.
  EXPECT_EQ(packed_size(3037000499), std::int64_t{4611686016981624750});
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(packed_size(std::int64_t{1} << 32), top);
  EXPECT_EQ(packed_size(top), top);
}

TEST(PackedStorage, RowStartsMatchTheElementPositions) {
  std::vector<double> a(static_cast<std::size_t>(packed_size(9)));
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<double>(k + 1);
  const double* base = a.data();
  for (std::int64_t i = 1; i <= 9; ++i) {
    for (std::int64_t j = 1; j <= i; ++j) {
      EXPECT_EQ(packed_row(base, i)[j - 1], static_cast<double>(packed_lower(i, j)));
    }
  }
  // The last element of row n is the last of the array.
  EXPECT_EQ(packed_row(a.data(), 9) + 8, &a.back());
}

}  // namespace
}  // namespace tarvex
