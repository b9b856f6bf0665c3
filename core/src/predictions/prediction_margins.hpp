// The one-way margins of a two-way table of predictions ("fitmargin"): for
// each level of either factor the prediction averaged over the levels of
// the other, with its variance. With every cell estimable these are plain
// means of the cells. Otherwise the additive model (a mean, column effects
// and row effects, each set coded to sum to zero) is fitted to the
// estimable cells by least squares; the margins come from that fit, and
// each non-estimable cell is given the additive model's value and its
// variance. Every fitted quantity is a linear function L y of the estimable
// predictions y, with variance L V L'.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "predictions/prediction_differences.hpp"

namespace tarvex {

struct Fitted_margins {
  // nB margins of the second factor, then nA of the first; their variances
  // and flags in the same order (flag 1 when every cell of the level is
  // estimable, else the smallest estimability code among its cells).
  std::vector<double> margin, variance;
  std::vector<std::int64_t> flag;
  // Per cell (1-based, the second factor fastest; entry 0 unused): the
  // additive model's value and variance for the cells that are not
  // estimable (untouched, 0, for estimable cells).
  std::vector<double> cell_value, cell_variance;
  // Singular pivots met in the additive fit; nothing else is set then.
  std::int64_t failures = 0;
};

// The statement's nA x nB cells are predictions 1 .. nA·nB of `pv`, cell
// (a, b) being prediction (a - 1)·nB + b. Frame "G5VPRZ".
Fitted_margins g5vprz(Error_handler& errh, const Statement_predictions& pv, std::int64_t nB, std::int64_t nA);

}  // namespace tarvex
