// The data line parser: line normalisation (CSV, its semicolon form, quotes,
// blanks, comments), fields cut in free format and fixed columns, missing
// codes, level coding, dates and times, and the error locator of a field
// that cannot be read. Expected values are worked out by hand from the
// file texts, never taken from the parser's own output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "model_parsing/aidfmt.hpp"
#include "reports/data_reading_report.hpp"
#include "fit_job/new_aidtin.hpp"
#include "fit_job/rddata.hpp"
#include "portable_random.hpp"
#include "string_utilities.hpp"

namespace tarvex {
namespace {

// Expected rows are compared with ==, so the missing value has to be an ordinary double that
// equals itself, which a NaN would not.
constexpr double M = r_missing;

struct Case {
  const char* name;
  const char* line;
  bool csv;
  const char* expected;
};

TEST(LProcessLine, NormalisesCsvAndFreeFormatLines) {
  // Blanks are part of the expected text. Each quote mark round a label turns into a blank, and so
  // does the separator: "a, b",3 becomes " a;_b  3", where the closing quote and the comma leave
  // two blanks side by side.
  const Case cases[] = {
      {"empty CSV fields are missing", "1,,3,", true, "1 * 3 *"},
      {"blank then comma at the start", " ,2", true, "* 2"},
      {"blank before a comma moves behind it", "1 ,2", true, "1  2"},
      {"embedded blanks become underscores", "New York,5", true, "New_York 5"},
      {"quoted field keeps its separator", "\"a, b\",3", true, " a;_b  3"},
      {"empty quoted field", "'',5", true, "*  5"},
      {"free format: commas separate", "1,2 3", false, "1 2 3"},
      {"free format: no empty fields", "1,,3", false, "1  3"},
      {"free format quoted label", "'New York' 5", false, " New_York  5"},
      {"runs of stars are one missing value", "** 3 *** *x", false, "* 3 * *x"},
      {"hash in column 1 blanks the line", "# note", true, ""},
      {"hash ends a free-format line", "12 # note", false, "12 "},
      {"hash inside a CSV line is text", "a#b,2", true, "a_b 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    // Each case starts from a fresh state, since a call can alter it: the structure check in the
    // next test clears csv or sets dsv.
    Rddata_state st;
    st.csv = c.csv;
    std::string line = c.line;
    l_process_line(errh, line, st, false, false, false);
    EXPECT_EQ(line, c.expected);
    EXPECT_FALSE(errh.terminate);
  }
}

bool said(const Error_handler& errh, const std::string& t) {
  // Messages are numbered from 1, and the whole text has to match, not a part of it.
  for (std::int64_t i = 1; i <= errh.count; ++i)
    if (errh.message(i).message == t) return true;
  return false;
}

TEST(LProcessLine, StructureCheckOfTheFirstLine) {
  Error_handler errh;
  Rddata_state st;
  st.csv = true;
  std::string line = "1;2;3";
  // The last argument asks for the structure check. It finds semicolons and sets dsv in the state.
  // The second call passes false and still reads "1,5;2;3" as 1.5, 2 and 3, because the state
  // carries the finding on to later lines.
  l_process_line(errh, line, st, false, false, true);
  EXPECT_EQ(line, "1 2 3");
  EXPECT_TRUE(st.dsv);
  EXPECT_TRUE(said(errh, "CSV file appears to be \";\" delimited by: 1;2;3, treated as DSV with , interpreted as ."));
  line = "1,5;2;3";
  l_process_line(errh, line, st, false, false, false);
  EXPECT_EQ(line, "1.5 2 3");

  // With neither commas nor semicolons in the line, the check clears csv in the state.
  Rddata_state plain;
  plain.csv = true;
  line = "1 2 3";
  l_process_line(errh, line, plain, false, false, true);
  EXPECT_FALSE(plain.csv);
  EXPECT_TRUE(said(errh, "line [1 2 3 ...] does not have CSV structure as expected"));
}

TEST(LDatetime, DatesAndTimes) {
  struct D {
    const char* token;
    std::int64_t code;
    double value;
  };
  // Day numbers: 1 January 1900 is day 1, every fourth year a leap year (the
  // serial numbers of common spreadsheet programs, which count 1900 as leap).
  const D cases[] = {
      {"1/1/1900", -2, 1},        {"28/2/1900", -2, 59},       {"1/3/1900", -2, 61},
      {"1/1/2000", -2, 36526},    {"2000-01-01", -2, 36526},   {"01/01/2000", -3, 36526},
      {"25/12/2023", -2, 45285},  {"2023-12-25", -2, 45285},   {"12/25/2023", -3, 45285},
      {"25/Dec/2023", -2, 45285}, {"1/1/05", -2, 38353},       {"1/1/99", -2, 36161},
      {"12:30:15", -2, 45015},    {"25:00:00", -2, 90000},     {"25/DEC/2023", -2, M},
      {"2023", -2, M},            {"0/0/2000", -2, M},         {"1/13/2000", -2, M},
  };
  for (const D& d : cases) {
    SCOPED_TRACE(d.token);
    Error_handler errh;
    EXPECT_EQ(l_datetime(errh, d.token, d.code), d.value);
  }
  Error_handler errh;
  // An hour of 25 still converts, to 90000, but leaves a message as well, so the value alone does
  // not tell a caller of the fault.
  l_datetime(errh, "25:00:00", -2);
  EXPECT_TRUE(said(errh, "Invalid TIME string 25:00:00"));
}

struct Folder {
  std::filesystem::path path;
  Folder() {
    // The process id keeps test programs that run at the same time out of each other's folder. Two
    // such objects alive in one process would share a folder, and the first to go would remove it.
    path = std::filesystem::temp_directory_path() / ("rddata_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

// Reads every record of `text` with the variables of `dataset`.
struct Reading {
  Error_handler errh;
  Communication comm;
  Json_context json;
  Json_tree root;
  Core_data core;
  std::vector<std::vector<double>> rows;
  std::vector<std::int64_t> locators;
  std::vector<std::int64_t> continuations;
  Rddata_state st;

  // Sets up core from the dataset, writes the text to a file and calls rddata until it reports no
  // fields or an error. Results are copied into the members because the file is gone when the
  // constructor ends. A pair in codes gives a field number and the field code to put there; a
  // format, if not empty, selects fixed columns.
  Reading(const std::string& dataset, const std::string& text, bool csv, const std::string& format = "",
          const std::vector<std::pair<std::int64_t, std::int16_t>>& codes = {}) {
    ct_reset(comm, false);
    root = json_parse(json, dataset);
    new_aidtin(errh, comm, json, json_find_child(root.get(), "dataset"), core);
    EXPECT_FALSE(errh.terminate);
    // Has to come after new_aidtin, which sets up the fields of core, and before the reading that
    // uses these codes.
    for (auto [f, c] : codes) core.data_fields.fldfac(f) = c;
    Folder dir;
    const std::string name = (dir.path / "d.txt").string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the unit is opened. Binary mode keeps control bytes and line ends as given.
    std::ofstream(name, std::ios::binary) << text;
    std::int32_t unit = -1;
    if (fu_open_new_unit(unit, {.file = name, .status = "old", .action = "read"}) != fu_ok) {
      ADD_FAILURE() << "cannot open " << name;
      return;
    }
    const std::int64_t n = core.data_fields.lread;
    Array2<std::int64_t> fmt;
    if (!format.empty()) {
      std::string f = format;
      aidfmt(errh, f, fmt, n, std::int64_t(f.size()));
    }
    Gtline_data reader;
    Level_lookup lookup;
    // One row serves every call, so its elements 1 to n are copied out after each record.
    Array1<double> row(0, n, M);
    st.csv = csv;
    // The bound ends the loop if the reader never reports the end of the data; it must stay above
    // the longest text used here, 12000 records.
    for (int r = 1; r < 100000; ++r) {
      st.record_number = r;
      rddata(errh, reader, core, lookup, row, st,
             {.comm = &comm, .unit = unit, .file_name = name, .number_of_fields = n,
              .fmt = format.empty() ? nullptr : &fmt});
      // A call that sets terminate or reads no field adds no row. A number that cannot be read
      // need not set terminate: it then shows in error_locator and its record is still added.
      if (errh.terminate || st.fields_read == 0) break;
      locators.push_back(st.error_locator);
      continuations.push_back(st.continuation_lines);
      rows.emplace_back(&row(1), &row(1) + n);
    }
    fu_close(unit);
  }
};

using Rows = std::vector<std::vector<double>>;

const char* three = R"({"dataset":{"variables":[{"name":"a"},{"name":"b"},{"name":"c"}]}})";
const char* four = R"({"dataset":{"variables":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}]}})";

TEST(Rddata, CsvRecords) {
  Reading r(four, "1,,3,\n ,2,5e1,-0\n\"7\",NA,.,*\n1\n", true);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.rows, (Rows{{1, M, 3, M}, {M, 2, 50, 0}, {7, M, M, M}, {1, M, M, M}}));
  EXPECT_EQ(r.st.padded_csv_records, 1);  // the last line ended early
}

TEST(Rddata, TabsSeparateFields) {
  // Under CSV two tabs in a row enclose an empty field.
  Reading csv(three, "1\t\t3\n4\t5\t6\n", true);
  EXPECT_EQ(csv.rows, (Rows{{1, M, 3}, {4, 5, 6}}));
  Reading free(three, "1\t2\t3\n", false);
  EXPECT_EQ(free.rows, (Rows{{1, 2, 3}}));
}

TEST(Rddata, FreeFormatRecordsSpanLines) {
  // Each record takes lines until it has five values. The first needs one further line, the second
  // fits on its line, and the third goes on after "11", whose "!" drops the rest: hence
  // continuations 1, 0, 1.
  Reading r(R"({"dataset":{"variables":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"},{"name":"e"}]}})",
            "1 2 3\n4 5\n6 7 8 9 10 # comment\n11 ! ignored\n12 13 14 15\n", false);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.rows, (Rows{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}}));
  EXPECT_EQ(r.continuations, (std::vector<std::int64_t>{1, 0, 1}));
}

TEST(Rddata, LabelsAndIntegerLevelsByFirstAppearance) {
  const char* ds = R"({"dataset":{"variables":[{"name":"s","field_type":"vt_string_factor"},
      {"name":"g","field_type":"vt_integer_factor"},{"name":"y"}]}})";
  // Quoted and bare New York are one level. 2147483648 does not fit a signed 32-bit integer, so
  // the level values have to be kept in 64 bits.
  Reading r(ds, "New York,2147483648,1\nBoston,7,2\n\"New York\",7,3\nBoston,12345678901,4\n", true);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.rows, (Rows{{1, 1, 1}, {2, 2, 2}, {1, 2, 3}, {2, 3, 4}}));
  EXPECT_TRUE(said(r.errh, "Embedded blanks in data fields are converted to UNDERSCORE"));
  const auto& ll = r.core.level_labels;
  // Level lists are indexed by factor in order, and g is the second factor.
  const auto& v = ll.level_values(2).values;
  EXPECT_EQ(v(1), 2147483648);
  EXPECT_EQ(v(3), 12345678901);
}

TEST(Rddata, LongLabelsAreCutToTheLabelLength) {
  const char* ds = R"({"dataset":{"variables":[{"name":"s","field_type":"vt_string_factor","label_length":8},
      {"name":"y"}]}})";
  // Cut to 8 characters, the first two labels are both ABCDEFGH and share level 1, so ABC becomes
  // level 2. The warning comes once, not per record, and suggests the full length of the first
  // long label, 10.
  Reading r(ds, "ABCDEFGHIJ 1\nABCDEFGHXY 2\nABC 3\n", false);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.rows, (Rows{{1, 1}, {1, 2}, {2, 3}}));
  int warnings = 0;
  for (std::int64_t i = 1; i <= r.errh.count; ++i)
    warnings += r.errh.message(i).message.starts_with("Truncating label");
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(said(r.errh, "Truncating label \"ABCDEFGHIJ\". Reset label length with !LL10"));
}

TEST(Rddata, ManyLevelsKeepTheirCodes) {
  const char* ds = R"({"dataset":{"variables":[{"name":"s","field_type":"vt_string_factor"},
      {"name":"g","field_type":"vt_integer_factor"}]}})";
  // 40 levels met in descending order, then again in ascending order.
  std::string text;
  Rows expected;
  // Label and integer get the same code: L40 and 960 come first and are level 1, L1 and 999 come
  // last and are level 40. The second pass must find these codes again and add no level.
  for (int k = 40; k >= 1; --k) {
    text += concat({"L", std::to_string(k), " ", std::to_string(1000 - k), "\n"});
    expected.push_back({double(41 - k), double(41 - k)});
  }
  for (int k = 1; k <= 40; ++k) {
    text += concat({"L", std::to_string(k), " ", std::to_string(1000 - k), "\n"});
    expected.push_back({double(41 - k), double(41 - k)});
  }
  Reading r(ds, text, false);
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.rows, expected);
  EXPECT_EQ(r.core.level_labels.fllkey(2, 1), 40);
  EXPECT_EQ(r.core.level_labels.fllkey(2, 2), 40);
}

// Thousands of labels, met in a random order with repeats, some longer than
// the label length (those that agree in their first 12 characters are one
// level): the codes are the places of first appearance of the cut labels,
// numbered here by a plain search. CSV lines with an empty field, a star or
// a quoted label take the full normalisation; the others the quick one.
TEST(Rddata, ThousandsOfLabelsNumberedByFirstAppearance) {
  const char* ds = R"({"dataset":{"variables":[{"name":"s","field_type":"vt_string_factor","label_length":12},
      {"name":"y"}]}})";
  test::Portable_random random{43};
  std::vector<std::string> pool;
  for (int k = 0; k < 3000; ++k) {
    // The number has six digits throughout, so a plain label has 10 characters and is never cut.
    // For k = 3 the label plot100111_north is cut to plot100111_n, and the label for k = 4 starts
    // with the same 12 characters.
    std::string label = "plot" + std::to_string(100000 + 37 * k);
    // One label in ten runs past the length; half of those agree in their
    // first 12 characters with the label before them.
    if (k % 10 == 3) label += "_north";
    if (k % 10 == 4) label = pool.back().substr(0, 12) + "_south";
    pool.push_back(label);
  }
  std::vector<std::string> seen;  // the cut labels in order of first appearance
  std::map<std::string, int> place;
  std::string text;
  Rows expected;
  for (int i = 0; i < 12000; ++i) {
    // The draw has to stay below 1, or the index would pass the end of the pool.
    const std::string& label = pool[std::size_t(random.uniform() * double(pool.size()))];
    const std::string cut = label.substr(0, 12);
    // emplace changes nothing if the cut label is known, so a label keeps its first code. The code
    // is taken from the size of seen before the label is added, which makes the first one 1.
    if (place.emplace(cut, int(seen.size()) + 1).second) seen.push_back(cut);
    const double code = place[cut];
    switch (i % 7) {
      case 0:
        text += label + ",\n";
        expected.push_back({code, r_missing});
        break;
      case 1:
        text += "\"" + label + "\"," + std::to_string(i) + "\n";
        expected.push_back({code, double(i)});
        break;
      case 2:
        text += label + ",*\n";
        expected.push_back({code, r_missing});
        break;
      default:
        text += label + "," + std::to_string(i) + ".5\n";
        expected.push_back({code, double(i) + 0.5});
    }
  }
  Reading r(ds, text, true);
  ASSERT_FALSE(r.errh.terminate);
  ASSERT_EQ(r.rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(r.rows[i], expected[i]);
  }
  const auto& ll = r.core.level_labels;
  ASSERT_EQ(ll.fllkey(2, 1), std::int64_t(seen.size()));
  // The labels of factor 1 start one past the offset in fllkey(1, 1), and are stored with trailing
  // blanks.
  for (std::size_t k = 0; k < seen.size(); ++k)
    ASSERT_EQ(without_trailing_blanks(ll.fctrll(ll.fllkey(1, 1) + std::int64_t(k) + 1)), seen[k]) << k;
}

TEST(Rddata, ErrorLocatorNamesFieldAndColumn) {
  const char* ds = R"({"dataset":{"variables":[{"name":"a"},{"name":"g","field_type":"vt_integer_factor"},
      {"name":"c"}]}})";
  struct E {
    const char* text;
    std::int64_t field, column;
  };
  // Columns count from 1 and name the start of the field: abc starts in column 5. The integer in
  // the second case is one more than the largest signed 64-bit value, and 1.5E has an exponent
  // without digits.
  const E cases[] = {{"1 2 abc\n", 3, 5},
                     {"1 9223372036854775808 3\n", 2, 3},
                     {"1 2.5 3\n", 2, 3},
                     {"1.5E 2 3\n", 1, 1}};
  for (const E& e : cases) {
    SCOPED_TRACE(e.text);
    Reading r(ds, e.text, false);
    ASSERT_EQ(r.locators.size(), 1u);
    EXPECT_EQ(r.locators[0], error_locator(e.field, e.column));
  }
  // Columns beyond 500 are told apart from the field number.
  std::string longline(700, ' ');
  // After 700 blanks the 1 is in column 701, the 2 in 703 and the x in 705.
  longline += "1 2 x\n";
  Reading r(ds, longline, false);
  ASSERT_EQ(r.locators.size(), 1u);
  EXPECT_EQ(r.locators[0], error_locator(3, 705));
}

TEST(Rddata, FixedColumns) {
  // F4.2 puts the decimal point into " 345", which has none, giving 3.45, while "1.5 " keeps its
  // own point. The second line has 9 characters, so its third field runs past the end and is
  // missing.
  Reading r(three, "  12 345 NA\n1.5  *   \n", false, "(F4.0,F4.2,A3)");
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.rows, (Rows{{12, 3.45, M}, {1.5, M, M}}));
}

TEST(Rddata, DateFields) {
  // Code -2 serves for both dates and times; the form of the text decides which is read.
  Reading r(three, "1 25/12/2023 12:30:15\n2 2000-01-01 0:0:1\n", false, "", {{2, -2}, {3, -2}});
  ASSERT_FALSE(r.errh.terminate);
  EXPECT_EQ(r.rows, (Rows{{1, 45285, 45015}, {2, 36526, 1}}));
  Reading bad(three, "1 25/DEC/2023 1\n", false, "", {{2, -2}});
  EXPECT_TRUE(bad.errh.terminate);
  EXPECT_TRUE(said(bad.errh, "error parsing !DATE (!TIME) field 2 of record 1 \"25/DEC/2023\""));
}

TEST(Rddata, BinaryTextIsRefusedWithItsPlace) {
  // The length 18 is given because the text holds a zero byte, at which a plain C string would
  // end. The good line before the control bytes still counts as a row.
  Reading r(three, std::string("1 2 3\n\x01\x02\x7f\x00garbage\n", 18), false);
  EXPECT_TRUE(r.errh.terminate);
  EXPECT_EQ(r.rows.size(), 1u);
}

}  // namespace
}  // namespace tarvex
