// A fit that creeps toward a flat maximum: where the average information
// overstates the curvature along a ridge, each update covers the same
// fraction of the remaining distance in the same direction, LogL gains
// a little less each time, and the parameters settle only after many
// iterations (the LogL test stops them percents short); or each update
// overshoots and the parameters swing about the maximum by a shrinking
// fraction. Two successive updates along one line with a steady ratio r
// of their lengths (negative when the second turns back) show where the
// sequence goes: the limit lies at the last step times 1 / (1 - r)
// (Aitken's extrapolation). The extrapolation is taken only in
// that regime (both LogL changes small rises, full unrestrained steps, the
// same free parameters) and only where it keeps every parameter well
// inside its bounds; a wrong jump is met by the update's own control of a
// LogL that falls.
#pragma once

#include <cstdint>
#include <vector>

#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

struct Creep_extrapolation {
  std::vector<double> last_step;        // the previous update's step, empty when none
  std::vector<std::int64_t> last_codes;  // the codes it was taken with
  std::int64_t extrapolations = 0;
};

struct Creep_step {
  const std::vector<double>* before = nullptr;  // parameters the iteration evaluated
  double logl_change = 0.0;                     // this iteration's LogL less the previous one's
  double previous_change = 0.0;                 // the previous iteration's
  bool full_step = false;                       // the update took its full step without restraint
};

// Whether a straight step between two sets of parameters keeps every
// structure valid: no ties, no variance-component model, no free parameter
// of a matrix structure (whose positive definiteness a straight line does
// not keep).
bool straight_steps_allowed(const Variance_structure_tables& vs);

// Records this iteration's update (vs.gammas less *in.before) and, when it
// continues the previous one at a steady ratio, moves vs.gammas on to the
// extrapolated limit. True when it did.
bool creep_extrapolate(Variance_structure_tables& vs, const Creep_step& in, Creep_extrapolation& st);

}  // namespace tarvex
