// Elimination ordering of the sparse mixed-model equations: a greedy
// minimum-degree search on the pattern of the equation store, with leaves
// first, near-dense equations kept for the end (the front block), groups of
// indistinguishable equations and of structured-term levels, an optional
// nested-term rule and adaptive thresholds. The result is the order table
// (row 1 the position of an equation, row 2 the equation at a position);
// position p is eliminated before p-1. On failure the terminate flag is set
// and the table must not be used. Frame "G5VEORB".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/ainv_mtxs_type.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// The inputs and the order of a caller's last ordering that finished
// without restart bound or failure, kept by the caller between calls (the
// fit keeps one for its whole run): a call with the same inputs (the
// store's element rows and links, which of its values are exactly zero,
// the term and structure tables, the options) gives the same order, so it
// is copied instead of searched for again (and the memo released).
struct G5veorb_memo {
  std::vector<std::int64_t> key;  // the inputs, flattened (empty: nothing kept)
  Array2<std::int64_t> order;     // 2 x n
  std::int64_t restarts = 0;
  std::int64_t hits = 0;          // calls answered from the memo
};

struct G5veorb_args {
  // in
  std::int64_t NEQD = 1;
  std::int64_t n = 0;                                   // NEQ
  const Array1<std::int64_t>* term_sizes = nullptr;     // equations per model term
  std::int64_t nterm = 0;
  const Array1<std::int64_t>* term_codes = nullptr;     // q*10000 + first structure
  const Array2<std::int64_t>* struc = nullptr;          // structure table (rows 1, 3, 6 read)
  const Array1<std::int64_t>* front = nullptr;          // equations kept for the front block
  std::int64_t ISORT = 0;
  std::array<std::int64_t, 3> nested{0, 0, 0};          // equations before, m1, m2
  const Ainv_mtxs* known = nullptr;                     // known-matrix records
  std::int64_t max_restarts = 0;                        // 0: the default bound
  // Long rows keep their columns as a bit per equation while n is at most
  // this (-1: 16384), else in hash sets until the dense block and the
  // candidates left number at most this; the order is the same either way.
  std::int64_t bit_rows_up_to = -1;
  // Long rows' hash sets come from a pool of large pages kept for the call
  // when n is at least this (-1: 65536), else from the heap; the order is
  // the same either way.
  std::int64_t pooled_sets_from = -1;
  // in/out
  G5veorb_memo* memo = nullptr;                         // none: always search
  // out
  std::int64_t* status = nullptr;     // 0 done, 1 restart bound reached (order usable)
  std::int64_t* restarts = nullptr;   // passes restarted
};

// order: 2 x n, filled here.
void g5veorb(Error_handler& errh, const Sparse_mtx_llist& store, Array2<std::int64_t>& order,
             const G5veorb_args& args);

}  // namespace tarvex
