// The empirical covariance/correlation matrix of the residuals of a section
// whose residual model crosses two structures (traits by units, say), and
// the section's fitted residual matrix when it has one, written to a unit
// (the residual-check file). The matrix is over the structure of smaller
// order; the other's levels are the replicates. Frame "VARRES".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// The fitted residual matrix: storage kind 9 (packed lower triangle), 2 or
// 8 (diagonal); kind 0 when the section has none.
struct Varres_fitted {
  std::int64_t kind = 0;
  std::span<const double> values;
};

struct Varres_args {
  bool print = true;
  std::int64_t section = 1;
  std::span<const double> residuals;
  std::int64_t order1 = 0, order2 = 0;    // the two structures' orders
  std::int64_t class2 = 0;                // the second structure's class code
  Varres_fitted fitted;
  std::int64_t stride = 0;                // between successive first-structure levels
  std::int32_t unit = 11;
  std::int64_t divisor = 0;               // below 1: 1
  std::string_view name;                  // "Residuals", blank-padded to 12
  const Array1<std::string>* class_names = nullptr;
};

void varres(Error_handler& errh, const Varres_args& a);

}  // namespace tarvex
