// Whole REML fits through the exported C interface, as a host runs them: a
// simulated dataset of 10^5 records with a fixed mean and two crossed random
// factors of 10^3 levels each (sigma_a^2 = 0.5, sigma_b^2 = 0.3, residual
// 1.0, fixed seed, levels drawn uniformly so the design is unbalanced) is
// handed over with ctvq_input_real_2d and fitted by ctvq_process on 1 and 8
// threads ("maximum_number_of_threads"). Each benchmark iteration is one
// whole fit: object, dataset, job, fit, results, clean-up.
// Counters: AI iterations (rows of "TABLE_TRACE"), seconds per iteration,
// first_iter_ratio (iteration 1's own time over the mean of the later
// iterations' times, both as the trace messages to a registered monitor
// function give them: iteration 1 alone pays the ordering, the symbolic
// factorisation and the first layouts), the converged flag, LogL, the
// estimated components and the peak resident memory of the process so far
// (ru_maxrss; run one filter per process for a per-configuration peak).
// Arg 2 = 1 adds the "debug" TIMINGS bit, which prints the library's timer
// dump (a phase split) to standard output.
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
// The workload table (BM_Workload*, 1 and 8 threads, no phase timings):
//   nested       2 x 10^5 records, y = 10 + 0.5 x + farm + farm:herd + e,
//                200 farms x 10 herds, components 0.8, 0.3, 1.5;
//   slopes       10^4 subjects x 10 days, a random intercept and slope per
//                subject with an unstructured 2 x 2 matrix (1, 0.1, 0.2)
//                and residual 1;
//   fixed-heavy  10^5 records, a fixed factor of 2000 levels and a random
//                factor of 500 levels (0.5), residual 1;
//   sparse sires the animal model of BM_WholeFitAnimal on a pedigree whose
//                sires come from a tenth of the males (about 20 progeny a
//                sire);
//   animal 10^6  an animal model on 10^6 animals in 20 generations (its
//                A-inverse from a G-inverse file), 2 x 10^6 records.
// The sparse-sire fit's equations end in one dense run of 4,196 positions
// under the fit's elimination order (the root of its supernodes), whose
// factorisation (n^3/3 flops) and selected inverse (2n^3/3) every
// iteration repeats: counters dense_run, dgemm_GFLOPs (the rate of a
// one-thread dgemm of order 2000, measured in the same process just before
// the fit), floor_s (the dense run's flops of all the fit's iterations over
// that rate times the fit's threads: the time of the dense kernels alone)
// and floor_ratio (a fit's wall time up to its results over floor_s).
// BM_Lme4*: the same data written to a CSV file in the temporary folder and
// fitted by REML with lme4 through Rscript (one thread: OPENBLAS and OMP
// threads 1); the time is lmer's own elapsed time (reading excluded),
// reported as manual time, and the counter lmer_cpu_s its processor time
// (user and system; the fits' own figure on a loaded machine is their
// process's processor time). Rscript must be on the path; a benchmark without
// it is skipped. BM_Lme4FixedHeavy is slow (minutes) and large.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ainverse_giv.hpp"
#include "numerics/blas_lapack.hpp"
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

// Minor page faults of the process so far (pages the kernel zeroed or mapped
// on first touch).
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// A monitor function that reads the process's minor faults at every trace
// message (one an iteration, sent at its end, on the fit's calling thread):
// the faults from the end of iteration 1 to the end of the last are those of
// iterations 2 onwards, which keep the work of iteration 1 where it fits.
struct Trace_faults {
  long at_first = -1;
  long at_last = -1;
  long at_before_last = -1;  // at the trace before the last
  int traces = 0;
};
Trace_faults trace_faults;

void count_trace_faults(int32_t* status, const char* text, uint64_t /*length*/) {
  *status = 0;
  if (std::strstr(text, "\"trace\"") == nullptr) return;
  const long now = minor_faults();
  if (trace_faults.traces++ == 0) trace_faults.at_first = now;
  trace_faults.at_before_last = trace_faults.at_last;
  trace_faults.at_last = now;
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

// With WHOLE_FIT_DUMP naming a file, each fit appends to it its trace, the
// components and their variance matrix, the solutions with their standard
// errors, and the records' R^-1 e and their statistic from P_jj, to every
// digit, so that two builds can be compared.
void dump_results(void** h, const char* file) {
  std::ofstream out(file, std::ios::app);
  char text[32];
  for (const char* id : {"TABLE_TRACE:LOGL", "TABLE_VARCOMP:SIGMA", "TABLE_VARVAR:VALUES", "TABLE_SLN:EFFECT",
                         "TABLE_SLN:SE", "TABLE_YHT:RINV", "TABLE_YHT:AOM"}) {
    out << id << "\n";
    for (const double v : real_column(h, id)) {
      std::snprintf(text, sizeof text, "%.17g\n", v);
      out << text;
    }
  }
}

// The "time" of each trace message of the fit under way (seconds of that
// iteration alone), in order. The monitor is called on the fitting thread.
std::vector<double> g_iteration_seconds;

// It also reads the minor faults at each trace message (count_trace_faults),
// before it parses anything.
void trace_monitor(int32_t* status, const char* text, uint64_t length) {
  count_trace_faults(status, text, length);
  *status = 0;
  const std::string_view t(text, length > 0 ? length - 1 : 0);
  if (t.find("\"trace\"") == std::string_view::npos) return;
  const std::size_t at = t.find("\"time\"");
  if (at == std::string_view::npos) return;
  const std::size_t colon = t.find(':', at);
  if (colon == std::string_view::npos) return;
  g_iteration_seconds.push_back(std::strtod(std::string(t.substr(colon + 1, 40)).c_str(), nullptr));
}

// Iteration 1's time over the mean of the later ones (0 for fewer than two).
double first_iteration_ratio(const std::vector<double>& seconds) {
  if (seconds.size() < 2) return 0.0;
  double later = 0.0;
  for (std::size_t i = 1; i < seconds.size(); ++i) later += seconds[i];
  later /= static_cast<double>(seconds.size() - 1);
  return later > 0.0 ? seconds[0] / later : 0.0;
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
  // The order of the dense run that ends the fit's elimination (0: none
  // worth a floor).
  int dense_run = 0;
};

// GFLOP/s of one-thread dgemm products of order 2000 (2 n^3 flops each),
// the best of three: the rate the dense kernels' products run at.
double dgemm_gflops() {
  constexpr std::int64_t n = 2000;
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(n * n)), b(a.size()), c(a.size(), 0.0);
  for (double& v : a) v = u(g);
  for (double& v : b) v = u(g);
  const int blas_threads = tarvex::blas_get_threads();
  tarvex::blas_set_threads(1);
  double best = 0.0;
  for (int k = 0; k < 3; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    tarvex::blas_dgemm('N', 'N', n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 2.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n) / s * 1e-9);
  }
  benchmark::DoNotOptimize(c.data());
  if (blas_threads > 0) tarvex::blas_set_threads(blas_threads);
  return best;
}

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
  const double gflops = fit.dense_run > 0 ? dgemm_gflops() : 0.0;
  double fit_seconds = 0.0;  // wall time up to the results, every fit
  double ratio_sum = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    void* h = nullptr;
    int status = 0;
    ctvq_initialise(&status, &h, "TVQ", 3);
    g_iteration_seconds.clear();
    trace_faults = Trace_faults{};
    ctvq_register_function(&status, &h, reinterpret_cast<void*>(&trace_monitor), "MONITOR_FUNCTION", 16);
    ctvq_input_real_2d(&status, &h, fit.description.c_str(), static_cast<int>(fit.description.size()), fit.columns,
                       fit.rows, fit.n_columns);
    if (status != 0) {
      state.SkipWithError(("dataset refused: " + json_text(&h, "ERROR_INFORMATION")).c_str());
      ctvq_cleanup(&h);
      omp_set_num_threads(process_threads);
      break;
    }
    const long faults_before = minor_faults();
    ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
    const long faults_after = minor_faults();
    if (status >= 4) {
      state.SkipWithError(("fit failed: " + json_text(&h, "ERROR_INFORMATION")).c_str());
      ctvq_cleanup(&h);
      omp_set_num_threads(process_threads);
      break;
    }
    state.PauseTiming();
    fit_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double logl = 0.0;
    int flag = 0;
    ctvq_output_real_scalar(&status, &h, "SCALAR_LOGLIK", 13, &logl);
    ctvq_output_integer_scalar(&status, &h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
    iterations = integer_column_length(&h, "TABLE_TRACE:ITER");
    ratio_sum += first_iteration_ratio(g_iteration_seconds);
    const std::vector<double> sigma = real_column(&h, "TABLE_VARCOMP:SIGMA");
    if (const char* dump = std::getenv("WHOLE_FIT_DUMP")) dump_results(&h, dump);
    state.counters["logl"] = logl;
    state.counters["converged"] = flag;
    state.counters["iterations"] = iterations;
    // Minor faults an iteration after the first (and the faults of the whole
    // fit, set-up, final pass and results included, for scale).
    if (trace_faults.traces > 1)
      state.counters["faults_per_iter_2on"] = static_cast<double>(trace_faults.at_last - trace_faults.at_first) /
                                              static_cast<double>(trace_faults.traces - 1);
    // The same without the last iteration, whose residual pass lays out the
    // records' statistics once for the fit.
    if (trace_faults.traces > 2)
      state.counters["faults_per_iter_2_to_last_but_1"] =
          static_cast<double>(trace_faults.at_before_last - trace_faults.at_first) /
          static_cast<double>(trace_faults.traces - 2);
    if (trace_faults.traces > 0) {
      state.counters["faults_after_last"] = static_cast<double>(faults_after - trace_faults.at_last);
      state.counters["faults_fit"] = static_cast<double>(faults_after - faults_before);
    }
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
    state.counters["first_iter_ratio"] = ratio_sum / static_cast<double>(state.iterations());
    // Seconds per AI iteration of one whole fit (set-up included).
    state.counters["s_per_iter"] = benchmark::Counter(static_cast<double>(state.iterations()) * iterations,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  if (fit.dense_run > 0 && iterations > 0 && gflops > 0.0) {
    const double n = fit.dense_run;
    const double floor_s = iterations * n * n * n / (gflops * 1e9 * static_cast<double>(threads));
    state.counters["dense_run"] = n;
    state.counters["dgemm_GFLOPs"] = gflops;
    state.counters["floor_s"] = floor_s;
    state.counters["floor_ratio"] = fit_seconds / (static_cast<double>(state.iterations()) * floor_s);
  }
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

// The identity of animal k (1-based) as the pedigree file and the data give it.
double animal_identity(int k) { return 2'000'000.0 + 3.0 * k; }

struct Animal_model_data {
  std::string pedigree_file;
  std::vector<double> columns;  // y, animal (column major)
  int rows = 0;                 // two records an animal
  ~Animal_model_data() {
    if (!pedigree_file.empty()) std::filesystem::remove(pedigree_file);
  }
};

// A simulated pedigree in generations of equal size; odd animals of a
// generation are male, even ones female. males_per_generation: the male
// parents of a generation, drawn from the males of the previous one (100
// for the project's pedigree; a tenth of the males, 500, for the sparse-sire
// one); 2 % of sires and 1 % of dams unknown. `mendelian` is each animal's
// Mendelian-sampling fraction of the additive variance (non-inbred rules),
// `a` its additive value for sigma_a^2 = 0.5.
struct Simulated_pedigree {
  std::vector<int> sire, dam;
  std::vector<double> mendelian, a;
};

Simulated_pedigree simulate_pedigree(int animals, int generations, int males_per_generation, std::mt19937_64& g,
                                     std::normal_distribution<double>& z) {
  Simulated_pedigree p{.sire = std::vector<int>(animals + 1, 0),
                       .dam = std::vector<int>(animals + 1, 0),
                       .mendelian = std::vector<double>(animals + 1, 1.0),
                       .a = std::vector<double>(animals + 1, 0.0)};
  const int per_generation = animals / generations;
  for (int gen = 0; gen < generations; ++gen) {
    const int first = gen * per_generation + 1, previous = first - per_generation;
    std::vector<int> males;
    for (int s = 0; s < males_per_generation && gen > 0; ++s)
      males.push_back(previous + 2 * static_cast<int>(g() % (per_generation / 2)));
    for (int k = first; k < first + per_generation; ++k) {
      if (gen > 0) {
        if (g() % 50 != 0) p.sire[k] = males[g() % males.size()];
        if (g() % 100 != 0) p.dam[k] = previous + 1 + 2 * static_cast<int>(g() % (per_generation / 2));
      }
      const int known = (p.sire[k] > 0) + (p.dam[k] > 0);
      p.mendelian[k] = known == 2 ? 0.5 : (known == 1 ? 0.75 : 1.0);
      p.a[k] = 0.5 * (p.a[p.sire[k]] + p.a[p.dam[k]]) + std::sqrt(0.5 * p.mendelian[k]) * z(g);
    }
  }
  return p;
}

// Two records an animal (record i is animal i mod animals + 1), y = 10 + a
// + e with residual variance 1, the animal column in the codes `id` gives.
template <class Id>
void two_records_an_animal(std::vector<double>& columns, int& rows, int animals, const std::vector<double>& a, Id id,
                           std::mt19937_64& g, std::normal_distribution<double>& z) {
  rows = 2 * animals;
  columns.resize(2 * static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    const int k = i % animals + 1;
    columns[static_cast<std::size_t>(i)] = 10.0 + a[static_cast<std::size_t>(k)] + z(g);
    columns[static_cast<std::size_t>(i) + static_cast<std::size_t>(rows)] = id(k);
  }
}

void fill_animal_model_data(Animal_model_data& d, int males_per_generation, const char* tag) {
  std::mt19937_64 g(20261218);
  std::normal_distribution<double> z(0.0, 1.0);
  const Simulated_pedigree p = simulate_pedigree(n_animals, n_generations, males_per_generation, g, z);
  d.pedigree_file = (std::filesystem::temp_directory_path() /
                     ("whole_fit_bench_" + std::string(tag) + std::to_string(::getpid()) + ".ped")).string();
  std::ofstream out(d.pedigree_file);
  char line[80];
  auto id = [](int k) { return k > 0 ? static_cast<long long>(animal_identity(k)) : 0LL; };
  for (int k = 1; k <= n_animals; ++k) {
    std::snprintf(line, sizeof line, "%lld %lld %lld\n", id(k), id(p.sire[k]), id(p.dam[k]));
    out << line;
  }
  two_records_an_animal(d.columns, d.rows, n_animals, p.a, animal_identity, g, z);
}

// Filled in place: the data own their pedigree file, which a copy would lose.
const Animal_model_data& animal_model_data() {
  static Animal_model_data data;
  static const bool filled = (fill_animal_model_data(data, 100, ""), true);
  (void)filled;
  return data;
}

const Animal_model_data& sparse_sire_data() {
  static Animal_model_data data;
  static const bool filled = (fill_animal_model_data(data, n_animals / n_generations / 2 / 10, "sparse_"), true);
  (void)filled;
  return data;
}

Whole_fit animal_fit(const Animal_model_data& data) {
  return {.description = R"({"dataset": {"name": "sim", "number_of_observations": )" +
                         std::to_string(data.rows) +
                         R"(, "variables": [{"name": "y"}, {"name": "animal", "field_type": "vt_integer_factor",)"
                         R"( "is_pedigree_factor": true}]}})",
          .columns = data.columns.data(),
          .rows = data.rows,
          .n_columns = 2,
          .model = R"("model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": ["animal"]}},)"
                   R"( "data_file": {"recode": 1}, "pedigree_file": {"name": ")" + data.pedigree_file + R"("})",
          .simulated = {0.5, 1.0},
          .tolerance = {0.25, 0.1}};
}

void BM_WholeFitAnimal(benchmark::State& state) {
  // An animal term that did not take the pedigree gives components far from
  // the simulated 0.5 and 1.0.
  run_whole_fits(state, animal_fit(animal_model_data()));
}
BENCHMARK(BM_WholeFitAnimal)->Apply(whole_fit_configurations);

// ---- The workload table ----------------------------------------------------

// A simulated dataset, column major, with its column names and whether each
// is a factor (coded 1, 2, ...).
struct Table_data {
  std::vector<std::string> names;
  std::vector<bool> factor;
  std::vector<double> columns;
  int rows = 0;

  double& at(int i, int column) {
    return columns[static_cast<std::size_t>(column) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(i)];
  }
  std::string description() const {
    std::string d = R"({"dataset": {"name": "sim", "number_of_observations": )" + std::to_string(rows) +
                    R"(, "variables": [)";
    for (std::size_t k = 0; k < names.size(); ++k) {
      d += (k ? ", " : "") + std::string(R"({"name": ")") + names[k] + "\"" +
           (factor[k] ? R"(, "field_type": "vt_integer_factor"})" : "}");
    }
    return d + "]}}";
  }
};

Table_data sized(std::vector<std::string> names, std::vector<bool> factor, int rows) {
  Table_data t{.names = std::move(names), .factor = std::move(factor), .rows = rows};
  t.columns.assign(t.names.size() * static_cast<std::size_t>(rows), 0.0);
  return t;
}

// y = 10 + 0.5 x + farm + farm:herd + e; 200 farms x 10 herds, 2 x 10^5
// records spread uniformly over the herds.
const Table_data& nested_data() {
  static const Table_data data = [] {
    constexpr int farms = 200, herds = 10, rows = 200'000;
    Table_data t = sized({"y", "x", "farm", "herd"}, {false, false, true, true}, rows);
    std::mt19937_64 g(20261219);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> uf(farms), uh(farms * herds);
    for (double& v : uf) v = std::sqrt(0.8) * z(g);
    for (double& v : uh) v = std::sqrt(0.3) * z(g);
    for (int i = 0; i < rows; ++i) {
      const int f = static_cast<int>(g() % farms), h = static_cast<int>(g() % herds);
      const double x = z(g);
      t.at(i, 1) = x;
      t.at(i, 2) = f + 1;
      t.at(i, 3) = h + 1;
      t.at(i, 0) = 10.0 + 0.5 * x + uf[static_cast<std::size_t>(f)] +
                   uh[static_cast<std::size_t>(f * herds + h)] + std::sqrt(1.5) * z(g);
    }
    return t;
  }();
  return data;
}

// 10^4 subjects x 10 days (0..9): y = 10 + 0.5 day + u0 + u1 day + e with
// var(u0) 1, cov 0.1, var(u1) 0.2 and residual 1.
const Table_data& slopes_data() {
  static const Table_data data = [] {
    constexpr int subjects = 10'000, days = 10, rows = subjects * days;
    Table_data t = sized({"y", "day", "subj"}, {false, false, true}, rows);
    std::mt19937_64 g(20261220);
    std::normal_distribution<double> z(0.0, 1.0);
    // Cholesky factor of [[1, 0.1], [0.1, 0.2]].
    const double l21 = 0.1, l22 = std::sqrt(0.2 - 0.01);
    for (int s = 0; s < subjects; ++s) {
      const double z1 = z(g), z2 = z(g);
      const double u0 = z1, u1 = l21 * z1 + l22 * z2;
      for (int d = 0; d < days; ++d) {
        const int i = s * days + d;
        t.at(i, 1) = d;
        t.at(i, 2) = s + 1;
        t.at(i, 0) = 10.0 + 0.5 * d + u0 + u1 * d + z(g);
      }
    }
    return t;
  }();
  return data;
}

// 10^5 records; a fixed factor of 2000 levels (effects N(0, 4)) and a random
// factor of 500 levels (0.5); residual 1.
const Table_data& fixed_heavy_data() {
  static const Table_data data = [] {
    constexpr int fixed_levels = 2000, random_levels = 500, rows = 100'000;
    Table_data t = sized({"y", "f", "r"}, {false, true, true}, rows);
    std::mt19937_64 g(20261221);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> bf(fixed_levels), ur(random_levels);
    for (double& v : bf) v = 2.0 * z(g);
    for (double& v : ur) v = std::sqrt(0.5) * z(g);
    for (int i = 0; i < rows; ++i) {
      const int f = static_cast<int>(g() % fixed_levels), r = static_cast<int>(g() % random_levels);
      t.at(i, 1) = f + 1;
      t.at(i, 2) = r + 1;
      t.at(i, 0) = 10.0 + bf[static_cast<std::size_t>(f)] + ur[static_cast<std::size_t>(r)] + z(g);
    }
    return t;
  }();
  return data;
}

// The crossed data of BM_WholeFitCrossed as a table (for lme4).
const Table_data& crossed_data() {
  static const Table_data data = [] {
    Table_data t = sized({"y", "a", "b"}, {false, true, true}, n_records);
    t.columns = simulated_records();
    return t;
  }();
  return data;
}

Whole_fit table_fit(const Table_data& t, std::string model, std::vector<double> simulated,
                    std::vector<double> tolerance) {
  // The description is kept alive by the static cache of each caller.
  return {.description = t.description(),
          .columns = t.columns.data(),
          .rows = t.rows,
          .n_columns = static_cast<int>(t.names.size()),
          .model = std::move(model),
          .simulated = std::move(simulated),
          .tolerance = std::move(tolerance)};
}

void table_configurations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "timings"})->Args({1, 0})->Args({8, 0})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
}

void BM_WorkloadNested(benchmark::State& state) {
  run_whole_fits(state, table_fit(nested_data(),
                                  R"("model": {"response": "y", "fixed": {"terms": ["mu", "x"]},)"
                                  R"( "random": "farm + farm:herd"})",
                                  {0.8, 0.3, 1.5}, {0.35, 0.25, 0.05}));
}
BENCHMARK(BM_WorkloadNested)->Apply(table_configurations);

void BM_WorkloadSlopes(benchmark::State& state) {
  // Components in the order residual, intercept variance, covariance, slope
  // variance; the covariance is judged loosely (its simulated value is small).
  run_whole_fits(state, table_fit(slopes_data(),
                                  R"("model": {"response": "y", "fixed": {"terms": ["mu", "day"]},)"
                                  R"J( "random": "str(subj + day:subj, us(2):id(subj))"})J",
                                  {1.0, 1.0, 0.1, 0.2}, {0.05, 0.15, 0.6, 0.15}));
}
BENCHMARK(BM_WorkloadSlopes)->Apply(table_configurations);

void BM_WorkloadFixedHeavy(benchmark::State& state) {
  run_whole_fits(state, table_fit(fixed_heavy_data(),
                                  R"("model": {"response": "y", "fixed": {"terms": ["mu", "f"]},)"
                                  R"( "random": {"terms": ["r"]}})",
                                  {0.5, 1.0}, {0.25, 0.05}));
}
BENCHMARK(BM_WorkloadFixedHeavy)->Apply(table_configurations);

void BM_WorkloadSparseSires(benchmark::State& state) {
  Whole_fit fit = animal_fit(sparse_sire_data());
  fit.dense_run = 4196;
  run_whole_fits(state, fit);
}
BENCHMARK(BM_WorkloadSparseSires)->Apply(table_configurations);

// 10^6 animals in 20 generations of 5 x 10^4, the male parents of each drawn
// from 500 males of the previous one (1 %, as in the 10^5 pedigree), two
// records an animal. A pedigree file holds at most 833,333 integer
// identities, so the A-inverse comes as a sparse G-inverse file instead
// (Henderson's rules with the Mendelian fractions 1/2, 3/4, 1 of a
// non-inbred pedigree, log|A| in its !LDET header), fitted as giv(animal, 1)
// with the animals coded 1..10^6. Minutes and gigabytes: run it on its own.
struct Million_animal_data {
  std::string giv_file;
  std::vector<double> columns;  // y, animal (column major)
  int rows = 0;
  ~Million_animal_data() {
    if (!giv_file.empty()) std::filesystem::remove(giv_file);
  }
};

void fill_million_animal_data(Million_animal_data& d) {
  constexpr int animals = 1'000'000;
  std::mt19937_64 g(20261219);
  std::normal_distribution<double> z(0.0, 1.0);
  const Simulated_pedigree p = simulate_pedigree(animals, 20, 500, g, z);
  d.giv_file = (std::filesystem::temp_directory_path() /
                ("whole_fit_bench_million_" + std::to_string(::getpid()) + ".giv")).string();
  tarvex::bench::write_ainverse_giv(d.giv_file, animals, p.sire, p.dam, p.mendelian);
  two_records_an_animal(d.columns, d.rows, animals, p.a, [](int k) { return static_cast<double>(k); }, g, z);
}

const Million_animal_data& million_animal_data() {
  static Million_animal_data data;
  static const bool filled = (fill_million_animal_data(data), true);
  (void)filled;
  return data;
}

void BM_WorkloadAnimalMillion(benchmark::State& state) {
  const Million_animal_data& data = million_animal_data();
  run_whole_fits(state,
                 {.description = R"({"dataset": {"name": "sim", "number_of_observations": )" +
                                 std::to_string(data.rows) +
                                 R"(, "variables": [{"name": "y"}, {"name": "animal", "field_type": "vt_integer_factor"}]}})",
                  .columns = data.columns.data(),
                  .rows = data.rows,
                  .n_columns = 2,
                  .model = R"("model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": )"
                           R"([{"name": "giv", "arguments": ["animal", 1], "already_processed": true}]}},)"
                           R"( "grm_file": {"name": ")" + data.giv_file + R"("})",
                  .simulated = {0.5, 1.0},
                  .tolerance = {0.25, 0.1}});
}
BENCHMARK(BM_WorkloadAnimalMillion)->Apply(table_configurations);

// ---- lme4 on the same data -------------------------------------------------

// Writes the table to a CSV file in the temporary folder (once per name).
std::string csv_of(const Table_data& t, const std::string& name) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("whole_fit_bench_" + name + std::to_string(::getpid()) + ".csv"))
          .string();
  std::ofstream out(file);
  for (std::size_t k = 0; k < t.names.size(); ++k) out << (k ? "," : "") << t.names[k];
  out << '\n';
  char cell[40];
  for (int i = 0; i < t.rows; ++i) {
    for (std::size_t k = 0; k < t.names.size(); ++k) {
      std::snprintf(cell, sizeof cell, "%.17g", t.columns[k * static_cast<std::size_t>(t.rows) + static_cast<std::size_t>(i)]);
      out << (k ? "," : "") << cell;
    }
    out << '\n';
  }
  return file;
}

// One lmer fit by REML of the formula on the CSV's data; the factors named
// become factors. Returns lmer's elapsed seconds and the components
// (random-effect variances and the residual variance), or a negative time;
// `cpu` gets lmer's processor seconds (user and system), the figure to
// compare on a loaded machine.
double lme4_fit(const std::string& csv, const std::string& formula, const std::vector<std::string>& factors,
                std::vector<double>& components, double& cpu) {
  const std::string script_file =
      (std::filesystem::temp_directory_path() / ("whole_fit_bench_" + std::to_string(::getpid()) + ".R")).string();
  {
    std::ofstream r(script_file);
    r << "suppressMessages(library(lme4))\n";
    r << "d <- read.csv('" << csv << "')\n";
    for (const std::string& f : factors) r << "d$" << f << " <- factor(d$" << f << ")\n";
    r << "t <- system.time(m <- lmer(" << formula << ", data = d, REML = TRUE))\n";
    r << "v <- as.data.frame(VarCorr(m))$vcov\n";
    r << "cat(t[['elapsed']], t[['user.self']] + t[['sys.self']], v, '\\n')\n";
  }
  components.clear();
  const std::string command = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript --vanilla " + script_file;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1.0;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int rc = ::pclose(pipe);
  std::filesystem::remove(script_file);
  if (rc != 0) return -1.0;
  std::istringstream in(out);
  double seconds = -1.0, v = 0.0;
  in >> seconds >> cpu;
  while (in >> v) components.push_back(v);
  return seconds;
}

void run_lme4(benchmark::State& state, const Table_data& t, const std::string& name, const std::string& formula,
              const std::vector<std::string>& factors) {
  static std::vector<std::pair<std::string, std::string>> written;
  std::string csv;
  for (const auto& w : written)
    if (w.first == name) csv = w.second;
  if (csv.empty()) {
    csv = csv_of(t, name);
    written.emplace_back(name, csv);
  }
  for (auto _ : state) {
    std::vector<double> components;
    double cpu = 0.0;
    const double seconds = lme4_fit(csv, formula, factors, components, cpu);
    if (seconds < 0.0) {
      state.SkipWithError("Rscript with lme4 did not run");
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["lmer_cpu_s"] = cpu;
    for (std::size_t k = 0; k < components.size(); ++k)
      state.counters["vcov" + std::to_string(k + 1)] = components[k];
  }
  // The CSV files go with the process.
  static const struct Remover {
    ~Remover() {
      for (const auto& w : written) std::filesystem::remove(w.second);
    }
  } remover;
  (void)remover;
}

void lme4_configuration(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
}

void BM_Lme4Crossed(benchmark::State& state) {
  run_lme4(state, crossed_data(), "crossed", "y ~ 1 + (1 | a) + (1 | b)", {"a", "b"});
}
BENCHMARK(BM_Lme4Crossed)->Apply(lme4_configuration);

void BM_Lme4Nested(benchmark::State& state) {
  run_lme4(state, nested_data(), "nested", "y ~ 1 + x + (1 | farm) + (1 | farm:herd)", {"farm", "herd"});
}
BENCHMARK(BM_Lme4Nested)->Apply(lme4_configuration);

void BM_Lme4Slopes(benchmark::State& state) {
  run_lme4(state, slopes_data(), "slopes", "y ~ 1 + day + (1 + day | subj)", {"subj"});
}
BENCHMARK(BM_Lme4Slopes)->Apply(lme4_configuration);

void BM_Lme4FixedHeavy(benchmark::State& state) {
  run_lme4(state, fixed_heavy_data(), "fixed_heavy", "y ~ 1 + f + (1 | r)", {"f", "r"});
}
BENCHMARK(BM_Lme4FixedHeavy)->Apply(lme4_configuration);

}  // namespace
