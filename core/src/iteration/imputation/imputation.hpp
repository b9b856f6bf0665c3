// Imputation rounds: the fit driver passes over submodel blocks, each block
// fitted to the responses less the other blocks' latest solutions, and the
// rounds after the burn-in are averaged. The public header of this
// sub-folder:
//
//   g5vimp.hpp   imputation rounds: g5vimpy (one block), g5vimpaccum (its
//                solutions), g5vimps (the end of a round), g5vimpt (the
//                summary after the last round), g5vimplt (the plot of the
//                rounds' monitor file)
//
// This header is the sub-folder's face: the rest of iteration/ and other
// folders include it or the header it includes.
#pragma once

#include "iteration/imputation/g5vimp.hpp"
