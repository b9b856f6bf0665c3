// A whole fit of a 50 x 50 field trial through the exported C interface:
// 2500 plots in data order by column (so the residual layout sorts them),
// 500 genotypes in five randomly placed replicates (random, variance 0.5),
// and a separable ar1(row) x ar1(col) residual (rho 0.6 and 0.4, variance
// 1.0) simulated by filtering white noise along rows and then columns.
// Each benchmark iteration is one whole fit: object, dataset, job, fit,
// results, clean-up. Counters: AI iterations (rows of "TABLE_TRACE"),
// seconds per iteration, the converged flag, LogL and the components.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tarvex_api.h"

namespace {

constexpr int n_rows = 50, n_cols = 50, n_genotypes = 500;
constexpr int n_plots = n_rows * n_cols;

// Columns y, row, col, gen (column major), made once.
const std::vector<double>& simulated_field() {
  static const std::vector<double> data = [] {
    std::mt19937_64 g(20261217);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> u(n_genotypes);
    for (double& v : u) v = std::sqrt(0.5) * z(g);
    std::vector<double> e(n_plots);  // e[(r - 1) * n_cols + c - 1]
    const double rr = 0.6, rc = 0.4;
    for (int r = 0; r < n_rows; ++r)
      for (int c = 0; c < n_cols; ++c) {
        const double w = z(g);
        e[r * n_cols + c] = c == 0 ? w : rc * e[r * n_cols + c - 1] + std::sqrt(1 - rc * rc) * w;
      }
    for (int r = 1; r < n_rows; ++r)
      for (int c = 0; c < n_cols; ++c)
        e[r * n_cols + c] = rr * e[(r - 1) * n_cols + c] + std::sqrt(1 - rr * rr) * e[r * n_cols + c];
    std::vector<int> layout(n_plots);
    for (int k = 0; k < n_plots; ++k) layout[k] = k % n_genotypes + 1;
    std::shuffle(layout.begin(), layout.end(), g);
    std::vector<double> d(4 * static_cast<std::size_t>(n_plots));
    int i = 0;
    for (int c = 0; c < n_cols; ++c)
      for (int r = 0; r < n_rows; ++r, ++i) {
        const int k = layout[r * n_cols + c];
        d[i] = 10.0 + u[k - 1] + e[r * n_cols + c];
        d[i + n_plots] = r + 1;
        d[i + 2 * n_plots] = c + 1;
        d[i + 3 * n_plots] = k;
      }
    return d;
  }();
  return data;
}

int integer_column_length(void** h, const std::string& id) {
  int status = 0, n = 0;
  ctvq_output_integer(&status, h, id.c_str(), static_cast<int>(id.size()), nullptr, &n);
  return n;
}

std::vector<double> real_column(void** h, const std::string& id) {
  int status = 0, n = 0;
  ctvq_output_real(&status, h, id.c_str(), static_cast<int>(id.size()), nullptr, &n);
  if (n <= 0) return {};
  std::vector<double> v(static_cast<std::size_t>(n));
  ctvq_output_real(&status, h, id.c_str(), static_cast<int>(id.size()), v.data(), &n);
  return status == 0 ? v : std::vector<double>{};
}

void BM_FieldTrialAr1Ar1(benchmark::State& state) {
  const std::vector<double>& data = simulated_field();
  static const int process_threads = omp_get_max_threads();
  const auto threads = state.range(0);
  const std::string description =
      R"({"dataset": {"name": "field", "number_of_observations": )" + std::to_string(n_plots) +
      R"(, "variables": [{"name": "y"}, {"name": "row", "field_type": "vt_integer_factor"},)"
      R"( {"name": "col", "field_type": "vt_integer_factor"}, {"name": "gen", "field_type": "vt_integer_factor"}]}})";
  const std::string job = R"j({"model": {"response": "y", "fixed": "mu", "random": "gen",)j"
                          R"j( "residual": "ar1(row):ar1(col)"}, "options": {"maxiterations": 30,)j"
                          R"j( "maximum_number_of_threads": )j" +
                          std::to_string(threads) + "}}";
  int iterations = 0;
  for (auto _ : state) {
    void* h = nullptr;
    int status = 0;
    ctvq_initialise(&status, &h, "TVQ", 3);
    ctvq_input_real_2d(&status, &h, description.c_str(), static_cast<int>(description.size()), data.data(),
                       n_plots, 4);
    ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
    state.PauseTiming();
    double logl = 0.0;
    int flag = 0;
    ctvq_output_real_scalar(&status, &h, "SCALAR_LOGLIK", 13, &logl);
    ctvq_output_integer_scalar(&status, &h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
    iterations = integer_column_length(&h, "TABLE_TRACE:ITER");
    const std::vector<double> sigma = real_column(&h, "TABLE_VARCOMP:SIGMA");
    state.counters["logl"] = logl;
    state.counters["converged"] = flag;
    state.counters["iterations"] = iterations;
    for (std::size_t k = 0; k < sigma.size() && k < 4; ++k) state.counters["sigma" + std::to_string(k + 1)] = sigma[k];
    ctvq_cleanup(&h);
    omp_set_num_threads(process_threads);
    state.ResumeTiming();
    if (flag != 1) {
      state.SkipWithError("the fit did not converge");
      break;
    }
  }
  if (iterations > 0)
    state.counters["s_per_iter"] = benchmark::Counter(static_cast<double>(state.iterations()) * iterations,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FieldTrialAr1Ar1)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
