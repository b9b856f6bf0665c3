// What the quadrature set-up of a GLMM leaves for the fit: the dimension, the
// point set, the records' random-effect coefficients, their groups, and where
// the appended group rows lie in the design. Filled once per fit by the fit
// job's quadrature stage; read by every quadrature pass. Empty (dimension 0)
// for a fit without quadrature.
#pragma once

#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

struct Quadrature_setup {
  std::int64_t n = 0;             // random effects per group (0: no quadrature)
  std::int64_t h = 0;             // points per dimension
  std::int64_t s = 0;             // points in all, h^n
  std::int64_t levels = 0;        // levels of the grouping factor
  std::int64_t data_records = 0;  // design rows of data records; the group rows follow them
  Array2<double> points;          // n x s
  Array1<double> weights;         // s
  Array2<double> coefficients;    // n x design rows: the records' original coefficients
  Array1<std::int64_t> group;     // value of the grouping variable by data record
};

// The number of covariance-factor columns that lead the design, n(n+1)/2.
inline std::int64_t quadrature_factor_columns(std::int64_t n) { return n * (n + 1) / 2; }

// The residual degrees of freedom of a fit whose equations have `nu`: a
// quadrature fit's group rows carry second moments, not records, and are no
// degrees of freedom.
inline std::int64_t quadrature_residual_df(const Quadrature_setup& q, std::int64_t nu) {
  return q.n > 0 ? nu - q.levels * (q.s + 1) : nu;
}

}  // namespace tarvex
