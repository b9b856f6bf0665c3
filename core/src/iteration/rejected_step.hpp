// A step that lowers LogL by much is taken back. The update's own rules
// keep each parameter in its space, but they look at one parameter at a
// time: a joint step can still carry the fit far past the maximum (a
// spatial correlation thrown from 0.2 to near 1 while the field's variance
// is thrown to its bound), where the next step throws it back, and the fit
// cycles between two points below the maximum. The update's damping
// answers the first fall of LogL in a fit; when an evaluation shows LogL
// fallen again by more than the tolerance, the step is replaced by a
// damped Newton step from the last accepted point (its AI matrix plus
// lambda times its diagonal, Levenberg-Marquardt), shorter than the one
// that failed, and the iteration runs again there; later steps keep within
// a radius. Only the free parameters take the damped step; the others keep
// what the update gave them. Fits whose LogL does not fall by that much
// twice are not touched.
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "fit_state_type.hpp"
#include "lbound_array.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// What an iteration starts from, restored when its step is taken back.
struct Iteration_start {
  std::vector<double> gammas, previous;
  std::vector<std::int64_t> codes;
  double step = 1.0, saved_scale = 1.0, damping_factor = 1.0;
  Update_result update;      // the record of the update before the iteration
  Update_schedule schedule;  // and its schedule
  Evaluation evaluation;     // what the pass before the iteration returned
  Evaluation_request request;  // what the driver asked of the passes then
  Settled_options settled;     // and what the passes had settled of the options
};

struct Rejected_step {
  Iteration_start start;  // of the current iteration
  // The last accepted evaluation: its parameters, LogL, AI matrix (packed
  // over the AI positions), scores, and the parameter at each position.
  bool have_accepted = false;
  std::vector<double> point;
  std::vector<std::int64_t> point_codes;
  double logl = 0.0;
  std::vector<double> ai, scores;
  std::vector<std::int64_t> param_at;
  std::int64_t held = 0;          // the residual scale the update holds (0: none)
  // Once a step was taken back: the scaled length (by the AI diagonal) the
  // steps keep within, and the last step's length and the parameters it
  // reached.
  double radius = 0.0;
  double step_length = 0.0;
  std::vector<double> proposed;
  std::int64_t retries = 0;       // damped steps from the accepted point
  std::int64_t total = 0;         // damped steps in the fit
  std::int64_t falls = 0;         // falls of LogL above the tolerance in the fit
  bool noticed = false;
};

// At the start of an iteration: what taking its step back needs.
void rejected_step_start(const Variance_structure_tables& vs, const Fit_state& s, Rejected_step& st);

// After an iteration evaluated LogL (logl, without the reported base) at the
// parameters it started with and updated them. When LogL fell by more than
// the tolerance from the last accepted point, the iteration's start is
// restored with the parameters moved to a damped step from that point, and
// true is returned: the iteration is to run again. Otherwise the
// evaluation becomes the accepted point.
bool rejected_step_check(Error_handler& errh, Variance_structure_tables& vs, Fit_state& s, double logl,
                         Rejected_step& st);

}  // namespace tarvex
