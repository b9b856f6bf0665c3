// The data phase end to end: a host dataset read without a data file, a
// binary file read into the store in core and on a scratch file (same rows),
// the filter keys, the file-kind rules, and the level-list file round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "fit_job/new_aidtin.hpp"
#include "fit_job/read_data_file.hpp"
#include "fit_job/savevll.hpp"

namespace tarvex {
namespace {

struct Folder {
  std::filesystem::path path;
  explicit Folder(const std::string& tag) {
    path = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& n) const { return (path / n).string(); }
};

struct Job {
  Error_handler errh;
  Communication comm;
  Json_context json;
  Json_tree root;
  Core_data core;
  std::vector<double> matrix;

  explicit Job(const std::string& job) {
    ct_reset(comm, false);
    root = json_parse(json, job);
    new_aidtin(errh, comm, json, json_find_child(root.get(), "dataset"), core);
    EXPECT_FALSE(errh.terminate);
  }
  void add_host(const std::vector<std::vector<double>>& rows) {
    const std::int64_t n = std::int64_t(rows.size()), v = std::int64_t(rows[0].size());
    matrix.resize(std::size_t(n * v));
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < v; ++j) matrix[std::size_t(j * n + i)] = rows[std::size_t(i)][std::size_t(j)];
    std::string names = "[";
    for (std::int64_t j = 1; j <= v; ++j) names += (j > 1 ? ",{\"name\":\"h" : "{\"name\":\"h") + std::to_string(j) + "\"}";
    udst_add(core.datasets, errh,
             R"({"dataset":{"name":"d","storage_order":"so_column_major","number_of_observations":)" +
                 std::to_string(n) + R"(,"variables":)" + names + "]}}",
             matrix.data(), n, v);
  }
  void read(const Read_data_file_args& args = {}) {
    read_data_file(errh, comm, json, root.get(), json_find_child(root.get(), "dataset"), core, args);
  }
  std::vector<double> row(std::int64_t r) {
    std::vector<double> v(std::size_t(core.fit_job.lbin));
    const Array2<std::int64_t> none;
    dst_read_row(core.data_store, errh, none, v.data(), r, 0, none, 0, core.fit_job.lbin);
    return v;
  }
  bool said(const std::string& t) const {
    for (std::int64_t i = 1; i <= errh.count; ++i)
      if (errh.message(i).message == t) return true;
    return false;
  }
};

const char* variables = R"({"dataset":{"variables":[{"name":"y"},{"name":"g","field_type":"vt_integer_factor"},
                            {"name":"f"}]}})";

TEST(ReadDataFile, HostDatasetWithoutDataFile) {
  Job j(variables);
  j.add_host({{1, 10, 1}, {2, 20, 2}, {3, 10, 1}});
  j.read();
  ASSERT_FALSE(j.errh.terminate);
  EXPECT_EQ(j.core.fit_job.records_stored, 3);
  EXPECT_TRUE(j.core.data_store.in_core);
  EXPECT_EQ(j.row(3), (std::vector<double>{3, 10, 1}));  // recode is off: values as given
  EXPECT_TRUE(j.said("3 records retained of 3 read"));
}

TEST(ReadDataFile, FilterKeys) {
  Job j(R"({"data_file":{"filter":"f","select":"2.0","recode":"NoValueSupplied"},)" + std::string(variables + 1));
  j.add_host({{1, 10, 1}, {2, 20, 2}, {3, 10, 2}});
  j.read();
  ASSERT_FALSE(j.errh.terminate);
  EXPECT_EQ(j.core.fit_job.records_stored, 2);
  EXPECT_EQ(j.row(1), (std::vector<double>{2, 2, 2}));  // coded before filtering: 10 is level 1, 20 level 2
  Job both(R"({"data_file":{"filter":"f","select":"a","exclude":"b"},)" + std::string(variables + 1));
  both.add_host({{1, 10, 1}, {2, 20, 2}});
  both.read();
  EXPECT_TRUE(both.said("both exclude and select have been supplied as strings, only one can be a string"));
}

void put_record(std::ofstream& out, const std::vector<double>& values) {
  const std::int32_t n = std::int32_t(values.size() * 8);
  out.write(reinterpret_cast<const char*>(&n), 4);
  out.write(reinterpret_cast<const char*>(values.data()), n);
  out.write(reinterpret_cast<const char*>(&n), 4);
}

TEST(ReadDataFile, BinaryFileInCoreAndOnScratchGiveTheSameRows) {
  Folder dir("read_data_file");
  const std::string data = dir.file("trial.DPR");
  {
    std::ofstream out(data, std::ios::binary);
    for (int i = 1; i <= 50; ++i) put_record(out, {double(i), double(100 + i % 7), double(i % 3)});
  }
  std::vector<std::vector<double>> rows[2];
  for (int scratch = 0; scratch < 2; ++scratch) {
    SCOPED_TRACE(scratch);
    Job j(R"({"data_file":{"name":")" + data + R"(","recode":1,"noscratch":)" + (scratch ? "false" : "true") +
          "}," + std::string(variables + 1));
    j.read({.file_root = dir.file("trial"), .scratch_folder = dir.path.string()});
    ASSERT_FALSE(j.errh.terminate) << j.errh.message(j.errh.count).message;
    EXPECT_EQ(j.core.data_store.in_core, scratch == 0);
    EXPECT_EQ(j.core.fit_job.records_stored, 50);
    for (int r = 1; r <= 50; ++r) rows[scratch].push_back(j.row(r));
    EXPECT_EQ(j.core.level_labels.fllkey(2, 1), 7);
    dst_reset(j.core.data_store);
  }
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(rows[0][7], (std::vector<double>{8, 1, 2}));  // values 101, 102, ...: record 8 holds 101 again
  // Nothing is left in the scratch folder but the data file.
  std::int64_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST(ReadDataFile, FileKindsAndOpenFailures) {
  Job text(R"({"data_file":{"name":"trial.csv"},)" + std::string(variables + 1));
  text.read();
  EXPECT_TRUE(text.errh.terminate);
  Job missing(R"({"data_file":{"name":"/no/such/file.bin"},)" + std::string(variables + 1));
  missing.read();
  EXPECT_TRUE(missing.said("unable to open file /no/such/file.bin for reading"));
  Job none(variables);
  none.read();
  EXPECT_TRUE(none.errh.terminate);  // no data file and no dataset
}

TEST(LevelListFile, WriteThenReadKeepsEveryLevel) {
  Folder dir("vll");
  const std::string file = dir.file("job.vll");
  Job j(R"({"dataset":{"variables":[{"name":"s","field_type":"vt_string_factor","factor_labels":["a","b b","c"]},
            {"name":"y"},{"name":"n","field_type":"vt_integer_factor"},{"name":"e","field_type":"vt_string_factor"}]}})");
  Level_label_tables& ll = j.core.level_labels;
  initfll(j.errh, j.json, json_find_child(j.root.get(), "dataset"), ll, j.core.data_fields.first_field);
  newalpha(j.errh, "d", 1, j.core.data_fields.fldfac, ll);
  ll.level_values.allocate(1, 3);
  std::int64_t at = 0;
  for (std::int64_t v : {30, 10, 20, 40, 50, 60, 70, 80, 90}) rct_insert_integer_i8b_indx(ll.level_values(2), j.errh, v, at, true);
  ll.fllkey(2, 2) = at;
  ASSERT_FALSE(j.errh.terminate);
  const Array2<std::int64_t> key = ll.fllkey;
  const Array1<std::string> labels = ll.fctrll;
  const std::vector<std::int64_t> values(ll.level_values(2).values.vec().begin(), ll.level_values(2).values.vec().begin() + 9);
  savevll(j.errh, j.core, false, file);
  ASSERT_FALSE(j.errh.terminate);
  // Forget the levels, then read them back.
  for (std::int64_t c = 1; c <= 3; ++c) ll.fllkey(2, c) = 0;
  for (std::int64_t i = 1; i <= ll.fctrll.ubound(); ++i) ll.fctrll(i) = label_element("NA", 24);
  ll.level_values.deallocate();
  savevll(j.errh, j.core, true, file);
  ASSERT_FALSE(j.errh.terminate);
  EXPECT_EQ(ll.fllkey, key);
  for (std::int64_t k = 1; k <= 4; ++k) EXPECT_EQ(ll.fctrll(k), labels(k)) << k;
  EXPECT_EQ(std::vector<std::int64_t>(ll.level_values(2).values.vec().begin(), ll.level_values(2).values.vec().begin() + 9),
            values);
  EXPECT_EQ(vll_file_name("trial.tv  "), "trial.vll");
  EXPECT_EQ(vll_file_name("my  trial"), "my.vll");
  // An offset the file cannot back is refused.
  {
    std::ofstream out(file);
    std::string name = "s";
    name.resize(48, ' ');
    out << name << "  999999999999             3        -1         1         1\na\n";
  }
  Error_handler e;
  savevll(e, j.core, true, file);
  EXPECT_TRUE(e.terminate);
}

}  // namespace
}  // namespace tarvex
