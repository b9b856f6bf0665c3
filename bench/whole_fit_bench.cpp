// Whole REML fits through the exported C interface, as a host runs them: a
// simulated dataset of 10^5 records with a fixed mean and two crossed random
// factors of 10^3 levels each (sigma_a^2 = 0.5, sigma_b^2 = 0.3, residual
// 1.0, fixed seed, levels drawn uniformly so the design is unbalanced) is
// handed over with ctvq_input_real_2d and fitted by ctvq_process on 1 and 8
// threads ("maximum_number_of_threads"). Each benchmark iteration is one
// whole fit: object, dataset, job, fit, results, clean-up.
// Counters: AI iterations (rows of "TABLE_TRACE"), seconds per iteration,
// the converged flag, LogL, the estimated components and the peak resident
// memory of the process so far (ru_maxrss; run one filter per process for a
// per-configuration peak). Arg 2 = 1 adds the "debug" TIMINGS bit, which
// prints the library's timer dump (a phase split) to standard output.
// BM_WholeFitAnimal: an animal model, y = mean + animal + residual, with the
// animal term on the inverse relationship matrix of a simulated pedigree of
// 10^5 animals in 10 generations (10^4 each; male parents drawn from 100
// males of the previous generation, female parents from its females, 2% and
// 1% of them unknown; fixed seed), written once to a pedigree file in the
// temporary folder (removed at exit) that the job names in "pedigree_file";
// 2 x 10^5 records (two per animal; sigma_a^2 = 0.5, residual 1.0) handed
// over with ctvq_input_real_2d, the identity column coded through the
// pedigree's directory ("recode"). Same counters; set-up (pedigree stage
// included) is inside the timing.
// BLAS threads are not set by the fit: OPENBLAS_NUM_THREADS bounds them.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "tarvex_api.h"

namespace {

constexpr int n_records = 100'000;
constexpr int n_levels = 1'000;
constexpr std::int64_t debug_timings_bit = 256;

// Columns y, a, b (column major), made once.
const std::vector<double>& simulated_records() {
  static const std::vector<double> data = [] {
    std::mt19937_64 g(20261217);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_int_distribution<int> level(1, n_levels);
    std::vector<double> ua(n_levels), ub(n_levels);
    for (double& v : ua) v = std::sqrt(0.5) * z(g);
    for (double& v : ub) v = std::sqrt(0.3) * z(g);
    std::vector<double> d(3 * static_cast<std::size_t>(n_records));
    for (std::size_t i = 0; i < static_cast<std::size_t>(n_records); ++i) {
      const int a = level(g), b = level(g);
      d[i + n_records] = a;
      d[i + 2 * static_cast<std::size_t>(n_records)] = b;
      d[i] = 10.0 + ua[static_cast<std::size_t>(a - 1)] + ub[static_cast<std::size_t>(b - 1)] + z(g);
    }
    return d;
  }();
  return data;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kB on Linux
}

// The length of an integer result column (a first call with no room asks
// for it).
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

// The JSON text of an output identifier ("" when there is none).
std::string json_text(void** h, const std::string& id) {
  int status = 0, len = 0;
  ctvq_output_json(&status, h, id.c_str(), static_cast<int>(id.size()), nullptr, &len);
  if (len <= 0) return {};
  std::string text(static_cast<std::size_t>(len), '\0');
  ctvq_output_json(&status, h, id.c_str(), static_cast<int>(id.size()), text.data(), &len);
  return text.c_str();
}

// One whole fit per benchmark iteration: object, dataset, job, fit, results,
// clean-up. A fit that did not converge, or whose components lie far from
// the simulated ones (relative tolerances), is no figure.
struct Whole_fit {
  std::string description;  // the dataset's description
  const double* columns = nullptr;
  int rows = 0;
  int n_columns = 0;
  std::string model;        // the job's members before "options"
  std::vector<double> simulated;
  std::vector<double> tolerance;
};

void run_whole_fits(benchmark::State& state, const Whole_fit& fit) {
  // A fit leaves its thread count as the process's OpenMP default, which caps
  // every later fit; each run starts again from the count the process began
  // with.
  static const int process_threads = omp_get_max_threads();
  const auto threads = state.range(0);
  const bool timings = state.range(1) != 0;
  const std::string job = "{" + fit.model + R"(, "options": {"maxiterations": 30, "maximum_number_of_threads": )" +
                          std::to_string(threads) +
                          (timings ? R"(, "debug": )" + std::to_string(debug_timings_bit) : std::string()) + "}}";
  const std::size_t n_components = fit.simulated.size();
  int iterations = 0;
  for (auto _ : state) {
    void* h = nullptr;
    int status = 0;
    ctvq_initialise(&status, &h, "TVQ", 3);
    ctvq_input_real_2d(&status, &h, fit.description.c_str(), static_cast<int>(fit.description.size()), fit.columns,
                       fit.rows, fit.n_columns);
    if (status != 0) {
      state.SkipWithError(("dataset refused: " + json_text(&h, "ERROR_INFORMATION")).c_str());
      ctvq_cleanup(&h);
      omp_set_num_threads(process_threads);
      break;
    }
    ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
    if (status >= 4) {
      state.SkipWithError(("fit failed: " + json_text(&h, "ERROR_INFORMATION")).c_str());
      ctvq_cleanup(&h);
      omp_set_num_threads(process_threads);
      break;
    }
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
    for (std::size_t k = 0; k < sigma.size() && k < n_components; ++k)
      state.counters["sigma" + std::to_string(k + 1)] = sigma[k];
    ctvq_cleanup(&h);
    omp_set_num_threads(process_threads);
    state.ResumeTiming();
    bool plausible = sigma.size() == n_components;
    for (std::size_t k = 0; plausible && k < n_components; ++k)
      plausible = std::fabs(sigma[k] / fit.simulated[k] - 1.0) < fit.tolerance[k];
    if (flag != 1 || !plausible) {
      std::string what = "implausible fit: flag ";
      what.append(std::to_string(flag)).append(", ").append(std::to_string(iterations));
      what.append(" iterations, LogL ").append(std::to_string(logl)).append(", components");
      for (const double v : sigma) what.append(" ").append(std::to_string(v));
      state.SkipWithError(what.c_str());
      break;
    }
  }
  if (iterations > 0) {
    // Seconds per AI iteration of one whole fit (set-up included).
    state.counters["s_per_iter"] = benchmark::Counter(static_cast<double>(state.iterations()) * iterations,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Every whole-fit benchmark runs on 1 and 8 threads, without and with the
// phase timings, once per process configuration (a fit takes seconds).
void whole_fit_configurations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "timings"})
      ->Args({1, 0})
      ->Args({8, 0})
      ->Args({1, 1})
      ->Args({8, 1})
      ->Unit(benchmark::kSecond)
      ->UseRealTime()
      ->Iterations(1);
}

void BM_WholeFitCrossed(benchmark::State& state) {
  // The factor coding belongs to the host's description: the fit takes its
  // variables from the first dataset description it holds.
  run_whole_fits(
      state,
      {.description = R"({"dataset": {"name": "sim", "number_of_observations": )" + std::to_string(n_records) +
                      R"(, "variables": [{"name": "y"}, {"name": "a", "field_type": "vt_integer_factor"},)"
                      R"( {"name": "b", "field_type": "vt_integer_factor"}]}})",
       .columns = simulated_records().data(),
       .rows = n_records,
       .n_columns = 3,
       .model = R"("model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["a", "b"]}})",
       .simulated = {0.5, 0.3, 1.0},
       .tolerance = {0.25, 0.25, 0.05}});
}
BENCHMARK(BM_WholeFitCrossed)->Apply(whole_fit_configurations);

constexpr int n_animals = 100'000;
constexpr int n_generations = 10;
constexpr int n_animal_records = 2 * n_animals;

// The identity of animal k (1-based) as the pedigree file and the data give it.
double animal_identity(int k) { return 2'000'000.0 + 3.0 * k; }

struct Animal_model_data {
  std::string pedigree_file;
  std::vector<double> columns;  // y, animal (column major)
  ~Animal_model_data() {
    if (!pedigree_file.empty()) std::filesystem::remove(pedigree_file);
  }
};

const Animal_model_data& animal_model_data() {
  static const Animal_model_data data = [] {
    Animal_model_data d;
    std::mt19937_64 g(20261218);
    std::normal_distribution<double> z(0.0, 1.0);
    const int per_generation = n_animals / n_generations;
    std::vector<int> sire(n_animals + 1, 0), dam(n_animals + 1, 0);
    std::vector<double> a(n_animals + 1, 0.0);
    for (int gen = 0; gen < n_generations; ++gen) {
      const int first = gen * per_generation + 1, previous = first - per_generation;
      std::vector<int> males;
      // Odd animals of a generation are male, even ones female.
      for (int s = 0; s < 100 && gen > 0; ++s) males.push_back(previous + 2 * static_cast<int>(g() % (per_generation / 2)));
      for (int k = first; k < first + per_generation; ++k) {
        if (gen > 0) {
          if (g() % 50 != 0) sire[k] = males[g() % males.size()];
          if (g() % 100 != 0) dam[k] = previous + 1 + 2 * static_cast<int>(g() % (per_generation / 2));
        }
        const int known = (sire[k] > 0) + (dam[k] > 0);
        const double mendelian = known == 2 ? 0.5 : (known == 1 ? 0.75 : 1.0);
        a[k] = 0.5 * (a[sire[k]] + a[dam[k]]) + std::sqrt(0.5 * mendelian) * z(g);
      }
    }
    d.pedigree_file = (std::filesystem::temp_directory_path() /
                       ("whole_fit_bench_" + std::to_string(::getpid()) + ".ped")).string();
    std::ofstream out(d.pedigree_file);
    char line[80];
    auto id = [](int k) { return k > 0 ? static_cast<long long>(animal_identity(k)) : 0LL; };
    for (int k = 1; k <= n_animals; ++k) {
      std::snprintf(line, sizeof line, "%lld %lld %lld\n", id(k), id(sire[k]), id(dam[k]));
      out << line;
    }
    d.columns.resize(2 * static_cast<std::size_t>(n_animal_records));
    for (int i = 0; i < n_animal_records; ++i) {
      const int k = i % n_animals + 1;
      d.columns[static_cast<std::size_t>(i)] = 10.0 + a[k] + z(g);
      d.columns[static_cast<std::size_t>(i) + n_animal_records] = animal_identity(k);
    }
    return d;
  }();
  return data;
}

void BM_WholeFitAnimal(benchmark::State& state) {
  const Animal_model_data& data = animal_model_data();
  // An animal term that did not take the pedigree gives components far from
  // the simulated 0.5 and 1.0.
  run_whole_fits(
      state,
      {.description = R"({"dataset": {"name": "sim", "number_of_observations": )" +
                      std::to_string(n_animal_records) +
                      R"(, "variables": [{"name": "y"}, {"name": "animal", "field_type": "vt_integer_factor",)"
                      R"( "is_pedigree_factor": true}]}})",
       .columns = data.columns.data(),
       .rows = n_animal_records,
       .n_columns = 2,
       .model = R"("model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["animal"]}},)"
                R"( "data_file": {"recode": 1}, "pedigree_file": {"name": ")" + data.pedigree_file + R"("})",
       .simulated = {0.5, 1.0},
       .tolerance = {0.25, 0.1}});
}
BENCHMARK(BM_WholeFitAnimal)->Apply(whole_fit_configurations);

}  // namespace
