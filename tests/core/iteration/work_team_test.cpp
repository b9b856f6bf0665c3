// The team of a pass from its work: one thread below three chunks, a
// member per whole chunk above, never more than the threads given.
#include "iteration/work_team.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tarvex {
namespace {

TEST(WorkTeam, AMemberPerWholeChunkFromThreeChunksOn) {
  struct Case {
    const char* name;
    double work;
    double chunk;
    std::int64_t threads;
    std::int64_t team;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"no work", 0.0, 10.0, 8, 1},
      {"just under three chunks", 29.999, 10.0, 8, 1},
      {"three chunks", 30.0, 10.0, 8, 3},
      {"a part chunk adds no member", 79.9, 10.0, 8, 7},
      {"more chunks than threads", 1.0e9, 10.0, 8, 8},
      {"one thread however much work", 1.0e9, 10.0, 1, 1},
      {"no threads", 1.0e9, 10.0, 0, 1},
      {"two threads", 35.0, 10.0, 2, 2},
      {"a large chunk", 3.0 * double(std::int64_t{1} << 24), double(std::int64_t{1} << 24), 8, 3},
      {"negative work", -1.0e9, 10.0, 8, 1},
      {"work not a number", nan, 10.0, 8, 1},
      {"infinite work", inf, 10.0, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(work_team(c.work, c.chunk, c.threads), c.team);
  }
}

}  // namespace
}  // namespace tarvex
