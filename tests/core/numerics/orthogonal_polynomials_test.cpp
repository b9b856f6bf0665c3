// Orthonormal polynomial columns against closed forms and R's poly()
// (recorded literals; R's columns for degrees 1..3, ours carry the same signs).
#include "numerics/orthogonal_polynomials.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvex {
namespace {

// The calls form a chain: a degree is built from the columns that the call before left in p and
// pprev, so degrees must be asked for in rising order with the same arrays.
TEST(Gorpol, ThreePointsClosedForms) {
  const Array1<double> x = Array1<double>::from({1, 2, 3});
  Array1<double> p = Array1<double>::sized(3), pprev = Array1<double>::sized(3);
  double xbar = 0;
  std::int32_t ifail = -1;
  // Degree 0 starts the recurrence and puts the constant column, 1/sqrt(n), in both arrays.
  gorpol(0, x, p, pprev, 3, xbar, ifail);
  EXPECT_EQ(ifail, 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_DOUBLE_EQ(p(i), 1 / std::sqrt(3.0));
    EXPECT_DOUBLE_EQ(pprev(i), 1 / std::sqrt(3.0));
  }
  gorpol(1, x, p, pprev, 3, xbar, ifail);
  EXPECT_EQ(ifail, 0);
  EXPECT_EQ(xbar, 2.0);
  const double r2 = 1 / std::sqrt(2.0), r6 = 1 / std::sqrt(6.0);
  // Centring on xbar = 2 gives -1, 0, 1, whose length is sqrt(2).
  EXPECT_NEAR(p(1), -r2, 1e-15);
  EXPECT_NEAR(p(2), 0.0, 1e-15);
  EXPECT_NEAR(p(3), r2, 1e-15);
  gorpol(2, x, p, pprev, 3, xbar, ifail);
  EXPECT_EQ(ifail, 0);
  // The quadratic column is 1, -2, 1 divided by its length sqrt(6), and pprev now holds the linear
  // one.
  EXPECT_NEAR(p(1), r6, 1e-15);
  EXPECT_NEAR(p(2), -2 * r6, 1e-15);
  EXPECT_NEAR(p(3), r6, 1e-15);
  EXPECT_NEAR(pprev(3), r2, 1e-15);
  // Three points carry no polynomial column beyond degree 2, so degree 3 must fail.
  gorpol(3, x, p, pprev, 3, xbar, ifail);
  EXPECT_EQ(ifail, 3);
}

TEST(Gorpol, MatchesRPoly) {
  // R: poly(c(1, 2, 4, 7, 11), 3).
  const double expected[3][5] = {
      {-0.49236596391733101, -0.36927447293799798, -0.12309149097933275, 0.24618298195866542,
       0.73854894587599640},
      {0.475997296813150672, 0.079332882802191779, -0.449553002545753366, -0.581774473882739507,
       0.475997296813150617},
      {-0.44038550605054411, 0.33028912953790807, 0.55048188256318042, -0.60553007081949839,
       0.16514456476895417},
  };
  const Array1<double> x = Array1<double>::from({1, 2, 4, 7, 11});
  Array1<double> p = Array1<double>::sized(5), pprev = Array1<double>::sized(5);
  double xbar = 0;
  std::int32_t ifail = -1;
  gorpol(0, x, p, pprev, 5, xbar, ifail);
  // The degree 0 call above has to come first, since degree 1 starts from its columns.
  for (int k = 1; k <= 3; ++k) {
    gorpol(k, x, p, pprev, 5, xbar, ifail);
    EXPECT_EQ(ifail, 0);
    for (int i = 1; i <= 5; ++i) EXPECT_NEAR(p(i), expected[k - 1][i - 1], 1e-14) << k << "," << i;
  }
}

TEST(Gorpol, Failures) {
  Array1<double> p = Array1<double>::sized(3), pprev = Array1<double>::sized(3);
  double xbar = 0;
  std::int32_t ifail = 0;
  // A repeated value gives 2 in the degree 0 call, whereas the equal points further down give 3 at
  // degree 1.
  gorpol(0, Array1<double>::from({1, 1, 2}), p, pprev, 3, xbar, ifail);
  EXPECT_EQ(ifail, 2);
  gorpol(0, Array1<double>::from({1, 2, 3}), p, pprev, 0, xbar, ifail);
  EXPECT_EQ(ifail, 3);
  // Equal points have no linear column: reported, not divided by zero.
  const Array1<double> same = Array1<double>::from({4, 4, 4});
  gorpol(1, same, p, pprev, 3, xbar, ifail);
  EXPECT_EQ(ifail, 3);
  // After the failure p must hold zeros, not NaN from a zero length.
  for (double v : p) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace tarvex
