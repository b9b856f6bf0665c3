// The regression screen of the fixed terms after a fit ("TABLE_AISCREEN"):
// for a sequence of subsets of the terms of the dense equations that grows
// and shrinks one term at a time, the subset's regression and residual sums
// of squares, its residual mean square and the R-squared measures, with a
// marker line where the adjusted R-squared reaches a new best. The residual
// sum of squares of a subset is that of its own least-squares fit on the
// (absorbed) dense equations: the bordered equations of the subset are held
// inverted and updated by sweeping a term's block in or out.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "output_tables/output_table_type.hpp"

namespace tarvex {

// Most terms the screen takes, and most lines it writes.
inline constexpr std::int64_t screen_max_terms = 20;
inline constexpr std::int64_t screen_max_lines = 901;

struct Aiscrn_args {
  // in
  const Array1<double>* equations = nullptr;  // packed order u: (1, 1) sigma^2, (i, 1) right-hand sides, then C
  std::int64_t u = 0;
  std::int64_t d = 0;                          // residual degrees of freedom
  // Per term of the dense equations, in their order (1..number of terms):
  const Array1<std::int64_t>* terms = nullptr;  // the term's number (the INCLUDED column's heading)
  const Array1<std::int64_t>* df = nullptr;     // numerator degrees of freedom
  const Array1<std::int64_t>* sizes = nullptr;  // equations
  const Array1<std::int64_t>* flags = nullptr;  // 0 for a main effect, otherwise an interaction
  std::int64_t min_size = 1;
  std::int64_t max_size = 0;
  // When the fit centred covariates: the equations of the covariates as
  // given (same layout as `equations`) and per term its role, 1 for a
  // centred covariate, 2 for the term that makes up the constant column,
  // otherwise 0. A subset that holds the constant spans the same columns
  // either way and is screened on the centred equations (well conditioned);
  // one without it that holds a centred covariate is fitted on these.
  const Array1<double>* as_given = nullptr;
  const Array1<std::int64_t>* roles = nullptr;
};

inline constexpr std::int64_t screen_role_centred = 1;
inline constexpr std::int64_t screen_role_constant = 2;

// Frame "AISCRN". Fills `table` (set up here as "TABLE_AISCREEN").
void aiscrn(Error_handler& errh, Output_table& table, const Aiscrn_args& a);

}  // namespace tarvex
