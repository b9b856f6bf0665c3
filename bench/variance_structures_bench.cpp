// The per-iteration structure evaluation and the row server on two direct
// products the equations meet on field trials and multi-trait data:
// ar1(30) x ar1(40) with a common variance (1200 combined levels) and
// us(5) x id(10^4) (50000 combined levels). The row benchmarks walk every
// combined row of V^-1 through both factors, as the equation assembly does,
// and report rows per second; the counter "allocs_per_row" counts the heap
// allocations made inside the row loop (operator new is counted in this
// program), which must be 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "json/communication_type.hpp"
#include "model_description/constraint_codes.hpp"
#include "variance_structures/g5vvrw.hpp"
#include "variance_structures/g5vvsf.hpp"

namespace {
std::atomic<std::int64_t> allocations{0};
}  // namespace

// The replacement pair allocates with malloc and frees with free; GCC sees
// only the standard names and would warn about a mismatch that is not one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tarvex;
using i64 = std::int64_t;

struct Shape {
  i64 order, nparam, vclass, first, common, argument;
};

struct Setup {
  Communication comm;
  Error_handler errh;
  Ainv_mtxs known;
  Structure_evaluation ev;
  Variance_structure_tables t;
  Setup(const std::vector<Shape>& s, const std::vector<double>& gammas) {
    ct_reset(comm, false);
    t.nstruc = static_cast<i64>(s.size());
    vst_grow_struc(errh, t, t.nstruc);
    for (i64 j = 1; j <= t.nstruc; ++j) {
      const Shape& x = s[static_cast<std::size_t>(j - 1)];
      t.struc(struc_order, j) = x.order;
      t.struc(struc_nparam, j) = x.nparam;
      t.struc(struc_class, j) = x.vclass;
      t.struc(struc_first, j) = x.first;
      t.struc(struc_common_variance, j) = x.common;
      t.struc(struc_argument, j) = x.argument;
    }
    t.ngamma = static_cast<i64>(gammas.size());
    l_reallocate_gamma_stuff(errh, t);
    for (i64 i = 1; i <= t.ngamma; ++i) {
      t.gammas(i) = gammas[static_cast<std::size_t>(i - 1)];
      t.gcon(i) = gcon_positive;
    }
  }
  void evaluate() { g5vvsf(errh, comm, t, known, ev, G5vvsf_args{.iteration = 2}); }
};

Setup ar1_by_ar1() { return Setup({{30, 1, vclass_ar, 1, 0, 1}, {40, 2, vclass_ar, 2, 3, 1}}, {0.6, 0.4, 2.5}); }
Setup us_by_id() {
  return Setup({{5, 15, vclass_us, 1, 0, 0}, {10000, 0, vclass_identity, 0, 0, 0}},
               {2.0, 0.5, 1.5, 0.3, 0.2, 1.0, 0.1, 0.2, 0.3, 1.2, 0.2, 0.1, 0.1, 0.3, 0.9});
}

void evaluation(benchmark::State& state, Setup (*make)()) {
  Setup s = make();
  for (auto _ : state) {
    s.evaluate();
    benchmark::DoNotOptimize(s.ev.strldt(1));
  }
  if (s.errh.terminate) state.SkipWithError("evaluation failed");
}

// Every combined row of V^-1 (inner factor structure 2, outer structure 1),
// the product entries summed so that the work cannot be optimised away.
void rows(benchmark::State& state, Setup (*make)()) {
  Setup s = make();
  s.evaluate();
  const i64 n_outer = s.t.struc(struc_order, 1), n_inner = s.t.struc(struc_order, 2);
  const i64 total = n_outer * n_inner;
  Array1<double> row_in = Array1<double>::sized(n_inner), row_out = Array1<double>::sized(n_outer);
  Array1<i64> cols_in = Array1<i64>::sized(n_inner), cols_out = Array1<i64>::sized(n_outer), cursor;
  const i64* tin = &s.ev.strdsc(10, 2);
  const i64* tout = &s.ev.strdsc(10, 1);
  // The frame stack's first push may allocate; do it before counting.
  {
    i64 count = 0, index = 0;
    g5vvrw(s.errh, G5vvrw_args{.row = row_in, .cols = cols_in, .count = count, .index = index, .n = n_inner,
                               .triple = tin, .struc = &s.t.struc(1, 2), .work = s.ev.work, .b = 0,
                               .vclass = s.t.struc(struc_class, 2), .known = s.known, .cursor = cursor});
  }
  double sum = 0.0;
  i64 allocs = 0;
  for (auto _ : state) {
    const i64 before = allocations.load(std::memory_order_relaxed);
    for (i64 r = 0; r < total; ++r) {
      i64 index = r, c_in = 0, c_out = 0;
      g5vvrw(s.errh, G5vvrw_args{.row = row_in, .cols = cols_in, .count = c_in, .index = index, .n = n_inner,
                                 .triple = tin, .struc = &s.t.struc(1, 2), .work = s.ev.work, .b = 0,
                                 .vclass = s.t.struc(struc_class, 2), .known = s.known, .cursor = cursor});
      g5vvrw(s.errh, G5vvrw_args{.row = row_out, .cols = cols_out, .count = c_out, .index = index, .n = n_outer,
                                 .triple = tout, .struc = &s.t.struc(1, 1), .work = s.ev.work, .b = 0,
                                 .vclass = s.t.struc(struc_class, 1), .known = s.known, .cursor = cursor});
      for (i64 a = 1; a <= c_out; ++a)
        for (i64 b = 1; b <= c_in; ++b) sum += row_out(cols_out(a)) * row_in(cols_in(b));
    }
    allocs += allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(sum);
  }
  if (s.errh.terminate) state.SkipWithError("row server failed");
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_row"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * total);
}

BENCHMARK_CAPTURE(evaluation, ar1_30_x_ar1_40, ar1_by_ar1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(evaluation, us_5_x_id_10000, us_by_id)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rows, ar1_30_x_ar1_40, ar1_by_ar1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rows, us_5_x_id_10000, us_by_id)->Unit(benchmark::kMillisecond);

}  // namespace
