// Result tables at scale: building a table of n rows by 5 columns (two real,
// two integer, one text) row by row, the JSON of its column values and of
// its description, and the copy of its data into host buffers in both
// orders. The JSON and the copy should grow linearly with the rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "output_tables/output_table_type.hpp"

namespace {

using namespace tarvex;

// Rows can be filled only after setup and the column definitions: each pass moves to the next row,
// then sets its values with one call per type, real and integer values in the order their columns
// were added.
Output_table build(std::int64_t n) {
  Error_handler errh;
  Output_table t;
  ott_setup(t, errh, "TABLE_BENCH", {.nrows = n});
  ott_add_column(t, errh, ot_col_type_string, "LEVEL");
  ott_add_column(t, errh, ot_col_type_real, "ESTIMATE", {.fmt = "F12.4"});
  ott_add_column(t, errh, ot_col_type_real, "SE", {.fmt = "F12.4"});
  ott_add_column(t, errh, ot_col_type_integer, "DF");
  ott_add_column(t, errh, ot_col_type_integer, "INDEX");
  std::string level = "L";
  for (std::int64_t r = 1; r <= n; ++r) {
    ott_next_row(t, errh);
    // Cuts the label back to its "L" and keeps the buffer, so row 12 gives "L12" without building
    // a new string.
    level.resize(1);
    level += std::to_string(r);
    ott_set_string_values(t, errh, level);
    // Rows count from 1, so the division is never by zero; row 4 gets 0.004 and 0.25.
    ott_set_real_values(t, errh, 0.001 * static_cast<double>(r), 1.0 / static_cast<double>(r));
    // DF cycles through 0 to 96 (row 97 gives 0, row 98 gives 1), while INDEX is the row number
    // itself.
    ott_set_integer_values(t, errh, r % 97, r);
  }
  // Errors gather in one handler over the whole build, so a single check here stops the program
  // before a faulty table is timed.
  if (errh.count != 0) std::abort();
  return t;
}

void BM_Build(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    Output_table t = build(n);
    // The table is destroyed at the end of each pass, so its release is timed along with the
    // build.
    benchmark::DoNotOptimize(t.nrows);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n * 5);
}

void BM_ColumnValuesJson(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Output_table t = build(n);
  std::size_t bytes = 0;
  for (auto _ : state) {
    Error_handler errh;
    // Restarted in each pass so that it holds the size of one pass, which is multiplied by the
    // iterations below.
    bytes = 0;
    for (std::int64_t icol = 1; icol <= 5; ++icol) {
      const std::string text = ott_table_column_to_jstr(t, errh, icol);
      bytes += text.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetComplexityN(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_TableDescriptionJson(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Output_table t = build(n);
  for (auto _ : state) {
    Error_handler errh;
    const std::string text = ott_to_jstr(t, errh, {.full = true});
    benchmark::DoNotOptimize(text.data());
  }
  state.SetComplexityN(n);
}

// The table and buffers are made once, before the loop, so only the copy is timed.
void copy_out(benchmark::State& state, bool row_major) {
  const std::int64_t n = state.range(0);
  const Output_table t = build(n);
  std::vector<double> reals(static_cast<std::size_t>(2 * n));
  std::vector<std::int32_t> integers(static_cast<std::size_t>(2 * n));
  std::string texts;
  for (auto _ : state) {
    Error_handler errh;
    // Set afresh for each call. Ten characters a row exceed the longest label, "L1000000" with
    // eight, and 10 million still fits 32 bits.
    std::int32_t lr = static_cast<std::int32_t>(2 * n), li = lr, lc = static_cast<std::int32_t>(10 * n);
    ott_squash_table_data_i4b(t, errh, reals.data(), lr, integers.data(), li, texts, lc,
                              {.row_major = row_major, .icol = 0});
    if (errh.count != 0) std::abort();
    benchmark::DoNotOptimize(texts.data());
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n * 5);
}

void BM_CopyRowMajor(benchmark::State& state) { copy_out(state, true); }
void BM_CopyColumnMajor(benchmark::State& state) { copy_out(state, false); }

constexpr std::int64_t million = 1000000;

BENCHMARK(BM_Build)->Arg(million / 4)->Arg(million / 2)->Arg(million)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ColumnValuesJson)->Arg(million / 4)->Arg(million / 2)->Arg(million)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_TableDescriptionJson)->Arg(million / 4)->Arg(million)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyRowMajor)->Arg(million / 4)->Arg(million / 2)->Arg(million)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
// A single size gives no growth fit; its time is to be set against the row-major run at a million
// rows.
BENCHMARK(BM_CopyColumnMajor)->Arg(million)->Unit(benchmark::kMillisecond);

}  // namespace
