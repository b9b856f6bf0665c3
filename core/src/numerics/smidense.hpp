// Generalised inverse of a dense symmetric matrix held as a packed lower
// triangle, in place. The rows are eliminated last to first without
// interchanges; a pivot below its row's criterion |a_jj| t + 1e-10 makes the
// row singular (cleared, left out of the inverse), a negative pivot that
// passes is kept and counted. Returns the log-determinant over the accepted
// pivots and the structurally null, singular and negative rows. With the
// inverse switch > 0 the matrix holds the factor on return. Work storage
// that cannot be had adds code -999 and leaves the matrix partly transformed.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Tolerance options and the inverse switch.
inline constexpr std::int64_t smidense_invert = 0;       // inverse switch <= 0
inline constexpr std::int64_t smidense_factor_only = 1;  // inverse switch > 0

// Row counts from which the factor update and the inverse product use threads.
inline constexpr std::int64_t smidense_parallel_rows = 100;
// A factorisation whose work split passes this count hands runs of rows to
// the dense supernode; inverse rows from this one on go to the blocked back
// pass.
inline constexpr std::int64_t smidense_supernode_rows = 400;
inline constexpr std::int64_t smidense_backpass_rows = 500;
// At most this many partial vectors in the threaded inverse product.
inline constexpr std::int64_t smidense_max_streams = 8;

struct Smidense_args {
  // in/out
  Array1<double>& a;  // packed matrix of order n, replaced by the inverse (or the factor)
  // in
  std::int64_t n;
  // out
  double& logdet;  // sum of log|pivot| over the non-singular pivots
  // work and out (1..n each)
  Array1<double>& c;        // reciprocal pivots (0: singular); the inverse's diagonal after the inverse
  Array1<std::int64_t>& q;  // marked rows in ascending order: k singular or null, -k negative pivot; then 0
  // out
  std::int64_t& n_null;      // structurally null rows
  std::int64_t& n_singular;  // singular rows
  std::int64_t& n_negative;  // negative pivots
  // in
  std::int64_t inverse_switch;    // <= 0 invert, > 0 factorise only
  std::int64_t tolerance_option;  // <= 0: 1e-10; 1..4: 1e-4; >= 5: 10^-o
};

// The tolerance t of a tolerance option.
double smidense_tolerance(std::int64_t option);

// Frame "SMIDENSE".
void smidense(Error_handler& errh, const Smidense_args& args);

}  // namespace tarvex
