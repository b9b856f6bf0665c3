// The listing part of the end-of-fit report: see report_listing_stage.hpp.
// The brief listing reads C-inverse of the leading equations in the
// parameterisation of the model as given: where the fit centred covariates,
// the constant term's rows and columns are taken back (a - sum m_x b_x), so
// its standard errors are those of the solutions table.
#include "fit_job/report_listing_stage.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/option_slots.hpp"
#include "file_units.hpp"
#include "fit_job/fit_report.hpp"
#include "fit_job/iteration_model.hpp"
#include "data/g5vcormsg.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"
#include "reports/brief_listing.hpp"
#include "reports/tabulation.hpp"
#include "reports/variance_matrix_file.hpp"
#include "string_utilities.hpp"
#include "text_output.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

bool singular_equation(const Fit_state& s, i64 e) {
  return s.eqorder.allocated() && e >= 1 && e <= s.eqorder.ubound2() && s.eqorder(1, e) < 0;
}

// C-inverse of the leading D effects, packed lower, for the model as
// given; false when the last iteration left no inverse.
bool leading_inverse(const Core_data& core, const Covariate_centring* centring, i64 D, Array1<double>& packed) {
  const Fit_state& s = core.fit_state;
  const i64 effects = core.layout.equation_count - 1;
  const std::vector<i64>* constant = nullptr;
  if (centring != nullptr && !centring->centred.empty())
    for (const std::vector<i64>& t : centring->constant_terms)
      if (std::none_of(t.begin(), t.end(), [&](i64 e) { return singular_equation(s, e); })) {
        constant = &t;
        break;
      }
  i64 n = D;
  if (constant != nullptr) {
    for (const i64 e : *constant) n = std::max(n, e - 1);
    for (const Centred_covariate& x : centring->centred) n = std::max(n, x.column - 1);
  }
  n = std::min(n, effects);
  Array2<double> b;
  if (n < 1 || !c_inverse_block(core, 1, n, b)) return false;
  if (constant != nullptr) {
    // T B T', T the identity but for the constant's rows: e_a - sum m_x e_x.
    auto inside = [n](i64 e) { return e >= 2 && e <= n + 1; };
    for (const i64 a : *constant) {
      if (!inside(a)) continue;
      for (const Centred_covariate& x : centring->centred)
        if (inside(x.column))
          for (i64 j = 1; j <= n; ++j) b(a - 1, j) -= x.mean * b(x.column - 1, j);
    }
    for (const i64 a : *constant) {
      if (!inside(a)) continue;
      for (const Centred_covariate& x : centring->centred)
        if (inside(x.column))
          for (i64 i = 1; i <= n; ++i) b(i, a - 1) -= x.mean * b(i, x.column - 1);
    }
  }
  packed = Array1<double>::sized(std::max<i64>(D * (D + 1) / 2, 1), 0.0);
  for (i64 i = 1; i <= D && i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) packed(packed_lower(i, j)) = b(i, j);
  return true;
}

void brief_listing(Error_handler& errh, const Core_data& core, const Report_listing_args& a) {
  const Fit_state& s = core.fit_state;
  const i64 neq = core.layout.equation_count;
  const i64 effects = neq - 1;
  if (effects < 1 || !s.sol.allocated() || s.sol.size() < neq) return;
  Array1<double> sol = Array1<double>::sized(effects, 0.0), marker = Array1<double>::sized(effects, 1.0);
  for (i64 k = 1; k <= effects; ++k) {
    sol(k) = s.sol(k + 1);
    if (singular_equation(s, k + 1)) marker(k) = 0.0;
  }
  const i64 D = std::clamp<i64>(core.layout.dense_end - 1, 0, effects);
  Array1<double> cinv;
  const bool have_inverse = leading_inverse(core, a.centring, D, cinv);

  const Factor_tables& ft = core.factors;
  const Level_name_tables levels{ft, core.fit_job.known_matrices, core.level_labels, core.data_fields.fldfac,
                                 core.sorted_labels, &core.identifiers};
  const Array1<std::string> names = model_term_names(core);
  auto factor_ok = [&](i64 f) { return f >= 1 && f <= ft.nfact && f <= ft.inter.ubound2(); };
  std::vector<Brief_term> terms;
  for (i64 t = 1, e = 1; t <= core.terms.nfactp && t <= core.layout.term_sizes.size(); ++t) {
    const i64 size = core.layout.term_sizes(t);
    const i64 f = t <= core.terms.neword.size() ? core.terms.neword(t) : 0;
    i64 fitted = 0;
    // A term outside the fit has no effects fitted: the listing passes it over.
    if (!term_outside_fit(core, t))
      for (i64 q = e + 1; q <= e + size; ++q) fitted += singular_equation(s, q) ? 0 : 1;
    e += size;
    Brief_term b{.size = size, .fitted = fitted, .number = f, .label = t <= names.size() ? names(t) : std::string()};
    if (factor_ok(f)) {
      b.factor_code = ft.nlev(f);
      b.function_code = ft.inter(inter_code, f);
      b.argument = ft.inter(inter_argument, f);
      // Two factors crossed: their level counts, when they make up the term.
      const i64 f1 = ft.inter(inter_left, f), f2 = ft.inter(inter_right, f);
      if (b.factor_code == 0 && factor_ok(f1) && factor_ok(f2) &&
          ft.inter(inter_left_levels, f) * ft.inter(inter_right_levels, f) == size) {
        b.t1 = ft.inter(inter_left_levels, f);
        b.t2 = ft.inter(inter_right_levels, f);
        b.factor_name = [&ft, f1, f2](int which) {
          return std::string(without_trailing_blanks(ft.facnam.a(which == 1 ? f1 : f2)));
        };
        b.factor_level = [&levels, f1, f2](int which, i64 level) {
          return flname(32, which == 1 ? f1 : f2, level, levels);
        };
      }
      b.level = [&levels, f](i64 level) {
        Brief_level shown;
        if (!has_level_labels(f, levels)) return shown;
        const std::string text(without_surrounding_blanks(flname(32, f, level, levels)));
        if (level_labels_are_codes(f, levels)) {
          i64 code = 0;
          if (!text.empty() && fortran_read_integer(text, "(I32)", code)) shown.code = code;
        } else {
          shown.label = text;
        }
        return shown;
      };
    }
    terms.push_back(std::move(b));
  }
  const Array1<double>& gindex = core.design_rows.gindex;
  const std::span<const double> index =
      gindex.allocated() && gindex.size() >= 2
          ? std::span<const double>(&gindex(gindex.lbound()), static_cast<std::size_t>(gindex.size()))
          : std::span<const double>();
  const Text_output out = standard_text_output();
  l_aidrpt_brief_dump(errh, {.terms = terms,
                             .solutions = &sol,
                             .singular = &marker,
                             .cinv = have_inverse ? &cinv : nullptr,
                             .D = D,
                             .override_level = core.brief,
                             .scale = a.se_scale * a.se_scale,
                             .selection_index = index,
                             .file_root = a.file_root,
                             .position = "ASIS",
                             .element = c_inverse_elements(core),
                             .out = &out,
                             .listing_unit = unit_listing});
}

// The variance-matrix file: the packed matrix of the leading equations,
// the residual variance at (1, 1), the solutions down column 1 and C-inverse
// of the model as given in the rest (zeros when the last iteration formed
// no inverse).
void variance_matrix_file(Error_handler& errh, const Core_data& core, const Report_listing_args& a) {
  const Fit_state& s = core.fit_state;
  const i64 neq = core.layout.equation_count;
  if (neq < 1 || !s.sol.allocated() || s.sol.size() < neq) return;
  const i64 n = std::clamp<i64>(core.layout.dense_end, 1, neq);
  Array1<double> matrix = Array1<double>::sized(n * (n + 1) / 2, 0.0);
  Array1<double> cinv;
  if (n >= 2 && leading_inverse(core, a.centring, n - 1, cinv))
    for (i64 i = 2; i <= n; ++i)
      for (i64 j = 2; j <= i; ++j) matrix(packed_lower(i, j)) = cinv(packed_lower(i - 1, j - 1));
  matrix(1) = std::max(s.sigma2, 0.0);
  for (i64 k = 2; k <= n; ++k) matrix(packed_lower(k, 1)) = s.sol(k);
  const i64 shift = core.integer_options.size() >= aiopt_ddf_adjust ? core.integer_options(aiopt_ddf_adjust) : 0;
  write_variance_matrix_file(errh, {.matrix = matrix, .n = n, .shift = std::abs(shift),
                                    .scaled = a.parameters_scaled, .scale = a.parameter_scale,
                                    .count = n * (n + 1) / 2, .file = report_file_name(a.file_root, "vrb", 0)});
}

}  // namespace

Covariate_centring centring_for_listing(const Covariate_centring& centring) {
  Covariate_centring out;
  out.constant_terms = centring.constant_terms;
  for (const Centred_covariate& x : centring.centred)
    out.centred.push_back(Centred_covariate{.column = x.column, .mean = x.mean, .spread = x.spread, .values = {}});
  return out;
}

void report_listing_stage(Error_handler& errh, const Communication& comm, Core_data& core,
                          Output_table_store& store, const Report_listing_args& a) {
  Frame frame(errh, "REPORT_LISTING_STAGE");
  if (!comm.output_to_file) return;
  const Text_output out = standard_text_output();
  // The messages not yet listed go to the listing ahead of the Wald table.
  // They stay on the handler, so that the call's status and the host's
  // error information still tell of them; later prints skip them.
  {
    std::int64_t& listed = core.fit_job.listed_messages;
    g5vcormsg_print(errh, out, 1, unit_listing, {.first = std::min(listed, errh.count) + 1});
    listed = errh.count;
  }
  const i64 wald = otst_find_table(store, tn_wald);
  if (wald != 0) {
    write_line(out, unit_listing, "");
    ott_pretty_print(store.table(wald), errh, out, {.unit = unit_listing});
    if (errh.terminate) return;
  }
  if (core.brief < 1) brief_listing(errh, core, a);
  if (errh.terminate) return;
  if (core.vrb) variance_matrix_file(errh, core, a);
  if (errh.terminate) return;
  const i64 screen = otst_find_table(store, tn_aiscreen);
  if (screen != 0 && store.table(screen).nrows > 0) ott_pretty_print(store.table(screen), errh, out, {.unit = unit_listing});
}

}  // namespace tarvex
