// LAPACK references for the dense symmetric routines: eigenvalues (dsyev),
// the log-determinant and inertia they give, and the inverse of a
// nonsingular symmetric matrix through the Bunch-Kaufman factorisation
// (dsytrf/dsytri). The routines under test never call these.
#pragma once

#include <cmath>
#include <vector>

#include "core/numerics/dense_reference.hpp"
#include "numerics/blas_lapack.hpp"

namespace tarvex::testing_dense {

std::vector<double> lapack_eigenvalues(Dense a);

struct Spectrum {
  double logdet = 0.0;  // sum of log|w| over the eigenvalues above the cut
  i64 negative = 0;     // eigenvalues below -cut
  i64 zero = 0;         // eigenvalues within the cut
};

Spectrum lapack_spectrum(const Dense& a, double cut);

// Inverse of a nonsingular symmetric matrix (row-major = column-major here).
Dense lapack_symmetric_inverse(Dense a);

}  // namespace tarvex::testing_dense
