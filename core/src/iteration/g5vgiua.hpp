// Outlier statistics of the random effects after an iteration's absorption:
// per equation j of a taking-part random term, column 2 of the solution array
// := (K u)_j and column 3 := (K - s K C^-1 K)_jj, K = (s G)^-1 the inverse of
// the term's covariance matrix on the scale s and C the absorbed equations.
// The rows of K are kept as sorted lists, one per elimination position, in a
// working-variate pool, and carried through the factor. A structured term
// whose rows overflow the pool switches the statistics off (the switch := 1).
// Frame "G5VGIUA".
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "equations/wv_triplet_pool.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

struct G5vgiua_args {
  // in
  std::int64_t NFACT = 0;
  const Array1<std::int64_t>& term_sizes;  // equations of each term, in equation order
  const Array1<std::int64_t>& marks;       // per term: <= 0 always, m > 0 only in pass m
  std::int64_t pass_mark = 0;
  const Array1<double>& GAMMAS;
  const Array1<std::int64_t>& TYFACT;      // 1..10000 parameter; > 10000 structures; < 0 continues
  // in/out: NEQ x 3, column 1 the solutions; columns 2 and 3 written
  Array2<double>& solutions;
  // in
  std::int64_t NEQ = 0;
  const Array2<std::int64_t>& struc;
  const Array2<std::int64_t>& strdsc;
  const Array2<std::int64_t>& gamdsc;
  const Array2<std::int64_t>& eqorder;     // (1, e) negative for a singular equation, (2, i) equation at i
  const Array1<double>& xsmd;              // absorbed dense block, packed lower
  const Sparse_mtx_llist& factor;          // sparse columns, compressed reverse
  std::int64_t NEQD = 1;
  const Array1<std::int64_t>& coltop;
  const Array1<double>& dpiv;              // reciprocal pivots (0: singular)
  double s = 1.0;                          // the scale
  const Ainv_mtxs& work;                   // structure-matrix store
  const Ainv_mtxs& known;                  // relationship-matrix store
  // in/out
  std::int64_t& AIOPT51;                   // the switch: < 3 nothing is done; set to 1 on overflow
  Wv_pool& pool;
};

void g5vgiua(Error_handler& errh, const G5vgiua_args& a);

}  // namespace tarvex
