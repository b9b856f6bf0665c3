// chunk_of_aidrpt: the variance-component tables (see chunk_of_aidrpt.hpp).
// Positions in the packed matrices follow the lower triangle by rows,
// element (i, j), j <= i, at i(i-1)/2 + j.
#include "reports/chunk_of_aidrpt.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fortran_format.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/varcomp_table_guts.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/residual_scale.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

constexpr i64 justify_left = 1;
constexpr i64 foot_info = 1;
constexpr i64 foot_notice = 2;
constexpr i64 foot_continuation = 4;
constexpr i64 foot_warning = 5;
constexpr i64 varvar_per_line = 6;

// Indices are 1-based and either order reaches the same element, because the larger index is taken
// as the row: packed(3, 2) and packed(2, 3) both give 3*2/2 + 2 = 5.
i64 packed(i64 i, i64 j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

void add_columns(Error_handler& errh, Output_table& t, bool gamma_form, bool standalone, bool rbg) {
  ott_add_column(t, errh, ot_col_type_string, "LABEL", {.name = "Model_Term", .justify = justify_left});
  // Two value columns appear in the gamma form and in standalone runs. Without the gamma form both
  // are headed "Sigma", though their keys GAMMA and SIGMA still tell them apart.
  if (gamma_form || standalone)
    ott_add_column(t, errh, ot_col_type_real, "GAMMA", {.name = gamma_form ? "Gamma" : "Sigma", .fmt = "G14.6"});
  ott_add_column(t, errh, ot_col_type_real, "SIGMA", {.name = "Sigma", .fmt = "G14.6"});
  if (rbg) return;
  // A standalone table has no SE column but keeps the ratio that follows, so column positions
  // differ between the layouts.
  if (!standalone) ott_add_column(t, errh, ot_col_type_real, "SE", {.name = "SE", .fmt = "G14.6"});
  ott_add_column(t, errh, ot_col_type_real, "ZRATIO", {.name = "Sigma/SE", .fmt = "F7.2"});
  ott_add_column(t, errh, ot_col_type_integer, "PCH", {.name = "%", .fmt = "I4"});
  ott_add_column(t, errh, ot_col_type_string, "BOUND", {.name = "C", .fmt = "A4"});
}

void add_footnotes(Error_handler& errh, Output_table& t, bool rbg, bool legend, const std::string& confounded) {
  // The RBG note and the legend exclude each other: an RBG table stops after the SIGMA column, so
  // it has no "C" codes for the legend to explain. The confounding note is independent of both.
  if (rbg) {
    ott_add_footnote(t, errh, "The components reported above are the RBG averages", foot_notice);
    ott_add_footnote(t, errh,
                     "Any following Wald F statistics pertain to the last RBG sample and do not accurately reflect "
                     "significance",
                     foot_continuation);
  } else if (legend) {
    ott_add_footnote(t, errh, "code B - fixed at a boundary             F - fixed by user", foot_warning);
    for (const char* line : {"     ? - liable to change from P to B    P - positive definite",
                             "     C - Constrained by user             U - unbounded ",
                             "     S - Singular Information matrix",
                             "S means there is no information in the data for this parameter",
                             "very small components with Comp/SE ratios of zero sometimes indicate poor scaling",
                             "consider rescaling the design matrix in such cases"})
      ott_add_footnote(t, errh, line, foot_continuation);
  }
  if (!confounded.empty())
    ott_add_footnote(t, errh,
                     "the first singularity may have occurred because " + confounded + " is confounded with the residual",
                     foot_info);
}

// Removes every row and column whose diagonal is -1 (parameters that were
// not estimated), from the last backwards; returns the new order.
i64 reduce(Array1<double>& w, i64 n) {
  // Going backwards keeps the positions of the rows still to be tested valid, since removing r
  // shifts only the elements stored after row r-1. The array itself is not shortened; the caller
  // uses its first n(n+1)/2 elements.
  for (i64 r = n; r >= 1; --r) {
    if (w(packed(r, r)) != -1.0) continue;
    i64 k = 0;
    for (i64 i = 1; i <= n; ++i) {
      if (i == r) continue;
      for (i64 j = 1; j <= i; ++j) {
        if (j == r) continue;
        // Compacting in place works because k never runs ahead of the element being read. With n =
        // 3 and r = 2, elements 1, 4 and 6 move to 1, 2 and 3, which is the packed matrix of the
        // old parameters 1 and 3.
        w(++k) = w(packed(i, j));
      }
    }
    --n;
  }
  return n;
}

}  // namespace

void l_gconvert(Array1<double>& v, std::int64_t b, std::int64_t e, std::int64_t c, double t, double l) {
  // Out-of-range positions leave the matrix untouched. So does e == c, because the formula below
  // treats the two as separate parameters.
  if (b <= 0 || e < 1 || e > b || c < 1 || c > b || e == c) return;
  // The three old values are taken before anything is written, as the new variance needs the old
  // covariance. With t = 2, l = 3, vee = 1, vec = 0.5 and vcc = 4, the variance becomes 4 + 6 + 36
  // = 46 and the covariance with c becomes 1 + 12 = 13.
  const double vee = v(packed(e, e)), vec = v(packed(e, c)), vcc = v(packed(c, c));
  v(packed(e, e)) = t * t * vee + 2.0 * t * l * vec + l * l * vcc;
  for (i64 m = 1; m <= b; ++m) {
    if (m == e) continue;
    // Row c keeps its own variance, so l_rescale_loadings can convert one parameter after another
    // against the same c. Each call finds the covariances with c of the rows done earlier already
    // converted, and the results combine correctly.
    v(packed(e, m)) = t * v(packed(e, m)) + l * v(packed(c, m));
  }
}

void l_rescale_loadings(Error_handler& errh, const Array1<double>& gammas, const Array1<std::int64_t>& types,
                        const Array2<std::int64_t>& position_map, std::int64_t ngamma, std::int64_t scale_parameter,
                        double scale, Array1<double>& w, std::int64_t nvp, Array1<double>& sigma) {
  // Positions that the loop below skips keep this initial 0.
  if (!sigma.try_allocate(1, std::max<i64>(nvp, 0), 0.0)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = ngamma});
    return;
  }
  const double sd = std::sqrt(std::abs(scale));
  // The position of the scale parameter in the packed matrix; 0 means it has none, and then only
  // the estimates are converted, not the matrix.
  const i64 c = scale_parameter >= 1 && scale_parameter <= position_map.ubound2() ? position_map(1, scale_parameter) : 0;
  const bool convert = c >= 1 && c <= nvp && w.size() >= nvp * (nvp + 1) / 2;
  for (i64 i = 1; i <= ngamma && i <= position_map.ubound2(); ++i) {
    const i64 p = position_map(1, i);
    if (p < 1 || p > nvp || i == scale_parameter) continue;
    const double v = gammas(i);
    // A zero ahead of the scale parameter may be a missing value that chunk_of_aidrpt replaced, so
    // it is passed over like a missing one and its row of the matrix stays as it is.
    if (v == gamma_missing || (v == 0.0 && i < scale_parameter)) continue;
    const i64 type = i <= types.ubound() ? types(i) : 0;
    if (type == gtype_correlation || type == gtype_partial_correlation || (type >= 7 && type <= 12)) {
      // These values do not depend on the scale, so their variances and covariances need no
      // conversion either.
      sigma(p) = v;
    } else if (type == gtype_loading) {
      sigma(p) = sd * v;
      // The derivative of sqrt(s) * v by s is v / (2 sqrt(s)), hence the test for a positive sd.
      // With scale 4 and v = 0.5, sigma is 1, t is 2 and l is 0.125.
      if (convert && sd > 0.0) l_gconvert(w, nvp, p, c, sd, v / (2.0 * sd));
    } else {
      sigma(p) = scale * v;
      // The derivatives of s * v are s by v and v by s. With scale 4 and v = 0.5, sigma is 2, t is
      // 4 and l is 0.5.
      if (convert) l_gconvert(w, nvp, p, c, scale, v);
    }
  }
}

Chunk_of_aidrpt_result chunk_of_aidrpt(Error_handler& errh, const Communication& comm, Output_table_store& store,
                                       const Chunk_of_aidrpt_args& a) {
  Frame frame(errh, "CHUNK_OF_AIDRPT");
  Chunk_of_aidrpt_result r;
  // A copy of the tables: missing values before the scale become 0 for the report only.
  Variance_structure_tables vs = a.vs;
  const i64 scale_parameter = vs.nsect >= 1 && vs.nrsect.allocated() ? vs.nrsect(nrsect_variance, 1) : 0;
  // The gamma form needs the two counts to add up to exactly 2 and a scale parameter whose
  // residual scale is not known; otherwise the scale stays 1 and nothing is converted.
  r.gamma_form = vs.ntrt + vs.nsect == 2 && scale_parameter >= 1 && scale_parameter <= vs.gcon.ubound() &&
                 !residual_scale_known(vs, scale_parameter);
  r.scale = r.gamma_form ? a.residual_variance : 1.0;
  const bool standalone = comm.sa_like;
  const bool rbg = a.rbg_samples > 0;
  if (a.print && a.count > 1 && a.out) {
    write_line(*a.out, varcomp_vvp_unit, "");
    write_line(*a.out, varcomp_vvp_unit,
               " Model_Term" + std::string(29, ' ') + fformat("(a8)", {std::string(r.gamma_form ? "Gamma" : "Sigma")}) +
                   std::string(6, ' ') + "Sigma   Sigma/SE   % C");
  }
  i64 id = 0;
  otst_register_table(store, errh, id, tn_varcomp);
  if (errh.terminate || id == 0) return r;
  Output_table& table = store.table(id);
  ott_setup(table, errh, tn_varcomp, {.nrows = std::max<i64>(vs.ngamma, 1)});
  if (errh.terminate) return r;
  add_columns(errh, table, r.gamma_form, standalone, rbg);
  if (errh.terminate) return r;
  // This has to come before l_rescale_loadings and the row builder, which both read the copy.
  for (i64 i = 1; i < scale_parameter && i <= vs.ngamma; ++i)
    if (vs.gammas(i) == gamma_missing) vs.gammas(i) = 0.0;
  Array1<double> sigma;
  if (r.gamma_form) {
    r.sqrt_scale = std::sqrt(std::abs(r.scale));
    l_rescale_loadings(errh, vs.gammas, vs.gtype, a.position_map, vs.ngamma, scale_parameter, r.scale, a.w, a.nvp,
                       sigma);
    if (errh.terminate) return r;
  }
  // The row builder runs after the conversion, so in the gamma form it gets the matrix already on
  // the variance scale, together with the matching sigma. Without the gamma form it gets a null
  // sigma.
  const Varcomp_table_guts_result g = varcomp_table_guts(
      errh, comm,
      {.report = 1, .vs = vs, .terms = a.terms, .factors = a.factors, .class_names = a.class_names, .skip = a.skip,
       .weight_count = a.weight_count, .previous = a.previous, .bound_count = a.bound_count,
       .ai_map = &a.position_map, .term_position = a.term_position, .singularity_position = a.singularity_position,
       .residual_scale = r.scale, .sigma = r.gamma_form ? &sigma : nullptr, .gamma_column = r.gamma_form,
       .n_samples = a.rbg_samples, .write_vvp = a.print, .table = &table, .out = a.out, .w = &a.w});
  if (errh.terminate) return r;
  const std::vector<i64>& g_rows = g.rows;
  std::string confounded;
  if (g.singularity > 0 && g.singularity <= a.factors.nfact)
    confounded = std::string(without_trailing_blanks(a.factors.facnam.a(g.singularity)));
  add_footnotes(errh, table, rbg, g.status_flag, confounded);
  if (errh.terminate) return r;
  ott_resize(table, errh);
  if (a.print && a.out) {
    write_line(*a.out, unit_listing, "");
    ott_pretty_print(table, errh, *a.out, {.unit = unit_listing});
  }

  // A parameter in the AI system that the table does not show and that
  // was not estimated (the overall scale of a residual of several
  // sections, held at 1) has a row of zeros: it is left out, so that the
  // matrix is that of the table's parameters.
  if (a.w.size() >= a.nvp * (a.nvp + 1) / 2 && a.position_map.allocated()) {
    for (i64 p = 1; p <= a.nvp; ++p) {
      const i64 g = p <= a.position_map.ubound2() ? a.position_map(2, p) : 0;
      // Row 2 of the map leads from a matrix position back to the parameter number, which is
      // looked up among the parameters the table shows. Both conditions are needed: a shown
      // parameter keeps its row even if that row is all zeros.
      if (g < 1 || std::find(g_rows.begin(), g_rows.end(), g) != g_rows.end()) continue;
      bool zero = true;
      for (i64 j = 1; j <= a.nvp && zero; ++j) zero = a.w(packed(p, j)) == 0.0;
      // The value -1 is the mark that reduce looks for, so this loop must finish before reduce is
      // called.
      if (zero) a.w(packed(p, p)) = -1.0;
    }
  }
  // The reduction is done in the caller's array, which afterwards holds a matrix of order n rather
  // than nvp. An array too short for order nvp gives n = 0, and the table is then set up without
  // rows.
  const i64 n = a.w.size() >= a.nvp * (a.nvp + 1) / 2 ? reduce(a.w, a.nvp) : 0;
  i64 vid = 0;
  otst_register_table(store, errh, vid, tn_varvar);
  if (errh.terminate || vid == 0) return r;
  Output_table& varvar = store.table(vid);
  ott_setup(varvar, errh, tn_varvar, {.nrows = n * (n + 1) / 2, .type = ott_type_packed_sym_mtx});
  ott_add_title(varvar, errh, "Variance of Variance components " + to_string_integer_i8b(n));
  ott_add_column(varvar, errh, ot_col_type_real, "VALUES", {.name = "SED(PV)", .fmt = "g14.6"});
  if (errh.terminate) return r;
  if (n >= 1) ott_set_column_real_wp(varvar, errh, 1, a.w.data(), n * (n + 1) / 2);
  if (errh.terminate) return r;
  if (a.print && a.out) ott_pretty_print(varvar, errh, *a.out, {.unit = varcomp_vvp_unit, .per_line = varvar_per_line});
  if (!r.gamma_form) r.scale = 1.0;
  return r;
}

}  // namespace tarvex
