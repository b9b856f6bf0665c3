// The end-of-fit residual diagnostics at field sizes: the spatial
// diagnostics of a rows x columns grid (abbreviated variogram,
// autocorrelations, plots), the pairwise sample variogram of the same
// points, the residual checks of one section, and the eigen table of a
// fitted matrix. The pairwise variogram grows with the square of the
// points; the others about linearly.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_units.hpp"
#include "output_tables/output_table_store_type.hpp"
#include "reports/auto2d.hpp"
#include "reports/g5veig.hpp"
#include "reports/reschk.hpp"
#include "reports/spatial_residual_plots.hpp"

namespace {

using namespace tarvex;
using i64 = std::int64_t;

constexpr std::int32_t res = 11, listing = 7;

// Keeps both units open on the null device while a benchmark runs, so reports are still formatted
// but nothing reaches a disk. The unit numbers are fixed, so two of these must not be alive at
// once; each benchmark holds its own and closes it on return.
struct Units {
  Units() {
    fu_open(res, {.file = "/dev/null", .action = "write"});
    fu_open(listing, {.file = "/dev/null", .action = "write"});
  }
  ~Units() {
    fu_close(res);
    fu_close(listing);
  }
};

// A sine wave plus a small sawtooth that climbs from 0 to 0.16 and restarts every 17 points. No
// random numbers are used, so every run sees the same residuals.
std::vector<double> grid(i64 n) {
  std::vector<double> g(static_cast<std::size_t>(n));
  for (i64 i = 0; i < n; ++i) g[static_cast<std::size_t>(i)] = std::sin(0.37 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 17);
  return g;
}

void BM_SpatialDiagnostics(benchmark::State& state) {
  const i64 rows = state.range(0), cols = 40;
  const std::vector<double> g = grid(rows * cols);
  Units u;
  for (auto _ : state) {
    Error_handler errh;
    benchmark::DoNotOptimize(auto2d(errh, {.section = 1, .grid = g, .sigma2 = 0.5, .columns = cols, .rows = rows,
                                           .n = rows * cols, .name = "field"}));
  }
  state.SetItemsProcessed(state.iterations() * rows * cols);
}
BENCHMARK(BM_SpatialDiagnostics)->Arg(25)->Arg(100)->Arg(250)->Unit(benchmark::kMillisecond);

void BM_PairwiseVariogram(benchmark::State& state) {
  const i64 rows = state.range(0), cols = 40, n = rows * cols;
  const std::vector<double> g = grid(n);
  std::vector<double> xy;
  // Coordinates are interleaved as row, column pairs counted from 1, with the column changing
  // fastest. Point i = 41 gives row 41 / 40 + 1 = 2 and column 41 % 40 + 1 = 2.
  for (i64 i = 0; i < n; ++i) {
    xy.push_back(static_cast<double>(i / cols + 1));
    xy.push_back(static_cast<double>(i % cols + 1));
  }
  Units u;
  for (auto _ : state) spatvg({.section = 1, .coords = xy, .n = n, .dimensions = 2, .residuals = g, .unit = res});
  // Items are points, not pairs. From 1000 to 10000 points the pairs go from 499,500 to
  // 49,995,000, so items per second should drop as the grid grows.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PairwiseVariogram)->Arg(25)->Arg(100)->Arg(250)->Unit(benchmark::kMillisecond);

void BM_ResidualChecks(benchmark::State& state) {
  const i64 n = state.range(0);
  const std::vector<double> e = grid(n);
  std::vector<double> f(static_cast<std::size_t>(n));
  // Fitted values cycle through 10 to 110, a period of 101 against the sawtooth's 17.
  for (i64 i = 0; i < n; ++i) f[static_cast<std::size_t>(i)] = 10.0 + static_cast<double>(i % 101);
  Units u;
  for (auto _ : state) {
    Error_handler errh;
    benchmark::DoNotOptimize(reschk(errh, {.section = 1, .residuals = e, .fitted = f, .n = n, .t = 1}).outliers);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ResidualChecks)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EigenTable(benchmark::State& state) {
  const i64 m = state.range(0);
  std::vector<double> packed;
  // Lower triangle packed row by row, m(m + 1) / 2 values: 55 for order 10. The off-diagonals are
  // at most 0.5 / 3, so the diagonal m outweighs the rest of its row and the matrix is positive
  // definite.
  for (i64 i = 1; i <= m; ++i)
    for (i64 j = 1; j <= i; ++j) packed.push_back(i == j ? static_cast<double>(m) : 0.5 / static_cast<double>(i + j));
  for (auto _ : state) {
    Error_handler errh;
    // A new store for each pass keeps tables from piling up across iterations.
    Output_table_store store;
    g5veig(errh, store, {.table_number = 1, .packed = packed, .order = m, .matrix_name = "US", .term_name = "t"});
    // A failure here ends the whole process, not just this row.
    if (errh.terminate) std::abort();
  }
}
BENCHMARK(BM_EigenTable)->Arg(10)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
