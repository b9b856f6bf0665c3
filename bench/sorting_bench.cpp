// The index sorts on 10^7 keys against std::sort doing the same job (an
// index vector 1..n ordered by the keys it points to), and std::sort of the
// keys themselves for scale. Keys are uniform random reals and integers with
// a fixed seed, made once outside the timings; setting the index to 1..n is
// inside every timing (the library's sorts do it themselves).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "error_handler_type.hpp"
#include "numerics/sorting.hpp"

namespace {

using tarvex::Array1;
using tarvex::Array2;
using i64 = std::int64_t;

// At 8 bytes a key, each key set and each index vector takes 80 MB.
constexpr i64 n_keys = 10'000'000;

// The keys are built on the first call and then shared by the three real-key benchmarks, so a sort
// that works in place must take its own copy.
const Array1<double>& real_keys() {
  static const Array1<double> k = [] {
    std::mt19937_64 rng(2718);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Array1<double> a = Array1<double>::sized(n_keys);
    for (double& x : a) x = u(rng);
    return a;
  }();
  return k;
}

const Array1<i64>& integer_keys() {
  static const Array1<i64> k = [] {
    std::mt19937_64 rng(3141);
    Array1<i64> a = Array1<i64>::sized(n_keys);
    // Dropping the low bit of the 64-bit draw leaves a value from 0 to 2^63 - 1, so the cast to a
    // signed integer never gives a negative key.
    for (i64& x : a) x = static_cast<i64>(rng() >> 1);
    return a;
  }();
  return k;
}

void BM_sortrx(benchmark::State& state) {
  const Array1<double>& k = real_keys();
  Array1<i64> index = Array1<i64>::sized(n_keys);
  for (auto _ : state) {
    tarvex::sortrx(n_keys, k, index);
    benchmark::DoNotOptimize(index.data());
  }
}

void BM_std_sort_index_by_real_key(benchmark::State& state) {
  const Array1<double>& k = real_keys();
  std::vector<i64> index(static_cast<std::size_t>(n_keys));
  const double* key = k.data();
  for (auto _ : state) {
    std::iota(index.begin(), index.end(), i64{1});
    // The index values count from 1 but the raw pointer counts from 0, hence the - 1: index value
    // 1 reads key[0]. Equal keys may end in either order, as std::sort is not stable.
    std::sort(index.begin(), index.end(), [key](i64 a, i64 b) { return key[a - 1] < key[b - 1]; });
    benchmark::DoNotOptimize(index.data());
  }
}

void BM_std_sort_real_keys(benchmark::State& state) {
  const Array1<double>& k = real_keys();
  std::vector<double> copy;
  for (auto _ : state) {
    state.PauseTiming();
    // The sort is in place, so without a fresh copy every pass after the first would time already
    // sorted input. The copy is made while the clock is paused.
    copy = k.vec();
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_sortix(benchmark::State& state) {
  const Array1<i64>& k = integer_keys();
  Array1<i64> index = Array1<i64>::sized(n_keys);
  for (auto _ : state) {
    // The same index array serves every iteration, with no reset in this loop.
    tarvex::sortix(n_keys, k, index);
    benchmark::DoNotOptimize(index.data());
  }
}

void BM_std_sort_index_by_integer_key(benchmark::State& state) {
  const Array1<i64>& k = integer_keys();
  std::vector<i64> index(static_cast<std::size_t>(n_keys));
  const i64* key = k.data();
  for (auto _ : state) {
    std::iota(index.begin(), index.end(), i64{1});
    std::sort(index.begin(), index.end(), [key](i64 a, i64 b) { return key[a - 1] < key[b - 1]; });
    benchmark::DoNotOptimize(index.data());
  }
}

void BM_myquicksort(benchmark::State& state) {
  const Array1<i64>& k = integer_keys();
  Array2<i64> keys = Array2<i64>::sized(2, n_keys);
  // This sort takes a two-dimensional key array, so the shared keys are copied into row 1 once,
  // ahead of the timed loop.
  for (i64 i = 1; i <= n_keys; ++i) keys(1, i) = k(i);
  Array1<i64> index = Array1<i64>::sized(n_keys);
  for (auto _ : state) {
    // Restarting from 1..n keeps a later iteration from beginning with the order the previous one
    // left behind.
    std::iota(index.begin(), index.end(), i64{1});
    tarvex::Error_handler errh;
    tarvex::myquicksort(errh, keys, index, n_keys);
    benchmark::DoNotOptimize(index.data());
  }
}

}  // namespace

// Benchmarks run in the order registered here, so in a full run this one builds the real keys and
// BM_sortix the integer ones, both before their timed loops.
BENCHMARK(BM_sortrx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_sort_index_by_real_key)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_sort_real_keys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sortix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_std_sort_index_by_integer_key)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_myquicksort)->Unit(benchmark::kMillisecond);
