// Orthonormal polynomial columns over a set of points, one degree per call,
// by the three-term recurrence: the columns of a polynomial model term.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

// One step of the recurrence over the n points x(1..n). k <= 0: the constant
// 1/sqrt(n) into p and pprev (the points must be distinct, else ifail 2);
// k = 1: xbar = mean of x and p = x - xbar; k >= 2: the next column from p
// and pprev, pprev taking the old p. Each new column is normalised to unit
// length; a column whose sum of squares is at most 1e-6 (single precision)
// means the degree is too high for the points: ifail 3 and p is left
// unnormalised. n < 1 is also ifail 3.
void gorpol(std::int64_t k, const Array1<double>& x, Array1<double>& p, Array1<double>& pprev,
            std::int64_t n, double& xbar, std::int32_t& ifail);

}  // namespace tarvex
