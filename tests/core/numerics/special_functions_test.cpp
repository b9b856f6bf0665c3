// Special functions against values from R 4.2 (gamma, lgamma, digamma,
// pgamma, pnorm, besselI, besselK; recorded as literals), closed forms and
// the documented failure results.
#include "numerics/special_functions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvex {
namespace {

constexpr double pi = 3.141592653589793;

// The tolerance scales with |expected|, so the sign of the expected value does not matter, while
// an expected 0 would demand exact equality. For -3.54 and rel = 1e-14 the allowed error is about
// 3.5e-14. A failure is reported at the line in this helper, so the loops set SCOPED_TRACE to show
// which row was running.
void expect_rel(double actual, double expected, double rel) {
  EXPECT_NEAR(actual, expected, rel * std::fabs(expected)) << "expected " << expected;
}

TEST(Gamma, MatchesR) {
  struct Case {
    // The rows at 33.5 and -33.5 sit just inside the range whose failures at 34.5 and -34.5 are
    // checked in the next test. The row at 1e-10 is close to 1/x = 1e10, less Euler's constant
    // 0.577.
    double x, expected;
  } const cases[] = {
      {0.5, 1.7724538509055161},   {1.5, 0.88622692545275805},
      {3.7, 4.170651783796604},    {10.1, 454760.75144158601},
      {33.5, 1.5058569756266872e+36}, {-0.5, -3.5449077018110322},
      {-2.5, -0.9453087204829419}, {-33.5, 6.2276090425358776e-38},
      {1e-10, 9999999999.4227829},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // Starting from -1 makes the later check for 0 prove that the routine wrote the flag, not that
    // it kept its initial value.
    std::int32_t ifail = -1;
    expect_rel(s14aaf(c.x, ifail), c.expected, 1e-14);
    EXPECT_EQ(ifail, 0);
  }
}

TEST(Gamma, FailuresGiveTheirSubstitutes) {
  struct Case {
    const char* name;
    // Near 0 gamma behaves like 1/x, so 1e-39 would give about 1e39. The expected substitute is
    // the smaller 1.69e38 with the sign of x, and x = 0 takes the positive one.
    double x, result;
    std::int32_t ifail;
  } const cases[] = {
      {"above 34", 34.5, 8.7e36, 1},
      {"below -34", -34.5, 0.0, 2},
      {"tiny positive", 1e-39, 1.6949152542372881e38, 3},
      {"tiny negative", -1e-39, -1.6949152542372881e38, 3},
      {"zero", 0.0, 1.6949152542372881e38, 3},
      {"negative integer", -3.0, 8.7e36, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This starts at 0, the success value, so each nonzero code expected below must come from the
    // call itself.
    std::int32_t ifail = 0;
    // The comparison is exact because a failure returns a fixed constant, not a computed
    // approximation.
    EXPECT_EQ(s14aaf(c.x, ifail), c.result);
    EXPECT_EQ(ifail, c.ifail);
  }
  std::int32_t ifail = -1;
  // A small argument that must still succeed: gamma(x) is 1/x - 0.577..., and at 1e-18 the second
  // term is far below rounding, leaving 1e18.
  EXPECT_DOUBLE_EQ(s14aaf(1e-18, ifail), 1e18);
  EXPECT_EQ(ifail, 0);
}

TEST(LogGamma, MatchesRAcrossItsBranches) {
  struct Case {
    double x, expected;
  } const cases[] = {
      {0.001, 6.9071788853838534},      {0.5, 0.57236494292470008},
      {1.0001, -5.7713342220443005e-05}, {2.5, 0.28468287047291918},
      {14.9, 24.924132002217277},       {15.1, 25.458999750992664},
      {100, 359.1342053695754},         {1e5, 1051287.7089736569},
      {1e9, 19723265827.503716},        {1e20, 4.5051701859880917e+21},
  };
  // The bound has an absolute and a relative part. At 1.0001 the value is about -5.8e-5 and the
  // relative part only 2.3e-19, so the absolute 2e-16 decides; at 1e20 the relative part allows
  // about 1.8e7 on 4.5e21.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    std::int32_t ifail = -1;
    // Absolute accuracy near the zero at 1, relative elsewhere.
    EXPECT_NEAR(s14abf(c.x, ifail), c.expected, 2e-16 + 4e-15 * std::fabs(c.expected));
    EXPECT_EQ(ifail, 0);
  }
  std::int32_t ifail = 0;
  // For tiny x, ln gamma(x) is -ln x - 0.577 x. At 1e-20 the correction is lost in rounding, so
  // exact equality with -log(x) is required.
  EXPECT_EQ(s14abf(1e-20, ifail), -std::log(1e-20));
  // From here each check of ifail reads the code left by the call just before it, so the pairs
  // must stay together and in order.
  EXPECT_EQ(s14abf(0.0, ifail), 0.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(s14abf(3e36, ifail), 1.69e38);
  EXPECT_EQ(ifail, 2);
}

TEST(IncompleteGamma, MatchesRInEveryRegion) {
  // a, x, P, Q from R's pgamma (lower and upper tails).
  struct Case {
    // Both tails are recorded because one cannot be rebuilt from the other. For a = 3, x = 40, 1 -
    // p gives about 3.55e-15 where the true Q is 3.573e-15.
    double a, x, p, q;
  } const cases[] = {
      {0.1, 0.01, 0.66262125995447985, 0.33737874004552015},
      {0.3, 1.2, 0.93660528043074098, 0.063394719569259017},
      {0.8, 1, 0.71857070776293375, 0.28142929223706631},
      {1.5, 1.4, 0.57650008294454069, 0.42349991705545931},
      {2, 0.5, 0.090204010431049877, 0.90979598956895014},
      {5, 2, 0.052653017343711146, 0.94734698265628881},
      {5, 12, 0.99239960931893301, 0.0076003906810669956},
      {25, 25, 0.52660153144365063, 0.47339846855634937},
      {25, 30, 0.84275797276160835, 0.15724202723839162},
      {30, 22, 0.060217383998526629, 0.93978261600147339},
      {100, 90, 0.15822098918643021, 0.84177901081356976},
      {100, 130, 0.99724959163269344, 0.0027504083673065261},
      {1000, 1050, 0.94132888862268194, 0.058671111377318091},
      {1e5, 100100, 0.62444513070440555, 0.37555486929559451},
      {15, 15, 0.53434629105599041, 0.46565370894400965},
      {3, 40, 0.99999999999999645, 3.572865928700227e-15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " x=" << c.x);
    // Neither tail can be negative, so an output the routine failed to set shows up as -1.
    double p = -1, q = -1;
    std::int32_t ifail = -1;
    s14baf(c.a, c.x, 0.0, p, q, ifail);
    EXPECT_EQ(ifail, 0);
    // P has an absolute bound, which for a small P such as 0.0527 at a = 5, x = 2 amounts to about
    // 2e-13 relative. Q has a relative bound, 1e-12 where it is the smaller tail (a = 5, x = 12)
    // and 1e-14 where it is the larger (a = 5, x = 2).
    EXPECT_NEAR(p, c.p, 1e-14);
    // The smaller tail carries full relative accuracy.
    expect_rel(q, c.q, std::min(c.p, c.q) == c.q ? 1e-12 : 1e-14);
  }
}

TEST(IncompleteGamma, UniformExpansionBandKeepsBothTailsBeyondTheErfcCutoff) {
  // a >= 20, 0.7 a <= x <= 1.4 a; R 4.2 pgamma(x, a) and pgamma(x, a,
  // lower.tail = FALSE). Far from x = a the erfc argument passes 9.5, where
  // the erfc routine stops at 0; the smaller tail must still come out right.
  // 5e4, 55000 is pchisq(110000, 1e5, lower.tail = FALSE).
  struct Case {
    // The erfc argument is sqrt(a (r - 1 - ln r)) with r = x/a. For a = 1e5, x = 105000 it is
    // about 11.0, past the cutoff, while a = 1000, x = 1400 gives about 8.0. The four rows with a
    // tail of 7.2e-55 or smaller are the ones beyond it. An expected 1.0 means the other tail is
    // too small to change a double near 1.
    double a, x, p, q;
  } const cases[] = {
      {20.0, 14.0, 0.07650494024185703, 0.9234950597581429},
      {20.0, 17.0, 0.26367828068841864, 0.7363217193115814},
      {20.0, 19.98, 0.5279651437968111, 0.4720348562031888},
      {20.0, 24.0, 0.819739485829808, 0.18026051417019195},
      {20.0, 28.0, 0.9521928908285658, 0.0478071091714342},
      {1000.0, 700.0, 1.0158583345333211e-26, 1.0},
      {1000.0, 850.0, 2.9708126007117033e-07, 0.99999970291874},
      {1000.0, 999.0, 0.491586426067856, 0.508413573932144},
      {1000.0, 1200.0, 0.9999999987118393, 1.2881606086281442e-09},
      {1000.0, 1400.0, 1.0, 8.041325408184823e-30},
      {50000.0, 42500.0, 1.6978745443471767e-274, 1.0},
      {50000.0, 49950.0, 0.41208277907254, 0.58791722092746},
      {100000.0, 99900.0, 0.37627489275434334, 0.6237251072456567},
      {10000000.0, 9990000.0, 0.00078015321525205, 0.999219846784748},
      {50000.0, 55000.0, 1.0, 2.5841772471796476e-104},
      {100000.0, 95000.0, 1.710974325086056e-58, 1.0},
      {100000.0, 105000.0, 1.0, 7.204959694834896e-55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " x=" << c.x);
    double p = -1, q = -1;
    std::int32_t ifail = -1;
    s14baf(c.a, c.x, 0.0, p, q, ifail);
    EXPECT_EQ(ifail, 0);
    // Both tails are held to a relative bound here. An absolute bound such as 1e-14 would accept P
    // = 0 where 1.7e-274 is expected.
    expect_rel(p, c.p, 1e-12);
    expect_rel(q, c.q, 1e-12);
  }
}

TEST(IncompleteGamma, TinyShapeKeepsTheUpperTailRelativeAccuracy) {
  // Q(a, x) is of the order of a for small a; R 4.2 pgamma(x, a) and
  // pgamma(x, a, lower.tail = FALSE).
  struct Case {
    // For small a, Q is close to a E1(x): E1(1) = 0.21938, hence 2.1938e-13 at a = 1e-12. Doubles
    // just below 1 are 1.1e-16 apart, so forming this Q as 1 - P would keep only about three
    // digits, and the relative check on Q would fail.
    double a, x, p, q;
  } const cases[] = {
      {1e-12, 0.01, 0.999999999995962, 4.037929576530774e-12},
      {1e-12, 0.5, 0.9999999999994402, 5.597735947764542e-13},
      {1e-12, 1.0, 0.9999999999997806, 2.193839343957426e-13},
      {1e-12, 1.5, 0.9999999999999, 1.0001958240676585e-13},
      {1e-10, 0.01, 0.999999999596207, 4.037929575804123e-10},
      {1e-10, 0.5, 0.9999999999440228, 5.597735948054988e-11},
      {1e-10, 1.0, 0.9999999999780617, 2.193839344179698e-11},
      {1e-10, 1.5, 0.999999999989998, 1.0001958241996905e-11},
      {1e-08, 0.01, 0.999999959620705, 4.0379295031390305e-08},
      {1e-08, 0.5, 0.9999999944022641, 5.597735977099587e-09},
      {1e-08, 1.0, 0.9999999978061607, 2.1938393664027026e-09},
      {1e-08, 1.5, 0.9999999989998042, 1.0001958374029699e-09},
      {1e-06, 0.01, 0.9999959620777633, 4.037922236637047e-06},
      {1e-06, 0.5, 0.9999994402261118, 5.597738881556346e-07},
      {1e-06, 1.0, 0.9999997806158412, 2.1938415887050777e-07},
      {1e-06, 1.5, 0.9999998999802843, 1.000197157731266e-07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=" << c.a << " x=" << c.x);
    double p = -1, q = -1;
    std::int32_t ifail = -1;
    s14baf(c.a, c.x, 0.0, p, q, ifail);
    EXPECT_EQ(ifail, 0);
    // P is close to 1 in these rows, so an absolute 1e-15 is about nine spacings of doubles; the
    // demanding check is the one on Q.
    EXPECT_NEAR(p, c.p, 1e-15);
    expect_rel(q, c.q, 1e-13);
  }
}

TEST(IncompleteGamma, EdgeCases) {
  double p = -1, q = -1;
  std::int32_t ifail = -1;
  // At x = 0 the tails are exactly 0 and 1, with no rounding allowed.
  s14baf(3.0, 0.0, 0.0, p, q, ifail);
  EXPECT_EQ(ifail, 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  // A failure sets both tails to 0. Their sum is then 0 instead of 1, which no valid result can
  // give.
  s14baf(0.0, 2.0, 0.0, p, q, ifail);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 0.0);
  s14baf(2.0, -1.0, 0.0, p, q, ifail);
  EXPECT_EQ(ifail, 2);
  EXPECT_EQ(p + q, 0.0);
  // a = 1: P = 1 - exp(-x) in closed form, through three different regions.
  for (double x : {0.2, 1.0, 3.0}) {
    // Only Q is compared; P and ifail are not checked in this loop.
    s14baf(1.0, x, 0.0, p, q, ifail);
    EXPECT_NEAR(q, std::exp(-x), 1e-15) << x;
  }
}

TEST(ErrorFunction, MatchesRAndItsCutoffs) {
  // erfc(x) = 2 pnorm(-x sqrt 2) in R.
  struct Case {
    double x, expected;
  } const cases[] = {
      {0.1, 0.88753708398171516}, {0.5, 0.47950012218695348},
      {1, 0.15729920705028513},   {2, 0.0046777349810472636},
      {4, 1.5417257900279984e-08}, {6, 2.1519736712498728e-17},
      {9, 4.1370317465137291e-37},
  };
  // One flag serves the whole loop and is checked after it, so that check sees the code of the
  // last call, at x = -9.
  std::int32_t ifail = -1;
  // At x = 9 the magnification 2x^2 is 162, which turns a rounding error of 1.1e-16 into about
  // 1.8e-14, inside the 5e-14 allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // R's argument x sqrt 2 carries a rounding error that erfc magnifies by 2x^2.
    expect_rel(s15adf(c.x, ifail), c.expected, 5e-14);
    // Uses erfc(-x) = 2 - erfc(x). The result lies between 1 and 2, where doubles are 2.2e-16
    // apart, so the bound leaves less than two spacings.
    EXPECT_NEAR(s15adf(-c.x, ifail), 2.0 - c.expected, 4e-16);
  }
  EXPECT_EQ(ifail, 0);
  // The true value at 9.5 is near 4e-41, well within the range of a double, so the exact 0 is the
  // routine's cutoff and not an underflow.
  EXPECT_EQ(s15adf(9.5, ifail), 0.0);
  // erfc(6.25) is about 1e-18, too small to alter 2, so exactly 2 is also the correctly rounded
  // value.
  EXPECT_EQ(s15adf(-6.25, ifail), 2.0);
  EXPECT_EQ(s15abf(0.0, ifail), 0.5);
  // The normal lower tail at x is erfc(-x / sqrt 2) / 2, so this x corresponds to an erfc argument
  // of 9.5. The extra 1e-9 keeps rounding in the product from landing just short of the cutoff.
  EXPECT_EQ(s15abf(-9.5 * std::sqrt(2.0) - 1e-9, ifail), 0.0);
}

TEST(NormalDistribution, MatchesRPnorm) {
  struct Case {
    double x, lower;
  } const cases[] = {
      {-8, 6.2209605742717849e-16}, {-3, 0.0013498980316300946},
      {-1, 0.15865525393145705},    {0.3, 0.61791142218895267},
      {2, 0.97724986805182079},     {5, 0.99999971334842808},
  };
  std::int32_t ifail = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // The bound is relative so that the far lower tail is tested: at -8 the value is 6.2e-16, and
    // a result formed as 1 minus the upper tail would keep hardly a digit.
    expect_rel(s15abf(c.x, ifail), c.lower, 2e-14);
  }
}

TEST(CarlsonRc, ClosedFormsAndFailures) {
  std::int32_t ifail = -1;
  EXPECT_NEAR(s21baf(0.0, 1.0, ifail), pi / 2, 4e-16);
  EXPECT_EQ(ifail, 0);
  // R_C(x, y) = arccos(sqrt(x/y)) / sqrt(y - x) for x < y,
  // arccosh(sqrt(x/y)) / sqrt(x - y) for x > y, and ln(1+x) = x R_C((1+x/2)^2, 1+x).
  expect_rel(s21baf(1.0, 4.0, ifail), std::acos(0.5) / std::sqrt(3.0), 2e-15);
  expect_rel(s21baf(9.0, 1.0, ifail), std::acosh(3.0) / std::sqrt(8.0), 2e-15);
  // The logarithm identity with x = 0.25: (1 + 0.125)^2 = 1.265625 and 1 + x = 1.25.
  expect_rel(0.25 * s21baf(1.125 * 1.125, 1.25, ifail), std::log(1.25), 2e-15);
  // Principal value for y < 0: sqrt(x/(x-y)) R_C(x-y, -y).
  expect_rel(s21baf(2.0, -1.0, ifail), std::sqrt(2.0 / 3.0) * std::acosh(std::sqrt(3.0)) / std::sqrt(2.0),
             2e-15);
  // Homogeneity at the ends of the range: R_C(s x, s y) = R_C(x, y) / sqrt(s).
  expect_rel(s21baf(1e-310, 4e-310, ifail), std::acos(0.5) / std::sqrt(3e-310), 1e-14);
  // Here s = 1e307, which keeps y = 4e307 below the largest double, about 1.8e308. The pair at
  // 1e-310 is subnormal and carries fewer significant bits, which is why its bound is the wider
  // 1e-14.
  expect_rel(s21baf(1e307, 4e307, ifail), std::acos(0.5) / std::sqrt(3e307), 2e-15);
  // Zero stands in for the result on failure: a negative x gives code 1 and y = 0, where R_C is
  // infinite, gives code 2.
  EXPECT_EQ(s21baf(-1.0, 1.0, ifail), 0.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(s21baf(3.0, 0.0, ifail), 0.0);
  EXPECT_EQ(ifail, 2);
}

TEST(Digamma, BothRoutinesMatchR) {
  struct Case {
    // The row at 1.47 lies close to the zero near 1.4616. Its value is only 0.0081, so the
    // relative bound there means about 4e-16 in absolute terms.
    double x, expected;
  } const cases[] = {
      {0.001, -1000.5755719318104}, {0.25, -4.2274535333762655},
      {1, -0.57721566490153231},    {1.47, 0.0080664890113646415},
      {2.5, 0.70315664064524341},   {9.99, 2.2507003728312012},
      {10.5, 2.3030010342976861},   {100, 4.6001618527380881},
      {-0.5, 0.036489973978577089}, {-2.5, 1.1031566406452442},
      {-10.3, 4.6624034935820777},  {-1.2, 4.8683247666271967},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    expect_rel(g5cpsi(c.x), c.expected, 5e-14);
    expect_rel(psi(c.x), c.expected, 5e-14);
  }
  EXPECT_DOUBLE_EQ(g5cpsi(1.0), -0.5772156649015329);
  EXPECT_DOUBLE_EQ(psi(1.0), g5cpsi(1.0));
  // The function takes no failure flag, so a returned 0 is its answer at the poles, which are 0
  // and the negative integers.
  EXPECT_EQ(g5cpsi(-2.0), 0.0);
  EXPECT_EQ(g5cpsi(0.0), 0.0);
  // From 2^53 upwards in magnitude doubles have no fractional part, so such a negative argument is
  // always an integer and thus a pole.
  EXPECT_EQ(g5cpsi(-0x1p53), 0.0);
  EXPECT_EQ(g5cpsi(1e-310), 0.0);  // 1/x would overflow
  // Near the zero x0 the expansion keeps relative accuracy: psi'(x0) = 0.9676722454...
  const double h = 1e-9;
  // The expected value is the linear term psi'(x0) h, about 9.7e-10; the next term is smaller by a
  // factor of order h. Rounding x0 + h moves the argument by up to 1.1e-16, about 1e-7 of h, so
  // the bound cannot be much tighter than 1e-6.
  expect_rel(g5cpsi(1.4616321449683623 + h), 0.96767224544762117 * h, 1e-6);
}

TEST(BesselI, MatchesRUnscaledAndScaled) {
  // nu, x, I, exp(-x) I.
  struct Case {
    // The table lists nu before x, but g5vbei takes x first.
    double nu, x, i, iscaled;
  } const cases[] = {
      {0, 0.5, 1.0634833707413236, 0.64503527044914999},
      {0.3, 1, 1.088794949016803, 0.40054527739459045},
      {0.5, 2.5, 3.0530935381967188, 0.25061317888151197},
      {1, 10, 2670.9883037012551, 0.12126268138445555},
      {2.7, 3, 1.2715236097070635, 0.063305432887838728},
      {0.75, 5e-05, 0.00038468915921503543, 0.00038466992523792813},
      {5.5, 50, 2.161071295935335e+20, 0.041681659334744638},
      {0.2, 80, 2.4745557674692169e+33, 0.044662054112176927},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nu=" << c.nu << " x=" << c.x);
    expect_rel(g5vbei(c.x, c.nu, 1), c.i, 1e-13);
    expect_rel(g5vbei(c.x, c.nu, 2), c.iscaled, 1e-13);
  }
  // Half-integer orders in closed form: I(1/2) = sqrt(2/(pi x)) sinh x,
  // I(-1/2) = sqrt(2/(pi x)) cosh x (the negative-order reflection).
  expect_rel(g5vbei(1.7, -0.5, 1), std::sqrt(2 / (pi * 1.7)) * std::cosh(1.7), 1e-9);
  EXPECT_EQ(g5vbei(1e-13, 0.0, 1), 1.0);
  // The true value is about 1.25e-27, easily representable, so the exact 0 shows that tiny
  // arguments take a limiting value.
  EXPECT_EQ(g5vbei(1e-13, 2.0, 1), 0.0);
}

TEST(BesselI, NegativeNonIntegerOrdersUnscaledAndScaled) {
  // x, nu, R 4.2 besselI(x, nu) (0: beyond the unscaled range) and
  // besselI(x, nu, expon.scaled = TRUE). The reflection adds 2/pi sin(pi nu)
  // K(|nu|, x); scaled, that K term carries exp(-x) like I, not exp(x). The
  // sine is taken with pi = 3.141592654, which moves the K term by up to
  // 4e-9 of itself at |nu| = 10.25.
  struct Case {
    // In this table x comes before nu, the reverse of the previous test's rows.
    double x, nu, i, iscaled;
  } const cases[] = {
      {0.1, -0.3, 1.8991760214886726, 1.7184455276796169},
      {0.1, -1.5, -25.104853027273993, -22.715810393370845},
      {0.1, -2.7, 1293.5729760081997, 1170.4732316523518},
      {0.1, -10.25, 3.1148283909648251e+18, 2.8184132789057147e+18},
      {1, -0.3, 1.3128748576757481, 0.482979668969791},
      {1, -1.5, -0.29352532634747996, -0.10798193302637615},
      {1, -2.7, 2.2923524588116093, 0.84330934151559678},
      {1, -10.25, 170542624.59204203, 62739125.430831507},
      {5, -0.3, 26.964010573921804, 0.1816820741298652},
      {5, -1.5, 21.181557144697873, 0.14272020939907434},
      {5, -2.7, 12.344302702711635, 0.083175257351538481},
      {5, -10.25, 6.2610053033240565, 0.042186321894790532},
      {20, -0.3, 43457799.760321513, 0.089573201399196181},
      {20, -1.5, 41115758.958807483, 0.084745895517256642},
      {20, -2.7, 36138099.542876683, 0.07448617478084546},
      {20, -10.25, 3126360.3365637981, 0.0064439089327567017},
      {80, -0.3, 2.4737776925796153e+33, 0.04464801101673347},
      {80, -1.5, 2.4403983848277931e+33, 0.044045564117521523},
      {80, -2.7, 2.3642616292136209e+33, 0.042671408827158662},
      {80, -10.25, 1.2794618621889818e+33, 0.023092385176670633},
      {300, -0.3, 0, 0.023039096510141719},
      {300, -1.5, 0, 0.022956166820428735},
      {300, -2.7, 0, 0.022763824502996098},
      {300, -10.25, 0, 0.019335890985863403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nu=" << c.nu << " x=" << c.x);
    // A recorded 0 marks a row without an unscaled reference, so for x = 300 only the scaled value
    // is compared.
    if (c.i != 0.0) expect_rel(g5vbei(c.x, c.nu, 1), c.i, 1e-8);
    // The rounded pi is off by 4.1e-10, so at |nu| = 10.25 the sine's argument moves by 4.2e-9.
    // The tangent there is 1, so the sine changes by the same relative amount, and 1e-8 leaves
    // room for it.
    expect_rel(g5vbei(c.x, c.nu, 2), c.iscaled, 1e-8);
  }
}

TEST(BesselI, SeriesOfOrdersAndRangeErrors) {
  Array1<double> b;
  std::int32_t ncalc = 0;
  // The arguments are x, the fractional order, the number of orders and the scaling. Starting at
  // 0.7, the four orders are 0.7, 1.7, 2.7 and 3.7, so b(3) holds order 2.7. On success ncalc
  // equals the number of orders asked for.
  ribesl(3.0, 0.7, 4, 1, b, ncalc);
  EXPECT_EQ(ncalc, 4);
  expect_rel(b(3), 1.2715236097070635, 1e-13);  // I(2.7, 3)
  // Unscaled, x = 89 is outside the accepted range: ncalc becomes -1 and b(1) is 0.
  ribesl(89.0, 0.5, 2, 1, b, ncalc);
  EXPECT_EQ(ncalc, -1);
  EXPECT_EQ(b(1), 0.0);
  // The fractional order must stay below 1; order 1.0 is instead reached as the second element of
  // a series that starts at 0.
  ribesl(1.0, 1.0, 2, 1, b, ncalc);
  EXPECT_EQ(ncalc, -1);
  // Asking for no orders at all is rejected in the same way.
  ribesl(1.0, 0.5, 0, 1, b, ncalc);
  EXPECT_EQ(ncalc, -1);
}

TEST(BesselK, MatchesRUnscaledAndScaled) {
  struct Case {
    double nu, x, k, kscaled;
  } const cases[] = {
      {0, 0.5, 0.92441907122766587, 1.5241093857739096},
      {0.3, 1, 0.43507602420880198, 1.182659250604994},
      {0.5, 2.5, 0.065065943154009986, 0.79266545952120215},
      {1, 10, 1.8648773453825585e-05, 0.41076657059578875},
      {2.7, 3, 0.096922153727990207, 1.9467334973784185},
      {0.75, 0.001, 183.23463852175823, 183.417964808146},
      {5.5, 50, 4.5998019648897312e-23, 0.23848618677769468},
      {0.2, 600, 1.3558736884367108e-262, 0.051157389519684661},
      {0.9, 1.9, 0.15333494077064846, 1.0251812283056994},
      {0.6, 2.1, 0.10823824625267349, 0.88389190993767053},
  };
  // One work array is reused for all rows and both scalings, so results must not depend on what an
  // earlier call left in it.
  Array1<double> work;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nu=" << c.nu << " x=" << c.x);
    // Receives K of the order one below nu. It is not checked here; the next test covers it.
    double kprev = 0;
    expect_rel(g5vbek(c.x, c.nu, kprev, work, 1), c.k, 1e-13);
    expect_rel(g5vbek(c.x, c.nu, kprev, work, 2), c.kscaled, 1e-13);
  }
}

TEST(BesselK, PreviousOrderAndLimits) {
  Array1<double> work;
  double kprev = -1;
  // K(1/2, x) = sqrt(pi/(2x)) e^-x, and K(-1/2) = K(1/2).
  const double x = 1.3;
  const double khalf = std::sqrt(pi / (2 * x)) * std::exp(-x);
  expect_rel(g5vbek(x, 0.5, kprev, work, 1), khalf, 1e-14);
  // The order below 1/2 is -1/2, and K is even in its order, so both results are the same number.
  expect_rel(kprev, khalf, 1e-14);
  // K(3/2) = K(1/2) (1 + 1/x); its previous order is K(1/2).
  expect_rel(g5vbek(x, 1.5, kprev, work, 1), khalf * (1 + 1 / x), 1e-14);
  expect_rel(kprev, khalf, 1e-14);
  // Order 0: the previous order is K(-1) = K(1) (R: besselK(10, 1)).
  g5vbek(10.0, 0.0, kprev, work, 1);
  expect_rel(kprev, 1.8648773453825585e-05, 1e-13);
  // The true value is near 1.7e-306, still a normal double, so this 0 comes from an argument limit
  // between 600, which the previous test computes, and 701. The previous order is set to 0 as
  // well.
  EXPECT_EQ(g5vbek(701.0, 1.5, kprev, work, 1), 0.0);
  EXPECT_EQ(kprev, 0.0);
  // K is infinite at x = 0; 1e300 stands in for it, while the previous order is reported as 0.
  EXPECT_EQ(g5vbek(0.0, 1.5, kprev, work, 1), 1e300);
  EXPECT_EQ(kprev, 0.0);
}

}  // namespace
}  // namespace tarvex
