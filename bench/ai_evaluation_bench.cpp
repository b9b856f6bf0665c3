// One evaluation of the average-information matrix and the selected inverse
// after the absorption, on the crossed two-factor model of the absorption
// benchmark (10^5 records, two random factors of 10^3 levels, a mean in the
// dense block): the numeric absorption (kept structure refilled), the
// working-variate rows absorbed into the AI matrix (three variates per
// equation) followed by the selected inverse, and the selected inverse
// alone, on 1 and 8 threads. Records and working variates come from fixed
// seeds outside the timings.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "mme_models.hpp"
#include "equations/equation_store.hpp"
#include "equations/g5veorb.hpp"
#include "equations/g5vwva.hpp"
#include "equations/g5vxxail.hpp"
#include "equations/wv_triplet_pool.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;
using bench::Equations;
using bench::Kept;
using bench::absorb;
using bench::ordering;

// The crossed model of the absorption benchmarks: a mean in the dense block
// and two random factors of 10^3 levels.
constexpr i64 neqd = 2;
constexpr i64 neq = 2 + 2 * 1'000;

constexpr i64 nvp = 3;

struct Absorbed {
  Equations q;
  Kept k;
};

// A factored system: the first absorption builds the structure, the second refills it.
Absorbed factored(const Equations& q0, const Array2<i64>& order, i64 threads) {
  Absorbed a{.q = q0, .k = bench::fresh_kept(q0, order)};
  absorb(a.k, a.q, 1, threads);
  a.q = q0;
  absorb(a.k, a.q, 2, threads);
  return a;
}

Wv_pool working_variates() {
  Wv_pool pool;
  Error_handler errh;
  growll(errh, pool, 8 * neq);
  wv_pool_start_lists(pool, neq);
  std::mt19937_64 gen(7);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (i64 e = 2; e <= neq; ++e) {
    i64 hint = 0;
    for (i64 k = 1; k <= nvp; ++k) g5vwvs(pool, hint, e, k, nd(gen));
  }
  return pool;
}

Wv_block_count run_g5vwva(Absorbed& a, Wv_pool* pool, Array1<double>* ai, i64 threads, i64 single = 0) {
  Error_handler errh;
  Wv_block_count count;
  Sparse_mtx_llist cinv;
  Array1<i64> last;
  g5vwva(errh, G5vwva_args{.nvp = nvp, .NEQD = neqd, .NEQ = neq, .eqorder = &a.k.eqorder, .coltop = &a.k.coltop,
                           .threads = threads, .inverse_only = pool ? 0 : 1, .single_equations = single,
                           .xsmd = &a.q.xsmd, .factor = &a.k.factor, .pool = pool, .ai = ai, .dpiv = &a.k.dpiv,
                           .cinv = &cinv, .blocks = &count, .cinv_last = &last});
  benchmark::DoNotOptimize(cinv.LX);
  return count;
}

void BM_NumericAbsorption(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = bench::crossed_model();
  const Array2<i64> order = ordering(q0);
  Absorbed a = factored(q0, order, threads);
  for (auto _ : state) {
    state.PauseTiming();
    a.q = q0;
    state.ResumeTiming();
    absorb(a.k, a.q, 2, threads);
    state.counters["factor_entries"] = static_cast<double>(a.k.factor.LX);
  }
}
BENCHMARK(BM_NumericAbsorption)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 2: 1 eliminates every equation on its own (no blocks).
void BM_AiAndSelectedInverse(benchmark::State& state) {
  const i64 threads = state.range(0);
  const i64 single = state.range(1);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = bench::crossed_model();
  const Array2<i64> order = ordering(q0);
  const Absorbed a0 = factored(q0, order, threads);
  const Wv_pool pool0 = working_variates();
  for (auto _ : state) {
    state.PauseTiming();
    Absorbed a = a0;
    Wv_pool pool = pool0;
    Array1<double> ai(1, nvp * (nvp + 1) / 2, 0.0);
    state.ResumeTiming();
    const Wv_block_count count = run_g5vwva(a, &pool, &ai, threads, single);
    state.counters["blocks"] = static_cast<double>(count.blocks);
    state.counters["block_equations"] = static_cast<double>(count.equations);
    // The FNV-1a hash (low 48 bits) of the AI matrix's bits, to see that a
    // change leaves every element as it was.
    std::uint64_t h = 1469598103934665603ULL;
    for (i64 x = 1; x <= ai.size(); ++x) {
      h ^= std::bit_cast<std::uint64_t>(ai(x));
      h *= 1099511628211ULL;
    }
    state.counters["ai_hash"] = static_cast<double>(h & ((std::uint64_t{1} << 48) - 1));
  }
}
BENCHMARK(BM_AiAndSelectedInverse)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SelectedInverse(benchmark::State& state) {
  const i64 threads = state.range(0);
  omp_set_num_threads(static_cast<int>(threads));
  const Equations q0 = bench::crossed_model();
  const Array2<i64> order = ordering(q0);
  const Absorbed a0 = factored(q0, order, threads);
  for (auto _ : state) {
    state.PauseTiming();
    Absorbed a = a0;
    state.ResumeTiming();
    run_g5vwva(a, nullptr, nullptr, threads);
  }
}
BENCHMARK(BM_SelectedInverse)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
