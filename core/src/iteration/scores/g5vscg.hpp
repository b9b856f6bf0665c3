// The trace part of the REML scores of the random-term variance parameters,
// from C-inverse (the selected inverse) and the current inverses and
// derivative matrices of the variance structures:
//   U(p) = ½ tr(D_p Q) - ½ r tau(p),  Q = V_k^-1 B V_k^-1 (or B itself
// against derivative-of-inverse rows), B the condensed C-inverse block of
// the parameter's structure, r its replicates, tau(p) = tr(V^-1 dV/dtheta_p).
// A scaled identity gets -½ (q - A/gamma)/gamma, A the C-inverse diagonal
// summed over the term. An extended factor-analytic structure with zero
// specific variances, whose equations were folded out, takes the scores of
// the loadings of those variables from g5vscx and then has the C-inverse
// entries of the removed equations rewritten (g5vscy, l_xfacalcxy). The
// quadratic part is added by the iteration. The scores are in the units of
// the equations. Frame "G5VSCG".
#pragma once

#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "lbound_array.hpp"

namespace tarvex {

struct G5vscg_args {
  // in
  const Array2<std::int64_t>* param_map = nullptr;  // (1, p): score position of parameter p
  std::int64_t NFACT = 0;
  const Array1<std::int64_t>* term_sizes = nullptr;  // equations per term
  const Array1<std::int64_t>* marks = nullptr;       // inclusion mark per term
  std::int64_t pass_mark = 0;
  const Array1<double>* GAMMAS = nullptr;
  const Array1<std::int64_t>* gcodes = nullptr;      // G code per term
  const Array1<double>* cinv_diag = nullptr;         // C-inverse diagonal, assembly order
  std::int64_t NEQ = 0;
  const Array1<double>* tau = nullptr;               // tr(V^-1 dV/dtheta) per parameter
  std::int64_t NGAMMA = 0;
  std::int64_t nvp = 0;
  std::int64_t threads = 1;                          // most threads (the scores do not depend on them)
  // out
  Array1<double>* scores = nullptr;                  // allocated here (must come unallocated)
  // in, when extended factor-analytic equations were folded out (g5vxxf):
  // the folds; in/out: the storage behind the C-inverse view and the
  // diagonal, whose entries of the removed equations g5vscy rewrites
  const std::vector<Xfa_fold>* folds = nullptr;
  Sparse_mtx_llist* cinv_rows = nullptr;
  Array1<double>* cinv_diag_rw = nullptr;
};

void g5vscg(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscg_args& a);

// ½ v'Mv over the indices a..b, M packed lower; 0 when b < a.
double g5vsct(const Array1<double>& v, const Array1<double>& M, std::int64_t a, std::int64_t b);

}  // namespace tarvex
