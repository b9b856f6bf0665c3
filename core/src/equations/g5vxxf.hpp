// Folding of the equations of an extended factor-analytic structure whose
// specific variances are partly zero. A variable j with psi_j = 0 has no
// effect of its own: at every level of the other factor its effect is
// sum_k lambda_jk times the effect of factor k. Its equation is therefore
// substituted into the factor equations of the same level (the congruence
// T'CT of the equations with the substitution T, right-hand side included)
// and marked removed (head column 0). Runs before the term's G^-1 is added;
// the structure's inverse has zero rows for such variables, so nothing is
// added to a removed equation afterwards. Equations of the term are
// (variable or factor z, other level b): position 1 (the structure is
// outermost) off + (z-1) L + b, position 2 (innermost) off + (b-1) N + z.
// When asked, the removed equations are recorded as assembled before any
// fold (Xfa_fold). Store growth failures and broken chains leave the
// terminate flag set.
#pragma once

#include <cstdint>

#include <vector>

#include "equations/xfa_fold_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

struct G5vxxf_args {
  // in/out
  Sparse_mtx_llist& store;
  // in
  std::int64_t neqd;
  std::int64_t neq;
  std::int64_t offset;          // the term's equations are offset + 1 onwards
  const Array1<double>& gammas;
  std::int64_t first;           // the structure's first parameter among the gammas
  std::int64_t position;        // 1 outermost, 2 innermost
  std::int64_t factors;         // k
  std::int64_t order;           // N = variables + factors
  std::int64_t other_levels;    // L, levels of the rest of the term
  std::int64_t variables;       // p
  // out
  std::int32_t& zero_specific;  // set to 1 when equations were folded
  // out (optional): the removed equations as assembled, one entry appended
  // per fold that removed any
  std::vector<Xfa_fold>* folds = nullptr;
};

// Frame "G5VXXF".
void g5vxxf(Error_handler& errh, const G5vxxf_args& a);

}  // namespace tarvex
