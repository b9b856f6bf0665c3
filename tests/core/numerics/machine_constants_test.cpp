// Machine constants and the inner product (plain and double-double).
#include "numerics/machine_constants.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvex {
namespace {

TEST(MachineConstants, Values) {
  EXPECT_EQ(x01aaf(), 3.141592653589793);
  EXPECT_EQ(x02akf(), std::numeric_limits<double>::min());
  EXPECT_EQ(x02amf(), std::numeric_limits<double>::min());
  EXPECT_EQ(x02alf(), std::numeric_limits<double>::max());
  EXPECT_EQ(r1mach(1), std::numeric_limits<double>::min());
  EXPECT_EQ(r1mach(2), std::numeric_limits<double>::max());
  EXPECT_EQ(r1mach(3), std::ldexp(1.0, -53));
  EXPECT_EQ(r1mach(4), std::numeric_limits<double>::epsilon());
  EXPECT_EQ(r1mach(5), std::log10(2.0));
  // x02ajf is just above 2^-53: it moves 1 up, 2^-53 does not.
  const volatile double one = 1.0;
  EXPECT_GT(one + x02ajf(), 1.0);
  EXPECT_EQ(one + r1mach(3), 1.0);
  EXPECT_EQ(x02ajf(), 1.1102230246251568e-16);
  EXPECT_EQ(p01abf(0, 3, "X"), 3);
}

TEST(InnerProduct, PlainAndExtended) {
  const Array1<double> a = Array1<double>::from({1e16, 1.0, -1e16, 3.0, 5.0});
  const Array1<double> b = Array1<double>::from({1.0, 1.0, 1.0, 7.0, 1.0});
  // Extended: the cancellation 1e16 + 1 - 1e16 keeps the 1: 0.5 + 1 + 5 = 6.5 with stride 2.
  X03aaf_args x{.a = &a, .lena = 5, .b = &b, .lenb = 5, .n = 3, .stepa = 2, .stepb = 2, .c1 = 0.5,
                .extended = true};
  x03aaf(x);
  EXPECT_EQ(x.ifail, 0);
  EXPECT_EQ(x.sum + x.err, 1e16 - 1e16 + 5.0 + 0.5);
  X03aaf_args all{.a = &a, .lena = 5, .b = &b, .lenb = 5, .n = 5, .c1 = 0.25, .c2 = 1e-20,
                  .extended = true};
  x03aaf(all);
  EXPECT_EQ(all.sum, 27.25);  // 1e16 + 1 - 1e16 + 21 + 5 + 0.25, exactly
  X03aaf_args plain = all;
  plain.extended = false;
  x03aaf(plain);
  EXPECT_EQ(plain.err, 0.0);
  EXPECT_NE(plain.sum, 27.25);  // the plain sum loses the 1 to cancellation
}

TEST(InnerProduct, Errors) {
  const Array1<double> a = Array1<double>::from({1, 2, 3});
  X03aaf_args x{.a = &a, .lena = 3, .b = &a, .lenb = 3, .n = 2, .stepa = 0, .sum = -5};
  x03aaf(x);
  EXPECT_EQ(x.ifail, 1);
  EXPECT_EQ(x.sum, -5.0);
  x.stepa = 2;
  x.n = 3;  // reaches element 5 of 3
  x03aaf(x);
  EXPECT_EQ(x.ifail, 2);
  x.lena = 10;  // lena beyond the array itself is not trusted
  x03aaf(x);
  EXPECT_EQ(x.ifail, 2);
}

}  // namespace
}  // namespace tarvex
