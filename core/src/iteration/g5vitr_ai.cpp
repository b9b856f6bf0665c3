// The phases of an iteration around its log-likelihood: the equation map and
// the missing-value patterns of the first iteration, the G-side working
// variates, and the AI phases after the log-likelihood.
#include <algorithm>
#include <cmath>

#include "equations/g5vemv.hpp"
#include "g5vitr_internal.hpp"
#include "g5vmor.hpp"
#include "g5vwvg.hpp"

namespace tarvex {

using i64 = std::int64_t;

namespace {
// The capacity of the G pool is taken as at most this many nodes.
constexpr i64 g_pool_cap = 1000000000;
}  // namespace

void g5vmor_fill(const G5vitr_model& m, Fit_state& s) { g5vmor(m.NFACT, m.RLEVEL, s.eqorder, m.vs.tyfact); }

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

std::int64_t g_side_working_variates(Error_handler& errh, const G5vitr_model& m, Fit_state& s, Array1<i64>&,
                                     double& S) {
  // Step 21: the G pool holds at least sqrt(nvp + 10) nodes per equation.
  const i64 n1 = static_cast<i64>(std::sqrt(static_cast<double>(s.nvp + 10))) * m.NEQ;
  if (s.g_pool.mx <= n1) {
    Phase_timer t(m.timing, "GROWLL");
    growll(errh, s.g_pool, std::min<i64>(s.g_pool.mx + n1, g_pool_cap));
    if (errh.terminate) return 0;
  }
  wv_pool_start_lists(s.g_pool, m.NEQ);
  Array1<i64> sections = Array1<i64>::sized(std::max<i64>(m.NFACT, 1), 0);
  Phase_timer t(m.timing, "G5VWVG");
  g5vwvg(errh, G5vwvg_args{.pool = s.g_pool, .parameter_map = s.pmap, .nfact = m.NFACT, .term_size = m.RLEVEL,
                           .term_section = sections, .section = 1, .gammas = m.vs.gammas,
                           .term_code = m.vs.tyfact, .solutions = s.sol, .neq = m.NEQ, .struc = m.vs.struc,
                           .ev = m.ev, .logdet = S, .term_levels = m.RLEVEL, .known = m.known});
  return 0;
}

void ai_phases(Error_handler&, const G5vitr_model&, Fit_state&, Array1<i64>&, Array1<double>&, i64, i64) {}

}  // namespace tarvex
