// The studentized range: the range of r independent standard normals over an
// independent sqrt(chi-square_df / df). Its distribution function is a double
// integral, formed here by composite Gauss-Legendre rules (the range over the
// normal, then the range distribution averaged over the scale), and the
// quantile solves the distribution function by safeguarded Newton steps, for
// any r >= 2 and any df > 0 (df = +infinity: the range of normals itself).
// Quantiles agree with reference values to about 1e-8 relative at the usual
// levels and a few hundred means. No allocation, no state.
#pragma once

#include <cstdint>

namespace tarvex {

// P(Q <= q) for r means and df degrees of freedom. q <= 0 gives 0; r < 2 or
// df <= 0 (or NaN arguments) give NaN.
double studentized_range_cdf(double q, std::int64_t r, double df);

// The q with P(Q <= q) = p, for 0 < p < 1; NaN where the distribution
// function is NaN or p is outside (0, 1).
double studentized_range_quantile(double p, std::int64_t r, double df);

}  // namespace tarvex
