// Predictions: the public routines of this folder.
//
//   tylinklist.hpp       the prediction link list element Linklist and its
//                        growth grow_linklist
//   prediction_rows.hpp  the row kernels of the prediction absorption:
//                        g5vprv (linked rows), g5vprv21 (compressed rows,
//                        safe on threads), g5vprb (factor-analytic rows)
#pragma once

#include "equations/prediction_rows.hpp"
#include "equations/tylinklist.hpp"
