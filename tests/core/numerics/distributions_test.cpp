// Distribution functions and critical values against R 4.2 (pnorm, pchisq,
// pf, pbeta, dbeta, qt; recorded as literals), closed forms and the
// documented edge cases.
#include "numerics/distributions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tarvex {
namespace {

TEST(Alnorm, MatchesRWithinItsSinglePrecisionCoefficients) {
  struct Case {
    double x, lower, upper;
  } const cases[] = {
      {-3, 0.0013498980316300946, 0.9986501019683699},
      {-1, 0.15865525393145705, 0.84134474606854293},
      {0.3, 0.61791142218895267, 0.38208857781104733},
      {2, 0.97724986805182079, 0.022750131948179212},
      {5, 0.99999971334842808, 2.8665157187919391e-07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_NEAR(alnorm(c.x, false), c.lower, 1e-7 * std::min(c.lower, c.upper));
    EXPECT_NEAR(alnorm(c.x, true), c.upper, 1e-7 * std::min(c.lower, c.upper));
  }
}

TEST(Alnorm, CentralBranchUsesTheSinglePrecisionCoefficients) {
  // 0.5 - z (P - Q y / (y + A1 + B1 / (y + A2 + B2 / (y + A3)))), y = z^2/2,
  // with every AS 66 coefficient rounded to single precision (Q =
  // 0.39990344643592834), evaluated on its own in double arithmetic.
  struct Case {
    double z, far;
  } const cases[] = {
      {0.3, 0.3820885744768038},
      {0.75, 0.22662734464359013},
      {1.0, 0.1586552441988655},
      {1.25, 0.10564976220706646},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.z);
    EXPECT_NEAR(alnorm(c.z, true), c.far, 1e-15);
    EXPECT_NEAR(alnorm(-c.z, false), c.far, 1e-15);
  }
}

TEST(Alnorm, TailsAndCutoffs) {
  EXPECT_EQ(alnorm(0.0, true), 0.5);
  EXPECT_EQ(alnorm(0.0, false), 0.5);
  EXPECT_GT(alnorm(8.0, true), 6.1e-16);
  EXPECT_LT(alnorm(8.0, true), 6.3e-16);
  // Beyond 7 the near tail is 1; beyond 14.66 the far tail is 0.
  EXPECT_EQ(alnorm(7.5, false), 1.0);
  EXPECT_GT(alnorm(14.0, true), 0.0);
  EXPECT_EQ(alnorm(15.0, true), 0.0);
  EXPECT_EQ(alnorm(15.0, false), 1.0);
  EXPECT_EQ(alnorm(-15.0, false), 0.0);
  EXPECT_EQ(alnorm(-15.0, true), 1.0);
}

TEST(ChiSquare, MatchesR) {
  struct Case {
    double x, df, lower, upper;
  } const cases[] = {
      {0.5, 1, 0.52049987781304652, 0.47950012218695348},
      {3, 2, 0.77686983985157021, 0.22313016014842982},
      {10, 5, 0.92476475385348778, 0.075235246146512197},
      {40, 25, 0.97083560437684768, 0.029164395623152303},
      {0.01, 3, 0.00026516505865560971, 0.99973483494134441},
      {250, 200, 0.99062086833117391, 0.0093791316688260976},
      {2, 0.3, 0.96223631138913235, 0.037763688610867686},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.df);
    std::int32_t ifail = -1;
    EXPECT_NEAR(g01ecf('L', c.x, c.df, ifail), c.lower, 1e-13 * std::min(c.lower, c.upper));
    EXPECT_EQ(ifail, 0);
    EXPECT_NEAR(g01ecf('u', c.x, c.df, ifail), c.upper, 1e-13 * std::min(c.lower, c.upper));
  }
}

TEST(ChiSquare, Errors) {
  std::int32_t ifail = 0;
  EXPECT_EQ(g01ecf('X', 1.0, 2.0, ifail), 0.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(g01ecf('L', -1.0, 2.0, ifail), 0.0);
  EXPECT_EQ(ifail, 2);
  EXPECT_EQ(g01ecf('L', 1.0, 0.0, ifail), 0.0);
  EXPECT_EQ(ifail, 3);
}

TEST(FDistribution, MatchesRThroughEachRoute) {
  // f, df1, df2, lower, upper; the last case has both df above 100000 and
  // uses the normal limit, the others the beta ratio.
  struct Case {
    double f, df1, df2, lower, upper, tol;
  } const cases[] = {
      {1, 3, 7, 0.55292038653151621, 0.44707961346848379, 1e-12},
      {2.5, 4, 20, 0.92485337036472526, 0.075146629635274756, 1e-12},
      {0.3, 10, 12, 0.032793497599999992, 0.96720650240000006, 1e-12},
      {4.2, 1, 30, 0.95074388823073086, 0.049256111769269195, 1e-12},
      {7, 2, 200, 0.99884754963052325, 0.0011524503694767296, 1e-12},
      {0.9, 50, 60, 0.35257913219029119, 0.64742086780970887, 1e-12},
      {1.2, 120, 3000, 0.92845002324349091, 0.071549976756509037, 1e-12},
      {3.1, 1, 1e6, 0.9217074002289658, 0.078292599771034241, 1e-12},
      {0.8, 2e5, 20, 0.20144784164570692, 0.79855215835429305, 1e-12},
      {1.001, 3e5, 4e5, 0.61515986069814854, 0.3848401393018514, 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f << " " << c.df1 << " " << c.df2);
    std::int32_t ifail = -1;
    EXPECT_NEAR(g01edf('L', c.f, c.df1, c.df2, ifail), c.lower, c.tol);
    EXPECT_EQ(ifail, 0);
    EXPECT_NEAR(g01edf('U', c.f, c.df1, c.df2, ifail), c.upper, c.tol);
    EXPECT_DOUBLE_EQ(fish(c.f, c.df1, c.df2), g01edf('L', c.f, c.df1, c.df2, ifail));
  }
}

TEST(FDistribution, BothTailsMatchRToNineDigitsUpToTenMillionDf) {
  // R 4.2: f = signif(qf(p, df1, df2, lower.tail = FALSE), 6) for p = 1e-100,
  // 1e-8, 0.01, 0.3, 0.7, then pf(f, df1, df2) and pf(..., lower.tail = FALSE);
  // every pair also agrees with a 60-digit incomplete beta (mpmath) to 1e-12.
  // The last two rows are the cases first seen wrong (0.0097238, 0.69218).
  struct Case {
    double f, df1, df2, lower, upper;
  } const cases[] = {
      {3.2458e+40, 1, 5, 1.0, 9.99998784125052e-101},
      {5139.96, 1, 5, 0.999999990000008, 9.999991929849727e-09},
      {16.2582, 1, 5, 0.9900000281257466, 0.009999971874253331},
      {1.3358, 1, 5, 0.7000002984896604, 0.2999997015103396},
      {0.166651, 1, 5, 0.30000025408958547, 0.6999997459104146},
      {574.852, 1, 1000, 1.0, 1.0001138385870211e-100},
      {33.4034, 1, 1000, 0.9999999899999685, 1.0000031409184772e-08},
      {6.66029, 1, 1000, 0.9899999731816032, 0.010000026818396882},
      {1.07531, 1, 1000, 0.7000002055863318, 0.2999997944136682},
      {0.148557, 1, 1000, 0.2999998569456167, 0.7000001430543833},
      {454.988, 1, 99000, 1.0, 9.998533359505393e-101},
      {32.8469, 1, 99000, 0.9999999900001693, 9.999830770653171e-09},
      {6.63515, 1, 99000, 0.9899999862459092, 0.010000013754090764},
      {1.07421, 1, 99000, 0.7000010294300271, 0.29999897056997293},
      {0.148473, 1, 99000, 0.3000002662461455, 0.6999997337538545},
      {454.977, 1, 100001, 1.0, 1.0001164682775516e-100},
      {32.8468, 1, 100001, 0.999999989999944, 1.000005601031067e-08},
      {6.63515, 1, 100001, 0.9900000006219198, 0.009999999378080203},
      {1.07421, 1, 100001, 0.7000010547701057, 0.2999989452298943},
      {0.148473, 1, 100001, 0.3000002745327653, 0.6999997254672348},
      {453.943, 1, 1e+06, 1.0, 1.053131767654943e-100},
      {32.8413, 1, 1e+06, 0.999999989997381, 1.0002618942680724e-08},
      {6.6349, 1, 1e+06, 0.9899998768962774, 0.010000123103722603},
      {1.07419, 1, 1e+06, 0.6999988110933928, 0.30000118890660715},
      {0.148472, 1, 1e+06, 0.3000000508605969, 0.6999999491394031},
      {453.943, 1, 1e+07, 1.0, 1.005228955456485e-100},
      {32.8413, 1, 1e+07, 0.9999999899999541, 1.0000045941016177e-08},
      {6.6349, 1, 1e+07, 0.9900000048621851, 0.009999995137814986},
      {1.07419, 1, 1e+07, 0.6999990366492717, 0.3000009633507284},
      {0.148472, 1, 1e+07, 0.30000012462127795, 0.699999875378722},
      {2.21544e+40, 3, 5, 1.0, 1.0000045905220776e-100},
      {3509.34, 3, 5, 0.9999999900000185, 9.999981555758322e-09},
      {12.06, 3, 5, 0.9900000827307744, 0.009999917269225616},
      {1.60453, 3, 5, 0.6999998296996298, 0.3000001703003702},
      {0.497362, 3, 5, 0.29999973110843453, 0.7000002688915654},
      {197.864, 3, 1000, 1.0, 9.999514662057388e-101},
      {13.6418, 3, 1000, 0.9999999900005168, 9.999483284832447e-09},
      {3.80125, 3, 1000, 0.9900000579964744, 0.009999942003525584},
      {1.22325, 3, 1000, 0.6999990598390842, 0.30000094016091583},
      {0.474651, 3, 1000, 0.299999763293531, 0.700000236706469},
      {155.77, 3, 99000, 1.0, 1.0007326008376337e-100},
      {13.3793, 3, 99000, 0.9999999899998497, 1.0000150207812221e-08},
      {3.78182, 3, 99000, 0.9900000023915287, 0.009999997608471305},
      {1.22164, 3, 99000, 0.6999999866987291, 0.3000000133012709},
      {0.474552, 3, 99000, 0.300000166043748, 0.699999833956252},
      {155.767, 3, 100001, 1.0, 9.997396457155933e-101},
      {13.3793, 3, 100001, 0.9999999900002372, 9.999762765817435e-09},
      {3.78182, 3, 100001, 0.990000029811851, 0.009999970188149094},
      {1.22164, 3, 100001, 0.7000000470400836, 0.29999995295991644},
      {0.474552, 3, 100001, 0.30000017316654487, 0.6999998268334551},
      {155.405, 3, 1e+06, 1.0, 1.055241222363838e-100},
      {13.3767, 3, 1e+06, 0.9999999899966601, 1.0003339996808176e-08},
      {3.78162, 3, 1e+06, 0.9899996976881619, 0.010000302311838119},
      {1.22162, 3, 1e+06, 0.6999980853417298, 0.30000191465827014},
      {0.474551, 3, 1e+06, 0.300000106380093, 0.699999893619907},
      {155.405, 3, 1e+07, 1.0, 1.0051029537743219e-100},
      {13.3767, 3, 1e+07, 0.9999999900001098, 9.999890331000934e-09},
      {3.78162, 3, 1e+07, 0.9899999417745795, 0.01000005822542048},
      {1.22162, 3, 1e+07, 0.6999986224577431, 0.30000137754225686},
      {0.474551, 3, 1e+07, 0.3000001697811728, 0.6999998302188273},
      {1.7664799999999998e+40, 10, 5, 1.0, 9.999966878439505e-101},
      {2798.61, 10, 5, 0.9999999900000276, 9.999972352047972e-09},
      {10.051, 10, 5, 0.9899999614640149, 0.010000038535985132},
      {1.65947, 10, 5, 0.700000723487266, 0.29999927651273395},
      {0.708526, 10, 5, 0.2999998853691545, 0.7000001146308454},
      {64.2856, 10, 1000, 1.0, 1.0001077961413415e-100},
      {5.9117, 10, 1000, 0.999999989999975, 1.0000024947034022e-08},
      {2.33863, 10, 1000, 0.9899999216846163, 0.010000078315383808},
      {1.1803, 10, 1000, 0.7000005664027216, 0.29999943359727843},
      {0.726457, 10, 1000, 0.29999989297993745, 0.7000001070200625},
      {49.9574, 10, 99000, 1.0, 1.0001605310464516e-100},
      {5.76784, 10, 99000, 0.9999999899998809, 1.0000119074178694e-08},
      {2.3211, 10, 99000, 0.9899998827433181, 0.01000011725668187},
      {1.17809, 10, 99000, 0.6999966999421225, 0.3000033000578775},
      {0.726719, 10, 99000, 0.29999987793886773, 0.7000001220611323},
      {49.9562, 10, 100001, 1.0, 9.999678746728458e-101},
      {5.76783, 10, 100001, 0.999999990000075, 9.99992500566487e-09},
      {2.3211, 10, 100001, 0.9899999442523391, 0.010000055747660875},
      {1.17809, 10, 100001, 0.6999968561303551, 0.3000031438696449},
      {0.726719, 10, 100001, 0.2999998521104552, 0.7000001478895448},
      {49.8338, 10, 1e+06, 1.0, 1.0620386222427583e-100},
      {5.7664, 10, 1e+06, 0.9999999899939617, 1.000603835185207e-08},
      {2.32093, 10, 1e+06, 0.9899995599475258, 0.01000044005247432},
      {1.17807, 10, 1e+06, 0.6999968854688341, 0.3000031145311659},
      {0.726722, 10, 1e+06, 0.3000004314671031, 0.6999995685328969},
      {49.8338, 10, 1e+07, 1.0, 1.0061282867955232e-100},
      {5.7664, 10, 1e+07, 0.999999989999546, 1.0000454074973011e-08},
      {2.32093, 10, 1e+07, 0.9900001075198108, 0.00999989248018922},
      {1.17807, 10, 1e+07, 0.6999982758363507, 0.30000172416364934},
      {0.726722, 10, 1e+07, 0.3000002015319748, 0.6999997984680252},
      {1.56942e+40, 100, 5, 1.0, 9.999970912145385e-101},
      {2486.61, 100, 5, 0.999999989999999, 1.0000000984174032e-08},
      {9.12991, 100, 5, 0.990000007229626, 0.009999992770373957},
      {1.66664, 100, 5, 0.7000009954917539, 0.2999990045082462},
      {0.811963, 100, 5, 0.2999997865799305, 0.7000002134200696},
      {10.5441, 100, 1000, 1.0, 1.0008938521142856e-100},
      {2.11035, 100, 1000, 0.9999999900000904, 9.999909558999151e-09},
      {1.38347, 100, 1000, 0.9899996090045189, 0.010000390995481107},
      {1.07374, 100, 1000, 0.7000065457428455, 0.29999345425715446},
      {0.918667, 100, 1000, 0.29999879313197225, 0.7000012068680277},
      {7.55373, 100, 99000, 1.0, 9.998105012908729e-101},
      {2.00736, 100, 99000, 0.9999999900002198, 9.999780241078848e-09},
      {1.35833, 100, 99000, 0.9900005359560968, 0.00999946404390312},
      {1.06911, 100, 99000, 0.7000101420610921, 0.29998985793890787},
      {0.921262, 100, 99000, 0.299999651459795, 0.700000348540205},
      {7.55348, 100, 100001, 1.0, 9.998005028616977e-101},
      {2.00735, 100, 100001, 0.9999999900003268, 9.999673192470542e-09},
      {1.35832, 100, 100001, 0.9899993966965327, 0.010000603303467302},
      {1.06911, 100, 100001, 0.7000112723844008, 0.2999887276155992},
      {0.921262, 100, 100001, 0.29999894242314035, 0.7000010575768596},
      {7.52878, 100, 1e+06, 1.0, 1.1129545989884666e-100},
      {2.00632, 100, 1e+06, 0.999999989973416, 1.0026584043346897e-08},
      {1.35807, 100, 1e+06, 0.9899964729222309, 0.010003527077769098},
      {1.06906, 100, 1e+06, 0.6999944370599279, 0.3000055629400721},
      {0.921289, 100, 1e+06, 0.30000586867963097, 0.699994131320369},
      {7.52878, 100, 1e+07, 1.0, 1.0105922342798473e-100},
      {2.00632, 100, 1e+07, 0.9999999899975582, 1.0002441840178147e-08},
      {1.35807, 100, 1e+07, 0.9900000309646542, 0.009999969035345854},
      {1.06906, 100, 1e+07, 0.7000045068441922, 0.29999549315580776},
      {0.921289, 100, 1e+07, 0.29999955109101867, 0.7000004489089813},
      {6.63, 1, 99000, 0.9899710352430946, 0.010028964756905373},
      {1.22164, 3, 99000, 0.6999999866987291, 0.3000000133012709},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.f << " " << c.df1 << " " << c.df2);
    std::int32_t ifail = -1;
    EXPECT_NEAR(g01edf('U', c.f, c.df1, c.df2, ifail), c.upper, 1e-9 * c.upper);
    EXPECT_EQ(ifail, 0);
    EXPECT_NEAR(g01edf('L', c.f, c.df1, c.df2, ifail), c.lower, 1e-9 * c.lower);
  }
}

TEST(FDistribution, EdgeCases) {
  std::int32_t ifail = -1;
  // Through the beta ratio (to full precision) and the normal limit.
  for (double df : {1.0, 7.0, 50.0, 1e5}) {
    EXPECT_NEAR(g01edf('U', 1.0, df, df, ifail), 0.5, 1e-14) << df;
  }
  EXPECT_NEAR(g01edf('U', 1.0, 2e5, 2e5, ifail), 0.5, 5e-6);
  // Far ends: 1 - x is formed on its own, so a huge f keeps its upper tail,
  // also where df1 f overflows. R 4.2 pf(f, df1, df2, lower.tail = FALSE);
  // at 1.7e308 the tail is 0.75 / sqrt(f) times 1 - 1.5/f + ..., as at 1e200.
  EXPECT_NEAR(g01edf('U', 1e30, 2.0, 3.0, ifail), 1.8371173070873708e-45, 1e-12 * 1.84e-45);
  EXPECT_NEAR(g01edf('U', 1e200, 4.0, 1.0, ifail), 7.4999999999998301e-101, 1e-12 * 7.5e-101);
  EXPECT_NEAR(g01edf('U', 1.7e308, 4.0, 1.0, ifail), 0.75 / std::sqrt(1.7e308),
              1e-12 * 5.8e-155);
  EXPECT_EQ(g01edf('L', 1.7e308, 4.0, 1.0, ifail), 1.0);
  // A NaN f gives a NaN, and promptly.
  EXPECT_TRUE(std::isnan(g01edf('U', std::nan(""), 3.0, 7.0, ifail)));
  EXPECT_EQ(g01edf('L', 0.0, 3.0, 7.0, ifail), 0.0);
  EXPECT_EQ(g01edf('L', 0.0, 2e5, 7.0, ifail), 0.0);  // no division by f
  EXPECT_EQ(g01edf('U', 0.0, 2e5, 7.0, ifail), 1.0);
  EXPECT_EQ(g01edf('L', 1.0, 0.0, 7.0, ifail), 0.0);
  EXPECT_EQ(ifail, 3);
  EXPECT_EQ(g01edf('L', -1.0, 2.0, 7.0, ifail), 0.0);
  EXPECT_EQ(ifail, 2);
  EXPECT_EQ(g01edf('Q', 1.0, 2.0, 7.0, ifail), 0.0);
  EXPECT_EQ(ifail, 1);
  EXPECT_EQ(fish(0.0, 1.0, 10.0), 1.0);
  EXPECT_EQ(fish(2.0, -1.0, 10.0), 1.0);
  EXPECT_EQ(fish(2.0, 1.0, 0.0), 1.0);
}

TEST(IncompleteBeta, MatchesRAndTheDensity) {
  // x, a, b, pbeta lower, upper, dbeta.
  struct Case {
    double x, a, b, p, q, pdf;
  } const cases[] = {
      {0.3, 2, 3, 0.34829999999999989, 0.65170000000000017, 1.764},
      {0.7, 0.5, 0.5, 0.6309898804344547, 0.3690101195655453, 0.69460911804285641},
      {0.45, 30, 40, 0.6447480085585674, 0.3552519914414326, 6.2300407650929097},
      {0.9, 12, 15, 0.99999999737743006, 2.6225700032879217e-09, 3.6368263126300489e-07},
      {0.02, 0.8, 7, 0.2088581160650986, 0.79114188393490137, 7.8036938360380796},
      {0.5, 200, 180, 0.15212954940791309, 0.84787045059208688, 9.1677136954413694},
      {0.999, 3, 0.2, 0.6685414839010847, 0.3314585160989153, 66.181240502070978},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.a << " " << c.b);
    double p = -1, q = -1, pdf = -1;
    std::int32_t ifail = -1;
    g01eef(c.x, c.a, c.b, 0.0, p, q, pdf, ifail);
    EXPECT_EQ(ifail, 0);
    EXPECT_NEAR(p, c.p, 1e-13 * std::min(c.p, c.q) + 1e-15);
    EXPECT_NEAR(q, c.q, 1e-13 * std::min(c.p, c.q) + 1e-15);
    EXPECT_NEAR(pdf, c.pdf, 1e-12 * c.pdf);
  }
}

TEST(IncompleteBeta, EndsAndErrors) {
  double p = -1, q = -1, pdf = -1;
  std::int32_t ifail = -1;
  g01eef(0.0, 2.0, 3.0, 0.0, p, q, pdf, ifail);
  EXPECT_EQ(ifail, 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  EXPECT_EQ(pdf, 0.0);
  g01eef(1.0, 2.0, 3.0, 0.0, p, q, pdf, ifail);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(q, 0.0);
  g01eef(1.5, 2.0, 3.0, 0.0, p, q, pdf, ifail);
  EXPECT_EQ(ifail, 1);
  g01eef(0.5, 0.0, 3.0, 0.0, p, q, pdf, ifail);
  EXPECT_EQ(ifail, 2);
  g01eef(0.5, 2.0, 2e6, 0.0, p, q, pdf, ifail);
  EXPECT_EQ(ifail, 2);
  // A prefactor below the smallest normal number: p, q = 0, 1 and error 4.
  g01eef(1e-5, 100.0, 2.0, 0.0, p, q, pdf, ifail);
  EXPECT_EQ(ifail, 4);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  EXPECT_EQ(pdf, 0.0);
}

TEST(BetaHelpers, ClosedForms) {
  for (double x : {-0.5, 1e-12, 0.3, 0.999, 4.0}) {
    EXPECT_NEAR(g01bju(x), std::log1p(x), 4e-16 * std::fabs(std::log1p(x))) << x;
  }
  // g01bjv(x) = ln Gamma(x+1) - x ln x + x on both sides of its switch at 10
  // (the series beyond serves the large arguments of g01bjw; cut after seven
  // terms it would be off by 3e-8 at 2.5).
  for (double x : {0.5, 2.0, 2.5, 5.0, 9.9, 10.5, 12.0, 40.0}) {
    EXPECT_NEAR(g01bjv(x), std::lgamma(x + 1) - x * std::log(x) + x, 2e-14) << x;
  }
  // g01bjw is the log beta density: compare with R's dbeta(0.45, 30, 40).
  double out = 0;
  const double v = g01bjw(0.45, 30, 40, out);
  EXPECT_EQ(v, out);
  EXPECT_NEAR(v, std::log(6.2300407650929097), 1e-13);
}

TEST(Bonferroni, MatchesStudentTQuantiles) {
  // sqrt of the F(1, df) quantile is the t quantile: R qt(1 - alpha/(2 pairs), df).
  struct Case {
    const char* name;
    std::int32_t level;
    std::int64_t c;
    double df, expected;
  } const cases[] = {
      {"one pair at 5%", 1, 2, 10, 2.228138852},
      {"ten pairs at 1%", 2, 5, 30, 3.645958635},
      {"45 pairs at 5%", 1, 10, 20, 3.80437958},
      {"three pairs at 0.1%", 3, 3, 4, 11.43840125},
      {"a single mean counts as one pair", 1, 1, 10, 2.228138852},
      {"no means count as one pair", 1, 0, 10, 2.228138852},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(bfcv(c.level, c.c, c.df), c.expected, 0.005);
  }
}

TEST(Bonferroni, RightForEveryDfAndUpToTenThousandMeans) {
  // R 4.2 qt(alpha / (2 pairs), df, lower.tail = FALSE), pairs = c (c-1)/2,
  // with alpha the single-precision 0.05, 0.01, 0.001 of levels 1, 2, 3. The
  // search stops when its F bracket is narrower than 0.01 (or than 1e-12 of
  // its end): on the t scale within 0.003, and to 1e-9 relative for the far
  // quantiles of one or two df (bfcv(3, 50, 1) once gave 173.2267).
  struct Case {
    std::int32_t level;
    std::int64_t c;
    double df, t;
  } const cases[] = {
      {1, 2, 1, 12.706204546056638},
      {1, 2, 2, 4.302652695139736},
      {1, 2, 3, 3.1824462858751676},
      {1, 2, 5, 2.5705818233569415},
      {1, 2, 30, 2.042272449219189},
      {1, 2, 10000, 1.9602012335146273},
      {1, 3, 1, 38.18845872771313},
      {1, 3, 2, 7.648803879474603},
      {1, 3, 3, 4.856657246233955},
      {1, 3, 5, 3.5341106900573416},
      {1, 3, 30, 2.5357415990675913},
      {1, 3, 10000, 2.394382714214846},
      {1, 50, 1, 15597.184169218208},
      {1, 50, 2, 156.5199656437665},
      {1, 50, 3, 37.77293295702371},
      {1, 50, 5, 13.440332362122259},
      {1, 50, 30, 4.801236985393613},
      {1, 50, 10000, 4.1046393831545664},
      {1, 1000, 1, 6359831.431183212},
      {1, 1000, 2, 3160.695865017295},
      {1, 1000, 3, 280.3316356818903},
      {1, 1000, 5, 45.19796210292538},
      {1, 1000, 30, 6.955378683742458},
      {1, 1000, 10000, 5.330455848373185},
      {1, 10000, 1, 636556100.9049195},
      {1, 10000, 2, 31621.195164008728},
      {1, 10000, 3, 1301.5937714132133},
      {1, 10000, 5, 113.65277679147047},
      {1, 10000, 30, 8.721471161965589},
      {1, 10000, 10000, 6.115252575790239},
      {2, 2, 1, 63.65674258594473},
      {2, 2, 2, 9.924843313520464},
      {2, 2, 3, 5.840909356275556},
      {2, 2, 5, 4.032143006181635},
      {2, 2, 30, 2.749995662778095},
      {2, 2, 10000, 2.576321054401525},
      {2, 3, 1, 190.9841906467398},
      {2, 3, 2, 17.277176894100634},
      {2, 3, 3, 8.575172525761413},
      {2, 3, 5, 5.247416892984686},
      {2, 3, 30, 3.1888058927369918},
      {2, 3, 10000, 2.9359052099933827},
      {2, 50, 1, 77985.92385387568},
      {2, 50, 2, 349.99786105079164},
      {2, 50, 3, 64.62653587040518},
      {2, 50, 5, 18.647913932005352},
      {2, 50, 30, 5.37133854751507},
      {2, 50, 10000, 4.46318851595102},
      {2, 1000, 1, 31799158.340527255},
      {2, 1000, 2, 7067.531366500579},
      {2, 1000, 3, 479.36517648213265},
      {2, 1000, 5, 62.39200675342257},
      {2, 1000, 30, 7.556156289343698},
      {2, 1000, 10000, 5.61638992999283},
      {2, 10000, 1, 3182780623.092414},
      {2, 10000, 2, 70707.14327596284},
      {2, 10000, 3, 2225.6951064471755},
      {2, 10000, 5, 156.82245622617236},
      {2, 10000, 30, 9.3774482995978},
      {2, 10000, 10000, 6.367925949839231},
      {3, 2, 1, 636.6192185308796},
      {3, 2, 2, 31.599053824879398},
      {3, 2, 3, 12.923978429136193},
      {3, 2, 5, 6.86882655477153},
      {3, 2, 30, 3.6459586173635166},
      {3, 2, 10000, 3.291499952567341},
      {3, 3, 1, 1909.8590518563617},
      {3, 3, 2, 54.75856043446432},
      {3, 3, 3, 18.708877320862634},
      {3, 3, 5, 8.692542230217459},
      {3, 3, 30, 4.049375715301032},
      {3, 3, 10000, 3.5891594380765732},
      {3, 50, 1, 779859.1841085362},
      {3, 50, 2, 1106.7964771428526},
      {3, 50, 3, 139.26502746015305},
      {3, 50, 5, 29.664245725426873},
      {3, 50, 30, 6.191955570239951},
      {3, 50, 10000, 4.934546393639834},
      {3, 1000, 1, 317991561.1938182},
      {3, 1000, 2, 22349.49607429716},
      {3, 1000, 3, 1032.7651726325055},
      {3, 1000, 5, 98.91741967628818},
      {3, 1000, 30, 8.44546772571105},
      {3, 1000, 10000, 6.003192479626455},
      {3, 10000, 1, 31827804007.77766},
      {3, 10000, 2, 223595.61181710396},
      {3, 10000, 3, 4795.115546443591},
      {3, 10000, 5, 248.55987407066192},
      {3, 10000, 30, 10.358837068768448},
      {3, 10000, 10000, 6.71372309375394},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.c << " " << c.df);
    EXPECT_NEAR(bfcv(c.level, c.c, c.df), c.t, 0.003 + 1e-9 * c.t);
  }
}

TEST(Bonferroni, TargetsBelowTheRoundingOfOneAreStillMet) {
  // 10^8 means: 1 - alpha/pairs rounds to 1, the upper tail alpha/pairs =
  // 1e-17 does not. R 4.2 qt(alpha / (c (c-1)), 10, lower.tail = FALSE).
  EXPECT_NEAR(bfcv(1, 100000000, 10.0), 137.72257723871249, 0.003);
}

// The values are checked in studentized_range_test.cpp; here the worked
// values. Two means at 10 df is t(0.975; 10) = 2.228139 (R 4.2.2 qt); 100
// means at 500 df is no longer clamped to 75 means at 200 df (4.44689):
// R 4.2.2 uniroot on ptukey gives 4.3350493328.
TEST(Tukey, WorkedValues) {
  EXPECT_NEAR(tukey(1, 2, 10.0), 2.228138852, 1e-7);
  EXPECT_NEAR(tukey(1, 100, 500.0), 4.3350493328, 1e-6);
  // Bilinear interpolation in a table is gone: 7 means (between 6 and 8)
  // at 12 df lie between their neighbours.
  const double v = tukey(2, 7, 12.0);
  EXPECT_GT(v, tukey(2, 6, 12.0));
  EXPECT_LT(v, tukey(2, 8, 12.0));
}

// Three means at 8.62 and 58 df: Tukey's HSD on the t scale, qtukey(1 -
// alpha, 3, df) / sqrt(2) from R 4.2.2 (ptukey solved by uniroot), and below
// the Bonferroni value qt(1 - alpha / 6, df), as a simultaneous test of the
// same pairs always is. At 58 df and 0.1 % an interpolation in df between
// 50 and 100 gave 3.8177, above Bonferroni.
TEST(Tukey, HonestSignificantDifferenceIsBelowBonferroni) {
  const double hsd[3] = {2.814819953, 3.888997238, 5.609671196};
  const double bonferroni[3] = {2.961961157, 4.012275405, 5.729050773};
  for (std::int32_t level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    EXPECT_NEAR(tukey(level, 3, 8.62), hsd[level - 1], 1e-6 * hsd[level - 1]);
    EXPECT_NEAR(bfcv(level, 3, 8.62), bonferroni[level - 1], 0.003);
    EXPECT_LT(tukey(level, 3, 8.62), bfcv(level, 3, 8.62));
  }
  EXPECT_NEAR(tukey(3, 3, 58.0), 3.8014949922, 1e-6);
  EXPECT_NEAR(bfcv(3, 3, 58.0), 3.8144732641, 0.003);
  EXPECT_LT(tukey(3, 3, 58.0), bfcv(3, 3, 58.0));
}

// b' M^-1 b by Gaussian elimination on a dense copy, the reference for aotss.
double dense_quadratic_form(const std::vector<double>& b, std::vector<std::vector<double>> m) {
  const std::size_t n = b.size();
  std::vector<double> x = b;
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = m[i][k] / m[k][k];
      for (std::size_t j = k; j < n; ++j) m[i][j] -= f * m[k][j];
      x[i] -= f * x[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    for (std::size_t j = k + 1; j < n; ++j) x[k] -= m[k][j] * x[j];
    x[k] /= m[k][k];
  }
  double h = 0;
  for (std::size_t i = 0; i < n; ++i) h += b[i] * x[i];
  return h;
}

// Packed lower triangle of a symmetric matrix given by rows.
Array1<double> packed(const std::vector<std::vector<double>>& a) {
  Array1<double> c = Array1<double>::sized(static_cast<std::int64_t>(a.size() * (a.size() + 1) / 2));
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j <= i; ++j) c(packed_lower(i + 1, j + 1)) = a[i][j];
  }
  return c;
}

TEST(Aotss, QuadraticFormOfTheSelectedRows) {
  // s = 2.5; first column b = (0.7, 0, -1.2, 0.4) in rows 2..5; row 3 has b = 0.
  const std::vector<std::vector<double>> a = {
      {2.5, 0.7, 0.0, -1.2, 0.4},
      {0.7, 4.0, 0.3, 0.5, -0.2},
      {0.0, 0.3, 3.0, 0.1, 0.6},
      {-1.2, 0.5, 0.1, 5.0, 1.1},
      {0.4, -0.2, 0.6, 1.1, 2.0},
  };
  const Array1<double> c = packed(a);
  Error_handler errh;
  // One row (row 2 only): b1^2 / (M11 s).
  EXPECT_NEAR(aotss(errh, c, 2, 1, 1), 0.7 * 0.7 / 4.0 / 2.5, 1e-15);
  // Two rows (rows 2..3 offered; row 3's b is zero, so with row 4: rows 2..4 give 2).
  const double h2 = dense_quadratic_form({0.7, -1.2}, {{4.0, 0.5}, {0.5, 5.0}});
  EXPECT_NEAR(aotss(errh, c, 2, 3, 2), h2 / 2.5 / 2, 1e-14);
  // Three rows through the general inverse.
  const double h3 = dense_quadratic_form({0.7, -1.2, 0.4}, {{4.0, 0.5, -0.2}, {0.5, 5.0, 1.1}, {-0.2, 1.1, 2.0}});
  EXPECT_NEAR(aotss(errh, c, 2, 4, 3), h3 / 2.5 / 3, 1e-14);
  EXPECT_FALSE(errh.terminate);
}

TEST(Aotss, ZeroWhenTheBlockDoesNotQualify) {
  const std::vector<std::vector<double>> a = {
      {2.5, 0.7, 0.0, -1.2},
      {0.7, 4.0, 0.3, 0.5},
      {0.0, 0.3, 3.0, 0.1},
      {-1.2, 0.5, 0.1, 5.0},
  };
  Array1<double> c = packed(a);
  Error_handler errh;
  struct Case {
    const char* name;
    std::int64_t first, nrow, count;
  } const cases[] = {
      {"more non-zero rows than count", 2, 3, 1},
      {"fewer non-zero rows than count", 2, 2, 2},
      {"count of zero", 3, 1, 0},
      {"count above the rows offered", 2, 1, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(aotss(errh, c, k.first, k.nrow, k.count), 0.0);
  }
  // A scale that is not positive.
  c(1) = 0.0;
  EXPECT_EQ(aotss(errh, c, 2, 1, 1), 0.0);
  EXPECT_FALSE(errh.terminate);
}

TEST(Aotss, SingularBlocksGiveZero) {
  // Rows 2 and 3 identical: singular for the two-row formula; rows 2..4 with
  // row 4 = row 2 + row 3 singular for the general inverse.
  const std::vector<std::vector<double>> two = {
      {1.0, 1.0, 1.0},
      {1.0, 2.0, 2.0},
      {1.0, 2.0, 2.0},
  };
  Error_handler errh;
  EXPECT_EQ(aotss(errh, packed(two), 2, 2, 2), 0.0);
  const std::vector<std::vector<double>> three = {
      {1.0, 1.0, 2.0, 3.0},
      {1.0, 2.0, 1.0, 3.0},
      {2.0, 1.0, 3.0, 4.0},
      {3.0, 3.0, 4.0, 7.0},
  };
  EXPECT_EQ(aotss(errh, packed(three), 2, 3, 3), 0.0);
  const std::vector<std::vector<double>> one = {{1.0, 1.0}, {1.0, 0.0}};
  EXPECT_EQ(aotss(errh, packed(one), 2, 1, 1), 0.0);
  EXPECT_FALSE(errh.terminate);
}

}  // namespace
}  // namespace tarvex
