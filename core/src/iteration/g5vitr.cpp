// One iteration: the equations, their absorption and the log-likelihood.
// The phases after the log-likelihood (working variates, AI matrix, scores,
// update) are in g5vitr_ai.cpp; this file owns the order of the phases and
// the bookkeeping between them.
#include "g5vitr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "constants.hpp"
#include "equations/equation_export.hpp"
#include "equations/equation_store.hpp"
#include "equations/g5vemv.hpp"
#include "equations/g5vkam2.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vxxail.hpp"
#include "equations/g5vxxg.hpp"
#include "equations/g5vxxs.hpp"
#include "equations/kept_storage.hpp"
#include "to_string_utilities.hpp"
#include "g5vitr_internal.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "iteration/term_kept_out.hpp"
#include "iteration/working_variates/g5vwvg.hpp"
#include "variance_structures/factor_analytic_models.hpp"
#include "data/option_slots.hpp"
#include "variance_structures/residual_scale.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr double negligible_ratio = static_cast<double>(0.066f);
constexpr double negligible_value = 1e-5;
constexpr double small_boundary_value = 0.001;
constexpr double step_limit_default = static_cast<double>(0.98f);
constexpr double no_variance = 1e-10;
constexpr i64 identity_order_margin = 9;


bool is_fixed_scale(const Variance_structure_tables& vs, i64 p) { return residual_scale_known(vs, p); }

// Step 4: the parameters in the AI system and the reference parameter.
void pack_parameters(Error_handler& errh, const G5vitr_model& m, Variance_structure_tables& vs, Fit_state& s,
                     i64& reference) {
  reference = vs.nsect >= 1 ? vs.nrsect(nrsect_variance, 1) : 0;
  if (vs.nsect >= 2) {
    for (i64 i = 1; i <= std::min(m.NFACT, vs.ngamma); ++i) {
      if (vs.gtype(i) == 0 && vs.gammas(i) == 0.0) {
        reference = i;
        vs.gcon(i) = gcon_constrained;
        break;
      }
    }
  }
  if (!s.pmap.try_allocate(1, 2, 1, std::max<i64>(vs.ngamma, 1), 0)) {
    eht_add_alloc_fail(errh, 2 * vs.ngamma);
    return;
  }
  s.nvp = 0;
  for (i64 i = 1; i <= vs.ngamma; ++i) {
    const double g = vs.gammas(i);
    if (g == gamma_missing || (g == 0.0 && i <= m.NFACT && i != reference)) continue;
    ++s.nvp;
    s.pmap(1, i) = s.nvp;
    s.pmap(2, s.nvp) = i;
  }
  const i64 n = s.nvp * (s.nvp + 3) / 2;
  if (!s.ai.try_allocate(1, std::max<i64>(n, 1), 0.0)) eht_add_alloc_fail(errh, n);
}

// Step 4: the square roots of the records' weights into `roots` (left
// unallocated without record weights), the sum of their logarithms and the
// sum of the weights (1 without any).
void make_root_weights(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs,
                       Array1<double>& roots, double& log_root, double& weight_sum) {
  log_root = 0.0;
  weight_sum = 1.0;
  roots.deallocate();
  const i64 w = vs.weights_position;
  if (w <= 0 || w > m.known.mused) return;
  const Ainv_mtx& src = m.known.m(w);
  if (src.size2 >= 2) return;
  const i64 have = src.ainv.allocated() ? src.ainv.size() : 0;
  if (have < m.n_records) {
    eht_add(errh, Eht_add_args{.message = concat({"there was an issue with the weight storage (", std::to_string(m.n_records),
                                                  ", ", std::to_string(have)}),
                               .etype = etype_internal,
                               .terminate = true});
    return;
  }
  if (!roots.try_allocate(1, m.n_records, 0.0)) {
    eht_add_alloc_fail(errh, m.n_records);
    return;
  }
  double sum = 0.0;
  for (i64 i = 1; i <= m.n_records; ++i) {
    const double v = src.ainv(i);
    roots(i) = v > 0.0 ? std::sqrt(v) : 0.0;
    if (v > 0.0) {
      log_root += std::log(roots(i));
      sum += v;
    }
  }
  weight_sum = sum == 0.0 ? 1.0 : sum;
}

// Step 7: terms whose variance is negligible leave the equations.
void drop_negligible_terms(Error_handler& errh, const G5vitr_model& m, Variance_structure_tables& vs, Fit_state& s,
                           i64 k, bool& dropped) {
  if (m.pass_mark != 0) return;
  for (i64 i = 1; i <= m.NFACT; ++i) {
    if (s.term_mark(i) != 0) continue;
    const i64 p = vs.tyfact(i);
    if (p < 1 || p > 999 || p > vs.ngamma) continue;
    bool drop = false;
    const i64 type = p <= vs.gtype.ubound() ? vs.gtype(p) : 0;
    if (k == 1) {
      drop = i <= vs.ngamma && vs.gammas(i) == 0.0;
    } else if (vs.gcon(p) == gcon_boundary && vs.gammas(p) >= 0.0 && (type == gtype_variance || type == gtype_gamma)) {
      // The update fixes a variance at its bound once it cannot be told
      // from zero; kept at that small value, its effects would stay in the
      // equations and LogL would stop short of the maximum at zero. The
      // term leaves the equations, which is the model at a zero variance.
      drop = true;
    } else if (k >= 3 && m.negligible_check) {
      const double g = vs.gammas(p);
      if (vs.gcon(p) == gcon_positive) {
        drop = g < negligible_value && g < negligible_ratio * s.previous(p);
      } else if (vs.gcon(p) == gcon_boundary) {
        drop = g > 0.0 && g < small_boundary_value;
      }
    }
    if (!drop) continue;
    eht_add(errh, concat({without_trailing_blanks(m.term_names(i)), " dropped from model at iteration ",
                          std::to_string(k), " because variance is negligible"}),
            etype_notice);
    eht_add(errh, "This could just be an issue of the scale of a variate.", etype_continuation);
    vs.gammas(p) = 0.0;
    vs.gcon(p) = gcon_boundary;
    s.term_mark(i) = term_mark_dropped;
    dropped = true;
  }
}

// A level of a diagonal structure whose variance is zero, or of an
// unstructured one whose variance is fixed at zero, carries no variance:
// its effects are zero. Without a row of G-inverse they would be
// fitted as fixed effects, so its equations of term i (after equation e)
// stay out of the assembly, as those of a dropped term do. The term's
// equations run over its structures' levels with the first structure's
// level changing slowest.
void hold_zero_diagonal_levels(const G5vitr_model& m, const Variance_structure_tables& vs, i64 i, i64 e,
                               Array1<i64>& exclude) {
  const i64 code = vs.tyfact(i);
  if (code < tyfact_structure_unit) return;
  const i64 first = code % tyfact_structure_unit, count = code / tyfact_structure_unit;
  if (first < 1 || first + count - 1 > vs.nstruc) return;
  i64 size = 1;
  for (i64 s = first; s < first + count; ++s) size *= std::max<i64>(vs.struc(struc_order, s), 1);
  if (size != m.RLEVEL(i)) return;
  i64 stride = size;
  for (i64 s = first; s < first + count; ++s) {
    const i64 order = std::max<i64>(vs.struc(struc_order, s), 1);
    stride /= order;
    const i64 c = vs.struc(struc_class, s);
    const bool diagonal = variance_class(c).elements == Class_elements::diagonal && vs.struc(struc_nparam, s) == order;
    const bool unstructured = variance_class(c).elements == Class_elements::packed_lower &&
                              vs.struc(struc_nparam, s) == order * (order + 1) / 2;
    if (!(diagonal || unstructured) || vs.struc(struc_formed, s) == struc_sing) continue;
    const i64 f = vs.struc(struc_first, s);
    for (i64 level = 1; level <= order; ++level) {
      // An unstructured level is held when its variance is fixed, or held
      // at its bound, at 0 (its covariances are then 0 too).
      const i64 q = f + (diagonal ? level : packed_lower(level, level)) - 1;
      if (q > vs.ngamma || vs.gammas(q) != 0.0) continue;
      if (unstructured && vs.gcon(q) != gcon_fixed && vs.gcon(q) != gcon_boundary) continue;
      // Every equation whose index in this structure is `level`.
      for (i64 j = 0; j < size; ++j)
        if ((j / stride) % order == level - 1 && e + j + 1 <= m.NEQ) exclude(e + j + 1) = term_mark_dropped;
    }
  }
}

// Step 7: the per-equation marks handed to the assembly.
void equation_marks(const G5vitr_model& m, const Variance_structure_tables& vs, const Fit_state& s,
                    Array1<i64>& exclude) {
  i64 e = 1;
  for (i64 i = 1; i <= m.NFACT; ++i) {
    const i64 mark = s.term_mark(i);
    const bool out = term_kept_out(mark, m.pass_mark);
    for (i64 j = 1; j <= m.RLEVEL(i) && e + j <= m.NEQ; ++j) exclude(e + j) = out ? mark : 0;
    if (!out) hold_zero_diagonal_levels(m, vs, i, e, exclude);
    e += m.RLEVEL(i);
  }
}

// The units term that may share its variance with a spatial residual: a
// residual of one section and one structure, spatial, with a row per
// record, and a scalar units term on those records (one level each), in
// the equations of this pass. Returns the residual's structure column and
// the term's parameter, or zeros.
std::pair<i64, i64> nugget_partner(const G5vitr_model& m, const Variance_structure_tables& vs, const Fit_state& s) {
  if (vs.nsect != 1 || vs.ntrt > 1 || vs.nspat > 1) return {0, 0};
  const i64 j = vs.nrsect(nrsect_first_structure, 1);
  const i64 n = vs.nrsect(nrsect_size, 1);
  if (j < 1 || j > vs.nstruc || !variance_class(vs.struc(struc_class, j)).spatial_coordinates ||
      vs.struc(struc_order, j) != n)
    return {0, 0};
  const i64 terms = std::min({m.NFACT, m.term_names.ubound(), m.RLEVEL.ubound(), vs.tyfact.ubound()});
  for (i64 i = 1; i <= terms; ++i) {
    const i64 code = vs.tyfact(i);
    if (without_surrounding_blanks(m.term_names(i)) != m.comm.variable_name_units || m.RLEVEL(i) != n ||
        code < 1 || code > std::min(vs.ngamma, g5vxxg_structure_unit))
      continue;
    if (i <= s.term_mark.ubound() && term_kept_out(s.term_mark(i), m.pass_mark)) continue;
    return {j, code};
  }
  return {0, 0};
}

}  // namespace

void fold_nugget(Variance_structure_tables& vs, const Structure_evaluation& ev, Fit_state& s) {
  restore_folded_nugget(vs, s);
  const i64 q = ev.folded_nugget;
  s.equations_folded_nugget = 0;
  s.equations_folded_share = 0.0;
  if (q < 1 || q > vs.ngamma) return;
  s.equations_folded_nugget = q;
  s.equations_folded_share = ev.folded_share;
  s.folded_nugget = q;
  s.folded_value = vs.gammas(q);
  vs.gammas(q) -= ev.folded_share;
}

namespace {

// Step 4: the small residual variances of a many-section fit are fixed.
void fix_small_section_variances(Error_handler& errh, Variance_structure_tables& vs, const Array1<i64>& aiopt) {
  if (aiopt(aiopt_fix_small_residual) <= 0 || vs.nsect <= 2) return;
  double t = 0.0;
  for (i64 sec = 1; sec <= vs.nsect; ++sec) t += vs.gammas(vs.nrsect(nrsect_variance, sec));
  t = t / 10.0 / static_cast<double>(vs.nsect);
  for (i64 sec = 1; sec <= vs.nsect; ++sec) {
    const i64 p = vs.nrsect(nrsect_variance, sec);
    if (vs.gammas(p) < t && vs.gcon(p) < gcon_fixed) {
      vs.gcon(p) = gcon_boundary;
      vs.gammas(p) = t;
      eht_add(errh, concat({"small Residual variance in section ", std::to_string(sec), " fixed at ",
                            to_string_real_wp(t, "F0.6")}),
              etype_warning);
    }
  }
}

// Step 19: the residual degrees of freedom.
i64 residual_df(const G5vitr_model& m, const Variance_structure_tables& vs, const Fit_state& s,
                const Array1<i64>& aiopt, const Array1<double>& aireal, bool weighted, double weight_sum) {
  i64 nu = 0;
  if (vs.ntrt >= 2 && aiopt(aiopt_df_offset) < 0 && weighted) {
    nu = static_cast<i64>(std::round(weight_sum + aireal(aireal_df_offset) * static_cast<double>(vs.ntrt)));
  } else {
    nu = m.n_records - s.skipped + aiopt(aiopt_df_offset);
  }
  for (i64 i = 1; i <= m.NFACT; ++i) {
    const i64 code = vs.tyfact(i);
    if (code == 0) {
      nu -= s.termdf(i);
    } else if (code > tyfact_structure_unit) {
      const i64 f = code % tyfact_structure_unit;
      if (f < 1 || f > vs.struc.ubound2()) continue;
      i64 ref = 0;
      if (known_matrix_class(vs.struc(struc_class, f))) {
        ref = vs.struc(struc_class, f);
      } else if (code >= 2 * tyfact_structure_unit && vs.struc(struc_nparam, f) < 0) {
        ref = vs.struc(struc_nparam, f);
      }
      if (ref < 0 && -ref <= m.known.mused) {
        const Ainv_mtx& a = m.known.m(-ref);
        if (a.size2 > 0 && a.nrow > 0) nu = nu - (m.RLEVEL(i) / a.nrow) * a.size2 + m.RLEVEL(i) - s.termdf(i);
      }
    }
  }
  return nu;
}

void once_notice(Error_handler& errh, std::string_view text) {
  eht_add(errh, Eht_add_args{.message = std::string(text), .etype = etype_notice, .no_duplicates = true});
}

}  // namespace

void l_reorder_matrix(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs, Fit_state& s,
                      const Array1<i64>& aiopt, const Reorder_args& a) {
  const i64 isort = aiopt(aiopt_isort);
  if (!a.term_dropped && (a.k > 2 || m.NEQD + 2 >= m.NEQ || isort < 0 || aiopt(aiopt_keep_order) != 0)) return;
  if (a.delayed_pivots > 0) return;
  if (isort >= 7) {
    eht_add(errh, Eht_add_args{.message = "unexpected value for ISORT in G5VITR", .etype = etype_internal,
                               .terminate = true, .iv = isort});
    eht_add(errh, "METIS no longer available in G5VITR", etype_continuation);
    return;
  }
  Array2<i64> order;
  if (!order.try_allocate(1, 2, 1, m.NEQ, 0)) {
    eht_add_alloc_fail(errh, 2 * m.NEQ);
    return;
  }
  i64 status = 0, restarts = 0;
  g5veorb(errh, s.store, order,
          G5veorb_args{.NEQD = m.NEQD, .n = m.NEQ, .term_sizes = &m.RLEVEL, .nterm = m.NFACT,
                       .term_codes = &vs.tyfact, .struc = &vs.struc, .ISORT = isort, .known = &m.known,
                       .memo = &s.order_memo, .status = &status, .restarts = &restarts});
  if (errh.terminate) return;
  for (i64 p = 1; p <= m.NEQ; ++p) s.eqorder(2, p) = order(2, p);
}

bool section_equations_alone(Error_handler& errh, const G5vitr_model& m, const Model_point& point,
                             const Fit_state& s, i64 section, Array1<double>& xsmd, Sparse_mtx_llist& store,
                             Section_derivative derivative) {
  const Variance_structure_tables& vs = point.vs();
  const i64 neq = m.NEQ, neqd = std::max<i64>(m.NEQD, 1);
  if (section < 1 || section > vs.nsect || neq < neqd) return false;
  Array1<i64> exclude;
  if (!exclude.try_allocate(1, std::max<i64>(neq, 1), 0)) {
    eht_add_alloc_fail(errh, neq);
    return false;
  }
  equation_marks(m, vs, s, exclude);
  xsmd.deallocate();
  if (!xsmd.try_allocate(1, packed_size(neqd), 0.0)) {
    eht_add_alloc_fail(errh, packed_size(neqd));
    return false;
  }
  eqs_init_store(errh, store, neq, neqd, std::max(s.saved_sizes[0], neq - neqd));
  if (errh.terminate) return false;
  i64 before = 0;
  for (i64 k = 1; k < section; ++k) before += vs.nrsect(nrsect_size, k);
  double logdet = 0.0;
  i64 skipped = 0;
  g5vxxs(errh, G5vxxs_args{.design = m.design, .first_record = before + 1,
                           .n_records = vs.nrsect(nrsect_size, section),
                           .first_structure = vs.nrsect(nrsect_first_structure, section),
                           .n_structures = std::max<i64>(vs.nspat, 1), .exclude = exclude, .struc = vs.struc,
                           .ev = point.ev(), .known = m.known, .gammas = vs.gammas,
                           .sigma2 = vs.gammas(vs.nrsect(nrsect_variance, section)),
                           .root_weights = root_weights_or_null(s), .multivariate = vs.ntrt > 1 ? 1 : 0,
                           .n_traits = vs.ntrt, .lcode = s.NECODE > 0 ? &s.lcode : nullptr,
                           .first_unit = vs.ntrt > 0 ? before / vs.ntrt : 0,
                           .patterns = s.NECODE > 0 ? &s.patterns : nullptr, .neq = neq, .neqd = neqd,
                           .xsmd = xsmd, .store = store, .logdet = logdet, .skipped = skipped,
                           .dense_copy = false, .packed = nullptr, .records_before = before,
                           .derivative_component = derivative.component,
                           .derivative_parameter = derivative.parameter});
  return !errh.terminate;
}

void records_root_weights(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs,
                          Array1<double>& roots) {
  double log_root = 0.0, weight_sum = 1.0;
  make_root_weights(errh, m, vs, roots, log_root, weight_sum);
  if (errh.terminate) roots.deallocate();
}

namespace {

// What a phase of the call asks of the pass loop.
enum class Pass {
  go_on,  // on to the next phase of this pass
  again,  // the pass again, from its set-up
  done,   // the call ends
};

// The state of one call that lives across its passes, and the phases of
// a pass as methods on it.
struct Pass_run {
  Error_handler& errh;
  const G5vitr_model& m;
  Model_point& point;  // what the call evaluates: its tables and structure store
  Variance_structure_tables& vs;
  Structure_evaluation& ev;
  Fit_state& s;
  const Array1<i64>& AIOPT;
  const Array1<double>& AIREAL;
  const i64 k;
  // What the caller asks (the iterative branch moves its pass mode on)
  // and what the call returns, started from what the last pass left.
  Evaluation_request request;
  Evaluation e;
  Array1<i64> aiopt;  // the private copy, holding the identity-order marker in force
  // The marker in force when the call began: every pass of the call starts
  // from it, and the fit's state takes the marker the call set.
  i64 call_marker = 0;
  bool roots_made = false;  // the call's root weights are in the state
  i64 neq = 0;
  Array1<i64> exclude;
  bool term_dropped = false;
  i64 reference = 0;
  double log_root = 0.0, weight_sum = 1.0;
  bool first_pass = true;
  // Of the current pass only.
  double S = 0.0, absorption_logdet = 0.0;
  i64 neqd = 0;

  // A store of the state in its bounds, allocated if it is not; a failure
  // is reported.
  template <class V, class F>
  bool sized(V& v, i64 lo, i64 hi, F fill) {
    if (v.allocated() && v.lbound() == lo && v.ubound() == hi) return true;
    if (v.try_allocate(lo, hi, fill)) return true;
    eht_add_alloc_fail(errh, hi - lo + 1);
    return false;
  }

  void finish();
  Pass allocate_stores();
  Pass set_up_pass();
  Pass form_structures();
  Pass assemble();
  Pass absorb();
  Pass likelihood();
  Pass update();
};

// What every way out of the call does: the nugget folded back, the
// identity-order marker the call set kept in the fit's state (the restart
// save reads it), the root weights released and the sizes kept for the next call.
void Pass_run::finish() {
  restore_folded_nugget(vs, s);
  if (aiopt(aiopt_keep_order) != call_marker) s.settled.keep_order = aiopt(aiopt_keep_order);
  e.pass_mode = request.pass_mode;
  s.evaluation = e;
  s.root_weights.deallocate();
  const i64 rows = m.NEQ - m.NEQD;
  if (rows <= 0 && s.coltop.allocated()) s.coltop.fill(0);
  s.saved_sizes[0] = std::max(s.saved_sizes[0], rows);
  s.saved_sizes[1] = std::max(s.saved_sizes[1], s.factor.LX);
  ts_end(m.timing, "G5VITR", "G5VITR");
}

// The call's set-up: the state cleared and the stores every pass uses.
Pass Pass_run::allocate_stores() {
  // Step 1-2.
  s.update_status = 0;
  s.fault = 0;
  s.n_singular = 0;
  s.nu = 0;
  amtxs_empty(errh, ev.work);
  neq = m.NEQ;
  if (!sized(s.dpiv, 1, neq, 0.0) || !sized(s.sol, 1, neq, 0.0) || !sized(s.symbolic.colstart, 0, 2 * neq, i64{0}) ||
      !sized(s.coltop, 1, neq + 1, i64{0}) || !sized(s.termss, 1, std::max<i64>(m.NFACT, 1), 0.0) ||
      !sized(s.termdf, 1, std::max<i64>(m.NFACT, 1), i64{0}) || !sized(s.term_mark, 1, std::max<i64>(m.NFACT, 1), i64{0}) ||
      !sized(s.previous, 1, std::max<i64>(vs.ngamma, 1), 0.0)) {
    return Pass::done;
  }
  s.dpiv.fill(0.0);
  if (!s.eqorder.allocated() || s.eqorder.ubound2() != neq) {
    if (!s.eqorder.try_allocate(1, 2, 1, neq, 0)) {
      eht_add_alloc_fail(errh, 2 * neq);
      return Pass::done;
    }
    s.symbolic.invalidate();
  }
  if (!exclude.try_allocate(1, neq, 0)) {
    eht_add_alloc_fail(errh, neq);
    return Pass::done;
  }
  return Pass::go_on;
}

// The set-up of a pass: the options, the packed parameters, the missing
// patterns and order of the first iteration and the root weights.
Pass Pass_run::set_up_pass() {
  // Step 3-4: set-up of the pass.
  restore_folded_nugget(vs, s);
  S = 0.0;
  absorption_logdet = 0.0;
  aiopt = AIOPT;
  aiopt(aiopt_keep_order) = call_marker;
  if (s.threads < 1) s.threads = std::max<i64>(AIOPT(aiopt_threads), 1);
  if (aiopt(aiopt_keep_order) == 0 && neq <= m.NEQD + identity_order_margin) {
    for (i64 p = 1; p <= neq; ++p) s.eqorder(2, p) = p;
    aiopt(aiopt_keep_order) = neq;
  }
  pack_parameters(errh, m, vs, s, reference);
  if (errh.terminate) return Pass::done;
  if (k == 1) {
    g5vmor_fill(m, vs, s);
    build_missing_patterns(errh, m, vs, s);
    if (errh.terminate) return Pass::done;
  }
  // A restored order replaces the map's own before the call's first pass
  // (a repeated pass keeps the order the absorption left).
  if (first_pass) keep_restored_order(m, s, aiopt);
  first_pass = false;
  if (!roots_made) {
    make_root_weights(errh, m, vs, s.root_weights, log_root, weight_sum);
    if (errh.terminate) return Pass::done;
    roots_made = s.root_weights.allocated();
  }
  s.weight_sum = weight_sum;
  if (s.NECODE == 0) {
    if (!sized(s.pattern_weights, 1, 1, 0.0)) return Pass::done;
    s.pattern_weights(1) = weight_sum;
  }
  if (AIOPT(aiopt_algebraic_ddf) > 0 && !s.algebraic_ddf_declined) {
    // Denominator df by algebraic derivatives need the Wald stage's workspace,
    // which this build does not form: the switch is declined, once a fit, as
    // for a workspace that is too large.
    eht_add(errh, "Failed to allocate workspace for calculation of Denominator ", etype_notice);
    eht_add(errh, "Degrees of Freedom by algebraic derivatives. ", etype_continuation);
    s.algebraic_ddf_declined = true;
  }
  fix_small_section_variances(errh, vs, aiopt);
  return Pass::go_on;
}

// The variance structures at the current parameters.
Pass Pass_run::form_structures() {
  // Step 5: the variance structures.
  {
    Phase_timer t(m.timing, "G5VSSF");
    G5vvsf_args va = m.vsf;
    va.iteration = k;
    // The autoregressive bound: the option where it lies in (0, the
    // default], the default otherwise.
    const double ar_limit = AIREAL(aireal_ar_limit);
    va.ar1_bound = ar_limit <= 0.0 || ar_limit > step_limit_default ? step_limit_default : ar_limit;
    va.previous_gammas = &s.previous;
    va.n_patterns = s.NECODE;
    va.patterns = s.NECODE > 0 ? &s.patterns : nullptr;
    va.pattern_weights = &s.pattern_weights;
    if (!s.range_bounds.allocated() || s.range_bounds.size() < std::max<i64>(vs.ngamma, 1))
      s.range_bounds = Array1<double>::sized(std::max<i64>(vs.ngamma, 1), 0.0);
    va.parameter_bounds = &s.range_bounds;
    // The staged fit of factor-analytic loadings runs on the update's
    // schedule: its stage iteration and damping counter, and the last
    // change of LogL, all of which it may change for the rest of the fit.
    // Without them every evaluation saw a fresh schedule and a LogL
    // change of 0: the stages never moved on, and every iteration whose
    // loadings changed little was pulled halfway back to the previous
    // values, however much LogL still rose.
    Xfa_schedule xfa{.stage = s.schedule.xfa_stage, .damping = s.schedule.damping,
                     .dlogl = e.logl_change};
    va.xfa = &xfa;
    std::tie(va.nugget_structure, va.nugget_parameter) = nugget_partner(m, vs, s);
    g5vvsf(errh, m.comm, vs, m.known, ev, va);
    fold_nugget(vs, ev, s);
    s.schedule.xfa_stage = xfa.stage;
    s.schedule.damping = xfa.damping;
    e.logl_change = xfa.dlogl;
    s.update.us_modified = ev.n_repairs;
  }
  if (errh.terminate) return Pass::done;
  return Pass::go_on;
}

// The mixed-model equations: the marks, the dense block, and the
// residual and random-effect parts.
Pass Pass_run::assemble() {
  // Step 6-8: marks, the dense block and the sparse rows.
  // The kept assembly's rows count as the design's only once this
  // assembly has compared them (or copied them): the design may have
  // changed since the last one (a working variate), and it stays as it is
  // from here to the pass's scores (the model holds it read-only).
  s.assembly_work.kept.design_current = false;
  drop_negligible_terms(errh, m, vs, s, k, term_dropped);
  exclude.fill(0);
  equation_marks(m, vs, s, exclude);
  neqd = std::max<i64>(m.NEQD, 1);
  s.xsmd.deallocate();
  if (!s.xsmd.try_allocate(1, packed_size(neqd), 0.0)) {
    eht_add_alloc_fail(errh, packed_size(neqd));
    return Pass::done;
  }
  const i64 rows = neq - neqd;
  s.saved_sizes[0] = std::max(s.saved_sizes[0], rows);
  eqs_init_store(errh, s.store, neq, neqd, s.saved_sizes[0]);
  if (errh.terminate) return Pass::done;

  // Step 10-11: the residual part, section by section.
  s.xsmd(1) += AIREAL(aireal_extra_ss);
  if (vs.nspat > 1) S -= 2.0 * log_root;
  s.skipped = 0;
  {
    Phase_timer t(m.timing, "G5VXXS");
    i64 before = 0;
    for (i64 sec = 1; sec <= vs.nsect; ++sec) {
      i64 skipped = 0;
      const i64 n_sec = vs.nrsect(nrsect_size, sec);
      g5vxxs(errh, G5vxxs_args{.design = m.design, .first_record = before + 1, .n_records = n_sec,
                               .first_structure = vs.nrsect(nrsect_first_structure, sec),
                               .n_structures = std::max<i64>(vs.nspat, 1), .exclude = exclude, .struc = vs.struc,
                               .ev = ev, .known = m.known, .gammas = vs.gammas,
                               .sigma2 = vs.gammas(vs.nrsect(nrsect_variance, sec)),
                               .root_weights = root_weights_or_null(s), .multivariate = vs.ntrt > 1 ? 1 : 0,
                               .n_traits = vs.ntrt, .lcode = s.NECODE > 0 ? &s.lcode : nullptr,
                               .first_unit = vs.ntrt > 0 ? before / vs.ntrt : 0,
                               .patterns = s.NECODE > 0 ? &s.patterns : nullptr, .neq = neq, .neqd = neqd,
                               .xsmd = s.xsmd, .store = s.store, .logdet = S, .skipped = skipped,
                               .dense_copy = false, .packed = nullptr, .records_before = before,
                               .work = &s.assembly_work, .threads = s.threads});
      if (errh.terminate) return Pass::done;
      s.skipped += skipped;
      before += n_sec;
    }
  }
  if (s.xsmd(1) < no_variance) once_notice(errh, "There is no Variance: Job may fail.");

  // Step 13: the random-effect part.
  {
    Phase_timer t(m.timing, "G5VXXG");
    std::int32_t zero_specific = 0;
    g5vxxg(errh, G5vxxg_args{.xsmd = s.xsmd, .store = s.store, .neqd = neqd, .neq = neq, .n_terms = m.NFACT,
                             .term_size = m.RLEVEL, .term_mark = s.term_mark, .pass_mark = m.pass_mark,
                             .gammas = vs.gammas, .term_code = vs.tyfact, .struc = vs.struc, .ev = ev,
                             .known = m.known, .zero_diagonal_check = 0, .zero_specific = zero_specific,
                             .folds = &s.xfa_folds});
    s.zero_specific = zero_specific != 0;
  }
  if (errh.terminate) return Pass::done;
  if (std::isnan(s.xsmd(1))) {
    eht_add(errh, Eht_add_args{.message = "no idea what this is supposed to be catching, xsmd(1) is NaN",
                               .etype = etype_internal, .terminate = true});
    return Pass::done;
  }
  return Pass::go_on;
}

// The equations ordered and absorbed (or solved iteratively in the first
// iteration); an absorption that delayed pivots asks for the pass again.
Pass Pass_run::absorb() {
  // Step 14: order and absorb, or solve iteratively in the first iteration.
  if (request.pass_mode > 3 && k == 1) {
    iterative_solution(errh, m, vs, s, aiopt, request.pass_mode);
    return Pass::done;
  }
  {
    Phase_timer t(m.timing, "REORDER_MATRIX");
    l_reorder_matrix(errh, m, vs, s, aiopt, {.k = k, .term_dropped = term_dropped, .delayed_pivots = s.delayed_pivots});
  }
  if (errh.terminate) return Pass::done;
  if (vs.ntrt + vs.nsect < 3) {
    const i64 p = vs.nrsect(nrsect_variance, 1);
    if (is_fixed_scale(vs, p)) s.sigma2 = vs.gammas(p);
  } else {
    s.sigma2 = 1.0;
  }
  if (request.block_first > 0 && request.block_first == s.coltop(1))
    for (i64 i = neqd; i <= neq; ++i) s.symbolic.colstart(i) = s.symbolic.colstart(neq + i);
  if (term_dropped) s.symbolic.invalidate();
  const i64 held = s.delayed_pivots;
  i64 nlagr = held, status = 0;
  // The exported equations are files of the job: written only when the
  // job writes files at all.
  const i64 cmat_option = aiopt(aiopt_export_assembled);
  i64 cmat = s.settled.assembled_export_marked ? -1 : cmat_option;
  const i64 tolerance_option = aiopt(aiopt_tolerance);
  i64 tolerance = tolerance_in_force(s.settled, tolerance_option);
  Equation_exports exports{.cmat = &cmat, .cpmat = aiopt(aiopt_export_ordered),
                           .camat = aiopt(aiopt_export_absorbed), .file_root = m.file_root};
  // The NumDF table is filled afresh by every absorption.
  if (!s.numdf.try_allocate(1, 2, 1, 1, i64{0})) {
    eht_add_alloc_fail(errh, 2);
    return Pass::done;
  }
  s.numdf(1, 1) = numdf_filling_marker;
  // The rows copied out of the last inverse are not read again before
  // this iteration's copy-out, which lays them out again from its map: a
  // large fit does not hold them through the absorption and the selected
  // inverse. An iteration that ends before its copy-out leaves none. Below
  // that size, where they are large all the same, their storage serves the
  // absorption's pattern and comes back to them after it (no page of it is
  // faulted in again).
  if (release_if_larger(s.cinv_rows, s.kept_storage_limit) ||
      s.symbolic.take_values_storage(s.cinv_rows, s.shared_storage_limit))
    s.cinv_last.deallocate();
  s.cinv_room = 0;
  {
    Phase_timer t(m.timing, "G5VXXAIL");
    g5vxxail(errh, G5vxxail_args{.finer_tolerance = m.finer_tolerance, .NEQD = neqd, .NEQ = neq, .nterm = m.NFACT,
                                 .iteration = k, .AIOPT41 = aiopt(aiopt_tolerance_later),
                                 .threads = s.threads, .AIOPT61 = aiopt(aiopt_single_pivots),
                                 .size_hint = s.saved_sizes[1], .xsmd = &s.xsmd, .store = &s.store,
                                 .factor = &s.factor, .symbolic = &s.symbolic, .eqorder = &s.eqorder,
                                 .coltop = &s.coltop, .dpiv = &s.dpiv,
                                 .AIOPT40 = &tolerance, .nlagr = &nlagr, .logdet = &absorption_logdet,
                                 .termss = &s.termss, .termdf = &s.termdf, .nsing = &s.n_singular, .sol = &s.sol,
                                 .status = &status,
                                 .exports = m.comm.output_to_file ? &exports : nullptr, .numdf = &s.numdf,
                                 .term_sizes = &m.RLEVEL});
  }
  if (cmat != cmat_option) s.settled.assembled_export_marked = true;
  if (tolerance != tolerance_option) s.settled.tolerance_rescued = true;
  s.symbolic.release_large_values(s.kept_storage_limit);
  s.symbolic.release_large_run_blocks(s.iteration_work_limit);
  if (s.symbolic.give_values_storage(s.cinv_rows, s.shared_storage_limit)) {
    // The copy-out's map names this storage as the one it wrote its rows
    // into: they are laid out again.
    s.selinv_kept.copy.ix = nullptr;
    s.selinv_kept.copy.x = nullptr;
    s.cinv_room = s.cinv_rows.SIZE;
  }
  if (errh.terminate) return Pass::done;
  s.delayed_pivots = nlagr;
  if (nlagr > 0) {
    if (held != 0 && held <= nlagr) {
      eht_add(errh, Eht_add_args{.message = "Lagrangian Equation order issue was not fixed", .etype = etype_error,
                                 .terminate = true, .iv = 2990});
      return Pass::done;
    }
    return Pass::again;  // the pass again, with the order the absorption left
  }
  return Pass::go_on;
}

// The degrees of freedom and the log-likelihood of the absorbed equations.
Pass Pass_run::likelihood() {
  // Steps 15-26: degrees of freedom and the log-likelihood.
  if (s.xsmd(1) < no_variance) once_notice(errh, "There is no Residual variance: Job may fail.");
  if (request.pass_mode == 1 && !s.zero_specific) {
    s.dpiv.fill(0.0);
    return Pass::done;
  }
  s.nu = residual_df(m, vs, s, aiopt, AIREAL, vs.weights_position > 0, weight_sum);
  // The residual scale is a sum of squares over nu: an adjustment that
  // leaves no degrees of freedom gives no scale and no likelihood.
  if (aiopt(aiopt_df_offset) != 0 && s.nu <= 0) {
    eht_add(errh, Eht_add_args{.message = concat({"the residual degrees of freedom adjustment (option df = ",
                                                  std::to_string(aiopt(aiopt_df_offset)), ") leaves ",
                                                  std::to_string(s.nu),
                                                  " residual degrees of freedom of the ",
                                                  std::to_string(s.nu - aiopt(aiopt_df_offset)),
                                                  " the data give; choose an adjustment that leaves at least 1"}),
                               .etype = etype_error,
                               .terminate = true,
                               .iv = aiopt(aiopt_df_offset)});
    return Pass::done;
  }
  e.logdet_absorb = absorption_logdet;
  e.logdet_before = S;
  S += absorption_logdet;
  if (s.zero_specific) {
    g5vwve(errh, s.xfa_folds, vs.gammas, s.sol, neq, s.xfa_py);
    if (errh.terminate) return Pass::done;
  }
  const i64 g_status = g_side_working_variates(errh, m, point, s, aiopt, S);
  if (errh.terminate) return Pass::done;
  if (g_status != 0 || request.pass_mode == 1) {
    s.dpiv.fill(0.0);
    return Pass::done;
  }
  e.logdet_g = S - e.logdet_absorb - e.logdet_before;
  const double ypy = s.xsmd(1);
  if (ypy < no_variance) once_notice(errh, "There is no Residual variance: Job may fail.");
  const double nu = static_cast<double>(s.nu);
  double logl = 0.0;
  const i64 scale = vs.nrsect(nrsect_variance, 1);
  if (vs.ntrt + vs.nsect < 3 && is_fixed_scale(vs, scale)) {
    logl = -0.5 * (ypy + S);
  } else if (vs.ntrt + vs.nsect < 3) {
    s.sigma2 = nu > 0.0 ? ypy / nu : 0.0;
    logl = -0.5 * (nu + S + nu * std::log(std::fabs(ypy / nu)));
  } else {
    logl = -0.5 * (ypy + S);
  }
  s.logdet = S;
  if (vs.ntrt + vs.nsect >= 3 && k == 1 && m.initial_value_check && nu > 0.0) {
    const double r = ypy / nu;
    const char* text = r > 3.0 ? "some initial variance parameters may be too small"
                               : (r < 0.2 ? "some initial variance parameters may be too large" : nullptr);
    if (text != nullptr) {
      eht_add(errh, text, etype_notice);
      eht_add(errh, "if the job fails, scale up the data or improve the initial values", etype_continuation);
    }
  }
  e.ypy = ypy;
  const double previous = e.logl;
  e.logl = logl;
  e.logl_change = logl - previous;
  e.formed = true;
  s.logl = logl;
  s.evaluated_gammas.assign(vs.gammas.begin(), vs.gammas.end());
  s.evaluated_codes.assign(vs.gcon.begin(), vs.gcon.end());
  // A units nugget shared with the residual holds only its equations'
  // share in GAMMAS during the pass: the point evaluated is the model's.
  if (s.folded_nugget >= 1 && s.folded_nugget <= static_cast<i64>(s.evaluated_gammas.size()))
    s.evaluated_gammas[static_cast<std::size_t>(s.folded_nugget - 1)] = s.folded_value;
  if (aiopt(aiopt_slow) > 0 && s.step > 0.25 && std::fabs(logl - previous) > 100.0) s.step /= 3.0;
  return Pass::go_on;
}

// The prediction rows, then the working variates, the AI matrix, the
// scores and the update.
Pass Pass_run::update() {
  // Step 27: the prediction rows.
  absorb_prediction_rows(errh, m, vs, s, aiopt, request);
  if (errh.terminate) return Pass::done;

  // Steps 28-31: the working variates, the AI matrix, the scores and the update.
  ai_phases(errh, m, point, s, aiopt, AIREAL, request, e, k, reference);
  return Pass::done;
}

}  // namespace

Evaluation g5vitr(Error_handler& errh, const G5vitr_model& m, Model_point point, Fit_state& s,
                  const Evaluation_request& request, const Array1<i64>& AIOPT, const Array1<double>& AIREAL, i64 k) {
  Variance_structure_tables& vs = point.vs();
  ts_reset(m.timing, std::nullopt, "G5VITR");
  ts_start(m.timing, "G5VITR", "G5VITR");
  Frame frame(errh, "G5VITR");
  s.inverse_formed = false;
  Pass_run r{.errh = errh, .m = m, .point = point, .vs = vs, .ev = point.ev(), .s = s, .AIOPT = AIOPT,
             .AIREAL = AIREAL, .k = k, .request = request, .e = s.evaluation,
             .aiopt = AIOPT, .call_marker = keep_order_in_force(s.settled, AIOPT(aiopt_keep_order))};
  r.aiopt(aiopt_keep_order) = r.call_marker;
  r.e.formed = false;
  r.e.negative_pivots = 0;
  if (r.allocate_stores() == Pass::done) {
    r.finish();
    return r.e;
  }
  for (;;) {
    Pass next = r.set_up_pass();
    if (next == Pass::go_on) next = r.form_structures();
    if (next == Pass::go_on) next = r.assemble();
    if (next == Pass::go_on) next = r.absorb();
    if (next == Pass::again) continue;
    if (next == Pass::go_on) next = r.likelihood();
    if (next == Pass::go_on) next = r.update();
    r.finish();
    return r.e;
  }
}

}  // namespace tarvex
