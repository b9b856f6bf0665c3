// What one iteration says about how its parameter update went: the size of
// the step it took, how often it was held back, what it found singular in
// the AI matrix and how many US matrices had to be mended on the way. The
// update returns it (g5vupd), the AI step completes it, and Fit_state keeps
// the last one for the fit driver: the trace line, the parameter history,
// the convergence tests and the end-of-fit notices read it there. The
// option vectors hold settings only; none of this goes back into them.
#pragma once

#include <cstdint>

namespace tarvex {

// The step status of a step taken at full length.
inline constexpr std::int64_t step_status_full = 1000;

struct Update_result {
  // The largest change of a parameter in percent of its standard error
  // (raised to the modified steps, 100 after a restart).
  std::int64_t change = 0;
  // Restrained re-solves of the update.
  std::int64_t restrained = 0;
  // Parameters the update found singular in the AI matrix.
  std::int64_t ai_singular = 0;
  // int(1000 x min(s, 1/s)) for the step scale s of the last pass;
  // step_status_full is a full step.
  std::int64_t step_status = 0;
  // AI position of the reference parameter that the iteration took out of
  // the update (0: none).
  std::int64_t reference_removed = 0;
  // US matrices the iteration had to modify to keep them positive
  // definite: by the structure evaluation, then by the update's EM
  // fall-back (which counts its own in the record it returns).
  std::int64_t us_modified = 0;
};

}  // namespace tarvex
