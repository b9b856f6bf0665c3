// The packed fixed-effect matrix of the Wald tests and its kernels. The
// bordered matrix (order n, packed lower) holds the residual scale at
// (1, 1), the fixed-effect estimates in column 1 and the fixed-effect block
// of the inverse coefficient matrix in rows and columns 2..n. g5vkac keeps a
// packed copy of the fixed-effect rows of the equations each iteration;
// g5vkds writes the border; g5vkzr clears inactive equations in a set of
// packed matrices; g5vkdr sweeps equations out, which turns the estimates
// and their variance into those of the model without them. Zero pivots are
// skipped silently; g5vkdr reports an allocation failure (code -999).
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// out(1..n(n+1)/2) := the dense block (order n_d) followed by the rows
// n_d+1..n of the equation store, each row zeroed and then scattered from
// its linked list (heads at 1..n-n_d).
void g5vkac(const Array1<double>& xsmd, const Sparse_mtx_llist& store, Array1<double>& out, std::int64_t n_d,
            std::int64_t n);

// (1, 1) := s and (i, 1) := v(i) for i = 2..n.
void g5vkds(Array1<double>& packed, std::int64_t n, double s, const Array1<double>& v);

// In every packed matrix of the set (columns 0..p, each of order n): (1, 1)
// := 0; a row r >= 2 with d(r) = 0 is cleared; in an active row r the
// elements (r, c), 2 <= c < r, of inactive c are cleared.
void g5vkzr(const Array1<double>& d, Array2<double>& set, std::int64_t p, std::int64_t n);

// Sweeps equations first..last out of the bordered packed matrix of order n.
// Frame "G5VKDR".
void g5vkdr(Error_handler& errh, Array1<double>& C, std::int64_t n, std::int64_t first, std::int64_t last);

}  // namespace tarvex
