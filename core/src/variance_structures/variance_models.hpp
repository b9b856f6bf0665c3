// One row per structure code (the code a variance-model factor carries in
// inter_structure_code, see model_description/variance_model_keywords.hpp): how the
// structure set-up (newstr) turns the code into a structure, that is the
// variance class it sets up, how many model parameters lead its block, their
// types and starting values, what STRUC row 2 records and the warnings of
// the model. The rules that are formulas are the small functions below, and
// the set-up of the blocks that have a shape of their own (the unstructured,
// factor-analytic and Cholesky forms) is named by `Setup_block`. Adding a
// variance model is its structure code and keywords, one row here, and its
// class's row and evaluation (variance_classes.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model_description/variance_model_keywords.hpp"

namespace tarvex {

// The number of a model's own (leading) parameters, from the order of its
// keyword (1 when none is written) and the levels of its factor.
using Lead_count = std::int64_t (*)(std::int64_t order, std::int64_t levels);
std::int64_t lead_one(std::int64_t order, std::int64_t levels);
std::int64_t lead_two(std::int64_t order, std::int64_t levels);
std::int64_t lead_order(std::int64_t order, std::int64_t levels);
std::int64_t lead_order_up_to_two(std::int64_t order, std::int64_t levels);
std::int64_t lead_order_up_to_three(std::int64_t order, std::int64_t levels);
std::int64_t lead_order_up_to_five(std::int64_t order, std::int64_t levels);
// One correlation per band, and one per pair of levels.
std::int64_t lead_bands(std::int64_t order, std::int64_t levels);
std::int64_t lead_pairs(std::int64_t order, std::int64_t levels);

// The class of a model whose class depends on its order or its form's
// variances (the number the form adds: 0, 1, the levels or the form).
using Class_rule = std::int64_t (*)(std::int64_t order, std::int64_t form_variances);
// The identity, or a diagonal when the form gives more than one variance.
std::int64_t identity_or_diagonal(std::int64_t order, std::int64_t form_variances);
// The known matrix the order names: position order + 2 of the store.
std::int64_t store_matrix_of_order(std::int64_t order, std::int64_t form_variances);

// The types of the leading parameters and of the form's variances.
enum class Lead_types {
  correlation,             // the leading ones are correlations; the variances' are left as they are
  correlation_then_gamma,  // correlations, then the variances are variance ratios
  gamma,                   // all are variance ratios
  unknown,                 // all of a type set later by the model
};

// How a structure's parameter block is formed.
enum class Setup_block {
  none,             // no structure: an identity without parameters
  known,            // no parameters: the class alone (a relationship inverse or a stored matrix)
  form_variances,   // the form's variances alone
  lead_then_form,   // the leading model parameters, then the form's variances
  diagonal,         // one variance per level
  unstructured,     // the packed lower triangle of the covariances
  antedependence,   // the packed form, of the order's bandwidth
  factor_analytic,  // correlation loadings and specific variances
  factor_analytic_covariance,  // loadings and specific variances on the variance scale
  cholesky,         // the factor of the covariance matrix
  extended_factor_analytic,    // specific variances, then loadings (the last block)
};
inline constexpr std::size_t setup_block_count = static_cast<std::size_t>(Setup_block::extended_factor_analytic) + 1;

// The limits the row server sets to a factor-analytic structure: see
// term_structures.cpp, which refuses a structure beyond them.
struct Fa_limits {
  std::int64_t levels = 0;      // of the base factor
  std::int64_t factors = 0;
  std::int64_t parameters = 0;  // those served by position
  std::int64_t max_levels = 0;
  std::int64_t max_parameters = 0;
  const char* counted = "";     // what the parameters are
};
using Fa_limit_rule = Fa_limits (*)(std::int64_t levels, std::int64_t factors);
Fa_limits fa_loading_limits(std::int64_t levels, std::int64_t factors);
Fa_limits facv_loading_limits(std::int64_t levels, std::int64_t factors);
Fa_limits xfa_parameter_limits(std::int64_t levels, std::int64_t factors);

struct Variance_model {
  std::int64_t code = -1;                 // the structure code (the row's index)
  std::string_view name;                  // the model's first keyword
  Setup_block block = Setup_block::none;
  std::int64_t vclass = 0;                // the class it sets up (STRUC row 3)
  Class_rule class_rule = nullptr;        // nullptr: always `vclass`
  Lead_count lead = nullptr;              // nullptr: no leading parameters
  Lead_types types = Lead_types::correlation;
  double lead_start = 0.0;                // 0: the leading parameters keep the block's preset 0.1
  bool variances_start_at_scale = false;  // the form's variances start at the scale
  std::int64_t argument = 0;              // STRUC row 2 of the model (0: the block's own)
  const char* warning = nullptr;          // added whenever the model is set up
  Fa_limit_rule fa_limits = nullptr;      // the factor-analytic blocks' limits
  // A factor of one level is warned of as it is read, and again after the
  // set-up when its class is served by rows.
  bool expects_levels = true;
  bool served_expects_levels = true;
  // The constraint codes the block sets stay (a reduced-rank form's liable
  // variances); otherwise the term's, or positive.
  bool keeps_block_constraints = false;
};

// The row of structure code `code`; a code without a model has a row of
// block `none`.
const Variance_model& variance_model(std::int64_t code);

// The class a structure of this model with this order and form sets up.
std::int64_t set_up_class(const Variance_model& m, std::int64_t order, std::int64_t form_variances);

}  // namespace tarvex
