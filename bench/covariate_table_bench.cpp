// Reading a dense covariate table of R rows of n covariates: as text (one
// line a row, keys shuffled) and as unformatted binary records of 8-byte
// reals, both sorted by key after reading. The counter gives the values
// read per second. The files are written once per shape into the temporary
// folder, outside the timings.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "error_handler_type.hpp"
#include "genomic/getmbf_dense.hpp"

namespace {

using i64 = std::int64_t;

// The files of one shape: text and binary.
std::pair<std::string, std::string> table_files(i64 rows, i64 columns) {
  static std::map<std::pair<i64, i64>, std::pair<std::string, std::string>> cache;
  const auto key = std::make_pair(rows, columns);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const std::string stem = (std::filesystem::temp_directory_path() /
                            ("covtable_bench_" + std::to_string(::getpid()) + "_" + std::to_string(rows) + "x" +
                             std::to_string(columns)))
                               .string();
  std::mt19937_64 rng(static_cast<std::uint64_t>(rows * 7919 + columns));
  std::uniform_int_distribution<int> code(0, 2);
  std::ofstream text(stem + ".txt");
  std::ofstream binary(stem + ".dbl", std::ios::binary);
  std::vector<double> record(static_cast<std::size_t>(columns + 1));
  for (i64 r = 0; r < rows; ++r) {
    // Keys in a scrambled order (a step coprime to the row count).
    record[0] = static_cast<double>(1 + (r * 7919) % rows);
    for (i64 j = 1; j <= columns; ++j) record[static_cast<std::size_t>(j)] = code(rng) - 1.0;
    char buf[32];
    for (i64 j = 0; j <= columns; ++j) {
      std::snprintf(buf, sizeof buf, "%g", record[static_cast<std::size_t>(j)]);
      text << buf << (j < columns ? ' ' : '\n');
    }
    const auto len = static_cast<std::int32_t>(record.size() * 8);
    binary.write(reinterpret_cast<const char*>(&len), 4);
    binary.write(reinterpret_cast<const char*>(record.data()), len);
    binary.write(reinterpret_cast<const char*>(&len), 4);
  }
  return cache.emplace(key, std::make_pair(stem + ".txt", stem + ".dbl")).first->second;
}

void read_table(benchmark::State& state, bool binary) {
  const i64 rows = state.range(0), columns = state.range(1);
  const auto [text, bin] = table_files(rows, columns);
  for (auto _ : state) {
    tarvex::Error_handler errh;
    tarvex::Mbf_dense_table t;
    const bool ok = tarvex::mbf_read_dense(errh, binary ? bin : text, {.binary = binary}, t);
    if (!ok || t.rows != rows || t.columns != columns) state.SkipWithError("table not read");
    benchmark::DoNotOptimize(t.work.data());
  }
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(rows * (columns + 1)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_text_table(benchmark::State& state) { read_table(state, false); }
void BM_binary_table(benchmark::State& state) { read_table(state, true); }

// A text line holds at most 4072 characters: about 1300 of these fields.
BENCHMARK(BM_text_table)->Args({1000, 1000})->Args({4000, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_binary_table)->Args({1000, 1000})->Args({4000, 2000})->Args({200, 60000})->Unit(benchmark::kMillisecond);

}  // namespace
