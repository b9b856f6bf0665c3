// Whole REML fits through the exported C interface with and without
// prediction columns: 10^5 simulated records (fixed seed) with two fixed
// factors T (30 levels) and A (20 levels) crossed at random, a random block
// factor of 500 levels, y = mean + T + A + block + residual. Arg 0 chooses
// the job: 0 no predict statement; 1 the T x A table (600 cells) with SEDs
// (all 600 x 601 / 2 variances and covariances), averaged over nothing;
// 2 the T margin with SEDs, averaged over A; 3 the T margin with SEDs
// averaged over the T x A combinations present in the data (the present
// table's scan of every record, then 600 weighted cells gathered into 30
// columns); 4 the three-way T x A x blk table over blocks 1 to 5 (3000
// cells) with SEDs (4.5 million variances and covariances). Arg 1 is the
// number of threads
// ("maximum_number_of_threads"). Each benchmark iteration is one whole fit.
// The difference between Arg 0 and the others is the cost of the
// prediction design before the iterations and of the absorption of the
// columns in the last one. Counters: the converged flag, the status, and
// the peak resident memory of the process so far (run one filter per
// process for a per-configuration peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tarvex_api.h"

namespace {

constexpr int n_records = 100'000;
constexpr int n_t = 30, n_a = 20, n_blocks = 500;

// Columns y, T, A, blk (column major), made once.
const std::vector<double>& simulated_records() {
  static const std::vector<double> data = [] {
    std::mt19937_64 g(20261218);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_int_distribution<int> t(1, n_t), a(1, n_a), b(1, n_blocks);
    std::vector<double> ub(n_blocks);
    for (double& v : ub) v = 0.7 * z(g);
    const auto n = static_cast<std::size_t>(n_records);
    std::vector<double> d(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const int ti = t(g), ai = a(g), bi = b(g);
      d[i + n] = ti;
      d[i + 2 * n] = ai;
      d[i + 3 * n] = bi;
      d[i] = 10.0 + 0.1 * ti - 0.05 * ai + ub[static_cast<std::size_t>(bi - 1)] + z(g);
    }
    return d;
  }();
  return data;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_FitWithPredictions(benchmark::State& state) {
  const auto job_kind = state.range(0);
  const auto threads = state.range(1);
  const std::vector<double>& records = simulated_records();
  const std::string description =
      R"({"dataset": {"name": "sim", "storage_order": "so_column_major", "number_of_observations": )" +
      std::to_string(n_records) +
      R"(, "variables": [{"name": "y"}, {"name": "T", "number_of_levels": 30}, )"
      R"({"name": "A", "number_of_levels": 20}, {"name": "blk", "number_of_levels": 500}]}})";
  const std::string predict =
      job_kind == 0   ? std::string()
      : job_kind == 1 ? R"(, "predict": [{"classify": ["T", "A"], "options": {"sed": true}}])"
      : job_kind == 2 ? R"(, "predict": [{"classify": "T", "options": {"sed": true}}])"
      : job_kind == 3 ? R"(, "predict": [{"classify": "T", "present": ["T", "A"], "options": {"sed": true}}])"
                      : R"(, "predict": [{"classify": "T:A:blk", "levels": {"blk": [1, 2, 3, 4, 5]},)"
                        R"( "options": {"sed": true}}])";
  const std::string job = R"({"model": {"response": "y", "fixed": {"terms": ["mu", "T", "A"]},)"
                          R"( "random": {"terms": ["blk"]}}, "options": {"maxiterations": 20, )"
                          R"("maximum_number_of_threads": )" +
                          std::to_string(threads) + "}" + predict + "}";
  int status = 0;
  double converged = 0.0;
  for (auto _ : state) {
    void* h = nullptr;
    ctvq_initialise(&status, &h, "TVQ", 3);
    std::vector<double> copy = records;
    ctvq_input_real_2d(&status, &h, description.c_str(), static_cast<int>(description.size()), copy.data(),
                       n_records, 4);
    ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
    benchmark::DoNotOptimize(status);
    std::string text(1 << 16, '\0');
    int len = static_cast<int>(text.size()), st = 0;
    const std::string name = "SCALAR_FINAL_MESSAGE";
    ctvq_output_json(&st, &h, name.c_str(), static_cast<int>(name.size()), text.data(), &len);
    converged = text.find("LogL Converged") != std::string::npos ? 1.0 : 0.0;
    ctvq_cleanup(&h);
  }
  state.counters["status"] = status;
  state.counters["converged"] = converged;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_FitWithPredictions)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
