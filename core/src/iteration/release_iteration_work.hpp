// The storage a fit keeps from one iteration to the next only so that the
// next one need not lay it out again, given back once the last iteration
// is done: the reports and the services after the fit lay their own tables
// out beside what the fit holds, and would otherwise hold this work through
// that peak for nothing. Only storage that nothing after the iterations
// reads goes, and only storage whose next user rebuilds it unasked with the
// same contents (a later evaluation at the fit's state then gives the same
// results bit for bit, as the first iteration of a fit does): the
// absorption's run work, update slots and value slots, the selected
// inverse's plan and work with its copy-out map, the assembly's kept sums
// and work, and the scores' kept positions and work. The factor, its
// structure, the copied-out rows of C-inverse, the solutions and every
// result stay.
#pragma once

#include "fit_state_type.hpp"

namespace tarvex {

void release_iteration_work(Fit_state& s);
// The same where the factor's storage holds more than `limit` bytes (the
// state's iteration_work_limit): only a large fit gains by it, and a small
// one keeps its work for an evaluation after the fit, as it always has.
// True when the work was given back.
bool release_large_iteration_work(Fit_state& s, double limit);

}  // namespace tarvex
