// The dense covariate-table reader on small files written here: the table
// (keys ascending, later duplicates dropped, recoding, missing values) is
// checked against the rows the test wrote; binary records of any length are
// read whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "genomic/getmbf_dense.hpp"

namespace tarvex {
namespace {

constexpr double na = -1e-37;

struct Scratch {
  std::filesystem::path path;
  explicit Scratch(const std::string& stem) {
    path = std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + stem);
  }
  ~Scratch() { std::filesystem::remove(path); }
  std::string name() const { return path.string(); }
};

void write_records(const std::string& file, const std::vector<std::vector<double>>& rows) {
  std::ofstream out(file, std::ios::binary);
  for (const std::vector<double>& r : rows) {
    const auto len = static_cast<std::int32_t>(r.size() * 8);
    out.write(reinterpret_cast<const char*>(&len), 4);
    out.write(reinterpret_cast<const char*>(r.data()), len);
    out.write(reinterpret_cast<const char*>(&len), 4);
  }
}

std::vector<std::string> texts(const Error_handler& errh) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= errh.count; ++i) out.push_back(errh.message(i).message);
  return out;
}

bool has(const Error_handler& errh, const std::string& start) {
  for (const std::string& m : texts(errh))
    if (m.rfind(start, 0) == 0) return true;
  return false;
}

// Row r (from 1) of the table as (key, values).
std::vector<double> row(const Mbf_dense_table& t, std::int64_t r) {
  const auto w = static_cast<std::size_t>(t.columns + 1);
  const auto at = static_cast<std::size_t>(r - 1) * w;
  return {t.work.begin() + static_cast<std::ptrdiff_t>(at), t.work.begin() + static_cast<std::ptrdiff_t>(at + w)};
}

// Records of 60,001 reals (a key and 60,000 covariates): every value of
// every record is read, the length taken from the record itself.
TEST(CovariateTableReader, LongBinaryRecordsAreReadWhole) {
  Scratch file("long.dbl");
  const std::int64_t n = 60000;
  std::vector<std::vector<double>> rows;
  for (int r = 0; r < 3; ++r) {
    std::vector<double> rec{static_cast<double>(30 - 10 * r)};
    for (std::int64_t j = 1; j <= n; ++j) rec.push_back(static_cast<double>(r) * 1e6 + static_cast<double>(j) / 8.0);
    rows.push_back(rec);
  }
  write_records(file.name(), rows);
  Error_handler errh;
  Mbf_dense_table t;
  ASSERT_TRUE(mbf_read_dense(errh, file.name(), {.binary = true}, t));
  ASSERT_EQ(t.columns, n);
  ASSERT_EQ(t.rows, 3);
  for (std::int64_t r = 1; r <= 3; ++r) {
    const std::vector<double> got = row(t, r);
    const std::vector<double>& want = rows[static_cast<std::size_t>(3 - r)];  // keys 10, 20, 30
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want) << "row " << r;
  }
  // A later record shorter than the first ends the reading; the rows read stay.
  Scratch short_file("short.dbl");
  write_records(short_file.name(), {{1, 0.5, 0.25}, {2, 1.5, 1.25}, {3, 9}});
  Error_handler errh2;
  Mbf_dense_table s;
  ASSERT_TRUE(mbf_read_dense(errh2, short_file.name(), {.binary = true}, s));
  EXPECT_EQ(s.rows, 2);
  EXPECT_EQ(s.columns, 2);
}

// Text rows (every field a number): keys out of order and one repeated, commas and tabs between
// fields, "NA" and "*" as missing values, a numeric recoding applied in
// order, and a key field that is not the first.
TEST(CovariateTableReader, TextRowsSortedRecodedAndDeduplicated) {
  Scratch file("rows.txt");
  std::ofstream(file.name()) << "name key a b c\n"
                                "91 5 1 2 3\n"
                                "92 3,1,NA,0\n"
                                "\n"
                                "93\t5\t9 9 9\n"
                                "94 1 2 * 1\n";
  Error_handler errh;
  Mbf_dense_table t;
  const Mbf_dense_spec spec{.key_field = 2, .first_field = 3, .skip = 1, .numeric_recode = {{1, 2}, {2, 3}}};
  ASSERT_TRUE(mbf_read_dense(errh, file.name(), spec, t));
  ASSERT_EQ(t.columns, 3);
  ASSERT_EQ(t.rows, 3);
  // 1 -> 2 -> 3 and 2 -> 3: a later pair recodes an earlier pair's result.
  const std::vector<std::vector<double>> want{{1, 3, na, 3}, {3, 3, na, 0}, {5, 3, 3, 3}};
  for (std::int64_t r = 1; r <= 3; ++r) EXPECT_EQ(row(t, r), want[static_cast<std::size_t>(r - 1)]) << "row " << r;
  EXPECT_EQ(t.missing, 2);
  // One duplicate message, naming key 5 (in the library's default real form).
  std::vector<std::string> duplicates;
  const std::string lead = "duplicated data in MBF file dropped, KEY: ";
  for (const std::string& m : texts(errh))
    if (m.rfind(lead, 0) == 0) duplicates.push_back(m.substr(lead.size()));
  ASSERT_EQ(duplicates.size(), 1u) << testing::PrintToString(texts(errh));
  EXPECT_EQ(std::stod(duplicates[0]), 5.0);
  EXPECT_FALSE(errh.terminate);
}

// Without a key field the rows are numbered in file order; a text
// recoding rewrites each line before its numbers are read.
TEST(CovariateTableReader, RowNumbersAsKeysAndTextRecoding) {
  Scratch file("nokey.txt");
  std::ofstream(file.name()) << "AA 0.5\nBB 1.5\nAB 2.5\n";
  Error_handler errh;
  Mbf_dense_table t;
  const Mbf_dense_spec spec{.key_field = 0, .first_field = 1, .text_recode = {{"A", "1"}, {"B", "2"}}};
  ASSERT_TRUE(mbf_read_dense(errh, file.name(), spec, t));
  ASSERT_EQ(t.columns, 2);
  ASSERT_EQ(t.rows, 3);
  const std::vector<std::vector<double>> want{{1, 11, 0.5}, {2, 22, 1.5}, {3, 12, 2.5}};
  for (std::int64_t r = 1; r <= 3; ++r) EXPECT_EQ(row(t, r), want[static_cast<std::size_t>(r - 1)]) << "row " << r;
}

// An invalid first line stops the table; later problems end the reading
// and keep the rows before them.
TEST(CovariateTableReader, BadLinesAreReported) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t rows;
    const char* message;
  };
  const Case cases[] = {
      {"1 2 x3\n2 3 4\n", false, 0,
       "failed to properly read first data line in MBF file, there were 0 missing values and 1 characters which are "
       "INVALID in:"},
      {"1 2 3\n2 3\n3 4 5\n", true, 1, "Failed to read MBF file line 2 3"},
      {"1 2 3\n2 3 q\n3 4 5\n", true, 1, "bad data values found when reading MBF file line: 2 3 q"},
      {"1 2 3\nNA 3 4\n3 4 5\n", true, 2, "missing value not permitted in KEY field, record 3: NA 3 4"},
  };
  // A first line that reaches the last 24 of 4096 columns is not read.
  std::string wide;
  for (int i = 0; i < 2040; ++i) wide += "1 ";
  {
    Scratch file("wide.txt");
    std::ofstream(file.name()) << wide << "\n";
    Error_handler errh;
    Mbf_dense_table t;
    EXPECT_FALSE(mbf_read_dense(errh, file.name(), {}, t));
    EXPECT_TRUE(has(errh, "Failed to read MBF input file; line \"1 1 1 1 1 1 1 1 1 1 ...] is too long, convert file to binary"))
        << testing::PrintToString(texts(errh));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scratch file("bad.txt");
    std::ofstream(file.name()) << c.text;
    Error_handler errh;
    Mbf_dense_table t;
    EXPECT_EQ(mbf_read_dense(errh, file.name(), {}, t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t.rows, c.rows);
    }
    EXPECT_TRUE(has(errh, c.message)) << testing::PrintToString(texts(errh));
  }
}

TEST(CovariateTableReader, RecodingLists) {
  std::vector<std::pair<double, double>> pairs;
  ASSERT_TRUE(mbf_numeric_recode_list("1=2;2=3;-1.5=NA", pairs));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], std::make_pair(1.0, 2.0));
  EXPECT_EQ(pairs[1], std::make_pair(2.0, 3.0));
  EXPECT_EQ(pairs[2], std::make_pair(-1.5, na));
  EXPECT_FALSE(mbf_numeric_recode_list("1=2;x=3", pairs));
  EXPECT_FALSE(mbf_numeric_recode_list("1", pairs));
  std::vector<std::pair<std::string, std::string>> text;
  ASSERT_TRUE(mbf_text_recode_list("AA=1;BB=2", text));
  EXPECT_EQ(text[1], std::make_pair(std::string("BB"), std::string("2")));
}

}  // namespace
}  // namespace tarvex
