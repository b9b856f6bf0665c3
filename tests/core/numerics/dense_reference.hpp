// Plain dense matrices for checking the packed inverses: conversion between
// packed lower storage and full row-major matrices, products, random
// symmetric and rank-deficient matrices, and a Cholesky log-determinant,
// all written with naive loops so that they share nothing with the code
// under test.
#pragma once

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <random>
#include <vector>

#include "lbound_array.hpp"

namespace tarvex::testing_dense {

using i64 = std::int64_t;

struct Dense {
  i64 n = 0;
  std::vector<double> v;  // row-major n x n
  explicit Dense(i64 order = 0) : n(order), v(static_cast<std::size_t>(order * order), 0.0) {}
  double& operator()(i64 i, i64 j) { return v[static_cast<std::size_t>((i - 1) * n + (j - 1))]; }
  double operator()(i64 i, i64 j) const {
    return v[static_cast<std::size_t>((i - 1) * n + (j - 1))];
  }
};

Array1<double> to_packed(const Dense& a);

// The leading order-n block of a packed array as a full symmetric matrix.
Dense from_packed(const Array1<double>& p, i64 n);

Dense multiply(const Dense& a, const Dense& b);

double max_abs(const Dense& a);

// max |A G A - A| / max |A|: zero for a generalised inverse G of A.
double ginverse_residual(const Dense& a, const Dense& g);

// max |A G - I| (for nonsingular A).
double inverse_residual(const Dense& a, const Dense& g);

// Symmetric with entries uniform on (-1, 1): indefinite in general.
Dense random_symmetric(i64 n, std::mt19937_64& rng);

// X' S X with X (rank x n) uniform and S = diag(signs): rank `rank`, with
// `negative` negative eigenvalues.
Dense random_low_rank(i64 n, i64 rank, i64 negative, std::mt19937_64& rng);

// Positive definite: X'X / n + I.
Dense random_positive_definite(i64 n, std::mt19937_64& rng);

// log det A by a plain Cholesky factorisation (A positive definite).
double cholesky_logdet(const Dense& a);

// The rows and columns `keep` (1-based, in the given order) of a.
Dense submatrix(const Dense& a, const std::vector<i64>& keep);

}  // namespace tarvex::testing_dense

namespace tarvex::testing_dense {

// A symmetric permutation of [[P, C'], [C, -Q]] with P and Q positive
// definite of orders n - negative and negative: quasi-definite, so it can be
// eliminated in any order without interchanges, yet it is indefinite. Rows
// listed in `zero` (1-based, after the permutation) are then set to zero.
Dense random_quasi_definite(i64 n, i64 negative, std::mt19937_64& rng, const std::vector<i64>& zero = {});

}  // namespace tarvex::testing_dense
