// The ordering's row pool: blocks handed out at once never overlap, whatever
// their sizes (class boundaries included); a freed block serves the next
// request of its class and of no other; blocks above the largest class come
// from the heap; containers on the pool keep their contents through growth,
// swaps with containers on the heap and clears; after close the frees of
// pooled blocks are ignored and the pool's end returns everything (the
// sanitizer run sees no leak).
#include "equations/g5veorb_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace tarvex::eorb {
namespace {

using Row_cols = std::vector<std::int64_t, Pool_allocator<std::int64_t>>;

struct Block {
  std::uintptr_t from = 0;
  std::size_t bytes = 0;
};

TEST(RowPool, BlocksOfAnySizeDoNotOverlapAndHoldTheirBytes) {
  Row_pool pool;
  // Sizes around the class boundaries (16, 32, ..., 1 MiB) and past the
  // largest class, a few of each, interleaved with frees.
  std::vector<std::size_t> sizes;
  for (std::size_t b = 16; b <= (std::size_t{1} << 21); b *= 2)
    for (std::size_t d : {b - 1, b, b + 1}) sizes.push_back(d);
  sizes.push_back(1);
  std::mt19937_64 gen(7);
  std::vector<std::size_t> draws;
  for (int rep = 0; rep < 3; ++rep) draws.insert(draws.end(), sizes.begin(), sizes.end());
  std::shuffle(draws.begin(), draws.end(), gen);
  std::vector<std::pair<Block, unsigned char>> live;
  unsigned char tag = 1;
  for (std::size_t k = 0; k < draws.size(); ++k) {
    const std::size_t bytes = draws[k];
    auto* p = static_cast<unsigned char*>(pool.take(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::int64_t), 0U) << bytes;
    std::fill(p, p + bytes, tag);
    live.push_back({{reinterpret_cast<std::uintptr_t>(p), bytes}, tag});
    tag = static_cast<unsigned char>(tag % 250 + 1);
    if (k % 3 == 2) {  // free one of the live blocks, checking its bytes first
      const std::size_t victim = gen() % live.size();
      const auto [blk, t] = live[victim];
      const auto* q = reinterpret_cast<const unsigned char*>(blk.from);
      EXPECT_TRUE(std::all_of(q, q + blk.bytes, [t = t](unsigned char c) { return c == t; })) << blk.bytes;
      pool.give(reinterpret_cast<void*>(blk.from), blk.bytes);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
    }
  }
  std::vector<Block> spans;
  for (const auto& [blk, t] : live) {
    const auto* q = reinterpret_cast<const unsigned char*>(blk.from);
    EXPECT_TRUE(std::all_of(q, q + blk.bytes, [t = t](unsigned char c) { return c == t; })) << blk.bytes;
    spans.push_back(blk);
  }
  std::sort(spans.begin(), spans.end(), [](const Block& a, const Block& b) { return a.from < b.from; });
  for (std::size_t k = 1; k < spans.size(); ++k)
    EXPECT_LE(spans[k - 1].from + spans[k - 1].bytes, spans[k].from) << k;
  for (const auto& [blk, t] : live) pool.give(reinterpret_cast<void*>(blk.from), blk.bytes);
}

TEST(RowPool, AFreedBlockServesItsOwnClassOnly) {
  Row_pool pool;
  void* a = pool.take(100);  // class of 128 bytes
  void* b = pool.take(100);
  pool.give(a, 100);
  void* other = pool.take(200);  // class of 256 bytes: not a's block
  EXPECT_NE(other, a);
  void* again = pool.take(128);  // the same class as a: a's block comes back
  EXPECT_EQ(again, a);
  void* fresh = pool.take(65);  // still the 128-byte class, none free: a new block
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, b);
  pool.give(b, 100);
  pool.give(other, 200);
  pool.give(again, 128);
  pool.give(fresh, 65);
}

TEST(RowPool, ContainersKeepTheirContentsThroughGrowthSwapsAndClose) {
  Row_pool pool;
  const Pool_allocator<std::int64_t> in_pool(&pool);
  std::vector<Row_cols> rows(50, Row_cols(in_pool));
  std::vector<std::vector<std::int64_t>> want(50);
  std::mt19937_64 gen(11);
  for (int step = 0; step < 20000; ++step) {
    const std::size_t r = gen() % rows.size();
    const auto x = static_cast<std::int64_t>(gen() % 1000000);
    switch (gen() % 8) {
      case 0:  // a row freed and given a short start again
        Row_cols(1, x, rows[r].get_allocator()).swap(rows[r]);
        want[r].assign(1, x);
        break;
      case 1: {  // two rows trade storage
        const std::size_t s = gen() % rows.size();
        rows[r].swap(rows[s]);
        std::swap(want[r], want[s]);
        break;
      }
      default:
        rows[r].push_back(x);
        want[r].push_back(x);
    }
  }
  for (std::size_t r = 0; r < rows.size(); ++r)
    EXPECT_TRUE(std::equal(rows[r].begin(), rows[r].end(), want[r].begin(), want[r].end())) << r;
  // A row on the heap's allocator traded with a pooled one: each block goes
  // back to where it came from when the containers end.
  Row_cols on_heap;
  for (std::int64_t k = 0; k < 5000; ++k) on_heap.push_back(k);
  rows[3].swap(on_heap);
  EXPECT_TRUE(std::equal(on_heap.begin(), on_heap.end(), want[3].begin(), want[3].end()));
  ASSERT_EQ(rows[3].size(), 5000U);
  EXPECT_EQ(rows[3][4999], 4999);
  rows[3].push_back(5000);
  EXPECT_EQ(rows[3].get_allocator().pool, nullptr);
  EXPECT_EQ(on_heap.get_allocator().pool, &pool);
  pool.close();  // the rows end after the pool is closed, as in an ordering call
}

}  // namespace
}  // namespace tarvex::eorb
