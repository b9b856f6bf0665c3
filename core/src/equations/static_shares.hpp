// Static shares of an index range on a thread team, for passes whose
// elements are written by exactly one share each: what is written does not
// depend on the team.
#pragma once

#include <cstdint>

#include <omp.h>

namespace tarvex {

// Calls part(lo, hi) for a static share of 0 .. n-1 on each of `team`
// threads: the shares are disjoint, so what is written does not depend on
// the team.
template <class Part>
void shared_out(std::int64_t n, std::int64_t team, const Part& part) {
#pragma omp parallel num_threads(static_cast<int>(team)) if (team > 1)
  {
    const std::int64_t t = omp_get_thread_num(), nt = omp_get_num_threads();
    part(n * t / nt, n * (t + 1) / nt);
  }
}

}  // namespace tarvex
