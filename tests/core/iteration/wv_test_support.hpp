// Test helpers for working-variate pools: read a list back as a key -> value
// map while checking the list invariants (reachable nodes within lx, keys
// strictly increasing), and build a pool with given lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "equations/wv_triplet_pool.hpp"

namespace tarvex::test {

// The list at `head` as key -> value; an empty head gives an empty map.
inline std::map<std::int64_t, double> wv_list(const Wv_pool& pool, std::int64_t head) {
  std::map<std::int64_t, double> out;
  if (pool.node(head).key == 0) return out;
  std::int64_t last = 0;
  std::int64_t steps = 0;
  for (std::int64_t c = head; c != 0; c = pool.node(c).next) {
    EXPECT_LE(c, pool.lx) << "node beyond lx in list " << head;
    EXPECT_GT(pool.node(c).key, last) << "keys not increasing in list " << head;
    last = pool.node(c).key;
    out[pool.node(c).key] = pool.node(c).value;
    if (++steps > pool.node.size()) {
      ADD_FAILURE() << "cycle in list " << head;
      break;
    }
  }
  return out;
}

// A pool of `capacity` nodes with lists 1..n_lists started.
inline Wv_pool wv_pool_with(std::int64_t n_lists, std::int64_t capacity) {
  Wv_pool pool;
  Error_handler errh;
  growll(errh, pool, capacity);
  EXPECT_FALSE(errh.terminate);
  wv_pool_start_lists(pool, n_lists);
  return pool;
}

}  // namespace tarvex::test
