// Mixed-model equations: the public routines of this folder.
//
//   equation_store.hpp  the store of one iteration's equations and its row
//                       operations: eqs_init_store, eqs_add, g5vxii, g5vxil,
//                       g5vxij, g5vybr, putxij, g5vxxi
//   g5vemv.hpp          missing-value patterns of multivariate units: g5vemv,
//                       g5vemc
//   g5vxxr.hpp          rows of direct-product inverses g5vxxr and per-pattern
//                       trait rows of multivariate units g5vxxm
//   g5vxxs.hpp          the residual part of the equations g5vxxs
//                       (g5vxxs_uni, g5vxxs_multi) with the section's log|R|
//   g5vxxg.hpp          the random-effect part of the equations g5vxxg
//   g5vxxf.hpp          the fold of extended factor-analytic equations with
//                       zero specific variances g5vxxf
//   g5veorb.hpp         the fill-reducing elimination ordering g5veorb
//   absorption_symbolic.hpp  the absorption's symbolic phase kept between
//                       calls (Absorption_symbolic) and its build
//                       absorption_symbolic
//   g5vxxail.hpp        the absorption g5vxxail (structure, elimination,
//                       log|C|, y'Py, per-term sums of squares, solutions)
//                       and its tolerance rule g5vxxail_tolerance
//   g5vkam2.hpp         ranks of the fixed terms recorded during the
//                       absorption: g5vkam2, g5vkam2_hook_start
//   g5vwva.hpp          the average-information matrix by absorption of the
//                       working-variate rows and the selected inverse g5vwva
//   g5vslv.hpp          the iterative solution of the equations g5vslv
//                       (Gauss-Seidel, relaxed Gauss-Seidel, PCG)
//   equation_export.hpp the export files of the equations: cwrite, cpwrite,
//                       ceowrite, cawrite, and the term table camat
//   g5vwvi.hpp          the selected inverse copied out in assembly order
//                       g5vwvi, and recalculate_lakeym
//   kept_storage.hpp    the size from which storage kept between iterations
//                       is given back after its phase: large_storage_bytes,
//                       sparse_storage_bytes
//   g5vpra.hpp          predicted values, variances and covariances by
//                       absorption of the prediction rows g5vpra
//   tylinklist.hpp      the prediction link list element Linklist and its
//                       growth grow_linklist
//   prediction_rows.hpp the row kernels of the prediction absorption:
//                       g5vprv (linked rows), g5vprv21 (compressed rows,
//                       safe on threads), g5vprb (factor-analytic rows)
//   wv_triplet_pool.hpp working-variate lists and their pools: Wv_triplet,
//                       Wv_pool, growll, wv_pool_start_lists, g5vwvs, g5vwvv,
//                       g5vwvl, l_realloc_linklist, g5vwvb
//   g5vxxs_work.hpp     the work arrays of the residual assembly that a fit
//                       may keep between calls
//   xfa_fold_type.hpp   the equations the fold of an extended factor-analytic
//                       structure removed, kept as assembled
//
// The g5vwv files here are the machinery the working variates go into, not
// the working variates themselves (those are formed in
// iteration/working_variates/):
// g5vwva (with its worker files) absorbs the working-variate rows through
// the factor into the average-information matrix, adds the dense block
// (g5vwvk) and forms the selected inverse; g5vwvi copies that inverse out in
// assembly order; g5vwvs, g5vwvv, g5vwvl and g5vwvb are list operations of
// wv_triplet_pool.hpp (keyed insertion, scaled dense and indexed vectors,
// and the loading transfer of factor-analytic rows).
//
// This header is the folder's face: other folders include it or a header it
// includes; the folder's other headers are private to it.
#pragma once

#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vemv.hpp"
#include "equations/g5vxxf.hpp"
#include "equations/g5vxxg.hpp"
#include "equations/g5vxxr.hpp"
#include "equations/g5vxxs.hpp"
#include "equations/absorption_symbolic.hpp"
#include "equations/g5vxxail.hpp"
#include "equations/g5vkam2.hpp"
#include "equations/g5vwva.hpp"
#include "equations/g5vwvi.hpp"
#include "equations/kept_storage.hpp"
#include "equations/g5vslv.hpp"
#include "equations/equation_export.hpp"
#include "equations/g5vpra.hpp"
#include "equations/prediction_rows.hpp"
#include "equations/tylinklist.hpp"
#include "equations/wv_triplet_pool.hpp"
#include "equations/g5vxxs_work.hpp"
#include "equations/xfa_fold_type.hpp"
