// The per-record residual pass (R^-1 e and P_jj) of a fit that stops at its
// iteration limit, which is when the pass runs on the last iteration: a
// simulated dataset with 20 fixed factors of 100 levels (a dense block of
// about 2,000 equations after absorption) and one random factor of 1,000
// levels, fitted through the exported C interface with "maxiterations": 2.
// Arg 0 is the number of records, arg 1 = 1 adds the "debug" TIMINGS bit,
// whose timer dump on standard output shows the pass under "G5VRIE".
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tarvex_api.h"

namespace {

constexpr int n_fixed = 20;
constexpr int fixed_levels = 100;
constexpr int random_levels = 1'000;
constexpr int debug_timings_bit = 256;

// Columns y, f1..f20, g (column major).
std::vector<double> simulated_records(int n_records) {
  std::mt19937_64 gen(20261219);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int> fixed_level(1, fixed_levels), random_level(1, random_levels);
  std::vector<double> u(random_levels);
  for (double& v : u) v = std::sqrt(0.5) * z(gen);
  const std::size_t n = n_records;
  std::vector<double> d((n_fixed + 2) * n);
  for (std::size_t i = 0; i < n; ++i) {
    double y = 10.0;
    for (int f = 1; f <= n_fixed; ++f) {
      const int l = fixed_level(gen);
      d[static_cast<std::size_t>(f) * n + i] = l;
      y += 0.01 * static_cast<double>(l % 7);
    }
    const int g = random_level(gen);
    d[(n_fixed + 1) * n + i] = g;
    d[i] = y + u[static_cast<std::size_t>(g - 1)] + z(gen);
  }
  return d;
}

void BM_ResidualPassAtIterationLimit(benchmark::State& state) {
  const int n_records = static_cast<int>(state.range(0));
  const std::vector<double> data = simulated_records(n_records);
  std::string variables = R"({"name": "y"})", terms = R"("mu")";
  for (int f = 1; f <= n_fixed; ++f) {
    variables += R"(, {"name": "f)" + std::to_string(f) + R"(", "field_type": "vt_integer_factor"})";
    terms += R"(, "f)" + std::to_string(f) + "\"";
  }
  variables += R"(, {"name": "g", "field_type": "vt_integer_factor"})";
  const std::string description = R"({"dataset": {"name": "sim", "number_of_observations": )" +
                                  std::to_string(n_records) + R"(, "variables": [)" + variables + "]}}";
  const std::string job = R"({"model": {"response": "y", "fixed": {"terms": [)" + terms +
                          R"(]}, "random": {"terms": ["g"]}}, "options": {"maxiterations": 2)" +
                          (state.range(1) != 0 ? R"(, "debug": )" + std::to_string(debug_timings_bit) : std::string()) +
                          "}}";
  for (auto _ : state) {
    void* h = nullptr;
    int status = 0;
    ctvq_initialise(&status, &h, "TVQ", 3);
    ctvq_input_real_2d(&status, &h, description.c_str(), static_cast<int>(description.size()), data.data(),
                       n_records, n_fixed + 2);
    ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
    ctvq_cleanup(&h);
    if (status >= 4) {
      state.SkipWithError("fit failed");
      break;
    }
  }
}

BENCHMARK(BM_ResidualPassAtIterationLimit)
    ->ArgNames({"records", "timings"})
    ->Args({2'500, 1})
    ->Args({5'000, 1})
    ->Args({10'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
