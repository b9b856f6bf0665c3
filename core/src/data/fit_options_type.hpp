// The two fit switches of a fit job, reset with the job options at the start
// of every process call and read by the iteration.
#pragma once

#include <string_view>

namespace tarvex {

struct Fit_options {
  bool drop_small_variance = true;  // option "drop_small_variance"
  bool g5vxxail_tol_42 = false;     // option "g5vxxail_tol_42"
};

// The default switches: drop_small_variance true, g5vxxail_tol_42 false.
void fopt_initialise(Fit_options& fit);

// On the debug channel: the opening title, one logical line per switch, the
// closing title.
void fopt_dump(const Fit_options& fit, std::string_view title);

}  // namespace tarvex
