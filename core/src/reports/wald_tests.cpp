// The Wald tests after a fit: incremental F, numerical-derivative DenDF and
// Lambda per term, "TABLE_INCRWALD" and "TABLE_WALD".
#include "reports/wald_tests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model_description/constraint_codes.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/distributions.hpp"
#include "numerics/packed_storage.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/dendf.hpp"
#include "reports/g5vfcon.hpp"
#include "reports/kenward_adjusted.hpp"
#include "reports/packed_fixed_effects.hpp"
#include "reports/stratum_variance.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 foot_info = 1;
constexpr i64 foot_notice = 2;
constexpr i64 foot_continuation = 4;
constexpr i64 foot_warning = 5;
constexpr i64 table_incremental = 2;

const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The number of leading blocks whose sizes sum to less than the order n.
i64 leading_blocks(const Wald_fit_inputs& in) {
  i64 B = in.m;
  for (;;) {
    i64 sum = 0;
    for (i64 j = 1; j <= B; ++j) sum += (*in.sizes)(j);
    if (sum < in.n || B == 0) return B;
    --B;
  }
}

// The parameters of the DenDF: the AI positions, in order, whose value is
// neither missing nor 0. A held parameter (constraint code 2 or 4 and
// above) has no derivative and gets a zero matrix.
struct Listed_parameters {
  std::vector<i64> index;     // parameter index
  std::vector<i64> position;  // AI position
};

Listed_parameters listed_parameters(const Wald_fit_inputs& in) {
  Listed_parameters l;
  for (i64 p = 1; p <= in.nvp; ++p) {
    const i64 g = (*in.pmap)(2, p);
    if (g < 1 || g > in.ngamma) continue;
    const double v = (*in.theta)(g);
    if (v == gamma_missing || v == 0.0 || std::isnan(v)) continue;
    l.index.push_back(g);
    l.position.push_back(p);
  }
  return l;
}

bool has_derivative(const Wald_fit_inputs& in, i64 g) { return wald_parameter_has_derivative((*in.codes)(g)); }

// The numerical derivative set: column k (list order) holds the perturbed
// matrix of parameter k, or the missing code in its first element.
bool numerical_derivatives(Error_handler& errh, const Wald_fit_inputs& in, const Listed_parameters& l,
                           Array2<double>& set, Array1<i64>& columns) {
  const i64 len = packed_size(in.n);
  const i64 q = static_cast<i64>(l.index.size());
  if (!set.try_allocate(1, std::max<i64>(len, 1), 1, std::max<i64>(q, 1), 0.0)) {
    eht_add_alloc_fail(errh, len * std::max<i64>(q, 1));
    return false;
  }
  columns = Array1<i64>::sized(std::max<i64>(q, 1), 0);
  Array1<double> m = Array1<double>::sized(std::max<i64>(len, 1), 0.0);
  for (i64 k = 1; k <= q; ++k) {
    const i64 g = l.index[static_cast<std::size_t>(k - 1)];
    columns(k) = k;
    if (g == in.residual_scale) continue;  // its matrix is Phi / s
    if (!has_derivative(in, g)) {
      set(1, k) = gamma_missing;
      continue;
    }
    if (!in.perturbed(errh, g, dendf_perturbation, m)) return false;
    if (errh.terminate) return false;
    for (i64 e = 1; e <= len; ++e) set(e, k) = m(e);
  }
  return true;
}

// Lambda and DenDF of every block with NUMDF > 0. Without `reduce` every
// block is tested on the fitted model's Phi; with it block j is tested in
// the model of the terms fitted before it: blocks 1..j-1 are swept out of
// Phi (sweeping a block of Phi = S^-1 leaves the inverse of the remaining
// block of S, the reduced model's variance matrix) and, on the numerical
// route, of every perturbed matrix before the difference quotients are
// formed, so the derivatives are those of the reduced model's Phi. On the
// algebraic route they are Phi_r D_i Phi_r with the reduced Phi_r, D_i
// being the derivative of S, whose blocks are the reduced model's.
struct Dendf_pass {
  const std::vector<Array1<double>>* P = nullptr;
  const Array1<double>* phi = nullptr;
  const Array1<double>* W = nullptr;
  double residual_df = 0.0;
  double listed = 0.0;
  // the reduction
  bool reduce = false;
  const Array2<double>* set = nullptr;     // perturbed matrices by list column
  const Array1<double>* theta = nullptr;   // by list column
  std::int64_t residual_column = 0;
  double s = 1.0;
  // the algebraic route: the derivative set by AI position and the listed
  // parameters' positions (the residual scale's is residual_column)
  bool algebraic = false;
  const Array2<double>* dotd = nullptr;
  const Array1<std::int64_t>* positions = nullptr;
  // the conditional tests
  const Array2<std::int64_t>* pattern = nullptr;
  const Array1<double>* fcon = nullptr;
};

// The blocks swept out before block j is tested: with the reduction, the
// blocks fitted after it (incremental) or those that its conditional test
// ignores (pattern code 0); none otherwise.
bool swept_for(const Dendf_pass& d, i64 type, i64 j, i64 k) {
  if (!d.reduce || k == j) return false;
  if (type == table_incremental) return k < j;
  return d.pattern != nullptr && (*d.pattern)(k, j) == pattern_ignored;
}

void per_term_dendf(Error_handler& errh, const Wald_fit_inputs& in, const Dendf_pass& d, i64 type, i64 B,
                    Wald_fit_results& r) {
  double running = d.residual_df - d.listed;
  const i64 len = packed_size(in.n);
  const i64 q = d.reduce && !d.algebraic ? d.set->ubound2() : 0;
  Array1<i64> listed = Array1<i64>::sized(std::max<i64>(q, 1), 0);
  for (i64 k = 1; k <= q; ++k) listed(k) = k;
  Array1<double> column = Array1<double>::sized(std::max<i64>(len, 1), 0.0);
  Array1<i64> first = Array1<i64>::sized(std::max<i64>(B, 1), 0);
  for (i64 j = 1, b = 1; j <= B; ++j) {
    first(j) = b + 1;
    b += (*in.sizes)(j);
  }
  Array1<double>& lambda_out = type == table_incremental ? r.lambda : r.lambda_con;
  Array1<double>& dendf_out = type == table_incremental ? r.dendf : r.dendf_con;
  // The algebraic incremental tests sweep the blocks in order, so one
  // matrix serves them all: before block j it has blocks 1..j-1 swept out.
  Array1<double> swept = *d.phi;
  for (i64 j = 1; j <= B; ++j) {
    if (j >= 2 && d.reduce && d.algebraic && type == table_incremental) {
      g5vkdr(errh, swept, in.n, first(j - 1), first(j - 1) + (*in.sizes)(j - 1) - 1);
      if (errh.terminate) return;
    }
    const i64 df = (*in.NUMDF)(j);
    if (df <= 0) continue;
    if (type != table_incremental && d.fcon != nullptr && !((*d.fcon)(j) > 0.0)) continue;
    Array1<double> phi = d.reduce && d.algebraic && type == table_incremental ? swept : *d.phi;
    std::vector<Array1<double>> reduced;
    if (d.reduce && d.algebraic) {
      for (i64 k = 1; k <= B && !errh.terminate && type != table_incremental; ++k)
        if (swept_for(d, type, j, k)) g5vkdr(errh, phi, in.n, first(k), first(k) + (*in.sizes)(k) - 1);
      if (errh.terminate) return;
      reduced = dendf_derivative_matrices({.phi = &phi, .n = in.n, .DOTD = d.dotd, .algebraic = true,
                                           .listed = d.positions, .theta = nullptr,
                                           .residual_scale = d.residual_column, .s = d.s, .a = first(j) - 1,
                                           .k = (*in.sizes)(j)});
    } else if (d.reduce) {
      Array2<double> set = *d.set;
      for (i64 k = 1; k <= B && !errh.terminate; ++k) {
        if (!swept_for(d, type, j, k)) continue;
        const i64 lo = first(k), hi = first(k) + (*in.sizes)(k) - 1;
        g5vkdr(errh, phi, in.n, lo, hi);
        for (i64 c = 1; c <= q && !errh.terminate; ++c) {
          if (set(1, c) == gamma_missing) continue;
          for (i64 e = 1; e <= len; ++e) column(e) = set(e, c);
          g5vkdr(errh, column, in.n, lo, hi);
          for (i64 e = 1; e <= len; ++e) set(e, c) = column(e);
        }
      }
      if (errh.terminate) return;
      reduced = dendf_derivative_matrices({.phi = &phi, .n = in.n, .DOTD = &set, .algebraic = false,
                                           .listed = &listed, .theta = d.theta,
                                           .residual_scale = d.residual_column, .s = d.s});
    }
    double lambda = 1.0;
    const double before = running;
    term_dendf(errh, Term_dendf_args{.phi = &phi, .n = in.n, .P = d.reduce ? &reduced : d.P, .W = d.W,
                                     .a = first(j) - 1, .k = (*in.sizes)(j), .l = df,
                                     .residual_df = d.residual_df, .term_name = (*in.names)(j), .dendf = &running,
                                     .largest_dendf = &r.largest_dendf, .lambda = &lambda});
    if (errh.terminate) return;
    lambda_out(j) = lambda;
    dendf_out(j) = running;
    // A DenDF not formed is no fallback for the terms after it.
    if (!std::isfinite(running)) running = before;
  }
}

// The overall test of all blocks but the last (the mean): its DenDF.
double overall_dendf(Error_handler& errh, const Wald_fit_inputs& in, const Dendf_pass& d, i64 B, i64 ndf) {
  i64 k = 0;
  for (i64 j = 1; j < B; ++j) k += (*in.sizes)(j);
  double dendf = d.residual_df - d.listed, lambda = 1.0, largest = 0.0;
  term_dendf(errh, Term_dendf_args{.phi = d.phi, .n = in.n, .P = d.P, .W = d.W, .a = 1, .k = k, .l = ndf,
                                   .residual_df = d.residual_df, .term_name = "overall test", .dendf = &dendf,
                                   .largest_dendf = &largest, .lambda = &lambda});
  return std::isfinite(dendf) ? dendf : in.residual_df;
}

void save_incrwald_table(Error_handler& errh, Output_table_store& store, const Wald_fit_inputs& in, i64 type,
                         i64 B, const Wald_fit_results& r, const std::string& overall_note) {
  Frame frame(errh, "L_SAVE_INCRWALD_TABLE");
  const bool incremental = type == table_incremental;
  const std::string_view name = incremental ? tn_incrwald : tn_condrwald;
  const Array1<double>& F = incremental ? r.F_inc : r.F_con;
  const Array1<double>& lambda = incremental ? r.lambda : r.lambda_con;
  const Array1<double>& dendf = incremental ? r.dendf : r.dendf_con;
  i64 rows = 0;
  for (i64 j = 1; j <= B; ++j)
    if ((*in.NUMDF)(j) > 0) ++rows;
  i64 id = 0;
  otst_register_table(store, errh, id, name);
  if (errh.terminate || id == 0) return;
  Output_table& t = store.table(id);
  ott_setup(t, errh, name, {.nrows = std::max<i64>(rows, 1)});
  if (errh.terminate) return;
  ott_add_title(t, errh,
                std::string(incremental ? "Incremental " : "Conditional ") +
                    "Wald F statistics - calculation of Denominator degrees of freedom");
  ott_add_column(t, errh, ot_col_type_string, "SOURCE", {.name = "Source"});
  ott_add_column(t, errh, ot_col_type_integer, "SIZE", {.name = "Size", .fmt = "i6"});
  ott_add_column(t, errh, ot_col_type_integer, "NUMDF", {.name = "NumDF", .fmt = "i6"});
  ott_add_column(t, errh, ot_col_type_real, "FVALUE", {.name = "F-value", .fmt = "f12.4"});
  ott_add_column(t, errh, ot_col_type_real, "LAMBDAF", {.name = "Lambda*F", .fmt = "f12.4"});
  ott_add_column(t, errh, ot_col_type_real, "LAMBDA", {.name = "Lambda", .fmt = "f10.4"});
  ott_add_column(t, errh, ot_col_type_real, "DENDF", {.name = "DenDF", .fmt = "f10.4"});
  if (errh.terminate) return;
  for (i64 j = B; j >= 1; --j) {
    if ((*in.NUMDF)(j) <= 0) continue;
    const double f = incremental || F(j) > 0.0 ? F(j) : 0.0;
    ott_next_row(t, errh);
    ott_set_string_values(t, errh, without_trailing_blanks((*in.names)(j)));
    ott_set_integer_values(t, errh, (*in.sizes)(j), (*in.NUMDF)(j));
    ott_set_real_values(t, errh, f, lambda(j) * f, lambda(j), dendf(j));
    if (errh.terminate) return;
  }
  if (r.largest_dendf > in.residual_df + 1.0) {
    const std::string w = "the DenDF calculation has generated at least one value (" +
                          std::string(without_surrounding_blanks(to_string_real_wp(r.largest_dendf, "e12.4"))) +
                          ") greater than the true maximum";
    const std::string c = "extreme values were reduced to " +
                          to_string_integer_i8b(static_cast<i64>(in.residual_df)) + ", check the convergence";
    eht_add(errh, w, etype_warning);
    eht_add(errh, c, etype_continuation);
    ott_add_footnote(t, errh, w, foot_warning);
    ott_add_footnote(t, errh, c, foot_continuation);
  }
  if (!overall_note.empty()) ott_add_footnote(t, errh, overall_note, foot_info);
  ott_resize(t, errh);
}

// One table with DenDF (incremental or conditional): Lambda and DenDF of
// every term, and the overall test when the model starts with a mean.
void g5vkwd(Error_handler& errh, Output_table_store& store, const Wald_fit_inputs& in, const Dendf_pass& d,
            i64 type, Wald_fit_results& r) {
  Frame frame(errh, "G5VKWD");
  const i64 B = leading_blocks(in);
  std::string note;
  if (B >= 1 && (*in.NUMDF)(B) == 1 && B > 2 && (*in.sizes)(B) < 2) {
    const Array1<double>& F = type == table_incremental ? r.F_inc : r.F_con;
    i64 ndf = 0;
    double sum = 0.0;
    for (i64 j = 1; j < B; ++j) {
      const i64 df = std::max<i64>((*in.NUMDF)(j), 0);
      ndf += df;
      sum += static_cast<double>(df) * std::max(F(j), 0.0);
    }
    const double fall = sum / static_cast<double>(std::max<i64>(ndf, 1));
    double dendf = in.residual_df;
    if (ndf > 0) dendf = overall_dendf(errh, in, d, B, ndf);
    if (errh.terminate) return;
    const double nf = static_cast<double>(ndf) * fall;
    const double cd = 100.0 * nf / (dendf + nf);
    auto f2 = [](double v) { return std::string(without_surrounding_blanks(to_string_real_wp(v, "F0.2"))); };
    note = "Coefficient of Determination: NDF " + f2(static_cast<double>(ndf)) + " DenDF " + f2(dendf) + " Fall " +
           f2(fall) + " CD " + f2(cd);
  }
  per_term_dendf(errh, in, d, type, B, r);
  if (errh.terminate) return;
  save_incrwald_table(errh, store, in, type, B, r, note);
}

// The W of the listed parameters, in list order, from the inverse AI
// matrix over the AI positions.
Array1<double> listed_ai_inverse(const Wald_fit_inputs& in, const Listed_parameters& l) {
  const i64 q = static_cast<i64>(l.index.size());
  Array1<double> W = Array1<double>::sized(std::max<i64>(packed_size(q), 1), 0.0);
  for (i64 i = 1; i <= q; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const i64 pi = l.position[static_cast<std::size_t>(i - 1)], pj = l.position[static_cast<std::size_t>(j - 1)];
      W(packed_lower(i, j)) = (*in.ai_inverse)(pi >= pj ? packed_lower(pi, pj) : packed_lower(pj, pi));
    }
  return W;
}

// The bias-adjusted bordered matrix (border as the packed store's) and the
// incremental F from its sequential sweeps. Without a parameter that varies
// the plain statistics stay and `adjusted` is left unset.
void adjusted_wald_statistics(Error_handler& errh, const Wald_fit_inputs& in, Array1<double>& adjusted,
                              Wald_fit_results& r) {
  if (!in.fixed_matrix_with || in.types == nullptr) return;
  const Listed_parameters l = listed_parameters(in);
  const i64 q = static_cast<i64>(l.index.size());
  if (q < 1) return;
  Array1<double> theta = Array1<double>::sized(q, 0.0), power = Array1<double>::sized(q, 0.0);
  Array1<i64> varies = Array1<i64>::sized(q, 0), bounded = Array1<i64>::sized(q, 0);
  i64 residual_column = 0, moving = 0;
  for (i64 k = 1; k <= q; ++k) {
    const i64 g = l.index[static_cast<std::size_t>(k - 1)];
    theta(k) = (*in.theta)(g);
    varies(k) = has_derivative(in, g) ? 1 : 0;
    moving += varies(k);
    if (g == in.residual_scale) residual_column = k;
    const i64 type = (*in.types)(g);
    if (type == gtype_correlation || type == gtype_partial_correlation) bounded(k) = 1;
    if (in.residual_scale < 1 || type == gtype_correlation || type == gtype_partial_correlation)
      power(k) = kenward_scale_power_none;
    else if (type == gtype_loading)
      power(k) = kenward_scale_power_loading;
    else
      power(k) = kenward_scale_power_ratio;
  }
  if (moving < 1) return;
  const Array1<double> W = listed_ai_inverse(in, l);
  const i64 len = packed_size(in.n);
  if (!adjusted.try_allocate(1, std::max<i64>(len, 1), 0.0)) {
    eht_add_alloc_fail(errh, len);
    return;
  }
  for (i64 e = 1; e <= len; ++e) adjusted(e) = (*in.bordered)(e);
  kenward_adjusted_matrix(errh, {.n = in.n, .q = q, .theta = &theta, .power = &power, .varies = &varies,
                                 .bounded = &bounded, .residual_column = residual_column, .s = in.s, .W = &W,
                                 .evaluate = [&](Error_handler& e, const Array1<double>& values,
                                                 Array1<double>& packed) {
                                   return in.fixed_matrix_with(e, l.index, values, packed);
                                 },
                                 .adjusted = &adjusted});
  if (errh.terminate) return;
  g5vkai(errh, {.bordered = &adjusted, .packed_length = len, .n = in.n, .F = &r.F_inc, .NUMDF = in.NUMDF,
                .sizes = in.sizes, .nblocks = in.m});
  if (errh.terminate) return;
  r.adjusted = true;
}

// The same from the algebraic derivative set (g5vkpa), whose column 0
// holds the base sum_ij W_ij Q_ij over the parameters with a derivative.
// The residual scale takes no part: V = s V_1 is linear in the variances
// s gamma_t and s, and on that scale the terms of s cancel, leaving
// Phi_A = Phi + 2 Phi {sum_tu W_tu (Q_tu - D_t Phi D_u)} Phi.
void algebraic_adjusted_statistics(Error_handler& errh, const Wald_fit_inputs& in, Array1<double>& adjusted,
                                   Wald_fit_results& r) {
  const Listed_parameters l = listed_parameters(in);
  Array1<double> theta = Array1<double>::sized(std::max<i64>(in.nvp, 1), gamma_missing);
  Listed_parameters moving;
  for (std::size_t k = 0; k < l.index.size(); ++k) {
    const i64 g = l.index[k];
    if (g == in.residual_scale || !has_derivative(in, g)) continue;
    theta(l.position[k]) = (*in.theta)(g);
    moving.index.push_back(g);
    moving.position.push_back(l.position[k]);
  }
  if (moving.index.empty()) return;
  const Array1<double> W = listed_ai_inverse(in, moving);
  const i64 len = packed_size(in.n);
  Array2<double> dotd = *in.DOTD;
  if (!adjusted.try_allocate(1, std::max<i64>(len, 1), 0.0)) {
    eht_add_alloc_fail(errh, len);
    return;
  }
  g5vkpa(errh, {.DOTD = &dotd, .packed_length = len, .nparam = in.nvp, .theta = &theta, .bordered = in.bordered,
                .output = &adjusted, .n = in.n, .W = &W, .s = in.s, .residual_scale = 0});
  if (errh.terminate) return;
  for (i64 i = 1; i <= in.n; ++i) adjusted(packed_lower(i, 1)) = (*in.bordered)(packed_lower(i, 1));
  g5vkai(errh, {.bordered = &adjusted, .packed_length = len, .n = in.n, .F = &r.F_inc, .NUMDF = in.NUMDF,
                .sizes = in.sizes, .nblocks = in.m});
  if (errh.terminate) return;
  r.adjusted = true;
}

}  // namespace

bool wald_parameter_has_derivative(i64 constraint_code) {
  return !(constraint_code >= gcon_fixed || constraint_code == gcon_liable);
}

void g5vaovcalc(Error_handler& errh, Output_table_store& store, const Wald_fit_inputs& in, Wald_fit_results& r) {
  Frame frame(errh, "G5VAOVCALC");
  const i64 m = in.m;
  r.F_inc = Array1<double>::sized(std::max<i64>(m, 1), 0.0);
  r.lambda = Array1<double>::sized(std::max<i64>(m, 1), 1.0);
  r.dendf = Array1<double>::sized(std::max<i64>(m, 1), 0.0);
  r.lambda_con = Array1<double>::sized(std::max<i64>(m, 1), 1.0);
  r.dendf_con = Array1<double>::sized(std::max<i64>(m, 1), 0.0);
  r.largest_dendf = 0.0;
  // The incremental Wald F of each term: its reduction over its NumDF and
  // the scale; a term without NumDF has none.
  for (i64 k = 1; k <= m; ++k) {
    const i64 df = (*in.NUMDF)(k);
    r.F_inc(k) = df > 0 && in.s > 0.0 ? (*in.W)(k) / static_cast<double>(df) / in.s : 0.0;
  }
  i64 KENWRD = in.KENWRD;
  if (KENWRD == wald_ddf_algebraic && in.DOTD == nullptr) {
    eht_add(errh, Eht_add_args{.message = "expected DOTD to be setup prior to calling G5VAOVCALC, KENWRD = " +
                                          std::to_string(KENWRD) + ", KENADJ = " + std::to_string(in.KENADJ),
                               .etype = etype_internal});
    return;
  }
  if (KENWRD == wald_ddf_algebraic && !in.DOTD->allocated()) {
    eht_add(errh, "insufficient workspace to calculate Denominator DF", etype_notice);
    KENWRD = wald_ddf_none;
  }
  if (in.ngamma > wald_max_parameters) {
    eht_add(errh, "too many components to calculate Denominator DF", etype_notice);
    KENWRD = wald_ddf_none;
  }
  // The adjusted statistics: the incremental F by sequential sweeps of the
  // bias-adjusted matrix, which the conditional tests then use as well.
  Array1<double> adjusted;
  const Array1<double>* tested = in.bordered;
  // Two iterations per variance parameter: past the parameter limit of the
  // denominator DF (its notice given above) the plain statistics stay.
  if (in.KENADJ >= 1 && in.ngamma <= wald_max_parameters) {
    if (KENWRD == wald_ddf_algebraic) algebraic_adjusted_statistics(errh, in, adjusted, r);
    else adjusted_wald_statistics(errh, in, adjusted, r);
    if (errh.terminate) return;
    if (r.adjusted) tested = &adjusted;
  }
  // The conditional tests, on the fitted model's matrix.
  const bool conditional = in.conditional >= 1 && in.numdf_table != nullptr && in.factor_numbers != nullptr;
  if (conditional) {
    r.pattern = *in.numdf_table;
    g5vfcon(errh, G5vfcon_args{.n = m, .numdf = in.NUMDF, .factor = in.factor_numbers, .neq = in.sizes,
                               .inter = in.inter, .leaf = in.leaf, .bordered = tested, .s = in.n,
                               .KENWRD = KENWRD, .fown = in.fown, .factor_names = in.factor_names,
                               .table = &r.pattern, .codes = &r.instance_codes,
                               .model_codes = &r.model_codes, .fcon = &r.F_con});
    if (errh.terminate) return;
  }
  if (KENWRD != wald_ddf_numerical && KENWRD != wald_ddf_algebraic) return;
  const bool algebraic = KENWRD == wald_ddf_algebraic;

  const Listed_parameters l = listed_parameters(in);
  const i64 q = static_cast<i64>(l.index.size());
  const i64 type = conditional ? 1 : table_incremental;
  // Fewer than two variance parameters: Lambda 1, DenDF the residual DF.
  if (q < 2) {
    for (i64 k = 1; k <= m; ++k)
      if ((*in.NUMDF)(k) > 0) {
        r.dendf(k) = in.residual_df;
        r.dendf_con(k) = in.residual_df;
      }
    save_incrwald_table(errh, store, in, type, leading_blocks(in), r, "");
    return;
  }
  Array2<double> set;
  Array1<i64> columns;
  if (!algebraic && !numerical_derivatives(errh, in, l, set, columns)) return;
  const i64 len = packed_size(in.n);
  Array1<double> phi = Array1<double>::sized(std::max<i64>(len, 1), 0.0);
  for (i64 e = 1; e <= len; ++e) phi(e) = (*in.bordered)(e);
  for (i64 i = 1; i <= in.n; ++i) phi(packed_lower(i, 1)) = 0.0;
  Array1<double> theta = Array1<double>::sized(std::max<i64>(q, 1), 0.0);
  i64 residual_column = 0;
  for (i64 k = 1; k <= q; ++k) {
    theta(k) = (*in.theta)(l.index[static_cast<std::size_t>(k - 1)]);
    if (l.index[static_cast<std::size_t>(k - 1)] == in.residual_scale) residual_column = k;
  }
  // The derivative matrices by list order: the numerical set is held in
  // list order, the algebraic one by AI position.
  Array1<i64> listed = Array1<i64>::sized(q, 0);
  for (i64 k = 1; k <= q; ++k) listed(k) = algebraic ? l.position[static_cast<std::size_t>(k - 1)] : k;
  const i64 residual_key = algebraic && residual_column > 0 ? listed(residual_column) : residual_column;
  // The algebraic route reduces every per-term test and reads this set only
  // for the overall test, over the rows of blocks 1..B-1.
  i64 overall_rows = 0;
  for (i64 j = 1; j < leading_blocks(in); ++j) overall_rows += (*in.sizes)(j);
  const std::vector<Array1<double>> P = dendf_derivative_matrices(
      {.phi = &phi, .n = in.n, .DOTD = algebraic ? in.DOTD : &set, .algebraic = algebraic, .listed = &listed,
       .theta = &theta, .residual_scale = residual_key, .s = in.s, .a = 1,
       .k = algebraic ? std::max<i64>(overall_rows, 1) : 0});
  // W over the listed parameters, in list order.
  const Array1<double> W = listed_ai_inverse(in, l);
  // Every F is referred to the DenDF of its own hypothesis, whichever route
  // gives the derivatives: each term is tested in the model of its test
  // (the terms fitted before it, or those its conditional test keeps).
  // Tested in the fitted model instead, every incremental F but the last
  // took the DenDF of another hypothesis (A of an unbalanced split plot
  // 22.9 where its own test has 9.5).
  const bool reduce = true;
  const Dendf_pass d{.P = &P, .phi = &phi, .W = &W, .residual_df = in.residual_df,
                     .listed = static_cast<double>(q), .reduce = reduce, .set = &set, .theta = &theta,
                     .residual_column = residual_key, .s = in.s, .algebraic = algebraic,
                     .dotd = in.DOTD, .positions = &listed,
                     .pattern = conditional ? &r.pattern : nullptr, .fcon = conditional ? &r.F_con : nullptr};
  // Both tables when conditional tests are asked for, else the incremental.
  g5vkwd(errh, store, in, d, table_incremental, r);
  if (errh.terminate) return;
  if (conditional) g5vkwd(errh, store, in, d, 1, r);
  if (errh.terminate) return;
  // The stratum decomposition needs the residual scale as the last listed
  // parameter (the strata are scaled to its coefficient).
  if (residual_column == q && in.parameter_labels != nullptr) {
    std::vector<std::string> labels;
    for (i64 k = 1; k <= q; ++k) {
      const i64 g = l.index[static_cast<std::size_t>(k - 1)];
      labels.push_back(g <= in.parameter_labels->size() ? std::string(without_trailing_blanks((*in.parameter_labels)(g)))
                                                         : std::string());
    }
    l_stratumv(errh, store, {.W = &W, .theta = &theta, .s = in.s, .names = &labels});
  }
}

void l_dump_wald(Error_handler& errh, Output_table_store& store, const Wald_fit_inputs& in,
                 const Wald_fit_results& r) {
  Frame frame(errh, "L_DUMP_WALD");
  i64 id = 0;
  otst_register_table(store, errh, id, tn_wald);
  if (errh.terminate || id == 0) return;
  Output_table& t = store.table(id);
  const i64 m = in.m;
  ott_setup(t, errh, tn_wald, {.nrows = std::max<i64>(m, 1)});
  if (errh.terminate) return;
  const bool ddf = in.ddf_method >= 1;
  const bool conditional = in.conditional >= 1 && r.F_con.allocated() && r.F_con.size() >= m;
  ott_add_spanning_label(t, errh, "Wald F statistics", 3);
  ott_add_column(t, errh, ot_col_type_integer, "ID", {.name = ""});
  ott_add_column(t, errh, ot_col_type_string, "LABEL", {.name = "Source of Variation", .justify = su_justify_left});
  ott_add_column(t, errh, ot_col_type_integer, "DF", {.name = "NumDF"});
  auto real = [&](const char* tag, const char* name, const char* fmt, bool p) {
    Ott_column_args c{.name = name, .fmt = fmt, .display_missing = false};
    if (p) c.cutoff = "<0.001";
    ott_add_column(t, errh, ot_col_type_real, tag, c);
  };
  if (!conditional && ddf) {
    real("DENDF", "DenDF", "F10.1", false);
    real("FINC", "F-inc", "F9.2", false);
    real("PINC", "P-inc", "F6.3", true);
  } else if (!conditional) {
    real("FINC", "F-inc", "F9.2", false);
  } else if (ddf) {
    real("DENDF", "DenDF_con", "F10.1", false);
    real("FINC", "F-inc", "F9.2", false);
    real("FCON", "F-con", "F9.2", false);
    ott_add_column(t, errh, ot_col_type_string, "FLG", {.name = "M"});
    real("PCON", "P-con", "F6.3", true);
  } else {
    real("FINC", "F-inc", "F9.2", false);
    real("FCON", "F-con", "F9.2", false);
    ott_add_column(t, errh, ot_col_type_string, "FLG", {.name = ""});
  }
  if (errh.terminate) return;
  const Array1<double>& lambda = conditional ? r.lambda_con : r.lambda;
  const Array1<double>& dendf = conditional ? r.dendf_con : r.dendf;
  // Terms from the first fitted (the last block) to the last fitted.
  i64 end = 1;
  for (i64 k = 1; k <= m; ++k) end += (*in.sizes)(k);
  for (i64 k = m; k >= 1; --k) {
    const i64 size = (*in.sizes)(k);
    const i64 df = (*in.NUMDF)(k);
    const i64 last = end;
    end -= size;
    if (size == 0 || df <= 0 || last > in.n) continue;
    double multiplier = 1.0, shown = not_a_number, p = not_a_number;
    bool with_df = false;
    if (ddf) {
      const double d = std::min(in.residual_df, dendf(k));
      if (d > 0.0 && std::isfinite(dendf(k))) {
        multiplier = lambda(k);
        shown = d;
        with_df = true;
      }
    }
    const double finc = multiplier * r.F_inc(k);
    double tested = finc, fcon = not_a_number;
    std::string flag = ".";
    if (conditional && r.F_con(k) > 0.0) {
      fcon = r.F_con(k) * multiplier;
      const i64 code = r.model_codes(k);
      // A term on a known matrix (giv, grm) shows no letter; the trait
      // factor and the mean (code -8) show theirs.
      if ((*in.inter)(1, (*in.factor_numbers)(k)) != fcode_known_matrix && code >= 1 && code <= 'z' - '@')
        flag = std::string(1, static_cast<char>('@' + code));
      tested = fcon;
    }
    if (with_df && !(conditional && std::isnan(fcon))) p = 1.0 - fish(tested, static_cast<double>(df), dendf(k));
    ott_next_row(t, errh);
    ott_set_integer_values(t, errh, (*in.ids)(k), df);
    ott_set_string_values(t, errh, without_trailing_blanks((*in.names)(k)));
    if (!conditional && ddf) ott_set_real_values(t, errh, shown, finc, p);
    else if (!conditional) ott_set_real_values(t, errh, finc);
    else if (ddf) ott_set_real_values(t, errh, shown, finc, fcon, p);
    else ott_set_real_values(t, errh, finc, fcon);
    if (conditional) ott_set_string_values(t, errh, flag);
    if (errh.terminate) return;
  }
  if (in.brief < 1) {
    if (ddf)
      ott_add_footnote(t, errh,
                       std::string("the DenDF values are calculated ignoring fixed/boundary/singular variance "
                                   "parameters using ") +
                           (in.ddf_method == 1 ? "numerical" : "algebraic") + " derivatives",
                       foot_notice);
    if (r.adjusted)
      ott_add_footnote(t, errh, "F-values are adjusted to account for uncertainty in variance parameters", foot_info);
    if ((in.distribution > 1 || in.link > 1) && !in.marginal) {
      ott_add_footnote(t, errh,
                       "these Wald F statistics are based on the working variable and are not equivalent to an "
                       "Analysis of Deviance",
                       foot_warning);
      ott_add_footnote(t, errh,
                       "standard errors are scaled by the residual variance of the working variable, not the "
                       "residual deviance",
                       foot_continuation);
    }
  }
  ott_resize(t, errh);
}

}  // namespace tarvex
