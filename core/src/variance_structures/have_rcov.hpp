// The explicit residual model of a fit: the section table, one variance
// parameter per section and the structures of each section's residual term
// (setrcov), completed by the scale parameter of a single fixed-scale
// residual, record weights, the multivariate rules and one weight matrix per
// section (have_rcov), with the records put in the structures' order when a
// section, row or column factor asks for it (sortrcov). Runs once per fit,
// before the model-term structures are formed; every table it fills belongs
// to the fit state and comes by argument.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "data/level_label_tables_type.hpp"
#include "json/communication_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "variance_structures/sortrcov.hpp"
#include "variance_structures/structure_tables_type.hpp"
#include "variance_structures/term_structures.hpp"

namespace tarvex {

struct Setrcov_args {
  // in
  const Array1<std::int64_t>& terms;   // the residual term (factor) of each section
  std::int64_t responses_per_record = 1;
  std::int64_t n_records = 0;
  std::int64_t n_data_values = 0;
  double residual_scale_value = 1.0;   // the fixed value of the residual-scale setting
  double initial_residual_variance = 0.0;  // used when positive
  // out
  std::int64_t& implied_data_values;
  std::int64_t& d;                     // dimensions per section
  Residual_fields& fields;             // in/out: section, row and column fields (kept where set)
};

// Frame "SETRCOV". ctx carries the factor tables (level counts settled
// here), the trait covariances, NSECT, the distribution and the
// residual-scale setting (2 becomes 1 here).
void setrcov(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t, const Setrcov_args& a);

struct Have_rcov_args {
  // in
  const Array1<std::int64_t>& terms;   // the residual term of each section
  std::int64_t structure_capacity = 0; // STRUC columns to allocate
  std::int64_t responses_per_record = 1;
  std::int64_t n_records = 0;
  std::int64_t n_data_values = 0;
  double residual_scale_value = 1.0;
  double initial_residual_variance = 0.0;
  std::int64_t weight_column = 0;
  // The four further per-record scale settings: the first active above 0,
  // the others above 1.
  std::array<std::int64_t, 4> record_scale_settings{};
  bool per_record_weights = false;     // the set-up driver's flag
  bool fold_weights = false;           // weights of 1 that the cross-validation refits set to 0
  bool allow_scale_parameter = false;
  std::int64_t continue_setting = 0;   // > 0: the TVUV error becomes a notice
  std::int64_t idlim = 0;
  Record_source records;
  // Per data field (a data variable's field number is its factor number):
  // positive when the field holds text labels.
  const Array1<std::int16_t>* label_flags = nullptr;
  // The level-label tables and the sorted-label table: the level values of
  // an integer factor, to see whether its codes follow the values.
  const Level_label_tables* level_labels = nullptr;
  const Array2<std::int64_t>* sorted_labels = nullptr;
  // in/out
  Array1<double>& responses;
  Ainv_mtxs& known;
  Array1<std::string>* class_names = nullptr;  // indexed by class code
  std::int64_t& tvmv;
  std::optional<std::int32_t> listing_unit;
  // out
  Residual_fields& fields;
  std::int64_t& next_column;
  Array1<std::int64_t>& order;         // record order (set when the records were sorted)
};

// Frame "HAVE_RCOV". ctx.ntrt and t.ntrt may be lowered to 1.
void have_rcov(Error_handler& errh, Term_structure_context& ctx, Variance_structure_tables& t,
               const Have_rcov_args& a);

}  // namespace tarvex
