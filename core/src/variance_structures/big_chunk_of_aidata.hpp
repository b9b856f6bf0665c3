// The variance-structure set-up of a fit, run once after the design rows are
// formed: the weight matrix of per-record weights, the trait covariances for
// starting values, the residual structures, one set of G structures per
// random term (a scaled identity, a known relationship matrix, the
// structures of its variance functions, or US x I over traits), the work
// matrices of spatial and user-programmed structures, parameter types and
// links, the equation report, and the user's initial values and constraints.
// Everything it changes belongs to the fit state and comes by argument; the
// status word tells the caller which structure check failed.
#pragma once

#include <cstdint>
#include <optional>

#include "error_handler_type.hpp"
#include "data/level_label_tables_type.hpp"
#include "json/communication_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "model_description/factor_tables.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/force_gamma_initial_values.hpp"
#include "model_description/initial_values_type.hpp"
#include "variance_structures/sortrcov.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/term_structures.hpp"

namespace tarvex {

// Status word.
inline constexpr std::int64_t bcad_ok = 0;
inline constexpr std::int64_t bcad_check_first = 1;
inline constexpr std::int64_t bcad_check_second = 2;
inline constexpr std::int64_t bcad_check_size = 3;
inline constexpr std::int64_t bcad_spatial = 4;
inline constexpr std::int64_t bcad_residual_stop = 5;

struct Big_chunk_args {
  // tables (in/out)
  Factor_tables& factors;
  Term_table& terms;                     // NFACTP, NEWORD, the terms' own values (gammas), SUBMDS
  Array1<std::int64_t>& rlevel;          // RLEVEL, one per term
  Ainv_mtxs& known;
  Array1<std::string>& class_names;      // indexed by class code
  const Initial_values& initial_values;
  Json_context& json;
  const Json_value* job_root = nullptr;
  Array1<std::string>& labels;           // out: the parameter labels
  Parameter_labeller labeller;
  // data (in)
  const Array2<double>& responses;       // (trait, record), -1e-37 missing
  const Array1<double>* weights = nullptr;  // per-record weights, when records carry them
  std::int64_t n_records = 0;
  std::int64_t n_records_with_data = 0;
  std::int64_t n_values_per_trait = 0;
  std::int64_t n_data_values = 0;
  std::int64_t n_traits = 1;             // traits in the response
  std::int64_t rows_formed = 0;
  double overall_mean = 0.0;
  // settings (in)
  std::int64_t tvmv = 0;
  std::int64_t distribution = 1;
  std::int64_t& residual_scale;          // in/out
  std::int64_t weight_column = 0;
  std::int64_t second_weight_column = 0;
  std::int64_t family_setting1 = 0, family_setting2 = 0, family_setting3 = 0;
  bool glm_weights = false;              // a generalised model: iterative weights, whatever the family code
  bool fold_weights = false;             // weights of 1 that the cross-validation refits set to 0 fold by fold
  std::int64_t n_thresholds = 0;
  std::int64_t missing_response_mode = 0;
  std::int64_t leading_block = 0;
  std::int64_t pedigree_size = 0;
  std::int64_t first_random_term = 1;
  std::int64_t submodel_option = 0;
  std::int64_t& neq;                     // in/out
  std::int64_t neqd = 0;
  double initial_update_factor = 1.0;
  const Array1<std::int64_t>* constraint14 = nullptr;
  bool residual_model = false;           // the model has an explicit residual part
  double initial_residual_variance = 0.0;
  bool allow_scale_parameter = false;
  std::int64_t fixed_identity_traits = 0;
  std::int64_t n_data_fields = 0;
  // The covariate-basis register of the design rows, (3, entries): row 1 is
  // the store position of a basis, which for a factor made by `fac` holds
  // its distinct points; a spatial model on such a factor takes them.
  const Array2<std::int64_t>* basis_register = nullptr;
  std::optional<std::int32_t> listing_unit;  // ".tvq", when output goes to files
  std::optional<std::int32_t> res_unit;      // ".res"
  // Explicit residual model (with residual_model): the residual term of each
  // section, where the records come from, the responses in data order
  // (responses per record x records; permuted when the records are sorted)
  // and the record order and layout fields returned. Without them an
  // explicit residual model is refused.
  const Array1<std::int64_t>* residual_terms = nullptr;
  const Record_source* records = nullptr;
  // The records again, with or without an explicit residual model: where a
  // structure's subsection factor is read.
  const Record_source* subsection_records = nullptr;
  Array1<double>* record_responses = nullptr;
  Array1<std::int64_t>* record_order = nullptr;
  Residual_fields* residual_fields = nullptr;
  const Array1<std::int16_t>* label_flags = nullptr;
  const Level_label_tables* level_labels = nullptr;
  const Array2<std::int64_t>* sorted_labels = nullptr;
  std::int64_t responses_per_record = 1;
  double residual_scale_value = 1.0;  // the fixed value of the residual-scale setting
  std::int64_t idlim = 0;
  std::int64_t continue_setting = 0;
  // out
  std::int64_t& status;
};

// Frame "BIG_CHUNK_OF_AIDATA".
void big_chunk_of_aidata(Error_handler& errh, const Communication& comm, Variance_structure_tables& t,
                         const Big_chunk_args& a);

}  // namespace tarvex
