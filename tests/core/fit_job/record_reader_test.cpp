// The record loop over the record-reader interface: a reader written here
// (as a new data format would be) drives the loop through its records,
// passed-over records, end and failure, and its coding decides whether the
// loop codes integer levels; the host, binary and text sources give the same
// stored records for the same data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "fit_job/aidata_140_to_180_lp.hpp"
#include "string_utilities.hpp"
#include "data_job.hpp"

namespace tarvex {
namespace {

constexpr double miss = r_missing;

struct Job : test::Data_job {
  Record_loop_counts counts;

  explicit Job(const std::string& variables) : Data_job(R"({"variables":)" + variables + "}", nullptr) {
    EXPECT_FALSE(errh.terminate);
    dst_initialise(core.data_store, errh);
  }
};

// Rows handed over one a call; an empty row is a record the user chose to
// pass over, a row {-1} fails with a message.
class Listed_reader final : public Record_reader {
 public:
  Listed_reader(Record_reader_coding coding, std::vector<std::vector<double>> rows)
      : Record_reader(coding), rows_(std::move(rows)) {}
  Record_read next(Error_handler& errh, Array1<double>& row, Record_count& count) override {
    seen_.push_back(count.records_read);
    if (at_ == rows_.size()) return Record_read::end;
    const std::vector<double>& r = rows_[at_++];
    if (r.empty()) return Record_read::skip;
    if (r.size() == 1 && r[0] == -1.0) {
      eht_add(errh, {.message = "listed source failed", .etype = 4, .terminate = true});
      return Record_read::stop;
    }
    for (std::size_t i = 0; i < r.size(); ++i) row(std::int64_t(i) + 1) = r[i];
    return Record_read::record;
  }
  void finish(Error_handler&) override { ++finished_; }
  void close(Error_handler&) override { ++closed_; }

  std::vector<std::int64_t> seen_;  // records read before each call
  int finished_ = 0, closed_ = 0;

 private:
  std::vector<std::vector<double>> rows_;
  std::size_t at_ = 0;
};

constexpr const char* y_and_integer_factor = R"([{"name":"y"},{"name":"g","field_type":"vt_integer_factor"}])";

TEST(RecordReader, AListedReaderDrivesTheLoop) {
  const std::vector<std::vector<double>> rows = {{1.5, 7}, {}, {2.5, 3}, {4.0, 7}};
  struct Case {
    const char* name;
    Record_reader_coding coding;
    std::vector<double> stored_levels;  // column g as stored
  };
  // Values are coded by first appearance unless the source coded them.
  const Case cases[] = {{"values", {.adjusts_codes = false, .levels_coded = false}, {1, 2, 1}},
                        {"level numbers", {.adjusts_codes = false, .levels_coded = true}, {7, 3, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job job(y_and_integer_factor);
    Listed_reader source(c.coding, rows);
    record_loop(job.errh, job.core, source, {}, job.counts);
    ASSERT_FALSE(job.errh.terminate);
    // The passed-over second record is not counted: the call after it sees
    // the same count of records read (1), so messages number it as record 2.
    EXPECT_EQ(source.seen_, (std::vector<std::int64_t>{0, 1, 1, 2, 3}));
    EXPECT_EQ(source.finished_, 1);
    EXPECT_EQ(source.closed_, 1);
    EXPECT_EQ(job.core.fit_job.records_read, 3);
    EXPECT_EQ(job.core.fit_job.records_stored, 3);
    EXPECT_TRUE(job.said("3 records retained of 3 read"));
    const double y[] = {1.5, 2.5, 4.0};
    for (std::int64_t r = 1; r <= 3; ++r)
      EXPECT_EQ(job.row(r), (std::vector<double>{y[r - 1], c.stored_levels[std::size_t(r - 1)]}));
  }
}

TEST(RecordReader, AFailingReaderEndsTheLoopAfterItsMessage) {
  Job job(y_and_integer_factor);
  Listed_reader source({}, {{1.5, 7}, {-1}, {2.5, 3}});
  record_loop(job.errh, job.core, source, {}, job.counts);
  EXPECT_TRUE(job.errh.terminate);
  EXPECT_TRUE(job.said("listed source failed"));
  EXPECT_EQ(source.seen_.size(), 2u);  // nothing is read after the failure
  EXPECT_EQ(source.finished_, 0);
  EXPECT_EQ(source.closed_, 1);
  EXPECT_EQ(job.core.fit_job.records_stored, 1);
}

// One small data set as a host matrix, a file of 8-byte binary records and
// a text file: the stored records agree with the coding worked out here.
TEST(RecordReader, HostBinaryAndTextReadersStoreTheSameRecords) {
  const std::vector<std::vector<double>> rows = {{1.5, 7, 2}, {2.5, 3, miss}, {-0.75, 7, 4}, {4.0, 9, -1}};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("record_source_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string text = (dir / "d.txt").string(), binary = (dir / "d.dbl").string();
  {
    std::ofstream t(text, std::ios::trunc);
    t << "1.5 7 2\n2.5 3 *\n-0.75 7 4\n4 9 -1\n";
  }
  {
    std::int32_t unit = -1;
    ASSERT_EQ(fu_open_new_unit(unit, {.file = binary, .status = "replace", .form = "unformatted", .action = "write"}),
              fu_ok);
    for (const auto& r : rows) {
      Fu_record_builder b;
      for (double x : r) b.put_f64(x);
      fu_write_record(unit, b.bytes());
    }
    fu_close(unit);
  }
  std::vector<double> matrix;  // column by column
  for (std::size_t j = 0; j < 3; ++j)
    for (const auto& r : rows) matrix.push_back(r[j]);
  std::map<double, double> code;
  for (const auto& r : rows) code.emplace(r[1], double(code.size() + 1));

  const char* variables = R"([{"name":"y"},{"name":"g","field_type":"vt_integer_factor"},{"name":"x"}])";
  for (const char* format : {"host", "binary", "text"}) {
    SCOPED_TRACE(format);
    Job job(variables);
    const std::string f = format;
    std::int32_t unit = -1;
    Record_loop_args args{.recode = 1};
    if (f == "host") {
      udst_add(job.core.datasets, job.errh,
               R"({"dataset":{"name":"d","storage_order":"so_column_major","number_of_observations":4,)"
               R"("variables":[{"name":"c1"},{"name":"c2"},{"name":"c3"}]}})",
               matrix.data(), 4, 3);
      ASSERT_FALSE(job.errh.terminate);
    } else {
      const bool bin = f == "binary";
      ASSERT_EQ(fu_open_new_unit(unit, {.file = bin ? binary : text, .status = "old",
                                        .form = bin ? "unformatted" : "formatted", .action = "read"}),
                fu_ok);
      args = {.data_from_file = true, .data_unit = unit, .data_file_name = bin ? binary : text,
              .binary_kind = bin ? binary_double : 0, .recode = 1, .comm = &job.comm};
    }
    job.core.fit_job.mvterm = 1;  // keep records whatever their response
    aidata_140_to_180_lp(job.errh, job.core, args, job.counts);
    if (unit != -1) fu_close(unit);
    ASSERT_FALSE(job.errh.terminate);
    ASSERT_EQ(job.core.fit_job.records_stored, 4);
    for (std::int64_t r = 1; r <= 4; ++r) {
      const auto& in = rows[std::size_t(r - 1)];
      EXPECT_EQ(job.row(r), (std::vector<double>{in[0], code.at(in[1]), in[2]}));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex
