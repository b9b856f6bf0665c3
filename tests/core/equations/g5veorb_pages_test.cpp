// The ordering's storage on large pages: per-equation arrays and containers
// above and below one large page (zero when allocated, every entry kept,
// aligned to the large page when large), a size no memory can hold refused
// with a flag, and the pool of hash-set blocks handing a freed block to the
// next request of its size and heap blocks to larger ones. Run under the
// sanitizers, the test also shows that nothing leaks or overruns.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "equations/g5veorb_pages.hpp"
#include "equations/g5veorb_pool.hpp"

namespace tarvex::eorb {
namespace {

using i64 = std::int64_t;

TEST(G5veorbPages, PerEquationValuesAndContainersOnBothSidesOfALargePage) {
  const i64 per_page = static_cast<i64>(large_page_bytes / sizeof(i64));
  for (const i64 n : {i64{1}, i64{1000}, per_page - 1, per_page, 3 * per_page + 17}) {
    SCOPED_TRACE(n);
    Array1<i64> v(1, 1, -5);  // whatever it held goes
    ASSERT_TRUE(allocate_per_equation(v, n));
    EXPECT_EQ(v.lbound(), 1);
    EXPECT_EQ(v.ubound(), n);
    i64 nonzero = 0;
    for (i64 e = 1; e <= n; ++e) nonzero += v(e) != 0;
    EXPECT_EQ(nonzero, 0);
    for (i64 e = 1; e <= n; ++e) v(e) = 3 * e + 1;
    i64 wrong = 0;
    for (i64 e = 1; e <= n; ++e) wrong += v(e) != 3 * e + 1;
    EXPECT_EQ(wrong, 0);

    std::vector<i64, Page_allocator<i64>> c(static_cast<std::size_t>(n + 1), 7);
    c.push_back(9);  // grows through the allocator again
    EXPECT_EQ(c.front(), 7);
    EXPECT_EQ(c.back(), 9);
    if (Page_allocator<i64>::large(c.capacity())) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.data()) % large_page_bytes, 0U);
    }
  }
  Array1<i64> too_many;
  EXPECT_FALSE(allocate_per_equation(too_many, i64{1} << 61));
  EXPECT_FALSE(too_many.allocated());
}

TEST(G5veorbPages, PoolReusesAFreedBlockOfItsSize) {
  Row_pool pool;
  void* a = pool.take(256);
  void* b = pool.take(200);  // the same size class: a block of its own
  EXPECT_NE(a, b);
  pool.give(a, 256);
  EXPECT_EQ(pool.take(129), a);  // the freed block, for the next of its size
  void* big = pool.take(std::size_t{3} << 20);  // above the largest class: the heap's
  pool.give(big, std::size_t{3} << 20);
  pool.give(b, 200);
  pool.close();
  pool.give(a, 256);  // closed: nothing is handed back one by one
}

}  // namespace
}  // namespace tarvex::eorb
