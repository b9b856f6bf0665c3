// Work storage of the selected inverse's supernode runs, kept for the fit
// so that its dense blocks are not allocated and faulted in again at every
// iteration: one run's rows and columns and its dense blocks, for the runs
// formed on the caller's thread, one set per thread for the small runs of a
// threaded call and those of the split runs. Each grows to the largest run
// met and its contents mean nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvex {

// A factor column's stored span: its diagonal slot and its last
// off-diagonal slot (the response row left out).
struct Selinv_column {
  std::int64_t lo = 0;
  std::int64_t hi = -1;
};

// Aligned so that the storage kept per thread shares no cache line.
struct alignas(64) Selinv_run_work {
  std::vector<std::int64_t> rows;  // the run's rows R, descending
  std::vector<Selinv_column> cols;
  // F ((s + m)^2, column-major, both triangles; left uninitialised, as every
  // element read is written first); per chunk W and Y (p x b), U, T and the
  // chunk's own block Z_SS (b x b); for a run inverted by blocked products
  // its workspace and the square roots of its pivots.
  std::unique_ptr<double[]> f;
  std::size_t f_size = 0;
  std::vector<double> w, y, u, t, zs;
  std::vector<double> h, q, dg, root_d;
};

struct Selinv_work {
  Selinv_run_work serial;
  std::vector<Selinv_run_work> own;    // per thread
  std::vector<Selinv_run_work> spare;  // the split runs', taken and given back under a lock
};

}  // namespace tarvex
