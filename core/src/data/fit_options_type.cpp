// The fit switches: their defaults and their dump.
#include "fit_options_type.hpp"

#include "debug_utilities.hpp"

namespace tarvex {

// Sets both switches to their defaults by replacing the whole struct, so no earlier setting
// survives, and writes their current values between a framed opening and closing title.
void fopt_initialise(Fit_options& fit) { fit = Fit_options{.drop_small_variance = true, .g5vxxail_tol_42 = false}; }

void fopt_dump(const Fit_options& fit, std::string_view title) {
  dump_title(title, {.framed = true});
  pp_dump_logical_scalar("drop_small_variance", fit.drop_small_variance, 1);
  pp_dump_logical_scalar("g5vxxail_tol_42", fit.g5vxxail_tol_42, 1);
  dump_title(title, {.framed = true, .closing = true});
}

}  // namespace tarvex
