// The fit object's tables as the iteration reads them: the term names in
// model order, the iteration's read-only view (G5vitr_model) of the
// known-matrix store, the design rows and the equation layout that the
// set-up left in Core_data, and the fit's point (the variance tables and
// the structure store) that the passes evaluate and change. Both hold
// references: they live no longer than the Core_data and the names they
// were made from.
#pragma once

#include <string>

#include "json/communication_type.hpp"
#include "fit_job/core_data_type.hpp"
#include "iteration/g5vitr.hpp"

namespace tarvex {

// The trimmed factor name of every model term, in model order.
Array1<std::string> model_term_names(const Core_data& core);

// Whether model term l takes no part in the fit, so that the reports of
// fitted effects pass it over (its equations still hold their places).
// Without imputation the only terms of a submodel are the main effects the
// set-up adds for the variables inside interactions (submodel 1), which the
// equations of the fit (submodel 0) leave out; with imputation every
// submodel is fitted in turn and all are reported.
bool term_outside_fit(const Core_data& core, std::int64_t l);

// The place of equation e (1..n) of the dense block in the inverted block
// that an iteration leaves (its elimination order, `eqorder` row 2), for
// reading that block in equation order.
Array1<std::int64_t> dense_block_positions(const Fit_state& s, std::int64_t n);

G5vitr_model iteration_model(Core_data& core, const Communication& comm, const Array1<std::string>& term_names);

// The fit's point as the iteration evaluates it: the variance tables and
// the structure store of Core_data, which the passes of the fit change.
Model_point iteration_point(Core_data& core);

}  // namespace tarvex
