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
std::map<std::int64_t, double> wv_list(const Wv_pool& pool, std::int64_t head);

// A pool of `capacity` nodes with lists 1..n_lists started.
Wv_pool wv_pool_with(std::int64_t n_lists, std::int64_t capacity);

}  // namespace tarvex::test
