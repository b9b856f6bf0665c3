// The random-effect part of the mixed-model equations: each random term's
// G^-1 added into the equation store, terms from the last to the first. A
// term's G^-1 is (1/gamma) I for a single parameter, or the direct product of
// its structures' inverses (identity, scaled known relationship inverse,
// variance-model inverse served by rows), only its lower triangle added. An
// extended factor-analytic structure with zero specific variances at either
// end of a product first has those equations folded out (g5vxxf.hpp).
// Warnings (type 3) for a known matrix larger than the term and for touched
// equations of zero-diagonal known rows; internal errors stop the assembly.
#pragma once

#include <cstdint>

#include <vector>

#include "equations/xfa_fold_type.hpp"
#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "variance_structures/structure_evaluation_type.hpp"

namespace tarvex {

// A G code above this links code div it structures from column code mod it.
inline constexpr std::int64_t g5vxxg_structure_unit = 10000;

struct G5vxxg_args {
  // in/out
  Array1<double>& xsmd;
  Sparse_mtx_llist& store;
  // in
  std::int64_t neqd;
  std::int64_t neq;
  std::int64_t n_terms;
  const Array1<std::int64_t>& term_size;   // equations of each term (terms number equations 2..NEQ)
  const Array1<std::int64_t>& term_mark;   // positive and != pass_mark: left out
  std::int64_t pass_mark;
  const Array1<double>& gammas;
  const Array1<std::int64_t>& term_code;   // G code of each term
  const Array2<std::int64_t>& struc;
  const Structure_evaluation& ev;          // structure-matrix store and references
  const Ainv_mtxs& known;                  // relationship-matrix store
  std::int64_t zero_diagonal_check;        // 1: check rows of known matrices with a zero diagonal
  // out
  std::int32_t& zero_specific;             // 1 when extended factor-analytic equations were folded
  std::vector<Xfa_fold>* folds = nullptr;  // optional: the removed equations of every fold (g5vxxf)
};

// Frame "G5VXXG".
void g5vxxg(Error_handler& errh, const G5vxxg_args& a);

}  // namespace tarvex
