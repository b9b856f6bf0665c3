// The genomic relationship matrix from markers in 2-bit packing: G = Z W Z'
// over n genotypes and m markers (codes 0..2, centred at 1, weights 1/S).
//  - unpack: decoding every packed code into its centred value one value at
//    a time, as the marker effects read them (values/s);
//  - form: the library's formation of G alone (panels of decoded markers,
//    one product per tile of the lower triangle on an OpenMP team);
//  - gblupgiv: formation and inversion of G, as a fit runs it;
//  - dsyrk: the same lower triangle by one dsyrk per panel of 1000 decoded
//    markers on BLAS's own threads (the yardstick for the formation);
//  - invert: the inversion of a formed G alone.
// GFLOP/s counts n^2 m for a formation. Peak resident memory (KiB) is a
// counter of each run: it is the process's peak, so run one benchmark per
// process to read it. Thread counts are OpenMP and BLAS threads. Shapes
// 1000 x 10000 and 2000 x 20000 run in seconds; the 5000 x 50000 and
// 20000 x 50000 shapes are registered too (minutes: select them with
// --benchmark_filter; they run one iteration).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "error_handler_type.hpp"
#include "genomic/gblupeffects.hpp"
#include "genomic/gblupgiv.hpp"
#include "genomic/gblupgiv_worker.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/dense_inverse.hpp"

extern "C" void dsyrk_(const char* uplo, const char* trans, const tarvex::blas_int* n, const tarvex::blas_int* k,
                       const double* alpha, const double* a, const tarvex::blas_int* lda, const double* beta,
                       double* c, const tarvex::blas_int* ldc, tarvex::fortran_strlen uplo_len,
                       tarvex::fortran_strlen trans_len);

namespace {

using i64 = std::int64_t;
using tarvex::Marker_data;

Marker_data& markers(i64 n, i64 m) {
  static std::map<std::pair<i64, i64>, Marker_data> cache;
  const auto key = std::make_pair(n, m);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  Marker_data md;
  md.smode = 2;
  md.per_word = 16;
  md.missing_code = 3;
  md.scale = 1.0f;
  md.ids = n;
  md.markers = m;
  md.nsd = 0;
  md.rdata = tarvex::Array2<std::int64_t>::sized((m + 15) / 16, n, 0);
  md.centres = tarvex::Array1<double>::sized(m, 1.0);
  md.weights = tarvex::Array1<double>::sized(m, 0.0);
  std::mt19937_64 rng(static_cast<std::uint64_t>(n * 131 + m));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double s = 0.0;
  for (i64 j = 1; j <= m; ++j) {
    const double p = 0.05 + 0.9 * u(rng);
    s += 2.0 * p * (1.0 - p);
    for (i64 i = 1; i <= n; ++i) tarvex::mdt_set_code(md, i, j, (u(rng) < p ? 1 : 0) + (u(rng) < p ? 1 : 0));
  }
  for (i64 j = 1; j <= m; ++j) md.weights(j) = 1.0 / s;
  return cache.emplace(key, std::move(md)).first->second;
}

void set_threads(int threads) {
  omp_set_num_threads(threads);
  tarvex::blas_set_threads(threads);
}

void peak_memory(benchmark::State& state) {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  state.counters["peak_KiB"] = static_cast<double>(r.ru_maxrss);
}

void BM_unpack(benchmark::State& state) {
  const Marker_data& md = markers(state.range(0), state.range(1));
  for (auto _ : state) {
    double sum = 0.0;
    for (i64 j = 1; j <= md.markers; ++j)
      for (i64 i = 1; i <= md.ids; ++i) sum += tarvex::marker_centred_value(md, i, j);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(md.ids * md.markers),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  peak_memory(state);
}

void BM_form(benchmark::State& state) {
  const Marker_data& md = markers(state.range(0), state.range(1));
  const int threads = static_cast<int>(state.range(2));
  set_threads(1);  // BLAS is called from inside the team
  const i64 n = md.ids;
  for (auto _ : state) {
    tarvex::Error_handler errh;
    tarvex::Array1<double> g = tarvex::Array1<double>::sized(n * (n + 1) / 2, 0.0);
    if (!tarvex::form_relationship(errh, md, tarvex::relationship_blocking(n), threads, g))
      state.SkipWithError("G could not be formed");
    benchmark::DoNotOptimize(g.data());
  }
  const double nd = static_cast<double>(n);
  state.counters["GFLOP/s"] = benchmark::Counter(nd * nd * static_cast<double>(md.markers) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  peak_memory(state);
}

void BM_gblupgiv(benchmark::State& state) {
  Marker_data& md = markers(state.range(0), state.range(1));
  set_threads(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    tarvex::Error_handler errh;
    tarvex::Ainv_mtx entry;
    tarvex::gblupgiv(errh, entry, md, 0);
    if (errh.terminate) state.SkipWithError("G could not be inverted");
  }
  const double n = static_cast<double>(md.ids);
  state.counters["GFLOP/s(form)"] = benchmark::Counter(n * n * static_cast<double>(md.markers) * 1e-9,
                                                       benchmark::Counter::kIsIterationInvariantRate);
  peak_memory(state);
  set_threads(1);
}

void BM_dsyrk(benchmark::State& state) {
  const Marker_data& md = markers(state.range(0), state.range(1));
  set_threads(static_cast<int>(state.range(2)));
  const i64 n = md.ids;
  constexpr i64 panel = 1000;
  std::vector<double> z(static_cast<std::size_t>(n * panel));
  std::vector<double> g(static_cast<std::size_t>(n * n));
  for (auto _ : state) {
    std::fill(g.begin(), g.end(), 0.0);
    for (i64 first = 1; first <= md.markers; first += panel) {
      const i64 k = std::min(panel, md.markers - first + 1);
      for (i64 c = 0; c < k; ++c) {
        const double w = std::sqrt(md.weights(first + c));
        for (i64 i = 1; i <= n; ++i)
          z[static_cast<std::size_t>(c * n + i - 1)] = w * tarvex::marker_centred_value(md, i, first + c);
      }
      const tarvex::blas_int nn = static_cast<tarvex::blas_int>(n), kk = static_cast<tarvex::blas_int>(k);
      const double one = 1.0;
      dsyrk_("L", "N", &nn, &kk, &one, z.data(), &nn, &one, g.data(), &nn, 1, 1);
    }
    benchmark::DoNotOptimize(g.data());
  }
  const double nd = static_cast<double>(n);
  state.counters["GFLOP/s"] = benchmark::Counter(nd * nd * static_cast<double>(md.markers) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  peak_memory(state);
  set_threads(1);
}

void BM_invert(benchmark::State& state) {
  Marker_data& md = markers(state.range(0), state.range(1));
  const i64 n = md.ids;
  // G itself: the inverse of the library's inverse is not needed; form G by
  // gblupgiv once (on 8 threads, untimed) and invert its inverse back, which
  // costs the same.
  set_threads(8);
  tarvex::Error_handler errh;
  tarvex::Ainv_mtx entry;
  tarvex::gblupgiv(errh, entry, md, 0);
  set_threads(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    state.PauseTiming();
    tarvex::Array1<double> a = entry.ainv;
    state.ResumeTiming();
    double logdet = 0.0;
    std::int64_t info = 0;
    tarvex::smilm(errh, a, n, logdet, false, info);
    if (info != 0) state.SkipWithError("not positive definite");
  }
  peak_memory(state);
  set_threads(1);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (const auto& [n, m] : {std::pair<i64, i64>{1000, 10000}, {2000, 20000}})
    for (const int t : {1, 8}) b->Args({n, m, t});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void large_shapes(benchmark::internal::Benchmark* b) {
  for (const auto& [n, m] : {std::pair<i64, i64>{5000, 50000}, {20000, 50000}})
    for (const int t : {1, 8}) b->Args({n, m, t});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

}  // namespace

BENCHMARK(BM_unpack)->Args({1000, 10000})->Args({5000, 50000})->Args({20000, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_form)->Apply(shapes);
BENCHMARK(BM_form)->Apply(large_shapes);
BENCHMARK(BM_gblupgiv)->Apply(shapes);
BENCHMARK(BM_gblupgiv)->Apply(large_shapes);
BENCHMARK(BM_dsyrk)->Apply(shapes);
BENCHMARK(BM_dsyrk)->Apply(large_shapes);
BENCHMARK(BM_invert)->Apply(shapes);
BENCHMARK(BM_invert)->Apply(large_shapes);
