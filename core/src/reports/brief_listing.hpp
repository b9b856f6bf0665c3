// The brief listing of a fit: the short per-term summary written to the
// listing after the Wald table. Terms that lie wholly within the leading
// (dense) equations get a table of solutions, standard errors, t-values and
// t-values of the difference from the previous level (when those equations
// are few); every other term gets one line with its count of effects fitted
// and how many are zero or singular. A selection index asked for on a
// two-factor interaction combines the term's solutions into index values
// with their standard errors, written to "<root>.sli".
//
// Equations are numbered as in the mixed-model equations, the response
// being equation 1: effect k of the listing is equation k + 1. Nothing is
// written when the listing unit is not given; the count of suspicious
// standard errors (and its warning) goes with the listing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "text_output.hpp"

namespace tarvex {

// How one level of a term is shown: by its text label, else by its integer
// level code; a level with neither is shown by its position in the term.
struct Brief_level {
  std::optional<std::string> label;
  std::optional<std::int64_t> code;
};

struct Brief_term {
  std::int64_t size = 0;           // equations of the term
  std::int64_t fitted = 0;         // effects fitted (0: the term is passed over)
  std::int64_t number = 0;         // the term's number in the listing (its factor)
  std::string label;               // the term's name
  std::int64_t factor_code = 0;    // > 0 a term of one data factor; 0 an interaction of two
  std::int64_t function_code = 0;  // model-function code of the term's factor
  std::int64_t argument = 0;       // the factor's argument row (the level shift of an `at` term)
  std::int64_t t1 = 0, t2 = 0;     // level counts of an interaction's first and second factor
  // The display of level k of the term's factor (terms of one data factor).
  std::function<Brief_level(std::int64_t level)> level;
  // The name and the 32-character level labels of the interaction's first
  // (1) and second (2) factor, for the selection index.
  std::function<std::string(int which)> factor_name;
  std::function<std::string(int which, std::int64_t level)> factor_level;
};

// Element (i, j) of C-inverse on the scale of the equations (response = 1),
// 0 for an element not stored or of a singular equation.
using Cinv_element = std::function<double(std::int64_t i, std::int64_t j)>;

struct Brief_listing_args {
  std::span<const Brief_term> terms;
  const Array1<double>* solutions = nullptr;  // by effect (1 .. equations - 1)
  const Array1<double>* singular = nullptr;   // by effect: exactly 0.0 for a singular equation
  const Array1<double>* cinv = nullptr;       // C-inverse of the leading D effects, packed lower
  std::int64_t D = 0;                         // leading (dense) effects
  std::int64_t override_level = 0;            // -1 forces the solution table
  double scale = 1.0;                         // sigma^2 multiplying C-inverse elements
  // The selection index: (count c, term number, c coefficients), empty when none.
  std::span<const double> selection_index;
  std::string file_root;                      // the job's file root
  std::string position = "ASIS";              // "ASIS" for files written afresh
  Cinv_element element;                       // C-inverse of all equations
  const Text_output* out = nullptr;           // the listing's writer (nullptr: nothing is written)
  std::int32_t listing_unit = unit_listing;
};

// Frame "L_AIDRPT_BRIEF_DUMP".
void l_aidrpt_brief_dump(Error_handler& errh, const Brief_listing_args& a);

// sigma^2 c' C c over the equations e(i) = a + i b, i = 0 .. m-1, of one
// index, a = f + m (v - 1) for stride b = 1 and a = f + (v - 1) otherwise.
double getcii(std::span<const double> c, std::int64_t m, std::int64_t v, std::int64_t b,
              const Cinv_element& element, std::int64_t f, double scale);

struct Selind_args {
  std::span<const double> solutions;     // the term's solutions from its first equation
  std::int64_t L = 0;                    // levels of the term's smaller factor
  std::span<const double> coefficients;  // L per index, index after index
  std::int64_t N = 0;                    // number of indexes
  std::int64_t T1 = 0, T2 = 0;           // level counts of the term's first and second factor
  Cinv_element element;
  std::int64_t first_equation = 0;       // the term's first equation (response = 1)
  const Brief_term* term = nullptr;      // level labels of the larger factor
  double scale = 1.0;
  std::int32_t unit = -1;                // the .sli file
};

// Frame "SELIND". One "(a32, 40f10.4)" record per level of the larger factor.
void selind(Error_handler& errh, const Selind_args& a);

}  // namespace tarvex
