// Assembly, ordering and absorption of the equations of an animal model
// (mme_models.hpp) with 10^4, 10^5 and 10^6 animals. Phases: assembly of the
// equation store (with the A-inverse), the fill-reducing ordering, the first
// absorption (symbolic structure + numeric elimination), and the numeric
// absorption that refills the kept structure, on 1, 2, 4 and 8 threads, with
// supernodes (the default) and with single pivots only (arg 2 = 1). BLAS is
// kept single-threaded, as in a fit. Counters: store and factor entries,
// fill, positions eliminated inside supernodes.
// Peak memory: /usr/bin/time -v bench/animal_model_bench --benchmark_filter=...
#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <memory>

#include "mme_models.hpp"
#include "numerics/blas_lapack.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::bench;

struct Prepared {
  Equations q;
  Array2<i64> order;
};

// One model per size, made on first use.
const Prepared& prepared(i64 animals) {
  static std::map<i64, std::unique_ptr<Prepared>> cache;
  auto& slot = cache[animals];
  if (!slot) {
    slot = std::make_unique<Prepared>();
    slot->q = animal_model(animals);
    slot->order = ordering(slot->q);
  }
  return *slot;
}

void BM_AnimalAssembly(benchmark::State& state) {
  for (auto _ : state) {
    Equations q = animal_model(state.range(0));
    state.counters["store_entries"] = static_cast<double>(q.store.LX);
  }
}
BENCHMARK(BM_AnimalAssembly)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The equations alone (the ordering is what is timed).
const Equations& model_only(i64 animals) {
  static std::map<i64, std::unique_ptr<Equations>> cache;
  auto& slot = cache[animals];
  if (!slot) slot = std::make_unique<Equations>(animal_model(animals));
  return *slot;
}

// Arg 2: the ordering option (2 greedy takes, 3 the fit's default with
// groups and the score choice). Counter order_hash: the order's FNV-1a hash
// (low 48 bits), to see that a change of the ordering's data structures
// leaves the order as it was.
void BM_AnimalOrdering(benchmark::State& state) {
  const Equations& q = model_only(state.range(0));
  std::uint64_t h = 0;
  for (auto _ : state) {
    Array2<i64> order = ordering(q, state.range(1));
    benchmark::DoNotOptimize(order.data());
    h = 1469598103934665603ULL;
    for (i64 p = 1; p <= q.neq; ++p) {
      h ^= static_cast<std::uint64_t>(order(2, p));
      h *= 1099511628211ULL;
    }
  }
  state.counters["order_hash"] = static_cast<double>(h & ((std::uint64_t{1} << 48) - 1));
}
BENCHMARK(BM_AnimalOrdering)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {2, 3}})
    ->Unit(benchmark::kMillisecond);

void BM_AnimalAbsorbFirst(benchmark::State& state) {
  const Prepared& pr = prepared(state.range(0));
  const i64 threads = state.range(1);
  omp_set_num_threads(static_cast<int>(threads));
  blas_set_threads(1);
  for (auto _ : state) {
    state.PauseTiming();
    Equations q = pr.q;
    Kept k = fresh_kept(q, pr.order);
    state.ResumeTiming();
    if (!absorb(k, q, 1, threads)) state.SkipWithError("absorption failed");
    state.counters["store_entries"] = static_cast<double>(pr.q.store.LX);
    state.counters["factor_entries"] = static_cast<double>(k.factor.LX);
    state.counters["fill"] = static_cast<double>(k.factor.LX - pr.q.store.LX);
  }
}
BENCHMARK(BM_AnimalAbsorbFirst)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AnimalAbsorbNumeric(benchmark::State& state) {
  const Prepared& pr = prepared(state.range(0));
  const i64 threads = state.range(1);
  const i64 single = state.range(2);
  omp_set_num_threads(static_cast<int>(threads));
  blas_set_threads(1);
  Kept k = fresh_kept(pr.q, pr.order);
  {
    Equations q = pr.q;
    if (!absorb(k, q, 1, threads, single)) state.SkipWithError("absorption failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    Equations q = pr.q;
    state.ResumeTiming();
    if (!absorb(k, q, 2, threads, single)) state.SkipWithError("absorption failed");
    state.counters["factor_entries"] = static_cast<double>(k.factor.LX);
    state.counters["snode_positions"] = static_cast<double>(k.snodes);
    state.counters["logdet"] = k.logdet;
    state.SetLabel(factor_hash(k));
  }
}
BENCHMARK(BM_AnimalAbsorbNumeric)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1, 2, 4, 8}, {0}})
    ->ArgsProduct({{10'000, 100'000}, {1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CrossedAbsorbNumeric(benchmark::State& state) {
  static const Equations q0 = crossed_model();
  static const Array2<i64> order = ordering(q0);
  const i64 threads = state.range(0);
  const i64 single = state.range(1);
  omp_set_num_threads(static_cast<int>(threads));
  blas_set_threads(1);
  Kept k = fresh_kept(q0, order);
  {
    Equations q = q0;
    if (!absorb(k, q, 1, threads, single)) state.SkipWithError("absorption failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    Equations q = q0;
    state.ResumeTiming();
    if (!absorb(k, q, 2, threads, single)) state.SkipWithError("absorption failed");
    state.counters["factor_entries"] = static_cast<double>(k.factor.LX);
    state.counters["snode_positions"] = static_cast<double>(k.snodes);
    state.counters["logdet"] = k.logdet;
    state.SetLabel(factor_hash(k));
  }
}
BENCHMARK(BM_CrossedAbsorbNumeric)
    ->ArgsProduct({{1, 2, 4, 8}, {0}})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
