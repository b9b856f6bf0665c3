// Reading a host dataset of 10^6 records x 10 fields into the data store,
// in core and on a scratch file, through the variable definitions and the
// record loop: a 10^4-level integer factor (coded through its level index)
// and a 10^4-level label factor (codes as given), eight variates. Reports
// records per second and the process's peak resident memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fit_job/aidata_140_to_180_lp.hpp"
#include "fit_job/new_aidtin.hpp"
#include "fit_job/read_data_file.hpp"
#include "read_job_data.hpp"

namespace tarvex {
namespace {

constexpr std::int64_t n_records = 1000000;
constexpr std::int64_t n_fields = 10;
constexpr std::int64_t n_levels = 10000;

// Built once, on the first call, and then shared by both benchmarks and the binary file writer.
// Storage is column-major: field j of record i sits at j * n_records + i, so record 5 of field 2
// is element 2000005. The fixed seed gives the same records on every run.
const std::vector<double>& host_matrix() {
  static const std::vector<double> m = [] {
    std::vector<double> v(static_cast<std::size_t>(n_records * n_fields));
    std::mt19937_64 gen(11);
    std::uniform_int_distribution<std::int64_t> level(1, n_levels);
    std::normal_distribution<double> z;
    for (std::int64_t i = 0; i < n_records; ++i) {
      // Levels 1 to 10000 become 100007 to 170000 in steps of 7, so a value can't serve as its own
      // level code.
      v[std::size_t(i)] = double(100000 + 7 * level(gen));        // integer factor values
      v[std::size_t(n_records + i)] = double(level(gen));          // label factor codes
      for (std::int64_t j = 2; j < n_fields; ++j) v[std::size_t(j * n_records + i)] = z(gen);
    }
    return v;
  }();
  return m;
}

// The definitions follow the matrix's column order: ifac, sfac, then x3 to x10. The labels L1 to
// L10000 match the codes 1 to 10000 stored in the second column.
std::string job_variables() {
  std::string labels = "[";
  for (std::int64_t k = 1; k <= n_levels; ++k) labels += (k > 1 ? ",\"L" : "\"L") + std::to_string(k) + "\"";
  labels += "]";
  std::string v = R"([{"name":"ifac","field_type":"vt_integer_factor"},{"name":"sfac","factor_labels":)" + labels + "}";
  for (std::int64_t j = 3; j <= n_fields; ++j) v += ",{\"name\":\"x" + std::to_string(j) + "\"}";
  return v + "]";
}

// On Linux ru_maxrss is in kilobytes and is a high-water mark for the whole process. It never
// falls, so a later row reports at least the peak of the rows before it.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_read_host_dataset(benchmark::State& state) {
  const bool scratch = state.range(0) != 0;
  // Fetched before the loop, so generating the matrix stays out of the timings.
  const std::vector<double>& m = host_matrix();
  const std::string variables = job_variables();
  for (auto _ : state) {
    state.PauseTiming();
    Error_handler errh;
    Communication comm;
    ct_reset(comm, false);
    Json_context json;
    Json_tree root = json_parse(json, R"({"variables":)" + variables + "}");
    Json_tree data_file_root = json_parse(json, R"({"data_file":{"recode":1}})");
    Core_data core;
    std::string names = "[";
    for (std::int64_t j = 1; j <= n_fields; ++j) names += (j > 1 ? ",{\"name\":\"c" : "{\"name\":\"c") + std::to_string(j) + "\"}";
    // The declared column-major order and the two extents must agree with host_matrix's layout.
    udst_add(core.datasets, errh,
             R"({"dataset":{"name":"d","storage_order":"so_column_major","number_of_observations":)" +
                 std::to_string(n_records) + R"(,"variables":)" + names + "]}}",
             m.data(), n_records, n_fields);
    state.ResumeTiming();
    new_aidtin(errh, comm, json, root.get(), core);
    if (scratch) {
      // The data phase keeps host data in core; the scratch road is driven here.
      dst_initialise(core.data_store, errh, std::nullopt, std::nullopt, false);
      dst_open_scratch(core.data_store, errh, "", core.fit_job.lbin);
      l_get_supplied_numeric_levels(errh, json, root.get(), core);
      Record_loop_counts counts;
      // This branch hands over recode 1 directly; the other one takes it from data_file_root.
      aidata_140_to_180_lp(errh, core, {.recode = 1}, counts);
    } else {
      read_data_file(errh, comm, json, data_file_root.get(), root.get(), core, {});
    }
    // The count is checked as well as the error flag, so that a run which stored too few records
    // isn't reported as a fast one.
    if (errh.terminate || core.fit_job.records_stored != n_records) state.SkipWithError("reading failed");
    state.PauseTiming();
    // Emptying the store is kept off the clock.
    dst_reset(core.data_store);
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(double(n_records) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = double(peak_rss_kb()) / 1024.0;
  // The raw size of the values, 10^6 * 10 * 8 bytes or about 76.3 MB, as a measure to hold the
  // peak against.
  state.counters["data_MB"] = double(n_records * n_fields * 8) / (1024.0 * 1024.0);
}
BENCHMARK(BM_read_host_dataset)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same records as a binary double-precision data file, read by the data phase.
const std::string& binary_file() {
  // The static initialiser writes the file on the first call only; later calls just return its
  // name.
  static const std::string name = [] {
    const std::string n = (std::filesystem::temp_directory_path() / "read_data_bench.dbl").string();
    std::ofstream out(n, std::ios::binary);
    const std::vector<double>& m = host_matrix();
    std::vector<double> rec(static_cast<std::size_t>(n_fields));
    // Each record is framed by its byte length, 80, before and after the data, as in a Fortran
    // sequential unformatted file. A record thus takes 88 bytes and the file 88 MB.
    const std::int32_t len = static_cast<std::int32_t>(n_fields * 8);
    for (std::int64_t i = 0; i < n_records; ++i) {
      // Gathers one record across the columns, since the matrix is stored by field and the file by
      // record.
      for (std::int64_t j = 0; j < n_fields; ++j) rec[std::size_t(j)] = m[std::size_t(j * n_records + i)];
      out.write(reinterpret_cast<const char*>(&len), 4);
      out.write(reinterpret_cast<const char*>(rec.data()), len);
      out.write(reinterpret_cast<const char*>(&len), 4);
    }
    return n;
  }();
  return name;
}

void BM_read_binary_file(benchmark::State& state) {
  const bool scratch = state.range(0) != 0;
  const std::string file = binary_file();
  // The job's switch is the negative of the argument: argument 0 sets noscratch to true, argument
  // 1 to false.
  const std::string job = R"({"data_file":{"name":")" + file + R"(","recode":1,"noscratch":)" +
                          (scratch ? "false" : "true") + R"(},"dataset":{"variables":)" + job_variables() + "}}";
  for (auto _ : state) {
    // Unlike the host dataset benchmark, the time here includes parsing the job text with its 10^4
    // labels and resetting the store.
    if (bench::read_job_data(job) != n_records) state.SkipWithError("reading failed");
  }
  state.counters["records_per_s"] =
      benchmark::Counter(double(n_records) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = double(peak_rss_kb()) / 1024.0;
}
BENCHMARK(BM_read_binary_file)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvex
