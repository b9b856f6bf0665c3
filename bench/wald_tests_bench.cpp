// The Wald tests at the end of a fit, through the exported C interface: a
// simulated dataset of 10^5 records with 20 fixed factors of 100 levels
// each (2,000 fixed-effect columns: the leading factors, up to the default
// dense limit of about 800 equations, in the dense block, the others in
// sparse rows, each record adding to some 13 sparse rows of up to ~2,000
// elements) and one random factor of 1,000 levels (sigma_g^2 = 0.5,
// residual 1.0; fixed seed, levels drawn uniformly). Arg 0 selects the Wald request: 0 none (F-inc only), 1
// denominator DF by numerical derivatives (one extra iteration per variance
// parameter plus the Lambda and DenDF of every term), 2 the same with the
// conditional tests, 3 numerical DenDF with the adjusted F (option "kadj":
// the bias-adjusted variance matrix from two further iterations per
// variance parameter and one at the final parameters), 4 denominator DF by
// algebraic derivatives (each term in the model of the terms before it;
// one pass to the absorption at the final parameters, then the derivative
// set from dense copies of the equations: refused with a notice beyond
// about 2,900 equations, so on the 2,000-column configuration it shows what
// the refusal costs: the tests without DenDF), 5 the same with the
// adjusted F (from the derivative set, no extra iteration), 6 no request
// and the fit stopped at its limit of 2 iterations with the phase timings
// printed: the residual pass of the last iteration, under "G5VRIE", on the
// filled factor of the crossed fixed factors.
// One whole fit per benchmark iteration; the Wald phase
// is the difference between a run with a request and the run without, to be
// set against "s_per_iter" (seconds per AI iteration). Counters: AI
// iterations, the converged flag, the peak resident memory (run one
// configuration per process for a per-configuration peak). Arg 1 is the
// number of levels of each fixed factor: 100 is the configuration above, 10
// a small one (200 fixed-effect columns) for a quick comparison. Arg 2 is
// the number of records (10^5 above; 10^4 where the fit itself is quick, so
// that the Wald phase stands out of the difference; 2,000 records with 5
// levels a fit of seconds).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tarvex_api.h"

namespace {

constexpr int n_fixed = 20;
constexpr int random_levels = 1'000;

// Columns y, f1..f20, g (column major), for the given fixed-factor level count.
std::vector<double> simulated_records(int fixed_levels, int n_records) {
  std::mt19937_64 gen(20261218);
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

double peak_rss_mib() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_maxrss) / 1024.0;
}

void BM_WaldTests(benchmark::State& state) {
  const int n_records = static_cast<int>(state.range(2));
  const std::vector<double> data = simulated_records(static_cast<int>(state.range(1)), n_records);
  std::string variables = R"({"name": "y"})", terms = R"("mu")";
  for (int f = 1; f <= n_fixed; ++f) {
    variables += R"(, {"name": "f)" + std::to_string(f) + R"(", "field_type": "vt_integer_factor"})";
    terms += R"(, "f)" + std::to_string(f) + "\"";
  }
  variables += R"(, {"name": "g", "field_type": "vt_integer_factor"})";
  const std::string description = R"({"dataset": {"name": "sim", "number_of_observations": )" +
                                  std::to_string(n_records) + R"(, "variables": [)" + variables + "]}}";
  const char* const requests[] = {"", R"(, "wald": {"den_df": "numeric"})",
                                  R"(, "wald": {"den_df": "numeric", "ss_type": "conditional"})",
                                  R"(, "wald": {"den_df": "numeric"})", R"(, "wald": {"den_df": "algebraic"})",
                                  R"(, "wald": {"den_df": "algebraic"})", ""};
  const char* const adjusted[] = {"", "", "", R"(, "kadj": 1)", "", R"(, "kadj": 1)", R"(, "debug": 256)"};
  const std::string job = R"({"model": {"response": "y", "fixed": {"terms": [)" + terms +
                          R"(]}, "random": {"terms": ["g"]}}, "options": {"maxiterations": )" +
                          (state.range(0) == 6 ? "2" : "30") +
                          adjusted[state.range(0)] + "}" + requests[state.range(0)] + "}";
  for (auto _ : state) {
    void* h = nullptr;
    int status = 0;
    ctvq_initialise(&status, &h, "TVQ", 3);
    ctvq_input_real_2d(&status, &h, description.c_str(), static_cast<int>(description.size()), data.data(),
                       n_records, n_fixed + 2);
    ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
    int flag = 0, st = 0, iterations = 0;
    ctvq_output_integer_scalar(&st, &h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
    ctvq_output_integer(&st, &h, "TABLE_TRACE:ITER", 16, nullptr, &iterations);
    int rows = 0;
    ctvq_output_real(&st, &h, "TABLE_WALD:FINC", 15, nullptr, &rows);
    state.counters["converged"] = flag;
    state.counters["iterations"] = iterations;
    state.counters["wald_rows"] = rows;
    ctvq_cleanup(&h);
    if (status >= 4) {
      state.SkipWithError("fit failed");
      break;
    }
    state.counters["s_per_iter"] = benchmark::Counter(
        static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_WaldTests)
    ->ArgNames({"request", "levels", "records"})
    ->Args({0, 100, 100'000})
    ->Args({1, 100, 100'000})
    ->Args({2, 100, 100'000})
    ->Args({3, 100, 100'000})
    ->Args({4, 100, 100'000})
    ->Args({0, 100, 10'000})
    ->Args({1, 100, 10'000})
    ->Args({3, 100, 10'000})
    ->Args({6, 100, 10'000})
    ->Args({0, 10, 100'000})
    ->Args({1, 10, 100'000})
    ->Args({2, 10, 100'000})
    ->Args({3, 10, 100'000})
    ->Args({4, 10, 100'000})
    ->Args({5, 10, 100'000})
    ->Args({0, 10, 10'000})
    ->Args({1, 10, 10'000})
    ->Args({2, 10, 10'000})
    ->Args({3, 10, 10'000})
    ->Args({4, 10, 10'000})
    ->Args({5, 10, 10'000})
    ->Args({0, 5, 2'000})
    ->Args({1, 5, 2'000})
    ->Args({3, 5, 2'000})
    ->Args({4, 5, 2'000})
    ->Args({5, 5, 2'000})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
