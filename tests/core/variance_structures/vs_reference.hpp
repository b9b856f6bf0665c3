// Independent references for the variance-structure tests: full symmetric
// matrices, their log-determinants and inverses by LAPACK (Cholesky), the
// Kronecker product, and the lower-triangle row storage of a known matrix.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "lbound_array.hpp"
#include "numerics/blas_lapack.hpp"

namespace tarvex::vs_reference {

using i64 = std::int64_t;

struct Full {
  i64 n = 0;
  std::vector<double> v;  // column-major n x n
  explicit Full(i64 order = 0) : n(order), v(static_cast<std::size_t>(order * order), 0.0) {}
  double& operator()(i64 i, i64 j) { return v[static_cast<std::size_t>((j - 1) * n + (i - 1))]; }
  double operator()(i64 i, i64 j) const { return v[static_cast<std::size_t>((j - 1) * n + (i - 1))]; }
};

// log det of a positive-definite matrix by LAPACK dpotrf.
double lapack_logdet(Full a);

// Inverse of a positive-definite matrix by LAPACK (dpotrf, dtrtri, dlauum).
Full lapack_inverse(Full a);

Full kron(const Full& a, const Full& b);

Full product(const Full& a, const Full& b);

Array1<double> packed(const Full& a);

// Lower-triangle rows (non-zeros and the diagonal) as a known matrix of
// kind 7 holds them: values, and row starts followed by columns.
struct Sparse_rows {
  Array1<double> values;
  Array1<i64> index;
};
Sparse_rows sparse_rows(const Full& a);

// A sparse positive-definite matrix: a chain plus a few long links, strongly diagonal.
Full sparse_spd(i64 n);

// The AR(1) correlation matrix, block-diagonal over subsection codes when given.
Full ar1_correlation(i64 n, double rho, const std::vector<i64>& codes = {});

// Autocorrelations of a stationary AR(3) from the Yule-Walker equations,
// solved here by Gaussian elimination, then the recursion.
Full ar3_correlation(i64 n, double p1, double p2, double p3);

}  // namespace tarvex::vs_reference
