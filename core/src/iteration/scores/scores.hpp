// The trace parts of the scores (the first derivatives of the residual
// log-likelihood) read off the selected inverse C-inverse of an iteration.
// The public headers of this sub-folder:
//
//   cinv_blocks.hpp  condensed C-inverse blocks for the random-effect scores:
//                Cinv_view, g5vscf, g5vscb, g5vsca, and the loadings of the
//                equations a fold removed: g5vscx, g5vscy
//   g5vscg.hpp   trace parts of the random-term scores g5vscg and the half
//                quadratic form g5vsct
//   g5vscr.hpp   trace parts of the residual scores g5vscr (univariate and
//                multivariate sections)
//
// g5vscr_pair (private) is g5vscr's path for an identity-by-structure
// section; cinv_blocks_internal.hpp (private) holds the level arithmetic the
// condensed blocks share.
//
// This header is the sub-folder's face: the rest of iteration/ and other
// folders include it or a header it includes; the sub-folder's other headers
// are private to it.
#pragma once

#include "iteration/scores/cinv_blocks.hpp"
#include "iteration/scores/g5vscg.hpp"
#include "iteration/scores/g5vscr.hpp"
