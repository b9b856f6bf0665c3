// The fit job's pedigree stage on a simulated pedigree file of 2 x 10^5
// animals over 20 generations (10^4 a generation, 20 male parents sire each
// generation, 2% unknown male and 1% unknown female parents): the file
// listed parents first and in a shuffled order (read through "sort", which
// writes and reads the .SRT file), for methods 3 and 4; method 3 on a
// sorted file of 8 x 10^5 animals (4 x 10^4 a generation), and the same
// file with its identities renumbered by a shuffle of 1 … 8 x 10^5 (lines
// in the same order, so identities come in no order of their own); method 1 (whose
// cost grows with the descendants of every parent) on the first 2 x 10^4
// animals. The identifier directory of the stage holds at most 833,333
// integer identities, so the 10^6-animal pedigree of the pedigree-inverse
// object does not fit a fit job.
//
// Peak memory of one case:
//   /usr/bin/time -v bench/pedigree_stage_bench --benchmark_filter=<name>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fit_job/stage_views.hpp"
#include "pedigree/aipeda.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

constexpr i64 generations = 20;

// A folder of its own, removed when the program ends.
struct Scratch {
  std::filesystem::path path;
  Scratch() : path(std::filesystem::temp_directory_path() / ("pedigree_stage_bench_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::filesystem::path folder() {
  static const Scratch scratch;
  return scratch.path;
}

// Writes the pedigree (identities 1..n, integers, or a shuffle of them when
// `renumbered`) and gives its file name.
std::string pedigree_file(i64 per_generation, bool shuffled, bool renumbered = false) {
  const std::string name = (folder() / ("ped_" + std::to_string(per_generation) + (shuffled ? "_s" : "_o") +
                                        (renumbered ? "_r" : "") + ".txt"))
                               .string();
  if (std::filesystem::exists(name)) return name;
  std::mt19937_64 rng(20261218);
  std::vector<i64> id(static_cast<std::size_t>(generations * per_generation + 1));
  for (std::size_t k = 0; k < id.size(); ++k) id[k] = static_cast<i64>(k);
  if (renumbered) std::shuffle(id.begin() + 1, id.end(), std::mt19937_64(20261220));
  const auto text = [&](i64 k) { return std::to_string(id[static_cast<std::size_t>(k)]); };
  std::vector<std::string> lines;
  for (i64 g = 0; g < generations; ++g) {
    const i64 first = g * per_generation + 1, previous = first - per_generation;
    std::uniform_int_distribution<i64> half(0, per_generation / 2 - 1);
    std::vector<i64> sires;
    for (int s = 0; s < 20; ++s) sires.push_back(previous + 2 * half(rng));
    for (i64 k = first; k < first + per_generation; ++k) {
      if (g == 0) {
        lines.push_back(text(k) + " 0 0");
        continue;
      }
      const i64 m = rng() % 50 != 0 ? sires[rng() % sires.size()] : 0;
      const i64 f = rng() % 100 != 0 ? previous + 1 + 2 * half(rng) : 0;
      lines.push_back(text(k) + " " + text(m) + " " + text(f));
    }
  }
  if (shuffled) std::shuffle(lines.begin(), lines.end(), rng);
  std::ofstream out(name);
  for (const std::string& l : lines) out << l << '\n';
  return name;
}

void run_stage(benchmark::State& state, i64 per_generation, bool shuffled, int method, bool renumbered = false) {
  const std::string file = pedigree_file(per_generation, shuffled, renumbered);
  i64 identities = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path out = folder() / "out";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    Error_handler errh;
    Communication comm;
    Json_context json;
    const std::string job = R"({"pedigree_file": {"name": ")" + file + R"(", "method": )" + std::to_string(method) +
                            (shuffled ? R"(, "sort": true)" : "") + "}}";
    Json_tree root = json_parse(json, job);
    Core_data core;
    amtxs_register_to_ainv(errh, core.fit_job.known_matrices, 1);
    core.fit_job.ainv_id2_position = amtxs_register_to_ainv(errh, core.fit_job.known_matrices, 2);
    core.fit_job.base_name = (out / "job").string();
    state.ResumeTiming();
    aipeda(errh, comm, json, root.get(), core);
    if (errh.terminate) state.SkipWithError("stage failed");
    identities = core.fit_job.pedigree_size;
  }
  state.counters["identities"] = static_cast<double>(identities);
}

void Method3Sorted(benchmark::State& s) { run_stage(s, 10000, false, 3); }
void Method3Shuffled(benchmark::State& s) { run_stage(s, 10000, true, 3); }
void Method4Sorted(benchmark::State& s) { run_stage(s, 10000, false, 4); }
void Method4Shuffled(benchmark::State& s) { run_stage(s, 10000, true, 4); }
// The most identities a fit job's directory holds, near enough: 8 x 10^5.
void Method3SortedLarge(benchmark::State& s) { run_stage(s, 40000, false, 3); }
void Method3RenumberedLarge(benchmark::State& s) { run_stage(s, 40000, false, 3, true); }
void Method1Sorted(benchmark::State& s) { run_stage(s, 1000, false, 1); }
void Method1Shuffled(benchmark::State& s) { run_stage(s, 1000, true, 1); }

BENCHMARK(Method3Sorted)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Method3Shuffled)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Method4Sorted)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Method4Shuffled)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Method3SortedLarge)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Method3RenumberedLarge)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Method1Sorted)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Method1Shuffled)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tarvex
