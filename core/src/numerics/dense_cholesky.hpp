// Cholesky factor and solve of a small dense symmetric matrix held row major
// in a std::vector (n x n): the block solves of the parameter update. Not
// positive definite is a result (false), not an error; nothing is written
// outside the vectors given.
#pragma once

#include <cstddef>
#include <vector>

namespace tarvex {

// l := the lower factor L of a = L L' (row major, the upper part zero);
// false when a pivot is not positive or not finite.
bool dense_cholesky(const std::vector<double>& a, std::size_t n, std::vector<double>& l);

// x := L^-1 x (forward substitution with the factor of dense_cholesky).
void dense_forward_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& x);

// x := (L L')^-1 x.
void dense_cholesky_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& x);

}  // namespace tarvex
