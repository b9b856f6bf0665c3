// The line reader over a CSV file of 10^6 records x 10 fields (string and
// numeric fields, about 60 MB), against a plain line read of the same file
// through the file-unit layer as the yardstick. The file is written once to
// the temporary folder outside the timings and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "error_handler_type.hpp"
#include "file_units.hpp"
#include "model_parsing/gtline_mod.hpp"

namespace {

// Measures gtline against fu_read_line on one generated CSV file. csv() builds the file on its
// first call, and both benchmarks make that call before their timed loop, so writing it stays out
// of the results. Each iteration opens a new unit, reads through the file and closes the unit
// again. Both report rates from the same byte and record totals, which makes them directly
// comparable.
constexpr std::int64_t n_records = 1'000'000;

// Owns the temporary file from writing to deletion. The output stream is local to the constructor,
// so it is flushed and closed before a reader opens the path.
struct Csv_file {
  std::string path;
  std::int64_t bytes = 0;
  Csv_file() {
    path = (std::filesystem::temp_directory_path() / ("gtline_bench_" + std::to_string(::getpid()) + ".csv")).string();
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    char buf[64];
    for (std::int64_t i = 0; i < n_records; ++i) {
      // Record 5000, for example, starts animal0,herd53,S8,2010,2 and the five random numbers
      // below complete its ten fields.
      std::string line = "animal" + std::to_string(i % 5000) + ",herd" + std::to_string(i % 97) + ",S" +
                         std::to_string(i % 13) + "," + std::to_string(1990 + i % 30) + "," + std::to_string(i % 7);
      for (int f = 0; f < 5; ++f) {
        std::snprintf(buf, sizeof buf, ",%.4f", u(rng));
        line += buf;
      }
      line += '\n';
      // Agrees with the size on disk because binary mode keeps the newline as one byte.
      bytes += static_cast<std::int64_t>(line.size());
      out << line;
    }
  }
  ~Csv_file() { std::remove(path.c_str()); }
};

const Csv_file& csv() {
  static const Csv_file f;
  return f;
}

void BM_gtline_csv(benchmark::State& state) {
  const Csv_file& f = csv();
  for (auto _ : state) {
    std::int32_t unit = 0;
    tarvex::fu_open_new_unit(unit, {.file = f.path, .status = "old", .action = "read"});
    // Reader and error state are new in each iteration, so nothing carries over from the previous
    // pass.
    tarvex::Gtline_data reader;
    tarvex::Error_handler errh;
    const tarvex::Communication comm;
    std::int64_t at_end = 0, lines = 0;
    for (;;) {
      tarvex::gtline(errh, comm, reader, unit, at_end, {.main_file = f.path});
      // The call that reports the end is not counted. An error before the last record leaves the
      // count short, which the check after the loop reports.
      if (at_end != 0 || errh.terminate) break;
      ++lines;
    }
    tarvex::fu_close(unit);
    if (lines != n_records) state.SkipWithError("wrong line count");
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.SetItemsProcessed(state.iterations() * n_records);
}
BENCHMARK(BM_gtline_csv)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_plain_line_read(benchmark::State& state) {
  const Csv_file& f = csv();
  for (auto _ : state) {
    std::int32_t unit = 0;
    tarvex::fu_open_new_unit(unit, {.file = f.path, .status = "old", .action = "read"});
    std::string line;
    // Counts lines until a status other than fu_ok, end of file included.
    std::int64_t lines = 0;
    while (tarvex::fu_read_line(unit, line) == tarvex::fu_ok) ++lines;
    tarvex::fu_close(unit);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.SetItemsProcessed(state.iterations() * n_records);
}
BENCHMARK(BM_plain_line_read)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
