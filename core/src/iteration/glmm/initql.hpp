// Starting linear predictor of a GLM response from its mean, with the link
// checked against the distribution (a link the distribution does not take
// becomes its default) and the distribution, link and settings reported as
// a note with continuation lines. A mean of binomial counts (above 0.99) is
// turned into a proportion of the total and the counts flag set. Unknown
// distributions and hierarchical GLMs are internal errors (type 999); a
// non-positive total for binomial counts is an error.
#pragma once

#include <cstdint>
#include <string>

#include "error_handler_type.hpp"
#include "iteration/glmm/workin.hpp"

namespace tarvex {

// Single-precision constants of the starting values, widened to double.
inline constexpr double initql_small_mean = 0.009999999776482582;
inline constexpr double initql_small_mean_start = 0.10000000149011612;
inline constexpr double initql_binomial_counts_mean = 0.99;
inline constexpr double initql_binomial_offset = 0.20000000298023224;
inline constexpr double initql_binomial_slope = 0.6000000238418579;
inline constexpr double initql_probit_divisor = 3.299999952316284;
inline constexpr double initql_multinomial_high_mean = 0.9900000095367432;
inline constexpr double initql_multinomial_high_start = 0.5;
inline constexpr double initql_dispersion_floor = 0.1;
inline constexpr double initql_dispersion_floor_start = 0.10000000149011612;

struct Initql_args {
  // in
  std::int64_t distbn;
  // in/out
  std::int64_t& link;
  // in
  std::int64_t weight_variable = 0;  // 0: none
  double mean = 0.0;
  double total = 1.0;                // binomial total
  // out
  double& start;                     // starting linear predictor
  // in
  std::int64_t ncat = 0;             // number of categories
  // in/out
  double& dispersion;
  double& shape;
  // in
  std::int64_t quadrature_points = 0;
  // out
  bool& counts;
  // in
  const Hglm_info* hglm = nullptr;
};

// The description of a distribution and link ("" for a pair initql never
// keeps) and the variance line that follows it ("" where there is none).
std::string glm_description(std::int64_t distbn, std::int64_t link);
std::string glm_variance_line(std::int64_t distbn);

void initql(Error_handler& errh, const Initql_args& a);

// The starting linear predictor of a cumulative multinomial response from
// its mean m under a link of that family (logit for any other code).
double initql_cumulative_start(std::int64_t link, double m);

}  // namespace tarvex
