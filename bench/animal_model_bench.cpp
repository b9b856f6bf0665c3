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

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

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
    state.counters["kept_slot_words"] = static_cast<double>(k.symbolic.work.kept_slots.used);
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

// The shape of the elimination tree of the factor (arg: 0 the crossed model,
// 1 the animal model of 10^5 animals, 2 the sire model of 10^5 animals), to
// see what eliminating independent subtrees side by side could give. Column
// p's parent is its first row below the diagonal (above the dense block);
// the updates column i receives are counted as the single path makes them
// (entry k of a source column, rows ascending, updates k slots of its target).
// Counters: slot_updates (all, with the columns' copies), critical_path_share (the largest sum of
// updates received and columns copied along a path from a leaf to a root,
// over all of it: a schedule that takes each column whole, after its
// subtree, can run no faster than total / path, on any thread count:
// subtree_bound), path_positions (positions on that path), single_share (the
// updates made by positions whose column can start neither a pair nor a run:
// no row p-1 and fewer entries than a relaxed run's start).
void BM_EliminationTree(benchmark::State& state) {
  const i64 which = state.range(0);
  const Equations q0 = which == 0 ? crossed_model() : which == 1 ? animal_model(100'000) : sire_model(100'000);
  const Array2<i64> order = ordering(q0);
  Kept k = fresh_kept(q0, order);
  Equations q = q0;
  if (!absorb(k, q, 1, 1)) state.SkipWithError("absorption failed");
  const Array1<i64>& cs = k.symbolic.colstart;
  const Sparse_mtx_llist& pat = k.symbolic.values;
  const i64 neq = q0.neq, neqd = q0.neqd;
  double total = 0, path = 0, single = 0;
  i64 path_positions = 0;
  for (auto _ : state) {
    std::vector<double> received(static_cast<std::size_t>(neq + 1), 0.0), chain(received);
    std::vector<i64> depth(static_cast<std::size_t>(neq + 1), 1);
    total = path = single = 0;
    for (i64 p = neq; p > neqd; --p) {
      const i64 first = cs(p - 1), last = cs(p) - 1;
      double made = 0;
      for (i64 s = first; s < last; ++s) {
        const i64 i = pat.IX(1, s);
        const auto n = static_cast<double>(s - first + 1);
        made += n;
        if (i > neqd) received[static_cast<std::size_t>(i)] += n;
      }
      total += made + static_cast<double>(last - first + 1);
      const bool pair_row = last - 1 >= first && pat.IX(1, last - 1) == p - 1;
      if (!pair_row && last - first + 1 < 256) single += made;
    }
    for (i64 p = neq; p > neqd; --p) {
      const auto up = static_cast<std::size_t>(p);
      chain[up] += received[up] + static_cast<double>(cs(p) - cs(p - 1));
      const i64 first = cs(p - 1), last = cs(p) - 1;
      const i64 parent = last - 1 >= first && pat.IX(1, last - 1) > neqd ? pat.IX(1, last - 1) : 0;
      if (parent > 0) {
        const auto ua = static_cast<std::size_t>(parent);
        if (chain[up] > chain[ua]) {
          chain[ua] = chain[up];
          depth[ua] = depth[up] + 1;
        }
      } else if (chain[up] > path) {
        path = chain[up];
        path_positions = depth[up];
      }
    }
    benchmark::DoNotOptimize(path);
  }
  state.counters["slot_updates"] = total;
  state.counters["critical_path_share"] = path / std::max(total, 1.0);
  state.counters["subtree_bound"] = total / std::max(path, 1.0);
  state.counters["path_positions"] = static_cast<double>(path_positions);
  state.counters["single_share"] = single / std::max(total, 1.0);
}
BENCHMARK(BM_EliminationTree)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
