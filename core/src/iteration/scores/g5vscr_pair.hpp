// The pair path of the residual scores, and the two small services of the
// residual scores: a section whose residual is an identity of d1 levels
// (without a parameter of its own) crossed with a structure of d2 < d1
// levels is d1 blocks of d2 consecutive records. Its trace parts need only
// the d2 x d2 matrix B(a, b) = sum over the blocks of v_a v_b x_a' C^-1 x_b
// (v the record weights' square roots, 1 without): the scale gets
// ½ (tr(B V2^-1)/gamma_s - n_s)/gamma_s and each parameter of V2
// ½ tr(dV2 Q)/gamma_s - ½ d1 tau, Q = V2^-1 B V2^-1 — the same values the
// record-by-record path forms from the rows of R^-1 and of its derivatives.
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "iteration/scores/cinv_blocks.hpp"
#include "iteration/scores/g5vscr.hpp"
#include "lbound_array.hpp"
#include "numerics/design_mtx_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// True when parameter p is scored (its constraint code is neither fixed nor
// above the last scored code).
bool g5vscr_scored(const G5vscr_args& a, std::int64_t p);

// Work sizes of a section of n records starting after record o, counted in
// blocks of k records (every record its own block when k <= 1): the largest
// usable design column (term code not negative) and the largest count of
// usable design elements of a block.
struct Section_work_sizes {
  std::int64_t largest_equation = 0;
  std::int64_t largest_block = 0;
};
Section_work_sizes g5vscr_wrk_sizes_for_sect(std::int64_t n, const Design_mtx& design,
                                             const Array2<std::int64_t>& eqorder, std::int64_t o, std::int64_t k);

// Adds v to Ts at the position of column c of a sparse C-inverse row,
// walking the row's positions from cursor q downwards in storage (columns
// fall as the position rises) while the stored column is above c; q stays
// at the position reached, so the next smaller column of the same row
// continues from there. A column that is not stored leaves Ts unchanged.
void g5vscc(Array1<double>& Ts, const Sparse_mtx_llist& rows, std::int64_t last, std::int64_t& q, std::int64_t c,
            double v);

// True when section structure V (of m per section) takes the pair path.
bool g5vscr_pair_applies(const Array2<std::int64_t>& struc, std::int64_t m, std::int64_t V);

// The pair path of section s (records o+1 .. o+n_s, scale parameter gidx,
// first structure V). Frame "G5VSCR_PAIR". Failures set the terminate flag.
void g5vscr_pair(Error_handler& errh, const Cinv_view& cinv, const Structure_rows_source& src, const G5vscr_args& a,
                 std::int64_t o, std::int64_t ns, std::int64_t gidx, std::int64_t V);

}  // namespace tarvex
