// Scalar special functions in double precision: gamma and log-gamma, the
// regularised incomplete gamma ratios, erfc and the normal distribution
// function, Carlson's R_C, two digamma functions, the modified Bessel
// functions I and K of real order, and the Matern correlation matrix with its
// derivatives.
//
// Routines that can fail set an ifail argument (0 on success, otherwise
// their own error number) and return a defined substitute value; they add
// nothing to an error handler. Only g5vmat takes a handler (for allocation
// failures). No routine keeps mutable state.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Gamma(x). ifail 1: x > 34 (result 8.7e36); 2: x < -34 (0); 3: |x| below
// 5.9e-39, zero included (1.6949152542372881e38 with the sign of x); 4: x a
// negative integer (8.7e36).
double s14aaf(double x, std::int32_t& ifail);
// ln Gamma(x) for x > 0. ifail 1: x <= 0 (result 0); 2: x > 2.05e36 (1.69e38).
double s14abf(double x, std::int32_t& ifail);

// p = P(a, x) and q = Q(a, x) = 1 - p. tol is used when it lies above the
// working precision and is at most 1. ifail 1: a <= 0; 2: x < 0 (p = q = 0
// for both); 3: a series or fraction did not converge in 600 terms (p = q = 0).
void s14baf(double a, double x, double tol, double& p, double& q, std::int32_t& ifail);
// Pieces of the uniform expansion used by s14baf for large a near x = a:
// the deviance lambda - 1 - ln(lambda) for |lambda - 1| <= 0.4 ...
double s14bax(double lambda_minus_1);
// ... the correction series sum over k of c_k(eta) / a^k ...
double s14bay(double a, double eta);
// ... and the smaller tail: Q when x >= a, else P.
double s14baz(double a, double x);

// erfc(x); ifail is always set to 0.
double s15adf(double x, std::int32_t& ifail);
// Phi(x), the standard normal distribution function; ifail is always 0.
double s15abf(double x, std::int32_t& ifail);

// Carlson's R_C(x, y); the Cauchy principal value for y < 0. ifail 1: x < 0;
// 2: y = 0 (result 0 for both).
double s21baf(double x, double y, std::int32_t& ifail);

// Digamma psi(x) by Chebyshev series; infinite at 0 and the negative integers.
double psi(double x);
// Sum of the first n terms of a Chebyshev series (the first coefficient
// halved) at x in [-1, 1]; coefficients cs[0..n-1].
double csevl(double x, const double* cs, std::int32_t n);
// Number of leading terms of a Chebyshev series whose tail (sum of absolute
// values of the terms dropped) stays within eta.
std::int32_t inits(const double* cs, std::int32_t n, double eta);

// Digamma psi(x); 0 at 0, at the negative integers, for x <= -2^52 and where
// 1/x would overflow.
double g5cpsi(double x);
// Chebyshev sum used by g5cpsi (as csevl).
double g5csev(double x, const double* cs, std::int32_t n);
// psi(y) for y within 0.02 of the positive zero of psi.
double g5cps0(double y);

// I(alpha + k, x), k = 0..nb-1, into values(1..nb); 0 <= alpha < 1; ize 1
// unscaled, 2 times exp(-x). ncalc = nb on success; an argument out of range
// (nb <= 0, x < 0, alpha outside [0, 1), ize not 1 or 2, x > 88 unscaled or
// x > 1e4 scaled) gives ncalc = min(nb, 0) - 1 and zero values.
void ribesl(double x, double alpha, std::int32_t nb, std::int32_t ize, Array1<double>& values,
            std::int32_t& ncalc);
// K(alpha + k, x), k = 0..nb-1, into values(1..nb); ize 1 unscaled, 2 times
// exp(x). Out of range (nb <= 0, x <= 0, alpha outside [0, 1), ize not 1 or
// 2, x > 705.342 unscaled): ncalc = min(nb, 0) - 1 and zero values. When the
// values would overflow part way, ncalc counts those computed and the rest
// stay 0.
void rkbesl(double x, double alpha, std::int32_t nb, std::int32_t ize, Array1<double>& values,
            std::int32_t& ncalc);

// I(nu, x) for any real nu, orders capped at 1000 + the fraction.
double g5vbei(double x, double nu, std::int32_t ize);
// K(nu, x), with K(nu - 1, x) in kprev; work is grown to the orders needed.
double g5vbek(double x, double nu, double& kprev, Array1<double>& work, std::int32_t ize);
// Sum over i of psi(b+i) / Gamma(b+i) z^i / i!, the series in the derivative
// of I(nu, x) with respect to nu (z = (x/2)^2, b = nu + 1).
double g5vnus(double z, double b);

// The Matern correlation of n points and up to four derivative matrices.
struct G5vmat_args {
  // in
  const Array1<double>* coordinates = nullptr;  // point after point
  std::int64_t ncoord = 1;
  std::int64_t n = 0;
  // in/out: matrix k (0 = correlation) in packed lower storage at offset k * stride
  Array1<double>* result = nullptr;
  std::int64_t stride = 0;
  std::int64_t nder = 0;
  const Array1<std::int32_t>* codes = nullptr;  // constraint codes of the derivatives
  double phi = 1.0;
  double nu = 0.5;
  double ratio = 1.0;
  double angle = 0.0;
  double lambda = 2.0;
  std::int32_t ize = 1;
};
void g5vmat(Error_handler& errh, const G5vmat_args& args);

}  // namespace tarvex
