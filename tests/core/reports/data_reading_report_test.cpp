// The data-reading report: answers to the record loop, the hints for header
// lines, unknown identifiers and too few declared levels, wide positions in
// the error locator, and the information report's counts and aborts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "../../shared_utilities/file_test_support.hpp"
#include "file_units.hpp"
#include "reports/data_reading_report.hpp"

namespace tarvex {
namespace {

struct Tables {
  Factor_tables factors;
  Level_label_tables labels;
  Array1<std::int16_t> fldfac = Array1<std::int16_t>::from({0, 1, 2});
  Tables() {
    factors.nfact = 3;
    factors.facnam = {.a = Array1<std::string>::from({"yield", "animal", "herd"}), .width = 48};
    factors.flevel = Array1<std::int64_t>::from({1, 12, 3});
    factors.inter = Array2<std::int64_t>::sized(inter_rows, 3);
    factors.inter(inter_code, 2) = -1;  // a pedigree factor
    labels.l = 2;
    labels.fllkey = Array2<std::int64_t>::sized(5, 3);
    const std::int64_t c1[5] = {-9999, 25, -1, 2, 2}, c2[5] = {0, 2, -1, 3, 1};
    for (int r = 0; r < 5; ++r) {
      labels.fllkey(r + 1, 1) = c1[r];
      labels.fllkey(r + 1, 2) = c2[r];
    }
    labels.fctrll = Array1<std::string>::from({"north", "south", "NA1NA1XX"});
    labels.level_values = Array1<Ragged_column>::sized(2);
    labels.level_values(1).values = Array1<std::int64_t>::sized(25);
    for (std::int64_t k = 1; k <= 25; ++k) labels.level_values(1).values(k) = 100 + k;
  }
};

std::vector<std::string> texts(const Error_handler& e) {
  std::vector<std::string> m;
  for (std::int64_t i = 1; i <= e.count; ++i) m.push_back(e.message(i).message);
  return m;
}

TEST(DataReadingReport, AnswersAndHints) {
  Tables t;
  {
    Error_handler e;
    EXPECT_EQ(report_data_reading_errors_and_warnings(e, t.factors, t.labels,
                                                      {.locator = error_locator(2, 1), .record_limit = -1}),
              answer_end_of_data);
    EXPECT_EQ(e.count, 0);
  }
  {
    Error_handler e;
    report_data_reading_errors_and_warnings(e, t.factors, t.labels,
                                            {.locator = error_locator(3, 5), .line = "a b Yield c", .records_read = 0,
                                             .line_number_now = 1});
    EXPECT_EQ(texts(e), (std::vector<std::string>{"error at field 3 [Yield c] of record 1 [line 1",
                                                  "since this is the first data record you may need to skip some "
                                                  "header lines",
                                                  "context of read error: a b Yield c"}));
    EXPECT_TRUE(e.terminate);
  }
  {
    // Unknown identifiers: skipped quietly up to the ninth, the tenth terminates.
    std::int64_t unknown = 0;
    for (int i = 1; i <= 10; ++i) {
      Error_handler e;
      const std::int64_t a = report_data_reading_errors_and_warnings(
          e, t.factors, t.labels,
          {.locator = error_locator(2, 1), .line = "X99 1", .records_read = 4, .unknown_identifier_errors = &unknown});
      EXPECT_EQ(a, i < 10 ? answer_skip_record : answer_continue) << i;
      EXPECT_EQ(e.terminate, i >= 10) << i;
      EXPECT_EQ(texts(e).at(1), "this identifier label for animal does not appear to be in the Pedigree file");
    }
  }
  {
    // A position beyond 500 decodes to its own field and position.
    const std::string line = std::string(600, 'x') + " q";
    Error_handler e;
    report_data_reading_errors_and_warnings(e, t.factors, t.labels,
                                            {.locator = error_locator(1, 602), .line = line, .records_read = 3});
    EXPECT_EQ(texts(e).at(0), "error at field 1 [q] of record 4 [line 0");
  }
  {
    // Too few declared levels: the listing and the advice from binary data (x = 1.1).
    Error_handler e;
    Tables u;
    u.factors.inter(inter_code, 2) = 0;
    report_data_reading_errors_and_warnings(e, u.factors, u.labels,
                                            {.locator = error_locator(2, 1), .records_read = 99, .fldfac = &u.fldfac});
    const auto m = texts(e);
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[1], "increase the number of levels declared for factor animal and any other large factors");
    EXPECT_EQ(m[2], std::string(26, ' ') + "animal" + "        25        12       101       125");
    EXPECT_EQ(m[3], "the delared number of levels for animal should be increased from 12 to about 28");
  }
}

// Too few declared levels in a text file read on a new unit (as the data
// reader opens it): the report reads the lines that remain and scales its
// advice by them. Before, new units were negative and the report took the
// unit for one not open: neither line was given and the advice was that of
// binary data (from 12 to about 28).
TEST(DataReadingReport, TooFewLevelsInATextFileCountTheLinesLeft) {
  Tables t;
  t.factors.inter(inter_code, 2) = 0;
  test::Temp_dir dir;
  const std::string file = dir.file("data.txt");
  std::ofstream(file) << "5 17 2\n6 18 1\n7 19 3\n";
  std::int32_t unit = -1;
  ASSERT_EQ(fu_open_new_unit(unit, {.file = file, .status = "old", .action = "read"}), fu_ok);
  Error_handler e;
  report_data_reading_errors_and_warnings(e, t.factors, t.labels,
                                          {.locator = error_locator(2, 1), .records_read = 99,
                                           .fldfac = &t.fldfac, .text_file = true, .data_unit = unit});
  fu_close(unit);
  const auto m = texts(e);
  EXPECT_NE(std::find(m.begin(), m.end(), "next data line beings: 5 17 2"), m.end()) << testing::PrintToString(m);
  EXPECT_NE(std::find(m.begin(), m.end(),
                      "data input was aborted after reading 99 records, 3 lines remain in the data file"),
            m.end())
      << testing::PrintToString(m);
  // The 25 levels found, scaled by the share of the file read: 25 (99 + 3 + 1) / 99.
  EXPECT_NE(std::find(m.begin(), m.end(), "the delared number of levels for animal should be increased from 12 to about 26"),
            m.end())
      << testing::PrintToString(m);
}

TEST(DataReadingReport, InformationAndAborts) {
  Tables t;
  struct Case {
    Data_information_args args;
    std::vector<std::string> expected;
    bool terminate;
  };
  const std::vector<Case> cases = {
      {{.records_stored = 0, .records_read = 0},
       {"0 records retained of 0 read", "no data records retained; analysis aborted"}, true},
      {{.records_stored = 1, .records_read = 3, .records_kept = 1},
       {"1 records retained of 3 read", "only one data record retained; analysis aborted"}, true},
      {{.records_stored = 8, .records_read = 10, .binary_kind = 1, .ntrn = 2, .missing_responses = 2,
        .invalid_operations = 3, .records_kept = 8},
       {"8 records retained of 10 read", "transformations have been applied to the BINARY data.",
        "2 observations were dropped due to missing values in response variables",
        "3 missing values generated by !^ transformation(s) of  negative (and zero for !^0 and !/0) data values"},
       false},
      {{.records_stored = 8, .records_read = 10, .missing_responses = 2, .missing_response_prohibited = true,
        .records_kept = 8},
       {"8 records retained of 10 read", "2 missing value(s) detected in response variables",
        "you should set the missing value options if you wish missing values handled differently"},
       true},
      {{.records_stored = 5, .records_read = 5, .filter_field = 3, .select_value = 2, .records_kept = 5,
        .fldfac = &t.fldfac},
       {"5 records retained of 5 read", "filter herd, select 2 is applied after any data transformation"}, false},
  };
  for (const Case& c : cases) {
    Error_handler e;
    l_report_data_information(e, t.factors, t.labels, c.args);
    EXPECT_EQ(texts(e), c.expected);
    EXPECT_EQ(e.terminate, c.terminate);
  }
}

}  // namespace
}  // namespace tarvex
