// The update's schedule, carried from one iteration to the next: the EM
// flag in force, the stage of the factor-analytic loadings and the damping
// counter. The first two start from job options ("emflag"/"pxem",
// "ailoadings", or the loadings' stage a restart chose where the job gave
// none), which stay as the job gave them; the fit moves its own
// copies here (the EM flag can become 5 for the rest of the fit, the
// loadings' stage moves on, the damping counter follows LogL). A refit of
// the same job goes on from the schedule the last fit left.
#pragma once

#include <cstdint>

namespace tarvex {

struct Update_schedule {
  // Tens: iterations that offer every US block the EM update; units: the
  // EM variant.
  std::int64_t em_flag = 0;
  // The iteration from which all XFA loadings are updated together.
  std::int64_t xfa_stage = 0;
  // Damping counter of the update (-1 switches damping off).
  std::int64_t damping = 0;
  // Taken from the job options (the first fit of the job sets it).
  bool started = false;
};

}  // namespace tarvex
