// The default residual of a model without a residual part: per section one
// variance parameter and an identity over its records (weighted when the
// records carry weights), with an unstructured trait structure beside it for
// several traits; the per-section checks (section variances estimated from
// the data when missing, the scale parameter of a single fixed-scale
// residual) and the listing lines. Section sizes are checked against the
// data before any record is read; each section has its own size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "variance_structures/structure_tables_type.hpp"

namespace tarvex {

inline constexpr double f_0_33 = double(0.33f);
inline constexpr double f_0_35 = double(0.35f);
inline constexpr double f_0_4 = double(0.4f);

struct Not_autoar_args {
  std::int64_t n_data_values;
  const Array1<double>& v;                 // packed trait covariances (element 1: first trait's variance)
  double residual_variance;                // initial value of each section variance
  std::int64_t residual_scale = 0;         // 0, 1 or 2
  bool allow_scale_parameter = false;      // a scale parameter may be added to a single fixed-scale residual
  std::int64_t weight_column = 0;
  std::int64_t distribution = 1;
  std::int64_t record_scale_setting = 0;   // a further per-record scale setting (active above 1)
  bool glm_weights = false;                // a generalised model: the records carry iterative weights
  bool fold_weights = false;               // weights of 1 that the cross-validation refits set to 0
  std::int64_t fixed_identity_traits = 0;  // the trait structure is a fixed identity for this trait count
  std::int64_t structure_capacity = 0;     // columns of STRUC to allocate
  const Array1<std::int64_t>* section_sizes = nullptr;  // data values per section; required with several sections
  const Array1<double>* responses = nullptr;            // record order; read for missing section variances
  double overall_mean = 0.0;
  // Listing (".tvq") lines: written when a unit is given.
  std::optional<std::int32_t> listing_unit;
  const Array1<std::string>* labels = nullptr;
  std::int64_t label_offset = 1;           // g
  std::int64_t label_limit = 0;            // L
  const Array1<std::int64_t>* section_levels = nullptr;
  const Array1<std::string>* class_names = nullptr;  // indexed by class code
  // out
  std::int64_t& next_column;
};

// Frame "NOT_AUTOAR".
void not_autoar(Error_handler& errh, Variance_structure_tables& t, const Not_autoar_args& a);

// The listing line of a two-dimensional section (structures c1 and c2).
void prarar(std::int32_t unit, const Variance_structure_tables& t, std::int64_t c1, std::int64_t c2,
            std::int64_t section, std::int64_t variance_position, const Array1<std::string>& class_names);

}  // namespace tarvex
