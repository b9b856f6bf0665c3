// Step 27 of the iteration: the prediction rows are absorbed through the
// factor once, when the pass's request switches it on and the first
// prediction value still holds its marker, with the prediction column count
// and the length of the variance storage the prediction design left in the
// fit's state.
#include "equations/g5vpra.hpp"
#include "iteration/g5vitr_internal.hpp"
#include "data/option_slots.hpp"

namespace tarvex {

void absorb_prediction_rows(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs,
                            Fit_state& s, const Array1<std::int64_t>& aiopt, const Evaluation_request& request) {
  if (aiopt.size() < aiopt_pred_cov_length || !request.predict) return;
  if (!s.pred_values.allocated() || s.pred_values.size() < 1 || s.pred_values(1) != prediction_unabsorbed) return;
  Phase_timer t(m.timing, "G5VPRA");
  g5vpra(errh, G5vpra_args{.npvals = s.pred_count, .cov_length = s.pred_cov_length,
                           .NEQD = std::max<std::int64_t>(m.NEQD, 1),
                           .NEQ = m.NEQ, .threads = s.threads, .xsmd = &s.xsmd,
                           .factor = &s.factor, .eqorder = &s.eqorder, .coltop = &s.coltop, .dpiv = &s.dpiv,
                           .NFACT = m.NFACT, .term_sizes = &m.RLEVEL, .term_codes = &vs.tyfact, .struc = &vs.struc,
                           .GAMMAS = &vs.gammas, .folded_specific = s.zero_specific, .rows = &s.pred_rows, .used = &s.pred_used,
                           .pairs = &s.pred_columns, .values = &s.pred_values, .cov = &s.pred_var});
}

}  // namespace tarvex
