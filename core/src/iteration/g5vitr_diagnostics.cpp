// The iteration's residual diagnostics: the residual pass (per record R^-1 e
// and P_jj into the caller's record matrix, when it has more than one column,
// in univariate fits before iteration 2000) and then the outlier statistics
// of the random effects (when the outlier switch in force is on and there
// are structures), on the scale 1 when the first section's scale is fixed
// and sigma^2 otherwise. The record pool, free after the record pass,
// holds the outlier lists.
#include "g5vgiua.hpp"
#include "g5vitr_internal.hpp"
#include "g5vrie.hpp"
#include "model_description/constraint_codes.hpp"
#include "data/option_slots.hpp"
#include "variance_structures/residual_scale.hpp"

namespace tarvex {

namespace {
// Iterations from this one on skip the residual pass.
constexpr std::int64_t residual_pass_iteration_limit = 2000;

void residual_pass(Error_handler& errh, const G5vitr_model& m, const Model_point& point, Fit_state& s,
                   G5vrie_resume& resume, const Cinv_view* inverse) {
  using i64 = std::int64_t;
  const Variance_structure_tables& vs = point.vs();
  const Structure_evaluation& ev = point.ev();
  Phase_timer t(m.timing, "G5VRIE");
  g5vrie(errh, G5vrie_args{.records = s.record_stats, .NSECT = vs.nsect, .NRSECT = vs.nrsect,
                           .m = std::max<i64>(vs.nspat, 1), .struc = vs.struc, .strdsc = ev.strdsc,
                           .gamdsc = ev.gamdsc, .GAMMAS = vs.gammas, .sigma2 = s.sigma2, .design = m.design,
                           .xsmd = s.xsmd, .factor = s.factor, .coltop = s.coltop, .dpiv = s.dpiv,
                           .eqorder = s.eqorder, .NEQ = m.NEQ, .NEQD = m.NEQD, .NECODE = s.NECODE, .NTRT = 1,
                           .threads = s.threads, .work = ev.work, .known = m.known,
                           .resume = &resume, .inverse = inverse});
}
}  // namespace

void residual_diagnostics(Error_handler& errh, const G5vitr_model& m, const Model_point& point, Fit_state& s,
                          const Array1<std::int64_t>& aiopt, const Evaluation_request& request, std::int64_t k,
                          G5vrie_resume& resume) {
  using i64 = std::int64_t;
  const Variance_structure_tables& vs = point.vs();
  const Structure_evaluation& ev = point.ev();
  resume = G5vrie_resume{};
  if (s.record_stats.columns() > 1 && k < residual_pass_iteration_limit && vs.ntrt <= 1) {
    for (i64 r = 1; r <= std::min(s.record_stats.rows(), s.residuals.size()); ++r) s.record_stats(r, 1) = s.residuals(r);
    residual_pass(errh, m, point, s, resume, nullptr);
    if (errh.terminate) return;
  }
  const i64 outlier_option = outlier_in_force(s.settled, aiopt(aiopt_outlier));
  i64 outlier = outlier_option;
  if (!request.residual_pass || outlier <= 1 || vs.nstruc <= 0) return;
  if (s.solution_stats.rows() != m.NEQ || s.solution_stats.columns() != 3) {
    if (!s.solution_stats.try_allocate(1, m.NEQ, 1, 3, 0.0)) {
      eht_add_alloc_fail(errh, 3 * m.NEQ);
      return;
    }
  }
  for (i64 j = 1; j <= m.NEQ; ++j) s.solution_stats(j, 1) = s.sol(j);
  const i64 scale = vs.nrsect(nrsect_variance, 1);
  const double sc = residual_scale_known(vs, scale) ? 1.0 : s.sigma2;
  // The pool at the size a record pass leaves it, whether or not this one
  // took its records through the lists.
  if (s.record_pool.mx < record_pool_size(m, s.nvp)) {
    growll(errh, s.record_pool, record_pool_size(m, s.nvp));
    if (errh.terminate) return;
  }
  Phase_timer t(m.timing, "G5VGIUA");
  g5vgiua(errh, G5vgiua_args{.NFACT = m.NFACT, .term_sizes = m.RLEVEL, .marks = s.term_mark,
                             .pass_mark = m.pass_mark, .GAMMAS = vs.gammas, .TYFACT = vs.tyfact,
                             .solutions = s.solution_stats, .NEQ = m.NEQ, .struc = vs.struc, .strdsc = ev.strdsc,
                             .gamdsc = ev.gamdsc, .eqorder = s.eqorder, .xsmd = s.xsmd, .factor = s.factor,
                             .NEQD = m.NEQD, .coltop = s.coltop, .dpiv = s.dpiv, .s = sc, .work = ev.work,
                             .known = m.known, .AIOPT51 = outlier, .pool = s.record_pool});
  if (outlier != outlier_option) s.settled.outlier_overflow = true;
}

void finish_residual_pass(Error_handler& errh, const G5vitr_model& m, const Model_point& point, Fit_state& s,
                          G5vrie_resume& resume, const Cinv_view& inverse) {
  if (resume.pending) residual_pass(errh, m, point, s, resume, &inverse);
}

}  // namespace tarvex
