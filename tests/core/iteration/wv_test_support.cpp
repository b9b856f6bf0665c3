// Bodies of the helpers declared in wv_test_support.hpp.
#include "wv_test_support.hpp"

namespace tarvex::test {

// Reads a list out of a pool and builds a started pool for the tests; both report broken
// expectations through gtest without stopping the caller.
std::map<std::int64_t, double> wv_list(const Wv_pool& pool, std::int64_t head) {
  std::map<std::int64_t, double> out;
  if (pool.node(head).key == 0) return out;
  std::int64_t last = 0;
  std::int64_t steps = 0;
  for (std::int64_t c = head; c != 0; c = pool.node(c).next) {
    EXPECT_LE(c, pool.lx) << "node beyond lx in list " << head;
    EXPECT_GT(pool.node(c).key, last) << "keys not increasing in list " << head;
    last = pool.node(c).key;
    out[pool.node(c).key] = pool.node(c).value;
    // Bounds the walk by the array size, since a list visiting more nodes than exist must have
    // come back to one.
    if (++steps > pool.node.size()) {
      ADD_FAILURE() << "cycle in list " << head;
      break;
    }
  }
  return out;
}

Wv_pool wv_pool_with(std::int64_t n_lists, std::int64_t capacity) {
  Wv_pool pool;
  Error_handler errh;
  growll(errh, pool, capacity);
  EXPECT_FALSE(errh.terminate);
  wv_pool_start_lists(pool, n_lists);
  return pool;
}

}  // namespace tarvex::test
