// The pedigree-inverse object (JSON text in, tables out, as a host calls
// it) on three shapes of pedigree whose inbreeding costs differ:
//  - Discrete: 10^6 animals in 20 generations of 50000; in each generation
//    after the first 500 males of the previous one sire the progeny, whose
//    female parents are drawn from the previous generation's females.
//  - Overlapping5000: 10^5 animals; after a base of 5000 founders each
//    animal's male and female parents are drawn from the 5000 animals just
//    before it (males have odd, females even numbers).
//  - Overlapping50000: the same with 10^6 animals and 50000 before each.
// In all three 2% of the male and 1% of the female parents are unknown.
// Each is timed over the whole call (Process); the overlapping shapes give
// every animal most earlier animals as ancestors.
//
// Peak memory of one shape:
//   /usr/bin/time -v bench/pedigree_shapes_bench --benchmark_filter=Overlapping5000
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ainv_object_type.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// "A" and seven digits.
std::string animal(i64 k) {
  std::string name = "A0000000";
  for (std::size_t i = 7; i >= 1 && k > 0; --i, k /= 10) name[i] = static_cast<char>('0' + k % 10);
  return name;
}

// The three columns of a pedigree whose row k has the parents
// parents(k) (0 unknown), as a JSON text.
template <class Parents>
std::string pedigree_text(i64 n, Parents&& parents) {
  std::string id, male, female;
  id.reserve(static_cast<std::size_t>(12 * n));
  male.reserve(static_cast<std::size_t>(12 * n));
  female.reserve(static_cast<std::size_t>(12 * n));
  auto add = [](std::string& column, const std::string& text) {
    column += column.empty() ? "\"" : ",\"";
    column += text;
    column += '"';
  };
  for (i64 k = 1; k <= n; ++k) {
    const auto [m, f] = parents(k);
    add(id, animal(k));
    add(male, m > 0 ? animal(m) : "0");
    add(female, f > 0 ? animal(f) : "NA");
  }
  return "{\"id\":[" + id + "],\"male\":[" + male + "],\"female\":[" + female + "]}";
}

std::string discrete_text() {
  constexpr i64 generations = 20, per_generation = 50000, sires = 500;
  std::mt19937_64 rng(20240612);
  std::uniform_int_distribution<i64> half(0, per_generation / 2 - 1);
  std::vector<i64> sire_codes;
  return pedigree_text(generations * per_generation, [&](i64 k) -> std::pair<i64, i64> {
    const i64 g = (k - 1) / per_generation;
    if (g == 0) return {0, 0};
    const i64 previous = (g - 1) * per_generation + 1;
    if ((k - 1) % per_generation == 0) {
      sire_codes.clear();
      for (i64 s = 0; s < sires; ++s) sire_codes.push_back(previous + 2 * half(rng));
    }
    const i64 m = rng() % 50 != 0 ? sire_codes[rng() % sire_codes.size()] : 0;
    const i64 f = rng() % 100 != 0 ? previous + 1 + 2 * half(rng) : 0;
    return {m, f};
  });
}

std::string overlapping_text(i64 n, i64 window) {
  std::mt19937_64 rng(20240613);
  std::uniform_int_distribution<i64> back(0, window / 2 - 1);
  return pedigree_text(n, [&](i64 k) -> std::pair<i64, i64> {
    if (k <= window) return {0, 0};
    // The odd and even numbers among k - window .. k - 1.
    const i64 base = k - window;
    const i64 odd = base % 2 == 1 ? base : base + 1;
    const i64 even = base % 2 == 0 ? base : base + 1;
    const i64 m = rng() % 50 != 0 ? odd + 2 * back(rng) : 0;
    const i64 f = rng() % 100 != 0 ? even + 2 * back(rng) : 0;
    return {m, f};
  });
}

void run_process(benchmark::State& state, const std::string& text, i64 n) {
  std::unique_ptr<Ainv_object> obj;
  Error_handler errh;
  allocate_ainv_object(errh, obj);
  ainv_store_jstr(*obj, text);
  for (auto _ : state) {
    Error_handler e;
    ainv_process(e, *obj);
    if (e.terminate) state.SkipWithError("process failed");
  }
  state.counters["animals"] = static_cast<double>(n);
}

void Discrete(benchmark::State& state) { run_process(state, discrete_text(), 1000000); }
void Overlapping5000(benchmark::State& state) { run_process(state, overlapping_text(100000, 5000), 100000); }
void Overlapping50000(benchmark::State& state) { run_process(state, overlapping_text(1000000, 50000), 1000000); }

BENCHMARK(Discrete)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(Overlapping5000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(Overlapping50000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
}  // namespace tarvex
