// growll: grows a working-variate pool to a requested capacity. Nodes
// 1..n_used are carried over, every other node is zero, and the capacity
// becomes the request. A request that cannot be met (too large for the byte
// count, or refused by the allocator) is code -999 with the request; the pool
// keeps its old contents (a first allocation that fails leaves it
// unallocated).
#include <algorithm>

#include "equations/wv_triplet_pool.hpp"

namespace tarvex {

namespace {
constexpr std::int32_t growll_id_grow = 1;
constexpr std::int32_t growll_id_first = 2;
}  // namespace

void growll(Error_handler& errh, Array1<Wv_triplet>& pool, std::int64_t n_used,
            std::int64_t& capacity, std::int64_t request) {
  Frame frame(errh, "GROWLL");
  const bool first = !pool.allocated();
  if (!first && capacity >= request) return;
  const std::int32_t id = first ? growll_id_first : growll_id_grow;
  if (request > growll_max_capacity) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = request, .id = id});
    return;
  }
  // A negative request describes an empty array, as a request of 0 does.
  const std::int64_t c = std::max<std::int64_t>(request, 0);
  Array1<Wv_triplet> grown;
  if (!grown.try_allocate(1, c)) {
    eht_add(errh, {.ecode = ehc_alloc_fail, .iv = request, .id = id});
    return;
  }
  if (!first) {
    // n_used may exceed the old array after an insertion that found the pool
    // full; only nodes that exist are carried over.
    const std::int64_t keep = std::min({n_used, pool.ubound(), c});
    for (std::int64_t i = 1; i <= keep; ++i) grown(i) = pool(i);
  }
  pool = std::move(grown);
  capacity = c;
}

void growll(Error_handler& errh, Wv_pool& pool, std::int64_t request) {
  growll(errh, pool.node, pool.lx, pool.mx, request);
}

}  // namespace tarvex
