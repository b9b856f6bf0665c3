// Generalised inverses of packed symmetric matrices (element (i, j), j <= i,
// at position i(i-1)/2 + j) that eliminate from the last row backwards
// (U D U') and then form the inverse forwards by bordering.
//
// g5vsmige: 1x1, 2x2 and 4x4 pivot blocks (blocks from row 10 up); the row
//   update after a 1x1 pivot at row 100 or beyond runs on the current OpenMP
//   team with a static split, each row written by one thread, so the result
//   does not depend on the number of threads.
// g5vsmige1: serial, lists the singular and negative pivots (for tests of
//   positive definiteness).
// Rows whose pivot falls below tol(i) = max(1e-10 |a(i,i)|, 1e-12) (entry
// diagonal) are singular: counted, never divided by. Nothing here stops a
// fit; an allocation failure adds code -999 and leaves the matrix unchanged.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex {

// Pivot kinds of g5vsmige, one per row.
inline constexpr std::int64_t g5vsmige_kind_zeroed = 0;
inline constexpr std::int64_t g5vsmige_kind_pivot = 1;  // also the second row of a 2x2 block
inline constexpr std::int64_t g5vsmige_kind_negative = -1;
inline constexpr std::int64_t g5vsmige_kind_block2 = 2;       // first row of a 2x2 block
inline constexpr std::int64_t g5vsmige_kind_block4 = 3;       // first three rows of a 4x4 block
inline constexpr std::int64_t g5vsmige_kind_block4_last = 4;  // last row of a 4x4 block

// Row index from which the row update after a 1x1 pivot runs on threads.
inline constexpr std::int64_t g5vsmige_parallel_row = 100;

struct G5vsmige_args {
  // in/out
  Array1<double>& a;  // packed matrix of order n, replaced by its generalised inverse
  // out
  double& logdet;      // sum of log|det| over the accepted pivot blocks
  std::int64_t& nzero;  // number of zeroed (singular) rows
  // in
  std::int64_t n;
  // out
  // Number of negative eigenvalues of the pivots (the inertia of the matrix
  // on its regular rows): the negative 1x1 pivots and two for each 4x4 block
  // whose Schur complement of its lower 2x2 is negative definite (a 2x2
  // block is taken only when positive definite).
  std::int64_t& nneg;
  // Optional out (sized to n when it holds fewer entries): the pivot kinds;
  // when nzero + nneg >= 1, overwritten from its first entry by the flagged
  // rows in increasing order, +i for a zeroed row, -i for a negative pivot
  // and for the first two rows of a 4x4 block with two negative eigenvalues.
  Array1<std::int64_t>* kinds = nullptr;
};

// Frame "G5VSMIGE".
void g5vsmige(Error_handler& errh, const G5vsmige_args& args);

struct G5vsmige1_args {
  // in/out
  Array1<double>& a;  // packed matrix of order n, replaced by its (generalised) inverse
  // out
  double& logdet;
  Array1<std::int64_t>& list;  // sized to n when smaller; +i singular row, -i negative pivot,
                               // in the order found (from row n downwards)
  std::int64_t& nzero;
  // in
  std::int64_t n;
  // out
  std::int64_t& nneg;
};

// Frame "G5VSMIGE1".
void g5vsmige1(Error_handler& errh, const G5vsmige1_args& args);

}  // namespace tarvex
