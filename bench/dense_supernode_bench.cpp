// The dense kernels of the absorption through the dense generalised inverse
// of a positive definite matrix of order 2000: the factorisation alone (the
// dense supernode: n^3/3 flops) and the whole inverse (the dense supernode
// and the blocked back pass: about n^3 flops), on 1 and 8 threads. BLAS is
// kept single-threaded, as in a fit. Counter GFLOPs: the flop count over the
// time.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>

#include "numerics/blas_lapack.hpp"
#include "numerics/packed_storage.hpp"
#include "numerics/smidense.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

constexpr i64 order = 2000;

const Array1<double>& matrix() {
  static const Array1<double> a = [] {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Array1<double> m(1, packed_size(order), 0.0);
    for (i64 i = 1; i <= order; ++i) {
      for (i64 j = 1; j < i; ++j) m(packed_lower(i, j)) = u(rng) / static_cast<double>(order);
      m(packed_lower(i, i)) = 2.0;
    }
    return m;
  }();
  return a;
}

void run(benchmark::State& state, i64 inverse_switch, double flops) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  blas_set_threads(1);
  for (auto _ : state) {
    state.PauseTiming();
    Array1<double> a = matrix();
    Array1<double> c;
    Array1<i64> q;
    double logdet = 0.0;
    i64 nn = 0, ns = 0, ng = 0;
    Error_handler errh;
    state.ResumeTiming();
    smidense(errh, Smidense_args{.a = a, .n = order, .logdet = logdet, .c = c, .q = q, .n_null = nn,
                                 .n_singular = ns, .n_negative = ng, .inverse_switch = inverse_switch,
                                 .tolerance_option = 0});
    if (errh.terminate || ns != 0) state.SkipWithError("inverse failed");
  }
  state.counters["GFLOPs"] =
      benchmark::Counter(flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DenseFactor(benchmark::State& state) {
  const double n = static_cast<double>(order);
  run(state, smidense_factor_only, n * n * n / 3.0);
}
BENCHMARK(BM_DenseFactor)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DenseInverse(benchmark::State& state) {
  const double n = static_cast<double>(order);
  run(state, smidense_invert, n * n * n);
}
BENCHMARK(BM_DenseInverse)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
