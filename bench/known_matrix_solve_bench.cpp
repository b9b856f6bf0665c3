// The relationship matrix applied to vectors by solving with its stored
// inverse (g5vwvq), as the working variates of a factor-analytic term with
// zero specific variances crossed with a pedigree need it once per
// iteration: the factorisation of a pedigree inverse (Henderson's rules,
// no inbreeding) of 10 000 and 100 000 animals, each with two known
// parents past 5% founders, and one solve with it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "iteration/working_variates/g5vwvq.hpp"
#include "numerics/ainv_mtx_type.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

// A pedigree inverse of n animals as a sparse known matrix (lower rows).
Ainv_mtxs pedigree_inverse(i64 n) {
  std::vector<std::map<i64, double>> rows(static_cast<std::size_t>(n + 1));
  auto add = [&](i64 i, i64 j, double v) {
    if (i < j) std::swap(i, j);
    rows[static_cast<std::size_t>(i)][j] += v;
  };
  std::uint64_t state = 12345;
  auto next = [&](i64 below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<i64>((state >> 33) % static_cast<std::uint64_t>(below)) + 1;
  };
  const i64 founders = n / 20 + 1;
  for (i64 i = 1; i <= n; ++i) {
    if (i <= founders) {
      add(i, i, 1.0);
      continue;
    }
    const i64 s = next(i - 1);
    i64 d = next(i - 1);
    if (d == s) d = s > 1 ? s - 1 : s + 1;
    const double a = 2.0;  // 1 / (1/2)
    add(i, i, a);
    add(i, s, -a / 2.0);
    add(i, d, -a / 2.0);
    add(s, s, a / 4.0);
    add(d, d, a / 4.0);
    add(s, d, a / 4.0);
  }
  std::vector<double> values;
  std::vector<i64> starts, cols;
  for (i64 i = 1; i <= n; ++i) {
    starts.push_back(static_cast<i64>(values.size()));
    for (const auto& [j, v] : rows[static_cast<std::size_t>(i)]) {
      values.push_back(v);
      cols.push_back(j);
    }
  }
  Error_handler errh;
  Ainv_mtxs known;
  const i64 p = amtxs_get_free_pos(errh, known);
  Ainv_mtx& e = known.m(p);
  e.storage_type = storage_sparse;
  e.nrow = n;
  std::vector<i64> index = starts;
  index.insert(index.end(), cols.begin(), cols.end());
  e.ainv = Array1<double>::from(values);
  e.lainv = Array1<i64>::from(index);
  return known;
}

void BM_factor(benchmark::State& state) {
  const i64 n = state.range(0);
  const Ainv_mtxs known = pedigree_inverse(n);
  for (auto _ : state) {
    Error_handler errh;
    Known_solver solver;
    benchmark::DoNotOptimize(g5vwvq_factor(errh, known, 1, n, 1.0, solver));
  }
}
BENCHMARK(BM_factor)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_apply(benchmark::State& state) {
  const i64 n = state.range(0);
  const Ainv_mtxs known = pedigree_inverse(n);
  Error_handler errh;
  Known_solver solver;
  g5vwvq_factor(errh, known, 1, n, 1.0, solver);
  Array1<double> x = Array1<double>::sized(n, 1.0);
  for (auto _ : state) {
    state.PauseTiming();
    x.fill(1.0);
    state.ResumeTiming();
    g5vwvq_apply(solver, x, 1, 1);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_apply)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
