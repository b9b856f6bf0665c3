// The genomic relationship matrix formed from the fit's marker data and
// inverted into a known-matrix entry, so that a genetic term of the model
// can take it like a G-inverse read from a file.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "genomic/marker_data_type.hpp"
#include "numerics/ainv_mtx_type.hpp"

namespace tarvex {

// Frame "GBLUPGIV". Forms G = Z diag(weights) Z' over the genotypes of `md`
// (z = code * scale - centre, 0 for a missing code; markers of weight 0 left
// out; fbboffset * 1e-5 on the diagonal), inverts it and leaves the inverse
// in `entry` as a dense packed matrix with log|G| as its log-determinant.
// With nsd 1 a generalised inverse is taken and at most one singular row is
// accepted. Failures stop the job through the handler; `entry` is then
// left reset.
void gblupgiv(Error_handler& errh, Ainv_mtx& entry, Marker_data& md, std::int64_t print);

// Saves the inverse that gblupgiv left in `entry` into `folder` (the job's
// file root's folder; "" the working folder): with save 1 "GRR.giv", text,
// row i of the lower triangle (i,1) .. (i,i) in "(10f12.6)", each row on new
// lines; with save 2 or more "GRR.dgiv", one unformatted record of the i
// 8-byte reals per row. A file that cannot be opened stops the job.
void save_grm_inverse(Error_handler& errh, const Ainv_mtx& entry, const Marker_data& md, const std::string& folder);

}  // namespace tarvex
