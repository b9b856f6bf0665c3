// What the fit job settles for the iteration before handing over to it: the
// fault counters, the two sentinel starting values the iteration compares its
// first log-likelihoods with, the packed size of the dense block, the working
// dispersion of a generalised model, the first free parameter, the solver
// choice and the iteration counters. The driver sets every member at each
// job before the iteration reads them.
#pragma once

#include <cstdint>

namespace tarvex {

struct Iteration_start {
  std::int64_t fault_count = 0;           // faults met in the iteration
  std::int64_t second_fault_count = 0;    // faults of the second kind
  double first_start_value = 0.0;         // -1.2e13 at the start of a job
  double second_start_value = 0.0;        // -1.2e21 in single precision, widened
  std::int64_t dense_packed_size = 0;     // n(n+1)/2 for n dense equations
  double dispersion = 0.0;                // working dispersion of a generalised model
  std::int64_t first_free = 1;            // first parameter that is not 0 or missing
  std::int64_t iteration_count = 0;
  std::int64_t second_iteration_count = 0;
  std::int64_t third_iteration_count = 0;
  std::int64_t first_solver_member = 0;
  std::int64_t solver = 0;                // the blup setting the equations are solved with
  std::int64_t em_updates = 0;            // EM updates of US x I structures; 5 when not given
};

}  // namespace tarvex
