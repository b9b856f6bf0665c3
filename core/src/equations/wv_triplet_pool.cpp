// Starting the lists of a working-variate pool for a new pass: the heads of
// lists 1..n are zeroed, the used count is n and the free chain is empty. The
// caller has grown the pool to at least n nodes.
#include <cassert>

#include "equations/wv_triplet_pool.hpp"

namespace tarvex {

void wv_pool_start_lists(Wv_pool& pool, std::int64_t n_lists) {
  assert(n_lists >= 0 && n_lists <= pool.node.size());
  for (std::int64_t h = 1; h <= n_lists; ++h) pool.node(h) = Wv_triplet{};
  pool.lx = n_lists;
  pool.free_head = 0;
  pool.nwvfr = 0;
}

}  // namespace tarvex
