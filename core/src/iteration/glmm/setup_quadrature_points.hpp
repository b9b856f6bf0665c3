// The set-up of a GLMM fitted by Gauss-Hermite quadrature over one grouping
// factor: checks that the quadrature term has the n(n+1)/2 parameters of an
// unstructured n x n covariance and that the analysis is univariate, appends
// s + 1 design rows per level of the grouping factor (their response and
// coefficient slots zero until aiquad fills them) and builds the product
// point set with quinit. The point matrix, point weights and
// record-coefficient matrix are left allocated (empty when not filled)
// whatever happens. Frame "SETUP_QUADRATURE_POINTS".
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"

namespace tarvex {

struct Setup_quadrature_points_args {
  // in
  std::int64_t grouping_term;                 // index into the count table
  std::int64_t n;                             // dimension: random effects per group, 1..3
  std::int64_t s;                             // quadrature points in all (h^n)
  std::int64_t n_traits;
  std::int64_t quadrature_term;               // index into the count table
  const Array1<std::int64_t>& term_counts;    // per term: levels (grouping term), parameters (quadrature term)
  const Array1<std::string>& term_names;
  // in/out
  Design_mtx& design;
  // out
  Array2<double>& points;                     // n x s
  // in/out
  std::int64_t& n_records;                    // design rows; raised by the appended rows
  // out
  Array2<double>& coefficients;               // n x records: the records' random-effect coefficients
  Array1<double>& weights;                    // s point weights
  // in
  std::int64_t h;                             // points per dimension
};

void setup_quadrature_points(Error_handler& errh, const Setup_quadrature_points_args& a);

}  // namespace tarvex
