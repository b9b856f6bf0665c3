// g5vwvs: keyed insertion with accumulation into one sorted working-variate
// list. The head index never changes: a key smaller than the head's moves the
// old head into a new node and rewrites the head in place. New nodes are taken
// at lx + 1; capacity is the caller's (it grows the pool before a burst), and
// an insertion into a full pool is dropped with lx raised past mx so that the
// caller's lx <= mx check reports the shortage instead of memory being
// overwritten.
#include <cassert>

#include "equations/wv_triplet_pool.hpp"

namespace tarvex {

namespace {
// A new node at lx + 1, or 0 when the array has no room (lx still counts it).
std::int64_t take_node(Wv_pool& pool) {
  ++pool.lx;
  return pool.lx <= pool.node.ubound() ? pool.lx : 0;
}
}  // namespace

void g5vwvs(Wv_pool& pool, std::int64_t& hint, std::int64_t head, std::int64_t k, double v) {
  assert(k > 0);
  const bool hinted = hint > 0;
  std::int64_t c = head;
  if (hinted && pool.node(hint).key <= k) c = hint;
  c = wv_list_place<true>(pool, c, k, v, [&pool] { return take_node(pool); });
  if (c == 0) return;
  if (hinted) hint = c;
}

}  // namespace tarvex
