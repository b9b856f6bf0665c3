// The iterative branch of the first iteration: the equations assembled by
// g5vitr are solved by g5vslv instead of being ordered and absorbed. Only
// the solutions, the residual variance with its degrees of freedom, the
// per-term sums and the records' residuals come out; no log-likelihood, no
// AI matrix and no update. Later iterations absorb as usual.
#include <algorithm>

#include "equations/equation_store.hpp"
#include "equations/g5vemv.hpp"
#include "equations/g5vslv.hpp"
#include "g5vitr_internal.hpp"
#include "iteration/working_variates/g5vwvg.hpp"
#include "data/option_slots.hpp"

namespace tarvex {

void iterative_solution(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs, Fit_state& s,
                        const Array1<std::int64_t>& aiopt, std::int64_t& pass_mode) {
  using i64 = std::int64_t;
  Phase_timer t(m.timing, "ITERATIVE_MME");
  const i64 neq = m.NEQ;
  Array1<double> work;
  if (!work.try_allocate(1, std::max<i64>(neq, 1), 0.0)) {
    eht_add_alloc_fail(errh, neq);
    return;
  }
  // The records that entered the equations, as the direct branch counts them.
  i64 nu = m.n_records - s.skipped + aiopt(aiopt_df_offset);
  g5vslv(errh, G5vslv_args{.xsmd = &s.xsmd, .store = &s.store, .NEQD = std::max<i64>(m.NEQD, 1), .NEQ = neq,
                           .nterm = m.NFACT, .term_sizes = &m.RLEVEL, .eqterm = &s.eqorder, .termss = &s.termss,
                           .ranks = &s.termdf, .b = &s.sol, .w = &work, .sigma2 = &s.sigma2,
                           .solve_code = &pass_mode, .nu = &nu, .term_flags = &s.term_mark,
                           .term_classes = &vs.tyfact, .special_class = 0});
  s.nu = nu;
  // The method written back must not read as a pass mode (1 to 3) in the
  // iterations that follow: they are full iterations.
  if (pass_mode >= 1 && pass_mode <= 3) pass_mode = 0;
  if (errh.terminate) return;
  if (s.zero_specific) {
    g5vwve(errh, s.xfa_folds, vs.gammas, s.sol, neq, s.xfa_py);
    if (errh.terminate) return;
  }
  if (s.ai.allocated()) s.ai.fill(0.0);
  if (!s.residuals.allocated() || s.residuals.size() != std::max<i64>(m.n_records, 1)) {
    if (!s.residuals.try_allocate(1, std::max<i64>(m.n_records, 1), 0.0)) {
      eht_add_alloc_fail(errh, m.n_records);
      return;
    }
  }
  const Design_mtx& d = m.design;
  for (i64 r = 1; r <= m.n_records; ++r) {
    const i64 first = d.row_start(r) + 1;
    const bool present = first <= d.nentries && d.columns(first) == 1 && d.values(first) != emv_missing;
    s.residuals(r) = present ? d.values(first) - g5vybr(d.values, d.columns, s.sol, neq, first) : emv_missing;
  }
  for (i64 i = 1; i <= vs.ngamma && i <= s.previous.ubound(); ++i) s.previous(i) = vs.gammas(i);
  s.dpiv.fill(0.0);
}

}  // namespace tarvex
