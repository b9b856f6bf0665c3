// A residual variance whose REML maximum is 0 beside random terms. In the
// ratio form (the components as ratios to a residual scale profiled out of
// the likelihood) that maximum is the limit of ratios growing without bound
// while the scale shrinks: the iterations creep towards it and never reach
// it. The scale is then held at a bound b, small against the variances of
// the random terms, with code B, as a known scale: the random terms'
// parameters become their variances (the ratios times the profiled scale)
// and LogL is that of the held scale, within about b times the scale's
// score of the maximum at 0.
#pragma once

#include <cstdint>

#include "iteration/fit_state_type.hpp"
#include "keepgm.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

// The bound b as a fraction of the largest variance of the random terms.
inline constexpr double residual_scale_bound_fraction = 1e-6;

// Holds the residual scale of a single-trait fit of one residual section at
// its bound when the update marked the scale singular (code S) while a
// ratio still rises (`gain` > 0: the LogL the rising ratios promise) and the
// residual variance s.sigma2 is below 1e-2 of the largest variance of the
// random terms. Only models whose estimated parameters other than the scale
// are variance ratios and correlations are moved; the values, the previous
// values and the history of the ratios are carried to variances. Not again
// once released. Returns whether the scale was held.
bool hold_residual_scale_at_bound(Variance_structure_tables& vs, Fit_state& s, Parameter_history& history,
                                  double gain);

// The score of the held scale b at the point last evaluated. V is linear in
// b and the variances v_j of the random terms, so tr(PV) = nu and y'PVPy =
// y'Py give y'Py - nu = 2 (b U_b + sum_j v_j U_j): U_b from the scores U_j
// of the variances (their values from s.previous, where the scores were
// formed), y'Py and nu of that iteration.
double held_residual_scale_score(const Variance_structure_tables& vs, const Fit_state& s, double ypy, double nu);

// At a steady point with the scale held, the bound holds while the scale's
// score points below it. Otherwise the scale is released (profiled again,
// code P, the variances carried back to ratios to b, the scale then
// profiled afresh) and true is returned. False when the scale is not held or stays held.
bool release_residual_scale_from_bound(Variance_structure_tables& vs, Fit_state& s, Parameter_history& history,
                                       double ypy, double nu);

}  // namespace tarvex
