// Reading a job's predict array into the request tables: n statements over
// a model of two factors (30 and 40 levels) and a covariate, each with a
// classify set, an averaged factor and options. The reader keeps running
// totals, so the time should grow linearly in n; the complexity fit reports
// it.
#include <benchmark/benchmark.h>

#include <string>

#include "json_value.hpp"
#include "predictions/predictions.hpp"

namespace {

using namespace tarvex;

struct Model {
  Factor_tables t;
  Term_table terms;
  Array2<double> summary = Array2<double>::sized(6, 4);
  Model() {
    Error_handler errh;
    const char* names[] = {"y", "x", "A", "B"};
    const std::int64_t levels[] = {1, 1, 30, 40};
    reallocate_factor_information(errh, 4, t);
    for (std::int64_t f = 1; f <= 4; ++f) {
      std::string n = names[f - 1];
      n.resize(static_cast<std::size_t>(t.facnam.width), ' ');
      t.facnam.a.set(f, n);
      t.flevel(f) = levels[f - 1];
      t.nlev(f) = 1;
      t.inter(inter_code, f) = levels[f - 1];
      t.inter(inter_column, f) = f - 1;
      summary(5, f) = 1.0;
      summary(6, f) = static_cast<double>(levels[f - 1]);
    }
    t.nfact = 4;
    terms.nfactp = 3;
    terms.neword = Array1<std::int64_t>::from({2, 3, 4});
    terms.gammas = Array1<double>::sized(3);
    terms.submds = Array1<std::int64_t>::sized(3);
  }
};

void BM_ReadPredictStatements(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::string text = R"({"predict": [)";
  for (std::int64_t i = 0; i < n; ++i)
    text += std::string(i ? ", " : "") +
            (i % 2 ? R"({"classify": ["A"], "average": ["B"], "options": {"sed": true}})"
                   : R"({"classify": [{"term_name": "x", "values": [1, 2, 3]}, "B"], "options": {"dec": 2}})");
  text += "]}";
  Model m;
  Communication comm;
  ct_reset(comm, false);
  const Prediction_model view{.factors = m.t, .terms = m.terms, .column_summary = &m.summary};
  for (auto _ : state) {
    state.PauseTiming();
    Json_context json;
    Json_tree root = json_parse(json, text);
    Error_handler errh;
    Prediction_requests r;
    state.ResumeTiming();
    new_g5vprs(errh, comm, json, root.get(), view, r);
    benchmark::DoNotOptimize(r.lpvals);
    if (errh.terminate) state.SkipWithError("the statements were refused");
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ReadPredictStatements)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

}  // namespace
