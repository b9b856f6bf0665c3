// An update can move the parameters to where a structure cannot be
// evaluated: a spatial correlation matrix that does not factor (a Gaussian
// kernel at a correlation near 1 is positive definite in exact arithmetic
// but not in floating point). The likelihood does not exist there, so the
// step is reduced, halved back toward the parameters of the last complete
// evaluation, as a step that lowers LogL too much is, and the iteration is
// run again; the fit ends with the error only when no reduced step can be
// evaluated.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

struct Inadmissible_step {
  std::vector<double> evaluated;     // parameters of the last complete evaluation
  std::vector<double> start_values;  // parameters and codes the current iteration started with
  std::vector<std::int64_t> start_codes;
  std::int64_t messages_before = 0;  // messages in the handler when the iteration started
  std::int64_t halvings = 0;         // reductions of the current iteration's step
  bool noticed = false;
};

// At the start of an iteration: what a step back needs.
void inadmissible_step_start(const Error_handler& errh, const Variance_structure_tables& vs, Inadmissible_step& st);

// After an iteration that evaluated without fault: its parameters are the
// new point to step back to.
void inadmissible_step_evaluated(Inadmissible_step& st);

// After an iteration that ended the handler: true when the cause was a
// structure that could not be evaluated at the parameters of a step, which
// is then halved (the handler's messages of the iteration dropped, its
// flag cleared, a notice given once) for the iteration to run again.
bool inadmissible_step_back(Error_handler& errh, Variance_structure_tables& vs, Inadmissible_step& st);

}  // namespace tarvex
