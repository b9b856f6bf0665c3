// The data stage alone (the variable definitions, the label tables and the
// record loop into the data store; no model, no fit) on 10^6 records of 8
// fields: two string factors of 1000 and 50 labels, two integer factors
// (30 years and 5000 sire numbers) and four variates written with 6
// significant digits, about 3% of them missing. The same records are read
// three ways:
//   BM_stage_csv_file    a CSV file; a missing variate is "NA" or an empty
//                        field (half each);
//   BM_stage_text_file   blank-separated text; a missing variate is "NA" or
//                        "*";
//   BM_stage_host_matrix a column-major host matrix given to
//                        ctvq_input_real_2d (string factors as codes with
//                        their "factor_labels", NaN for a missing variate).
// Each iteration is one whole data stage into a fresh store. MB_per_s is the
// file's size (for the host matrix its 64 MB of doubles) over the time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "data/level_label_tables_type.hpp"
#include "fit_job/new_aidtin.hpp"
#include "fit_job/read_data_file.hpp"
#include "handle_type.hpp"
#include "tarvex_api.h"
#include "tvq_object_type.hpp"

namespace tarvex {
namespace {

constexpr std::int64_t n_records = 1000000;
constexpr int n_columns = 8;
constexpr int n_sites = 1000;
constexpr int n_pens = 50;

// The records, column major; a missing variate is NaN.
struct Records {
  std::vector<double> matrix;  // n_records x n_columns
  std::vector<int> missing_kind;  // per variate value: 0 present, 1 "NA", 2 empty or "*"
};

const Records& records() {
  static const Records r = [] {
    Records d;
    d.matrix.resize(std::size_t(n_records) * n_columns);
    d.missing_kind.resize(std::size_t(n_records) * 4);
    std::mt19937_64 gen(43);
    std::uniform_int_distribution<int> site(1, n_sites), pen(1, n_pens), year(1990, 2019), sire(1, 5000);
    std::uniform_real_distribution<double> u;
    std::normal_distribution<double> z;
    const auto at = [](std::int64_t i, int j) { return std::size_t(j) * std::size_t(n_records) + std::size_t(i); };
    for (std::int64_t i = 0; i < n_records; ++i) {
      d.matrix[at(i, 0)] = site(gen);
      d.matrix[at(i, 1)] = pen(gen);
      d.matrix[at(i, 2)] = year(gen);
      d.matrix[at(i, 3)] = 200000 + 3 * sire(gen);
      for (int j = 4; j < n_columns; ++j) {
        const double p = u(gen);
        int& kind = d.missing_kind[std::size_t(i) * 4 + std::size_t(j - 4)];
        kind = p < 0.015 ? 1 : p < 0.03 ? 2 : 0;
        char b[32];
        std::snprintf(b, sizeof b, "%.6g", 50.0 + 10.0 * z(gen));
        // The host gets the value the text shows.
        d.matrix[at(i, j)] = kind == 0 ? std::strtod(b, nullptr) : std::numeric_limits<double>::quiet_NaN();
      }
    }
    return d;
  }();
  return r;
}

// Built by appending: GCC 12 warns of overlap on a literal + a temporary.
std::string label(std::string_view head, int k) {
  std::string s(head);
  s += std::to_string(k);
  return s;
}
std::string site_label(int k) { return label("site", 1000 + 7 * k); }
std::string pen_label(int k) { return label("P", k); }

// A file of the temporary folder that only this process writes (two runs
// side by side must not read each other's half-written files), removed at exit.
struct Temporary_file {
  std::string name;
  Temporary_file(const std::string& stem, const std::string& ending)
      : name((std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(::getpid()) + ending)).string()) {}
  Temporary_file(const Temporary_file&) = delete;
  Temporary_file& operator=(const Temporary_file&) = delete;
  ~Temporary_file() {
    std::error_code ec;
    std::filesystem::remove(name, ec);
  }
};

// The records as text: `separator` between fields, `empty` for the second
// kind of missing variate.
void write_text_file(const std::string& name, char separator, const std::string& empty) {
  std::ofstream out(name, std::ios::binary);
  const Records& d = records();
  std::string line;
  char b[32];
  for (std::int64_t i = 0; i < n_records; ++i) {
    const auto v = [&](int j) { return d.matrix[std::size_t(j) * std::size_t(n_records) + std::size_t(i)]; };
    line = site_label(int(v(0)));
    line += separator;
    line += pen_label(int(v(1)));
    for (int j = 2; j < 4; ++j) {
      line += separator;
      line += std::to_string(std::int64_t(v(j)));
    }
    for (int j = 4; j < n_columns; ++j) {
      line += separator;
      const int kind = d.missing_kind[std::size_t(i) * 4 + std::size_t(j - 4)];
      if (kind == 1) {
        line += "NA";
      } else if (kind == 2) {
        line += empty;
      } else {
        std::snprintf(b, sizeof b, "%.6g", v(j));
        line += b;
      }
    }
    line += '\n';
    out << line;
  }
}

// The file kind follows the name's ending: ".csv" is read as CSV.
const std::string& csv_file() {
  static const Temporary_file file("data_stage_bench", ".csv");
  static const bool written = (write_text_file(file.name, ',', ""), true);
  (void)written;
  return file.name;
}

const std::string& text_file() {
  static const Temporary_file file("data_stage_bench", ".txt");
  static const bool written = (write_text_file(file.name, ' ', "*"), true);
  (void)written;
  return file.name;
}

std::string variables_json(bool host) {
  std::string site = R"({"name":"site","field_type":"vt_string_factor")";
  std::string pen = R"({"name":"pen","field_type":"vt_string_factor")";
  if (host) {
    site += R"(,"factor_labels":[)";
    for (int k = 1; k <= n_sites; ++k) site += (k > 1 ? ",\"" : "\"") + site_label(k) + "\"";
    site += "]";
    pen += R"(,"factor_labels":[)";
    for (int k = 1; k <= n_pens; ++k) pen += (k > 1 ? ",\"" : "\"") + pen_label(k) + "\"";
    pen += "]";
  }
  return "[" + site + "}," + pen + R"(},{"name":"year","field_type":"vt_integer_factor"},)" +
         R"({"name":"sire","field_type":"vt_integer_factor"},{"name":"x1"},{"name":"x2"},{"name":"x3"},{"name":"x4"}])";
}

// One data stage as the fit job runs it, on the job's core data: the
// variable definitions, the label table, the record loop. False when it
// failed or did not store every record.
bool data_stage(Core_data& core, const std::string& job) {
  Error_handler errh;
  Communication comm;
  ct_reset(comm, false);
  Json_context json;
  Json_tree root = json_parse(json, job);
  const Json_value* dataset = json_find_child(root.get(), "dataset");
  new_aidtin(errh, comm, json, dataset, core);
  if (!errh.terminate && core.level_labels.l >= 1)
    initfll(errh, json, dataset, core.level_labels, core.data_fields.first_field);
  if (!errh.terminate) read_data_file(errh, comm, json, root.get(), dataset, core, {});
  const bool ok = !errh.terminate && core.fit_job.records_stored == n_records;
  dst_reset(core.data_store);
  return ok;
}

void file_stage(benchmark::State& state, const std::string& file) {
  const std::string job =
      R"({"data_file":{"name":")" + file + R"("},"dataset":{"variables":)" + variables_json(false) + "}}";
  for (auto _ : state) {
    Core_data core;
    if (!data_stage(core, job)) state.SkipWithError("reading failed");
  }
  const double mb = double(std::filesystem::file_size(file)) / 1e6;
  state.counters["MB_per_s"] = benchmark::Counter(mb * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["records_per_s"] =
      benchmark::Counter(double(n_records) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_stage_csv_file(benchmark::State& state) { file_stage(state, csv_file()); }
BENCHMARK(BM_stage_csv_file)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_stage_text_file(benchmark::State& state) { file_stage(state, text_file()); }
BENCHMARK(BM_stage_text_file)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_stage_host_matrix(benchmark::State& state) {
  const Records& d = records();
  std::string names = "[";
  for (int j = 1; j <= n_columns; ++j) names += (j > 1 ? ",{\"name\":\"c" : "{\"name\":\"c") + std::to_string(j) + "\"}";
  const std::string description = R"({"dataset":{"name":"d","storage_order":"so_column_major",)"
                                  R"("number_of_observations":)" +
                                  std::to_string(n_records) + R"(,"variables":)" + names + "]}}";
  const std::string job = R"({"dataset":{"variables":)" + variables_json(true) + "}}";
  for (auto _ : state) {
    state.PauseTiming();
    void* h = nullptr;
    int status = 0;
    ctvq_initialise(&status, &h, "TVQ", 3);
    state.ResumeTiming();
    ctvq_input_real_2d(&status, &h, description.c_str(), static_cast<int>(description.size()), d.matrix.data(),
                       static_cast<int>(n_records), n_columns);
    Error_handler errh;
    std::int64_t code = 0;
    Tvq_object* tvq = nullptr;
    if (status == 0) handle_to_object(errh, h, code, &tvq);
    if (tvq == nullptr || !data_stage(tvq->core_data, job)) state.SkipWithError("reading failed");
    state.PauseTiming();
    ctvq_cleanup(&h);
    state.ResumeTiming();
  }
  const double mb = double(n_records) * n_columns * 8 / 1e6;
  state.counters["MB_per_s"] = benchmark::Counter(mb * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["records_per_s"] =
      benchmark::Counter(double(n_records) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_stage_host_matrix)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tarvex
