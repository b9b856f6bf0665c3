// The absorption's walk team: every item of every handed-out loop is done
// exactly once, loops of any size (none, one, many) follow each other
// without one reading another's description, the serving threads stop, and
// an allocation failure in an item reaches the walker after the loop with
// the other items done, and a stop right after a loop ends every server.
// Counts checked against the loops' own sums.
#include "equations/absorption_team.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace tarvex::absorb {
namespace {

using i64 = std::int64_t;

TEST(AbsorptionTeam, EveryItemOfEveryLoopOnceOnAnyTeam) {
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    // Loop k has k mod 37 items (0 and 1 among them); item t of loop k
    // adds k * 1000 + t + 1 to its own slot.
    constexpr i64 loops = 2000;
    std::vector<std::vector<i64>> seen(loops);
    for (i64 k = 0; k < loops; ++k) seen[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(k % 37), 0);
    std::atomic<i64> by_others{0};
    Absorption_team team;
#pragma omp parallel num_threads(threads)
    {
      if (omp_get_thread_num() == 0) {
        for (i64 k = 0; k < loops; ++k) {
          std::vector<i64>& s = seen[static_cast<std::size_t>(k)];
          team.run(static_cast<i64>(s.size()), [&](i64 t) {
            s[static_cast<std::size_t>(t)] += k * 1000 + t + 1;
            if (omp_get_thread_num() != 0) by_others.fetch_add(1);
          });
        }
        team.stop();
      } else {
        team.serve();
      }
    }
    i64 wrong = 0;
    for (i64 k = 0; k < loops; ++k)
      for (std::size_t t = 0; t < seen[static_cast<std::size_t>(k)].size(); ++t)
        wrong += seen[static_cast<std::size_t>(k)][t] != k * 1000 + static_cast<i64>(t) + 1;
    EXPECT_EQ(wrong, 0);
    if (threads == 1) {
      EXPECT_EQ(by_others.load(), 0);
    }
  }
}

// A team whose walker stops right after a short loop: a serving thread that
// woke for the loop may meet the stop between seeing the loop and taking
// it. It must still leave; before the serving loop read the generation
// ahead of the stop, this hung within a few thousand teams.
TEST(AbsorptionTeam, ServingThreadsLeaveAStopThatFollowsALoopAtOnce) {
  i64 items = 0;
  for (int r = 0; r < 20000; ++r) {
    Absorption_team team;
#pragma omp parallel num_threads(4)
    {
      if (omp_get_thread_num() == 0) {
        team.run(1, [&](i64) { ++items; });
        team.stop();
      } else {
        team.serve();
      }
    }
  }
  EXPECT_EQ(items, 20000);
}

TEST(AbsorptionTeam, AllocationFailureInAnItemReachesTheWalker) {
  constexpr i64 n = 500;
  std::vector<int> done(n, 0);
  bool thrown = false;
  int after = 0;
  Absorption_team team;
#pragma omp parallel num_threads(4)
  {
    if (omp_get_thread_num() == 0) {
      try {
        team.run(n, [&](i64 t) {
          done[static_cast<std::size_t>(t)] = 1;
          if (t == 7) throw std::bad_alloc();
        });
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      // The team still serves the next loop.
      team.run(3, [&](i64) {
#pragma omp atomic
        ++after;
      });
      team.stop();
    } else {
      team.serve();
    }
  }
  EXPECT_TRUE(thrown);
  i64 count = 0;
  for (int d : done) count += d;
  EXPECT_EQ(count, n);
  EXPECT_EQ(after, 3);
}

}  // namespace
}  // namespace tarvex::absorb
