// The services at the end of a fit, through the exported C interface: a
// simulated dataset of 20,000 records with an intercept, 8 covariates (one
// of them far from zero, which the fit centres) and one random factor of
// 500 levels (sigma_g^2 = 0.5, residual 1.0; fixed seed). Arg 0 selects the
// request: 0 none (the leverages of every record are always formed), 1 the
// C-inverse block of the random factor ("cinv"), 2 the regression screen
// of the nine fixed terms ("screen", subsets of 1 to 6 terms). One whole
// fit per benchmark iteration; a service's cost is the difference from the
// run without a request. Counters: AI iterations, the converged flag, the
// rows of the service's table.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tarvex_api.h"

namespace {

constexpr int n_records = 20'000;
constexpr int n_covariates = 8;
constexpr int random_levels = 500;

// Columns y, x1..x8, g (column major).
std::vector<double> simulated_records() {
  std::mt19937_64 gen(20261218);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int> random_level(1, random_levels);
  std::vector<double> u(random_levels);
  for (double& v : u) v = std::sqrt(0.5) * z(gen);
  const std::size_t n = n_records;
  std::vector<double> d((n_covariates + 2) * n);
  for (std::size_t i = 0; i < n; ++i) {
    double y = 10.0;
    for (int c = 1; c <= n_covariates; ++c) {
      const double x = z(gen);
      d[static_cast<std::size_t>(c) * n + i] = c == 1 ? 2000.0 + x : x;
      y += 0.1 * static_cast<double>(c % 3) * x;
    }
    const int g = random_level(gen);
    d[(n_covariates + 1) * n + i] = g;
    d[i] = y + u[static_cast<std::size_t>(g - 1)] + z(gen);
  }
  return d;
}

void BM_FitServices(benchmark::State& state) {
  const std::vector<double> data = simulated_records();
  std::string variables = R"({"name": "y"})", terms = R"("mu")";
  for (int c = 1; c <= n_covariates; ++c) {
    variables += R"(, {"name": "x)" + std::to_string(c) + "\"}";
    terms += R"(, "x)" + std::to_string(c) + "\"";
  }
  variables += R"(, {"name": "g", "field_type": "vt_integer_factor"})";
  const std::string description = R"({"dataset": {"name": "sim", "number_of_observations": )" +
                                  std::to_string(n_records) + R"(, "variables": [)" + variables + "]}}";
  const char* const requests[] = {"", R"(, "cinv": "g")", R"(, "screen": 1)"};
  const char* const tables[] = {"", "TABLE_CINV:VALUES", "TABLE_AISCREEN:REG_SS"};
  const std::string job = R"({"model": {"response": "y", "fixed": {"terms": [)" + terms +
                          R"(]}, "random": {"terms": ["g"]}}, "options": {"maxiterations": 30)" +
                          requests[state.range(0)] + "}}";
  for (auto _ : state) {
    void* h = nullptr;
    int status = 0;
    ctvq_initialise(&status, &h, "TVQ", 3);
    ctvq_input_real_2d(&status, &h, description.c_str(), static_cast<int>(description.size()), data.data(),
                       n_records, n_covariates + 2);
    ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
    int flag = 0, st = 0, iterations = 0, rows = 0;
    ctvq_output_integer_scalar(&st, &h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
    ctvq_output_integer(&st, &h, "TABLE_TRACE:ITER", 16, nullptr, &iterations);
    const std::string table = tables[state.range(0)];
    if (!table.empty()) ctvq_output_real(&st, &h, table.c_str(), static_cast<int>(table.size()), nullptr, &rows);
    state.counters["converged"] = flag;
    state.counters["iterations"] = iterations;
    state.counters["table_rows"] = rows;
    ctvq_cleanup(&h);
    if (status >= 4) {
      state.SkipWithError("fit failed");
      break;
    }
  }
}

BENCHMARK(BM_FitServices)->ArgName("request")->DenseRange(0, 2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
