// Conditional Wald tests of the fixed terms (F-con): each term is tested in
// the presence of the terms fitted before it and of those fitted after it,
// except later terms that contain it (by their factors) or whose rank
// changes when it is eliminated (aliasing). Terms are grouped in
// marginality levels from their factor-instance codes; the routine returns
// the levels as model codes, the marginality pattern of every test and the
// F statistics. Works on a private copy of the bordered fixed-effect
// matrix. Frame "G5VFCON"; allocation failures add code -999.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Letters of the marginality pattern, indexed by code from 0.
inline constexpr char marginality_letters[] = ".I-*Cc";
inline constexpr std::int64_t pattern_ignored = 0;
inline constexpr std::int64_t pattern_before = 1;
inline constexpr std::int64_t pattern_no_df = 2;
inline constexpr std::int64_t pattern_tested = 3;
inline constexpr std::int64_t pattern_after = 4;
inline constexpr std::int64_t pattern_after_numerical = 5;
// A model code above this marks a test that ignored a later term because
// of aliasing (32 + level, shown lower case).
inline constexpr std::int64_t model_code_aliased = 32;

struct G5vfcon_args {
  // in: the list of terms, position 1 the last fitted
  std::int64_t n = 0;
  const Array1<std::int64_t>* numdf = nullptr;     // by position
  const Array1<std::int64_t>* factor = nullptr;    // factor number by position
  const Array1<std::int64_t>* neq = nullptr;       // equations by position
  const Array2<std::int64_t>* inter = nullptr;     // composition rows by factor
  const Array1<std::int64_t>* leaf = nullptr;      // leaf class by factor
  const Array1<double>* bordered = nullptr;        // packed, order s
  std::int64_t s = 0;
  std::int64_t KENWRD = 0;
  // in: the user's tests, in the job's block form (cell 1 the last used
  // cell; per test a count and its factor numbers, the tested terms
  // negated), and the factor names for the notices
  const Array1<std::int64_t>* fown = nullptr;
  const Array1<std::string>* factor_names = nullptr;
  // in/out: the NumDF table T (n x n, T(c, p) for c <= p); out: the pattern
  Array2<std::int64_t>* table = nullptr;
  // out
  Array1<std::int64_t>* codes = nullptr;        // factor-instance code by position
  Array1<std::int64_t>* model_codes = nullptr;  // by position
  Array1<double>* fcon = nullptr;               // by position; -1e-37 when not tested
};

void g5vfcon(Error_handler& errh, const G5vfcon_args& args);

// The leaf class of factor f: positive for a data variable, negative for a
// term without factor identity (the mean), 0 for a composite or function.
std::int64_t factor_leaf_class(const Array2<std::int64_t>& inter, std::int64_t f, std::int64_t data_variables);

}  // namespace tarvex
