// Tests of the edit-descriptor formatter and reader.
//
// The expected texts and values of the tables are what a Fortran runtime
// (gfortran 12, libgfortran) prints with the same format and items, or reads
// from the same record: they were produced by small Fortran programs
// (write(*, fmt) / write(*, *) / read(text, fmt)) and recorded here as
// literals. Other checks compare with the C library's exact printf
// conversions or with closed forms.
#include "fortran_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tarvex {
namespace {

Fortran_value I4(std::int32_t v) { return v; }
Fortran_value I8(std::int64_t v) { return v; }
Fortran_value R4(float v) { return v; }
Fortran_value R8(double v) { return v; }
Fortran_value S(const char* v) { return std::string(v); }
Fortran_value L(bool v) { return v; }

constexpr double nan_8 = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_8 = std::numeric_limits<double>::infinity();
constexpr float nan_4 = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_4 = std::numeric_limits<float>::infinity();

std::string join(const std::vector<std::string>& records) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += '\n';
    out += records[i];
  }
  return out;
}

// Same kind and same value; reals bit for bit (NaNs only as NaNs).
void expect_same_value(const Fortran_value& expected, const Fortran_value& actual) {
  ASSERT_EQ(expected.index(), actual.index());
  if (const auto* e = std::get_if<double>(&expected)) {
    double a = std::get<double>(actual);
    if (std::isnan(*e)) {
      EXPECT_TRUE(std::isnan(a));
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*e), std::bit_cast<std::uint64_t>(a)) << *e << " vs " << a;
    }
  } else if (const auto* i = std::get_if<std::int64_t>(&expected)) {
    EXPECT_EQ(*i, std::get<std::int64_t>(actual));
  } else if (const auto* b = std::get_if<bool>(&expected)) {
    EXPECT_EQ(*b, std::get<bool>(actual));
  } else {
    EXPECT_EQ(std::get<std::string>(expected), std::get<std::string>(actual));
  }
}

struct Write_case {
  const char* name;
  const char* format;
  std::vector<Fortran_value> items;
  std::vector<std::string> records;
};

TEST(FortranWrite, MatchesTheFortranRuntime) {
  // Records as written by gfortran 12 for the same format and items.
  const std::vector<Write_case> cases = {
    {"I5 positive", "(I5)", {I4(42)}, {"   42"}},
    {"I5 negative", "(I5)", {I4(-42)}, {"  -42"}},
    {"I2 too narrow", "(I2)", {I4(123)}, {"**"}},
    {"I2 minus one fits", "(I2)", {I4(-1)}, {"-1"}},
    {"I1 minus one is stars", "(I1)", {I4(-1)}, {"*"}},
    {"I0 int32 min", "(I0)", {I4(std::numeric_limits<std::int32_t>::min())}, {"-2147483648"}},
    {"I0 int64 min", "(I0)", {I8(std::numeric_limits<std::int64_t>::min())}, {"-9223372036854775808"}},
    {"I20 int64 min", "(I20)", {I8(std::numeric_limits<std::int64_t>::min())}, {"-9223372036854775808"}},
    {"I19 int64 min is stars", "(I19)", {I8(std::numeric_limits<std::int64_t>::min())}, {"*******************"}},
    {"I0 int64 max", "(I0)", {I8(std::numeric_limits<std::int64_t>::max())}, {"9223372036854775807"}},
    {"Iw.m pads digits", "(I6.3)", {I4(7)}, {"   007"}},
    {"Iw.m negative", "(I6.3)", {I4(-7)}, {"  -007"}},
    {"Iw.0 zero is blank", "(I6.0,'|')", {I4(0)}, {"      |"}},
    {"I0.0 zero is one blank", "(I0.0,'|')", {I4(0)}, {" |"}},
    {"Iw.m too narrow", "(I3.3)", {I4(-7)}, {"***"}},
    {"I0.m", "(I0.4)", {I4(-7)}, {"-0007"}},
    {"I with leading zero width", "(I02)", {I4(5)}, {" 5"}},
    {"SP and SS", "(SP,I5,I0,SS,I3,S,I3)", {I4(5), I4(0), I4(6), I4(7)}, {"   +5+0  6  7"}},
    {"G on integers", "(G5.2,G0,'|')", {I4(42), I8(-12345678901)}, {"   42-12345678901|"}},
    {"I3,I5 lower case", "(i3,i5)", {I4(1), I8(2)}, {"  1    2"}},
    {"L1 and L3", "(L1,L3)", {L(true), L(false)}, {"T  F"}},
    {"L0 and bare L write one letter", "(L0,L)", {L(true), L(false)}, {"TF"}},
    {"G on logicals", "(G0,G4.1)", {L(true), L(false)}, {"T   F"}},
    {"A5 right-justifies", "(A5,'|')", {S("ab")}, {"   ab|"}},
    {"A2 cuts", "(A2,'|')", {S("abcdef")}, {"ab|"}},
    {"A keeps trailing blanks", "(A,'|')", {S("abc  ")}, {"abc  |"}},
    {"G on texts", "(G0,'|',G5.1,'|',G2.1)", {S("ab "), S("xy"), S("abc")}, {"ab |   xy|ab"}},
    {"empty text", "('[',A,']',A3)", {S(""), S("")}, {"[]   "}},
    {"F5.2 ties to even 0.125", "(F5.2)", {R8(0.125)}, {" 0.12"}},
    {"F5.2 0.375", "(F5.2)", {R8(0.375)}, {" 0.38"}},
    {"F3.0 ties to even 2.5", "(F3.0)", {R8(2.5)}, {" 2."}},
    {"F3.0 3.5", "(F3.0)", {R8(3.5)}, {" 4."}},
    {"F3.0 0.5", "(F3.0)", {R8(0.5)}, {" 0."}},
    {"F5.2 9.9999 rounds up", "(F5.2)", {R8(9.9999)}, {"10.00"}},
    {"F4.2 rounds into more digits", "(F4.2)", {R8(9.9999)}, {"****"}},
    {"F4.2 0.5 keeps zero", "(F4.2)", {R8(0.5)}, {"0.50"}},
    {"F3.2 0.5 drops zero", "(F3.2)", {R8(0.5)}, {".50"}},
    {"F4.2 -0.5 drops zero", "(F4.2)", {R8(-0.5)}, {"-.50"}},
    {"F3.2 -0.5 is stars", "(F3.2)", {R8(-0.5)}, {"***"}},
    {"F5.2 small negative keeps sign", "(F5.2)", {R8(-0.001)}, {"-0.00"}},
    {"F5.2 negative zero", "(F5.2)", {R8(-0.0)}, {"-0.00"}},
    {"F0.6 drops leading zero", "(F0.6)", {R8(0.5)}, {".500000"}},
    {"F0.6 negative", "(F0.6)", {R8(-0.5)}, {"-.500000"}},
    {"F0.6 123.456", "(F0.6)", {R8(123.456)}, {"123.456000"}},
    {"F0.0 123.5", "(F0.0)", {R8(123.5)}, {"124."}},
    {"F0.0 zero", "(F0.0)", {R8(0.0)}, {"0."}},
    {"F0.2 zero", "(F0.2)", {R8(0.0)}, {".00"}},
    {"F0.2 negative zero", "(F0.2)", {R8(-0.0)}, {"-.00"}},
    {"F0.6 1e20", "(F0.6)", {R8(1e20)}, {"100000000000000000000.000000"}},
    {"F0.6 small", "(F0.6)", {R8(-1.234e-3)}, {"-.001234"}},
    {"F1.0 zero is stars", "(F1.0)", {R8(0.0)}, {"*"}},
    {"F2.0 zero", "(F2.0)", {R8(0.0)}, {"0."}},
    {"F2.0 -0.4 is stars", "(F2.0)", {R8(-0.4)}, {"**"}},
    {"F8.0 -0.5", "(F8.0)", {R8(-0.5)}, {"     -0."}},
    {"F12.3 large", "(F12.3)", {R8(123456.78949999)}, {"  123456.789"}},
    {"F10.3 too large", "(F10.3)", {R8(1234567.0)}, {"**********"}},
    {"F30.20 exact binary digits", "(F30.20)", {R8(0.1)}, {"        0.10000000000000000555"}},
    {"F25.0 1e22", "(F25.0)", {R8(1e22)}, {" 10000000000000000000000."}},
    {"F8.3 denormal", "(F8.3)", {R8(1e-310)}, {"   0.000"}},
    {"F on 4-byte reals", "(F12.9,F6.2)", {R4(0.1f), R4(2.675f)}, {" 0.100000001  2.67"}},
    {"SP F", "(SP,F8.2,F8.2)", {R8(1.5), R8(0.0)}, {"   +1.50   +0.00"}},
    {"F0.3 NaN and infinities", "(F0.3,1X,F0.3,1X,F0.3)", {R8(nan_8), R8(inf_8), R8(-inf_8)}, {"NaN Inf -Inf"}},
    {"F NaN fields", "(F10.3,F3.3,F2.3)", {R8(nan_8), R8(nan_8), R8(nan_8)}, {"       NaNNaN**"}},
    {"F Infinity fields", "(F10.3,F8.3,F7.3,F3.3,F2.3)", {R8(inf_8), R8(inf_8), R8(inf_8), R8(inf_8), R8(inf_8)}, {"  InfinityInfinity    InfInf**"}},
    {"F minus Infinity fields", "(F10.3,F9.3,F8.3,F4.3,F3.3)", {R8(-inf_8), R8(-inf_8), R8(-inf_8), R8(-inf_8), R8(-inf_8)}, {" -Infinity-Infinity    -Inf-Inf***"}},
    {"SP Infinity fields", "(SP,F10.3,F9.3,F8.3,F4.3,F3.3)", {R8(inf_8), R8(inf_8), R8(inf_8), R8(inf_8), R8(inf_8)}, {" +Infinity+Infinity    +Inf+InfInf"}},
    {"E22.15 1234.5", "(E22.15)", {R8(1234.5)}, {" 0.123450000000000E+04"}},
    {"E22.15 1e300 drops the letter", "(E22.15)", {R8(1e300)}, {" 0.100000000000000+301"}},
    {"E22.15 negative", "(E22.15)", {R8(-2.5)}, {"-0.250000000000000E+01"}},
    {"E22.15 zero", "(E22.15)", {R8(0.0)}, {" 0.000000000000000E+00"}},
    {"E22.15 negative zero", "(E22.15)", {R8(-0.0)}, {"-0.000000000000000E+00"}},
    {"E22.15 largest", "(E22.15)", {R8(1.7976931348623157e308)}, {" 0.179769313486232+309"}},
    {"E22.15 denormal", "(E22.15)", {R8(1e-310)}, {" 0.999999999999997-310"}},
    {"E22.15 smallest denormal", "(E22.15)", {R8(4.9406564584124654e-324)}, {" 0.494065645841247-323"}},
    {"E22.15 NaN", "(E22.15)", {R8(nan_8)}, {"                   NaN"}},
    {"E22.15 minus infinity", "(E22.15)", {R8(-inf_8)}, {"             -Infinity"}},
    {"1X,E11.4 of one", "(1X,E11.4)", {R8(1.0)}, {"  0.1000E+01"}},
    {"E11.4 of one", "(E11.4)", {R8(1.0)}, {" 0.1000E+01"}},
    {"E11.4 0.05", "(E11.4)", {R8(0.05)}, {" 0.5000E-01"}},
    {"E11.4 1e-100", "(E11.4)", {R8(1e-100)}, {" 0.1000E-99"}},
    {"E11.4 denormal", "(E11.4)", {R8(1e-310)}, {" 0.1000-309"}},
    {"E10.4 drops zero", "(E10.4)", {R8(-1.0)}, {"-.1000E+01"}},
    {"E9.4 stars", "(E9.4)", {R8(-1.0)}, {"*********"}},
    {"E10.4 three-digit exponent", "(E10.4)", {R8(1e100)}, {"0.1000+101"}},
    {"E12.4 rounds up into exponent", "(E12.4)", {R8(9.99995)}, {"  0.1000E+02"}},
    {"E12.4 9.99994", "(E12.4)", {R8(9.99994)}, {"  0.1000E+02"}},
    {"E8.1 zero", "(E8.1,E7.1,E6.1)", {R8(0.0), R8(0.0), R8(0.0)}, {" 0.0E+000.0E+00.0E+00"}},
    {"E15.8 1.5", "(E15.8)", {R8(1.5)}, {" 0.15000000E+01"}},
    {"Ew.dEe", "(E10.3E3,E10.3E1,E10.3E1,E14.4E4,E12.4E0)", {R8(1e5), R8(1e5), R8(1e15), R8(1e-310), R8(1.0)}, {"0.100E+006  0.100E+6**********  0.1000E-0309   0.1000E+1"}},
    {"E0.d", "(E0.4,1X,E0.4,1X,E0.4E3)", {R8(1.5), R8(-1.5e-100), R8(1.5)}, {"0.1500E+1 -0.1500E-99 0.1500E+001"}},
    {"D descriptor", "(D12.4,D22.15,D0.4)", {R8(1234.5), R8(1e300), R8(1.5)}, {"  0.1234D+04 0.100000000000000+3010.1500D+1"}},
    {"ES descriptor", "(ES12.4,ES12.4,ES12.4,ES12.0,ES10.3E3,ES22.15)", {R8(1234.5), R8(0.0), R8(-0.0), R8(1.5), R8(1e-310), R8(1e300)}, {"  1.2345E+03  0.0000E+00 -0.0000E+00      2.E+001.000E-310 1.000000000000000+300"}},
    {"E on 4-byte reals", "(E15.8,E12.4)", {R4(0.1f), R4(-3.4028235e38f)}, {" 0.10000000E+00 -0.3403E+39"}},
    {"e lower case", "(e12.4,es12.4)", {R8(1.5), R8(1.5)}, {"  0.1500E+01  1.5000E+00"}},
    {"kP on E", "(3PE12.4,-2PE12.4,1PE12.4,0PE12.4)", {R8(1234.5), R8(1234.5), R8(1234.5), R8(1234.5)}, {"  123.45E+01  0.0012E+06  1.2345E+03  0.1234E+04"}},
    {"kP limits on E", "(5PE12.4,-3PE12.4,2PE12.6)", {R8(1.0), R8(1.0), R8(1.0)}, {"  10000.E-04  0.0001E+0410.00000E-01"}},
    {"kP on zero", "(1PE12.4,2PE12.4,-1PE12.4)", {R8(0.0), R8(0.0), R8(0.0)}, {"  0.0000E+00  00.000E+00  0.0000E+00"}},
    {"kP on F", "(2PF10.3,-5PF12.4,-6PF12.4,-1PF8.3)", {R8(1.5), R8(12345678.0), R8(12345678.0), R8(5.0)}, {"   150.000    123.4568     12.3457   0.500"}},
    {"kP on G", "(1PG12.4,1PG12.4)", {R8(1.5), R8(1.5e10)}, {"   1.500      1.5000E+10"}},
    {"kP stays in force", "(1P,E12.4,E12.4,0P,E12.4)", {R8(1.0), R8(2.0), R8(3.0)}, {"  1.0000E+00  2.0000E+00  0.3000E+01"}},
    {"kP survives reversion", "(2(1PE12.4),E12.4)", {R8(1.0), R8(2.0), R8(3.0), R8(4.0)}, {"  1.0000E+00  2.0000E+00  3.0000E+00", "  4.0000E+00"}},
    {"G12.4 zero", "(G12.4)", {R8(0.0)}, {"   0.000    "}},
    {"G12.4 negative zero", "(G12.4)", {R8(-0.0)}, {"  -0.000    "}},
    {"G12.4 one", "(G12.4)", {R8(1.0)}, {"   1.000    "}},
    {"G12.4 0.1", "(G12.4)", {R8(0.1)}, {"  0.1000    "}},
    {"G12.4 below 0.1", "(G12.4)", {R8(0.09999)}, {"  0.9999E-01"}},
    {"G12.4 rounds up to 0.1", "(G12.4)", {R8(0.099995)}, {"  0.1000    "}},
    {"G12.4 9999.4", "(G12.4)", {R8(9999.4)}, {"   9999.    "}},
    {"G12.4 9999.5 tie goes to exponent form", "(G12.4)", {R8(9999.5)}, {"  0.1000E+05"}},
    {"G12.4 9998.5 tie stays fixed", "(G12.4)", {R8(9998.5)}, {"   9998.    "}},
    {"G12.4 1234.5", "(G12.4)", {R8(1234.5)}, {"   1234.    "}},
    {"G12.4 123.45", "(G12.4)", {R8(123.45)}, {"   123.5    "}},
    {"G12.4 1e10", "(G12.4)", {R8(1e10)}, {"  0.1000E+11"}},
    {"G12.4 small negative", "(G12.4)", {R8(-1.5e-3)}, {" -0.1500E-02"}},
    {"G12.4 NaN and Infinity", "(G12.4,G12.4)", {R8(nan_8), R8(inf_8)}, {"         NaN    Infinity"}},
    {"G11.4 12.5", "(G11.4)", {R8(12.5)}, {"  12.50    "}},
    {"G5.1 too narrow", "(G5.1,G5.1,G4.1)", {R8(0.95), R8(0.96), R8(5.0)}, {"**************"}},
    {"G14.6 pi", "(G14.6)", {R8(3.14159265)}, {"   3.14159    "}},
    {"G14.6E3", "(G14.6E3,G14.6E3)", {R8(3.14159265), R8(3.14159265e100)}, {"  3.14159      0.314159E+101"}},
    {"G20.12 third", "(G20.12)", {R8(0.3333333333333333)}, {"  0.333333333333    "}},
    {"G10.3 boundaries", "(G10.3,G10.3,G10.3,G10.3)", {R8(99.95), R8(999.5), R8(0.0999), R8(0.09995)}, {"  100.     0.100E+04 0.999E-01 0.999E-01"}},
    {"G12.4 denormal", "(G12.4)", {R8(1e-310)}, {"  0.1000-309"}},
    {"G0 on 8-byte reals", "(G0,1X,G0,1X,G0,1X,G0,1X,G0)", {R8(0.3333333333333333), R8(1.5), R8(1e100), R8(0.0), R8(-2e-5)}, {"0.33333333333333331 1.5000000000000000 0.10000000000000000E+101 0.0000000000000000 -0.20000000000000002E-4"}},
    {"G0 on 4-byte reals", "(G0,1X,G0,1X,G0)", {R4(0.33333334f), R4(1e20f), R4(0.0f)}, {"0.333333343 0.100000002E+21 0.00000000"}},
    {"G0.d", "(G0.5,1X,G0.5,1X,G0.3,1X,G0.17)", {R8(0.3333333333333333), R8(1e10), R8(0.5), R8(1e-310)}, {"0.33333 0.10000E+11 0.500 0.99999999999999694E-310"}},
    {"G0 specials", "(G0,1X,G0,1X,G0)", {R8(nan_8), R8(-inf_8), R8(inf_8)}, {"NaN -Inf Inf"}},
    {"G on 4-byte reals", "(G15.7,G15.7)", {R4(3.1415927f), R4(1e-20f)}, {"   3.141593      0.1000000E-19"}},
    // Values on the runtime's switching bounds 10^k * (1 - 0.5 * 10^-d),
    // computed in the value's precision: the wider fixed form is taken.
    {"G10.1 of 0.95", "(G10.1,'|',G6.1)", {R8(0.95), R8(0.95)}, {"    1.    |1.    "}},
    {"G10.2 of 0.995 and 9.95", "(G10.2,G10.2,G10.2)", {R8(0.995), R8(9.95), R8(-0.995)},
     {"   1.0       10.      -1.0    "}},
    {"G at other digit counts", "(G15.6,2PG14.4,G10.1)", {R8(99999.95), R8(9.9995), R8(0.0995)},
     {"    100000.         10.00       0.1    "}},
    {"G below the bounds", "(G10.2,G12.3,G10.1)", {R8(0.95), R8(9.95), R8(9.95)}, {"  0.95        9.95       0.1E+02"}},
    {"G on 4-byte reals at the bounds", "(G10.1,G10.2,G10.2)", {R4(0.95f), R4(0.995f), R4(9.95f)},
     {"    1.       1.0       10.    "}},
    {"nX between", "(A,3X,A)", {S("ab"), S("cd")}, {"ab   cd"}},
    {"trailing nX writes nothing", "(A,5X)", {S("ab")}, {"ab"}},
    {"nX before a literal", "(A,5X,'|')", {S("ab")}, {"ab     |"}},
    {"T to the right", "(A,T10,A)", {S("ab"), S("cd")}, {"ab       cd"}},
    {"T back overwrites", "(A,T2,A)", {S("abcdef"), S("X")}, {"aXcdef"}},
    {"TL back", "(A,TL3,A)", {S("abcdef"), S("X")}, {"abcXef"}},
    {"TL beyond the start", "(A,TL30,A)", {S("abcdef"), S("X")}, {"Xbcdef"}},
    {"TR forward", "(A,TR3,A)", {S("abcdef"), S("X")}, {"abcdef   X"}},
    {"trailing T writes nothing", "(A,T20)", {S("abcdef")}, {"abcdef"}},
    {"T then X", "(A,T3,2X,A)", {S("abcdef"), S("Z")}, {"abcdZf"}},
    {"T back then T1 keeps the record", "(A,T3,'QQ',T1)", {S("abcdef")}, {"abQQef"}},
    {"T1 overwrites", "(A,T1,A)", {S("abcdef"), S("ZZ")}, {"ZZcdef"}},
    {"trailing TL writes nothing", "(A,TL3)", {S("abcdef")}, {"abcdef"}},
    {"X alone is one blank", "(X,I2)", {I4(1)}, {"  1"}},
    {"literals with doubled quotes", "(2x,'''q''',\"a\"\"b\",'c\"d')", {}, {"  'q'a\"bc\"d"}},
    {"literal with doubled quotes between items", "(\"he said \"\"hi\"\"\",I2)", {I4(5)}, {"he said \"hi\" 5"}},
    {"group of literals", "(2('ab'),I2)", {I4(5)}, {"abab 5"}},
    {"repeat count", "(3I4)", {I4(1), I4(2), I4(3), I4(4), I4(5), I4(6), I4(7)}, {"   1   2   3", "   4   5   6", "   7"}},
    {"reversion to a repeated group", "(I3,2(1X,A))", {I4(1), S("a"), S("b"), S("c"), S("d"), S("e")}, {"  1 a b", " c d", " e"}},
    {"reversion to the last top-level group", "('a',2(I2,'b',(I3,'c')),I4)", {I4(1), I4(2), I4(3), I4(4), I4(5), I4(6), I4(7), I4(8), I4(9)}, {"a 1b  2c 3b  4c   5", " 6b  7c 8b  9c"}},
    {"reversion to an outer group with a nested group", "(I2,2(I3,3(I4)))", {I4(1), I4(2), I4(3), I4(4), I4(5), I4(6), I4(7), I4(8), I4(9), I4(10), I4(11), I4(12), I4(13)}, {" 1  2   3   4   5  6   7   8   9", " 10  11  12  13"}},
    {"reversion without groups", "('x',I2)", {I4(1), I4(2), I4(3)}, {"x 1", "x 2", "x 3"}},
    {"reversion and colon", "('x',I2,:,'y')", {I4(1), I4(2), I4(3)}, {"x 1y", "x 2y", "x 3"}},
    {"literal after the last item", "('x',I2,'y')", {I4(1), I4(2), I4(3)}, {"x 1y", "x 2y", "x 3y"}},
    {"stop at a data descriptor", "(I3,2(1X,A),'x')", {I4(1), S("a")}, {"  1 a"}},
    {"colon stops", "(I3,2(1X,A),:,'x')", {I4(1), S("a"), S("b")}, {"  1 a b"}},
    {"colon at the start of a group", "(I3,:,2(1X,A),'x')", {I4(1)}, {"  1"}},
    {"colon inside a group", "(I3,2(1X,A,:,'y'),'x')", {I4(1), S("a")}, {"  1 a"}},
    {"all literals, no items", "('a',I3,'b')", {}, {"a"}},
    {"slash", "(I2,/,I3)", {I4(1), I4(2)}, {" 1", "  2"}},
    {"double slash", "(I2,//,I3)", {I4(1), I4(2)}, {" 1", "", "  2"}},
    {"repeated slash", "(I2,2/,I3)", {I4(1), I4(2)}, {" 1", "", "  2"}},
    {"slash at the end", "(I2,/)", {I4(1)}, {" 1", ""}},
    {"slash only", "(/)", {}, {"", ""}},
    {"empty format", "()", {}, {""}},
    {"items of the list kinds", "(I3,1X,I5,1X,F5.1,1X,E10.3,1X,A,1X,L1)", {I4(1), I8(2), R4(1.5f), R8(2.5), S("t"), L(true)}, {"  1     2   1.5  0.250E+01 t T"}},
    {"blanks inside a format", "( I 5 , 2 X , F 8 . 3 )", {I4(42), R8(3.25)}, {"   42     3.250"}},
    {"no commas", "(I5'x'I3/I2)", {I4(5), I4(6), I4(7)}, {"    5x  6", " 7"}},
    {"trailing comma", "(I5,)", {I4(5)}, {"    5"}},
    {"text after the closing parenthesis", "(I5) junk", {I4(5)}, {"    5"}},
    {"pairs with a stop", "(100(1x,'(',i4,',',f10.4,')',:))", {I4(1), R8(2.5), I4(3), R8(4.5)}, {" (   1,    2.5000) (   3,    4.5000)"}},
    {"a report line", "(i4, ' LogL=', g13.6, 1x, 3g11.4, :, /, (2x,7g11.4))", {I4(1), R8(-1234.56789), R8(1.5), R8(2.5), R8(3.5), R8(4.5), R8(5.5), R8(6.5), R8(7.5), R8(8.5), R8(9.5), R8(10.5), R8(11.5), R8(12.5)}, {"   1 LogL= -1234.57       1.500      2.500      3.500    ", "    4.500      5.500      6.500      7.500      8.500      9.500      10.50    ", "    11.50      12.50    "}},
    {"continuation rows", "(' STND RES', i7, g13.5, 8f10.2, 10(:,/,3x,12f6.2))", {I4(1), R8(2.0), R8(1.0), R8(2.0), R8(3.0), R8(4.0), R8(5.0), R8(6.0), R8(7.0), R8(8.0), R8(9.0), R8(10.0)}, {" STND RES      1   2.0000          1.00      2.00      3.00      4.00      5.00      6.00      7.00      8.00", "     9.00 10.00"}},
    {"timing line", "(2(' >>'), a20, ': min', 2f11.3, 2x, 2e11.4)", {S("ITERATION"), R8(1.5), R8(2.25), R8(1e7), R8(2e8)}, {" >> >>           ITERATION: min      1.500      2.250   0.1000E+08 0.2000E+09"}},
    {"histogram title", "(/, ' Histogram of ', a, ': MaxFreq ', i0, ', Range ', 2g12.5)", {S("yield"), I4(17), R8(0.5), R8(99.25)}, {"", " Histogram of yield: MaxFreq 17, Range  0.50000      99.250    "}},
  };
  for (const Write_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "  " + c.format);
    Format_result r = fortran_write(c.format, c.items);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(fformat(c.format, c.items), join(c.records));
  }
}

struct List_case {
  const char* name;
  std::vector<Fortran_value> items;
  const char* expected;
};

TEST(FortranWrite, ListDirectedMatchesTheFortranRuntime) {
  // What gfortran 12 prints for write(*,*) of the same items.
  const std::vector<List_case> cases = {
    {"int32", {I4(42)}, "          42"},
    {"int32 min", {I4(std::numeric_limits<std::int32_t>::min())}, " -2147483648"},
    {"int64", {I8(42)}, "                   42"},
    {"int64 min", {I8(std::numeric_limits<std::int64_t>::min())}, " -9223372036854775808"},
    {"two int32", {I4(1), I4(2)}, "           1           2"},
    {"int32 then int64", {I4(1), I8(2)}, "           1                    2"},
    {"8-byte one", {R8(1.0)}, "   1.0000000000000000     "},
    {"8-byte 0.1", {R8(0.1)}, "  0.10000000000000001     "},
    {"8-byte -0.1", {R8(-0.1)}, " -0.10000000000000001     "},
    {"8-byte zero", {R8(0.0)}, "   0.0000000000000000     "},
    {"8-byte negative zero", {R8(-0.0)}, "  -0.0000000000000000     "},
    {"8-byte 1e10", {R8(1e10)}, "   10000000000.000000     "},
    {"8-byte 1e15", {R8(1e15)}, "   1000000000000000.0     "},
    {"8-byte 1e16", {R8(1e16)}, "   10000000000000000.     "},
    {"8-byte 1e17", {R8(1e17)}, "   1.0000000000000000E+017"},
    {"8-byte 1e-2", {R8(1e-2)}, "   1.0000000000000000E-002"},
    {"8-byte just below 0.1", {R8(9.99e-2)}, "   9.9900000000000003E-002"},
    {"8-byte 1e-300", {R8(1e-300)}, "   1.0000000000000000E-300"},
    {"8-byte 1e300", {R8(1e300)}, "   1.0000000000000001E+300"},
    {"8-byte 123456789.123", {R8(123456789.123)}, "   123456789.12300000     "},
    {"8-byte third", {R8(0.3333333333333333)}, "  0.33333333333333331     "},
    {"8-byte 0.5", {R8(0.5)}, "  0.50000000000000000     "},
    {"8-byte denormal", {R8(1e-310)}, "   9.9999999999999694E-311"},
    {"8-byte specials", {R8(nan_8), R8(inf_8), R8(-inf_8)}, "                       NaN                  Infinity                 -Infinity"},
    {"4-byte one", {R4(1.0f)}, "   1.00000000    "},
    {"4-byte 0.1", {R4(0.1f)}, "  0.100000001    "},
    {"4-byte -0.1", {R4(-0.1f)}, " -0.100000001    "},
    {"4-byte zero", {R4(0.0f)}, "   0.00000000    "},
    {"4-byte 1e7 1e8 1e9", {R4(1e7f), R4(1e8f), R4(1e9f)}, "   10000000.0       100000000.       1.00000000E+09"},
    {"4-byte 1e-2 1e30 1e-30", {R4(1e-2f), R4(1e30f), R4(1e-30f)}, "   9.99999978E-03   1.00000002E+30   1.00000000E-30"},
    {"4-byte third", {R4(0.33333334f)}, "  0.333333343    "},
    {"4-byte specials", {R4(nan_4), R4(-inf_4)}, "              NaN        -Infinity"},
    {"logicals", {L(true), L(false)}, " T F"},
    {"one text", {S("abc")}, " abc"},
    {"adjacent texts", {S("abc"), S("def")}, " abcdef"},
    {"text then int", {S("abc"), I4(1)}, " abc           1"},
    {"int then text", {I4(1), S("abc")}, "           1 abc"},
    {"reals in a row", {R8(1.5), R8(2.5)}, "   1.5000000000000000        2.5000000000000000     "},
    {"4-byte reals in a row", {R4(1.5f), R4(2.5f)}, "   1.50000000       2.50000000    "},
    {"text real text", {S("x"), R8(1.5), S("y")}, " x   1.5000000000000000      y"},
    {"text logical text", {S("x"), L(true), S("y")}, " x T y"},
    {"logical text logical", {L(true), S("y"), L(false)}, " T y F"},
    {"int logical int", {I4(1), L(true), I4(2)}, "           1 T           2"},
    {"text with trailing blanks", {S("abc  "), S("d")}, " abc  d"},
    {"empty text", {S("")}, " "},
    {"empty text then int", {S(""), I4(1)}, "            1"},
    {"every kind", {I4(1), R4(1.5f), R8(1.5), S("z"), L(true), I8(3)}, "           1   1.50000000       1.5000000000000000      z T                    3"},
    {"small 8-byte reals", {R8(1e-5), R8(1e-4)}, "   1.0000000000000001E-005   1.0000000000000000E-004"},
  };
  for (const List_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_directed(c.items), c.expected);
  }
  // A write of no items only ends the line.
  EXPECT_EQ(list_directed({}), "");
}

struct Read_case {
  const char* name;
  const char* format;
  const char* record;
  std::vector<Fortran_value> values;
};

TEST(FortranRead, MatchesTheFortranRuntime) {
  // Values gfortran 12 reads from the same record with the same format
  // (an internal read; 8-byte integers, 8-byte reals, logicals, texts).
  const std::vector<Read_case> cases = {
    {"I16 plain", "(I16)", "42", {I8(42)}},
    {"I16 embedded blank", "(I16)", "4 2", {I8(42)}},
    {"I16 blanks around a sign", "(I16)", "  -42  ", {I8(-42)}},
    {"I16 plus", "(I16)", "+42", {I8(42)}},
    {"I16 blank after sign", "(I16)", "- 42", {I8(-42)}},
    {"I16 blanks between sign and digits", "(I16)", "  + 4 2", {I8(42)}},
    {"I16 empty", "(I16)", "", {I8(0)}},
    {"I16 blank", "(I16)", "   ", {I8(0)}},
    {"I16 only first 16 characters", "(I16)", "9223372036854775807", {I8(9223372036854775)}},
    {"I20 int64 max", "(I20)", "9223372036854775807", {I8(9223372036854775807)}},
    {"I20 int64 min", "(I20)", "-9223372036854775808", {I8(std::numeric_limits<std::int64_t>::min())}},
    {"I3 cuts the field", "(I3)", "12345", {I8(123)}},
    {"I1 cuts before a point", "(I1)", "1.", {I8(1)}},
    {"I40 leading zeros", "(I40)", "00000000000000000000000000001", {I8(1)}},
    {"I40 minus zero", "(I40)", "-0", {I8(0)}},
    {"I3 negative", "(I3)", " -3", {I8(-3)}},
    {"two integer fields", "(2I4)", "  12  34", {I8(12), I8(34)}},
    {"X skips", "(I4,2X,I2)", "  12  34", {I8(12), I8(34)}},
    {"T moves", "(T7,I2,T1,I4)", "  12  34", {I8(34), I8(12)}},
    {"TL moves back", "(I4,TL2,I4)", "  12  34", {I8(12), I8(12)}},
    {"short record pads", "(I4,I4)", "  12", {I8(12), I8(0)}},
    {"BZ reads blanks as zeros", "(BZ,I4)", "1 2", {I8(102)}},
    {"BZ on a short record", "(BZ,I4)", "12", {I8(12)}},
    {"E32.25 implied decimals", "(E32.25)", "5", {R8(5e-25)}},
    {"E32.25 D exponent", "(E32.25)", "1.5D2", {R8(150.0)}},
    {"E32.25 lower-case d", "(E32.25)", "1.5d2", {R8(150.0)}},
    {"E32.25 E exponent", "(E32.25)", "1.5E1", {R8(15.0)}},
    {"E32.25 5.0", "(E32.25)", "5.0", {R8(5.0)}},
    {"E32.25 exponent sign without letter", "(E32.25)", "1.0+5", {R8(100000.0)}},
    {"E32.25 negative exponent without letter", "(E32.25)", "1.0-5", {R8(1e-05)}},
    {"E32.25 blank", "(E32.25)", "  ", {R8(0.0)}},
    {"E32.25 point only", "(E32.25)", ".", {R8(0.0)}},
    {"E32.25 sign only", "(E32.25)", "-", {R8(0.0)}},
    {"E32.25 sign and point", "(E32.25)", "-.", {R8(-0.0)}},
    {"E32.25 leading point", "(E32.25)", ".5", {R8(0.5)}},
    {"E32.25 trailing point", "(E32.25)", "5.", {R8(5.0)}},
    {"E32.25 negative small", "(E32.25)", "-.5e-3", {R8(-0.0005)}},
    {"E32.25 blanks inside", "(E32.25)", "1 . 5", {R8(1.5)}},
    {"E32.25 blanks in the exponent", "(E32.25)", "1.5 E 2", {R8(150.0)}},
    {"E32.25 blank inside exponent digits", "(E32.25)", "1.0E1 5", {R8(1000000000000000.0)}},
    {"E32.25 NaN", "(E32.25)", "NaN", {R8(nan_8)}},
    {"E32.25 nan with blanks", "(E32.25)", "  nan  ", {R8(nan_8)}},
    {"E32.25 NaN payload", "(E32.25)", "NaN(0x1)", {R8(nan_8)}},
    {"E32.25 Inf", "(E32.25)", "Inf", {R8(inf_8)}},
    {"E32.25 -Infinity", "(E32.25)", "-Infinity", {R8(-inf_8)}},
    {"E32.25 signed inf with blank", "(E32.25)", "- inf", {R8(-inf_8)}},
    {"E32.25 inf then a word", "(E32.25)", "inf x", {R8(inf_8)}},
    {"E32.25 overflow is infinity", "(E32.25)", "1e400", {R8(inf_8)}},
    {"E32.25 underflow is zero", "(E32.25)", "1e-400", {R8(0.0)}},
    {"E32.25 Q exponent", "(E32.25)", "1.5q2", {R8(150.0)}},
    {"E32.25 exponent with implied decimals", "(E32.25)", "1e5", {R8(1e-20)}},
    {"E32.25 field longer than 32", "(E32.25)", "12345678901234567890123456789012345", {R8(1234567.8901234567)}},
    {"E32.25 0.1", "(E32.25)", "0.1", {R8(0.1)}},
    {"E32.25 17 digits", "(E32.25)", "0.30000000000000004", {R8(0.30000000000000004)}},
    {"E32.25 smallest denormal", "(E32.25)", "2.4703282292062328e-324", {R8(5e-324)}},
    {"E32.25 mantissa without digits", "(E32.25)", "e5", {R8(0.0)}},
    {"E32.25 exponent limit", "(E32.25)", "1e10024", {R8(inf_8)}},
    {"E32.25 negative exponent limit", "(E32.25)", "1e-9974", {R8(0.0)}},
    {"E32.25 long exponent", "(E32.25)", "1e0000000000000000005", {R8(1e-20)}},
    {"E32.25 sign then blanks", "(E32.25)", "- ", {R8(0.0)}},
    {"F5.2 implied decimals", "(F5.2)", "123", {R8(1.23)}},
    {"F5.2 cut field", "(F5.2)", "12345678", {R8(123.45)}},
    {"F5.2 with exponent", "(F5.2)", "1.5e1", {R8(15.0)}},
    {"F5.0", "(F5.0)", "123", {R8(123.0)}},
    {"D14.7 implied", "(D14.7)", "1234567", {R8(0.1234567)}},
    {"G14.7 implied", "(G14.7)", "1234567", {R8(0.1234567)}},
    {"ES5.1", "(ES5.1)", "15", {R8(1.5)}},
    {"E10.2 exponent and implied", "(E10.2)", "12E3", {R8(120.0)}},
    {"E10.2 blank joins digits", "(E10.2)", "12 3", {R8(1.23)}},
    {"scale without exponent", "(2PE10.2)", "1.5", {R8(0.015)}},
    {"scale ignored with exponent", "(2PE10.2)", "1.5e0", {R8(1.5)}},
    {"scale on F", "(2PF10.2)", "1.5", {R8(0.015)}},
    {"negative scale on F", "(-1PF10.2)", "150", {R8(15.0)}},
    {"F all blanks ignored", "(F20.3)", "+ 1. 5 e - 1", {R8(0.15)}},
    {"F digits after blanks", "(F20.3)", "1.5  5", {R8(1.55)}},
    {"E blank joined implied", "(E20.3)", "1 5", {R8(0.015)}},
    {"F10.2 d exponent", "(F10.2)", "5d-2", {R8(0.0005)}},
    {"F10.2 5 e 2", "(F10.2)", "5 e 2", {R8(5.0)}},
    {"F10.3 minus zero", "(F10.3)", "-0", {R8(-0.0)}},
    {"E3.1 inf", "(E3.1)", "infinity", {R8(inf_8)}},
    {"F3.1 cut before junk", "(F3.1)", "1.5x", {R8(1.5)}},
    {"two reals", "(2F4.1)", "1.5 2.5", {R8(1.5), R8(2.5)}},
    {"L1 T", "(L1)", "T", {L(true)}},
    {"L1 f", "(L1)", "f", {L(false)}},
    {"L7 .TRUE.", "(L7)", ".TRUE.", {L(true)}},
    {"L7 .false", "(L7)", " .false", {L(false)}},
    {"L7 true", "(L7)", "true", {L(true)}},
    {"L7 tx", "(L7)", "tx", {L(true)}},
    {"L7 .t", "(L7)", ".t", {L(true)}},
    {"L3 blanks first", "(L3)", "  T", {L(true)}},
    {"A3 then A8", "(A3,A4)", "abcdefghij", {S("abc"), S("defg")}},
    {"A on a short record", "(A3,A4)", "ab", {S("ab "), S("    ")}},
    {"mixed fields", "(I3,1X,F6.2,1X,L1,1X,A5)", " 42   3.25 T hello", {I8(42), R8(3.25), L(true), S("hello")}},
    {"group repeat", "(2(I2,1X))", " 1  2 ", {I8(1), I8(2)}},
    {"slash at the end", "(I4,/)", "  12", {I8(12)}},
  };
  for (const Read_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "  " + c.format + " [" + c.record + "]");
    Read_result r = fortran_read(c.format, c.record);
    EXPECT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.values.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) expect_same_value(c.values[i], r.values[i]);
  }
}

struct Read_error_case {
  const char* name;
  const char* format;
  const char* record;
};

TEST(FortranRead, RefusesWhatTheFortranRuntimeRefuses) {
  // Records on which gfortran 12's read ends with an error.
  const std::vector<Read_error_case> cases = {
    {"I16 real exponent", "(I16)", "1e5"},
    {"I16 decimal point", "(I16)", "2.0"},
    {"I16 lone minus", "(I16)", "-"},
    {"I16 lone plus", "(I16)", "+"},
    {"I16 sign then blanks", "(I16)", "- "},
    {"I16 sign then blanks after blanks", "(I16)", "  - "},
    {"I20 overflow", "(I20)", "9223372036854775808"},
    {"I20 negative overflow", "(I20)", "-9223372036854775809"},
    {"I20 far overflow", "(I20)", "99999999999999999999"},
    {"I16 comma", "(I16)", "1,2"},
    {"I16 letters", "(I16)", "12abc"},
    {"I16 tab", "(I16)", "\t12"},
    {"I16 hexadecimal", "(I16)", "0x12"},
    {"I16 two signs", "(I16)", "--1"},
    {"I16 trailing sign", "(I16)", "1-"},
    {"I16 nan", "(I16)", "nan"},
    {"I2 cut at the sign", "(I2)", " -3"},
    {"E32.25 exponent letter without digits", "(E32.25)", "1.0E"},
    {"E32.25 exponent sign without digits", "(E32.25)", "1.0E+"},
    {"E32.25 letters", "(E32.25)", "abc"},
    {"E32.25 partial infinity", "(E32.25)", "infin"},
    {"E32.25 spaced nan", "(E32.25)", "n a n"},
    {"E32.25 open payload", "(E32.25)", "nan("},
    {"E32.25 blank in payload", "(E32.25)", "Nan( )"},
    {"E32.25 infinity with junk", "(E32.25)", "infinityx"},
    {"E32.25 inf with comma", "(E32.25)", "inf,"},
    {"E32.25 point in exponent", "(E32.25)", "1.5e2.0"},
    {"E32.25 comma", "(E32.25)", "1.5,2"},
    {"E32.25 two points", "(E32.25)", "1..5"},
    {"E32.25 two exponents", "(E32.25)", "1.5E3D2"},
    {"E32.25 trailing sign", "(E32.25)", "1.5+"},
    {"E32.25 exponent too large", "(E32.25)", "1e10025"},
    {"E32.25 exponent too small", "(E32.25)", "1e-9975"},
    {"E32.25 huge exponent", "(E32.25)", "1e99999"},
    {"E32.25 exponent letter only", "(E32.25)", "e"},
    {"F10.2 D without digits", "(F10.2)", "5D"},
    {"F5.1 junk in the field", "(F5.1)", "1.5x"},
    {"F8.1 tab", "(F8.1)", "\t1.5"},
    {"L7 empty", "(L7)", ""},
    {"L7 x", "(L7)", "x"},
    {"L7 point only", "(L7)", "."},
    {"L7 point and junk", "(L7)", ".x"},
    {"L3 digit", "(L3)", "1"},
    {"I4 second record", "(I4,/,I4)", "  12"},
    {"literal in input", "(I4,'x')", "  12"},
  };
  for (const Read_error_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "  " + c.format + " [" + c.record + "]");
    Read_result r = fortran_read(c.format, c.record);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(FortranFormat, ConversionsTheLibraryReliesOn) {
  EXPECT_EQ(fformat("(E22.15)", {R8(1234.5)}), " 0.123450000000000E+04");
  EXPECT_EQ(fformat("(1X,E11.4)", {R8(1.0)}), "  0.1000E+01");
  // A descriptor list may come without its parentheses.
  EXPECT_EQ(fformat("E11.4", {R8(1.0)}), " 0.1000E+01");
  EXPECT_EQ(fformat("1X,E11.4", {R8(1.0)}), "  0.1000E+01");
  EXPECT_EQ(fformat("E15.8", {R8(1.5)}), " 0.15000000E+01");
  EXPECT_EQ(fformat("(I0)", {I8(-5)}), "-5");
  EXPECT_EQ(fformat("(A,I0)", {S("n = "), I4(12)}), "n = 12");
  EXPECT_EQ(fformat("(E8.1)", {R8(1e-5)}), " 0.1E-04");

  std::int64_t iv = 7;
  EXPECT_FALSE(fortran_read_integer("1e5", "(I16)", iv));
  EXPECT_EQ(iv, 0);
  EXPECT_TRUE(fortran_read_integer("4 2", "(I16)", iv));
  EXPECT_EQ(iv, 42);
  EXPECT_FALSE(fortran_read_integer("2.0", "(I16)", iv));
  // Only the first w characters count; the caller decides about the rest.
  EXPECT_TRUE(fortran_read_integer("12345678901234567", "(I16)", iv));
  EXPECT_EQ(iv, 1234567890123456);

  double rv = 7.0;
  EXPECT_TRUE(fortran_read_real("1.5D2", "(E32.25)", rv));
  EXPECT_EQ(rv, 150.0);
  EXPECT_TRUE(fortran_read_real("5", "(E32.25)", rv));
  EXPECT_EQ(rv, 5e-25);
  EXPECT_TRUE(fortran_read_real("5.0", "E32.25", rv));
  EXPECT_EQ(rv, 5.0);
  EXPECT_FALSE(fortran_read_real("abc", "(E32.25)", rv));
  EXPECT_EQ(rv, 0.0);
  // The single-value forms need a field of their kind.
  EXPECT_FALSE(fortran_read_integer("T", "(L1)", iv));
  EXPECT_FALSE(fortran_read_real("abc", "(A3)", rv));
  EXPECT_FALSE(fortran_read_integer("12", "(1X)", iv));
}

TEST(FortranWrite, FixedAndExponentDigitsAgreeWithExactPrintf) {
  // glibc's printf converts the exact binary value and rounds ties to even;
  // F and E fields must show the same digits.
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_int_distribution<int> digits(0, 20);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  char expected[512];
  for (int trial = 0; trial < 4000; ++trial) {
    double x = mantissa(rng) * std::pow(10.0, exponent(rng));
    if (trial % 7 == 0) x = std::round(x * 8.0) / 8.0;  // exact ties
    int d = digits(rng);
    std::string format = "(F0." + std::to_string(d) + ")";
    std::snprintf(expected, sizeof expected, "%.*f", d, x);
    std::string want = expected;
    // F0.d leaves out the zero before the point.
    std::size_t zero = want[0] == '-' ? 1 : 0;
    if (d > 0 && want.compare(zero, 2, "0.") == 0) want.erase(zero, 1);
    if (d == 0) want += '.';
    SCOPED_TRACE(format);
    ASSERT_EQ(fformat(format, {R8(x)}), want) << x;

    int e = digits(rng) + 1;
    std::snprintf(expected, sizeof expected, "%.*e", e, x);  // e + 1 significant digits
    std::string es = fformat("(ES0." + std::to_string(e) + "E3)", {R8(x)});
    std::string mantissa_text(expected, std::strchr(expected, 'e'));
    int exp10 = std::atoi(std::strchr(expected, 'e') + 1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "E%c%03d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    ASSERT_EQ(es, mantissa_text + exp_text) << x;
  }
}

TEST(FortranFormat, WrittenDigitsReadBackExactly) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 4000; ++trial) {
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    std::string text = fformat("(E25.17E3)", {R8(x)});
    double back = 0.0;
    ASSERT_TRUE(fortran_read_real(text, "(E25.17)", back)) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
    std::string listed = list_directed({R8(x)});
    ASSERT_TRUE(fortran_read_real(listed, "(E40.1)", back)) << listed;
    ASSERT_EQ(back, x) << listed;
  }
}

TEST(FortranWrite, RefusesItemsOfTheWrongKind) {
  struct Case {
    const char* format;
    std::vector<Fortran_value> items;
    const char* produced;  // output before the fault
  };
  const std::vector<Case> cases = {
      {"(I5)", {R8(1.0)}, ""},
      {"(I5)", {S("x")}, ""},
      {"(F5.2)", {I4(1)}, ""},
      {"(E11.4)", {I8(1)}, ""},
      {"(ES11.4)", {L(true)}, ""},
      {"(D11.4)", {S("1")}, ""},
      {"(L1)", {I4(1)}, ""},
      {"(A)", {I4(1)}, ""},
      {"(A)", {R4(1.0f)}, ""},
      {"(I3,F5.2)", {I4(1), I4(2)}, "  1"},
      {"(I3,2(1X,A))", {I4(1), S("a"), S("b"), I4(2)}, "  1 a b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Format_result r = fortran_write(c.format, c.items);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("descriptor cannot write"), std::string::npos) << r.error;
    EXPECT_EQ(fformat(c.format, c.items), c.produced);
  }
  EXPECT_EQ(fortran_write("(F5.2)", {I4(1)}).error, "item 1 is a 4-byte integer, which the F descriptor cannot write");
}

TEST(FortranWrite, RefusesInvalidFormats) {
  const std::vector<const char*> formats = {
      "(I5",        "I5)",       "(I5,,I3)",   "(,I5)",      "(I)",       "(I5.)",      "(I2.3)",     "(F5)",
      "(F.2)",      "(F5.)",     "(E12.0)",    "(D12.0)",    "(G12.0)",   "(G12)",      "(E12.4E)",   "(A0)",
      "(EN12.3)",   "(B8)",      "(Z8)",       "(O8)",       "(5Habcde)", "(Q)",        "(0I5)",      "(0(I5))",
      "(T0)",       "(2T5)",     "(TL)",       "(-2X)",      "(+3I5)",    "(P)",        "(2:)",       "(3'ab')",
      "('abc)",     "(\"abc)",   "(I999999999)", "(2SP)",    "(I5,$)",    "(2BN)",      ")",
      "(((((((((((((((((((((((((((((((((((I5)))))))))))))))))))))))))))))))))))",
  };
  for (const char* f : formats) {
    SCOPED_TRACE(f);
    Format_result r = fortran_write(f, {I4(1)});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("invalid format"), std::string::npos) << r.error;
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(fformat(f, {I4(1)}), "");
    EXPECT_FALSE(fortran_read(f, "1").ok);
  }
  EXPECT_EQ(fortran_write("(I5,,I3)", {}).error,
            "invalid format \"(I5,,I3)\": an item is missing before a comma at character 5");
}

TEST(FortranWrite, RefusesFormatsThatCannotFinish) {
  struct Case {
    const char* format;
    std::vector<Fortran_value> items;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"(1X)", {I4(1)}, "items remain but the format has no data descriptor"},
      {"('a',/)", {I4(1)}, "items remain but the format has no data descriptor"},
      {"()", {I4(1)}, "items remain but the format has no data descriptor"},
      {"(I3,(1X))", {I4(1), I4(2)}, "the repeated part of the format has no data descriptor"},
      {"(7PE12.4)", {R8(1.0)}, "the scale factor does not suit the digit count of an exponent descriptor"},
      {"(-4PE12.4)", {R8(1.0)}, "the scale factor does not suit the digit count of an exponent descriptor"},
      {"(100000000(1X,TL1),I1)", {I4(1)}, "the format runs on without writing any item"},
      {"(I17000000)", {I4(1)}, "a record grows too long"},
      {"(20000000X,A)", {S("a")}, "a record grows too long"},
      {"(T20000000,A)", {S("a")}, "a record grows too long"},
      // Record ends count against the output's budget like text does.
      {"(F5.1,100000000/)", {R8(1.0)}, "the output grows too long"},
      {"(10(100000000/))", {}, "the output grows too long"},
      {"(I1,:,/)", std::vector<Fortran_value>(3000000, I4(1)), "the output grows too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Format_result r = fortran_write(c.format, c.items);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // The whole output is bounded too.
  std::vector<Fortran_value> many(40, I4(1));
  Format_result r = fortran_write("(I2000000)", many);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the output grows too long");
  // Joined records stop at the same budget.
  EXPECT_LE(fformat("(10(100000000/))", {}).size(), std::size_t{1} << 26);
  EXPECT_LT(fortran_write("(100000000/)", {}).records.size(), std::size_t{2000000});
}

TEST(FortranRead, FieldsAndPositions) {
  Read_result r = fortran_read("(A,T2,A2,TR1,A)", "abcdef");
  ASSERT_TRUE(r.ok) << r.error;
  // A without a width takes the rest of the record.
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(r.values[0]), "abcdef");
  EXPECT_EQ(std::get<std::string>(r.values[1]), "bc");
  EXPECT_EQ(std::get<std::string>(r.values[2]), "ef");

  // The colon changes nothing when reading; every data descriptor reads.
  r = fortran_read("(I2,:,I2)", " 1 2");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.values.size(), 2u);

  // Formats that keep reading past the record are bounded.
  r = fortran_read("(100000000I1)", "12");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the format reads too many values");
  r = fortran_read("(100000000(1X))", "12");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the format runs on too long");
  EXPECT_FALSE(fortran_read("(I0)", "12").ok);
  EXPECT_FALSE(fortran_read("(F0.2)", "12").ok);
  EXPECT_EQ(fortran_read("(I4)", "12ab").error, "value 1 (\"12ab\"): not an integer");
}

TEST(FortranFormat, RandomFormatsAndRecordsNeverBreak) {
  // Texts from the characters of formats: whatever comes out, the call
  // returns, stays within its bounds and explains a refusal.
  const std::string alphabet = "IFEDGLASTXPBNZ0123456789.,()/:'\" -+$Hh";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  const std::vector<Fortran_value> items = {I4(-7), R8(3.25), S("txt"), L(true), I8(1), R4(0.5f), R8(-1e300)};
  int accepted = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string f;
    int n = length(rng);
    if (trial % 2 == 0) f += '(';
    for (int i = 0; i < n; ++i) f += alphabet[pick(rng)];
    if (trial % 2 == 0) f += ')';
    Format_result r = fortran_write(f, items);
    if (r.ok) {
      ++accepted;
    } else {
      EXPECT_FALSE(r.error.empty()) << f;
    }
    Read_result rr = fortran_read(f, "  12 3.5e1 T abc nan -0");
    if (!rr.ok) {
      EXPECT_FALSE(rr.error.empty()) << f;
    }
  }
  EXPECT_GT(accepted, 0);
  for (int trial = 0; trial < 20000; ++trial) {
    std::string text;
    int n = length(rng);
    for (int i = 0; i < n; ++i) text += "0123456789 +-.eEdDqQinfaINFA()x,"[rng() % 32];
    std::int64_t iv = 0;
    double rv = 0.0;
    fortran_read_integer(text, "(I16)", iv);
    fortran_read_real(text, "(E32.25)", rv);
    fortran_read(text.substr(0, 3) + "(BZ,F10.3,I4,L2,A3)", text);
  }
}

}  // namespace
}  // namespace tarvex
