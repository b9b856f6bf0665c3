// The fit object's tables as the iteration reads them: the term names in
// model order and the iteration's view (G5vitr_model) of the variance
// tables, the stores, the design rows and the equation layout that the set-up
// left in Core_data. The view holds references: it lives no longer than the
// Core_data and the names it was made from.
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

}  // namespace tarvex
