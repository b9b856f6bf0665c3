// Numbers as text. Expected texts of edit descriptors were produced by
// gfortran 12 writing the same values with the same descriptors; the
// simplified forms follow from those by the simplification rules.
#include "to_string_utilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "lbound_array.hpp"

namespace tarvex {
namespace {

TEST(ToStringInteger, ShortestFormAndWidth) {
  EXPECT_EQ(to_string_integer_i8b(-5), "-5");
  EXPECT_EQ(to_string_integer_i8b(-5, 4), "  -5");
  EXPECT_EQ(to_string_integer_i8b(12345, 3), "12345");  // never cut
  EXPECT_EQ(to_string_integer_i4b(0), "0");
  // The smallest 64-bit integer has no positive counterpart, so a conversion that negates first
  // and then writes the digits would overflow here.
  EXPECT_EQ(to_string_integer_iwb(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(ToStringInteger, Vectors) {
  const std::vector<std::int32_t> v{1, 2, 3};
  EXPECT_EQ(to_string_integer_i4b_vec(v), "1 2 3");
  EXPECT_EQ(to_string_integer_i4b_vec(v, std::nullopt, true), "1, 2, 3");
  // The width applies to each element and the separating blank comes on top, so every number after
  // the first takes three columns.
  EXPECT_EQ(to_string_integer_i4b_vec(v, 2), " 1  2  3");
  EXPECT_EQ(to_string_integer_i4b_vec(std::vector<std::int32_t>{}), "");
  const Array1<std::int64_t> a = Array1<std::int64_t>::from({-1, 10}, 0);
  EXPECT_EQ(to_string_integer_i8b_vec(a, std::nullopt, true), "-1, 10");  // an Array1 is a span
}

struct Real_case {
  const char* name;
  double x;
  std::string expected;
};

TEST(ToStringReal, DefaultDescriptorWithoutSimplification) {
  const Real_case cases[] = {
      {"1234.5", 1234.5, "0.123450000000000E+04"},
      {"-2.5", -2.5, "-0.250000000000000E+01"},
      {"zero", 0.0, "0.000000000000000E+00"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"infinity", std::numeric_limits<double>::infinity(), "Infinity"},
      {"three-digit exponent has no letter", 1e300, "0.100000000000000+301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string_real_wp(c.x), c.expected);
  }
}

// Exponents in the case names belong to the form 0.ddd times a power of ten, so 99999.5 has
// exponent 5 and is written plainly, while 123456.5 has 6 and keeps its E. Downwards, 0.000001 is
// 0.1E-5 and still plain, 1e-7 is 0.1E-6 and is not. With a negative exponent the digits count
// too: 0.0123456 has six and moves its point, 0.012345678 has eight and does not.
TEST(ToStringReal, Simplified) {
  const Real_case cases[] = {
      {"integral", 1200.0, "1200"},
      {"beyond the 4-byte range", 3e9, "0.3E10"},
      {"zero", 0.0, "0"},
      {"ten digits at exponent 0", 0.1234567891, "0.1234567891"},
      {"point moved left", 0.0123456, "0.0123456"},
      {"more than seven digits with a negative exponent", 0.012345678, "0.12345678E-1"},
      {"exponent 5", 99999.5, "99999.5"},
      {"exponent 6", 123456.5, "0.1234565E6"},
      {"exponent 7", 1234565.5, "0.12345655E7"},
      {"NaN unchanged", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"three-digit exponent unchanged", 1e300, "0.100000000000000+301"},
      {"small negative", -1.5e-10, "-0.15E-9"},
      {"exponent -6", 1e-7, "0.1E-6"},
      {"point moved right", 123.456, "123.456"},
      {"negative", -2.5, "-2.5"},
      {"five integer digits", 12345.5, "12345.5"},
      {"one zero after the point", 0.05, "0.05"},
      {"two zeros after the point", 0.0012345, "0.0012345"},
      {"negative below one", -0.0123456, "-0.0123456"},
      {"exponent -5", 0.000001, "0.000001"},
      {"exponent 0", 0.5, "0.5"},
      {"negative exponent 0", -0.125, "-0.125"},
      {"just below 3 keeps the point", std::nextafter(3.0, 0.0), "3."},
      {"just above 100 keeps the point", 100.00000000000001, "100."},
  };
  // The two values next to 3 and 100 show that rounding and integrality are separate: at 15 digits
  // they print as whole numbers and lose their zeros, but the point stays because the value itself
  // is not integral.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string_real_wp(c.x, std::nullopt, true), c.expected);
  }
}

TEST(ToStringReal, CallersDescriptor) {
  // The descriptor yields a field 8 wide, and the blanks around the number are removed. The letter
  // may be in either case, and parentheses around the descriptor are accepted.
  EXPECT_EQ(to_string_real_wp(3.14159, "F8.3"), "3.142");
  EXPECT_EQ(to_string_real_wp(3.14159, "f8.3"), "3.142");
  EXPECT_EQ(to_string_real_wp(3.14159, "(F8.3)"), "3.142");  // doubly parenthesised
  EXPECT_EQ(to_string_real_wp(123.456, "g14.6"), "123.456");
  // Simplification of an integral value ignores the descriptor.
  EXPECT_EQ(to_string_real_wp(2.0, "F8.3", true), "2");
  // Without an exponent letter the descriptor's text stands.
  EXPECT_EQ(to_string_real_wp(2.5, "F8.3", true), "2.500");
  // A scaled exponent form: the point moves from after the first digit.
  EXPECT_EQ(to_string_real_wp(1234.5, "1PE12.4", true), "1234.5");
}

TEST(ToStringReal, InvalidDescriptorGivesTheDefaultForm) {
  EXPECT_EQ(to_string_real_wp(1234.5, "Q7"), "0.123450000000000E+04");
  EXPECT_EQ(to_string_real_wp(1234.5, "F60.2"), "0.123450000000000E+04");  // wider than 40
}

TEST(ToStringReal, FourByteReals) {
  EXPECT_EQ(to_string_real_rp(1.5f), "0.15000000E+01");
  EXPECT_EQ(to_string_real_rp(1.5f, std::nullopt, true), "1.5");
  // 0.1f widened is 0.100000001490116...; eight digits hide the widening.
  EXPECT_EQ(to_string_real_rp(0.1f, std::nullopt, true), "0.1");
}

TEST(ToStringReal, Vectors) {
  const std::vector<double> v{1.5, -2.5};
  // The third argument asks for commas here, whereas in the scalar function the same place asks
  // for simplification.
  EXPECT_EQ(to_string_real_wp_vec(v, "F5.1", true), "1.5, -2.5");
  EXPECT_EQ(to_string_real_wp_vec(std::vector<double>{2.0}), "0.200000000000000E+01");  // never simplified
  EXPECT_EQ(to_string_real_rp_vec(std::vector<float>{1.5f, 1.5f}), "0.15000000E+01 0.15000000E+01");
}

TEST(ToStringText, LogicalAndPadding) {
  EXPECT_EQ(to_string_logical(true), "true");
  EXPECT_EQ(to_string_logical(false), "false");
  // Trailing blanks are dropped before the text is padded on the left, so "ab" gets three blanks.
  // A text wider than the field is not cut, but it still loses its trailing blanks.
  EXPECT_EQ(pad_string("ab  ", 5), "   ab");
  EXPECT_EQ(pad_string("abcdef  ", 3), "abcdef");
}

// The characters are overwritten with blanks, so the length stays the same. Blanks already at the
// end are passed over first, as in "3.000  ". A zero directly after the point is kept, so "10.00"
// becomes "10.0 ", whereas "100" without a point loses both zeros.
TEST(ToStringText, BlankTrailingChars) {
  struct Case {
    std::string text;
    char c;
    std::string expected;
  } const cases[] = {
      {"100", '0', "1  "},       {"10.00", '0', "10.0 "},     {"0000", '0', "    "},
      {"2.5000", '0', "2.5   "}, {"3.000  ", '0', "3.0    "}, {"1.500", ' ', "1.500"},
      {"abxx  ", 'x', "ab    "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The function changes its argument in place and the cases are const, so it works on a copy.
    std::string t = c.text;
    blank_trailing_chars(t, c.c);
    EXPECT_EQ(t, c.expected);
  }
}

}  // namespace
}  // namespace tarvex
