// Ordering and absorption of the mixed-model equations of a crossed
// two-factor model (and the ordering of the animal models): 10^5 records, a mean in the dense block and two random
// factors of 10^3 levels each (ratio 1 added to their diagonals). Phases:
// assembly of the equation store, the fill-reducing ordering, the first
// absorption (symbolic structure + numeric elimination) and a later
// absorption that refills the kept structure, on 1, 2, 4 and 8 threads.
// Counters: store entries, pattern (factor) entries, fill = factor - store.
// The records are drawn with a fixed seed; the assembly's time includes
// drawing them.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

#include "mme_models.hpp"
#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vxxail.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;
using bench::Equations;
using bench::Kept;
using bench::absorb;
using bench::ordering;

void BM_Assembly(benchmark::State& state) {
  for (auto _ : state) {
    Equations q = bench::crossed_model();
    benchmark::DoNotOptimize(q.store.LX);
    state.counters["store_entries"] = static_cast<double>(q.store.LX);
  }
}
BENCHMARK(BM_Assembly)->Unit(benchmark::kMillisecond);

// The order's FNV-1a hash (row 2 of the order table) as a label, to see
// that a change of the ordering's data structures leaves the order as it was.
std::string order_label(const Array2<i64>& order, i64 n) {
  std::uint64_t h = 1469598103934665603ULL;
  for (i64 p = 1; p <= n; ++p) {
    h ^= static_cast<std::uint64_t>(order(2, p));
    h *= 1099511628211ULL;
  }
  char text[32];
  std::snprintf(text, sizeof text, "order %016llx", static_cast<unsigned long long>(h));
  return text;
}

// Arg: the ordering option (1 and 2 greedy takes, 3 the fit's default with
// groups and the score choice, 4 and 5 the nested-term options, which here
// name no term).
void BM_Ordering(benchmark::State& state) {
  const Equations q = bench::crossed_model();
  Array2<i64> order;
  for (auto _ : state) {
    order = ordering(q, state.range(0));
    benchmark::DoNotOptimize(order.data());
  }
  state.SetLabel(order_label(order, q.neq));
}
BENCHMARK(BM_Ordering)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// The timed ordering of a model built outside the timing.
void time_ordering(benchmark::State& state, const Equations& q, i64 isort) {
  Array2<i64> order;
  for (auto _ : state) {
    order = ordering(q, isort);
    benchmark::DoNotOptimize(order.data());
  }
  state.counters["store_entries"] = static_cast<double>(q.store.LX);
  state.SetLabel(order_label(order, q.neq));
}

// The ordering of the animal models of mme_models.hpp (args: animals, 10^5
// or 10^6 in 20 generations, and the ordering option: every option on 10^5,
// the greedy take and the fit's default on 10^6); the model is built once,
// outside the timing.
void BM_OrderingAnimal(benchmark::State& state) {
  time_ordering(state, bench::animal_model(state.range(0)), state.range(1));
}
BENCHMARK(BM_OrderingAnimal)
    ->ArgsProduct({{100'000}, {1, 2, 3, 4, 5}})
    ->ArgsProduct({{1'000'000}, {2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The same on the 10^5-animal model whose sires come from a tenth of the
// males (mme_models.hpp), whose fill has another shape (arg: the option).
void BM_OrderingSires(benchmark::State& state) {
  time_ordering(state, bench::sire_model(100'000), state.range(0));
}
BENCHMARK(BM_OrderingSires)->DenseRange(1, 5)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AbsorbFirst(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = bench::crossed_model();
  const Array2<i64> order = ordering(q0);
  for (auto _ : state) {
    state.PauseTiming();
    Equations q = q0;
    Kept k = bench::fresh_kept(q0, order);
    state.ResumeTiming();
    absorb(k, q, 1, threads);
    state.counters["store_entries"] = static_cast<double>(q0.store.LX);
    state.counters["factor_entries"] = static_cast<double>(k.factor.LX);
    state.counters["fill"] = static_cast<double>(k.factor.LX - q0.store.LX);
    state.counters["nsing"] = static_cast<double>(k.nsing);
  }
}
BENCHMARK(BM_AbsorbFirst)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The symbolic phase alone as the first absorption of a fit builds it (the
// zero-diagonal pre-pass, the structure and the pattern with its values),
// in a fresh kept structure each time (arg: 0 the crossed model, 1 the
// 10^5-animal model, 2 the 10^5-animal model of few sires); the model and
// its order are built outside the timing. The label hashes the pattern.
void BM_SymbolicFirst(benchmark::State& state) {
  const i64 which = state.range(0);
  const Equations q = which == 0 ? bench::crossed_model() : which == 1 ? bench::animal_model(100'000) : bench::sire_model(100'000);
  const Array2<i64> order = ordering(q, 3);
  std::uint64_t h = 1469598103934665603ULL;
  i64 slots = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Kept k = bench::fresh_kept(q, order);
    state.ResumeTiming();
    Error_handler errh;
    absorption_symbolic(errh, k.symbolic, Absorption_symbolic_args{.store = &q.store, .NEQD = q.neqd, .NEQ = q.neq,
                                                                   .tol = 1e-8, .prepass = true, .eqorder = &k.eqorder,
                                                                   .dpiv = &k.dpiv, .pattern = &k.symbolic.values});
    state.PauseTiming();
    const Sparse_mtx_llist& pat = k.symbolic.values;
    slots = pat.LX;
    h = 1469598103934665603ULL;
    for (i64 s = 1; s <= pat.LX; ++s) {
      h = (h ^ static_cast<std::uint64_t>(pat.IX(1, s))) * 1099511628211ULL;
      h = (h ^ std::bit_cast<std::uint64_t>(pat.X(s))) * 1099511628211ULL;
    }
    for (i64 p = 0; p <= q.neq; ++p) h = (h ^ static_cast<std::uint64_t>(k.symbolic.colstart(p))) * 1099511628211ULL;
    for (i64 p = 1; p <= q.neq; ++p) h = (h ^ std::bit_cast<std::uint64_t>(k.dpiv(p))) * 1099511628211ULL;
    state.ResumeTiming();
  }
  state.counters["pattern_slots"] = static_cast<double>(slots);
  char text[32];
  std::snprintf(text, sizeof text, "pattern %016llx", static_cast<unsigned long long>(h));
  state.SetLabel(text);
}
BENCHMARK(BM_SymbolicFirst)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AbsorbRefill(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = bench::crossed_model();
  const Array2<i64> order = ordering(q0);
  Kept k = bench::fresh_kept(q0, order);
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
