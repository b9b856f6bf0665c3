// How a whole animal-model fit grows with the number of animals, on a
// pedigree shaped as breeders have it: overlapping generations, a few
// thousand sires at 10^6 animals, one or two records an animal.
//
// The pedigree: animals born in 20 years of equal size (year 0 the founders,
// no parents known). Each year from year 1 picks animals/5000 new sires
// among the males born the year before (odd animals are male, even ones
// female); a sire serves three years, so an animal's sire is drawn from the
// sires picked in its own year and the two before (about animals/250 sires
// in all: 40, 400, 3,800 at 10^4, 10^5, 10^6). Its dam is drawn from the
// females born two to six years before it (fewer in the first years). 2 % of
// sires and 1 % of dams are unknown. Each animal has one or two records (even
// odds), y = 10 + a + e with sigma_a^2 = 0.5 and residual 1.0, a drawn by
// the non-inbred rules (half the parents' sum plus Mendelian sampling of
// 1/2, 3/4 or 1 times sigma_a^2). Fixed seed.
//
// A pedigree file holds at most 833,333 whole-number identities, so at every
// size the A-inverse (Henderson's rules for the same non-inbred fractions,
// log|A| in the !LDET header) is written once to a G-inverse file in the
// temporary folder (removed at exit) and fitted as giv(animal, 1), the
// animals coded 1..n: all sizes then take the same route through the fit.
//
// BM_AnimalGrowthFit (args: animals, threads): one whole fit per benchmark
// iteration through the exported C interface (object, dataset, job, fit,
// results, clean-up; the file is written before the timing). Counters:
// AI iterations, seconds per iteration, the converged flag, LogL, the two
// components, the number of sires, records, and the peak resident memory of
// the process (ru_maxrss: run one size and thread count per process with
// --benchmark_filter, or read /usr/bin/time -v).
//
// BM_AnimalGrowthDenseRun (arg: animals): the same pedigree and records as
// mixed-model equations (the mean in the dense block, ratio 2), ordered as a
// fit orders them and absorbed once on one thread, to show the size of the
// largest dense front of the factor: the longest column of the factor
// (max_front) and the longest run of consecutive rows ending at a column's
// diagonal (max_dense_tail), with the factor's entries and the positions
// eliminated inside supernodes. The dense work of one factorisation grows
// with the cube of the front, its storage with the square.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ainverse_giv.hpp"
#include "mme_models.hpp"
#include "numerics/blas_lapack.hpp"
#include "tarvex_api.h"

namespace {

constexpr int years = 20;

struct Breeders_pedigree {
  int animals = 0, sires_used = 0;
  std::vector<int> sire, dam;      // 0 unknown; 1-based animals
  std::vector<double> mendelian;   // non-inbred Mendelian fraction
  std::vector<double> a;           // additive value, sigma_a^2 = 0.5
  std::vector<double> y;           // records, column major with `animal`
  std::vector<double> animal;
};

Breeders_pedigree simulate(int animals) {
  Breeders_pedigree p;
  p.animals = animals;
  p.sire.assign(static_cast<std::size_t>(animals) + 1, 0);
  p.dam.assign(static_cast<std::size_t>(animals) + 1, 0);
  p.mendelian.assign(static_cast<std::size_t>(animals) + 1, 1.0);
  p.a.assign(static_cast<std::size_t>(animals) + 1, 0.0);
  std::mt19937_64 g(20261226);
  std::normal_distribution<double> z(0.0, 1.0);
  const int per_year = animals / years;
  const int new_sires = std::max(1, animals / 5000);
  std::vector<std::vector<int>> picked(years);
  std::vector<char> is_sire(static_cast<std::size_t>(animals) + 1, 0);
  auto first_of = [per_year](int year) { return year * per_year + 1; };
  for (int year = 0; year < years; ++year) {
    if (year > 0) {
      for (int s = 0; s < new_sires; ++s) {
        const int male = first_of(year - 1) + 2 * static_cast<int>(g() % static_cast<unsigned>(per_year / 2));
        picked[static_cast<std::size_t>(year)].push_back(male);
      }
    }
    std::vector<int> active;
    for (int back = 0; back < 3 && year - back >= 1; ++back)
      for (const int s : picked[static_cast<std::size_t>(year - back)]) active.push_back(s);
    const int dam_first_year = std::max(0, year - 6), dam_last_year = std::max(0, year - 2);
    const int dam_years = dam_last_year - dam_first_year + 1;
    for (int k = first_of(year); k < first_of(year) + per_year; ++k) {
      const auto uk = static_cast<std::size_t>(k);
      if (year > 0) {
        if (g() % 50 != 0) {
          p.sire[uk] = active[g() % active.size()];
          is_sire[static_cast<std::size_t>(p.sire[uk])] = 1;
        }
        if (g() % 100 != 0) {
          const int dy = dam_first_year + static_cast<int>(g() % static_cast<unsigned>(dam_years));
          p.dam[uk] = first_of(dy) + 1 + 2 * static_cast<int>(g() % static_cast<unsigned>(per_year / 2));
        }
      }
      const int known = (p.sire[uk] > 0) + (p.dam[uk] > 0);
      p.mendelian[uk] = known == 2 ? 0.5 : (known == 1 ? 0.75 : 1.0);
      p.a[uk] = 0.5 * (p.a[static_cast<std::size_t>(p.sire[uk])] + p.a[static_cast<std::size_t>(p.dam[uk])]) +
                std::sqrt(0.5 * p.mendelian[uk]) * z(g);
    }
  }
  p.sires_used = static_cast<int>(std::count(is_sire.begin(), is_sire.end(), 1));
  for (int k = 1; k <= animals; ++k) {
    const int records = 1 + static_cast<int>(g() % 2);
    for (int r = 0; r < records; ++r) {
      p.y.push_back(10.0 + p.a[static_cast<std::size_t>(k)] + z(g));
      p.animal.push_back(k);
    }
  }
  return p;
}

struct Growth_data {
  Breeders_pedigree p;
  std::string giv_file;
  std::vector<double> columns;  // y, animal (column major)
  ~Growth_data() {
    if (!giv_file.empty()) std::filesystem::remove(giv_file);
  }
};

// One data set per size, made on first use (before any timing).
const Growth_data& growth_data(int animals, bool with_file) {
  static std::map<int, std::unique_ptr<Growth_data>> cache;
  auto& slot = cache[animals];
  if (!slot) {
    slot = std::make_unique<Growth_data>();
    slot->p = simulate(animals);
    slot->columns = slot->p.y;
    slot->columns.insert(slot->columns.end(), slot->p.animal.begin(), slot->p.animal.end());
  }
  if (with_file && slot->giv_file.empty()) {
    slot->giv_file = (std::filesystem::temp_directory_path() /
                      ("animal_growth_bench_" + std::to_string(animals) + "_" + std::to_string(::getpid()) + ".giv"))
                         .string();
    tarvex::bench::write_ainverse_giv(slot->giv_file, slot->p.animals, slot->p.sire, slot->p.dam, slot->p.mendelian);
  }
  return *slot;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kB on Linux
}

std::string json_text(void** h, const char* id) {
  int status = 0, len = 0;
  const int n = static_cast<int>(std::char_traits<char>::length(id));
  ctvq_output_json(&status, h, id, n, nullptr, &len);
  if (len <= 0) return {};
  std::string text(static_cast<std::size_t>(len), '\0');
  ctvq_output_json(&status, h, id, n, text.data(), &len);
  return text.c_str();
}

void BM_AnimalGrowthFit(benchmark::State& state) {
  // A fit leaves its thread count as the process's OpenMP default; each run
  // starts again from the count the process began with.
  static const int process_threads = omp_get_max_threads();
  const int animals = static_cast<int>(state.range(0));
  const auto threads = state.range(1);
  const Growth_data& d = growth_data(animals, true);
  const int rows = static_cast<int>(d.p.y.size());
  const std::string description = R"({"dataset": {"name": "sim", "number_of_observations": )" + std::to_string(rows) +
                                  R"(, "variables": [{"name": "y"}, {"name": "animal", "field_type": "vt_integer_factor"}]}})";
  const std::string job =
      R"({"model": {"response": "y", "fixed": {"terms": ["mu"]}, "random": {"terms": )"
      R"([{"name": "giv", "arguments": ["animal", 1], "already_processed": true}]}},)"
      R"( "grm_file": {"name": ")" + d.giv_file + R"("}, "options": {"maxiterations": 30, "maximum_number_of_threads": )" +
      std::to_string(threads) + "}}";
  int iterations = 0;
  for (auto _ : state) {
    void* h = nullptr;
    int status = 0;
    ctvq_initialise(&status, &h, "TVQ", 3);
    ctvq_input_real_2d(&status, &h, description.c_str(), static_cast<int>(description.size()), d.columns.data(), rows,
                       2);
    if (status == 0) ctvq_process(&status, &h, job.c_str(), static_cast<int>(job.size()));
    if (status >= 4) {
      state.SkipWithError(("fit failed (status " + std::to_string(status) + "): " + json_text(&h, "ERROR_INFORMATION")).c_str());
      ctvq_cleanup(&h);
      omp_set_num_threads(process_threads);
      break;
    }
    state.PauseTiming();
    double logl = 0.0;
    int flag = 0, n = 0;
    ctvq_output_real_scalar(&status, &h, "SCALAR_LOGLIK", 13, &logl);
    ctvq_output_integer_scalar(&status, &h, "SCALAR_CONVERGENCE_FLG", 22, &flag);
    ctvq_output_integer(&status, &h, "TABLE_TRACE:ITER", 16, nullptr, &n);
    iterations = n;
    std::vector<double> sigma(2, 0.0);
    int m = 0;
    ctvq_output_real(&status, &h, "TABLE_VARCOMP:SIGMA", 19, nullptr, &m);
    if (m == 2) ctvq_output_real(&status, &h, "TABLE_VARCOMP:SIGMA", 19, sigma.data(), &m);
    ctvq_cleanup(&h);
    omp_set_num_threads(process_threads);
    state.counters["logl"] = logl;
    state.counters["converged"] = flag;
    state.counters["iterations"] = iterations;
    state.counters["sigma_a"] = sigma[0];
    state.counters["sigma_e"] = sigma[1];
    state.ResumeTiming();
    // A fit that did not converge, or whose components are far from the
    // simulated 0.5 and 1.0, is no figure.
    if (flag != 1 || m != 2 || std::fabs(sigma[0] / 0.5 - 1.0) > 0.35 || std::fabs(sigma[1] - 1.0) > 0.1) {
      state.SkipWithError(("implausible fit: flag " + std::to_string(flag) + ", components " +
                           std::to_string(sigma[0]) + " " + std::to_string(sigma[1]))
                              .c_str());
      break;
    }
  }
  if (iterations > 0) {
    state.counters["s_per_iter"] = benchmark::Counter(static_cast<double>(state.iterations()) * iterations,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  state.counters["sires"] = d.p.sires_used;
  state.counters["records"] = rows;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_AnimalGrowthFit)
    ->ArgNames({"animals", "threads"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1, 8}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_AnimalGrowthDenseRun(benchmark::State& state) {
  using namespace tarvex;
  using namespace tarvex::bench;
  const int animals = static_cast<int>(state.range(0));
  const Growth_data& d = growth_data(animals, false);
  blas_set_threads(1);
  for (auto _ : state) {
    Array2<i64> ped(1, 3, 1, animals, 0);
    for (int k = 1; k <= animals; ++k) {
      ped(1, k) = k;
      ped(2, k) = d.p.sire[static_cast<std::size_t>(k)];
      ped(3, k) = d.p.dam[static_cast<std::size_t>(k)];
    }
    Animal_equations a = animal_equations(ped, animals, 1);
    Equations& q = a.q;
    Error_handler errh;
    for (std::size_t r = 0; r < d.p.y.size(); ++r)
      add_animal_record(errh, q, 0, static_cast<i64>(d.p.animal[r]), d.p.y[r]);
    add_relationship(errh, q, a.ainv, animals, 2.0);
    const Array2<i64> order = ordering(q, 3);
    Kept k = fresh_kept(q, order);
    Equations work = q;
    if (errh.terminate || !absorb(k, work, 1, 1)) {
      state.SkipWithError("absorption failed");
      break;
    }
    const Array1<i64>& cs = k.symbolic.colstart;
    i64 front = 0, tail = 0;
    for (i64 p = q.neqd + 1; p <= q.neq; ++p) {
      front = std::max(front, cs(p) - cs(p - 1));
      const i64 low = k.symbolic.tail_low(p);
      if (low <= p) tail = std::max(tail, p - low + 1);
    }
    state.counters["max_front"] = static_cast<double>(front);
    state.counters["max_dense_tail"] = static_cast<double>(tail);
    state.counters["factor_entries"] = static_cast<double>(k.factor.LX);
    state.counters["snode_positions"] = static_cast<double>(k.snodes);
  }
  state.counters["sires"] = d.p.sires_used;
}
BENCHMARK(BM_AnimalGrowthDenseRun)
    ->ArgName("animals")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
