// The grid of a bisquare term: the squared radii of the three levels of
// basis functions, the grid spacing and origin, the function counts of the
// levels and the phases of the coarse grids. Set once per term by
// bisquare during the term set-up; read by bisqubasisfun for every record
// and prediction point. A cleared record (total 0) codes nothing.
#pragma once

#include <cstdint>

namespace tarvex {

struct Bisquare_knot_record {
  double r1_squared = 0.0;  // (1.5 step)^2
  double r2_squared = 0.0;  // (4.5 step)^2
  double r3_squared = 0.0;  // (13.5 step)^2
  double step = 0.0;
  double x0 = 0.0;  // grid point i lies at x0 + i step
  double y0 = 0.0;
  std::int64_t n1 = 0;     // nx ny level-1 functions
  std::int64_t n12 = 0;    // n1 + the level-2 functions
  std::int64_t total = 0;  // n12 + the level-3 functions
  std::int64_t nx = 0;
  std::int64_t ny = 0;
  std::int64_t px = 0;  // phase of the coarse grids along x
  std::int64_t py = 0;
};

}  // namespace tarvex
