// The table of variance models by structure code: see variance_models.hpp.
#include "variance_structures/variance_models.hpp"

#include <algorithm>
#include <array>

#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/term_structures.hpp"

namespace tarvex {

using i64 = std::int64_t;

// The unnamed arguments are ignored; they are there so that this and the functions below share the
// Lead_count signature and fit in a table row.
i64 lead_one(i64, i64) { return 1; }
i64 lead_two(i64, i64) { return 2; }
i64 lead_order(i64 order, i64) { return order; }
// Only the upper end is bounded: order 5 gives 2, while an order of 0 or less passes through
// unchanged. The two functions below behave alike with their own caps.
i64 lead_order_up_to_two(i64 order, i64) { return std::min<i64>(order, 2); }
i64 lead_order_up_to_three(i64 order, i64) { return std::min<i64>(order, 3); }
i64 lead_order_up_to_five(i64 order, i64) { return std::min<i64>(order, 5); }
// Four levels give 3 bands; a single level gives none.
i64 lead_bands(i64, i64 levels) { return levels - 1; }
// One of two successive integers is even, so the division is exact: 4 levels give 4 * 3 / 2 = 6.
i64 lead_pairs(i64, i64 levels) { return levels * (levels - 1) / 2; }

i64 identity_or_diagonal(i64, i64 form_variances) {
  // Any count other than 0 or 1 selects the diagonal, so a form with 5 variances becomes
  // vclass_diag.
  return (form_variances == 0 || form_variances == 1) ? vclass_identity : vclass_diag;
}
// The minus sign turns a store position into a class code: order 1 is position 3, hence code -3.
i64 store_matrix_of_order(i64 order, i64) { return -(order + 2); }

// The rows of a factor-analytic structure's derivatives are served by row
// codes that hold the level (a variance) or the parameter's position: each
// kind has a range of its own, which bounds the levels and the parameters.
namespace {

// Each level's variance has its own diagonal-derivative code.
constexpr i64 max_fa_levels = rowcode_us_derivative - rowcode_diag_derivative - 1;

// Nothing is refused here; the counts and their bounds are only put side by side for the caller to
// compare. Ten levels with 2 factors need 20 loading codes.
Fa_limits loading_limits(i64 levels, i64 factors, i64 max_parameters) {
  return {.levels = levels, .factors = factors, .parameters = levels * factors, .max_levels = max_fa_levels,
          .max_parameters = max_parameters, .counted = "loadings (levels times factors)"};
}

}  // namespace

Fa_limits fa_loading_limits(i64 levels, i64 factors) {
  // The bound is the distance to the start of the next kind of row code, so it follows if the
  // codes are moved.
  return loading_limits(levels, factors, rowcode_facv_loading - rowcode_fa_loading);
}

Fa_limits facv_loading_limits(i64 levels, i64 factors) {
  Fa_limits l = loading_limits(levels, factors, rowcode_xfa - rowcode_facv_loading);
  // FACV's variances are also served as unstructured diagonal positions.
  const i64 positions = rowcode_band_derivative - rowcode_us_derivative - 1;
  // Finds the largest m whose packed triangle, m(m+1)/2 elements, fits in the positions. The loop
  // tests the size of m + 1 before stepping: with 10 positions it passes 3, 6 and 10, stops at 15
  // and leaves m = 4. The result is at least 1.
  i64 m = 1;
  while ((m + 1) * (m + 2) / 2 <= positions) ++m;
  // A level needs both kinds of code, so the tighter of the two bounds holds.
  l.max_levels = std::min(l.max_levels, m);
  return l;
}

Fa_limits xfa_parameter_limits(i64 levels, i64 factors) {
  // Each level counts one specific variance besides its loadings, as both are served by position:
  // 10 levels with 2 factors make 10 * 3 = 30.
  return {.levels = levels, .factors = factors, .parameters = levels * (1 + factors), .max_levels = max_fa_levels,
          .max_parameters = rowcode_xfa_last - rowcode_xfa,
          .counted = "parameters (levels times one more than the factors)"};
}

namespace {

using B = Setup_block;
using T = Lead_types;

// A correlation model on a factor: its leading parameters, then the form's variances.
constexpr Variance_model lead_model(i64 code, std::string_view name, i64 vclass, Lead_count lead, T types) {
  // Fields not named here keep the defaults of Variance_model, among them a lead_start of 0, which
  // leaves the preset starting value in place.
  return {.code = code, .name = name, .block = B::lead_then_form, .vclass = vclass, .lead = lead, .types = types};
}

// A spatial or kriging model: one class, the model recorded in STRUC row 2.
constexpr Variance_model spatial(i64 code, std::string_view name, i64 argument, Lead_count lead, T types,
                                 const char* warning = nullptr) {
  Variance_model m = lead_model(code, name, vclass_spatial, lead, types);
  // Since the spatial rows share one class, this number tells the models apart after set-up. Rows
  // may share it too: exp, iexp and aexp all record 1.
  m.argument = argument;
  m.warning = warning;
  return m;
}

constexpr Variance_model shaped(i64 code, std::string_view name, B block, i64 vclass) {
  // The lead stays null, so these rows have no leading parameters.
  return {.code = code, .name = name, .block = block, .vclass = vclass};
}

// Takes the row by value and returns the changed copy, so that calls can be nested within the
// table. A start of 0 cannot be asked for, because 0 means the preset.
constexpr Variance_model with_lead_start(Variance_model m, double start, bool variances_at_scale) {
  m.lead_start = start;
  m.variances_start_at_scale = variances_at_scale;
  return m;
}

constexpr Variance_model with_fa_limits(Variance_model m, Fa_limit_rule limits) {
  m.fa_limits = limits;
  return m;
}

constexpr const char* isp_not_smooth =
    "Kriging Model ISP does not have a smooth Likelihood function because of the range parameter";
constexpr const char* sph_not_smooth =
    "Kriging Model SPH does not have a smooth Likelihood function because of the range parameter";

constexpr Variance_model identity_row() {
  Variance_model m = shaped(scode_iden, "id", B::form_variances, vclass_identity);
  // The rule takes precedence over the class given above, which is how the same keyword yields a
  // diagonal when the form has several variances.
  m.class_rule = identity_or_diagonal;
  m.expects_levels = false;
  return m;
}

constexpr Variance_model autoregressive_row() {
  Variance_model m = with_lead_start(lead_model(scode_ar, "ar", vclass_ar, lead_order_up_to_three, T::correlation),
                                     f_0_1, false);
  // A one-level autoregressive factor is not questioned after the set-up.
  m.served_expects_levels = false;
  // Here expects_levels is still true, so the warning given as the factor is read remains.
  return m;
}

constexpr Variance_model known_row(i64 code, std::string_view name, i64 vclass, Class_rule rule) {
  Variance_model m = shaped(code, name, B::known, vclass);
  // With a null rule the row's class is used as it stands; with a rule, the class passed in is not
  // consulted by set_up_class.
  m.class_rule = rule;
  return m;
}

constexpr Variance_model extended_fa_row() {
  Variance_model m = with_fa_limits(shaped(scode_xfa, "xfa", B::extended_factor_analytic, vclass_xfa),
                                    xfa_parameter_limits);
  m.keeps_block_constraints = true;
  return m;
}

// The position of a row is its lookup key, so a new row must go at the index equal to its
// structure code. The array's size follows scode_last, which must grow with it.
constexpr std::array<Variance_model, scode_last + 1> models = {{
    identity_row(),
    autoregressive_row(),
    with_lead_start(lead_model(scode_ma, "ma", vclass_ma, lead_order_up_to_two, T::correlation), f_0_1, false),
    with_lead_start(lead_model(scode_arma, "arma", vclass_arma, lead_two, T::correlation), f_0_1, false),
    with_lead_start(lead_model(scode_coru, "coru", vclass_cor, lead_one, T::correlation_then_gamma), f_0_3, true),
    with_lead_start(lead_model(scode_corb, "corb", vclass_cor, lead_bands, T::correlation_then_gamma), f_0_3, true),
    with_lead_start(lead_model(scode_corg, "corg", vclass_cor, lead_pairs, T::correlation_then_gamma), f_0_3, true),
    lead_model(scode_own, "own", vclass_own, lead_order, T::gamma),
    lead_model(scode_sar, "sar", vclass_sar, lead_order_up_to_two, T::correlation),
    spatial(scode_euc, "euc", 3, lead_one, T::correlation_then_gamma),
    spatial(scode_exp, "exp", 1, lead_one, T::correlation_then_gamma),
    spatial(scode_gau, "gau", 2, lead_one, T::gamma),
    spatial(scode_iexp, "iexp", 1, lead_one, T::correlation_then_gamma),
    spatial(scode_igau, "igau", 2, lead_one, T::correlation_then_gamma),
    spatial(scode_ieuc, "ieuc", 3, lead_one, T::correlation_then_gamma),
    spatial(scode_sph, "sph", 4, lead_order_up_to_two, T::gamma, isp_not_smooth),
    spatial(scode_aexp, "aexp", 1, lead_two, T::correlation_then_gamma),
    spatial(scode_agau, "agau", 2, lead_two, T::correlation_then_gamma),
    spatial(scode_lin, "lin", 6, lead_order_up_to_two, T::gamma),
    spatial(scode_lvr, "lvr", 7, lead_order_up_to_two, T::gamma),
    known_row(scode_ainv, "ainv", vclass_nrm, nullptr),
    known_row(scode_giv, "giv", vclass_nrm - 1, store_matrix_of_order),
    spatial(scode_cir, "cir", 5, lead_order_up_to_two, T::gamma, sph_not_smooth),
    spatial(scode_mat, "mat", 9, lead_order_up_to_five, T::unknown),
    shaped(scode_diag, "diag", B::diagonal, vclass_diag),
    shaped(scode_us, "us", B::unstructured, vclass_us),
    with_fa_limits(shaped(scode_fa, "fa", B::factor_analytic, vclass_fa), fa_loading_limits),
    shaped(scode_chol, "chol", B::cholesky, vclass_chol),
    shaped(scode_ante, "ante", B::antedependence, vclass_ante),
    with_fa_limits(shaped(scode_facv, "facv", B::factor_analytic_covariance, vclass_facv), facv_loading_limits),
    // The reduced-rank code forms no structure of its own.
    shaped(scode_rrnk, "rrnk", B::none, vclass_identity),
    extended_fa_row(),
}};

constexpr bool in_code_order() {
  // A row left out at the end is caught as well: it would be default-initialised with code -1,
  // which matches no index.
  for (std::size_t i = 0; i < models.size(); ++i)
    if (models[i].code != static_cast<i64>(i)) return false;
  return true;
}
static_assert(in_code_order(), "one row per structure code, in code order");

// Codes without a model form an identity without parameters; a factor of
// one level is warned of only for the codes above the identity's.
constexpr Variance_model unknown_above = {.code = scode_last + 1, .name = "", .block = B::none};
constexpr Variance_model unknown_below = {.code = scode_iden - 1, .name = "", .block = B::none,
                                          .expects_levels = false};

}  // namespace

const Variance_model& variance_model(i64 code) {
  // This test must come before the cast: a negative code turned unsigned becomes huge and would
  // get unknown_above, whose expects_levels differs.
  if (code < 0) return unknown_below;
  const auto row = static_cast<std::size_t>(code);
  // Both outcomes are constants with static storage, so the returned reference stays valid for the
  // whole run.
  return row < models.size() ? models[row] : unknown_above;
}

i64 set_up_class(const Variance_model& m, i64 order, i64 form_variances) {
  // For example, the giv row with order 1 gives -3 through its rule, while the ainv row has none
  // and gives vclass_nrm whatever the order.
  return m.class_rule != nullptr ? m.class_rule(order, form_variances) : m.vclass;
}

}  // namespace tarvex
