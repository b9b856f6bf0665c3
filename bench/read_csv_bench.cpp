// Reading a CSV data file of 10^6 records x 10 fields into the data store
// through the data phase (line reader, line parser, record loop): a string
// factor of 1000 labels, an integer factor of 1000 values and eight variates
// written with 6 significant digits. The yardstick reads the same file and
// converts every field with strtod; both report MB/s and records/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fit_job/new_aidtin.hpp"
#include "fit_job/read_data_file.hpp"
#include "read_job_data.hpp"

namespace tarvex {
namespace {

constexpr std::int64_t n_records = 1000000;
constexpr std::int64_t n_fields = 10;

const std::string& csv_file() {
  static const std::string name = [] {
    const std::string n = (std::filesystem::temp_directory_path() / "read_csv_bench.csv").string();
    std::ofstream out(n, std::ios::binary);
    std::mt19937_64 gen(5);
    std::uniform_int_distribution<int> level(1, 1000);
    std::normal_distribution<double> z;
    char b[64];
    std::string line;
    for (std::int64_t i = 0; i < n_records; ++i) {
      line = "site" + std::to_string(level(gen)) + "," + std::to_string(100000 + 7 * level(gen));
      for (std::int64_t j = 2; j < n_fields; ++j) {
        std::snprintf(b, sizeof b, ",%.6g", z(gen));
        line += b;
      }
      line += '\n';
      out << line;
    }
    return n;
  }();
  return name;
}

double file_megabytes() { return double(std::filesystem::file_size(csv_file())) / 1e6; }

void BM_read_csv_file(benchmark::State& state) {
  std::string variables = R"([{"name":"site","field_type":"vt_string_factor"},
      {"name":"g","field_type":"vt_integer_factor"})";
  for (std::int64_t j = 3; j <= n_fields; ++j) variables += ",{\"name\":\"x" + std::to_string(j) + "\"}";
  const std::string job =
      R"({"data_file":{"name":")" + csv_file() + R"("},"dataset":{"variables":)" + variables + "]}}";
  for (auto _ : state) {
    if (bench::read_job_data(job) != n_records) state.SkipWithError("reading failed");
  }
  state.counters["MB_per_s"] = benchmark::Counter(file_megabytes() * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["records_per_s"] =
      benchmark::Counter(double(n_records) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_read_csv_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The yardstick: the file read whole and every field converted by strtod
// (labels too: strtod reads them as 0).
void BM_strtod_loop(benchmark::State& state) {
  const std::string& name = csv_file();
  for (auto _ : state) {
    std::ifstream in(name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double sum = 0.0;
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end) {
      char* q = nullptr;
      sum += std::strtod(p, &q);
      p = q;
      while (p < end && *p != ',' && *p != '\n') ++p;
      ++p;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["MB_per_s"] = benchmark::Counter(file_megabytes() * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["records_per_s"] =
      benchmark::Counter(double(n_records) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_strtod_loop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tarvex
