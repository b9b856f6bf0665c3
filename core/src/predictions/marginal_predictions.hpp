// Predictions of a fit whose solutions carry a covariance of their own
// rather than the inverse of the absorbed equations (a GLMM fitted by
// quadrature, whose covariance is the inverse of the observed information
// of its marginal likelihood): each prediction column's value x'b, variance
// x'Vx and its covariances with the earlier columns of its group, from the
// prediction rows as formed before the fit. The equations of the random
// effects' covariance factor are no covariates: a prediction is taken at
// random effect 0, whatever coefficient its row carries there.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "equations/tylinklist.hpp"

namespace tarvex {

struct Marginal_predictions_args {
  // in
  const Array1<tylinklist::Linklist>& rows;  // heads 1..NEQ by equation, keyed by prediction column
  const Array1<double>& sol;                 // solutions by equation
  const Array2<double>& covariance;          // NEQ x NEQ
  std::int64_t NEQ = 0;
  std::int64_t left_out_first = 0;           // equations left_out_first..left_out_last are not read
  std::int64_t left_out_last = -1;
  const Array2<std::int64_t>& pairs;         // 2 x count, as the absorption left it: (1, j) offset, (2, j) group start
  std::int64_t count = 0;                    // prediction columns
  // out
  Array1<double>& values;                    // 1..count
  Array1<double>& cov;                       // the absorption's layout: cov(i, j), i <= j, at pairs(1, j) + i
};

// Frame "MARGINAL_PREDICTIONS". False (a message added) when the rows or the
// layout do not match the fit; the outputs are then left as they were.
bool marginal_predictions(Error_handler& errh, const Marginal_predictions_args& a);

}  // namespace tarvex
