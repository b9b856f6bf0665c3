// The pedigree-inverse object on a simulated pedigree of 10^6 animals over 20
// generations of 50000: in each generation after the first, 20 male parents
// of the previous generation sire about 2500 progeny each, the female
// parents are drawn from the previous generation's females, 2% of the male
// and 1% of the female parents are unknown. Timed from the JSON text to the
// tables as a whole (Process) and step by step: Parse (text to tree, the
// name columns taken out as strings), Sort (reading the members, the
// checks, the identity directory and the sort),
// Kernel (inbreeding and A-inverse) and Tables (the record into the store).
//
// Peak memory of the whole call:
//   /usr/bin/time -v bench/pedigree_inverse_bench --benchmark_filter=Process
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ainv_object_type.hpp"
#include "pedigree/ainverse.hpp"
#include "pedigree/ainv_kernels.hpp"
#include "pedigree/g5vaig.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

constexpr i64 generations = 20;
constexpr i64 per_generation = 50000;
constexpr i64 sires_per_generation = 20;

// "A" and seven digits.
std::string animal(i64 k) {
  std::string name = "A0000000";
  for (std::size_t i = 7; i >= 1 && k > 0; --i, k /= 10) name[i] = static_cast<char>('0' + k % 10);
  return name;
}

// The pedigree as a JSON text; `psort` adds "psort": true; `shuffled` lists
// the rows in a random order (most parents after some of their progeny).
std::string pedigree_json(bool psort, bool shuffled = false) {
  std::mt19937_64 rng(20240611);
  std::string id, male, female;
  id.reserve(12 * generations * per_generation);
  male.reserve(12 * generations * per_generation);
  female.reserve(12 * generations * per_generation);
  auto add = [](std::string& column, const std::string& text) {
    column += column.empty() ? "\"" : ",\"";
    column += text;
    column += '"';
  };
  struct Line {
    std::string id, male, female;
  };
  std::vector<Line> lines;
  lines.reserve(static_cast<std::size_t>(generations * per_generation));
  for (i64 g = 0; g < generations; ++g) {
    const i64 first = g * per_generation + 1;
    const i64 previous = first - per_generation;
    // Males have odd codes, females even ones, within each generation.
    std::uniform_int_distribution<i64> half(0, per_generation / 2 - 1);
    std::vector<i64> sires;
    for (i64 s = 0; s < sires_per_generation; ++s) sires.push_back(previous + 2 * half(rng));
    for (i64 k = first; k < first + per_generation; ++k) {
      if (g == 0) {
        lines.push_back({animal(k), "0", "0"});
        continue;
      }
      const bool sire_known = rng() % 50 != 0;
      const bool dam_known = rng() % 100 != 0;
      std::string m = sire_known ? animal(sires[rng() % sires.size()]) : "0";
      std::string f = dam_known ? animal(previous + 1 + 2 * half(rng)) : "NA";
      lines.push_back({animal(k), std::move(m), std::move(f)});
    }
  }
  if (shuffled) std::shuffle(lines.begin(), lines.end(), rng);
  for (const Line& l : lines) {
    add(id, l.id);
    add(male, l.male);
    add(female, l.female);
  }
  return "{\"id\":[" + id + "],\"male\":[" + male + "],\"female\":[" + female + "]" +
         (psort ? ",\"psort\":true}" : "}");
}

const std::string& full_text() {
  static const std::string text = pedigree_json(false);
  return text;
}

void Process(benchmark::State& state) {
  std::unique_ptr<Ainv_object> obj;
  Error_handler errh;
  allocate_ainv_object(errh, obj);
  ainv_store_jstr(*obj, full_text());
  for (auto _ : state) {
    Error_handler e;
    ainv_process(e, *obj);
    if (e.terminate) state.SkipWithError("process failed");
  }
  state.counters["animals"] = static_cast<double>(generations * per_generation);
}

// The same pedigree listed in a shuffled order: the sort moves most parents.
void ShuffledProcess(benchmark::State& state) {
  std::unique_ptr<Ainv_object> obj;
  Error_handler errh;
  allocate_ainv_object(errh, obj);
  ainv_store_jstr(*obj, pedigree_json(false, true));
  for (auto _ : state) {
    Error_handler e;
    ainv_process(e, *obj);
    if (e.terminate) state.SkipWithError("process failed");
  }
  state.counters["animals"] = static_cast<double>(generations * per_generation);
}

void ShuffledSort(benchmark::State& state) {
  const std::string text = pedigree_json(true, true);
  for (auto _ : state) {
    state.PauseTiming();
    Json_context json;
    Json_string_columns columns = pedigree_name_columns();
    Json_tree root = json_parse(json, text, columns);
    state.ResumeTiming();
    Error_handler e;
    Tainverse record;
    call_ainverse_with_jptr(e, json, std::move(root), columns, record);
    if (e.terminate) state.SkipWithError("sort failed");
    state.PauseTiming();
    tainv_reset(record);
    state.ResumeTiming();
  }
}

void Parse(benchmark::State& state) {
  const std::string& text = full_text();
  for (auto _ : state) {
    Json_context json;
    Json_string_columns columns = pedigree_name_columns();
    Json_tree root = json_parse(json, text, columns);
    benchmark::DoNotOptimize(root.get());
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
}

void Sort(benchmark::State& state) {
  const std::string text = pedigree_json(true);
  for (auto _ : state) {
    state.PauseTiming();
    Json_context json;
    Json_string_columns columns = pedigree_name_columns();
    Json_tree root = json_parse(json, text, columns);
    state.ResumeTiming();
    Error_handler e;
    Tainverse record;
    call_ainverse_with_jptr(e, json, std::move(root), columns, record);
    if (e.terminate) state.SkipWithError("sort failed");
    state.PauseTiming();
    tainv_reset(record);
    state.ResumeTiming();
  }
}

// The sort at its worst: a chain of 10^5 generations listed youngest first
// (the passes do not settle and give way to the depth-first order).
void ReversedChain(benchmark::State& state) {
  constexpr i64 n = 100000;
  std::string id, male;
  for (i64 g = n; g >= 1; --g) {
    id += concat({g == n ? "\"" : ",\"", animal(g), "\""});
    male += concat({g == n ? "\"" : ",\"", g == 1 ? std::string("0") : animal(g - 1), "\""});
  }
  const std::string text = "{\"id\":[" + id + "],\"male\":[" + male + "],\"female\":[" + male + "],\"psort\":true}";
  for (auto _ : state) {
    Error_handler e;
    Tainverse record;
    call_ainverse_with_json(e, text, record);
    if (e.terminate) state.SkipWithError("sort failed");
  }
}

void Kernel(benchmark::State& state) {
  Error_handler e;
  Tainverse record;
  call_ainverse_with_json(e, pedigree_json(true), record);
  const i64 n = record.n_ids;
  Array2<i64> ped(1, 3, 1, n, 0);
  for (i64 c = 1; c <= n; ++c) {
    ped(1, c) = c;
    ped(2, c) = record.coded_pedigree(c, 2);
    ped(3, c) = record.coded_pedigree(c, 3);
  }
  tainv_reset(record);
  double mean = 0.0;
  for (auto _ : state) {
    Error_handler errh;
    Sparse_mtx_llist store;
    Array1<double> inbreeding(0, n, 0.0);
    G5vaig_args args{.n = n};
    g5vaig(errh, store, ped, inbreeding, args);
    if (args.fault != 0) state.SkipWithError("kernel failed");
    state.PauseTiming();
    mean = 0.0;
    for (i64 c = 1; c <= n; ++c) mean += inbreeding(c);
    mean /= static_cast<double>(n);
    state.ResumeTiming();
  }
  state.counters["mean_F"] = mean;
}

// The parent-column kernel (fit-job method 4) on the same coded pedigree.
void ParentColumnKernel(benchmark::State& state) {
  Error_handler e;
  Tainverse record;
  call_ainverse_with_json(e, pedigree_json(true), record);
  const i64 n = record.n_ids;
  Array2<i64> ped(1, 3, 1, n, 0);
  for (i64 c = 1; c <= n; ++c) {
    ped(1, c) = c;
    ped(2, c) = record.coded_pedigree(c, 2);
    ped(3, c) = record.coded_pedigree(c, 3);
  }
  tainv_reset(record);
  for (auto _ : state) {
    Error_handler errh;
    Sparse_mtx_llist store;
    Array1<double> inbreeding(0, n, 0.0);
    G5vaisic_args args{.n = n};
    g5vaisic(errh, store, ped, inbreeding, args);
    if (args.fault != 0 || errh.terminate) state.SkipWithError("kernel failed");
  }
}

void Tables(benchmark::State& state) {
  std::unique_ptr<Ainv_object> obj;
  Error_handler e;
  allocate_ainv_object(e, obj);
  Tainverse computed;
  call_ainverse_with_json(e, full_text(), computed, true);
  for (auto _ : state) {
    state.PauseTiming();
    obj->ainv = computed;
    otst_reset(obj->output_store);
    state.ResumeTiming();
    Error_handler errh;
    ainvt_populate_table_store(*obj, errh);
    if (errh.terminate) state.SkipWithError("tables failed");
  }
}

BENCHMARK(Process)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ShuffledProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ShuffledSort)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ParentColumnKernel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Parse)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Sort)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReversedChain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Kernel)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Tables)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarvex
