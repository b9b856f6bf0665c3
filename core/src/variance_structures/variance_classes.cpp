// The table of variance classes: see variance_classes.hpp. One row per class
// code from the NRM's to the last class, then the rows that the known
// matrices and the codes beyond the last class share.
#include "variance_structures/variance_classes.hpp"

#include <array>

#include "variance_structures/factor_analytic_models.hpp"
#include "variance_structures/ldl_models.hpp"
#include "variance_structures/own_models.hpp"
#include "variance_structures/power_structures.hpp"
#include "variance_structures/structure_models.hpp"

namespace tarvex {

namespace {

using R = Class_rows;
using W = Class_working_variates;
using L = Class_labels;
using S = Class_restart;

constexpr std::int64_t first_code = vclass_nrm;

constexpr std::array<Variance_class, vclass_last - first_code + 1> classes = {{
    {vclass_nrm, "NRM", l_identity_or_known, R::known, W::scaled, L::scale_last, false, false, S::none, false, false},
    {vclass_weights, "Weights", l_identity_or_known, R::known, W::scaled, L::scale_last, false, false,
     S::none, false, false},
    {vclass_identity, "ID", l_identity_or_known, R::identity, W::scaled, L::scale_last, false, false,
     S::none, false, false},
    {vclass_ar, "AR", l_autoregressive, R::served, W::by_rows, L::scale_last, false, false, S::none, false, false},
    {vclass_ma, "MA", l_moving_average, R::served, W::by_rows, L::scale_last, false, false, S::none, false, false},
    {vclass_arma, "ARMA", l_ma2_or_arma, R::served, W::by_rows, L::scale_last, false, false, S::none, false, false},
    {vclass_unused, "xxxx", nullptr, R::served, W::by_rows, L::scale_last, false, false, S::none, false, false},
    {vclass_cor, "COR", l_uniform_banded_or_general_correlation, R::served, W::by_rows, L::scale_last, false, false,
     S::cor, false, false},
    // The spatial models are named by their set-up (one class, several models).
    {vclass_spatial, "", l_spatial, R::served, W::by_rows, L::scale_last, false, false, S::none, false, false},
    {vclass_own, "OWN", l_own_structure, R::served, W::by_rows, L::scale_last, false, false, S::none, false, false},
    {vclass_diag, "DIAG", l_unstructured_diagonal, R::served, W::direct, L::diagonal, false, false,
     S::none, true, false},
    {vclass_us, "US", l_unstructured_multivariate, R::served, W::direct, L::packed_lower, true, false,
     S::us, true, false},
    {vclass_fa, "FA", l_factor_analytic_xfa, R::served, W::by_rows, L::factor_blocks, true, true, S::fa, true, true},
    {vclass_chol, "CHOL", l_ldl_on_variance_scale, R::served, W::direct, L::packed_lower, true, true,
     S::none, true, true},
    {vclass_ante, "ANTE", l_ldl_on_information_scale, R::served, W::by_rows, L::packed_lower, true, true,
     S::none, true, true},
    {vclass_facv, "FACV", l_factor_analytic_xfa, R::served, W::by_rows, L::factor_blocks, true, true,
     S::none, true, true},
    {vclass_sar, "SAR", l_simultaneous_autoregressive, R::served, W::by_rows, L::factor_blocks, true, true,
     S::none, true, true},
    {vclass_xfa, "XFA", l_reduced_rank_xfa, R::served, W::by_rows, L::xfa_blocks, true, false, S::xfa, true, true},
}};

constexpr bool in_code_order() {
  for (std::size_t i = 0; i < classes.size(); ++i)
    if (classes[i].code != first_code + static_cast<std::int64_t>(i)) return false;
  return true;
}
static_assert(in_code_order(), "one row per class code, in code order");

constexpr Variance_class known_matrix = {vclass_nrm - 1, "", l_identity_or_known, R::known, W::scaled,
                                         L::scale_last, false, false, S::none, false, false};
constexpr Variance_class beyond_last = {vclass_last + 1, "", nullptr, R::served, W::by_rows, L::factor_blocks,
                                        false, true, S::none, true, true};

}  // namespace

const Variance_class& variance_class(std::int64_t code) {
  if (code < first_code) return known_matrix;
  if (code > vclass_last) return beyond_last;
  return classes[static_cast<std::size_t>(code - first_code)];
}

}  // namespace tarvex
