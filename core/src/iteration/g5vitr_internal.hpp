// The phases of one iteration that g5vitr.cpp hands over to its companion
// files: the equation map and missing-value patterns of the first iteration,
// the G-side working variates with their log-determinant share, and the
// phases after the log-likelihood.
#pragma once

#include <vector>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "g5vitr.hpp"
#include "g5vrie.hpp"

namespace tarvex {

// Times one phase in the group "G5VITR".
class Phase_timer {
 public:
  Phase_timer(Timing_store& t, std::string_view name) : t_(t), name_(name) { ts_start(t_, name_, "G5VITR"); }
  ~Phase_timer() { ts_end(t_, name_, "G5VITR"); }
  Phase_timer(const Phase_timer&) = delete;
  Phase_timer& operator=(const Phase_timer&) = delete;

 private:
  Timing_store& t_;
  std::string_view name_;
};

// A nugget folded into the spatial residual by the structure evaluation:
// the units term's ratio in GAMMAS becomes the share the equations give it
// (fold_nugget), and its own value comes back before the update and on
// every way out of the pass (restore_folded_nugget, which may be called
// again).
void fold_nugget(Variance_structure_tables& vs, const Structure_evaluation& ev, Fit_state& s);
inline void restore_folded_nugget(Variance_structure_tables& vs, Fit_state& s) {
  if (s.folded_nugget >= 1 && s.folded_nugget <= vs.ngamma) vs.gammas(s.folded_nugget) = s.folded_value;
  s.folded_nugget = 0;
}

// Whether the fit has an extended factor-analytic structure.
bool has_extended_factor_analytic(const Variance_structure_tables& vs);

// The LogL that a Newton step of the estimated parameters (codes P, Z, U)
// would still gain at the point where the packed AI matrix `ai` and the
// `scores` (by AI position) were formed, in a fit with an extended
// factor-analytic structure or of scalar parameters only (no ties, no free
// parameter of a matrix structure); 0 in any other fit, -1 when it cannot
// be formed.
double free_score_gain(const Variance_structure_tables& vs, const Array2<std::int64_t>& pmap, std::int64_t nvp,
                       const Array1<double>& ai, const Array1<double>& scores);

// 0.5 s' AI^+ s over the AI positions listed (1-based): the LogL that a
// full Newton step on those parameters would gain, directions of no
// information left out. -1 when it cannot be formed.
double newton_gain(const std::vector<std::int64_t>& set, const Array1<double>& ai, const Array1<double>& scores);

// The term of every equation into row 1 of eqorder.
void g5vmor_fill(const G5vitr_model& m, const Variance_structure_tables& vs, Fit_state& s);

// Row 2 of eqorder from the restored order (m.kept_order) when aiopt_keep_order > 0
// and the order fits NEQ; a changed order has its symbolic factor set up again.
void keep_restored_order(const G5vitr_model& m, Fit_state& s, const Array1<std::int64_t>& aiopt);

// NECODE, the pattern table and the per-unit codes of a multivariate fit.
void build_missing_patterns(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs,
                            Fit_state& s);

// The G-side working variates; adds log|G| to S. Returns a non-zero pool
// fault code when the call must end.
std::int64_t g_side_working_variates(Error_handler& errh, const G5vitr_model& m, const Model_point& point,
                                     Fit_state& s, const Array1<std::int64_t>& aiopt, double& S);

// The absorption pool's first capacity, c = floor(min(records, NEQ) *
// sqrt(nvp + 3) * 3) nodes (at least one).
inline std::int64_t abs_pool_first_size(const G5vitr_model& m, std::int64_t nvp) {
  const std::int64_t c = static_cast<std::int64_t>(static_cast<double>(std::min(m.n_records, m.NEQ)) *
                                                   std::sqrt(static_cast<double>(nvp + 3)) * 3.0);
  return c > 1 ? c : std::int64_t{1};
}

// The absorption pool's lists are those of equations 1..NEQ + 1, each holding
// at most one node per working variate (its keys rise strictly from 1 to
// nvp), and no node of that pool is ever released: it never holds more than
// nvp (NEQ + 1) nodes. Its adders ask for room before a burst of insertions:
// the dense rows' flush for a node per held entry beside the list heads
// (NEQ + 1 + nvp NEQ at most), the others for up to 10 nvp beyond the nodes
// in use. (nvp + 1) (NEQ + 1) + 10 nvp meets every such check, so a pool of
// that size never grows; the factor-analytic loading transfer keeps its own
// rule.
inline std::int64_t abs_pool_bound(const G5vitr_model& m, std::int64_t nvp) {
  const std::int64_t k = nvp > 1 ? nvp : std::int64_t{1};
  return (k + 1) * (m.NEQ + 1) + 10 * k;
}

// The nodes of the record lists' pool once a record pass has taken records
// through the lists: two a record, or half the absorption pool's first
// capacity where that is more. The pool is laid out at that size when a
// record pass or the outlier statistics first need it (the scalar-R^-1
// record passes never read it), and the outlier statistics find it at that
// size after every record pass.
inline std::int64_t record_pool_size(const G5vitr_model& m, std::int64_t nvp) {
  const std::int64_t half = std::max<std::int64_t>(abs_pool_first_size(m, nvp) / 2, 1);
  return std::max(2 * (m.n_records > 1 ? m.n_records : std::int64_t{1}), half);
}

// The residual pass and the outlier statistics of the random effects, when
// the request asks for a residual pass (after the working variates, before the AI matrix).
// The records that would take w'C^-1 w from a selected inverse are left in
// `resume` for finish_residual_pass, once the AI step has formed that inverse.
void residual_diagnostics(Error_handler& errh, const G5vitr_model& m, const Model_point& point, Fit_state& s,
                          const Array1<std::int64_t>& aiopt, const Evaluation_request& request, std::int64_t k,
                          G5vrie_resume& resume);
// The records a residual pass left, on the iteration's C-inverse.
void finish_residual_pass(Error_handler& errh, const G5vitr_model& m, const Model_point& point, Fit_state& s,
                          G5vrie_resume& resume, const Cinv_view& inverse);

// The iterative branch of the first iteration (a pass mode above 3): the
// solutions, residual variance, degrees of freedom and residuals by
// g5vslv. `pass_mode` is the solver's code on entry and the pass mode of
// the passes after it on return.
void iterative_solution(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs, Fit_state& s,
                        const Array1<std::int64_t>& aiopt, std::int64_t& pass_mode);

// The prediction rows, when the request asks for them and they are not yet
// absorbed (right after the log-likelihood).
void absorb_prediction_rows(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs,
                            Fit_state& s, const Array1<std::int64_t>& aiopt, const Evaluation_request& request);

// Working variates of the records, the AI matrix, the scores and the update,
// which moves the point's parameters. The update reads the pass's LogL
// change from `e` and leaves its count of estimated parameters there.
void ai_phases(Error_handler& errh, const G5vitr_model& m, Model_point& point, Fit_state& s,
               const Array1<std::int64_t>& aiopt,
               const Array1<double>& AIREAL, const Evaluation_request& request, Evaluation& e, std::int64_t k,
               std::int64_t reference);

}  // namespace tarvex
