// The phases of an iteration around its log-likelihood: the equation map and
// the missing-value patterns of the first iteration, the G-side working
// variates, and the AI phases after the log-likelihood.
#include <algorithm>

#include "equations/g5vemv.hpp"
#include "g5vitr_internal.hpp"

namespace tarvex {

using i64 = std::int64_t;

void g5vmor_fill(const G5vitr_model& m, Fit_state& s) {
  s.eqorder(1, 1) = 0;
  i64 e = 1;
  for (i64 t = 1; t <= m.NFACT; ++t)
    for (i64 j = 1; j <= m.RLEVEL(t) && e < m.NEQ; ++j) s.eqorder(1, ++e) = t;
}

void build_missing_patterns(Error_handler& errh, const G5vitr_model& m, Fit_state& s) {
  s.NECODE = 0;
  s.patterns.deallocate();
  s.lcode.deallocate();
  if (m.vs.ntrt < 2) return;
  Array1<double> responses;
  Array1<i64> index;
  if (!responses.try_allocate(1, std::max<i64>(m.n_records, 1), 0.0) ||
      !index.try_allocate(1, std::max<i64>(m.n_records, 1), 0)) {
    eht_add_alloc_fail(errh, m.n_records);
    return;
  }
  for (i64 r = 1; r <= m.n_records; ++r) {
    const i64 first = m.design.row_start(r) + 1;
    const bool has = first <= m.design.nentries && m.design.columns(first) == 1;
    responses(r) = has ? m.design.values(first) : emv_missing;
    index(r) = r;
  }
  g5vemv(errh, G5vemv_args{.responses = responses, .index = index, .n_traits = m.vs.ntrt,
                           .n_sections = m.vs.nsect, .sections = m.vs.nrsect, .patterns = s.patterns,
                           .n_patterns = s.NECODE, .lcode = s.lcode});
}

std::int64_t g_side_working_variates(Error_handler&, const G5vitr_model&, Fit_state&, Array1<i64>&, double&) {
  return 0;
}

void ai_phases(Error_handler&, const G5vitr_model&, Fit_state&, Array1<i64>&, Array1<double>&, i64, i64) {}

}  // namespace tarvex
