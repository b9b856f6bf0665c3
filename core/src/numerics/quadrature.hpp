// Gauss-Hermite quadrature for the GLMM over one to three random effects:
// the 10- and 20-point rules for the standard normal density (weights
// summing to 1), and the set-up of the loading matrix and the grid of
// quadrature points from the design rows of the random effects.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Table positions 1..10 hold the 10-point rule, 11..30 the 20-point rule,
// each in increasing abscissa order.
inline constexpr std::int32_t quadaw_size = 30;
double qua(std::int32_t position);  // abscissa at a table position
double quw(std::int32_t position);  // weight at a table position

struct Quinit_args {
  // in
  std::int64_t nd;  // dimensions (random effects), 1..3
  std::int64_t ne;  // design rows that carry the loadings
  // out
  Array2<double>& loadings;  // nd x ne
  // in
  std::int64_t ignored;
  const Array1<double>& values;          // design-row entry values
  const Array1<std::int64_t>& columns;   // design-row entry columns
  const Array1<std::int64_t>& rowstarts; // entries stored before each row
  // out
  Array2<double>& points;  // nd x npoints
  Array1<double>& weights; // npoints
  // in
  std::int64_t npoints;  // qpoint^nd
  std::int64_t qpoint;   // points per dimension: 10 or 20
};

// Frame "QUINIT". Only the 10- and 20-point rules exist: any other qpoint,
// or npoints other than qpoint^nd for nd = 1..3, is a terminating error and
// nothing is allocated. Loading (k, j) is the value of the entry of design
// row j whose column is k + 1 (0 when absent); a row's first entry is not a
// loading.
void quinit(Error_handler& errh, const Quinit_args& args);

// True when a rule of qpoint points per dimension is tabulated; otherwise
// quinit's terminating error, so that a caller can refuse the count before
// it sizes anything by it.
bool quinit_rule_available(Error_handler& errh, std::int64_t qpoint);

}  // namespace tarvex
