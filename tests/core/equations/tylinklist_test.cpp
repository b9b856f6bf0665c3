// Growth of the prediction link list: doubling, keep counts, exact sizes and
// a size whose byte count cannot be had.
#include "equations/tylinklist.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvex {
namespace {

using tylinklist::grow_linklist;
using tylinklist::Linklist;

Array1<Linklist> numbered(std::int64_t n) {
  Array1<Linklist> l(1, n);
  for (std::int64_t i = 1; i <= n; ++i) l(i) = Linklist{.key = i, .next = i + 1, .value = 0.5 * i};
  return l;
}

TEST(GrowLinklist, DoublesKeepsAndZeroes) {
  struct Case {
    const char* name;
    std::int64_t old_size, request;
    std::optional<std::int64_t> keep;
    bool exact;
    std::int64_t new_size, kept;
  };
  const std::vector<Case> cases{
      {"not larger than the capacity", 1024, 1000, std::nullopt, false, 1024, 1024},
      {"one more doubles", 1024, 1025, std::nullopt, false, 2048, 1024},
      {"far more takes the request", 10, 45, std::nullopt, false, 45, 10},
      {"keep below the capacity", 1024, 1025, 600, false, 2048, 600},
      {"keep above the capacity counts as the capacity", 8, 9, 50, false, 16, 8},
      {"exact shrinks", 100, 40, std::nullopt, true, 40, 40},
      {"exact at the same size copies", 30, 30, 12, true, 30, 12},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Error_handler errh;
    Array1<Linklist> l = numbered(cs.old_size);
    const Linklist* before = l.data();
    grow_linklist(errh, l, cs.request, cs.keep, cs.exact);
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(l.size(), cs.new_size);
    EXPECT_EQ(l.lbound(), 1);
    if (cs.new_size == cs.old_size && !cs.exact) {
      EXPECT_EQ(l.data(), before);
    }
    for (std::int64_t i = 1; i <= cs.new_size; ++i) {
      if (i <= cs.kept) {
        EXPECT_EQ(l(i).key, i);
        EXPECT_EQ(l(i).next, i + 1);
        EXPECT_EQ(l(i).value, 0.5 * i);
      } else {
        EXPECT_EQ(l(i).key, 0) << i;
        EXPECT_EQ(l(i).next, 0) << i;
        EXPECT_EQ(l(i).value, 0.0) << i;
      }
    }
  }
}

TEST(GrowLinklist, UnallocatedLists) {
  Error_handler errh;
  Array1<Linklist> l;
  grow_linklist(errh, l, 0);
  EXPECT_FALSE(l.allocated());
  grow_linklist(errh, l, 0, std::nullopt, true);
  EXPECT_TRUE(l.allocated());
  EXPECT_EQ(l.size(), 0);
  Array1<Linklist> m;
  grow_linklist(errh, m, 5);
  EXPECT_EQ(m.size(), 5);
  EXPECT_FALSE(errh.terminate);
}

TEST(GrowLinklist, AnImpossibleSizeIsAnAllocationFailure) {
  Error_handler errh;
  Array1<Linklist> l = numbered(4);
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 8;
  grow_linklist(errh, l, huge);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.terminate_code, ehc_alloc_fail);
  ASSERT_EQ(l.size(), 4);
  EXPECT_EQ(l(3).key, 3);
}

}  // namespace
}  // namespace tarvex
