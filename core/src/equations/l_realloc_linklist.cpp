// l_realloc_linklist: the doubling copy of a node array. The new array holds
// 1..2n nodes, the first n copied (as far as the old array reaches), the rest
// zero. A failed allocation is code -999 with 2n and leaves the old array.
#include <algorithm>

#include "equations/wv_triplet_pool.hpp"

namespace tarvex {

void l_realloc_linklist(Error_handler& errh, Array1<Wv_triplet>& pool, std::int64_t n) {
  Frame frame(errh, "L_REALLOC_LINKLIST");
  const std::int64_t twice = n > growll_max_capacity / 2 ? growll_max_capacity + 1 : 2 * std::max<std::int64_t>(n, 0);
  Array1<Wv_triplet> grown;
  if (twice > growll_max_capacity || !grown.try_allocate(1, twice)) {
    eht_add_alloc_fail(errh, twice);
    return;
  }
  const std::int64_t keep = pool.allocated() ? std::min(n, pool.ubound()) : 0;
  for (std::int64_t i = 1; i <= keep; ++i) grown(i) = pool(i);
  pool = std::move(grown);
}

}  // namespace tarvex
