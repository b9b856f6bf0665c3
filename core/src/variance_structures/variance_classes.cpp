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

// A row for a new model must make every choice: a field left out of a row
// does not build.
#pragma GCC diagnostic error "-Wmissing-field-initializers"

namespace tarvex {

namespace {

using R = Class_rows;
using W = Class_working_variates;
using L = Class_labels;
using S = Class_restart;
using F = Class_loadings;
using H = Class_halving;
using E = Class_elements;

// Index base of the table: a class with code c sits at index c - first_code, so the NRM row is at
// index 0 whatever number vclass_nrm has, even a negative one. The array size, the order check,
// the range test and the lookup all use this one constant. Making another class the lowest means
// changing it here and putting that class's row first.
constexpr std::int64_t first_code = vclass_nrm;

// One entry per code from first_code to vclass_last, both included, hence the + 1. The order of
// rows is part of the data, because variance_class finds a row by position and does not search for
// its code. A new class at the end needs vclass_last raised with it: one row more than the size
// does not compile. A row put in the middle needs the later codes renumbered. Within a row, C++
// requires the designated fields in the order Variance_class declares them, so a field added to
// that type goes at the same place in every row.
constexpr std::array<Variance_class, vclass_last - first_code + 1> classes = {{
    {.code = vclass_nrm, .label = "NRM", .evaluate = l_identity_or_known, .rows = R::known,
     .working_variates = W::scaled, .labels = L::scale_last, .label_both_indices = false, .zero_not_estimated = false,
     .restart = S::none, .variance_matrix = false, .values_factored = false, .elements = E::none,
     .record_weights = false, .correlation_matrix = true, .host_model = false, .holds_itself_doubled = false,
     .factors_in_equations = false, .correlation_parameters = false, .spatial_coordinates = false,
     .ordered_levels = false, .loadings = F::none, .cholesky_factor = false, .jointly_positive_definite = false,
     .lag_correlation = false, .field_grid = false, .halving = H::none},
    {.code = vclass_weights, .label = "Weights", .evaluate = l_identity_or_known, .rows = R::known,
     .working_variates = W::scaled, .labels = L::scale_last, .label_both_indices = false, .zero_not_estimated = false,
     .restart = S::none, .variance_matrix = false, .values_factored = false, .elements = E::none,
     .record_weights = true, .correlation_matrix = true, .host_model = false, .holds_itself_doubled = false,
     .factors_in_equations = false, .correlation_parameters = false, .spatial_coordinates = false,
     .ordered_levels = false, .loadings = F::none, .cholesky_factor = false, .jointly_positive_definite = false,
     .lag_correlation = false, .field_grid = false, .halving = H::none},
    {.code = vclass_identity, .label = "ID", .evaluate = l_identity_or_known, .rows = R::identity,
     .working_variates = W::scaled, .labels = L::scale_last, .label_both_indices = false, .zero_not_estimated = false,
     .restart = S::none, .variance_matrix = false, .values_factored = false, .elements = E::none,
     .record_weights = false, .correlation_matrix = true, .host_model = false, .holds_itself_doubled = false,
     .factors_in_equations = false, .correlation_parameters = false, .spatial_coordinates = false,
     .ordered_levels = false, .loadings = F::none, .cholesky_factor = false, .jointly_positive_definite = false,
     .lag_correlation = false, .field_grid = true, .halving = H::order_free},
    {.code = vclass_ar, .label = "AR", .evaluate = l_autoregressive, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::scale_last, .label_both_indices = false,
     .zero_not_estimated = false, .restart = S::none, .variance_matrix = false, .values_factored = false,
     .elements = E::none, .record_weights = false, .correlation_matrix = true, .host_model = false,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = true, .loadings = F::none, .cholesky_factor = false,
     .jointly_positive_definite = false, .lag_correlation = true, .field_grid = true, .halving = H::order_free},
    {.code = vclass_ma, .label = "MA", .evaluate = l_moving_average, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::scale_last, .label_both_indices = false,
     .zero_not_estimated = false, .restart = S::none, .variance_matrix = false, .values_factored = false,
     .elements = E::none, .record_weights = false, .correlation_matrix = true, .host_model = false,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = true, .loadings = F::none, .cholesky_factor = false,
     .jointly_positive_definite = false, .lag_correlation = true, .field_grid = true, .halving = H::order_free},
    {.code = vclass_arma, .label = "ARMA", .evaluate = l_ma2_or_arma, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::scale_last, .label_both_indices = false,
     .zero_not_estimated = false, .restart = S::none, .variance_matrix = false, .values_factored = false,
     .elements = E::none, .record_weights = false, .correlation_matrix = true, .host_model = false,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = true, .loadings = F::none, .cholesky_factor = false,
     .jointly_positive_definite = false, .lag_correlation = true, .field_grid = true, .halving = H::order_free},
    {.code = vclass_unused, .label = "xxxx", .evaluate = nullptr, .rows = R::served, .working_variates = W::by_rows,
     .labels = L::scale_last, .label_both_indices = false, .zero_not_estimated = false, .restart = S::none,
     .variance_matrix = false, .values_factored = false, .elements = E::none, .record_weights = false,
     .correlation_matrix = true, .host_model = false, .holds_itself_doubled = false, .factors_in_equations = false,
     .correlation_parameters = false, .spatial_coordinates = false, .ordered_levels = false, .loadings = F::none,
     .cholesky_factor = false, .jointly_positive_definite = false, .lag_correlation = false, .field_grid = false,
     .halving = H::none},
    {.code = vclass_cor, .label = "COR", .evaluate = l_uniform_banded_or_general_correlation, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::scale_last, .label_both_indices = false,
     .zero_not_estimated = false, .restart = S::cor, .variance_matrix = false, .values_factored = false,
     .elements = E::none, .record_weights = false, .correlation_matrix = true, .host_model = false,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = true,
     .spatial_coordinates = false, .ordered_levels = false, .loadings = F::none, .cholesky_factor = false,
     .jointly_positive_definite = false, .lag_correlation = false, .field_grid = false, .halving = H::correlations},
    // The spatial models are named by their set-up (one class, several models).
    {.code = vclass_spatial, .label = "", .evaluate = l_spatial, .rows = R::served, .working_variates = W::by_rows,
     .labels = L::scale_last, .label_both_indices = false, .zero_not_estimated = false, .restart = S::none,
     .variance_matrix = false, .values_factored = false, .elements = E::none, .record_weights = false,
     .correlation_matrix = false, .host_model = false, .holds_itself_doubled = false, .factors_in_equations = false,
     .correlation_parameters = false, .spatial_coordinates = true, .ordered_levels = true, .loadings = F::none,
     .cholesky_factor = false, .jointly_positive_definite = false, .lag_correlation = false, .field_grid = true,
     .halving = H::none},
    {.code = vclass_own, .label = "OWN", .evaluate = l_own_structure, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::scale_last, .label_both_indices = false,
     .zero_not_estimated = false, .restart = S::none, .variance_matrix = false, .values_factored = false,
     .elements = E::none, .record_weights = false, .correlation_matrix = false, .host_model = true,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = false, .loadings = F::none, .cholesky_factor = false,
     .jointly_positive_definite = false, .lag_correlation = false, .field_grid = false, .halving = H::none},
    {.code = vclass_diag, .label = "DIAG", .evaluate = l_unstructured_diagonal, .rows = R::served,
     .working_variates = W::direct, .labels = L::diagonal, .label_both_indices = false, .zero_not_estimated = false,
     .restart = S::none, .variance_matrix = true, .values_factored = false, .elements = E::diagonal,
     .record_weights = false, .correlation_matrix = false, .host_model = false, .holds_itself_doubled = true,
     .factors_in_equations = false, .correlation_parameters = false, .spatial_coordinates = false,
     .ordered_levels = false, .loadings = F::none, .cholesky_factor = false, .jointly_positive_definite = false,
     .lag_correlation = false, .field_grid = false, .halving = H::per_level},
    {.code = vclass_us, .label = "US", .evaluate = l_unstructured_multivariate, .rows = R::served,
     .working_variates = W::direct, .labels = L::packed_lower, .label_both_indices = true,
     .zero_not_estimated = false, .restart = S::us, .variance_matrix = true, .values_factored = false,
     .elements = E::packed_lower, .record_weights = false, .correlation_matrix = false, .host_model = false,
     .holds_itself_doubled = true, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = false, .loadings = F::none, .cholesky_factor = false,
     .jointly_positive_definite = true, .lag_correlation = false, .field_grid = false, .halving = H::packed_lower},
    {.code = vclass_fa, .label = "FA", .evaluate = l_factor_analytic_xfa, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::factor_blocks, .label_both_indices = true,
     .zero_not_estimated = true, .restart = S::fa, .variance_matrix = true, .values_factored = true,
     .elements = E::none, .record_weights = false, .correlation_matrix = false, .host_model = false,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = false, .loadings = F::correlation_scale,
     .cholesky_factor = false, .jointly_positive_definite = true, .lag_correlation = false, .field_grid = false,
     .halving = H::none},
    {.code = vclass_chol, .label = "CHOL", .evaluate = l_ldl_on_variance_scale, .rows = R::served,
     .working_variates = W::direct, .labels = L::packed_lower, .label_both_indices = true, .zero_not_estimated = true,
     .restart = S::none, .variance_matrix = true, .values_factored = true, .elements = E::none,
     .record_weights = false, .correlation_matrix = false, .host_model = false, .holds_itself_doubled = true,
     .factors_in_equations = false, .correlation_parameters = false, .spatial_coordinates = false,
     .ordered_levels = false, .loadings = F::none, .cholesky_factor = true, .jointly_positive_definite = true,
     .lag_correlation = false, .field_grid = false, .halving = H::packed_lower},
    {.code = vclass_ante, .label = "ANTE", .evaluate = l_ldl_on_information_scale, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::packed_lower, .label_both_indices = true,
     .zero_not_estimated = true, .restart = S::none, .variance_matrix = true, .values_factored = true,
     .elements = E::none, .record_weights = false, .correlation_matrix = false, .host_model = false,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = true, .loadings = F::none, .cholesky_factor = false,
     .jointly_positive_definite = true, .lag_correlation = false, .field_grid = false, .halving = H::packed_lower},
    {.code = vclass_facv, .label = "FACV", .evaluate = l_factor_analytic_xfa, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::factor_blocks, .label_both_indices = true,
     .zero_not_estimated = true, .restart = S::none, .variance_matrix = true, .values_factored = true,
     .elements = E::none, .record_weights = false, .correlation_matrix = false, .host_model = false,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = false, .loadings = F::covariance_scale, .cholesky_factor = false,
     .jointly_positive_definite = true, .lag_correlation = false, .field_grid = false, .halving = H::none},
    {.code = vclass_sar, .label = "SAR", .evaluate = l_simultaneous_autoregressive, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::factor_blocks, .label_both_indices = true,
     .zero_not_estimated = true, .restart = S::none, .variance_matrix = true, .values_factored = true,
     .elements = E::none, .record_weights = false, .correlation_matrix = false, .host_model = false,
     .holds_itself_doubled = false, .factors_in_equations = false, .correlation_parameters = false,
     .spatial_coordinates = false, .ordered_levels = false, .loadings = F::none, .cholesky_factor = false,
     .jointly_positive_definite = false, .lag_correlation = false, .field_grid = true, .halving = H::order_free},
    {.code = vclass_xfa, .label = "XFA", .evaluate = l_reduced_rank_xfa, .rows = R::served,
     .working_variates = W::by_rows, .labels = L::xfa_blocks, .label_both_indices = true, .zero_not_estimated = false,
     .restart = S::xfa, .variance_matrix = true, .values_factored = true, .elements = E::none,
     .record_weights = false, .correlation_matrix = false, .host_model = false, .holds_itself_doubled = false,
     .factors_in_equations = true, .correlation_parameters = false, .spatial_coordinates = false,
     .ordered_levels = false, .loadings = F::none, .cholesky_factor = false, .jointly_positive_definite = true,
     .lag_correlation = false, .field_grid = false, .halving = H::none},
}};

// Compares the code written in each row with the code its position stands for. Index 0 must hold
// first_code, index 1 first_code + 1, and so on: the US row is the twelfth, at index 11, so
// vclass_us must equal first_code + 11. If the Weights row were dropped, the ID row would move to
// index 1, where vclass_weights is expected, and the result would be false. Being constexpr, it
// can run in the static_assert below and costs nothing at run time.
constexpr bool in_code_order() {
  // The loop covers the whole array, so the unused class needs its row too. Without that row COR
  // and the classes after it would each sit one place too early and be read under the wrong code.
  for (std::size_t i = 0; i < classes.size(); ++i)
    if (classes[i].code != first_code + static_cast<std::int64_t>(i)) return false;
  // Reached only when no position disagreed. This also proves that no code occurs twice, since
  // each index expects a different value.
  return true;
}
// Stops the build when a row is out of place. The lookup in variance_class has no check of its
// own, so a shifted table would otherwise return a neighbour's evaluate function and flags under
// the code asked for. The check covers the code field alone: a wrong flag or evaluate function in
// a row still compiles.
static_assert(in_code_order(), "one row per class code, in code order");

// Shared row for codes below first_code. Apart from code and label it makes the same choices as
// the NRM row, so a change to how known matrices are handled normally has to be made in both. Its
// code field is fixed at vclass_nrm - 1: a lookup of first_code - 3 also returns a row that says
// first_code - 1. A caller that needs to know which matrix was meant must keep the code it passed
// in. It stays outside the array because the order check allows only codes from first_code up.
constexpr Variance_class known_matrix =
    {.code = vclass_nrm - 1, .label = "", .evaluate = l_identity_or_known, .rows = R::known,
     .working_variates = W::scaled, .labels = L::scale_last, .label_both_indices = false, .zero_not_estimated = false,
     .restart = S::none, .variance_matrix = false, .values_factored = false, .elements = E::none,
     .record_weights = false, .correlation_matrix = true, .host_model = false, .holds_itself_doubled = false,
     .factors_in_equations = false, .correlation_parameters = false, .spatial_coordinates = false,
     .ordered_levels = false, .loadings = F::none, .cholesky_factor = false, .jointly_positive_definite = false,
     .lag_correlation = false, .field_grid = false, .halving = H::none};
// Shared row for codes above vclass_last. It has no evaluate function, as the unused class has
// none, so code that calls through evaluate must rule out null first. The other choices describe a
// factored variance matrix with labels by factor blocks; they come closest to the SAR row but
// differ from it in label_both_indices, field_grid and halving. As with known_matrix, the code
// field is the same for each code that lands here: vclass_last + 5 gives a row that says
// vclass_last + 1.
constexpr Variance_class beyond_last =
    {.code = vclass_last + 1, .label = "", .evaluate = nullptr, .rows = R::served, .working_variates = W::by_rows,
     .labels = L::factor_blocks, .label_both_indices = false, .zero_not_estimated = true, .restart = S::none,
     .variance_matrix = true, .values_factored = true, .elements = E::none, .record_weights = false,
     .correlation_matrix = false, .host_model = false, .holds_itself_doubled = false, .factors_in_equations = false,
     .correlation_parameters = false, .spatial_coordinates = false, .ordered_levels = false, .loadings = F::none,
     .cholesky_factor = false, .jointly_positive_definite = false, .lag_correlation = false, .field_grid = false,
     .halving = H::none};

}  // namespace

// Gives the row for a class code and has an answer for every 64-bit value, so callers need no
// range test and there is no failure result. A code falls in one of three ranges: below the table,
// above it, or inside it, where the row is read directly by position. The reference is to a
// constant with static storage, so it stays valid for the whole run and may be kept. The rows are
// built at compile time, so they can also be read while other static objects are still being
// initialised.
const Variance_class& variance_class(std::int64_t code) {
  // This test has to come before the subtraction below. For a code under first_code the difference
  // is negative, and the cast to an unsigned index would turn it into a huge number far outside
  // the array.
  if (code < first_code) return known_matrix;
  // vclass_last itself is not caught here, since it has its own row at the end of the table. When
  // vclass_last is raised for a new class, the first code that used to get beyond_last starts to
  // get that class's row.
  if (code > vclass_last) return beyond_last;
  // After the two tests the difference lies between 0 and classes.size() - 1, so the unchecked
  // index is within bounds. For example, first_code gives 0 and vclass_diag gives 10, the eleventh
  // row.
  return classes[static_cast<std::size_t>(code - first_code)];
}

// Lets a caller walk through the table in code order without copying it; the span points at the
// static array and so does not expire. It holds the array rows only: known_matrix and beyond_last
// are reached through variance_class alone. The unused class is among the rows, so a loop that
// calls evaluate must skip a null one. Entry i has code first_code + i, which means an index into
// the span is not itself a class code unless first_code is 0.
std::span<const Variance_class> variance_classes() { return classes; }

}  // namespace tarvex
