// The bisquare spatial basis of a model term: the grid set-up of the term
// set-up and the evaluation of every basis function at one point, which the
// design rows and the prediction rows call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "data/bisquare_knot_record_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct Bisquare_args {
  // in
  std::string_view name;            // the term name, trimmed
  std::int64_t intervals = 0;       // requested number of intervals g
  std::int64_t x_column = 0;        // data column of x
  std::int64_t y_column = 0;        // data column of y (below 1: none)
  const Array2<double>* summary = nullptr;  // per column: MinNon0, Mean, MaxNon0 in rows 1..3
  std::optional<std::int32_t> res_unit;     // residual-check file, when output goes to files
  // out
  std::int64_t* total = nullptr;            // number of basis functions, the term's size
  Bisquare_knot_record* knots = nullptr;
};

// Frame "BISQUARE". Without a y column: the error "Need X and Y coords for
// BISQUARE function" (not terminating), total 0 and a cleared record.
void bisquare(Error_handler& errh, const Bisquare_args& args);

// All `total` basis functions of the record at (x, y); zeros where the point
// lies outside a function's support. A cleared record gives an empty vector.
void bisqubasisfun(double x, double y, std::vector<double>& basis, const Bisquare_knot_record& knots);

}  // namespace tarvex
