// The end-of-fit Wald tests: the fit's view for the tests, the algebraic
// derivative set of the denominator DF and the perturbed re-runs of the
// numerical derivatives.
#include "fit_job/wald_stage.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "fit_job/iteration_model.hpp"
#include "reports/wald_residual_derivatives.hpp"
#include "iteration/evaluate_at.hpp"
#include "iteration/g5vitr.hpp"
#include "model_description/constraint_codes.hpp"
#include "numerics/packed_storage.hpp"
#include "string_utilities.hpp"
#include "data/option_slots.hpp"
#include "equations/equation_store.hpp"
#include "equations/g5vkam2.hpp"
#include "equations/g5vxxg.hpp"
#include "file_units.hpp"
#include "fit_job/stage_views.hpp"
#include "reports/wald_structure_derivatives.hpp"
#include "reports/aov_file.hpp"
#include "reports/g5vfcon.hpp"
#include "reports/g5vkad.hpp"
#include "reports/packed_fixed_effects.hpp"
#include "reports/wald_tests.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/variance_classes.hpp"
#include "variance_structures/residual_scale.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// The iteration number that marks an evaluation for derivatives.
constexpr i64 derivative_run = 2000;

// The fixed-effect block (equations 2..n) of the inverted dense block that
// an iteration leaves, in equation order.
void fixed_block(const Fit_state& s, i64 n, Array1<double>& out) {
  const Array1<i64> position = dense_block_positions(s, n);
  for (i64 i = 2; i <= n; ++i)
    for (i64 j = 2; j <= i; ++j) {
      const i64 pi = position(i), pj = position(j);
      out(packed_lower(i, j)) = s.xsmd(pi >= pj ? packed_lower(pi, pj) : packed_lower(pj, pi));
    }
}

// The algebraic derivatives work on dense copies of the equations (order
// NEQ), of the random equations and their inverse, and of the random rows
// absorbed into the fixed effects; beyond this many reals (128 MiB, about
// 2,900 equations) the derivative set is not formed: numerical derivatives
// stand in, with a notice, as for a parameter the algebraic route does not
// cover (their cost is one iteration per parameter, whatever the size).
constexpr i64 algebraic_workspace_limit = i64{1} << 24;

// A random term whose G-inverse is linear in the reciprocal of each of its
// parameters: a scaled identity or scaled known matrix (G^-1 = K / gamma),
// or a direct product whose one parametrised component has a variance per
// level (diag: G^-1 = sum_j E_jj (x) K / gamma_j) and whose others are
// identities or known matrices without parameters. The derivative of G^-1
// with respect to gamma_j is then -G^-1 / gamma_j on the equations of level
// j and 0 elsewhere: the terms whose parameters the algebraic derivatives
// cover. The equations of a direct product run with its first component
// slowest, so the level of the parametrised component is
// ((e - 1) / stride) mod levels + 1 for the term's equation e.
// Any other direct product whose parametrised components take the forms of
// wald_structure_derivatives.hpp (unstructured, Cholesky, correlation and
// factor-analytic models among them, one or more components with
// parameters) lists those components: each parameter's dG^-1/dtheta =
// -G^-1 (I (x) A (x) I).
struct Scaled_term {
  i64 term = 0;
  i64 first_gamma = 0;  // the parameter of level 1
  i64 levels = 1;       // levels of the parametrised component (1: one parameter)
  i64 stride = 1;       // equations per level step
  i64 first = 0;        // its first equation
  i64 size = 0;
  std::vector<Term_component> components;  // a structured term: its components with parameters
  // The parameters: one, one per level, or those of the components.
  i64 parameters() const {
    if (!components.empty()) {
      i64 p = 0;
      for (const Term_component& c : components) p += c.parameters;
      return p;
    }
    return levels;
  }
  // The positions of the parameters.
  std::vector<i64> gammas() const {
    std::vector<i64> g;
    if (components.empty())
      for (i64 q = first_gamma; q < first_gamma + parameters(); ++q) g.push_back(q);
    for (const Term_component& c : components)
      for (i64 q = c.first_gamma; q < c.first_gamma + c.parameters; ++q) g.push_back(q);
    return g;
  }
  // Whether its pieces carry level maps (dG/dtheta G^-1 is not G / gamma).
  bool mapped() const { return !components.empty(); }
};

// The residual sections whose variances the algebraic derivatives cover:
// the sections of a single-response fit with more than one section (one
// residual scale is Phi / s and needs none).
std::vector<i64> covered_sections(const Variance_structure_tables& vs, bool single_scale) {
  std::vector<i64> sections;
  if (single_scale || vs.ntrt > 1 || vs.nsect < 2 || !vs.nrsect.allocated()) return sections;
  for (i64 k = 1; k <= vs.nsect; ++k) sections.push_back(k);
  return sections;
}

// The scaled terms of the sparse equations, and whether every parameter
// with a derivative in the AI system is covered: the residual scale (its
// matrix is Phi / s), a held parameter (none), a scaled or structured
// term's parameter, the variance of a listed residual section, or a listed
// residual structure's parameter. Any other parameter (a term with
// correlations) is not.
bool algebraic_cover(const G5vitr_model& model, const Variance_structure_tables& vs, const Fit_state& s,
                     i64 residual_scale, const std::vector<i64>& sections,
                     const std::vector<Residual_structure_parameter>& residual, std::vector<Scaled_term>& terms) {
  std::set<i64> covered, uncovered, in_terms;
  for (i64 k : sections) covered.insert(vs.nrsect(nrsect_variance, k));
  for (const Residual_structure_parameter& p : residual) covered.insert(p.gamma);
  i64 end = 1;
  for (i64 t = 1; t <= model.NFACT; ++t) {
    const i64 first = end + 1, size = model.RLEVEL(t);
    end += size;
    const i64 code = vs.tyfact(t);
    if (code <= 0 || size <= 0) continue;
    Scaled_term term{.term = t, .first = first, .size = size};
    if (code <= g5vxxg_structure_unit) {
      term.first_gamma = code;
    } else {
      const i64 n = code / g5vxxg_structure_unit, f = code % g5vxxg_structure_unit;
      // The one component with parameters, its stride; any other
      // parametrised, non-diagonal or shared-variance component refuses.
      i64 with_parameters = 0, stride = 1, after = size;
      bool scaled = true;
      for (i64 j = f; j < f + n; ++j) {
        const i64 order = std::max<i64>(vs.struc(struc_order, j), 1);
        after /= order;
        const Variance_class& cls = variance_class(vs.struc(struc_class, j));
        const bool plain_rows = cls.rows == Class_rows::known ||
                                (cls.rows == Class_rows::identity && vs.struc(struc_formed, j) != struc_sing);
        const i64 np = vs.struc(struc_nparam, j);
        if (vs.struc(struc_common_variance, j) != 0) scaled = false;
        if (np == 0) {
          scaled = scaled && plain_rows;
        } else if (with_parameters == 0 && ((np == 1 && plain_rows) ||
                                            (cls.labels == Class_labels::diagonal && np == order))) {
          with_parameters = j;
          stride = after;
          term.first_gamma = vs.struc(struc_first, j);
          term.levels = np == 1 ? 1 : order;
        } else {
          scaled = false;
        }
      }
      term.stride = term.levels == 1 ? size : stride;
      if ((!scaled || with_parameters == 0) && structured_term_components(vs, f, n, size, term.components)) {
        scaled = true;
        with_parameters = term.components.front().structure;
      }
      if (!scaled || with_parameters == 0) {
        for (i64 j = f; j < f + n; ++j)
          for (i64 g = vs.struc(struc_first, j); g < vs.struc(struc_first, j) + vs.struc(struc_nparam, j); ++g)
            uncovered.insert(g);
        continue;
      }
    }
    for (i64 g : term.gammas()) (first <= model.NEQD ? uncovered : covered).insert(g);
    if (first <= model.NEQD) continue;
    for (i64 g : term.gammas()) in_terms.insert(g);
    terms.push_back(term);
  }
  for (i64 p = 1; p <= s.nvp; ++p) {
    const i64 g = s.pmap(2, p);
    if (g < 1 || g > vs.ngamma) continue;
    const double v = vs.gammas(g);
    if (v == gamma_missing || v == 0.0 || std::isnan(v)) continue;
    if (g == residual_scale) continue;
    // A tied parameter's part goes to its tie's derivative: only the
    // pieces of random terms carry it there.
    i64 q = 0;
    double r = 0.0;
    if (tied_parameter(vs, g, q, r) && wald_parameter_has_derivative(vs.gcon(q)) &&
        (q == residual_scale || !in_terms.contains(g) || uncovered.contains(g)))
      return false;
    if (!wald_parameter_has_derivative(vs.gcon(g))) continue;
    if (!covered.contains(g) || uncovered.contains(g)) return false;
  }
  return true;
}

// The reals the algebraic derivative set asks for (g5vkad's dense copies,
// the full work matrix of their inverse, its term rows and the set itself).
// Every parameter of a term adds its dense derivative of the term's
// G-inverse; a term whose pieces carry level maps adds its dense G-inverse,
// the maps and crossed rows; each section its own equations (the dense
// block and about the fit's sparse store) and two nz x nd products, and so
// does each residual structure's parameter, with its rows.
i64 algebraic_workspace(const G5vitr_model& model, const Fit_state& s, const std::vector<Scaled_term>& terms,
                        const std::vector<i64>& sections, std::size_t residual_parameters) {
  const i64 nd = model.NEQD, nz = model.NEQ - model.NEQD;
  i64 rows = 0, pieces = 0, blocks = 0;
  for (const Scaled_term& t : terms) {
    const i64 p = t.parameters();
    rows += t.size * p;
    pieces += p;
    blocks += p * packed_size(t.size);
    if (!t.mapped()) continue;
    blocks += p * nd * t.size + t.size * t.size;
    for (const Term_component& c : t.components) blocks += c.parameters * c.levels * c.levels;
  }
  // A residual structure's parameter has equations of its own, as a section.
  const i64 n_sections = static_cast<i64>(sections.size() + residual_parameters);
  const i64 store = s.store.X.allocated() ? 3 * s.store.X.size() : nz;
  return packed_size(model.NEQ) + packed_size(nz) + nz * nz + nz * nd +
         (s.nvp + 1 + pieces + n_sections) * packed_size(nd) + 3 * nd * rows + blocks +
         n_sections * (packed_size(nd) + store + 2 * nz * nd + nd * nd) +
         // the rows of a structure's parameter over the records (with W)
         static_cast<i64>(residual_parameters) * 3 * model.n_records * nd;
}

// The AI column that parameter g's derivative belongs to and its weight:
// its own (weight 1) when it has a derivative there, its tie's (weight r)
// when it is tied to a parameter that has one (theta_g = r theta_q, so
// dG/dtheta_q takes r dG/dtheta_g). False when it has neither.
bool derivative_column(const Variance_structure_tables& vs, const Fit_state& state, i64 g, i64& column,
                       double& weight) {
  auto own = [&](i64 q) {
    const i64 c = q >= 1 && q <= state.pmap.ubound2() ? state.pmap(1, q) : 0;
    return c >= 1 && c <= state.nvp && wald_parameter_has_derivative(vs.gcon(q)) ? c : 0;
  };
  column = own(g);
  weight = 1.0;
  i64 q = 0;
  if (column == 0 && tied_parameter(vs, g, q, weight)) column = own(q);
  return column != 0 && weight != 0.0;
}

// The pieces of a term whose parameters carry level maps, from its
// G-inverse block assembled alone: with G^-1 dense over the term and the
// map A of each parameter, dG^-1/dtheta = -G^-1 (I (x) A (x) I), A from
// the term's components (the evaluation `ev` at the parameters the
// equations were assembled with).
bool mapped_pieces(Error_handler& errh, const G5vitr_model& model, const Model_point& point, const Fit_state& state,
                   const Scaled_term& t, const Sparse_mtx_llist& alone, std::vector<Array1<double>>& blocks,
                   std::vector<Array1<double>>& maps, std::vector<G5vkad_piece>& pieces) {
  const Variance_structure_tables& vs = point.vs();
  const i64 nd = model.NEQD, k = t.size;
  const std::vector<double> ginv = dense_term_inverse(alone, t.first, k, nd);
  // A tied parameter's map is r times its own, in its tie's column.
  auto add = [&](i64 q, Array1<double>&& a, i64 levels, i64 stride) {
    i64 column = 0;
    double weight = 1.0;
    if (!derivative_column(vs, state, q, column, weight)) return;
    if (weight != 1.0)
      for (double& v : a) v *= weight;
    blocks.push_back(inverse_derivative_block(ginv, k, a, levels, stride));
    maps.push_back(std::move(a));
    pieces.push_back({.first = t.first, .size = k, .column = column, .dGinv = &blocks.back(),
                      .gamma = vs.gammas(q), .level_map = &maps.back(), .levels = levels, .stride = stride});
  };
  auto has_column = [&](i64 q) {
    i64 column = 0;
    double weight = 1.0;
    return derivative_column(vs, state, q, column, weight);
  };
  for (const Term_component& c : t.components)
    for (i64 p = 1; p <= c.parameters; ++p) {
      const i64 q = c.first_gamma + p - 1;
      if (!has_column(q) || ((c.form == Component_form::scaled || c.form == Component_form::diagonal) &&
                                vs.gammas(q) == 0.0)) continue;
      Array1<double> a;
      if (!component_level_map(errh, {.vs = vs, .ev = point.ev(), .known = model.known}, c, p, a)) return false;
      add(q, std::move(a), c.levels, c.stride);
    }
  return true;
}

// D_p for every covered parameter at the state of a pass that stopped after
// its absorption (its equations in `state.store`, G-inverse included; the
// structure store as that pass evaluated it): each scaled term's
// G-inverse block is assembled alone, as the iteration assembles it, and
// its derivative -G^-1 / gamma goes to the parameter's AI position.
// With W (the inverse AI matrix over the AI positions) column 0 receives
// the base of the bias-adjusted matrix.
void algebraic_derivatives(Error_handler& errh, const G5vitr_model& model, const Model_point& point, Fit_state& state,
                           const std::vector<Scaled_term>& terms, const std::vector<i64>& sections,
                           const std::vector<Residual_structure_parameter>& residual, const Array1<double>* W,
                           Array2<double>& DOTD) {
  const Variance_structure_tables& vs = point.vs();
  const i64 nd = model.NEQD, neq = model.NEQ;
  // A units term whose variance the spatial residual shared in that pass
  // had only the rest in its equations: its G-inverse and derivative are
  // formed at that value, as the pass formed them.
  Array1<double> gammas = vs.gammas;
  if (const i64 q = state.equations_folded_nugget; q >= 1 && q <= gammas.ubound())
    gammas(q) -= state.equations_folded_share;
  // The pieces point into `blocks` and `maps`: they are never reallocated.
  std::size_t levels = 0;
  for (const Scaled_term& t : terms) levels += static_cast<std::size_t>(t.parameters());
  std::vector<Array1<double>> blocks, maps;
  blocks.reserve(levels);
  maps.reserve(levels);
  std::vector<G5vkad_piece> pieces;
  for (const Scaled_term& t : terms) {
    Array1<i64> codes = Array1<i64>::sized(std::max<i64>(model.NFACT, 1), 0);
    codes(t.term) = vs.tyfact(t.term);
    Sparse_mtx_llist alone;
    eqs_init_store(errh, alone, neq, nd, t.size);
    Array1<double> dense = Array1<double>::sized(packed_size(nd), 0.0);
    if (errh.terminate) return;
    std::int32_t zero_specific = 0;
    g5vxxg(errh, G5vxxg_args{.xsmd = dense, .store = alone, .neqd = nd, .neq = neq, .n_terms = model.NFACT,
                             .term_size = model.RLEVEL, .term_mark = state.term_mark, .pass_mark = model.pass_mark,
                             .gammas = gammas, .term_code = codes, .struc = vs.struc, .ev = point.ev(),
                             .known = model.known, .zero_diagonal_check = 0, .zero_specific = zero_specific});
    if (errh.terminate) return;
    auto level = [&](i64 l) { return ((l - 1) / t.stride) % t.levels; };
    if (t.mapped()) {
      if (!mapped_pieces(errh, model, point, state, t, alone, blocks, maps, pieces)) return;
      continue;
    }
    for (i64 v = 0; v < t.levels; ++v) {
      const i64 g = t.first_gamma + v;
      i64 column = 0;
      double weight = 1.0;
      // A tied parameter's piece is r dG^-1/dgamma, -G^-1 / (gamma / r).
      if (!derivative_column(vs, state, g, column, weight) || gammas(g) == 0.0) continue;
      const double gamma = gammas(g) / weight;
      Array1<double> block = Array1<double>::sized(std::max<i64>(packed_size(t.size), 1), 0.0);
      for (i64 l = 1; l <= t.size; ++l) {
        i64 k = t.first + l - 1 - nd;
        if (level(l) != v || alone.IX(2, k) == eqs_untouched) continue;
        for (;;) {
          const i64 c = alone.IX(1, k) - t.first + 1;
          if (c >= 1 && c <= l && level(c) == v) block(packed_lower(l, c)) = -alone.X(k) / gamma;
          const i64 next = alone.IX(2, k);
          if (next <= 0) break;
          k = next;
        }
      }
      blocks.push_back(std::move(block));
      pieces.push_back({.first = t.first, .size = t.size, .column = column, .dGinv = &blocks.back(), .gamma = gamma});
    }
  }
  // Each covered section's own equations, assembled at the same state.
  std::vector<Array1<double>> section_dense(sections.size());
  std::vector<Sparse_mtx_llist> section_store(sections.size());
  std::vector<G5vkad_section> section_pieces;
  for (std::size_t x = 0; x < sections.size(); ++x) {
    const i64 g = vs.nrsect(nrsect_variance, sections[x]);
    const i64 column = g <= state.pmap.ubound2() ? state.pmap(1, g) : 0;
    const double variance = vs.gammas(g);
    if (column < 1 || column > state.nvp || !(variance > 0.0) || !wald_parameter_has_derivative(vs.gcon(g)))
      continue;
    if (!section_equations_alone(errh, model, point, state, sections[x], section_dense[x], section_store[x])) {
      if (!errh.terminate)
        eht_add(errh, Eht_add_args{.message = "the equations of residual section " + std::to_string(sections[x]) +
                                              " could not be formed for the Denominator DF",
                                   .etype = etype_internal, .terminate = true, .iv = 999});
      return;
    }
    section_pieces.push_back({.column = column, .dense = &section_dense[x], .store = &section_store[x],
                              .variance = variance, .section = sections[x]});
  }
  // The residual structures' parameters, through the derivative rows of
  // their sections' inverses.
  Residual_structure_work residual_work;
  if (!residual_structure_pieces(errh, model, point, state, residual, residual_work, section_pieces)) return;
  Array1<double> equations = Array1<double>::sized(packed_size(neq), 0.0);
  g5vkac(state.xsmd, state.store, equations, nd, neq);
  const std::vector<G5vkad_block> none;
  G5vkad_args args{.equations = &equations, .NEQ = neq, .NEQD = nd, .ginv = &none, .pieces = &pieces,
                   .sections = &section_pieces, .DOTD = &DOTD, .ncolumns = state.nvp, .W = W};
  // The base of the bias-adjusted matrix asks the structures' parameters
  // for their rows over the records, formed from the same absorption.
  G5vkad_absorbed absorbed;
  if (W != nullptr && !residual_work.used.empty()) {
    if (!g5vkad_absorb(errh, args, absorbed) ||
        !residual_structure_rows(errh, model, point, state, absorbed, residual_work, section_pieces))
      return;
    args.absorbed = &absorbed;
  }
  g5vkad(errh, args);
}

// Whether two states give every variance parameter the same AI position.
bool same_ai_positions(const Fit_state& a, const Fit_state& b, i64 ngamma) {
  if (a.nvp != b.nvp || !a.pmap.allocated() || !b.pmap.allocated()) return false;
  for (i64 g = 1; g <= ngamma; ++g) {
    const i64 pa = g <= a.pmap.ubound2() ? a.pmap(1, g) : 0, pb = g <= b.pmap.ubound2() ? b.pmap(1, g) : 0;
    if (pa != pb) return false;
  }
  return true;
}

// b_S' V_SS^-1 b_S over the equations 2..last that have a variance (the
// others are singular); 0 when V_SS is not positive definite.
double wald_over(const Array2<double>& V, const Array1<double>& b, i64 last) {
  std::vector<i64> at;
  for (i64 e = 2; e <= last; ++e)
    if (V(e, e) > 0.0) at.push_back(e);
  const std::size_t P = at.size();
  std::vector<double> l(P * P, 0.0), z(P, 0.0);
  for (std::size_t j = 0; j < P; ++j) {
    double d = V(at[j], at[j]);
    for (std::size_t k = 0; k < j; ++k) d -= l[j * P + k] * l[j * P + k];
    if (!(d > 0.0)) return 0.0;
    d = std::sqrt(d);
    l[j * P + j] = d;
    for (std::size_t i = j + 1; i < P; ++i) {
      double v = V(at[i], at[j]);
      for (std::size_t k = 0; k < j; ++k) v -= l[i * P + k] * l[j * P + k];
      l[i * P + j] = v / d;
    }
  }
  double w = 0.0;
  for (std::size_t i = 0; i < P; ++i) {
    double v = b(at[i]);
    for (std::size_t k = 0; k < i; ++k) v -= l[i * P + k] * z[k];
    z[i] = v / l[i * P + i];
    w += z[i] * z[i];
  }
  return w;
}

}  // namespace

void wald_stage(Error_handler& errh, const Communication& comm, Core_data& core, Output_table_store& store,
                const G5vitr_model& model, const Array2<double>* marginal_covariance) {
  const Fit_state& s = core.fit_state;
  const i64 n = model.NEQD;
  if (n < 2 || !s.xsmd.allocated() || s.xsmd.size() < packed_size(n) || !s.sol.allocated()) return;
  // The fixed terms of the dense block, in equation order.
  i64 m = 0, end = 1;
  while (m < model.NFACT && end + model.RLEVEL(m + 1) <= n) {
    end += model.RLEVEL(m + 1);
    ++m;
  }
  if (m < 1) return;
  Array1<i64> sizes = Array1<i64>::sized(m, 0), numdf = Array1<i64>::sized(m, 0), ids = Array1<i64>::sized(m, 0);
  Array1<double> reductions = Array1<double>::sized(m, 0.0);
  Array1<std::string> names = Array1<std::string>::sized(m);
  for (i64 k = 1; k <= m; ++k) {
    sizes(k) = model.RLEVEL(k);
    numdf(k) = s.termdf(k);
    reductions(k) = s.termss(k);
    names(k) = model.term_names(k);
    ids(k) = core.terms.neword(k);
  }
  // Leaf classes of the factors: the data variables are the leading
  // factors read from single data fields.
  const Factor_tables& ft = core.factors;
  i64 data_variables = 0;
  while (data_variables < ft.nfact && ft.inter(inter_code, data_variables + 1) >= 1 &&
         ft.inter(inter_link, data_variables + 1) == 0)
    ++data_variables;
  Array1<i64> leaf = Array1<i64>::sized(std::max<i64>(ft.nfact, 1), 0);
  for (i64 f = 1; f <= ft.nfact; ++f) leaf(f) = factor_leaf_class(ft.inter, f, data_variables);
  Array1<std::string> factor_names = Array1<std::string>::sized(std::max<i64>(ft.nfact, 1));
  for (i64 f = 1; f <= ft.nfact; ++f) factor_names(f) = std::string(without_trailing_blanks(ft.facnam.a(f)));
  const Variance_structure_tables& vs = core.vstructs;
  // The fit's point, which the evaluations below copy and leave as it is.
  const Model_point fit_point = iteration_point(core);
  const bool single_scale = vs.ntrt + vs.nsect < 3;
  const i64 scale = vs.nrsect.allocated() ? vs.nrsect(nrsect_variance, 1) : 0;
  // A known residual scale (fixed by the job, or held at its bound) is in
  // the equations already: their reductions and their inverse are on the
  // data's scale, and the tests divide by no scale again. A profiled scale
  // is the fit's sigma^2.
  const double test_scale = single_scale && scale >= 1 && residual_scale_known(vs, scale) ? 1.0 : s.sigma2;
  Array1<double> bordered = Array1<double>::sized(packed_size(n), 0.0);
  fixed_block(s, n, bordered);
  bordered(1) = test_scale;
  for (i64 i = 2; i <= n; ++i) bordered(packed_lower(i, 1)) = s.sol(i);
  // A quadrature fit: its covariance, on the scale of the data. The
  // terms are fitted from the last block to the first, so the reduction of
  // term k is the Wald statistic of blocks 1..k less that of blocks 1..k-1.
  const bool marginal = marginal_covariance != nullptr && marginal_covariance->allocated() &&
                        marginal_covariance->rows() >= n && marginal_covariance->columns() >= n &&
                        s.sol.size() >= n;
  if (marginal) {
    const Array2<double>& V = *marginal_covariance;
    bordered(1) = 1.0;
    for (i64 i = 2; i <= n; ++i)
      for (i64 j = 2; j <= i; ++j) bordered(packed_lower(i, j)) = V(i, j);
    double before = 0.0;
    i64 last = 1;
    for (i64 k = 1; k <= m; ++k) {
      last += sizes(k);
      const double through = wald_over(V, s.sol, last);
      reductions(k) = through - before;
      before = through;
    }
  }

  const i64 residual_scale = single_scale && scale >= 1 && !residual_scale_known(vs, scale) ? scale : 0;
  // The denominator-DF route: algebraic derivatives where they cover every
  // parameter; otherwise numerical derivatives stand in for them, each
  // term still tested in the model of the terms fitted before it.
  i64 method = core.ddf;
  if (method < 1 || m < 2 || s.fault != 0) method = 0;
  // A quadrature fit has no variance parameter of the working model to
  // derive: its tests take the records' residual DF.
  if (marginal && method >= 1) method = 1;
  // A zero specific variance makes an extended factor-analytic G singular
  // (its equations are folded out): neither route forms DenDF there.
  if (method >= 1 && xfa_with_zero_specific_variance(vs)) {
    eht_add(errh, "DenDF calculations are not performed for XFA models with zero PSIs", etype_notice);
    method = 0;
  }
  const bool asked_algebraic = method >= 2;
  std::vector<Scaled_term> scaled_terms;
  const std::vector<i64> sections = covered_sections(vs, single_scale);
  // The residual structures' parameters, covered where their derivatives
  // can be formed.
  std::vector<Residual_structure_parameter> residual;
  if (asked_algebraic &&
      !residual_structure_parameters(errh, vs, model.known, residual))
    residual.clear();
  if (errh.terminate) return;
  bool algebraic =
      asked_algebraic && algebraic_cover(model, vs, s, residual_scale, sections, residual, scaled_terms);
  if (asked_algebraic && !algebraic) {
    eht_add(errh, "algebraic Denominator DF calculation is not available, numerical derivatives will be used",
            etype_notice);
    method = 1;
  }
  Array2<double> DOTD;
  if (algebraic) {
    const i64 workspace = algebraic_workspace(model, s, scaled_terms, sections, residual.size());
    if (workspace > algebraic_workspace_limit) {
      eht_add(errh,
              "the algebraic Denominator DF calculation would need " + std::to_string(workspace) +
                  " reals of workspace for " + std::to_string(model.NEQ) +
                  " equations, numerical derivatives will be used",
              etype_notice);
      algebraic = false;
      method = 1;
    }
  }
  const bool form_dotd = algebraic;
  Array1<double> winv = Array1<double>::sized(std::max<i64>(packed_size(s.nvp), 1), 0.0);
  for (i64 x = 1; x <= packed_size(s.nvp) && x <= s.ai.size(); ++x) winv(x) = s.ai(x);

  // One evaluation at the parameters `at` (the fit's where null), apart
  // from the fit's state, which stays as the fit left it. A pass mode
  // other than evaluation_fit_pass_mode replaces the fit's.
  auto evaluate = [&](Error_handler& e, const Array1<double>* at, i64 pass_mode, Evaluated_model& out) {
    return evaluate_at(e, model, fit_point,
                       {.gammas = at, .state = &core.fit_state, .AIOPT = &core.integer_options,
                        .AIREAL = &core.real_options, .iteration = derivative_run, .pass_mode = pass_mode},
                       out);
  };
  // The fixed-effect matrix with one parameter scaled (numerical derivatives).
  Perturbed_fixed_matrix perturbed = [&](Error_handler& e, i64 g, double factor, Array1<double>& out) {
    // The parameters tied to g move with it.
    Array1<double> at = vs.gammas;
    at(g) *= factor;
    follow_ties(vs, at);
    Evaluated_model run;
    if (!evaluate(e, &at, evaluation_fit_pass_mode, run)) return false;
    fixed_block(run.state, n, out);
    return true;
  };
  // The same with several parameters set at once (the adjusted statistics).
  Fixed_matrix_with fixed_matrix_with = [&](Error_handler& e, const std::vector<i64>& index,
                                            const Array1<double>& values, Array1<double>& out) {
    Array1<double> at = vs.gammas;
    for (std::size_t k = 0; k < index.size(); ++k) at(index[k]) = values(static_cast<i64>(k) + 1);
    follow_ties(vs, at);
    Evaluated_model run;
    if (!evaluate(e, &at, evaluation_fit_pass_mode, run)) return false;
    fixed_block(run.state, n, out);
    return true;
  };
  // The difference quotients (and the adjusted matrix) need the unperturbed
  // matrix at the same parameter values as the perturbed ones: the fit's
  // last update moved them after its equations were formed. The same run
  // gives the estimates at those values (the fit's own are from the
  // equations before that update). W stays the fit's: the run's W is taken
  // at its own residual variance (the profile value at the final ratios),
  // not at the reported one, and the denominator DF are sensitive to it
  // (0.14% in the residual variance moved a DenDF by 0.13).
  // The algebraic derivative set is taken at the same parameters, from a
  // pass that stops after the absorption: the later phases of an iteration
  // reuse the equation store for the working variates, so only then does
  // it still hold the equations.
  const i64 adjust = marginal ? 0 : core.kadj;
  if (!marginal && (method >= 1 || (adjust >= 1 && s.fault == 0)) && s.nvp >= 1 && s.pmap(2, 1) >= 1) {
    if (form_dotd) {
      Evaluated_model absorbed;
      if (!evaluate(errh, nullptr, evaluation_absorption_only, absorbed)) return;
      // The set is laid out by the fit's AI positions (W and the tests
      // read them): an evaluation that places the parameters otherwise (a
      // term dropped at its bound leaves the AI system) cannot give it, and
      // numerical derivatives stand in.
      if (same_ai_positions(s, absorbed.state, vs.ngamma)) {
        // The derivatives read the structures as the evaluation left them.
        const Model_point at(absorbed.vs, absorbed.ev);
        // The pass released its root weights; the residual rows carry them
        // as the pass's equations did.
        records_root_weights(errh, model, at.vs(), absorbed.state.root_weights);
        if (errh.terminate) return;
        algebraic_derivatives(errh, model, at, absorbed.state, scaled_terms, sections, residual,
                              core.kadj >= 1 ? &winv : nullptr, DOTD);
        absorbed.state.root_weights.deallocate();
        if (errh.terminate) return;
      } else {
        eht_add(errh, "algebraic Denominator DF calculation is not available, numerical derivatives will be used",
                etype_notice);
        algebraic = false;
        method = 1;
      }
    }
    Evaluated_model at_fit;
    if (!evaluate(errh, nullptr, evaluation_fit_pass_mode, at_fit)) return;
    const Fit_state& copy = at_fit.state;
    Array1<double> base = Array1<double>::sized(packed_size(n), 0.0);
    fixed_block(copy, n, base);
    for (i64 i = 2; i <= n; ++i)
      for (i64 j = 2; j <= i; ++j) bordered(packed_lower(i, j)) = base(packed_lower(i, j));
    if (copy.sol.allocated() && copy.sol.size() >= n)
      for (i64 i = 2; i <= n; ++i) bordered(packed_lower(i, 1)) = copy.sol(i);
    // The incremental Wald numerators at the same point, so that every
    // column of the tables belongs to the reported parameters.
    if (copy.termss.allocated() && copy.termss.size() >= m)
      for (i64 k = 1; k <= m; ++k) reductions(k) = copy.termss(k);
  }

  // Without variance parameters in the AI system there is nothing to
  // derive: an empty set, not a refused one.
  if (form_dotd && !DOTD.allocated() && !(s.nvp >= 1 && s.pmap(2, 1) >= 1) &&
      !DOTD.try_allocate(1, std::max<i64>(packed_size(n), 1), 0, std::max<i64>(s.nvp, 0), 0.0)) {
    eht_add_alloc_fail(errh, packed_size(n));
    return;
  }
  const Fit_job_state& job = core.fit_job;
  const Wald_fit_inputs in{.KENWRD = algebraic ? wald_ddf_algebraic : method == 1 ? wald_ddf_numerical : wald_ddf_none,
                           .ddf_method = method,
                           .KENADJ = s.fault == 0 ? adjust : 0,
                           .brief = core.brief,
                           .distribution = job.family_codes[0],
                           .link = job.link_codes[0],
                           .m = m,
                           .sizes = &sizes,
                           .NUMDF = &numdf,
                           .W = &reductions,
                           .names = &names,
                           .ids = &ids,
                           .bordered = &bordered,
                           .n = n,
                           .s = marginal ? 1.0 : test_scale,
                           .residual_df = static_cast<double>(quadrature_residual_df(core.quadrature, s.nu)),
                           .theta = &vs.gammas,
                           .codes = &vs.gcon,
                           .pmap = &s.pmap,
                           .nvp = s.nvp,
                           .ngamma = vs.ngamma,
                           .ai_inverse = &winv,
                           .residual_scale = residual_scale,
                           .perturbed = perturbed,
                           .DOTD = &DOTD,
                           .types = &vs.gtype,
                           .fixed_matrix_with = fixed_matrix_with,
                           .conditional = core.fcon,
                           .factor_numbers = &ids,
                           .inter = &core.factors.inter,
                           .leaf = &leaf,
                           .numdf_table = s.numdf.allocated() && s.numdf.rows() >= m && s.numdf.columns() >= m
                                              ? &s.numdf
                                              : nullptr,
                           .fown = &core.residual.wald_blocks,
                           .factor_names = &factor_names,
                           .parameter_labels = core.parameter_labels.allocated() ? &core.parameter_labels : nullptr,
                           .marginal = marginal};
  // The analysis-of-variance file: its numerator-DF section.
  std::int32_t aov = 0;
  bool aov_open = false;
  if (comm.output_to_file) {
    const std::string file = restart_output_base(core) + ".aov";
    aov_open = fu_open_new_unit(aov, {.file = file, .status = "replace", .form = "formatted"}) == fu_ok;
    if (!aov_open) eht_add(errh, "could not open the analysis-of-variance file " + file, etype_warning);
  }
  i64 numdf_total = 0;
  for (i64 k = 1; k <= m; ++k) numdf_total += numdf(k);
  if (aov_open && numdf_total != 0 && in.numdf_table != nullptr && s.numdf(1, 1) != numdf_filling_marker)
    write_aov_numdf_section(aov, m, names, s.numdf);
  Wald_fit_results r;
  g5vaovcalc(errh, store, in, r);
  // The marginality pattern of the conditional tests follows the NumDF
  // section in the analysis-of-variance file.
  if (aov_open && !errh.terminate && in.conditional >= 1 && r.pattern.allocated()) {
    const Array1<i64>& fown = core.residual.wald_blocks;
    const bool own_tests = fown.allocated() && fown.size() >= 2 && fown(1) >= 2 && fown(2) >= 1;
    write_aov_pattern_section(aov, {.names = &names, .numdf = &numdf, .pattern = &r.pattern,
                                    .model_codes = &r.model_codes, .own_tests = own_tests,
                                    .numerical = in.KENWRD == wald_ddf_numerical && in.ngamma <= wald_max_parameters});
  }
  if (aov_open) fu_close(aov);
  if (errh.terminate) return;
  l_dump_wald(errh, store, in, r);
}

}  // namespace tarvex
