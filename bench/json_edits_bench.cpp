// Edits of long JSON arrays, and the standardisation of a job whose
// "response" is a list of n names (each name becomes a node in the list's
// own place). Both must take time linear in n; the complexity fits report
// it, and a list of 10^5 names must standardise well within a second.
#include <benchmark/benchmark.h>

#include <string>

#include "model_description/api_model_description.hpp"
#include "json_value.hpp"

namespace {

using namespace tarvex;

// Replace every element of an n-element array, insert a node after each
// and remove those again, walking forwards.
void BM_JsonWalkingEdits(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Json_context ctx;
    Json_tree array = json_new_array("list");
    for (std::int64_t i = 0; i < n; ++i) json_add_integer(ctx, array.get(), "", i);
    state.ResumeTiming();
    for (Json_value* e = array->first_child(); e != nullptr; e = e->next_sibling()) {
      e = json_replace(ctx, e, json_new_string("", "x"));
      e = json_insert_after(ctx, e, json_new_logical("", true));
    }
    for (Json_value* e = array->first_child(); e != nullptr; e = e->next_sibling()) {
      Json_value* mark = e->next_sibling();
      json_destroy(ctx, mark);
    }
    benchmark::DoNotOptimize(array.get());
    if (ctx.failed) state.SkipWithError(ctx.error_message.c_str());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_JsonWalkingEdits)->Arg(10000)->Arg(30000)->Arg(100000)->Arg(300000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_StandardiseResponseList(benchmark::State& state) {
  Communication comm;
  ct_reset(comm, false);
  const std::int64_t n = state.range(0);
  std::string names;
  for (std::int64_t k = 1; k <= n; ++k) {
    if (k > 1) names += ", ";
    names += "\"y" + std::to_string(k) + "\"";
  }
  const std::string text = R"({"dataset": {"variables": [{"name": "a"}]}, "model": {"response": [)" + names +
                           R"(], "fixed": "x"}})";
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
}
BENCHMARK(BM_StandardiseResponseList)->Arg(10000)->Arg(30000)->Arg(100000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
