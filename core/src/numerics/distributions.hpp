// Distribution functions and critical values for the fit's tests and
// comparison tables: the normal tail area, the chi-square, F and beta
// distribution functions, the F probability of the Wald tables, the
// Bonferroni and Tukey critical values (levels 1, 2, 3 for 5%, 1%, 0.1%) and
// the quadratic-form statistic of a block of effects.
//
// Tail codes are 'L' (lower) and 'U' (upper) in either case. ifail is 0 on
// success and the routine's error number otherwise; nothing is added to an
// error handler except by aotss, which reports allocation failures.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Standard normal tail area above x (upper) or below x, by the AS 66
// approximation with its coefficients in single precision.
double alnorm(double x, bool upper);

// Chi-square distribution function. ifail 1: bad tail; 2: x < 0; 3: df <= 0
// (result 0); 4: no convergence (the result is still returned).
double g01ecf(char tail, double x, double df, std::int32_t& ifail);
// F distribution function, to full precision (a normal limit only when both
// df exceed 100000). ifail 1: bad tail; 2: f < 0; 3: a df <= 0 (result 0);
// 4: the beta prefactor underflowed (result still returned).
double g01edf(char tail, double f, double df1, double df2, std::int32_t& ifail);
// p = I_x(a, b), q = 1 - p and the beta density at x. ifail 1: x outside
// [0, 1]; 2: a or b not in (0, 1e6]; 3: the continued fraction did not
// converge (its last value is used); 4: the prefactor underflowed (the tail
// summed is 0).
void g01eef(double x, double a, double b, double tol, double& p, double& q, double& pdf,
            std::int32_t& ifail);
// ln(1 + x) for x > -1.
double g01bju(double x);
// ln Gamma(x + 1) - x ln x + x.
double g01bjv(double x);
// ln(x^(a-1) (1-x)^(b-1) / B(a, b)) for large a and b, without cancellation;
// also returned in out.
double g01bjw(double x, double a, double b, double& out);

// Lower-tail probability of F(df1, df2) at f; 1 when any argument is <= 0.
double fish(double f, double df1, double df2);
// Two-sided Bonferroni critical value on the t scale for c means.
double bfcv(std::int32_t level, std::int64_t c, double df);
// Tukey critical value on the t scale for r means at df degrees of freedom:
// q(1 - alpha; r, df) / sqrt 2 of the studentized range, computed at df
// itself (to about 1e-7); r below 2 is taken as 2, and df <= 0 gives NaN.
double tukey(std::int32_t level, std::int64_t r, double df);

// b' M^-1 b / s / count for the rows first..first+nrow-1 of a packed
// symmetric matrix c whose element (1,1) is s and whose first column holds b;
// only rows with a non-zero b take part, and exactly count of them must.
double aotss(Error_handler& errh, const Array1<double>& c, std::int64_t first, std::int64_t nrow,
             std::int64_t count);

}  // namespace tarvex
