// Log-determinant and inverted factors from packed L D L' factors: see
// g5vld7.hpp. Pivots too small to invert stay as they are and leave the sum;
// the unit lower factor is inverted whatever the pivots.
#include <cmath>

#include "numerics/dense_inverse.hpp"
#include "numerics/g5vld7.hpp"
#include "numerics/packed_storage.hpp"

namespace tarvex {

void g5vldi(Array1<double>& a, double& logdet, std::int64_t n) {
  logdet = 0.0;
  if (n <= 0) return;
  double* p = a.data();
  for (std::int64_t i = 1; i <= n; ++i) {
    double& d = packed_row(p, i)[i - 1];
    if (std::fabs(d) > g5vldi_small_pivot) {
      logdet += std::log(std::fabs(d));
      d = 1.0 / d;
    }
  }
  packed_unit_lower_inverse(p, n);
}

}  // namespace tarvex
