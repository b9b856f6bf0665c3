// The selected inverse against the numeric absorption of the same equations
// in the same order, on three models with fixed seeds:
//   arg 0 = 0        the crossed model of mme_models.hpp (10^5 records, two
//                    random factors of 10^3 levels);
//   arg 0 = 1        the animal model of mme_models.hpp with 10^5 animals;
//   arg 0 = 2        the sire model of mme_models.hpp with 10^5 animals (sires
//                    from a tenth of the males, about 20 progeny a sire).
// Arg 1 is the thread count (BLAS single-threaded, as in a fit). Timed: the
// numeric absorption that refills the kept structure, and the selected
// inverse alone (g5vwva with the inverse-only flag) of a fresh copy of the
// factor, with the storage a fit keeps between its iterations. The ratio of
// the two is the figure of merit. CPU is the process's
// (all threads, waiting ones included): on a loaded machine real times
// mostly show the load.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <bit>
#include <cstdint>
#include <map>
#include <memory>

#include "equations/g5vwva.hpp"
#include "equations/g5vwva_internal.hpp"
#include "mme_models.hpp"
#include "numerics/blas_lapack.hpp"

namespace {

using namespace tarvex;
using namespace tarvex::bench;

struct Prepared {
  Equations q;
  Array2<i64> order;
};

const Prepared& prepared(i64 which) {
  static std::map<i64, std::unique_ptr<Prepared>> cache;
  auto& slot = cache[which];
  if (!slot) {
    slot = std::make_unique<Prepared>();
    slot->q = which == 0 ? crossed_model() : which == 1 ? animal_model(100'000) : sire_model(100'000);
    slot->order = ordering(slot->q);
  }
  return *slot;
}

// The factored state after a first (structure) and a second (refill) absorption.
struct Factored {
  Equations q;
  Kept k;
};

Factored factored(const Prepared& pr, i64 threads) {
  Factored f{.q = pr.q, .k = fresh_kept(pr.q, pr.order)};
  absorb(f.k, f.q, 1, threads);
  f.q = pr.q;
  absorb(f.k, f.q, 2, threads);
  return f;
}

// The selected inverse alone (g5vwva with the inverse-only flag) of f's
// factor into cinv and last, with the storage kept (none: made for the call).
bool invert(Factored& f, i64 threads, G5vwva_kept* kept, Sparse_mtx_llist& cinv, Array1<i64>& last) {
  Error_handler errh;
  g5vwva(errh, G5vwva_args{.NEQD = f.q.neqd, .NEQ = f.q.neq, .eqorder = &f.k.eqorder, .coltop = &f.k.coltop,
                           .threads = threads, .inverse_only = 1, .xsmd = &f.q.xsmd, .factor = &f.k.factor,
                           .dpiv = &f.k.dpiv, .kept = kept, .cinv = &cinv, .cinv_last = &last});
  return !errh.terminate;
}

void BM_NumericAbsorption(benchmark::State& state) {
  const Prepared& pr = prepared(state.range(0));
  const i64 threads = state.range(1);
  omp_set_num_threads(static_cast<int>(threads));
  blas_set_threads(1);
  Factored f = factored(pr, threads);
  for (auto _ : state) {
    state.PauseTiming();
    f.q = pr.q;
    state.ResumeTiming();
    if (!absorb(f.k, f.q, 2, threads)) state.SkipWithError("absorption failed");
  }
  state.counters["factor_entries"] = static_cast<double>(f.k.factor.LX);
  state.counters["snode_positions"] = static_cast<double>(f.k.snodes);
  state.counters["kept_slot_bytes"] = f.k.symbolic.work.kept_slots.bytes();
  state.counters["kept_slot_words"] = static_cast<double>(f.k.symbolic.work.kept_slots.used);
}
BENCHMARK(BM_NumericAbsorption)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_SelectedInverse(benchmark::State& state) {
  const Prepared& pr = prepared(state.range(0));
  const i64 threads = state.range(1);
  omp_set_num_threads(static_cast<int>(threads));
  blas_set_threads(1);
  const Factored f0 = factored(pr, threads);
  double trace = 0.0;
  std::uint64_t h = 0;
  // What a fit keeps from one iteration to the next: the sparse rows and
  // g5vwva's storage, made by a first call outside the timing.
  Sparse_mtx_llist cinv;
  Array1<i64> last;
  G5vwva_kept kept;
  {
    Factored f = f0;
    if (!invert(f, threads, &kept, cinv, last)) state.SkipWithError("selected inverse failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    Factored f = f0;
    state.ResumeTiming();
    if (!invert(f, threads, &kept, cinv, last)) state.SkipWithError("selected inverse failed");
    state.PauseTiming();
    trace = 0.0;
    for (i64 e = f.q.neqd + 1; e <= f.q.neq; ++e) trace += f.k.dpiv(e);
    h = 1469598103934665603ULL;
    for (i64 q = 1; q <= cinv.LX; ++q) {
      h ^= std::bit_cast<std::uint64_t>(cinv.X(q));
      h *= 1099511628211ULL;
    }
    state.ResumeTiming();
  }
  // The trace of the sparse part of C-inverse: the same on any thread count
  // to rounding. inverse_hash: the FNV-1a hash (low 48 bits) of the bits of
  // its sparse rows, to see that a change leaves every element as it was.
  // The storage kept between calls: the dense blocks of the runs (none when
  // they would hold more than the factor), the copy-out's map and the
  // gather's places.
  state.counters["kept_blocks_MiB"] = wva::selinv_work_bytes(kept.inverse) / 1048576.0;
  const G5vwvi_map& map = kept.copy;
  state.counters["kept_map_MiB"] = static_cast<double>(map.map_bytes()) / 1048576.0;
  state.counters["kept_places_MiB"] =
      static_cast<double>((kept.plan.gather.slot.size() + kept.plan.gather.row_at.size()) * 4) / 1048576.0;
  state.counters["runs"] = static_cast<double>(kept.plan.graph.runs.size());
  state.counters["trace"] = trace;
  state.counters["inverse_hash"] = static_cast<double>(h & ((std::uint64_t{1} << 48) - 1));
}
BENCHMARK(BM_SelectedInverse)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();


// The first call of a fit: g5vwva with nothing kept yet (the runs, their
// tails and gather places found, the copy-out's layout and map made), and
// the copy-out's layout alone (g5vwvi with a fresh map) on the inverse.
void BM_SelectedInverseFirstCall(benchmark::State& state) {
  const Prepared& pr = prepared(state.range(0));
  const i64 threads = state.range(1);
  omp_set_num_threads(static_cast<int>(threads));
  blas_set_threads(1);
  const Factored f0 = factored(pr, threads);
  for (auto _ : state) {
    state.PauseTiming();
    Factored f = f0;
    Sparse_mtx_llist cinv;
    Array1<i64> last;
    auto kept = std::make_unique<G5vwva_kept>();
    state.ResumeTiming();
    if (!invert(f, threads, kept.get(), cinv, last)) state.SkipWithError("selected inverse failed");
    state.PauseTiming();
    kept.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SelectedInverseFirstCall)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_CopyOutLayout(benchmark::State& state) {
  const Prepared& pr = prepared(state.range(0));
  const i64 threads = state.range(1);
  omp_set_num_threads(static_cast<int>(threads));
  blas_set_threads(1);
  Factored f = factored(pr, threads);
  {
    Sparse_mtx_llist cinv;
    Array1<i64> last;
    if (!invert(f, threads, nullptr, cinv, last)) state.SkipWithError("selected inverse failed");
  }
  std::uint64_t h = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Sparse_mtx_llist cinv;
    Array1<i64> last;
    auto map = std::make_unique<G5vwvi_map>();
    state.ResumeTiming();
    Error_handler errh;
    g5vwvi(errh, G5vwvi_args{.factor = &f.k.factor, .NEQD = f.q.neqd, .NEQ = f.q.neq, .eqorder = &f.k.eqorder,
                             .coltop = &f.k.coltop, .threads = threads, .map = map.get(), .cinv = &cinv,
                             .last = &last});
    if (errh.terminate) state.SkipWithError("copy-out failed");
    state.PauseTiming();
    h = 1469598103934665603ULL;
    for (i64 q = 1; q <= cinv.LX; ++q) {
      h ^= static_cast<std::uint64_t>(cinv.IX(1, q)) ^ (std::bit_cast<std::uint64_t>(cinv.X(q)) << 1);
      h *= 1099511628211ULL;
    }
    for (i64 i = 0; i <= f.q.neq; ++i) {
      h ^= static_cast<std::uint64_t>(last(i));
      h *= 1099511628211ULL;
    }
    map.reset();
    state.ResumeTiming();
  }
  // The FNV-1a hash (low 48 bits) of the output's columns, values and row ends.
  state.counters["layout_hash"] = static_cast<double>(h & ((std::uint64_t{1} << 48) - 1));
}
BENCHMARK(BM_CopyOutLayout)
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
