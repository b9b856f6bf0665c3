// The phases of an iteration around its log-likelihood: the equation map and
// the missing-value patterns of the first iteration, the G-side working
// variates, and the AI phases after the log-likelihood.
#include <algorithm>
#include <cmath>
#include <vector>

#include "equations/g5vemv.hpp"
#include "g5vitr_internal.hpp"
#include "g5vmor.hpp"
#include "iteration/working_variates/g5vwvg.hpp"
#include "iteration/working_variates/g5vwvr.hpp"
#include "iteration/working_variates/g5vwvx.hpp"
#include "g5vemu.hpp"
#include "g5vupd.hpp"
#include "g5vrie.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "creep_extrapolation.hpp"
#include "iteration/scores/g5vscg.hpp"
#include "iteration/scores/g5vscr.hpp"
#include "equations/equation_store.hpp"
#include "equations/g5vwva.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/packed_storage.hpp"
#include "model_description/constraint_codes.hpp"
#include "data/option_slots.hpp"
#include "variance_structures/residual_scale.hpp"
#include "variance_structures/variance_classes.hpp"

namespace tarvex {

using i64 = std::int64_t;

namespace {
// The capacity of the G pool is taken as at most this many nodes.
constexpr i64 g_pool_cap = 1000000000;
// Directions of the AI matrix with less than this fraction of its largest
// eigenvalue carry no information for the score test.
constexpr double score_gain_information_floor = 1e-10;
// A known matrix of this storage kind cannot weight the records.
constexpr i64 storage_refused_in_record_pass = 6;
}  // namespace

// 0.5 s' AI^+ s over the AI positions listed: the LogL that a full Newton
// step on those parameters would gain. The pseudo-inverse leaves out
// directions with no information. -1 when it cannot be formed.
double newton_gain(const std::vector<i64>& set, const Array1<double>& ai, const Array1<double>& scores) {
  const i64 f = static_cast<i64>(set.size());
  if (f == 0) return 0.0;
  if (!blas_int_fits(f * f)) return -1.0;
  const blas_int n = static_cast<blas_int>(f);
  std::vector<double> a(static_cast<std::size_t>(f * f)), w(static_cast<std::size_t>(f)),
      work(static_cast<std::size_t>(std::max<i64>(3 * f, 1)));
  for (i64 r = 0; r < f; ++r)
    for (i64 c = 0; c < f; ++c) {
      const i64 i = set[static_cast<std::size_t>(r)], k = set[static_cast<std::size_t>(c)];
      a[static_cast<std::size_t>(c * f + r)] = ai(i >= k ? packed_lower(i, k) : packed_lower(k, i));
    }
  blas_int lwork = static_cast<blas_int>(work.size()), info = 0;
  dsyev_("V", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return -1.0;
  const double top = std::fabs(w[static_cast<std::size_t>(f - 1)]);
  if (!(top > 0.0) || !std::isfinite(top)) return -1.0;
  double gain = 0.0;
  for (i64 k = 0; k < f; ++k) {
    const double lambda = w[static_cast<std::size_t>(k)];
    if (!(lambda > score_gain_information_floor * top)) continue;
    double proj = 0.0;
    for (i64 r = 0; r < f; ++r) proj += a[static_cast<std::size_t>(k * f + r)] * scores(set[static_cast<std::size_t>(r)]);
    gain += 0.5 * proj * proj / lambda;
  }
  return gain;
}

// What the parameters that the update holds still than their scores allow
// would add to LogL: the Newton gain with them released less the gain of
// the estimated parameters alone. Held are a block fixed as almost
// singular (or held by its EM update) and a parameter on a bound whose
// score points back inside (the bound is not binding). A free parameter
// is left to the update: at a maximum on the edge of the positive definite
// matrices the scores of an unstructured block do not vanish, and the
// update's own steps already settle there. 0 when nothing is held, -1 when
// a gain cannot be formed.
double held_score_gain(const Variance_structure_tables& vs, const Array2<i64>& pmap, i64 nvp,
                       const Array1<double>& ai, const Array1<double>& scores) {
  std::vector<i64> free, all;
  bool held = false;
  for (i64 j = 1; j <= nvp; ++j) {
    const i64 q = pmap(2, j);
    if (q < 1 || q > vs.gcon.ubound() || j > scores.ubound()) continue;
    const i64 code = without_modified_mark(vs.gcon(q));
    const bool moving = code == gcon_positive || code == gcon_liable || code == gcon_unbounded;
    const bool frozen = code == gcon_held || (code == gcon_boundary && vs.gammas(q) >= 0.0 && scores(j) > 0.0);
    if (moving) free.push_back(j);
    if (moving || frozen) all.push_back(j);
    held = held || frozen;
  }
  if (!held) return 0.0;
  const double with_held = newton_gain(all, ai, scores), without = newton_gain(free, ai, scores);
  if (with_held < 0.0 || without < 0.0) return -1.0;
  return with_held - without;
}

// The LogL that a Newton step of the estimated parameters would still gain
// at the last evaluated point, in a fit with an extended factor-analytic
// structure or one of scalar parameters only (variances, ratios and
// correlations, no ties and no free parameter of a matrix structure); 0
// in any other fit, -1 when it cannot be formed. A steady LogL shows no
// maximum where a parameter is poorly determined: a variance ratio whose
// residual scale is near 0 moves by percents an iteration while LogL
// changes by less than the test allows, and the parameters reported are
// then not the maximum's. At the edge of the positive definite matrices
// the scores of an unstructured block do not vanish, so matrix structures
// are left to their update. A specific variance held on its bound is left
// out: its score points outside there, and the others are at their maximum
// on that bound when their own scores vanish.
bool has_extended_factor_analytic(const Variance_structure_tables& vs) {
  for (i64 j = 1; j <= vs.nstruc; ++j)
    if (variance_class(vs.struc(struc_class, j)).factors_in_equations && vs.struc(struc_first, j) >= 1) return true;
  return false;
}

double free_score_gain(const Variance_structure_tables& vs, const Array2<i64>& pmap, i64 nvp,
                       const Array1<double>& ai, const Array1<double>& scores) {
  if (!has_extended_factor_analytic(vs) && !straight_steps_allowed(vs)) return 0.0;
  std::vector<i64> free;
  for (i64 j = 1; j <= nvp; ++j) {
    const i64 q = pmap(2, j);
    if (q < 1 || q > vs.gcon.ubound() || j > scores.ubound()) continue;
    if (moves_freely(without_modified_mark(vs.gcon(q)))) free.push_back(j);
  }
  return newton_gain(free, ai, scores);
}

void g5vmor_fill(const G5vitr_model& m, const Variance_structure_tables& vs, Fit_state& s) {
  g5vmor(m.NFACT, m.RLEVEL, s.eqorder, vs.tyfact);
}

void keep_restored_order(const G5vitr_model& m, Fit_state& s, const Array1<i64>& aiopt) {
  const Array2<i64>* kept = m.kept_order;
  if (kept == nullptr || aiopt(aiopt_keep_order) <= 0 || !kept->allocated() || kept->rows() != 2 ||
      kept->lbound2() != 1 || kept->ubound2() != m.NEQ || s.eqorder.ubound2() != m.NEQ)
    return;
  bool changed = false;
  for (i64 p = 1; p <= m.NEQ; ++p) {
    if (s.eqorder(2, p) == (*kept)(2, p)) continue;
    s.eqorder(2, p) = (*kept)(2, p);
    changed = true;
  }
  // The factor's structure follows the order: a new order needs a new one.
  if (changed) s.symbolic.invalidate();
}

void build_missing_patterns(Error_handler& errh, const G5vitr_model& m, const Variance_structure_tables& vs,
                            Fit_state& s) {
  s.NECODE = 0;
  s.patterns.deallocate();
  s.lcode.deallocate();
  if (vs.ntrt < 2) return;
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
  g5vemv(errh, G5vemv_args{.responses = responses, .index = index, .n_traits = vs.ntrt,
                           .n_sections = vs.nsect, .sections = vs.nrsect, .patterns = s.patterns,
                           .n_patterns = s.NECODE, .lcode = s.lcode});
}

std::int64_t g_side_working_variates(Error_handler& errh, const G5vitr_model& m, const Model_point& point,
                                     Fit_state& s, const Array1<i64>&, double& S) {
  const Variance_structure_tables& vs = point.vs();
  // Step 21: the G pool holds at least sqrt(nvp + 10) nodes per equation. A
  // pool of exactly that many already does: growing it again (to twice as
  // many, every node zeroed) would only add nodes that no list takes, since
  // the lists grow the pool themselves where they need more.
  const i64 n1 = static_cast<i64>(std::sqrt(static_cast<double>(s.nvp + 10))) * m.NEQ;
  if (s.g_pool.mx < n1) {
    Phase_timer t(m.timing, "GROWLL");
    growll(errh, s.g_pool, std::min<i64>(s.g_pool.mx + n1, g_pool_cap));
    if (errh.terminate) return 0;
  }
  wv_pool_start_lists(s.g_pool, m.NEQ);
  Array1<i64> sections = Array1<i64>::sized(std::max<i64>(m.NFACT, 1), 0);
  Phase_timer t(m.timing, "G5VWVG");
  g5vwvg(errh, G5vwvg_args{.pool = s.g_pool, .parameter_map = s.pmap, .nfact = m.NFACT, .term_size = m.RLEVEL,
                           .term_section = sections, .section = 1, .gammas = vs.gammas,
                           .term_code = vs.tyfact, .solutions = s.sol, .neq = m.NEQ, .struc = vs.struc,
                           .ev = point.ev(), .logdet = S, .term_levels = m.RLEVEL, .known = m.known,
                           .folded_py = s.zero_specific ? &s.xfa_py : nullptr});
  return 0;
}

namespace {

bool grow_to(Error_handler& errh, const G5vitr_model& m, Wv_pool& pool, i64 request) {
  if (pool.mx >= request) return true;
  Phase_timer t(m.timing, "GROWLL");
  growll(errh, pool, request);
  return !errh.terminate;
}

// The response of record r (column 1 of its design row); -1e-37 when absent.
double response_of(const Design_mtx& d, i64 r) {
  const i64 first = d.row_start(r) + 1;
  return first <= d.nentries && d.columns(first) == 1 ? d.values(first) : emv_missing;
}

// Step 29: the record pass, section by section. Returns a pool fault code
// (0 when none).
i64 record_pass(Error_handler& errh, const G5vitr_model& m, const Model_point& point, Fit_state& s,
                const Array1<i64>& aiopt, i64 refpos) {
  const Variance_structure_tables& vs = point.vs();
  const Structure_evaluation& ev = point.ev();
  const Design_mtx& d = m.design;
  const i64 nvp = s.nvp;
  const i64 records = m.n_records;
  bool simple = vs.nspat == 1 && aiopt(aiopt_wv_table) == 0;
  Array1<double> q = Array1<double>::sized(std::max<i64>(nvp, 1), 0.0);
  Array1<double> record_work = Array1<double>::sized(std::max<i64>(nvp, 1), 0.0);
  // The record lists' pool, at its full size only once a section takes its
  // records through the lists: the scalar-R^-1 sections never read it, and
  // its nodes are zeroed as it grows.
  bool pool_grown = false;
  auto grow_record_pool = [&] {
    if (pool_grown) return true;
    pool_grown = true;
    return grow_to(errh, m, s.record_pool, record_pool_size(m, nvp));
  };
  // The scalar-R^-1 sections (they come first: once a section needs the
  // record lists, every later one does) sum their absorption rows densely;
  // the sums move into the lists before any other section adds to them.
  Wv_dense_rows* dense = simple && wv_dense_prepare(s.abs_dense, std::max<i64>(nvp, 1), m.NEQ) ? &s.abs_dense : nullptr;
  // A pass that stops early leaves the table cleared for the next one.
  struct Dense_guard {
    Wv_dense_rows*& rows;
    ~Dense_guard() {
      if (rows == nullptr) return;
      rows->value.fill(0.0);
      rows->held.fill(0);
    }
  } dense_guard{dense};
  auto flush_dense = [&]() {
    if (dense == nullptr) return;
    Phase_timer t(m.timing, "G5VWV1");
    wv_dense_flush(errh, *dense, s.abs_pool);
    dense = nullptr;
  };
  i64 before = 0;
  for (i64 sec = 1; sec <= vs.nsect; ++sec) {
    const i64 ns = vs.nrsect(nrsect_size, sec);
    const i64 scale = vs.nrsect(nrsect_variance, sec);
    const i64 str = vs.nrsect(nrsect_first_structure, sec);
    const double gam = vs.gammas(scale);
    const i64 gpos = s.pmap(1, scale);
    const i64 cls = vs.struc(struc_class, str);
    const bool own_parameters = vs.struc(struc_first, str) >= 1;
    double c = 1.0 / gam;
    const Ainv_mtx* weights = nullptr;
    if (simple) {
      if (!known_matrix_class(cls)) {
        if (served_class(cls) || own_parameters) simple = false;
      } else {
        const Ainv_mtx& M = m.known.m(-cls);
        if (M.storage_type == storage_refused_in_record_pass) {
          eht_add(errh, Eht_add_args{.message = "unknown value of 6 for matrix type", .etype = etype_internal,
                                     .terminate = true});
          return 0;
        }
        if (M.storage_type == storage_diagonal) weights = &M;
        if (own_parameters) simple = false;
      }
    }
    i64 block = 0;
    if (vs.nspat > 1 && identity_class(cls)) {
      const i64 order = vs.struc(struc_order, str);
      const i64 u = order > 0 ? ns / order : 0;
      block = (u == 0 || u > 1000) ? 0 : (1000 / u) * u;
    }
    i64 block_start = 1;  // first record of the current block, within the section
    if (!simple) {
      flush_dense();
      if (errh.terminate) return 0;
    }
    if (!simple) {
      if (!grow_record_pool()) return 0;
      wv_pool_start_lists(s.record_pool, std::min<i64>(block > 0 ? block : ns, std::max<i64>(ns, 1)));
    }
    // A scalar-R^-1 section on the dense rows passes its records in one
    // loop; the loop below takes them one by one where it cannot.
    const bool passed =
        simple && dense != nullptr &&
        g5vwv1_section({.design = d, .first_record = before + 1, .n_records = ns, .neq = m.NEQ, .solutions = s.sol,
                        .g_pool = s.g_pool, .nvp = nvp, .refpos = refpos, .gpos = gpos, .gamma = gam,
                        .weights = weights != nullptr ? &weights->ainv : nullptr, .skip_missing = s.NECODE > 0,
                        .eqorder = s.eqorder, .residuals = s.residuals, .ai = s.ai, .dense = *dense, .q = q,
                        .b = record_work});
    for (i64 i = 1; i <= (passed ? 0 : ns); ++i) {
      const i64 r = before + i;
      const double y = response_of(d, r);
      if (y == emv_missing) {
        s.residuals(r) = emv_missing;
        if (s.NECODE > 0) continue;
      }
      const double fitted = g5vybr(d.values, d.columns, s.sol, m.NEQ, d.row_start(r) + 1);
      const double e = y - fitted;
      // A missing response of a univariate section is an effect of the
      // equations (its own missing-value equation): its residual takes part
      // in R^-1 e like any other, so the structure's working variates see it
      // until the block is done; the stored residual is missing afterwards.
      s.residuals(r) = e;
      if (simple) {
        if (y == emv_missing) s.residuals(r) = emv_missing;
        q.fill(0.0);
        if (refpos >= 1) q(refpos) = y;
        if (gpos >= 1 && gpos != refpos) q(gpos) += e / gam;
        const double w = c * (weights != nullptr && i <= weights->ainv.size() ? weights->ainv(i) : 1.0);
        g5vwv1(errh, G5vwv1_args{.q = q, .design = d, .record = r, .g_pool = s.g_pool, .nvp = nvp, .ai = s.ai,
                                 .abs_pool = s.abs_pool, .r = w, .eqorder = s.eqorder,
                                 .b = record_work, .dense = dense});
        if (errh.terminate) return 0;
        continue;
      }
      const i64 li = i - block_start + 1;
      if (s.record_pool.mx < s.record_pool.lx + nvp && !grow_to(errh, m, s.record_pool, s.record_pool.mx + records))
        return 0;
      i64 hint = li;
      {
        Phase_timer t(m.timing, "G5VWVS");
        if (refpos >= 1) g5vwvs(s.record_pool, hint, li, refpos, y);
        if (gpos >= 1 && gpos != refpos) g5vwvs(s.record_pool, hint, li, gpos, e / gam);
      }
      {
        Phase_timer t(m.timing, "G5VWVZ");
        g5vwvz({.record_pool = s.record_pool, .list = li, .hint = hint, .design = d, .record = r, .g_pool = s.g_pool});
      }
      if (s.record_pool.lx > s.record_pool.mx) return 2400;
      const bool flush = (block > 0 && i % block == 0) || i == ns;
      if (!flush) continue;
      const i64 nb = i - block_start + 1;
      {
        Phase_timer t(m.timing, "G5VWVR");
        g5vwvr(errh, G5vwvr_args{.pool = s.record_pool, .first_list = 0, .n_components = std::max<i64>(vs.nspat, 1),
                                 .first_structure = str, .x = s.residuals, .x_offset = before + block_start - 1,
                                 .struc = vs.struc, .ev = ev, .known = m.known, .gammas = vs.gammas,
                                 .parameter_map = s.pmap, .n_values = block > 0 ? nb : 0,
                                 .n_traits = std::max<i64>(vs.ntrt, 1),
                                 .lcode = s.NECODE > 0 ? &s.lcode : nullptr,
                                 .first_unit = (before + block_start - 1) / std::max<i64>(vs.ntrt, 1),
                                 .patterns = s.NECODE > 0 ? &s.patterns : nullptr,
                                 .root_weights = root_weights_or_null(s)});
      }
      if (errh.terminate) return 0;
      for (i64 b = before + block_start; b <= before + i; ++b)
        if (response_of(d, b) == emv_missing) s.residuals(b) = emv_missing;
      if (s.record_pool.lx > s.record_pool.mx) return 2301;
      {
        Phase_timer t(m.timing, "G5VWVX");
        g5vwvx(errh, G5vwvx_args{.design = d, .first_record = before + block_start, .n_records = nb,
                                 .block_offset = block_start - 1, .first_structure = str,
                                 .n_structures = std::max<i64>(vs.nspat, 1), .record_pool = s.record_pool,
                                 .abs_pool = s.abs_pool, .ai = s.ai, .nvp = nvp, .struc = vs.struc, .ev = ev,
                                 .known = m.known, .gammas = vs.gammas, .sigma = gam,
                                 .root_weights = root_weights_or_null(s), .records_before = before,
                                 .eqorder = s.eqorder,
                                 .record_table = nullptr, .table_offset = 0,
                                 .n_traits = std::max<i64>(vs.ntrt, 1),
                                 .lcode = s.NECODE > 0 ? &s.lcode : nullptr,
                                 .first_unit = (before + block_start - 1) / std::max<i64>(vs.ntrt, 1),
                                 .patterns = s.NECODE > 0 ? &s.patterns : nullptr});
      }
      if (errh.terminate) return 0;
      block_start = i + 1;
      if (i < ns) wv_pool_start_lists(s.record_pool, std::min<i64>(block, ns - i));
    }
    if (s.record_pool.lx > s.record_pool.mx || s.abs_pool.lx > s.abs_pool.mx) return 2240;
    before += ns;
  }
  flush_dense();
  if (errh.terminate) return 0;
  if (s.abs_pool.lx > s.abs_pool.mx) return 3000;
  return 0;
}

// The effects of a units term whose variance the spatial residual shared,
// by the factor own / rest of its ratio to the share the equations gave it
// (the best predictors are G Z'P y, proportional to the ratio for one P),
// and each record's residual less what its unit's effect gains. Read by
// the reports after the last iteration.
void unfold_nugget_effects(const G5vitr_model& m, const Variance_structure_tables& vs, Fit_state& s, i64 q,
                           double factor) {
  i64 first = 1, size = 0;
  for (i64 i = 1; i <= std::min(m.NFACT, m.RLEVEL.ubound()); ++i) {
    if (i <= vs.tyfact.ubound() && vs.tyfact(i) == q) {
      size = m.RLEVEL(i);
      break;
    }
    first += m.RLEVEL(i);
  }
  if (size < 1 || first + size > m.NEQ || !s.sol.allocated() || s.sol.size() < m.NEQ) return;
  const Design_mtx& d = m.design;
  if (s.residuals.allocated() && d.row_start.allocated())
    for (i64 r = 1; r <= std::min({m.n_records, s.residuals.size(), d.row_start.size()}); ++r) {
      if (s.residuals(r) == emv_missing) continue;
      double effect = 0.0;
      for (i64 p = d.row_start(r) + 1; p <= dmt_row_last(d, r); ++p) {
        const i64 c = d.columns(p);
        if (c > first && c <= first + size) effect += d.values(p) * s.sol(c);
      }
      s.residuals(r) -= (factor - 1.0) * effect;
    }
  for (i64 e = first + 1; e <= first + size; ++e) s.sol(e) *= factor;
}

}  // namespace

void ai_phases(Error_handler& errh, const G5vitr_model& m, Model_point& point, Fit_state& s,
               const Array1<i64>& aiopt, const Array1<double>& AIREAL, const Evaluation_request& request,
               Evaluation& e, i64 k, i64 reference) {
  Variance_structure_tables& vs = point.vs();
  const Structure_evaluation& ev = point.ev();
  const i64 nvp = s.nvp;
  const i64 neq = m.NEQ;
  const i64 refpos = reference >= 1 && reference <= vs.ngamma ? s.pmap(1, reference) : 0;
  // Step 28: the absorption pool and the AI matrix. The pool's first capacity
  // is held to what its lists can take (abs_pool_bound): nodes beyond it
  // would be zeroed and never used. The record pool waits for the first pass
  // that takes records through its lists (record_pool_size).
  if (s.abs_pool.mx == 0 &&
      !grow_to(errh, m, s.abs_pool, std::min(abs_pool_first_size(m, nvp), abs_pool_bound(m, nvp))))
    return;
  if (!grow_to(errh, m, s.abs_pool, 2 * (neq + 5))) return;
  wv_pool_start_lists(s.abs_pool, neq + 1);
  s.ai.fill(0.0);
  if (!s.residuals.allocated() || s.residuals.size() != std::max<i64>(m.n_records, 1)) {
    if (!s.residuals.try_allocate(1, std::max<i64>(m.n_records, 1), 0.0)) {
      eht_add_alloc_fail(errh, m.n_records);
      return;
    }
  }
  // Records of the residual pass left for the AI step's selected inverse.
  G5vrie_resume residual_resume;
  if (request.pass_mode != 3) {
    const i64 fault = record_pass(errh, m, point, s, aiopt, refpos);
    if (errh.terminate) return;
    if (fault != 0) {
      if (s.fault == 0) s.fault = fault;
      return;
    }
    if (request.pass_mode == 2) {
      s.dpiv.fill(0.0);
      return;
    }
    Array1<i64> sections = Array1<i64>::sized(std::max<i64>(m.NFACT, 1), 0);
    Phase_timer t(m.timing, "G5VWVC");
    g5vwvc(errh, G5vwvc_args{.g_pool = s.g_pool, .abs_pool = s.abs_pool, .nvp = nvp, .nfact = m.NFACT,
                             .term_size = m.RLEVEL, .term_section = sections, .section = 1,
                             .term_code = vs.tyfact, .struc = vs.struc});
    if (errh.terminate) return;
    if (request.residual_pass) residual_diagnostics(errh, m, point, s, aiopt, request, k, residual_resume);
    if (errh.terminate) return;
  }

  // Step 31: the AI matrix and the selected inverse. Its sparse rows stay in
  // the fit state for the services after the fit.
  Sparse_mtx_llist& cinv = s.cinv_rows;
  Array1<i64>& cinv_last = s.cinv_last;
  Array1<double> ai_packed = Array1<double>::sized(std::max<i64>(packed_size(nvp), 1), 0.0);
  for (i64 x = 1; x <= packed_size(nvp); ++x) ai_packed(x) = s.ai(x);
  {
    Phase_timer t(m.timing, "G5VWVA");
    g5vwva(errh, G5vwva_args{.nvp = nvp, .NEQD = m.NEQD, .NEQ = neq, .eqorder = &s.eqorder, .coltop = &s.coltop,
                             .NFACT = m.NFACT, .term_sizes = &m.RLEVEL, .struc = &vs.struc,
                             .term_codes = &vs.tyfact, .GAMMAS = &vs.gammas,
                             .capacity = s.cinv_room,
                             .threads = selected_inverse_team(s.coltop, m.NEQD, neq, s.threads), .xsmd = &s.xsmd,
                             .factor = &s.factor, .pool = &s.abs_pool,
                             .dense_rows = &s.abs_dense, .ai = &ai_packed,
                             .dpiv = &s.dpiv, .kept = &s.selinv_kept, .kept_limit = s.kept_storage_limit,
                             .shared_limit = s.shared_storage_limit,
                             .cinv = &cinv, .cinv_last = &cinv_last});
  }
  if (errh.terminate) return;
  s.cinv_dense = s.xsmd;
  s.inverse_formed = true;
  // The residual pass's records that wait for this inverse.
  const Cinv_view view{.xsmd = &s.xsmd, .rows = &cinv, .last = &cinv_last, .NEQD = m.NEQD, .NEQ = neq};
  finish_residual_pass(errh, m, point, s, residual_resume, view);
  if (errh.terminate) return;
  const i64 scale = vs.nrsect(nrsect_variance, 1);
  const bool scale_fixed = residual_scale_known(vs, scale);
  const double sigma2 = s.sigma2;
  const double half = scale_fixed ? 0.5 : 0.5 / sigma2;
  for (i64 x = 1; x <= packed_size(nvp); ++x) ai_packed(x) *= half;
  if (request.pass_mode == 3) {
    for (i64 x = 1; x <= packed_size(nvp); ++x) s.ai(x) = ai_packed(x);
    return;
  }

  // The scores: trace parts of the G and R parameters.
  const Structure_rows_source src{.struc = &vs.struc, .strdsc = &ev.strdsc, .gamdsc = &ev.gamdsc,
                                  .work = &ev.work, .known = &m.known};
  s.scores.deallocate();
  {
    Phase_timer t(m.timing, "G5VSCG");
    g5vscg(errh, view, src, G5vscg_args{.param_map = &s.pmap, .NFACT = m.NFACT, .term_sizes = &m.RLEVEL,
                                        .marks = &s.term_mark, .pass_mark = m.pass_mark, .GAMMAS = &vs.gammas,
                                        .gcodes = &vs.tyfact, .cinv_diag = &s.dpiv, .NEQ = neq, .tau = &ev.gamdld,
                                        .NGAMMA = vs.ngamma, .nvp = nvp, .threads = s.threads,
                                        .scores = &s.scores,
                                        .folds = s.zero_specific ? &s.xfa_folds : nullptr, .cinv_rows = &cinv,
                                        .cinv_diag_rw = &s.dpiv});
  }
  if (errh.terminate) return;
  {
    Phase_timer t(m.timing, "G5VSCR");
    g5vscr(errh, view, src, G5vscr_args{.design = &m.design, .NSECT = vs.nsect, .NRSECT = &vs.nrsect,
                                        .m = std::max<i64>(vs.nspat, 1), .param_map = &s.pmap, .eqorder = &s.eqorder,
                                        .GAMMAS = &vs.gammas, .codes = &vs.gcon, .tau = &ev.gamdld,
                                        .NGAMMA = vs.ngamma, .NECODE = s.NECODE,
                                        // A structured residual's rows are served as
                                        // W^1/2 Sigma^-1 W^1/2, the form the equations
                                        // and working variates take: the roots.
                                        .record_weights = s.root_weights.allocated() ? &s.root_weights
                                                          : vs.weights_position > 0 &&
                                                                    vs.weights_position <= m.known.mused
                                                                ? &m.known.m(vs.weights_position).ainv
                                                                : nullptr,
                                        .df_adjust = aiopt(aiopt_df_offset), .NTRT = vs.ntrt,
                                        .lcode = s.NECODE > 0 ? &s.lcode : nullptr,
                                        .patterns = s.NECODE > 0 ? &s.patterns : nullptr,
                                        .weight_sum = vs.weights_position > 0 ? s.weight_sum : 0.0,
                                        .AIREAL9 = AIREAL(aireal_df_offset), .threads = s.threads,
                                        .scores = &s.scores, .positions = &s.score_positions,
                                        .work = &s.score_work,
                                        .assembled_rows = s.assembly_work.kept.held
                                                              ? &s.assembly_work.kept.design
                                                              : nullptr,
                                        .assembled_rows_current =
                                            s.assembly_work.kept.held && s.assembly_work.kept.design_current});
  }
  // The equations, working variates and scores are formed: a units term
  // whose variance the spatial residual shared has its own ratio back for
  // the update and the reports, and its effects and the residuals those of
  // the model as written.
  {
    const i64 q = s.folded_nugget;
    const double rest = q >= 1 && q <= vs.ngamma ? vs.gammas(q) : 0.0;
    const double own = s.folded_value;
    restore_folded_nugget(vs, s);
    if (rest > 0.0 && own > rest) unfold_nugget_effects(m, vs, s, q, own / rest);
  }
  if (errh.terminate) return;

  // One AI row and column rescaled on request.
  const auto at = [&](i64 i, i64 j) -> double& { return ai_packed(i >= j ? packed_lower(i, j) : packed_lower(j, i)); };
  const i64 q = aiopt(aiopt_ai_scaled_parameter);
  if (q >= 1 && q <= nvp && AIREAL(aireal_ai_scale) > 0.0)
    for (i64 j = 1; j <= nvp; ++j) at(q, j) *= AIREAL(aireal_ai_scale) * (j == q ? AIREAL(aireal_ai_scale) : 1.0);

  // Prediction variances of a fit whose residual scale was profiled out.
  if (aiopt.size() >= aiopt_pred_cov_length && request.predict && !scale_fixed)
    for (i64 i = 1; i <= std::min(s.pred_cov_length, s.pred_var.size()); ++i) s.pred_var(i) *= sigma2;

  // The reference adjustment: the quadratic parts of the scores come from
  // the reference row, which holds the response's working variate.
  if (refpos >= 1) {
    at(refpos, refpos) /= sigma2;
    for (i64 j = 1; j <= nvp; ++j) {
      s.scores(j) += at(refpos, j);
      at(refpos, j) /= sigma2;
    }
    s.scores(refpos) = 0.0;
  }
  if (vs.nsect + vs.ntrt > 2 && reference >= 1) vs.gcon(reference) = gcon_fixed;
  const i64 held = (vs.nsect == 1 && scale >= 1 && vs.gcon(scale) < gcon_fixed) ? scale : 0;

  s.score_gain = held_score_gain(vs, s.pmap, nvp, ai_packed, s.scores);

  // The update.
  s.ai_matrix = Array1<double>::sized(std::max<i64>(packed_size(nvp), 1), 0.0);
  for (i64 x = 1; x <= packed_size(nvp); ++x) s.ai_matrix(x) = ai_packed(x);
  Array1<double> AI = Array1<double>::sized(std::max<i64>(packed_size(nvp) + nvp, 1), 0.0);
  for (i64 x = 1; x <= packed_size(nvp); ++x) AI(x) = ai_packed(x);
  for (i64 j = 1; j <= nvp; ++j) AI(packed_size(nvp) + j) = s.scores(j);
  // The parameter relationships: ties and the variance-component model as
  // the set-up recorded them in GLINK and GMCON.
  Array1<i64> rp_gn = Array1<i64>::sized(std::max<i64>(vs.ngamma, 1), 0);
  for (i64 p = 1; p <= std::min(vs.ngamma, vs.glink.size()); ++p) rp_gn(p) = vs.glink(p);
  Array1<double> rp_scale;
  if (vs.gmcon.allocated() && vs.gmcon.size() >= vs.ngamma) {
    rp_scale = vs.gmcon;
  } else {
    rp_scale = Array1<double>::sized(std::max<i64>(vs.ngamma, 1), 1.0);
  }
  Array1<double> lower = Array1<double>::sized(std::max<i64>(vs.ngamma, 1), 0.0);
  for (i64 p = 1; p <= std::min(vs.ngamma, s.range_bounds.allocated() ? s.range_bounds.size() : 0); ++p)
    lower(p) = s.range_bounds(p);
  if (!s.us_quadratic.allocated() || s.us_quadratic.size() < std::max<i64>(vs.nstruc, 1))
    s.us_quadratic = Array1<double>::sized(std::max<i64>(vs.nstruc, 1), 0.0);
  i64 change = 0, restrained = 0;
  // Unstructured blocks that the step leaves not positive definite, or whose
  // step was restrained, are offered the EM update.
  const Us_em_context em_context{.cinv = &view, .solutions = &s.sol, .sigma2 = s.sigma2, .struc = &vs.struc,
                                 .nstruc = vs.nstruc, .TYFACT = &vs.tyfact, .RLEVEL = &m.RLEVEL, .NFACT = m.NFACT};
  const G5vupd_us_services us_services = us_em_services(em_context);
  Update_result update;
  {
    Phase_timer t(m.timing, "G5VUPD");
    const G5vupd_args args{.gammas = &vs.gammas, .np = vs.ngamma, .map = &s.pmap, .n = nvp, .AI = &AI,
                           .reduced_ai = &s.reduced_ai, .reduced_scores = &s.reduced_scores, .nstruc = vs.nstruc,
                           .struc = &vs.struc, .AIOPT = &aiopt, .dLogL = e.logl_change,
                           .us_quadratic = &s.us_quadratic, .nonzero_count = &e.n_parameters,
                           .previous = &s.previous,
                           .Type = &vs.gtype, .PSpace = &vs.gcon, .RP_GN = &rp_gn, .RP_scale = &rp_scale,
                           .lower_bounds = &lower, .step_scale = &s.step, .change_statistic = &change,
                           .held_parameter = held, .restrained_count = &restrained, .iteration = k,
                           .damping_factor = &s.damping_factor, .saved_scale = &s.saved_scale,
                           .aliased_count = &s.aliased_count, .schedule = &s.schedule,
                           .us_services = &us_services,
                           .residual_scale = scale_fixed ? 1.0 : sigma2};
    update = g5vupd(errh, args);
  }
  for (i64 x = 1; x <= std::min(AI.size(), s.ai.size()); ++x) s.ai(x) = AI(x);
  if (errh.terminate) return;
  // The marks the update leaves on the codes (modified steps, EM updates)
  // belong to that update: the codes go back to their base now, as the next
  // evaluation would take them, so that the reports and the end of the fit
  // see codes they can name.
  for (i64 p = 1; p <= vs.ngamma; ++p)
    if (vs.gcon(p) > pspace_xfa_waiting) vs.gcon(p) %= 10;
  // The US matrices the structure evaluation of this pass modified come
  // before those of the update's EM fall-back.
  update.us_modified += s.update.us_modified;
  if (reference >= 1 && reference <= m.NFACT) {
    vs.gammas(reference) = 0.0;
    update.reference_removed = refpos;
  }
  s.update = update;
}

}  // namespace tarvex
