// The row kernels of the prediction absorption. A row belongs to an equation
// and its entries are keyed by prediction column. g5vprv merges a scaled
// sparse row into a linked row, inserting missing keys (elements from the
// free chain, else from the end of the list, growing it); g5vprv21 adds a
// scaled sparse row into a row of the compressed form where every key
// already exists, touching only that row's values, so calls for different
// rows may run on different threads; g5vprb moves, before the elimination,
// the rows of extended factor-analytic specific levels whose specific
// variance is exactly 0 into the rows of the structure's factors.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "equations/tylinklist.hpp"

namespace tarvex {

// A sparse input row: c(1..n) with strictly ascending keys e(1..n).
struct Prediction_row_input {
  const Array1<double>& c;
  const Array1<std::int64_t>& e;
  std::int64_t n = 0;
};

// Adds s*c into the linked row that starts at element `row`; a zero
// coefficient is skipped. `used` and `free_head` are the list's used count
// and the head of its chain of free elements (the chain's last element, the
// one whose next is 0, is never handed out). Frame "G5VPRV"; a failed growth
// leaves the terminate flag set and the row partly updated.
void g5vprv(Error_handler& errh, Array1<tylinklist::Linklist>& list, std::int64_t& used, std::int64_t& free_head,
            std::int64_t row, double s, const Prediction_row_input& in);

// Codes of g5vprv21.
inline constexpr std::int64_t prediction_row_found = 0;
inline constexpr std::int64_t prediction_row_ended = 1;     // the row ended before a key
inline constexpr std::int64_t prediction_row_key_missing = 2;  // a larger key came first

// Adds s*c into row r of the compressed form (the row's entries stand in
// consecutive elements from starts(r), keys ascending, key 0 ending it).
// Returns one of the codes above; updates made before a failing key stay.
// Reads the keys and writes only that row's values; allocates nothing.
std::int64_t g5vprv21(Array1<tylinklist::Linklist>& list, const Array1<std::int64_t>& starts, std::int64_t r,
                      double s, const Prediction_row_input& in);

struct G5vprb_args {
  std::int64_t B = 0;       // equations before the term's first equation
  std::int64_t m = 0;       // levels under layout 2
  std::int64_t L = 0;       // stride: levels under layout 1, the structure's order under layout 2
  std::int64_t layout = 1;  // 1: variable-major; otherwise level-major
  std::int64_t nt = 0;      // factors
  const Array1<double>* weights = nullptr;  // column-major nk x (nt + 1) from `first`: column 0 the
  std::int64_t first = 1;                   // specific variances, columns 1..nt the loadings
  std::int64_t nk = 0;      // specific levels (variables)
};

// For each variable k whose specific variance is exactly 0 and each level,
// merges w(k, j) times the variable's row into the row of factor j (new
// elements from the end of the list, zero weights still inserting keys) and
// leaves the variable's row with its keys and zero values. Frame "G5VPRB"; a
// failed growth leaves the terminate flag set; a block reaching past the
// list's rows is an internal error.
void g5vprb(Error_handler& errh, Array1<tylinklist::Linklist>& list, std::int64_t& used, const G5vprb_args& a);

}  // namespace tarvex
