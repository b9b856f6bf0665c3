// Absorption of the prediction rows. Each prediction j is a coefficient
// vector x_j over the equations; its value x_j'b, its variance x_j'C^-x_j and
// its covariances with the earlier predictions of its group are formed by
// carrying the coefficient rows through the factor of the absorption
// (g5vxxail) position by position, from the last to the second, with the
// same pivots and column structure as the elimination, instead of solving
// with C. A prediction that keeps a coefficient above 1e-5 at a singular
// equation is not estimable: its group start is negated. The rows are used
// up. Frame "G5VPRA"; failures leave the terminate flag set and the outputs
// partial.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"
#include "equations/tylinklist.hpp"

namespace tarvex {

// The first column's offset after a row named a prediction outside 1..npvals.
inline constexpr std::int64_t prediction_bad_key = -123456789;

struct G5vpra_args {
  // in
  std::int64_t npvals = 0;      // predictions
  std::int64_t cov_length = 0;  // values of the covariance vector
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 0;
  std::int64_t threads = 1;     // aiopt_threads
  const Array1<double>* xsmd = nullptr;          // the absorbed dense block
  const Sparse_mtx_llist* factor = nullptr;      // the absorption's factor
  const Array2<std::int64_t>* eqorder = nullptr;  // (2, p) the equation at position p
  const Array1<std::int64_t>* coltop = nullptr;
  const Array1<double>* dpiv = nullptr;          // reciprocal pivots by position, 0 singular
  // the extended factor-analytic rows (used when the last equation is absent)
  std::int64_t NFACT = 0;
  const Array1<std::int64_t>* term_sizes = nullptr;  // equations per term
  const Array1<std::int64_t>* term_codes = nullptr;  // TYFACT
  const Array2<std::int64_t>* struc = nullptr;       // structure table (rows 1, 3, 4, 6)
  const Array1<double>* GAMMAS = nullptr;
  // The fit folded the specific equations of an extended factor-analytic
  // term with a zero specific variance into its factors: their rows follow.
  bool folded_specific = false;
  // with several predictions, a singular equation absent from the data is
  // tested for estimability only when eq_terms(e) equals this term (> 0)
  std::int64_t term = 0;
  const Array1<std::int64_t>* eq_terms = nullptr;
  // in/out
  Array1<tylinklist::Linklist>* rows = nullptr;  // heads 1..NEQ by equation
  std::int64_t* used = nullptr;                  // the list's used count
  Array2<std::int64_t>* pairs = nullptr;         // 2 x npvals: (1, j) offset out; (2, j) group start
  // out
  Array1<double>* values = nullptr;  // 1..npvals
  Array1<double>* cov = nullptr;     // 1..cov_length
};

void g5vpra(Error_handler& errh, const G5vpra_args& args);

}  // namespace tarvex
