// Symmetric eigen-decomposition of a small dense matrix (Householder
// tridiagonalisation, bisection by Sturm counts, one inverse-iteration solve
// per vector) and the repair of a packed variance matrix that is not
// positive definite enough by shrinking the eigenvalues of its correlation
// matrix towards their mean. Used by the unstructured and the extended
// factor-analytic models. Work arrays are allocated per call; nothing here
// stops a fit: failures come back as a status or result flag.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Status of g5vvev.
inline constexpr std::int64_t g5vvev_ok = 0;
inline constexpr std::int64_t g5vvev_zero_column = 1;  // a column already zero below its sub-diagonal

struct G5vvev_args {
  std::int64_t n;
  std::int64_t ld;          // leading dimension of a and of vectors
  std::int64_t k;           // vectors wanted: |k|; k < 0 ascending order, k = 0 eigenvalues only
  Array1<double>& a;        // in: full n x n (column-major, leading dimension ld); out: unit vectors in columns 1..|k|
  Array1<double>& values;   // out: n eigenvalues, descending (ascending when k < 0)
  Array1<double>& scaled;   // out: ld x |k|, the vectors times sqrt|lambda|
  std::int64_t& status;
};
void g5vvev(Error_handler& errh, const G5vvev_args& args);

// Result flags of g5vvpd.
inline constexpr std::int64_t g5vvpd_nothing_done = -1;
inline constexpr std::int64_t g5vvpd_positive_definite = 0;
inline constexpr std::int64_t g5vvpd_repaired = 1;

// Repairs the packed matrix a of order n (in place) by shrinking the
// eigenvalues of its correlation matrix so that the smallest becomes
// mean * (1 - min(|v|, 0.999)); variances are kept. With mode >= 2 the mode
// is returned instead of repairing. Returns the result flag.
std::int64_t g5vvpd(Error_handler& errh, Array1<double>& a, std::int64_t n, std::int64_t mode, double v);

// With flag < 1, g5vvpd with mode = flag; a non-negative result is added to
// the repair count.
void g5vvus(Error_handler& errh, Array1<double>& a, std::int64_t n, std::int64_t flag, std::int64_t pair, double v,
            std::int64_t& repairs);

}  // namespace tarvex
