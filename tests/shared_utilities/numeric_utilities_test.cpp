// Packed-matrix order and rounding to the nearest 4-byte integer (halves away
// from zero, saturated, NaN to 0), and the optional-argument helpers.
#include "numeric_utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optional_argument_utilities.hpp"

namespace tarvex {
namespace {

TEST(NumericUtilities, PackedMatrixOrder) {
  EXPECT_EQ(packed_mtx_order(10), 4);
  EXPECT_EQ(packed_mtx_order(0), 0);
  EXPECT_EQ(packed_mtx_order(1), 1);
  // n(n+1)/2 for n = 100000 and n = 3037000: the root is exact in doubles.
  EXPECT_EQ(packed_mtx_order(5000050000), 100000);
  EXPECT_EQ(packed_mtx_order(std::int64_t{3037000} * 3037001 / 2), 3037000);
}

TEST(NumericUtilities, NearestIntegerRoundsHalvesAwayAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double x;
    std::int64_t expected;
  } const cases[] = {
      {"2.5 up", 2.5, 3},
      {"-2.5 down", -2.5, -3},
      {"NaN to 0", nan, 0},
      {"just below a half", 0.49999999999999994, 0},
      {"beyond the 4-byte range", 1e10, 2147483647},
      {"below the 4-byte range", -1e10, -2147483648LL},
      {"infinity", std::numeric_limits<double>::infinity(), 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_nint(c.x), c.expected);
  }
}

TEST(NumericUtilities, IsIntToleratesOneTenBillionth) {
  EXPECT_TRUE(is_int(3.00000000001));
  EXPECT_FALSE(is_int(3.0000001));
  EXPECT_TRUE(is_int(-7.0));
  EXPECT_FALSE(is_int(1e10));  // integral, but not a 4-byte integer
  EXPECT_FALSE(is_int(std::numeric_limits<double>::quiet_NaN()));
}

TEST(OptionalArguments, GivenValueOrDefault) {
  EXPECT_EQ(get_optional_value_integer_i4b(5, std::nullopt), 5);
  EXPECT_EQ(get_optional_value_integer_i4b(5, 9), 9);
  EXPECT_EQ(get_optional_value_integer_i8b(-1, std::nullopt), -1);
  EXPECT_EQ(get_optional_value_real_wp(0.5, 2.0), 2.0);
  EXPECT_FALSE(get_optional_value_logical(false, std::nullopt));
  EXPECT_EQ(get_optional_value_character("dflt", std::nullopt), "dflt");
  EXPECT_EQ(get_optional_value_character("dflt", "ab  "), "ab  ");  // full length kept
}

}  // namespace
}  // namespace tarvex
