// Assembly of a sparse symmetric matrix as linked-list rows, the way the
// mixed-model equations are built: 10^6 rows, each started by its diagonal,
// then 9 * 10^6 off-diagonal lower-triangle entries added in shuffled order
// with g5vlli (each walk starts at the row's first entry), so 10^7 entries in
// all; then the conversion of the lists to (row, column) pairs.
//
// The entry list is generated once, outside the timings, with a fixed seed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "numerics/sparse_mtx_llist_type.hpp"

namespace {

using tarvex::Error_handler;
using tarvex::Sparse_mtx_llist;
using i64 = std::int64_t;

constexpr i64 n_rows = 1'000'000;
constexpr i64 per_row = 9;  // off-diagonal entries per row (fewer in the first rows)

struct Entry {
  i64 row;
  i64 column;
  double value;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> list = [] {
    std::mt19937_64 rng(12345);
    std::vector<Entry> out;
    out.reserve(static_cast<std::size_t>(n_rows * per_row));
    std::vector<i64> cols;
    for (i64 i = 2; i <= n_rows; ++i) {
      // Distinct columns below the diagonal, mostly near it (banded like a
      // pedigree or a nested design), some far away.
      const i64 want = std::min(per_row, i - 1);
      cols.clear();
      while (static_cast<i64>(cols.size()) < want) {
        const i64 span = (rng() % 4 == 0) ? i - 1 : std::min<i64>(i - 1, 200);
        const i64 j = i - 1 - static_cast<i64>(rng() % static_cast<std::uint64_t>(span));
        if (std::find(cols.begin(), cols.end(), j) == cols.end()) cols.push_back(j);
      }
      for (i64 j : cols) out.push_back({i, j, 1.0 / static_cast<double>(i + j)});
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return list;
}

// The same entries sorted by row and column: consecutive entries of a row
// continue from where the previous insertion ended, so the walks are short
// and the cost is the container's own rather than memory latency.
const std::vector<Entry>& sorted_entries() {
  static const std::vector<Entry> list = [] {
    std::vector<Entry> out = entries();
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
    return out;
  }();
  return list;
}

void assemble_in_row_order(Error_handler& errh, Sparse_mtx_llist& s) {
  for (i64 i = 1; i <= n_rows; ++i) tarvex::spmt_add(errh, s, i, tarvex::Spmt_add_args{.value = 1.0, .link = 0});
  i64 row = 0;
  i64 pos = 0;
  for (const Entry& e : sorted_entries()) {
    if (e.row != row) {
      row = e.row;
      pos = row;
    }
    tarvex::g5vlli(errh, s, pos, e.column, e.value);
  }
}

void assemble(Error_handler& errh, Sparse_mtx_llist& s) {
  for (i64 i = 1; i <= n_rows; ++i) tarvex::spmt_add(errh, s, i, tarvex::Spmt_add_args{.value = 1.0, .link = 0});
  for (const Entry& e : entries()) {
    i64 pos = e.row;
    tarvex::g5vlli(errh, s, pos, e.column, e.value);
  }
}

void BM_LinkedListAssembly(benchmark::State& state) {
  entries();
  i64 stored = 0;
  for (auto _ : state) {
    Error_handler errh;
    Sparse_mtx_llist s;
    assemble(errh, s);
    if (errh.terminate) state.SkipWithError("assembly failed");
    stored = s.LX;
    benchmark::DoNotOptimize(s.X.data());
  }
  state.counters["entries"] = static_cast<double>(stored);
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LinkedListAssembly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LinkedListAssemblyRowOrder(benchmark::State& state) {
  sorted_entries();
  i64 stored = 0;
  for (auto _ : state) {
    Error_handler errh;
    Sparse_mtx_llist s;
    assemble_in_row_order(errh, s);
    if (errh.terminate) state.SkipWithError("assembly failed");
    stored = s.LX;
    benchmark::DoNotOptimize(s.X.data());
  }
  state.counters["entries"] = static_cast<double>(stored);
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LinkedListAssemblyRowOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

// As later iterations do with the size saved from the first: the storage is
// reserved once (untimed), emptied without release, and refilled.
template <bool row_order>
void BM_LinkedListReassembly(benchmark::State& state) {
  entries();
  if (row_order) sorted_entries();
  Error_handler errh;
  Sparse_mtx_llist s;
  tarvex::spmt_reserve(errh, s, n_rows * (per_row + 1), tarvex::Spmt_reserve_args{.exact = true});
  for (auto _ : state) {
    tarvex::spmt_empty(s, false);
    if (row_order) {
      assemble_in_row_order(errh, s);
    } else {
      assemble(errh, s);
    }
    if (errh.terminate) state.SkipWithError("assembly failed");
    benchmark::DoNotOptimize(s.X.data());
  }
  state.counters["entries"] = static_cast<double>(s.LX);
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(s.LX), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LinkedListReassembly<false>)->Name("BM_LinkedListReassembly")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LinkedListReassembly<true>)->Name("BM_LinkedListReassemblyRowOrder")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LinkedListToPairs(benchmark::State& state) {
  entries();
  i64 stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Error_handler errh;
    Sparse_mtx_llist s;
    assemble(errh, s);
    state.ResumeTiming();
    tarvex::spmt_convert_to(errh, s, tarvex::sm_sparse, n_rows);
    if (errh.terminate) state.SkipWithError("conversion failed");
    stored = s.LX;
    benchmark::DoNotOptimize(s.IX.data());
  }
  state.counters["entries"] = static_cast<double>(stored);
}
BENCHMARK(BM_LinkedListToPairs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
