// A scoped OpenMP thread count for tests that compare 1 and N threads: the
// count in force before is restored when the scope ends, so one test cannot
// change the thread count of the next.
#pragma once

#include <omp.h>

namespace tarvex::test {

class ThreadCount {
 public:
  explicit ThreadCount(int t) : saved_(omp_get_max_threads()) { omp_set_num_threads(t); }
  ~ThreadCount() { omp_set_num_threads(saved_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int saved_;
};

}  // namespace tarvex::test
