// The settings of the fit that the model parse fills besides the factor and
// term tables and the driver's job members: response transformation, scale
// and totals of the two families, dispersion, Sigma parameterisation, the
// weights, the reporting options of fitted values and residuals, offset and
// quadrature; the residual-section list with the structure kind of the
// residual model (the Wald F-test blocks kept in a list of their own); and
// the equation layout that the term checks settle (equation count, dense
// end, first random term, shrink factor, per-term codes and sizes, the high
// equations). Integers are 8 bytes, reals 8 bytes; arrays index from 1.
// One record each; every process call rebuilds them (msr_reset).
#pragma once

#include <array>
#include <cstdint>

#include "lbound_array.hpp"

namespace tarvex {

// The iteration limit ("maxiterations") before the option is given.
inline constexpr std::int64_t maxiterations_not_given = -999;

inline constexpr double response_power_missing = -1e-37;

// Residual kinds ("yht_residuals") and fitted-value scales.
inline constexpr std::int64_t residuals_deviance = 1;
inline constexpr std::int64_t residuals_pearson = 2;
inline constexpr std::int64_t residuals_response = 3;
inline constexpr std::int64_t residuals_working = 4;
inline constexpr std::int64_t fitted_scale_response = 3;
inline constexpr std::int64_t fitted_scale_linear_predictor = 4;

struct Model_parse_settings {
  double response_power = response_power_missing;  // -1 inv(), 0.5 sqr(), 0 log(), else missing
  double response_constant = 0.0;                  // FACONST of the transformed response
  std::array<double, 2> phi{1.0, 1.0};             // scale parameter of each family
  std::array<std::int64_t, 2> total_factor{0, 0};  // binomial totals of each family
  double dispersion = -1.0;
  std::int64_t dispersion_flag = 1;                // 1: estimated / not given
  bool dispersion_given = false;                   // a positive "dispersion" came with the first family
  std::int64_t response_columns = 0;               // sum of FLEVEL over the responses
  std::int64_t sigma_setting = 0;                  // Sigma parameterisation
  std::int64_t glm_flag = 0;
  std::int64_t weights_factor = 0;
  std::int64_t second_total_column = 0;            // data field of family 2's total
  std::int64_t residual_kind = 0;                  // "yht_residuals"
  std::int64_t fitted_value_scale = 0;             // "fitted_values_scale"
  std::int64_t offset_factor = 0;                  // "offset"
  std::int64_t quadrature_factor = 0;              // "quadgf"
  std::int64_t nqp = 0;                            // quadrature points per dimension
  std::int64_t zcol = 0;                           // quadrature dimensions
  std::int64_t quadrature_points = 0;              // nqp ** zcol
  std::int64_t overdispersion_code = 0;            // "aod": 2 when true
  std::int64_t parse_setting_50 = 0;               // set to 50 when the parse starts
};

// The residual-section list: cell 1 holds the last used cell, then blocks
// of a count n and n factor numbers (negative for a linked-group term).
struct Residual_sections {
  Array1<std::int64_t> rcov;
  std::int64_t term_count = 0;     // terms of the residual section
  std::int64_t residual_given = 0; // 1 when the model has "residual"
  std::int64_t kind = 0;           // 1 one-way, 2 two-way, 0 no residual part
  Array1<std::int64_t> wald_blocks;  // the user's Wald F-test blocks, in the same block form
};

struct Equation_layout {
  std::int64_t equation_count = 1;
  std::int64_t dense_end = 1;
  std::int64_t dense_end_before_gdense = 1;
  std::int64_t first_random_term = 0;
  std::int64_t random_term_counter = 1;
  double shrink_factor = 0.0;
  Array1<std::int64_t> work;
  Array1<std::int64_t> term_constraint_codes;  // per term position: FACFLG of its factor
  Array1<std::int64_t> term_sizes;             // per term position: FLEVEL (0 for and())
  Array1<std::int64_t> high;                   // equations absorbed last (genetic groups)
};

void msr_reset(Model_parse_settings& s);
void msr_reset(Residual_sections& r);
void msr_reset(Equation_layout& e);

}  // namespace tarvex
