// The Matern correlation matrix and its derivatives: closed forms at
// nu = 0.5, 1.5 and 2.5, smoothness derivatives against high-precision
// differences (mpmath at 40 digits, recorded as literals), anisotropy
// derivatives against central differences of the closed form, and the rules
// for which matrices are written.
#include <gtest/gtest.h>

#include <cmath>

#include "numerics/special_functions.hpp"

namespace tarvex {
namespace {

// Owns the arrays whose addresses go to g5vmat, so it has to stay alive until the results are
// checked.
struct Two_points {
  Array1<double> coords;
  Array1<double> result;
  Array1<std::int32_t> codes;
};

// Two points on a line at distance d; nder derivative matrices of order 2.
Two_points line_pair(double d, std::int64_t nder) {
  Two_points p;
  p.coords = Array1<double>::from({0.0, d});
  // A packed order 2 matrix takes 3 elements, and the correlation matrix comes before the nder
  // derivative matrices. With nder = 1 that is 6 elements: 1..3 for the correlations and 4..6 for
  // the derivative. The fill of -7 is a value no correlation can have, so an unwritten element
  // shows up.
  p.result = Array1<double>::sized(3 * (nder + 1), -7.0);
  p.codes = Array1<std::int32_t>::sized(std::max<std::int64_t>(nder, 1), 1);
  return p;
}

// With t = d/phi, the chain rule gives phi * d rho/d phi = -t * rho'(t), which is what the third
// member of a case holds. For nu = 1.5, rho' = -t exp(-t), hence t * t * exp(-t).
TEST(Matern, ClosedFormsAndRangeDerivative) {
  const double phi = 2.0;
  struct Case {
    double nu;
    double (*rho)(double);
    double (*drho_dphi_times_phi)(double);
  } const cases[] = {
      {0.5, [](double t) { return std::exp(-t); }, [](double t) { return t * std::exp(-t); }},
      {1.5, [](double t) { return (1 + t) * std::exp(-t); },
       [](double t) { return t * t * std::exp(-t); }},
      {2.5, [](double t) { return (1 + t + t * t / 3) * std::exp(-t); },
       [](double t) { return (t * t + t * t * t) / 3 * std::exp(-t); }},
  };
  for (const auto& c : cases) {
    for (double t : {0.05, 0.7, 3.0, 12.0}) {
      SCOPED_TRACE(testing::Message() << "nu=" << c.nu << " t=" << t);
      // The distance is t * phi so that the scaled distance d/phi comes back to t.
      Two_points p = line_pair(t * phi, 1);
      Error_handler errh;
      g5vmat(errh, {.coordinates = &p.coords, .n = 2, .result = &p.result, .stride = 3,
                    .nder = 1, .codes = &p.codes, .phi = phi, .nu = c.nu});
      ASSERT_FALSE(errh.terminate);
      // Packed lower order puts (1,1) at 1, (2,1) at 2 and (2,2) at 3, so element 2 is the one
      // that depends on the distance.
      EXPECT_EQ(p.result(1), 1.0);
      EXPECT_EQ(p.result(3), 1.0);
      EXPECT_NEAR(p.result(2), c.rho(t), 1e-14);
      // The offset 3 steps over the correlation matrix. The closed form carries a factor phi,
      // which is divided out here.
      EXPECT_NEAR(p.result(3 + 2), c.drho_dphi_times_phi(t) / phi, 1e-14);
      EXPECT_EQ(p.result(3 + 1), 0.0);
      EXPECT_EQ(p.result(3 + 3), 0.0);
    }
  }
}

// The cases are chosen by nu and t so that the different ways of forming the derivative are all
// reached. With phi = 1 the distance equals t.
TEST(Matern, SmoothnessDerivativeInEachBranch) {
  // nu, t, rho, d rho / d nu (mpmath, 40 digits); tolerance by branch: the
  // series takes pi as 3.141592654 (relative error 1.3e-10, magnified by the
  // cancellation in the bracket), the forward difference has a step of 1e-5.
  struct Case {
    const char* branch;
    double nu, t, rho, drho, tol;
  } const cases[] = {
      {"series, nu = 0.5", 0.5, 1.0, 0.36787944117144232, 0.60026574333342143, 1e-7},
      {"series, nu = 0.3", 0.3, 2.0, 0.077575997629132388, 0.28134477632595593, 1e-7},
      {"series, nu = 1.7", 1.7, 1.5, 0.6017575695990335, 0.20386305823273771, 1e-7},
      {"series, nu = 2.5", 2.5, 0.9, 0.88225616163710007, 0.062167328541486472, 1e-7},
      {"integer, nu = 1", 1.0, 1.3, 0.4843117443215508, 0.34916674630155135, 1e-13},
      {"integer, nu = 2", 2.0, 0.8, 0.87033638126283088, 0.089326664815405023, 1e-13},
      {"forward difference", 0.5, 0.02, 0.9801986733067553, 0.1460770243820344, 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    Two_points p = line_pair(c.t, 2);
    Error_handler errh;
    g5vmat(errh, {.coordinates = &p.coords, .n = 2, .result = &p.result, .stride = 3,
                  .nder = 2, .codes = &p.codes, .phi = 1.0, .nu = c.nu});
    EXPECT_NEAR(p.result(2), c.rho, 1e-14);
    // The smoothness derivative is the second derivative matrix, so it starts after 2 * 3
    // elements. The tolerance is relative to the expected derivative.
    EXPECT_NEAR(p.result(6 + 2), c.drho, c.tol * std::fabs(c.drho));
  }
  // Below t = 1e-6 the derivative is 0; tiny correlations give 0 on the non-integer path.
  for (double t : {5e-7, 40.0}) {
    // The two distances reach zero by different rules: 5e-7 lies under the 1e-6 limit, while 40
    // gives a correlation of exp(-40), about 4e-18.
    Two_points p = line_pair(t, 2);
    Error_handler errh;
    g5vmat(errh, {.coordinates = &p.coords, .n = 2, .result = &p.result, .stride = 3,
                  .nder = 2, .codes = &p.codes, .phi = 1.0, .nu = 0.5});
    EXPECT_EQ(p.result(6 + 2), 0.0) << t;
  }
}

TEST(Matern, AnisotropyDerivativesMatchCentralDifferences) {
  // nu = 0.5: rho = exp(-d/phi) with d = (r |u|^l + |v|^l / r)^(1/l).
  const double phi = 1.5, x1 = 0.3, y1 = -0.2, x2 = 1.4, y2 = 0.9;
  // The closed form is a function of ratio, angle and exponent so that the differences below can
  // shift one of them at a time. u and v are the separation rotated by theta; with r = 1 and l =
  // 2, d is the plain Euclidean distance.
  const auto rho = [&](double r, double theta, double l) {
    const double dx = x2 - x1, dy = y2 - y1;
    const double u = std::cos(theta) * dx + std::sin(theta) * dy;
    const double v = std::cos(theta) * dy - std::sin(theta) * dx;
    return std::exp(-std::pow(r * std::pow(std::fabs(u), l) + std::pow(std::fabs(v), l) / r, 1 / l) / phi);
  };
  for (double l : {2.0, 1.5}) {
    SCOPED_TRACE(l);
    const double r = 1.7, theta = 0.4, h = 1e-5;
    Array1<double> coords = Array1<double>::from({x1, y1, x2, y2});
    // Five packed matrices of 3 elements: the correlations and four derivatives.
    Array1<double> result = Array1<double>::sized(15, 0.0);
    Array1<std::int32_t> codes = Array1<std::int32_t>::from({1, 1, 1, 1});
    Error_handler errh;
    g5vmat(errh, {.coordinates = &coords, .ncoord = 2, .n = 2, .result = &result, .stride = 3,
                  .nder = 4, .codes = &codes, .phi = phi, .nu = 0.5, .ratio = r, .angle = theta,
                  .lambda = l});
    EXPECT_NEAR(result(2), rho(r, theta, l), 1e-14);
    // Ratio and angle are derivatives 3 and 4, at offsets 9 and 12. A central difference with h =
    // 1e-5 has a truncation error of order h * h = 1e-10, plus rounding of about 1e-16 / 1e-5 =
    // 1e-11, so 1e-9 leaves room for both.
    EXPECT_NEAR(result(9 + 2), (rho(r + h, theta, l) - rho(r - h, theta, l)) / (2 * h), 1e-9);
    EXPECT_NEAR(result(12 + 2), (rho(r, theta + h, l) - rho(r, theta - h, l)) / (2 * h), 1e-9);
  }
}

TEST(Matern, OnlyRequestedDerivativesAreWritten) {
  // Codes 4 and 6 leave their matrices alone off the diagonal; 5 and 0 are formed.
  Array1<double> coords = Array1<double>::from({0, 0, 1, 0.5, 2, 2});
  // Three points give 3 * 4 / 2 = 6 packed elements per matrix.
  const std::int64_t len = 6;
  // The fill of 7 marks elements that g5vmat left alone.
  Array1<double> result = Array1<double>::sized(5 * len, 7.0);
  Array1<std::int32_t> codes = Array1<std::int32_t>::from({4, 5, 6, 0});
  Error_handler errh;
  g5vmat(errh, {.coordinates = &coords, .ncoord = 2, .n = 3, .result = &result, .stride = len,
                .nder = 4, .codes = &codes, .phi = 1.0, .nu = 0.8, .ratio = 1.3, .angle = 0.2});
  ASSERT_FALSE(errh.terminate);
  for (std::int64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(result(packed_lower(i, i)), 1.0);
    // The diagonal is set to zero in all four derivative matrices, even where the code leaves the
    // rest unwritten.
    for (std::int64_t k = 1; k <= 4; ++k) EXPECT_EQ(result(k * len + packed_lower(i, i)), 0.0);
  }
  // Matrix k follows codes(k): 1 and 3 have codes 4 and 6 and keep the fill, 2 and 4 have codes 5
  // and 0 and lose it.
  for (const auto& [i, j] : {std::pair{2, 1}, std::pair{3, 1}, std::pair{3, 2}}) {
    SCOPED_TRACE(testing::Message() << i << "," << j);
    EXPECT_EQ(result(1 * len + packed_lower(i, j)), 7.0);
    EXPECT_NE(result(2 * len + packed_lower(i, j)), 7.0);
    EXPECT_EQ(result(3 * len + packed_lower(i, j)), 7.0);
    EXPECT_NE(result(4 * len + packed_lower(i, j)), 7.0);
    EXPECT_LT(result(packed_lower(i, j)), 1.0);
  }
}

// At distance zero the closed form for nu = 1.5 gives rho = 1 and a range derivative of 0, and
// both must come out exactly, without a NaN from the singular Bessel term.
TEST(Matern, CoincidentPointsAreFullyCorrelated) {
  Two_points p = line_pair(0.0, 1);
  Error_handler errh;
  g5vmat(errh, {.coordinates = &p.coords, .n = 2, .result = &p.result, .stride = 3, .nder = 1,
                .codes = &p.codes, .phi = 1.0, .nu = 1.5});
  EXPECT_EQ(p.result(2), 1.0);
  EXPECT_EQ(p.result(3 + 2), 0.0);
}

TEST(Matern, MismatchedSizesAreReportedAndNothingIsWritten) {
  Two_points p = line_pair(1.0, 1);
  // One derivative needs 3 * (1 + 1) = 6 elements, so 4 are too few, although the correlation
  // matrix alone would fit.
  Array1<double> small = Array1<double>::sized(4, -7.0);
  Error_handler errh;
  g5vmat(errh, {.coordinates = &p.coords, .n = 2, .result = &small, .stride = 3, .nder = 1,
                .codes = &p.codes, .phi = 1.0, .nu = 1.5});
  EXPECT_TRUE(errh.terminate);
  EXPECT_EQ(errh.message(1).etype, etype_internal);
  for (double v : small) EXPECT_EQ(v, -7.0);
}

}  // namespace
}  // namespace tarvex
