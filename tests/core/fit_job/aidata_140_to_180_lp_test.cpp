// The record loop over host datasets (both storage orders) and binary files
// written here in the documented framing: level coding, statistics against
// a two-pass computation, missing responses, filters, weights, the counts
// report and its aborts, transformations, record limits, host column checks
// and the spatial grid fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "fit_job/aidata_140_to_180_lp.hpp"
#include "fit_job/new_aidtin.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

// Serves both as input and as the expected stored value, and is compared exactly.
constexpr double miss = r_missing;

// A job whose variables describe the dataset; rows are observations.
struct Fixture {
  // Setup and run() report into the same handler, so messages pile up in order and a test sees
  // those of both.
  Error_handler errh;
  Communication comm;
  Json_context json;
  Json_tree root;
  Core_data core;
  // Held as a member so that the pointer given to udst_add stays valid as long as the fixture
  // lives.
  std::vector<double> matrix;
  Record_loop_counts counts;

  // Registers the rows as a dataset, builds the data fields from the variables text and then
  // prepares the store. Tests set options in core.fit_job after this and before run(). With no
  // rows no dataset is registered, which is how the file tests and the echo tests use it.
  Fixture(const std::string& variables, const std::vector<std::vector<double>>& rows, bool row_major = false,
          std::int64_t extra_columns = 0) {
    ct_reset(comm, false);
    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    // The first row sets the width; every other row must be at least as long, since the copy below
    // indexes them all by it.
    const std::int64_t v = rows.empty() ? 0 : static_cast<std::int64_t>(rows[0].size());
    std::string names = "[";
    for (std::int64_t j = 1; j <= v + extra_columns; ++j) names += concat({j > 1 ? "," : "", "{\"name\":\"c", std::to_string(j), "\"}"});
    names += "]";
    const std::string order = row_major ? "so_row_major" : "so_column_major";
    const std::int64_t nv = v;
    // At least one element is allocated, so data() can be taken even when there are no rows.
    matrix.assign(static_cast<std::size_t>(std::max<std::int64_t>(n * nv, 1)), 0.0);
    // Indices count from 0 here. With 5 rows of 3 values, row 1 and column 2 land at 1 * 3 + 2 = 5
    // in row-major order and at 2 * 5 + 1 = 11 in column-major order.
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < nv; ++j)
        matrix[std::size_t(row_major ? i * nv + j : j * n + i)] = rows[std::size_t(i)][std::size_t(j)];
    if (n > 0) {
      // The two extents are passed with the one that varies fastest in memory first: variables by
      // observations for row-major, the reverse for column-major.
      udst_add(core.datasets, errh,
               R"({"dataset":{"name":"d","storage_order":")" + order + R"(","number_of_observations":)" +
                   std::to_string(n) + R"(,"variables":)" + (extra_columns ? names : names) + "}}",
               matrix.data(), row_major ? nv : n, row_major ? n : nv);
    }
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_FALSE(errh.terminate);
    root = json_parse(json, R"({"variables":)" + variables + "}");
    new_aidtin(errh, comm, json, root.get(), core);
    EXPECT_FALSE(errh.terminate);
    dst_initialise(core.data_store, errh);
  }
  void run(const Record_loop_args& args = {}) { aidata_140_to_180_lp(errh, core, args, counts); }
  // Records are numbered from 1 but the returned vector from 0, so data field j of the record is
  // at [j - 1]. The whole row of lbin values is read.
  std::vector<double> stored(std::int64_t r) {
    std::vector<double> v(static_cast<std::size_t>(core.fit_job.lbin));
    const Array2<std::int64_t> none;
    dst_read_row(core.data_store, errh, none, v.data(), r, 0, none, 0, core.fit_job.lbin);
    return v;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    for (std::int64_t i = 1; i <= errh.count; ++i) m.push_back(errh.message(i).message);
    return m;
  }
  // Compares whole messages, not parts of them, so spacing and punctuation in the expected text
  // matter. The position of the message does not.
  bool said(const std::string& text) const {
    for (const auto& m : messages())
      if (m == text) return true;
    return false;
  }
};

// Each record carries a case: record 2 a zero in x, record 3 a missing response, record 5 a NaN.
// The factor column 7, 3, 7, 9, 3 repeats levels and is not in numeric order, so codes by first
// appearance (1, 2, 1, 3, 2) differ from codes by size.
const std::vector<std::vector<double>> sample = {
    {1.5, 7, 2}, {2.5, 3, 0}, {miss, 7, 4}, {4.0, 9, -1}, {6.0, 3, std::nan("")}};

TEST(RecordLoop, HostDatasetInBothOrdersCodesLevelsAndSummarises) {
  // Both storage orders carry the same values, so one set of expectations has to hold for the two.
  for (bool row_major : {false, true}) {
    SCOPED_TRACE(row_major ? "row major" : "column major");
    Fixture f(R"([{"name":"y"},{"name":"g","field_type":"vt_integer_factor"},{"name":"x"}])", sample, row_major);
    f.core.fit_job.mvterm = 1;  // keep missing responses
    f.run({.recode = 1});
    ASSERT_FALSE(f.errh.terminate) << f.messages().back();
    EXPECT_EQ(f.core.fit_job.records_read, 5);
    EXPECT_EQ(f.core.fit_job.records_stored, 5);
    EXPECT_TRUE(f.said("5 records retained of 5 read"));
    // Level codes in order of first appearance, worked out with a map.
    std::map<double, double> code;
    // emplace leaves a level that is already there alone, so a repeat neither changes its code nor
    // uses up a number: 7 gets 1, 3 gets 2, the second 7 is passed over and 9 gets 3.
    for (const auto& r : sample) code.emplace(r[1], double(code.size() + 1));
    for (std::int64_t i = 1; i <= 5; ++i) {
      const auto s = f.stored(i);
      const auto& r = sample[std::size_t(i - 1)];
      EXPECT_EQ(s[0], r[0]);
      EXPECT_EQ(s[1], code.at(r[1]));
      EXPECT_EQ(s[2], std::isnan(r[2]) ? miss : r[2]);  // host NaN becomes missing
    }
    const auto& lv = f.core.level_labels.level_values(1).values;
    EXPECT_EQ(f.core.level_labels.fllkey(2, 1), 3);
    // The values vector may be longer than the number of levels, so just its first three entries
    // are compared.
    EXPECT_EQ(std::vector<std::int64_t>(lv.vec().begin(), lv.vec().begin() + 3), (std::vector<std::int64_t>{7, 3, 9}));
    // Statistics against a plain two-pass computation over the present values.
    for (std::int64_t j : {1, 3}) {
      std::vector<double> v;
      for (const auto& r : sample)
        if (r[std::size_t(j - 1)] != miss && !std::isnan(r[std::size_t(j - 1)])) v.push_back(r[std::size_t(j - 1)]);
      // The extremes skip zeros, and start from values far outside the data so that the first
      // non-zero value replaces both.
      double sum = 0, sq = 0, mn_nz = 1e24, mx_nz = -1e24;
      for (double x : v) sum += x;
      const double mean = sum / double(v.size());
      double ss = 0;
      for (double x : v) {
        ss += (x - mean) * (x - mean);
        sq += x * x;
        if (x != 0) {
          mn_nz = std::min(mn_nz, x);
          mx_nz = std::max(mx_nz, x);
        }
      }
      const auto& cs = f.core.fit_job.column_summary;
      // First index 2 holds the sum and 4 the sum of squares of the present values. For x, with 2,
      // 0, 4 and -1 present, these are 5 and 21.
      EXPECT_DOUBLE_EQ(cs(2, j), sum);
      EXPECT_DOUBLE_EQ(cs(4, j), sq);
      const double n = double(v.size());
      // The standard deviation from the running sums must agree with the two-pass one. For x the
      // sums give (21 - 25 / 4) / 3 = 4.9167 as variance, and the squared deviations from the mean
      // 1.25 add up to 14.75, again 4.9167 after division by 3. The two roads round differently,
      // hence the tolerance.
      EXPECT_NEAR(std::sqrt((cs(4, j) - cs(2, j) * cs(2, j) / n) / (n - 1)), std::sqrt(ss / (n - 1)), 1e-12);
      // First index 1 is the smallest and 3 the largest non-zero value. For x that is -1 and 4.
      EXPECT_EQ(cs(1, j), mn_nz);
      EXPECT_EQ(cs(3, j), mx_nz);
      // One of the five records is missing in each of the two columns: record 3 in y, and record 5
      // in x through its NaN.
      EXPECT_EQ(f.core.fit_job.missing_counts(j), 5 - std::int64_t(v.size()));
    }
    EXPECT_EQ(f.core.fit_job.zero_counts(3), 1);
    EXPECT_EQ(f.core.fit_job.column_summary(5, 3), -1);
    EXPECT_EQ(f.core.fit_job.column_summary(6, 3), 4);
  }
}

TEST(RecordLoop, MissingResponsesFiltersAndWeights) {
  {
    Fixture f(R"([{"name":"y"},{"name":"g","field_type":"vt_integer_factor"},{"name":"x"}])", sample);
    f.core.fit_job.nycol = 1;
    // With mvterm 0 a record whose response is missing is dropped, here record 3, and counted; the
    // test above set mvterm to 1 and kept it.
    f.core.fit_job.mvterm = 0;
    f.run();
    EXPECT_EQ(f.core.fit_job.records_stored, 4);
    EXPECT_EQ(f.counts.missing_responses, 1);
    EXPECT_TRUE(f.said("1 observations were dropped due to missing values in response variables"));
  }
  {
    // With two traits and mvterm -1 a record goes only when both are missing. Record 1 lacks y but
    // has y2 and stays, record 2 lacks both and is dropped.
    Fixture f(R"([{"name":"y"},{"name":"y2"}])", {{miss, 1}, {miss, miss}, {1, 2}});
    f.core.fit_job.nycol = 1;
    f.core.fit_job.mvterm = -1;
    f.core.fit_job.ntrait = 2;
    f.core.fit_job.trait_column_map = Array1<std::int64_t>::from({1, 2});
    f.run();
    EXPECT_EQ(f.core.fit_job.records_stored, 2);
    EXPECT_EQ(f.counts.all_traits_missing, 1);
    EXPECT_TRUE(f.said("1 records dropped because all traits are missing"));
  }
  // The first column numbers the records, so the list of stored responses names the survivors
  // directly. The second is the filter field, with a fraction, a negative value, a value that
  // truncates to zero and a missing one.
  const std::vector<std::vector<double>> filt = {{1, 3}, {2, 3.9}, {3, -3}, {4, 0.5}, {5, 7}, {6, miss}};
  struct Case {
    const char* name;
    double select, exclude;
    std::vector<double> kept;
  };
  // The filter works on the whole-number part: selecting 3 keeps both 3 and 3.9 but not -3.
  // Excluding 3 also loses 0.5 and the missing value, leaving records 3 and 5. With select and
  // exclude both 0, those same two are dropped and the rest kept. A negative select value keeps
  // everything.
  for (const Case& c : {Case{"select 3", 3, 0, {1, 2}}, Case{"exclude 3", 0, 3, {3, 5}},
                        Case{"select 0", 0, 0, {1, 2, 3, 5}}, Case{"select negative", -1, 0, {1, 2, 3, 4, 5, 6}}}) {
    SCOPED_TRACE(c.name);
    Fixture f(R"([{"name":"y"},{"name":"f"}])", filt);
    f.run({.filter_field = 2, .select_value = c.select, .exclude_value = c.exclude});
    std::vector<double> kept;
    for (std::int64_t i = 1; i <= f.core.fit_job.records_stored; ++i) kept.push_back(f.stored(i)[0]);
    EXPECT_EQ(kept, c.kept);
  }
  {
    Fixture f(R"([{"name":"y"},{"name":"w"}])", {{1, 1}, {2, 0}, {3, 2}});
    // ncol names the weight field. Record 2 has weight 0 and is dropped.
    f.core.fit_job.ncol = 2;
    f.run();
    EXPECT_EQ(f.core.fit_job.records_stored, 2);
    EXPECT_EQ(f.core.fit_job.zero_counts(2), 1);  // the dropped record still counts
    Fixture g(R"([{"name":"y"},{"name":"w"}])", {{1, 1}, {2, 0}, {3, 2}});
    g.core.fit_job.ncol = 2;
    // The same data with mvterm 5: the record of zero weight is now kept.
    g.core.fit_job.mvterm = 5;
    g.run();
    EXPECT_EQ(g.core.fit_job.records_stored, 3);
  }
}

TEST(RecordLoop, ReportAbortsAndLimits) {
  {
    // A single record is enough to be stored but not to be analysed, so the loop must end with an
    // abort of its own wording.
    Fixture f(R"([{"name":"y"}])", {{1}});
    f.run();
    EXPECT_TRUE(f.errh.terminate);
    EXPECT_TRUE(f.said("only one data record retained; analysis aborted"));
  }
  {
    // Both values are below 5 and D<5 drops them. The counts message still appears, ahead of any
    // use of the data, together with the abort for an empty result.
    Fixture f(R"([{"name":"y","transformations":["D<5"]}])", {{1}, {2}});
    f.run();
    EXPECT_TRUE(f.said("0 records retained of 2 read"));
    EXPECT_TRUE(f.said("no data records retained; analysis aborted"));
    EXPECT_TRUE(f.errh.terminate);
  }
  {
    Fixture f(R"([{"name":"y"}])", {{1}, {2}, {3}, {4}, {5}, {6}});
    // Reading stops at the limit, so records_read is 4 although six are there, and stopping early
    // is not an error.
    f.run({.record_limit = 4});
    EXPECT_EQ(f.core.fit_job.records_read, 4);
    EXPECT_FALSE(f.errh.terminate);
  }
  {
    // Transformations, the record number and SEQ with its own counter.
    Fixture f(R"([{"name":"y","transformations":["SEQ"]},{"name":"r","transformations":["=V0"]},
                  {"name":"z","transformations":["^0.5"]}])",
              {{4, 0, -1}, {4, 0, 4}, {7, 0, 9}});
    f.run();
    // The raw -1 has no real square root and becomes missing, while =V0 puts the record number in
    // the second field.
    EXPECT_EQ(f.stored(1), (std::vector<double>{1, 1, miss}));
    // SEQ gives record 3 the number 2, not 3, because 4, 4, 7 holds two runs of equal values. The
    // other fields are the record number 3 and the root of 9.
    EXPECT_EQ(f.stored(3), (std::vector<double>{2, 3, 3}));
    EXPECT_EQ(f.core.factors.flevel(1), 1);  // the level counts are not the SEQ counter
    // The doubled space after "of" belongs to the message; said() compares the whole text.
    EXPECT_TRUE(f.said("1 missing values generated by !^ transformation(s) of  negative (and zero for !^0 and !/0) "
                       "data values"));
  }
}

// A level number of a text file beyond the range of level numbers is refused
// with the record and the field (it wrapped when the levels were counted).
TEST(RecordLoop, TextLevelNumbersOutOfRangeAreRefused) {
  // The process number in the directory name keeps test programs running at the same time out of
  // each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("record_loop_text_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string name = (dir / "d.txt").string();
  // Each pair is the text in the file and the form the message shows. 1e19 and 1e300 exceed even a
  // 64-bit integer, whereas -3e10 fits in 64 bits but not in 32.
  const std::pair<const char*, const char*> values[] = {{"1e19", "1e+19"}, {"1e300", "1e+300"},
                                                       {"-3e10", "-30000000000"}};
  for (const auto& [value, shown] : values) {
    SCOPED_TRACE(value);
    {
      // The inner block closes the stream, and so writes it out, before the unit is opened for
      // reading. Truncation clears the previous case.
      std::ofstream t(name, std::ios::trunc);
      t << "1 3.5\n2 4.5\n" << value << " 7.25\n";
    }
    Fixture f(R"([{"name":"g","field_type":"vt_integer_factor_1_to_n"},{"name":"y"}])", {});
    std::int32_t unit = -1;
    ASSERT_EQ(fu_open_new_unit(unit, {.file = name, .status = "old", .form = "formatted", .action = "read"}), fu_ok);
    f.run({.data_from_file = true, .data_unit = unit, .data_file_name = name, .comm = &f.comm});
    // The test opened the unit and closes it, also after a refused record, so that the next value
    // can rewrite and reopen the same file.
    fu_close(unit);
    EXPECT_TRUE(f.errh.terminate);
    EXPECT_TRUE(f.said("the level " + std::string(shown) +
                       " of the factor g in record 3 (data field 1) is outside the range of level numbers, 1 to "
                       "2147483647"))
        << (f.messages().empty() ? std::string() : f.messages().front());
  }
  std::filesystem::remove_all(dir);
}

// A transformation outside its domain gives no number: the record is
// refused instead of handing the fit a NaN.
TEST(RecordLoop, TransformationsThatGiveNoNumberAreRefused) {
  // 2 lies outside the domain of the arcsine, so the very first record is the one named in the
  // message.
  Fixture f(R"([{"name":"y","transformations":["ARCSIN"]}])", {{2}, {0.25}});
  f.run();
  EXPECT_TRUE(f.errh.terminate);
  EXPECT_TRUE(f.said("the value NaN of y in record 1 (data field 1) is not a finite number after the data "
                     "transformations"));
}

TEST(RecordLoop, HostColumnsAndAdjustments) {
  {
    // user_column_number picks the dataset column for each field: a is read from column 3 and b
    // from column 1, so record 2, holding 4, 5, 6, is stored as 6, 4.
    Fixture f(R"([{"name":"a","user_column_number":3},{"name":"b","user_column_number":1}])", {{1, 2, 3}, {4, 5, 6}});
    f.run();
    ASSERT_FALSE(f.errh.terminate);
    EXPECT_EQ(f.stored(2), (std::vector<double>{6, 4}));
  }
  {
    // Column 4 is asked of a dataset three wide. The loop must refuse it rather than read past the
    // row.
    Fixture f(R"([{"name":"a","user_column_number":4},{"name":"b","user_column_number":1}])", {{1, 2, 3}, {4, 5, 6}});
    f.run();
    EXPECT_TRUE(f.errh.terminate);
    EXPECT_TRUE(f.said("data field 1 is to be read from column 4 of the dataset, which has 3 variables"));
  }
  {
    // Codes counted from 0 become codes from 1; a missing value stays missing.
    Fixture f(R"([{"name":"a","field_type":"vt_integer_factor_1_to_n","factor_labels_indexed_from":0},{"name":"y"}])",
              {{0, 1}, {2, 1}, {miss, 1}});
    f.run();
    // Counting from 0, code 0 becomes 1 and code 2 becomes 3; the shift must not touch the missing
    // marker in record 3.
    EXPECT_EQ(f.stored(1)[0], 1);
    EXPECT_EQ(f.stored(2)[0], 3);
    EXPECT_EQ(f.stored(3)[0], miss);
  }
  {
    Fixture f(R"([{"name":"a","factor_labels":["x","y"],"recode_factor_labels_from":["y","x"]},{"name":"y"}])",
              {{1, 1}, {5, 1}});
    f.run();
    EXPECT_TRUE(f.errh.terminate);
    // Two labels allow the codes 1 and 2, so the 5 in record 2 ends the run.
    EXPECT_TRUE(f.said("factor value of 5 was supplied, was expecting a value between 1 and 2"));
    // Incoming code 1 means "y", the first name in the recode list, and "y" is label 2 of the
    // factor. Record 1 was stored before record 2 failed, so it can still be read.
    EXPECT_EQ(f.stored(1)[0], 2);
  }
  {
    // A label factor whose kind was only inferred takes the numbers as codes.
    Fixture f(R"([{"name":"y"},{"name":"s","factor_labels":["p","q"]}])", {{1, 1}, {2, 2}});
    f.run({.recode = 1});
    EXPECT_FALSE(f.errh.terminate);
    EXPECT_EQ(f.stored(2)[1], 2);
  }
  {
    // A declared label factor cannot be read from numbers when recoding is asked for.
    Fixture f(R"([{"name":"y"},{"name":"s","field_type":"vt_string_factor","factor_labels":["p","q"]}])",
              {{1, 1}, {2, 2}});
    f.run({.recode = 1});
    EXPECT_TRUE(f.errh.terminate);
    EXPECT_EQ(f.messages().front(), "error at field 2 [] of record 1 [line 0");
  }
}

// One unformatted sequential record: length, payload, length (little-endian 4-byte markers).
void put_record(std::ofstream& out, const std::vector<std::uint8_t>& payload) {
  // The marker counts payload bytes, without the markers themselves. It is copied as the host
  // holds it, so the little-endian framing relies on a little-endian host.
  const std::int32_t n = static_cast<std::int32_t>(payload.size());
  out.write(reinterpret_cast<const char*>(&n), 4);
  out.write(reinterpret_cast<const char*>(payload.data()), n);
  out.write(reinterpret_cast<const char*>(&n), 4);
}

// Copies the raw memory of the values, so T must be trivially copyable and stored contiguously.
// Two floats give 8 bytes, two doubles 16.
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> b(values.size() * sizeof(T));
  std::memcpy(b.data(), values.data(), b.size());
  return b;
}

TEST(RecordLoop, BinaryFilesSingleAndDouble) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("record_loop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string single = (dir / "d.bin").string(), dbl = (dir / "d.dbl").string();
  {
    std::ofstream s(single, std::ios::binary), d(dbl, std::ios::binary);
    // Chosen for the edges of the binary format: -1e-37 has to come back as missing from both
    // files. The levels 7, 3, 7, 9 must be coded 1, 2, 1, 3.
    const std::vector<std::vector<double>> rows = {{1.25, 7}, {-1e-37, 3}, {0.5, 7}, {2, 9}, {-1e37, miss}};
    for (const auto& r : rows) {
      // 1.25, 0.5 and 2 are exact in single precision, so both files can share the same expected
      // values.
      put_record(s, bytes_of(std::vector<float>{float(r[0]), float(r[1])}));
      put_record(d, bytes_of(r));
    }
  }
  for (const auto& [file, kind] : {std::pair{single, binary_single}, std::pair{dbl, binary_double}}) {
    SCOPED_TRACE(file);
    Fixture f(R"([{"name":"y"},{"name":"g","field_type":"vt_integer_factor"}])", {});
    std::int32_t unit = -1;
    ASSERT_EQ(fu_open_new_unit(unit, {.file = file, .status = "old", .form = "unformatted", .action = "read"}), fu_ok);
    f.run({.data_from_file = true, .data_unit = unit, .data_file_name = file, .binary_kind = kind, .recode = 1});
    fu_close(unit);
    ASSERT_FALSE(f.errh.terminate);
    EXPECT_EQ(f.core.fit_job.records_stored, 5);
    EXPECT_EQ(f.stored(1), (std::vector<double>{1.25, 1}));
    EXPECT_EQ(f.stored(2), (std::vector<double>{miss, 2}));
    EXPECT_EQ(f.stored(3), (std::vector<double>{0.5, 1}));
    EXPECT_EQ(f.stored(4)[1], 3);
    EXPECT_EQ(f.stored(5)[1], miss);  // a missing level stays missing
    // The first value of record 5, -1e37, is required to read as missing for the single-precision
    // file; the double file is not checked on it.
    if (kind == binary_single) {
      EXPECT_EQ(f.stored(5)[0], miss);
    }
    // No variable here has a transformation, so the message about applying them must be absent.
    EXPECT_TRUE(f.said("transformations have been applied to the BINARY data.") == false);
  }
  {
    // A short record is a read error naming the file.
    std::ofstream s((dir / "short.dbl").string(), std::ios::binary);
    // One 8-byte value is written, but the two fields declared below need 16 bytes. The markers
    // are consistent, so the length is the sole complaint.
    put_record(s, bytes_of(std::vector<double>{1.0}));
  }
  Fixture f(R"([{"name":"y"},{"name":"x"}])", {});
  std::int32_t unit = -1;
  const std::string name = (dir / "short.dbl").string();
  ASSERT_EQ(fu_open_new_unit(unit, {.file = name, .status = "old", .form = "unformatted", .action = "read"}), fu_ok);
  f.run({.data_from_file = true, .data_unit = unit, .data_file_name = name, .binary_kind = binary_double});
  fu_close(unit);
  EXPECT_TRUE(f.errh.terminate);
  EXPECT_EQ(f.messages().front(),
            "error reading from " + name +
                ", record 1: the record holds 8 bytes, fewer than the 16 of 2 8-byte values a record needs (a short "
                "record)");
  std::filesystem::remove_all(dir);
}

// Values of a binary file that the text road would not read are refused
// with the record and the field: NaN and infinities anywhere, a fractional
// integer code, a level number below 1; a file cut inside a record or with
// mismatched markers says so.
TEST(RecordLoop, BinaryValuesThatAreNotDataAreRefused) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("record_loop_bad_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Infinity survives the raw copy into the file unchanged, so the refusal has to come from the
  // reader.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> second;  // the second record: y, g, h
    std::string message;
  };
  // The factor g accepts any whole number as a code, so 2.5 is refused as not whole. The factor h
  // is a level number with a declared maximum of 3, so 0, -3 and 2.5 are all refused by the range
  // message.
  const Case cases[] = {
      {"NaN response", {std::nan(""), 1, 1}, "the value NaN of y in record 2 (data field 1) is not a finite number"},
      {"infinite response", {inf, 1, 1}, "the value Infinity of y in record 2 (data field 1) is not a finite number"},
      {"fractional code", {1, 2.5, 1}, "the code 2.5 of the factor g in record 2 is not a whole number"},
      {"level 0", {1, 3, 0}, "the level 0 of the factor h in record 2 is not a level number from 1 to 3"},
      {"negative level", {1, 3, -3}, "the level -3 of the factor h in record 2 is not a level number from 1 to 3"},
      {"fractional level", {1, 3, 2.5}, "the level 2.5 of the factor h in record 2 is not a level number from 1 to 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = (dir / "d.dbl").string();
    {
      std::ofstream d(name, std::ios::binary | std::ios::trunc);
      // A valid first record shows that reading worked, and puts the fault in record 2, as the
      // messages say.
      put_record(d, bytes_of(std::vector<double>{1, 3, 1}));
      put_record(d, bytes_of(c.second));
    }
    Fixture f(R"([{"name":"y"},{"name":"g","field_type":"vt_integer_factor"},
                  {"name":"h","field_type":"vt_integer_factor_1_to_n","number_of_levels":3}])",
              {});
    std::int32_t unit = -1;
    ASSERT_EQ(fu_open_new_unit(unit, {.file = name, .status = "old", .form = "unformatted", .action = "read"}), fu_ok);
    f.run({.data_from_file = true, .data_unit = unit, .data_file_name = name, .binary_kind = binary_double});
    fu_close(unit);
    EXPECT_TRUE(f.errh.terminate);
    ASSERT_FALSE(f.messages().empty());
    EXPECT_EQ(f.messages().front(), c.message);
  }
  const struct {
    const char* name;
    std::vector<std::uint8_t> tail;  // bytes after one good record
    std::string cause;
  } broken[] = {
      {"cut inside a record", {24, 0, 0, 0, 1, 2, 3}, "the file ends inside the record (a truncated file)"},
      {"markers differ",
       {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 9, 0, 0, 0},
       "its record markers do not match (not a file of sequential binary records with 4-byte markers)"},
  };
  // One good record precedes each tail, so the message must name record 2 and give the cause found
  // there.
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    const std::string name = (dir / "broken.dbl").string();
    {
      std::ofstream d(name, std::ios::binary | std::ios::trunc);
      put_record(d, bytes_of(std::vector<double>{1.0}));
      // Written directly, because put_record would add a matching pair of markers and so repair
      // the framing under test.
      d.write(reinterpret_cast<const char*>(b.tail.data()), static_cast<std::streamsize>(b.tail.size()));
    }
    Fixture f(R"([{"name":"y"}])", {});
    std::int32_t unit = -1;
    ASSERT_EQ(fu_open_new_unit(unit, {.file = name, .status = "old", .form = "unformatted", .action = "read"}), fu_ok);
    f.run({.data_from_file = true, .data_unit = unit, .data_file_name = name, .binary_kind = binary_double});
    fu_close(unit);
    EXPECT_TRUE(f.errh.terminate);
    ASSERT_FALSE(f.messages().empty());
    EXPECT_EQ(f.messages().front(), "error reading from " + name + ", record 2: " + b.cause);
  }
  std::filesystem::remove_all(dir);
}

TEST(RecordLoop, GridFillCompletesThreeByFour) {
  // Rows 1..3 by columns 1..4 without cells (2, 3) and (3, 1).
  std::vector<std::vector<double>> rows;
  // Rows run fastest, and the two missing cells leave 10 records. The response 10 * r + c tells
  // the cells apart: row 2, column 1 holds 21.
  for (int c = 1; c <= 4; ++c)
    for (int r = 1; r <= 3; ++r)
      if (!((r == 2 && c == 3) || (r == 3 && c == 1))) rows.push_back({double(r), double(c), 10.0 * r + c});
  Fixture f(R"([{"name":"row","field_type":"vt_integer_factor_1_to_n","number_of_levels":3},
                {"name":"col","field_type":"vt_integer_factor_1_to_n","number_of_levels":4},{"name":"y"}])",
            rows);
  f.core.fit_job.mvterm = 4;
  // row_column and column_column are data field numbers, and grid_state 0 asks for the fill.
  f.run({.grid_state = 0, .row_column = 1, .column_column = 2});
  ASSERT_FALSE(f.errh.terminate);
  // The inserted records count as read as well as stored: 10 from the data and 2 added.
  EXPECT_EQ(f.core.fit_job.records_read, 12);
  EXPECT_EQ(f.core.fit_job.records_stored, 12);
  EXPECT_TRUE(f.said("10 records obtained from the data file"));
  EXPECT_TRUE(f.said("12 records required to complete the spatial grid"));
  EXPECT_TRUE(f.said("2 records being inserted to complete the grid"));
  // Inserted records follow the data and go through the grid with rows fastest, so row 3, column 1
  // comes before row 2, column 3. Their response is missing.
  EXPECT_EQ(f.stored(11), (std::vector<double>{3, 1, miss}));
  EXPECT_EQ(f.stored(12), (std::vector<double>{2, 3, miss}));
  // Two records in one cell: nothing inserted.
  Fixture d(R"([{"name":"row"},{"name":"col"},{"name":"y"}])", {{1, 1, 1}, {1, 1, 2}, {2, 2, 3}});
  // The largest row and column are both 2, so the grid has four cells for three records. Cell (1,
  // 1) occurs twice, however, so the fill is given up and the three records stay as they were.
  d.run({.grid_state = 0, .row_column = 1, .column_column = 2});
  EXPECT_EQ(d.core.fit_job.records_stored, 3);
  EXPECT_TRUE(d.said("2 instances of row 1, column 1 in Section 1, aborting attempt to fillout data point grid"));
  // A row of 1000 abandons the fill, the record is kept.
  Fixture big(R"([{"name":"row"},{"name":"col"},{"name":"y"}])", {{1, 1, 1}, {1000, 2, 2}, {2, 2, 3}});
  big.run({.grid_state = 0, .row_column = 1, .column_column = 2});
  EXPECT_EQ(big.core.fit_job.records_stored, 3);
  // The state changes from 0 to -1 once the fill is abandoned; reading itself goes on to record 3.
  EXPECT_EQ(big.counts.grid_state, -1);
  EXPECT_TRUE(big.said("at record 2 Either Section, Row or Column is too large for Filling out the Grid of plots, "
                       "Section = 1, Row = 1000, Column = 2"));
}

TEST(RecordLoop, EchoLine) {
  Fixture f(R"([{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"s","factor_labels":["lo","hi"]}])", {});
  // Bounds 0 to 5 let index j stand for data field j; the calls below echo from field 1, leaving
  // element 0 out.
  Array1<double> row(0, 5, 0.0);
  row(1) = 12.5;
  row(2) = 0;
  row(3) = miss;
  row(4) = 1e10;
  row(5) = 2;
  Error_handler e;
  f.core.level_labels.fctrll = Array1<std::string>::from({"lo", "hi", "NA1NA1XX"});
  // Covers one form per field: a plain decimal, a whole number without a point, * for a missing
  // value, an exponent for 1e10, and the second label for code 2 of the factor.
  EXPECT_EQ(aidprt_lines(e, f.core, row, 1, 5), (std::vector<std::string>{"12.5,0,*,1.00000000E+10,hi"}));
  // 0.01 is echoed as 9.99999978E-03, its nearest single-precision value, so the echo passes
  // through single precision. 0.25 is exact there and keeps its short form.
  row(1) = 0.01;
  row(2) = 100;
  row(3) = 0.25;
  EXPECT_EQ(aidprt_lines(e, f.core, row, 1, 3), (std::vector<std::string>{"9.99999978E-03,100,0.25"}));
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// A finished identifier directory holding `ids` in that order.
Identifier_directory pedigree_directory(const std::vector<int>& ids) {
  Error_handler errh;
  Identifier_directory d;
  EXPECT_TRUE(aipack_initialise(errh, d, identifier_kind_integer, std::int64_t(ids.size())));
  for (const int id : ids) {
    std::string t = std::to_string(id);
    // Identifiers are handed over as text padded with blanks to 256 characters.
    t.resize(256, ' ');
    Aipack_call c{};
    aipack(errh, t, d, c);
  }
  std::string t(256, ' ');
  // The finishing call comes after the last identifier, with a blank text; a directory must be
  // finished before the loop looks codes up in it.
  Aipack_call c{.ifail = aipack_finish};
  aipack(errh, t, d, c);
  EXPECT_FALSE(errh.terminate);
  return d;
}

constexpr const char* pedigree_variables =
    R"([{"name":"y"},{"name":"id","field_type":"vt_integer_factor","is_pedigree_factor":true}])";

TEST(RecordLoop, PedigreeIdentifiersAreCodedThroughTheDirectory) {
  // 40 identifiers: more than two blocks of the directory's order.
  std::vector<int> pedigree;
  // 4001 is prime and does not divide 7919, so the 40 identifiers are all different. They start
  // 1000, 4918, 4835, out of numeric order, so a code taken from sorted position would not match.
  for (int i = 0; i < 40; ++i) pedigree.push_back(1000 + (i * 7919) % 4001);
  std::map<int, double> code;  // the code is the place of first appearance in the pedigree
  for (const int id : pedigree) code.emplace(id, double(code.size() + 1));
  std::vector<std::vector<double>> rows;
  // 13 and 40 share no factor, so the 25 records name 25 different identifiers, in an order unlike
  // the pedigree's. Record 2 takes the fourteenth one and must get code 14, not 2 as numbering by
  // appearance in the data would give.
  for (int r = 0; r < 25; ++r) rows.push_back({double(r), double(pedigree[std::size_t((r * 13) % 40)])});
  rows.push_back({25.0, miss});
  for (bool row_major : {false, true}) {
    SCOPED_TRACE(row_major ? "row major" : "column major");
    Fixture f(pedigree_variables, rows, row_major);
    // Checked first, because the codes below mean something only if field 2 really was set up as a
    // pedigree field.
    ASSERT_EQ(f.core.data_fields.fldfac(2), fldfac_pedigree);
    // The directory has to be in place before run(), which looks the identifiers up in it.
    f.core.identifiers = pedigree_directory(pedigree);
    f.core.fit_job.mvterm = 1;
    f.run({.recode = 1});
    ASSERT_FALSE(f.errh.terminate) << f.messages().back();
    ASSERT_EQ(f.core.fit_job.records_stored, 26);
    for (std::int64_t i = 1; i <= 25; ++i) {
      const auto& r = rows[std::size_t(i - 1)];
      EXPECT_EQ(f.stored(i)[1], code.at(int(r[1]))) << "record " << i;
    }
    EXPECT_EQ(f.stored(26)[1], miss);  // a missing identifier stays missing
  }
}

TEST(RecordLoop, PedigreeIdentifiersOutsideTheDirectoryEndTheLoop) {
  const std::vector<int> pedigree = {11, 12, 13, 14, 15};
  struct Bad {
    const char* name;
    double value;
    std::string shown;
  };
  // 16 is just past the largest identifier known, and 123456789 tries a number of nine digits. The
  // message has to show both in full.
  for (const Bad& b : {Bad{"not in the pedigree", 16, "16"}, Bad{"above 1e8", 123456789, "123456789"}}) {
    SCOPED_TRACE(b.name);
    Fixture f(pedigree_variables, {{1, 12}, {2, 13}, {3, b.value}, {4, 11}});
    f.core.identifiers = pedigree_directory(pedigree);
    f.run({.recode = 1});
    EXPECT_TRUE(f.errh.terminate);
    // Records 1 and 2 are stored and the loop ends at record 3, so record 4 is not stored although
    // its identifier is valid.
    EXPECT_EQ(f.core.fit_job.records_stored, 2);
    bool found = false;
    for (const auto& m : f.messages()) {
      // Found by its opening words, since other messages may stand around it, and then compared in
      // full. rfind with position 0 tests the start of the text.
      if (m.rfind("invalid pedigree identifier ", 0) == 0) {
        found = true;
        EXPECT_EQ(m, "invalid pedigree identifier " + b.shown + " in data field 2, data record 3");
      }
    }
    EXPECT_TRUE(found);
    // Identifier 13 is third in the directory, hence code 3.
    EXPECT_EQ(f.stored(2)[1], 3.0);
  }
}

TEST(RecordLoop, PedigreeIdentifiersInABinaryFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("record_loop_ped_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "p.dbl").string();
  {
    std::ofstream d(file, std::ios::binary);
    // Identifier 99 is not among the three given to the directory below. The two records before it
    // must still be stored.
    for (const std::vector<double>& r : std::vector<std::vector<double>>{{1, 14}, {2, 12}, {3, 99}, {4, 12}})
      put_record(d, bytes_of(r));
  }
  Fixture f(pedigree_variables, {});
  f.core.identifiers = pedigree_directory({12, 13, 14});
  std::int32_t unit = -1;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = file, .status = "old", .form = "unformatted", .action = "read"}), fu_ok);
  f.run({.data_from_file = true, .data_unit = unit, .data_file_name = file, .binary_kind = binary_double, .recode = 1});
  fu_close(unit);
  // The results are in memory by now, so the files can go before the checks, and a failing
  // assertion leaves nothing behind.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(f.errh.terminate);
  EXPECT_TRUE(f.said("invalid pedigree identifier 99 in data field 2, data record 3"));
  ASSERT_EQ(f.core.fit_job.records_stored, 2);
  // The codes are places in the directory 12, 13, 14: identifier 14 becomes 3, and 12 becomes 1.
  EXPECT_EQ(f.stored(1), (std::vector<double>{1, 3}));
  EXPECT_EQ(f.stored(2), (std::vector<double>{2, 1}));
}

TEST(RecordLoop, EchoOfPedigreeIdentifiers) {
  Fixture f(pedigree_variables, {});
  Array1<double> row(0, 2, 0.0);
  row(1) = 1;
  row(2) = 2;
  Error_handler e;
  f.core.identifiers = pedigree_directory({700, 123456, 9});
  // The echo turns the code back into its identifier: 2 is the second entry, 123456, even though 9
  // is smaller.
  EXPECT_EQ(aidprt_lines(e, f.core, row, 1, 2), (std::vector<std::string>{"1,123456"}));
  // A name directory (finished, so its words follow the last entry).
  Identifier_directory& d = f.core.identifiers;
  // Starts the same directory afresh for names, through a reference, so the echo calls below see
  // the new contents.
  ASSERT_TRUE(aipack_initialise(e, d, 5, 4));
  for (const std::string id : {"Ewe_12", "ram7"}) {
    std::string t = id;
    t.resize(256, ' ');
    Aipack_call c{};
    aipack(e, t, d, c);
  }
  std::string t(256, ' ');
  Aipack_call c{.ifail = aipack_finish};
  aipack(e, t, d, c);
  // The same row with code 2 now gives the second name, without its padding.
  EXPECT_EQ(aidprt_lines(e, f.core, row, 1, 2), (std::vector<std::string>{"1,ram7"}));
  row(2) = 1;
  EXPECT_EQ(aidprt_lines(e, f.core, row, 1, 2), (std::vector<std::string>{"1,Ewe_12"}));
  EXPECT_FALSE(e.terminate);
}

}  // namespace
}  // namespace tarvex
