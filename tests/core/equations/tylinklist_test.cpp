// Growth of the prediction link list: doubling, keep counts, exact sizes and
// a size whose byte count cannot be had.
#include "equations/tylinklist.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "shared_utilities/file_test_support.hpp"

namespace tarvex {
namespace {

using tylinklist::grow_linklist;
using tylinklist::Linklist;

// Every field is derived from the index, so a copied element can be told from a zeroed or
// misplaced one: element 3 holds key 3, next 4 and value 1.5. Halves are exact in binary, which
// lets the tests compare values with EXPECT_EQ.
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
    // The first kept elements must survive the call; those after them, up to new_size, must read
    // as zero.
    std::int64_t new_size, kept;
  };
  // Growth that is not exact expects the larger of the request and twice the old size: 1025 from
  // 1024 gives 2048, while 45 from 10 gives 45 because doubling reaches just 20.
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
    // Taken before the call, so that a list left alone can be told from a new one of equal size.
    const Linklist* before = l.data();
    grow_linklist(errh, l, cs.request, cs.keep, cs.exact);
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(l.size(), cs.new_size);
    EXPECT_EQ(l.lbound(), 1);
    // An exact call at the same size is left out here: keeping 12 of 30 must still zero elements
    // 13 to 30.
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
  // A request for 0 elements leaves the list unallocated, but an exact request for 0 allocates a
  // list of length zero. The second call relies on the first having left l untouched.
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
  // This is 2^60 - 1 elements. An element holds two 64-bit integers and a double, at least 24
  // bytes, so the byte count passes what 64 bits can hold.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 8;
  grow_linklist(errh, l, huge);
  ASSERT_TRUE(errh.terminate);
  EXPECT_EQ(errh.terminate_code, ehc_alloc_fail);
  // A failed growth must leave the old list in place, with its size and contents.
  ASSERT_EQ(l.size(), 4);
  EXPECT_EQ(l(3).key, 3);
}

// Three rows: row 1 holds (1, 0.5), (2, 1.25), (3, -2), (7, 10); row 2 is
// empty; row 3 holds (2, 0.125). Elements 7 to 12 are unused.
Array1<Linklist> three_rows() {
  Array1<Linklist> l(1, 12);
  // Rows start at elements 1 to 3 and a next of 0 ends a row, so row 1 runs 1, 4, 5, 6. Its first
  // link, 4, also gives the row count when none is passed: 4 - 1 = 3.
  l(1) = Linklist{.key = 1, .next = 4, .value = 0.5};
  l(3) = Linklist{.key = 2, .next = 0, .value = 0.125};
  l(4) = Linklist{.key = 2, .next = 5, .value = 1.25};
  l(5) = Linklist{.key = 3, .next = 6, .value = -2.0};
  l(6) = Linklist{.key = 7, .next = 0, .value = 10.0};
  return l;
}

std::string dumped(const Array1<Linklist>& l, const tylinklist::Dump_linklist_args& args) {
  // The capture has to exist before the dump writes, and is read before it goes out of scope.
  test::Capture_unit6 capture;
  tylinklist::dump_linklist(l, args);
  return capture.text();
}

TEST(DumpLinklist, RowsRawFormAndLimitsOnTheDebugChannel) {
  struct Case {
    const char* name;
    tylinklist::Dump_linklist_args args;
    std::string want;
  };
  const std::vector<Case> cases{
      {"rows of three pairs, the row count derived from the first link",
       {.per_line = 3, .title = "rows"},
       "rows ...\n"
       "number of rows = 3\n"
       "row 1\n"
       " (   1,    0.5000) (   2,    1.2500) (   3,   -2.0000)\n"
       " (   7,   10.0000)\n"
       "\n"
       "row 3\n"
       " (   2,    0.1250)\n"
       "... rows\n"},
      {"one entry a line, stopped after two lines",
       {.nrows = 3, .max_lines = 2, .per_line = 1},
       "number of rows = 3\n"
       "    1    1     0.5000\n"
       "    1    2     1.2500\n"
       "\n"},
      {"raw, up to the last element a row reaches",
       {.nrows = 3, .raw = true},
       "number of rows = 3\n"
       "        1        4        1     0.5000\n"
       "        2        0        0     0.0000\n"
       "        3        0        2     0.1250\n"
       "        4        5        2     1.2500\n"
       "        5        6        3    -2.0000\n"
       "        6        0        7    10.0000\n"},
      {"raw, a given stretch", {.nrows = 3, .raw = true, .first = 5, .last = 5},
       "number of rows = 3\n"
       "        5        6        3    -2.0000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumped(three_rows(), c.args), c.want);
  }
  // A list whose rows are all empty gives its row count alone; a link out
  // of the list ends its row.
  Array1<Linklist> empty(1, 4);
  EXPECT_EQ(dumped(empty, {.nrows = 2}), "number of rows = 2\n");
  Array1<Linklist> broken = three_rows();
  // Element 5 now points past the 12 elements. Its own pair (3, -2) is still printed, but element
  // 6 with key 7 is no longer reached.
  broken(5).next = 99;
  EXPECT_EQ(dumped(broken, {.nrows = 1, .per_line = 5}),
            "number of rows = 1\nrow 1\n (   1,    0.5000) (   2,    1.2500) (   3,   -2.0000)\n");
}

}  // namespace
}  // namespace tarvex
