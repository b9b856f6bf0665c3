// Standardisation of a job document whose random part has N terms, and the
// expansion of (a1+...+an):(b1+...+bn) into n*n terms. Both should take time
// linear in the number of terms they produce; the complexity fits report it.
#include <benchmark/benchmark.h>

#include <string>

#include "model_description/api_model_description.hpp"
#include "model_description/expand_formula_module.hpp"
#include "string_utilities.hpp"

namespace {

using namespace tarvex;

Communication host_flavour() {
  Communication c;
  ct_reset(c, false);
  return c;
}

std::string sum_of(const std::string& prefix, std::int64_t n) {
  std::string s;
  for (std::int64_t k = 1; k <= n; ++k) {
    if (k > 1) s += " + ";
    s += prefix + std::to_string(k);
  }
  return s;
}

void BM_StandardiseJob(benchmark::State& state) {
  const Communication comm = host_flavour();
  const std::int64_t n = state.range(0);
  // Half plain terms, half interactions and calls, as random parts tend to be.
  std::string random;
  for (std::int64_t k = 1; k <= n; ++k) {
    if (k > 1) random += " + ";
    random += (k % 2 == 0) ? "site:v" + std::to_string(k) : "ar1(r" + std::to_string(k) + ")";
  }
  const std::string text = R"({"dataset": {"variables": [{"name": "a"}, {"name": "b"}], "group": {"g": [1, 2]}},
      "model": {"response": "y", "fixed": "x", "random": ")" + random + R"("},
      "predict": {"classify": "site"}, "wald": {"den_df": "numeric"}})";
  for (auto _ : state) {
    state.PauseTiming();
    Json_context json;
    Json_tree root = json_parse(json, text);
    Error_handler errh;
    state.ResumeTiming();
    api_standardise_and_expand_json(errh, comm, json, root.get(), true);
    benchmark::DoNotOptimize(root.get());
    if (errh.terminate) state.SkipWithError("standardisation failed");
  }
  state.SetComplexityN(n);
  state.counters["terms"] = static_cast<double>(n);
}
BENCHMARK(BM_StandardiseJob)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_ExpandProduct(benchmark::State& state) {
  const Communication comm = host_flavour();
  const std::int64_t n = state.range(0);
  const std::string formula = concat({"(", sum_of("a", n), "):(", sum_of("b", n), ")"});
  for (auto _ : state) {
    Error_handler errh;
    std::string out;
    expand_formula(out, errh, comm, formula);
    benchmark::DoNotOptimize(out.data());
    if (errh.terminate) state.SkipWithError("expansion failed");
  }
  state.SetComplexityN(n * n);
  state.counters["terms"] = static_cast<double>(n * n);
}
BENCHMARK(BM_ExpandProduct)->Arg(10)->Arg(20)->Arg(35)->Arg(50)->Arg(100)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
