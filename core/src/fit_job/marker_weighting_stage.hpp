// The iterative marker weighting of a genomic fit. After each iteration the
// marker effects are back-solved from the genotype BLUPs of the term on the
// markers' G-inverse, every marker gets a new weight from its effect (small
// weights may be set to 0), and before the next iteration's solve G =
// Z diag(w) Z' is formed and inverted again with those weights. The fit
// thus moves the variance parameters and the weights together.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "fit_job/marker_effects_stage.hpp"

namespace tarvex {

struct Marker_weighting_state {
  std::int64_t reformed_for = 1;  // the last iteration whose G was re-formed
  double weight_change = 0.0;     // largest change of a weight in the last step, relative to the largest weight
};

// A weighting fit is not at its end while a weighting step still moves a
// weight by more than this share of the largest weight.
inline constexpr double marker_weight_tolerance = 1e-8;

// Frame "MARKER_WEIGHTING". Runs at the head of iteration k, before its
// solve; does nothing unless the marker file asked for a weighting method.
// On the first iteration the iterations run after convergence become 6 when
// they were 0 (the weights go on moving once LogL has settled). From the
// second on, once per iteration (a repeated head after a halved step does
// nothing more): the effects of the last solve and their new weights
// (gblupeffects), then G formed and inverted in place from the new weights
// (gblupgiv; saved again when "save" asks for it). While a step moves the
// weights by more than the tolerance, at least two iterations remain after
// convergence, so that LogL settling does not end the fit before the
// weights do. A model without a term on
// the markers' G-inverse is not weighted: method becomes -1 and a notice
// says so.
void marker_weighting_step(Error_handler& errh, Core_data& core, Marker_weighting_state& state, std::int64_t k,
                           std::int64_t& extra_iterations);

// At the end of a weighting fit: when its last step still moved the weights
// by more than the tolerance, a status of convergence becomes " Warning:
// LogL not converged" and a warning gives the change: LogL may be steady
// while G is not.
void marker_weighting_end(Error_handler& errh, const Core_data& core, const Marker_weighting_state& state,
                          std::string& status);

// The first time the marker term is found: its structure is kept, and when
// "rtmethod" is 0 and the term's variance is estimated (constraint code at
// most 3: not fixed, constrained or held), the degrees-of-freedom offset of
// the weighting rule becomes 0.
void marker_term_found(Core_data& core, const Marker_term& term);

}  // namespace tarvex
