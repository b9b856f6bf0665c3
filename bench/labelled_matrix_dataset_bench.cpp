// Relationship matrices held in a host dataset: taking a labelled square
// matrix of order n (n x n values in column order, its symmetry checked)
// into the packed lower triangle, against taking the same triangle from a
// one-column packed dataset. Both read from the host's memory; the counters
// give the values taken per second, so the rows compare directly. The host
// matrices are built once per order, outside the timings.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/user_dataset_store_type.hpp"
#include "error_handler_type.hpp"
#include "genomic/getgiv.hpp"

namespace {

using i64 = std::int64_t;

// A symmetric matrix of order n, column order, and its packed lower triangle.
struct Host_matrix {
  std::vector<double> square;
  std::vector<double> packed;
};

const Host_matrix& host_matrix(i64 n) {
  static std::map<i64, Host_matrix> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(static_cast<std::uint64_t>(n));
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  Host_matrix h;
  h.square.assign(static_cast<std::size_t>(n * n), 0.0);
  for (i64 j = 0; j < n; ++j)
    for (i64 i = j; i < n; ++i) {
      const double x = i == j ? 2.0 + u(rng) : u(rng) / static_cast<double>(n);
      h.square[static_cast<std::size_t>(j * n + i)] = x;
      h.square[static_cast<std::size_t>(i * n + j)] = x;
    }
  for (i64 i = 0; i < n; ++i)
    for (i64 j = 0; j <= i; ++j) h.packed.push_back(h.square[static_cast<std::size_t>(j * n + i)]);
  return cache.emplace(n, std::move(h)).first->second;
}

void take(benchmark::State& state, bool square) {
  const i64 n = state.range(0);
  const Host_matrix& h = host_matrix(n);
  tarvex::Error_handler errh;
  tarvex::User_dataset_store store;
  const std::string description =
      square ? R"({"dataset": {"name": "K", "storage_order": "so_column_major", "number_of_observations": )" +
                   std::to_string(n) + R"(, "number_of_variables": )" + std::to_string(n) + "}}"
             : R"({"dataset": {"name": "P", "storage_order": "so_column_major", "number_of_observations": )" +
                   std::to_string(h.packed.size()) + R"(, "variables": [{"name": "P"}]}})";
  if (square) {
    tarvex::udst_add(store, errh, description, h.square.data(), n, n);
  } else {
    tarvex::udst_add(store, errh, description, h.packed.data(), static_cast<i64>(h.packed.size()), 1);
  }
  if (errh.terminate) {
    state.SkipWithError("the dataset was refused");
    return;
  }
  tarvex::Getgiv_settings s;
  s.name = std::string(square ? "K" : "P");
  s.datasets = &store;
  s.dataset = 1;
  s.variable = 1;
  s.square_order = square ? n : 0;
  for (auto _ : state) {
    tarvex::Giv_read r;
    tarvex::l_copy_dense_from_udstore(errh, s, r);
    benchmark::DoNotOptimize(r.values.data());
    if (errh.terminate || r.order != n) {
      state.SkipWithError("the matrix was not taken");
      break;
    }
  }
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(n * (n + 1) / 2), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_labelled_square(benchmark::State& state) { take(state, true); }
void BM_packed_column(benchmark::State& state) { take(state, false); }

BENCHMARK(BM_labelled_square)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_packed_column)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
