// Ordering and absorption of the mixed-model equations of a crossed
// two-factor model: 10^5 records, a mean in the dense block and two random
// factors of 10^3 levels each (ratio 1 added to their diagonals). Phases:
// assembly of the equation store, the fill-reducing ordering, the first
// absorption (symbolic structure + numeric elimination) and a later
// absorption that refills the kept structure, on 1, 2, 4 and 8 threads.
// Counters: store entries, pattern (factor) entries, fill = factor - store.
// The records are generated once with a fixed seed outside the timings.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vxxail.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

constexpr i64 n_records = 100'000;
constexpr i64 levels = 1'000;
constexpr i64 neqd = 2;
constexpr i64 neq = 2 + 2 * levels;

struct Record {
  double y;
  i64 a, b;
};

const std::vector<Record>& records() {
  static const std::vector<Record> recs = [] {
    std::mt19937_64 gen(2026);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::uniform_int_distribution<i64> lv(0, levels - 1);
    std::vector<Record> out(static_cast<std::size_t>(n_records));
    for (Record& r : out) r = {10.0 + nd(gen), 3 + lv(gen), 3 + levels + lv(gen)};
    return out;
  }();
  return recs;
}

struct Equations {
  Sparse_mtx_llist store;
  Array1<double> xsmd;
};

Equations assemble() {
  Equations q;
  Error_handler errh;
  eqs_init_store(errh, q.store, neq, neqd, 0);
  q.xsmd.allocate(1, 3, 0.0);
  for (const Record& r : records()) {
    const i64 col[4] = {1, 2, r.a, r.b};
    const double val[4] = {r.y, 1.0, 1.0, 1.0};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) eqs_add(errh, q.xsmd, q.store, neqd, col[i], col[j], val[i] * val[j]);
  }
  for (i64 e = 3; e <= neq; ++e) eqs_add(errh, q.xsmd, q.store, neqd, e, e, 1.0);
  return q;
}

Array2<i64> ordering(const Equations& q) {
  Array2<i64> order = Array2<i64>::sized(2, neq);
  Error_handler errh;
  g5veorb(errh, q.store, order, G5veorb_args{.NEQD = neqd, .n = neq, .ISORT = 2});
  return order;
}

struct Kept {
  Sparse_mtx_llist factor;
  Array1<i64> patrows, colstart, coltop, termdf;
  Array2<i64> eqorder;
  Array1<double> dpiv, termss, sol;
  i64 aiopt40 = 0, nlagr = 0, nsing = 0, status = 0;
  double logdet = 0;
};

void absorb(Kept& k, Equations& q, i64 iteration, i64 threads) {
  Error_handler errh;
  g5vxxail(errh, G5vxxail_args{.NEQD = neqd, .NEQ = neq, .nterm = 3, .iteration = iteration, .threads = threads,
                               .xsmd = &q.xsmd, .store = &q.store, .factor = &k.factor, .patrows = &k.patrows,
                               .eqorder = &k.eqorder, .colstart = &k.colstart, .coltop = &k.coltop,
                               .dpiv = &k.dpiv, .AIOPT40 = &k.aiopt40, .nlagr = &k.nlagr, .logdet = &k.logdet,
                               .termss = &k.termss, .termdf = &k.termdf, .nsing = &k.nsing, .sol = &k.sol,
                               .status = &k.status});
}

Kept fresh_kept(const Array2<i64>& order) {
  Kept k;
  k.colstart.allocate(0, neq, 0);
  k.colstart(0) = -1;
  k.coltop.allocate(1, neq, 0);
  k.dpiv.allocate(1, neq, 0.0);
  k.sol.allocate(1, neq, 0.0);
  k.termss.allocate(1, 3, 0.0);
  k.termdf.allocate(1, 3, 0);
  k.eqorder = Array2<i64>::sized(2, neq);
  for (i64 p = 1; p <= neq; ++p) k.eqorder(2, p) = order(2, p);
  for (i64 e = 3; e <= neq; ++e) k.eqorder(1, e) = e <= 2 + levels ? 2 : 3;
  k.eqorder(1, 2) = 1;
  return k;
}

void BM_Assembly(benchmark::State& state) {
  records();
  for (auto _ : state) {
    Equations q = assemble();
    benchmark::DoNotOptimize(q.store.LX);
    state.counters["store_entries"] = static_cast<double>(q.store.LX);
  }
}
BENCHMARK(BM_Assembly)->Unit(benchmark::kMillisecond);

void BM_Ordering(benchmark::State& state) {
  const Equations q = assemble();
  for (auto _ : state) {
    Array2<i64> order = ordering(q);
    benchmark::DoNotOptimize(order.data());
  }
}
BENCHMARK(BM_Ordering)->Unit(benchmark::kMillisecond);

void BM_AbsorbFirst(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = assemble();
  const Array2<i64> order = ordering(q0);
  for (auto _ : state) {
    state.PauseTiming();
    Equations q = q0;
    Kept k = fresh_kept(order);
    state.ResumeTiming();
    absorb(k, q, 1, threads);
    state.counters["store_entries"] = static_cast<double>(q0.store.LX);
    state.counters["factor_entries"] = static_cast<double>(k.factor.LX);
    state.counters["fill"] = static_cast<double>(k.factor.LX - q0.store.LX);
    state.counters["nsing"] = static_cast<double>(k.nsing);
  }
}
BENCHMARK(BM_AbsorbFirst)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AbsorbRefill(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = assemble();
  const Array2<i64> order = ordering(q0);
  Kept k = fresh_kept(order);
  {
    Equations q = q0;
    absorb(k, q, 1, threads);
  }
  for (auto _ : state) {
    state.PauseTiming();
    Equations q = q0;
    state.ResumeTiming();
    absorb(k, q, 2, threads);
    state.counters["factor_entries"] = static_cast<double>(k.factor.LX);
  }
}
BENCHMARK(BM_AbsorbRefill)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
