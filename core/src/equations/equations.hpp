// Mixed-model equations: the public routines of this folder.
//
//   equation_store.hpp  the store of one iteration's equations and its row
//                       operations: eqs_init_store, eqs_add, g5vxii, g5vxil,
//                       g5vxij, g5vybr, putxij, g5vxxi
//   g5veorb.hpp         the fill-reducing elimination ordering g5veorb
//   g5vxxail.hpp        the absorption g5vxxail (structure, elimination,
//                       log|C|, y'Py, per-term sums of squares, solutions)
//                       and its tolerance rule g5vxxail_tolerance
#pragma once

#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vxxail.hpp"
