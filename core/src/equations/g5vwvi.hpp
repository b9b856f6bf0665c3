// The selected inverse of the mixed-model equations moved from the factor
// (elimination order) into its own sparse matrix in assembly order: row i of
// C-inverse (i > NEQD) at positions last(i-1)+1 .. last(i), its diagonal at
// the first of them and the columns falling as the position rises, so g5vxij
// reads a row with ascending columns from last(i) down. An element involving
// an equation found singular (negative ordering pair) is 0. The matrix is of
// compressed-reverse kind with LX = last(NEQ). Frame "G5VWVI".
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

struct G5vwvi_args {
  // in
  const Sparse_mtx_llist* factor = nullptr;      // C-inverse on the factor's pattern (positions)
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 0;
  const Array2<std::int64_t>* eqorder = nullptr;  // (1, e) term of equation e (< 0 singular); (2, p) equation at p
  const Array1<std::int64_t>* coltop = nullptr;   // factor column tops, 1..NEQ (coltop(NEQD) the last free slot)
  std::int64_t capacity = 0;                      // room asked for beyond the elements
  // out
  Sparse_mtx_llist* cinv = nullptr;
  Array1<std::int64_t>* last = nullptr;           // 0..NEQ; entries 0..NEQD are 0
};

void g5vwvi(Error_handler& errh, const G5vwvi_args& args);

// On entry S(f+1..l) hold the entry counts of rows f+1..l; on exit S(f..l)
// hold their last positions, S(l) = the matrix's used count. Nothing is done
// when f = l. A matrix of another kind than compressed reverse is refused
// ("SMTX_A is of an unexpected type", 999). Frame "RECALCULATE_LAKEYM".
void recalculate_lakeym(Error_handler& errh, std::int64_t f, std::int64_t l, Array1<std::int64_t>& S,
                        const Sparse_mtx_llist& matrix);

}  // namespace tarvex
