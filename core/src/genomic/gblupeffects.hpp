// Marker effects from a genomic BLUP: the genotype BLUPs u of the term on
// the G-inverse formed from the markers are turned back into marker effects
// a_j = w_j z_j' G^-1 u, with their standard errors from the term's block of
// C-inverse, and written to the marker-effect (.mef) file, which a later
// job's marker file reader takes as its starting effects and weights.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "genomic/marker_data_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// The centred value z_ij of marker j for genotype i, as G is formed from it
// (code * scale in single precision - centre; 0 for a missing code).
double marker_centred_value(const Marker_data& md, std::int64_t i, std::int64_t j);

struct Gblupeffects_args {
  // in
  const Array1<double>* ginv = nullptr;  // G-inverse, packed lower by rows, order md.ids
  const Array1<double>* blups = nullptr;  // the term's md.ids solutions, u(1 .. ids)
  double sigma2 = 0.0;                    // the term's variance (for the weighting method)
  std::optional<std::int32_t> res_unit;   // the .res file's unit, when open
};

// Frame "GBLUPEFFECTS". effects(j) = weights(j) * sum_i (G^-1 u)_i z_ij;
// 0 for a marker of weight 0 and where |sum| < 1e-8. A weighting job
// (method > 2) then takes one gblup_reweight step.
void gblupeffects(Error_handler& errh, Marker_data& md, const Gblupeffects_args& a);

// One step of the marker-weighting method (method > 2) from the current
// effects a_j, with k = chi_df, t = mdfoffset, S = sum_2pq, m = markers and
// s2 the term's variance: w_j = (a_j^2/s2 + (k - t)/S)/(k + 1) (rtmethod < 2)
// or (a_j^2/s2 + k - t)/(k + 1); with fbb > 0 the weights below a threshold
// that follows the smallest weight are set to 0 (zeroed counts them); then
// S = m sum w_j 2p_j(1-p_j) / W and sum_2pq_sq = (m/W)^2 sum (w_j 2p_j(1-p_j))^2,
// W = sum w_j (kept when every weight is 0). The lines of each step go to
// `res_unit` when it is open.
void gblup_reweight(Marker_data& md, double sigma2, std::optional<std::int32_t> res_unit = std::nullopt);

struct Gbluppev_args {
  // in
  const Array1<double>* ginv = nullptr;  // as for gblupeffects
  const Array2<double>* c = nullptr;     // the term's ids x ids block of C-inverse times the residual scale
  double sigma2 = 0.0;                   // the term's variance
  // out
  Array1<double>* se = nullptr;  // one per marker
};

// Frame "GBLUPPEV". With M = G^-1 C G^-1, q1 = z_j' M z_j, q2 = z_j' G^-1 z_j
// and e = 1/w_j - q2 (1/w_j taken as 0 for weight 0): se_j = w_j sqrt(q1 +
// e sigma2) when e > 0, else -w_j sqrt(q1 + |e| sigma2), so a negative value
// marks a marker whose prior term is not positive. All 0 when pev < 1.
void gbluppev(Error_handler& errh, const Marker_data& md, const Gbluppev_args& a);

// Frame "GBLUPREPORT". Writes the marker-effect file `file`: a header line,
// then per marker its label (16 characters), effect, standard error and
// weight (each g16.7). Nothing when every effect is 0 or the marker term was
// not found (method -1). A file that cannot be opened stops the job. When
// `res_unit` is open it gets the listing of the larger effects: with
// e = 4.5 mean |effect|, each marker whose |effect| exceeds e (method 0), or
// whose weight exceeds the listing cut-off (method > 0), with a bar of
// round(|effect| / e / 4) stars (at most 99).
// With `scratch` the file is a nameless scratch file in the folder of
// `file` (the working folder when it names none), gone when closed: a fit
// that writes no result files leaves no file behind.
void gblupreport(Error_handler& errh, const Marker_data& md, const Array1<double>& se, const std::string& file,
                 std::optional<std::int32_t> res_unit = std::nullopt, bool scratch = false);

// Reads the starting effects and weights of a marker-weighting job from a
// marker-effect file written by gblupreport (the header line, then per
// marker the label and three g16.7 fields: effect, not kept, weight). A file
// that does not exist is skipped; a short or unreadable one keeps the
// starting values of the markers it did not reach, with a warning.
void read_marker_effect_file(Error_handler& errh, Marker_data& md, const std::string& file);

}  // namespace tarvex
