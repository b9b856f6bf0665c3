// The average-information matrix and the selected inverse of one iteration.
// On entry the factor, xsmd and dpiv are the absorption's (g5vxxail), the
// AI matrix holds Q'R^-1Q and list e of the absorption pool the working-
// variate row of equation e (assembly order). The rows are eliminated
// through the factor so that the AI matrix ends as Q'R^-1Q - B'C^-1B (no
// further scale), optionally extended by the dense block (g5vwvk). Then the
// factor, xsmd and dpiv are overwritten by C-inverse on the factor's pattern
// (dpiv its diagonal, in assembly order; xsmd the inverted dense block) and
// the sparse rows of C-inverse are copied into `cinv` in assembly order
// (g5vwvi). Failures leave the terminate flag set. Frame "G5VWVA".
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "error_handler_type.hpp"
#include "equations/g5vwvi.hpp"
#include "equations/kept_storage.hpp"
#include "equations/selinv_work_type.hpp"
#include "equations/wv_triplet_pool.hpp"
#include "lbound_array.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// What g5vwva keeps for the fit between its calls: the copy-out of the
// sparse rows (g5vwvi), whose layout stays while the factor's does, the
// selected inverse's runs, tails and tree, which stay while the factor's
// pattern and singular columns do, and its dense work blocks. A copy starts
// empty, as the copy-out names the storage of the rows it was made with and
// the blocks mean nothing between calls: its first call makes all anew.
struct G5vwva_kept {
  G5vwvi_map copy;
  Selinv_plan plan;
  Selinv_work inverse;
  // Work of the AI pass's move of the list heads into elimination order:
  // the old heads and the positions met. Their contents mean nothing
  // between calls.
  std::vector<Wv_triplet> old_heads;
  std::vector<char> heads_met;

  G5vwva_kept() = default;
  G5vwva_kept(const G5vwva_kept&) {}
  G5vwva_kept& operator=(const G5vwva_kept&) {
    *this = G5vwva_kept{};
    return *this;
  }
  G5vwva_kept(G5vwva_kept&&) = default;
  G5vwva_kept& operator=(G5vwva_kept&&) = default;
};

// Blocks of nested equations the AI absorption eliminated together.
struct Wv_block_count {
  std::int64_t blocks = 0;
  std::int64_t equations = 0;
};

struct G5vwva_args {
  // in
  std::int64_t extension_length = 0;             // length of the dense-extension output
  std::int64_t dense_extension = 0;              // > 0: form the dense extension
  std::int64_t nvp = 0;                          // working variates
  std::int64_t NEQD = 1;
  std::int64_t NEQ = 0;
  const Array2<std::int64_t>* eqorder = nullptr;  // 2 x NEQ ordering pairs
  const Array1<std::int64_t>* coltop = nullptr;   // factor column tops (the column starts), 1..NEQ
  std::int64_t NFACT = 0;
  const Array1<std::int64_t>* term_sizes = nullptr;  // equations per term, 1..NFACT
  const Array2<std::int64_t>* struc = nullptr;       // structure table (rows 1, 3, 4, 6 read)
  const Array1<std::int64_t>* term_codes = nullptr;  // TYFACT, 1..NFACT
  const Array1<double>* GAMMAS = nullptr;
  std::int64_t wv_unit = 0;                      // unit of a working-variate file (named in a message)
  std::int64_t capacity = 0;                     // room asked for in `cinv`
  std::int64_t threads = 1;
  std::int64_t inverse_only = 0;                 // > 0: no AI steps, the selected inverse only
  std::int64_t plain_inverse = 0;                // 1: columns stay off the run path
  std::int64_t single_equations = 0;             // > 0: no blocks, every equation eliminated on its own
  // in/out
  Array1<double>* xsmd = nullptr;
  Sparse_mtx_llist* factor = nullptr;
  Wv_pool* pool = nullptr;                       // the absorption pool (AI steps only)
  Wv_dense_rows* dense_rows = nullptr;           // the pool's dense rows kept for the fit; none: made per call
  Array1<double>* ai = nullptr;                  // packed lower, nvp(nvp+1)/2 (AI steps only)
  Array1<double>* dpiv = nullptr;                // reciprocal pivots in; C-inverse diagonal out
  G5vwva_kept* kept = nullptr;                   // kept for the fit with `cinv`; none: made per call
  double kept_limit = large_storage_bytes;       // bytes of blocks kept at most (kept_storage.hpp)
  // Bytes of `cinv` above which the caller lends its storage to the
  // absorption between calls (kept_storage.hpp); none: it does not.
  double shared_limit = std::numeric_limits<double>::infinity();
  // out
  Array1<double>* extension = nullptr;           // dense extension (when asked for)
  Sparse_mtx_llist* cinv = nullptr;              // sparse rows of C-inverse, assembly order
  Wv_block_count* blocks = nullptr;              // none: not counted
  Array1<std::int64_t>* cinv_last = nullptr;     // 0..NEQ: last position of each row of cinv
};

void g5vwva(Error_handler& errh, const G5vwva_args& args);

}  // namespace tarvex
