// The dense inverse of one long supernode run alone (invert_run_block), the
// kernel that takes most of an animal model's selected inverse: the factor's
// dense tail of the sire workload is one run of about 4,200 columns and one
// row below them. Args: the run's columns ns, its rows below m, the thread
// count (BLAS single-threaded, as in a fit). The block is made once from a
// fixed seed (unit lower weights small enough that the inverse stays of
// order one, a positive Z on R x R) and copied in before each timing; the
// pieces run as the selected inverse runs them, as tasks of a team that
// claim them in increasing order. inverse_hash: the FNV-1a hash (low 48
// bits) of the bits of the result, to see that a change leaves every
// element as it was and that the thread count changes none.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "equations/g5vwva_internal.hpp"
#include "numerics/blas_lapack.hpp"

namespace {

using tarvex::wva::i64;

struct Block {
  i64 ns = 0, m = 0;
  std::vector<double> f, root_d;
};

Block make_block(i64 ns, i64 m) {
  const i64 nf = ns + m;
  Block b{.ns = ns, .m = m, .f = std::vector<double>(static_cast<std::size_t>(nf * nf), 0.0),
          .root_d = std::vector<double>(static_cast<std::size_t>(ns))};
  std::mt19937_64 g(20261225);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double scale = 1.0 / static_cast<double>(ns);
  for (i64 j = 0; j < ns; ++j)
    for (i64 i = j + 1; i < nf; ++i) b.f[static_cast<std::size_t>(i + j * nf)] = scale * u(g);
  for (i64 j = 0; j < m; ++j)
    for (i64 i = j; i < m; ++i) {
      const double v = i == j ? 1.0 + 0.5 * u(g) : 0.1 * scale * u(g);
      b.f[static_cast<std::size_t>(ns + i + (ns + j) * nf)] = v;
      b.f[static_cast<std::size_t>(ns + j + (ns + i) * nf)] = v;
    }
  for (double& r : b.root_d) r = std::sqrt(1.5 + u(g));
  return b;
}

void BM_InvertRunBlock(benchmark::State& state) {
  const i64 ns = state.range(0), m = state.range(1), threads = state.range(2);
  tarvex::blas_set_threads(1);
  const Block b0 = make_block(ns, m);
  const i64 tiles = (ns + tarvex::wva::run_tile - 1) / tarvex::wva::run_tile;
  std::vector<double> f, h(static_cast<std::size_t>(m * ns)),
      q(static_cast<std::size_t>(ns * tarvex::wva::run_tile)),
      dg(static_cast<std::size_t>(tiles * tarvex::wva::run_tile * tarvex::wva::run_tile));
  const auto invert = [&] {
    const tarvex::wva::Run_block rb{.f = f.data(), .ns = ns, .m = m, .root_d = b0.root_d.data(), .h = h.data(),
                                    .q = q.data(), .dg = dg.data()};
    if (threads <= 1) {
      tarvex::wva::invert_run_block(
          rb, [](i64 n, const std::function<void(i64)>& fn) { tarvex::wva::run_pieces(n, 1, fn); });
      return;
    }
#pragma omp parallel num_threads(static_cast<int>(threads))
#pragma omp single
    tarvex::wva::invert_run_block(
        rb, [&](i64 n, const std::function<void(i64)>& fn) { tarvex::wva::run_pieces(n, threads, fn); });
  };
  for (auto _ : state) {
    state.PauseTiming();
    f = b0.f;
    state.ResumeTiming();
    invert();
  }
  // The lower triangle is the result; the upper one means nothing.
  const i64 nf = ns + m;
  std::uint64_t hash = 1469598103934665603ULL;
  for (i64 j = 0; j < ns; ++j)
    for (i64 i = j; i < nf; ++i) {
      hash ^= std::bit_cast<std::uint64_t>(f[static_cast<std::size_t>(i + j * nf)]);
      hash *= 1099511628211ULL;
    }
  state.counters["inverse_hash"] = static_cast<double>(hash & ((std::uint64_t{1} << 48) - 1));
}
BENCHMARK(BM_InvertRunBlock)
    ->ArgsProduct({{4196}, {1, 300}, {1, 8}})
    ->Args({1500, 40, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
