// The parameter update of one iteration: turns the average-information (AI)
// matrix and the REML scores into new variance parameters by a damped
// Newton step under step control (damping counter, diagonal inflation,
// aliased and singular parameters, step rules per parameter type and space,
// a variance-inflation restart, one restrained re-solve, oscillation
// control, step-scale recovery). Tied parameters take their set's step; a
// variance-component block is stepped in its own parameters (sigma_m =
// M sigma_n) and its modelled parameters are restrained to their space
// afterwards. Nothing is kept between calls: the damping
// counter, step scales, previous values and codes live in the caller's
// arrays. Non-estimable parameters are never errors, only codes. Allocation
// failures add code -999 and set the terminate flag. Frame "G5VUPD".
#pragma once

#include <cstdint>
#include <functional>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "update_result_type.hpp"
#include "update_schedule_type.hpp"

namespace tarvex {

// PSpace marks that live inside one update (see the update's contract).
inline constexpr std::int64_t pspace_xfa_waiting = 11;     // loading not updated this iteration
inline constexpr std::int64_t pspace_modified_offset = 50; // 51..53: step modified in this update
inline constexpr std::int64_t pspace_em_offset = 60;       // 61..: updated by EM in this update
inline constexpr std::int64_t pspace_shrinking = 77;       // shrinking towards zero; Z next iteration

// The code a parameter had before this update marked its step as modified.
constexpr std::int64_t without_modified_mark(std::int64_t code) {
  return code > pspace_modified_offset && code < pspace_modified_offset + 10 ? code % 10 : code;
}

// Parameter type 8 (letter "r"): a value with a lower bound of its own.
inline constexpr std::int64_t gtype_bounded = 8;

// The update reads the related-parameter number above this as "short
// correlation rule" (set by the parameter set-up).
inline constexpr std::int64_t rp_gn_short_rule = 99990;

// What the unstructured-block services see and may change while they run
// inside an update: the current values, the values that restarts start
// from, the codes and the step scale.
struct G5vupd_us_view {
  Array1<double>& gammas;
  Array1<double>& start_values;   // E: restarts start from these
  Array1<std::int64_t>& PSpace;
  double& step_scale;
  // Read by the EM services: the values at entry (E0), the reduced AI
  // matrix (packed, then the n reduced scores), the scores of this pass
  // (AI(n(n+1)/2 + i)), the position map, the AI order, the count of
  // modified steps, the iteration and the EM flag in force (which they may
  // set to 5 for the rest of the fit). The EM services count the US
  // matrices they modify in us_modified.
  const Array1<double>* entry_values = nullptr;
  const Array1<double>* reduced = nullptr;
  Array1<double>* scores = nullptr;
  // The reduced scores at entry (n), before any re-solve adjusted them.
  const Array1<double>* entry_scores = nullptr;
  const Array2<std::int64_t>* map = nullptr;
  std::int64_t n = 0;
  std::int64_t* modified = nullptr;
  std::int64_t iteration = 1;
  std::int64_t* em_flag = nullptr;
  std::int64_t* us_modified = nullptr;
};

// The EM fall-back and the block check of unstructured variance blocks.
// Either may be empty (no such services: no EM update, no block check).
struct G5vupd_us_services {
  // Offered the AI positions flagged for EM (positions(1..count)); returns
  // 0 when no EM update was made, 1 when one was made (new values written
  // into start_values), 2 when it halved the step scale and asks a restart.
  std::function<std::int64_t(Error_handler&, G5vupd_us_view&, const Array1<std::int64_t>& positions,
                             std::int64_t count)>
      em_update;
  // Checks the block of structure `structure`; 1 fine, 2 step scale halved
  // (restart), 3 the block was pulled back (ends the structure checks).
  std::function<std::int64_t(Error_handler&, G5vupd_us_view&, std::int64_t structure)> block_check;
};

struct G5vupd_args {
  // in/out
  Array1<double>* gammas = nullptr;         // 1..np, the values
  // in
  std::int64_t np = 0;
  const Array2<std::int64_t>* map = nullptr; // row 1: position of a parameter; row 2: parameter of a position
  std::int64_t n = 0;                        // order of the AI matrix
  // in/out: packed AI (n(n+1)/2) followed by the n scores. On return the
  // packed part holds the inverse of the reduced, damped AI matrix; the
  // scores are the folded and restrained scores.
  Array1<double>* AI = nullptr;
  // out: allocated here; filled when aiopt_reduced_ai > 0
  Array1<double>* reduced_ai = nullptr;      // n(n+1)/2
  Array2<double>* reduced_scores = nullptr;  // np x 2: reduced scores, values at entry
  // in
  std::int64_t nstruc = 0;
  const Array2<std::int64_t>* struc = nullptr;
  // in: the reduced-AI switch is read
  const Array1<std::int64_t>* AIOPT = nullptr;
  double dLogL = 0.0;                        // change of the log-likelihood
  // out
  Array1<double>* us_quadratic = nullptr;    // one per structure
  double* nonzero_count = nullptr;
  // in/out
  Array1<double>* previous = nullptr;        // 1..np
  // in
  const Array1<std::int64_t>* Type = nullptr;
  // in/out
  Array1<std::int64_t>* PSpace = nullptr;
  // in
  // 0: no relationship; q > 0: tied to q at RP_scale; -f: a member of the
  // variance-component block whose first parameter is f.
  const Array1<std::int64_t>* RP_GN = nullptr;
  // One scale per parameter; with a variance-component block, its
  // description follows: 1000 n + m, M (m x n, row by row), then X with
  // sigma_n = X' sigma_m (m x n).
  const Array1<double>* RP_scale = nullptr;
  const Array1<double>* lower_bounds = nullptr;  // read for type-8 parameters
  std::int64_t recovery_updates = 0;         // > 0: scale recovers by 0.1/that per update
  // in/out
  double* step_scale = nullptr;              // s
  // out: modified steps, at the end the largest change in % of its s.e.
  std::int64_t* change_statistic = nullptr;
  // in
  std::int64_t held_parameter = 0;           // left at its value (0: none)
  // out
  std::int64_t* restrained_count = nullptr;
  // in
  std::int64_t iteration = 1;
  // in/out
  double* damping_factor = nullptr;          // f
  double* saved_scale = nullptr;             // s0
  std::int64_t* aliased_count = nullptr;     // added to
  // in/out: the EM flag, the loadings' stage and the damping counter
  Update_schedule* schedule = nullptr;
  const G5vupd_us_services* us_services = nullptr;
  // in: the residual variance that the parameter values are ratios to (1
  // when they are variances themselves); it puts the singularity floors in
  // the units of the response.
  double residual_scale = 1.0;
};

// Returns what the update did (the change measure, restrained re-solves,
// AI singularities, step status and the US matrices its EM fall-back
// modified); a default record when it could not run.
Update_result g5vupd(Error_handler& errh, const G5vupd_args& args);

// The damping counter and factor of an update (its first step), exposed for
// the driver's report: c and s move with dLogL from the second iteration on
// unless c = -1; returns the new damping factor.
struct G5vupd_damping {
  std::int64_t c = 0;     // in/out
  double s = 1.0;         // in/out, step scale
  double s0 = 1.0;        // in/out, saved scale (set at the first iteration)
  double f_prev = 1.0;    // in
};
double g5vupd_damping(G5vupd_damping& d, std::int64_t iteration, double dLogL);

}  // namespace tarvex
