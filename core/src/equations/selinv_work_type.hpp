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

#include "large_pages.hpp"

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
  // its workspace and the square roots of its pivots. A block of a large
  // page or more lies on large pages where the kernel gives them: its
  // columns are read and written across, a page apart each, by the gather,
  // the mirrors and the products.
  std::unique_ptr<double[], Free_memory> f;  // std::malloc or large_page_memory
  std::size_t f_size = 0;
  std::vector<double> w, y, u, t, zs;
  std::vector<double> h, q, dg, root_d;
};

struct Selinv_work {
  Selinv_run_work serial;
  std::vector<Selinv_run_work> own;    // per thread
  std::vector<Selinv_run_work> spare;  // the split runs', taken and given back under a lock
};

// A supernode run: its first column, its columns and its rows R.
struct Selinv_run {
  std::int64_t k0 = 0, ns = 0, m = 0;
  double work = 0.0;  // products of its inverse, about sum over its columns of (m + t)^2
};

// The runs and who waits for whom. Run r may start once every run owning one
// of its rows R is finished, and the runs waiting for r are
// waiters[first(r) .. first(r+1)-1]. As a run's columns are consecutive and
// R descends, the rows of one owner are consecutive in R.
struct Selinv_run_graph {
  std::vector<Selinv_run> runs;
  std::vector<std::int64_t> first, waiters;
};

// The contiguous tail of each column c: from slot slot[c] (row row[c]) to
// its last off-diagonal slot the rows fall by one a slot, so the slot of a
// row in the tail follows from the row alone, with no read of the factor.
// Gathers read long columns of the dense tail at rows far apart, and a read
// of the row index before each value would make every one of them wait for
// the one before.
// A column's entry holds with them the column's diagonal slot, so that the
// gather of a column finds all it needs of it in one cache line.
struct Selinv_tail {
  std::int64_t slot = 0, row = 0, last = 0;  // the tail's first slot, its row, its last row
  std::int64_t lo = 0;                       // the column's diagonal slot
};

struct Selinv_tails {
  // 0..neq; a column with no off-diagonal slot has no tail (row 0).
  std::vector<Selinv_tail> at;
};

// The runs as a tree. Run r's parent is the last of its owners (the highest
// first column): once it is finished every other owner is, as they are its
// ancestors too. Where the whole graph has that shape, a subtree of little
// work is inverted by one task in pre-order (owners first) and sibling
// subtrees are batched; the runs above them ("top" runs) are tasks of their
// own, the big ones split over threads.
struct Selinv_run_tree {
  std::vector<std::int64_t> order;     // the runs in pre-order
  std::vector<std::int64_t> pos, end;  // run r's subtree: order[pos[r] .. end[r]-1]
  std::vector<double> sub;             // work of run r's subtree
  std::vector<char> top_run;           // run r is a top run
  // Units of the schedule: a top run alone, or a batch of the subtrees whose
  // roots are roots[first[u] .. first[u+1]-1]; work[u] what it costs.
  std::vector<std::int64_t> first, roots;
  std::vector<char> top_unit;
  std::vector<double> work;
  // The units started once top run r is finished: starts[sfirst[r] ..
  // sfirst[r+1]-1]; those of index n (runs with no parent) at the start.
  std::vector<std::int64_t> sfirst, starts;
};

// Where the gather of each run's Z on R x R finds the elements of R's rows
// above the tail of each sparse column R_i: a search of the column a row
// at a time costs more than the element it finds, and the places stay
// while the pattern does. Run r's slots are slot[first[r] ..]; those of its
// row R_i (one for each later row of R above the tail of column R_i, in R's
// order) start row_at[rows_first[r] + i] after them. A slot is the offset
// from the column's diagonal slot, 0 for a row the column does not store.
// Found by the first call inverting with the plan (filled then), read by
// the later ones; empty when the places would take more room than the
// factor's values or did not fit their type.
struct Selinv_gather {
  std::vector<std::int64_t> first, rows_first;  // 0..runs
  std::vector<std::uint32_t> row_at;
  std::vector<std::uint32_t> slot;
  bool filled = false;
};

// The runs, tails and tree of a factor: they follow from its pattern, its
// singular columns (reciprocal pivot 0, diagonal stored) and the thread
// count alone, which stay from one iteration of a fit to the next. Made for
// neqd, neq, threads and the columns flagged in `singular` (1..neq); the
// pattern they were made for is the caller's to vouch for, and `valid` is
// set only while it can.
struct Selinv_plan {
  std::int64_t neqd = 0, neq = -1, threads = 0;
  std::vector<unsigned char> singular;
  Selinv_run_graph graph;
  Selinv_tails tails;
  Selinv_run_tree tree;
  Selinv_gather gather;
  bool has_tree = false;
  bool valid = false;
};

}  // namespace tarvex
