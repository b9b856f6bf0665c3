// The blocked generalised inverse g5vsmige against LAPACK's dsytrf + dsytri
// on the same matrix in the same run, for orders 500, 2000 and 4000 on 1, 2
// and 4 threads (OpenMP threads for g5vsmige, BLAS threads for LAPACK).
//
// The main matrix is symmetric, positive definite and diagonally dominant,
// as an AI matrix is positive definite: g5vsmige then works mostly in 4x4
// blocks, whose row updates are serial. A negative-definite copy makes every
// pivot a 1x1 pivot, whose row updates are the threaded ones; it is run too,
// to show that path. Each matrix is made once per order with a fixed seed;
// the copy into the work array is outside the timings.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "error_handler_type.hpp"
#include "numerics/blas_lapack.hpp"
#include "numerics/blocked_inverse.hpp"

namespace {

using tarvex::Array1;
using tarvex::blas_int;
using i64 = std::int64_t;

// Packed lower triangle of a random symmetric matrix with entries in (-1, 1)
// off the diagonal and n + 1 on it (positive definite by diagonal dominance).
const Array1<double>& packed_matrix(i64 n) {
  static std::map<i64, Array1<double>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(static_cast<std::uint64_t>(n));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Array1<double> a = Array1<double>::sized(n * (n + 1) / 2);
  for (i64 i = 1; i <= n; ++i)
    for (i64 j = 1; j <= i; ++j) a(i * (i - 1) / 2 + j) = (i == j) ? static_cast<double>(n + 1) : u(rng);
  return cache.emplace(n, std::move(a)).first->second;
}

void set_threads(int threads) {
  omp_set_num_threads(threads);
  tarvex::blas_set_threads(threads);
}

void run_g5vsmige(benchmark::State& state, double sign) {
  const i64 n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const Array1<double>& source = packed_matrix(n);
  set_threads(threads);
  Array1<double> a;
  for (auto _ : state) {
    state.PauseTiming();
    a = source;
    if (sign < 0)
      for (double& x : a) x = -x;
    state.ResumeTiming();
    tarvex::Error_handler errh;
    double logdet = 0.0;
    i64 nzero = 0, nneg = 0;
    tarvex::g5vsmige(errh, {.a = a, .logdet = logdet, .nzero = nzero, .n = n, .nneg = nneg});
    benchmark::DoNotOptimize(a.data());
    if (nzero != 0 || errh.terminate) state.SkipWithError("unexpected singular rows");
  }
  set_threads(1);
}

void BM_g5vsmige(benchmark::State& state) { run_g5vsmige(state, 1.0); }
void BM_g5vsmige_negative_definite(benchmark::State& state) { run_g5vsmige(state, -1.0); }

void BM_dsytrf_dsytri(benchmark::State& state) {
  const i64 n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const Array1<double>& source = packed_matrix(n);
  set_threads(threads);
  const blas_int nb = static_cast<blas_int>(n);
  std::vector<double> full(static_cast<std::size_t>(n * n));
  std::vector<blas_int> ipiv(static_cast<std::size_t>(n));
  // Workspace: the larger of dsytrf's optimal size and dsytri's 2n.
  blas_int info = 0, lwork = -1;
  double query = 0.0;
  dsytrf_("L", &nb, full.data(), &nb, ipiv.data(), &query, &lwork, &info, 1);
  lwork = std::max<blas_int>(static_cast<blas_int>(query), 2 * nb);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  for (auto _ : state) {
    state.PauseTiming();
    // Lower triangle, column-major: element (i, j), i >= j, at (j - 1) n + i - 1.
    for (i64 i = 1; i <= n; ++i)
      for (i64 j = 1; j <= i; ++j)
        full[static_cast<std::size_t>((j - 1) * n + i - 1)] = source(i * (i - 1) / 2 + j);
    state.ResumeTiming();
    dsytrf_("L", &nb, full.data(), &nb, ipiv.data(), work.data(), &lwork, &info, 1);
    if (info == 0) dsytri_("L", &nb, full.data(), &nb, ipiv.data(), work.data(), &info, 1);
    benchmark::DoNotOptimize(full.data());
    if (info != 0) state.SkipWithError("LAPACK failed");
  }
  set_threads(1);
}

void orders_and_threads(benchmark::internal::Benchmark* b) {
  for (i64 n : {500, 2000, 4000})
    for (i64 t : {1, 2, 4}) b->Args({n, t});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

void threaded_path(benchmark::internal::Benchmark* b) {
  for (i64 t : {1, 2, 4}) b->Args({2000, t});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

}  // namespace

BENCHMARK(BM_g5vsmige)->Apply(orders_and_threads);
BENCHMARK(BM_dsytrf_dsytri)->Apply(orders_and_threads);
BENCHMARK(BM_g5vsmige_negative_definite)->Apply(threaded_path);
