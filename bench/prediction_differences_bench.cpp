// The tables formed from one predict statement's values and variance
// matrix after a fit: t statistics of all pairwise differences, second-stage
// weights (the inverse of the variance matrix), contrasts and the fitted
// margins of a two-way table with empty cells. Arg 0 is the number of
// predictions n (a square-ish two-way table of n cells for the margins).
// The variance matrix is a made-up positive definite one: a common
// covariance plus a diagonal that grows with the cell, packed by rows as
// the absorption leaves it. Each iteration forms the tables in a fresh store.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "error_handler_type.hpp"
#include "predictions/prediction_differences.hpp"
#include "predictions/prediction_margins.hpp"
#include "output_tables/output_table_store_type.hpp"

namespace {

using i64 = std::int64_t;
using namespace tarvex;

struct Columns {
  Array1<double> values, var;
  Array2<i64> columns;
};

// n predictions in one group; cells whose number is a multiple of `hole`
// are not estimable (0: all estimable).
Columns make(i64 n, i64 hole) {
  Columns c;
  c.values = Array1<double>::sized(n, 0.0);
  c.var = Array1<double>::sized(n * (n + 1) / 2, 0.0);
  c.columns = Array2<i64>::sized(2, n, 0);
  for (i64 k = 1; k <= n; ++k) {
    c.values(k) = 10.0 + std::sin(static_cast<double>(k));
    c.columns(1, k) = k * (k - 1) / 2;
    c.columns(2, k) = hole > 0 && k % hole == 0 ? -1 : 1;
    for (i64 j = 1; j < k; ++j) c.var(k * (k - 1) / 2 + j) = 0.3;
    c.var(k * (k - 1) / 2 + k) = 1.0 + 0.01 * static_cast<double>(k);
  }
  return c;
}

void BM_TdiffWeightsContrasts(benchmark::State& state) {
  const i64 n = state.range(0);
  const Columns c = make(n, 0);
  const Statement_predictions pv{.values = c.values, .var = c.var, .columns = c.columns, .p = 0, .n = n};
  std::vector<double> coefficients(static_cast<std::size_t>(4 * n), 0.0);
  for (i64 h = 0; h < 4; ++h) {
    coefficients[static_cast<std::size_t>(h * n + h)] = 1.0;
    coefficients[static_cast<std::size_t>(h * n + n - 1 - h)] = -1.0;
  }
  for (auto _ : state) {
    Error_handler errh;
    Output_table_store store;
    l_tdiff(errh, store, pv, 1, true, "G18.9", {.name1 = "A", .ddf1 = 30.0});
    l_heron(errh, store, pv, 1, 1.0);
    l_contrast(errh, store, pv, 1, coefficients);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_TdiffWeightsContrasts)->Arg(50)->Arg(200)->Arg(600)->Unit(benchmark::kMillisecond);

void BM_FittedMarginsWithEmptyCells(benchmark::State& state) {
  const i64 n = state.range(0);
  const auto na = static_cast<i64>(std::sqrt(static_cast<double>(n)));
  const i64 nb = n / na;
  const Columns c = make(na * nb, 7);
  const Statement_predictions pv{.values = c.values, .var = c.var, .columns = c.columns, .p = 0, .n = na * nb};
  for (auto _ : state) {
    Error_handler errh;
    const Fitted_margins m = g5vprz(errh, pv, nb, na);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_FittedMarginsWithEmptyCells)->Arg(100)->Arg(400)->Arg(900)->Unit(benchmark::kMillisecond);

}  // namespace
