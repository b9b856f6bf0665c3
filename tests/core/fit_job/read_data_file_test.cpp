// The data phase end to end: a host dataset read without a data file, a
// binary file read into the store in core and on a scratch file (same rows),
// the filter keys, the file-kind rules, and the level-list file round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "constants.hpp"
#include "file_units.hpp"
#include "file_line_limit.hpp"
#include "fit_job/rddata.hpp"
#include "fit_job/read_data_file.hpp"
#include "fit_job/savevll.hpp"
#include "data_job.hpp"

namespace tarvex {
namespace {

struct Folder {
  std::filesystem::path path;
  // The tag keeps the folders of different tests apart, the process id those of test programs that
  // run at the same time.
  explicit Folder(const std::string& tag) {
    path = std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& n) const { return (path / n).string(); }
};

// A data job run in the test: add_host registers a dataset held in memory, if the test wants one,
// and read then runs the data phase on it or on the job's data file. The results stay in core,
// from which the tests take rows, counts and levels.
struct Job : test::Data_job {
  std::vector<double> matrix;

  explicit Job(const std::string& job) : Data_job(job, "dataset") { EXPECT_FALSE(errh.terminate); }
  // Needs at least one row, since the number of columns is taken from the first, and rows of equal
  // length. The values live in the member matrix, so the pointer passed to udst_add stays valid as
  // long as the job does; a second call would refill that same buffer.
  void add_host(const std::vector<std::vector<double>>& rows) {
    const std::int64_t n = std::int64_t(rows.size()), v = std::int64_t(rows[0].size());
    matrix.resize(std::size_t(n * v));
    // The matrix is laid out by columns: with 3 rows, the value in row 2 of column 3 (i = 1, j =
    // 2) goes to element 2*3 + 1 = 7.
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < v; ++j) matrix[std::size_t(j * n + i)] = rows[std::size_t(i)][std::size_t(j)];
    std::string names = "[";
    // The host columns are called h1, h2 and so on, not by the names of the job's variables, and
    // the tests expect them to be taken by position.
    for (std::int64_t j = 1; j <= v; ++j) names += (j > 1 ? ",{\"name\":\"h" : "{\"name\":\"h") + std::to_string(j) + "\"}";
    udst_add(core.datasets, errh,
             R"({"dataset":{"name":"d","storage_order":"so_column_major","number_of_observations":)" +
                 std::to_string(n) + R"(,"variables":)" + names + "]}}",
             matrix.data(), n, v);
  }
  void read(const Read_data_file_args& args = {}) {
    read_data_file(errh, comm, json, root.get(), json_find_child(root.get(), "dataset"), core, args);
  }
};

// Tests that need other keys write their own opening brace and those keys, then append this text
// from its second character, which drops the brace here.
const char* variables = R"({"dataset":{"variables":[{"name":"y"},{"name":"g","field_type":"vt_integer_factor"},
                            {"name":"f"}]}})";

TEST(ReadDataFile, HostDatasetWithoutDataFile) {
  Job j(variables);
  // Factor g meets 10, 20 and 10 again, so the third record holds level 1.
  j.add_host({{1, 10, 1}, {2, 20, 2}, {3, 10, 1}});
  j.read();
  ASSERT_FALSE(j.errh.terminate);
  EXPECT_EQ(j.core.fit_job.records_stored, 3);
  EXPECT_TRUE(j.core.data_store.in_core);
  // Integer factors are coded through their level lists also without
  // "recode": g's codes 10, 20 are levels 1, 2.
  EXPECT_EQ(j.row(3), (std::vector<double>{3, 1, 1}));
  EXPECT_TRUE(j.said("3 records retained of 3 read"));
}

TEST(ReadDataFile, DeclaredIntegerLevelsComeFirst) {
  Job j(R"({"data_file":{"recode":1},"dataset":{"variables":[{"name":"y"},
            {"name":"g","field_type":"vt_integer_factor","factor_labels":[9,3]}]}})");
  // The declared levels 9 and 3 take codes 1 and 2 in the order declared, not by size. The 7 is
  // not declared and is added as level 3, so 3, 7, 9, 7 become 2, 3, 1, 3.
  j.add_host({{1, 3}, {2, 7}, {3, 9}, {4, 7}});
  j.read();
  ASSERT_FALSE(j.errh.terminate);
  std::vector<double> codes;
  for (std::int64_t r = 1; r <= 4; ++r) codes.push_back(j.row(r)[1]);
  EXPECT_EQ(codes, (std::vector<double>{2, 3, 1, 3}));
  EXPECT_EQ(j.core.level_labels.fllkey(2, 1), 3);
}

TEST(ReadDataFile, FilterKeys) {
  // The text "2.0" has to match the value 2 of f, so the selection compares numbers here and not
  // their spelling. Records 2 and 3 stay.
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

// Writes one record in the layout of Fortran sequential unformatted files: a 4-byte length, the
// values, and the same length again. The length counts the bytes of the values alone, 24 for three
// doubles, and a reader uses both copies to find the ends of a record.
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
    // The inner block closes the stream, so that all records are on disk before the job opens the
    // file.
    std::ofstream out(data, std::ios::binary);
    // The factor runs through 101 to 106 and then 100, which makes seven levels in 50 records.
    for (int i = 1; i <= 50; ++i) put_record(out, {double(i), double(100 + i % 7), double(i % 3)});
  }
  std::vector<std::vector<double>> rows[2];
  // The first round keeps the store in core and the second puts it on a scratch file; "noscratch"
  // is the switch, and in_core confirms that it took effect.
  for (int scratch = 0; scratch < 2; ++scratch) {
    SCOPED_TRACE(scratch);
    Job j(R"({"data_file":{"name":")" + data + R"(","recode":1,"noscratch":)" + (scratch ? "false" : "true") +
          "}," + std::string(variables + 1));
    // The root for temporary files lies in the test's own folder, so a scratch file left behind
    // would show in the file count at the end.
    j.read({.file_root = dir.file("trial"), .tmp_file_root = dir.file("tmp_fit")});
    ASSERT_FALSE(j.errh.terminate) << j.errh.message(j.errh.count).message;
    EXPECT_EQ(j.core.data_store.in_core, scratch == 0);
    EXPECT_EQ(j.core.fit_job.records_stored, 50);
    for (int r = 1; r <= 50; ++r) rows[scratch].push_back(j.row(r));
    EXPECT_EQ(j.core.level_labels.fllkey(2, 1), 7);
    // The rows have been copied out by now; the store is reset before the files in the folder are
    // counted.
    dst_reset(j.core.data_store);
  }
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(rows[0][7], (std::vector<double>{8, 1, 2}));  // values 101, 102, ...: record 8 holds 101 again
  // Nothing is left in the scratch folder but the data file.
  std::int64_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST(ReadDataFile, BinaryCopyAndEchoFile) {
  Folder dir("read_data_copy");
  const std::string data = dir.file("trial.dbl");
  {
    std::ofstream out(data, std::ios::binary);
    // The factor values are 102, 101, 102, so level 1 stands for 102. An echo that wrote codes
    // instead of values would show 1, 2, 1.
    for (int i = 1; i <= 3; ++i) put_record(out, {double(i), 101.0 + i % 2, 2.5 * i});
  }
  // A longer file of the copy's name from before: it must not keep its tail.
  { std::ofstream old(dir.file("tvqdata.dbl"), std::ios::binary); old << std::string(1000, 'x'); }
  Job j(R"({"data_file":{"name":")" + data + R"(","recode":1,"save":-2,"print":2},)" + std::string(variables + 1));
  // Both the copy and the echo are expected although the missing level-list file is reported as an
  // error.
  j.read({.file_root = dir.file("trial"), .output_to_file = true});
  // The level-list file is read for binary data: here there is none, which is an error.
  EXPECT_TRUE(j.said("unable to open file " + dir.file("trial.vll")));
  // Three records, each of 3 values of 8 bytes plus two 4-byte lengths, make 96 bytes. A copy
  // written over the start of the old file would still have 1000.
  EXPECT_EQ(std::filesystem::file_size(dir.file("tvqdata.dbl")), 3u * (3 * 8 + 8));
  std::ifstream echo(dir.file("trial.tvp"));
  std::string line, all;
  while (std::getline(echo, line)) all += line + "|";
  EXPECT_EQ(all, "1,102,2.5|2,101,5|3,102,7.5|");  // the factor echoed by its level values
}

// A job that writes no files writes neither the binary copy nor the
// transformed data, whatever "save" and "print" ask for.
TEST(ReadDataFile, NoCopyAndNoEchoFileWithoutResultFiles) {
  // The same save and print values as in the test before, with output_to_file off. The data file
  // must be the one file left in the folder, and its absence of company must come without an error
  // that ends the job.
  Folder dir("read_data_no_files");
  const std::string data = dir.file("trial.csv");
  {
    std::ofstream out(data);
    for (int i = 1; i <= 3; ++i) out << i << "," << 101 + i % 2 << "," << 2.5 * i << "\n";
  }
  Job j(R"({"data_file":{"name":")" + data + R"(","save":-2,"print":2},)" + std::string(variables + 1));
  j.read({.file_root = dir.file("trial"), .output_to_file = false});
  EXPECT_FALSE(j.errh.terminate);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"trial.csv"});
}

TEST(ReadDataFile, FileKindsAndOpenFailures) {
  // One name ends in .csv and the other in .bin, so a failed open is tried for a text and for a
  // binary file, with the same message expected for both.
  Job text(R"({"data_file":{"name":"no_such_trial.csv"},)" + std::string(variables + 1));
  text.read();
  EXPECT_TRUE(text.said("unable to open file no_such_trial.csv for reading"));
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
  // The steps build up levels of each sort before the file is written: initfll enters the three
  // declared labels of s, newalpha adds "d" as a fourth, and the integer levels of n are inserted
  // by hand. Factor e stays without levels, so an empty list is saved and read back too.
  initfll(j.errh, j.json, json_find_child(j.root.get(), "dataset"), ll, j.core.data_fields.first_field);
  newalpha(j.errh, "d", 1, j.core.data_fields.fldfac, ll);
  // One list for each of the three factors s, n and e; y is no factor and has none. Factor n is
  // therefore number 2, though it is the third variable.
  ll.level_values.allocate(1, 3);
  std::int64_t at = 0;
  // The values are out of order at the start, so that a file sorted by value would not pass the
  // comparison below. All nine differ, and the place returned for the last one is also the number
  // of levels.
  for (std::int64_t v : {30, 10, 20, 40, 50, 60, 70, 80, 90}) rct_insert_integer_i8b_indx(ll.level_values(2), j.errh, v, at, true);
  ll.fllkey(2, 2) = at;
  ASSERT_FALSE(j.errh.terminate);
  // Copies, not references: the tables are overwritten further down and then compared with these.
  const Array2<std::int64_t> key = ll.fllkey;
  const Array1<std::string> labels = ll.fctrll;
  const std::vector<std::int64_t> values(ll.level_values(2).values.vec().begin(), ll.level_values(2).values.vec().begin() + 9);
  // The third argument gives the direction: false writes the file, true reads it.
  savevll(j.errh, j.core, false, file);
  ASSERT_FALSE(j.errh.terminate);
  // Forget the levels, then read them back.
  for (std::int64_t c = 1; c <= 3; ++c) ll.fllkey(2, c) = 0;
  for (std::int64_t i = 1; i <= ll.fctrll.ubound(); ++i) ll.fctrll(i) = label_element("NA", 24);
  ll.level_values.deallocate();
  savevll(j.errh, j.core, true, file);
  ASSERT_FALSE(j.errh.terminate);
  EXPECT_EQ(ll.fllkey, key);
  // Elements 1 to 4 are a, "b b", c and d; the blank inside the second label has to survive the
  // file.
  for (std::int64_t k = 1; k <= 4; ++k) EXPECT_EQ(ll.fctrll(k), labels(k)) << k;
  EXPECT_EQ(std::vector<std::int64_t>(ll.level_values(2).values.vec().begin(), ll.level_values(2).values.vec().begin() + 9),
            values);
  // Trailing blanks are dropped and the extension replaced. A blank inside the name ends it, so
  // "my  trial" gives my.vll.
  EXPECT_EQ(vll_file_name("trial.tv  "), "trial.vll");
  EXPECT_EQ(vll_file_name("my  trial"), "my.vll");
  // An offset the file cannot back is refused.
  {
    std::ofstream out(file);
    std::string name = "s";
    // The name is filled up to 48 characters, since the numbers after it are expected at fixed
    // places.
    name.resize(48, ' ');
    out << name << "  999999999999             3        -1         1         1\na\n";
  }
  // A fresh handler, so that terminate can have been set by this read alone.
  Error_handler e;
  savevll(e, j.core, true, file);
  EXPECT_TRUE(e.terminate);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// One record of the text-file fixture: a response, an integer-coded factor,
// a string factor (labels with blanks and commas) and a covariate that may
// be missing.
struct Text_record {
  double y;
  std::int64_t g;
  std::string s;
  double x;  // r_missing: empty in the file
};

// In order of first appearance the values 7, 3, 11 of g become 1, 2, 3, and so do New York, Boston
// and "a, b". The records thus hold g codes 1, 2, 1, 3, 2, 3 and s codes 1, 2, 3, 2, 1, 3. A
// change of order here changes the codes expected.
const Text_record text_records[] = {
    {1.5, 7, "New York", 2.0},  {2.25, 3, "Boston", r_missing}, {-3.0, 7, "a, b", 0.5},
    {4.0, 11, "Boston", 1e3},   {5.5, 3, "New York", -2.5},     {6.0, 11, "a, b", r_missing},
};

const char* text_variables = R"({"dataset":{"variables":[{"name":"y"},{"name":"g","field_type":"vt_integer_factor"},
    {"name":"s","field_type":"vt_string_factor"},{"name":"x"}]}})";

// The rows the store must hold: levels numbered in order of first appearance.
std::vector<std::vector<double>> expected_text_rows() {
  // The lists grow as new values turn up, and the place of a value in its list, counted from 1, is
  // its code. This is worked out apart from the reader, so the two can be compared.
  std::vector<std::int64_t> gs;
  std::vector<std::string> ss;
  std::vector<std::vector<double>> rows;
  for (const Text_record& r : text_records) {
    auto gi = std::find(gs.begin(), gs.end(), r.g);
    // insert returns the position of the new element; the old iterator may no longer be valid once
    // the vector has grown.
    if (gi == gs.end()) gi = gs.insert(gs.end(), r.g);
    auto si = std::find(ss.begin(), ss.end(), r.s);
    if (si == ss.end()) si = ss.insert(ss.end(), r.s);
    rows.push_back({r.y, double(gi - gs.begin() + 1), double(si - ss.begin() + 1), r.x});
  }
  return rows;
}

std::string number(double v) {
  char b[32];
  // 17 significant digits are enough to get the same double back, so rows read from a file can be
  // compared exactly. The longest such text, with sign and exponent, fits the 32 characters.
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// An existing file is replaced, which tests rely on when they write the same name for several
// cases. The stream is closed at the end of the statement, and binary mode leaves line ends as
// they are.
void write_file(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

std::vector<std::vector<double>> store_rows(Job& j) {
  std::vector<std::vector<double>> rows;
  for (std::int64_t r = 1; r <= j.core.fit_job.records_stored; ++r) rows.push_back(j.row(r));
  return rows;
}

TEST(ReadTextDataFile, CsvBlankAndFixedFilesGiveTheHostDatasetStore) {
  Folder dir("read_text_data_file");
  const auto expected = expected_text_rows();

  Job host(text_variables);
  // The host dataset gets the codes, not the original values. They first appear in the order 1, 2,
  // 3, so coding them again changes nothing, and the assertion below makes sure of that before the
  // files are compared with this store.
  host.add_host(expected);
  host.read();
  ASSERT_FALSE(host.errh.terminate);
  ASSERT_EQ(store_rows(host), expected);

  // CSV with a header line, quoted labels, empty fields, a comment and a TAB.
  std::string csv = "y,g,s,x\n# a comment line\n";
  // Blank-separated text: labels with blanks are quoted, missing is NA.
  std::string blank = "y g s x\n";
  // Fixed columns: y in 1-8, g in 9-12, s in 13-22, x in 23-32.
  std::string fixed = "header\n";
  int k = 0;
  for (const Text_record& r : text_records) {
    const std::string x = r.x == r_missing ? "" : number(r.x);
    // Every second record has a tab in place of the first comma, so both separators occur in one
    // file. A missing x leaves the text after the last comma empty.
    csv += number(r.y) + (k % 2 ? "\t" : ",") + std::to_string(r.g) + ",\"" + r.s + "\"," + x + "\n";
    std::string label = r.s;
    // The two other files carry ";" for the comma in "a, b". The comparison is of codes and not of
    // labels, so this does no harm as long as different labels stay different.
    std::replace(label.begin(), label.end(), ',', ';');
    blank += number(r.y) + " " + std::to_string(r.g) + " '" + label + "' " + (x.empty() ? "NA" : x) + "\n";
    char line[64];
    // The widths 8, 4, 10 and 10 make 32 characters and must agree with the format given for this
    // file below. Labels and x values longer than 10 characters would push the later columns out
    // of place.
    std::snprintf(line, sizeof line, "%8.3f%4lld%-10s%10s", r.y, static_cast<long long>(r.g), label.c_str(),
                  x.empty() ? "*" : x.c_str());
    fixed += line;
    fixed += "\n";
    ++k;
  }
  struct File {
    const char* name;
    const std::string& text;
    const char* keys;
  };
  // The third entry needs the raw string mark x, because its text holds a closing bracket followed
  // by a quote, which would end a raw string without a mark.
  const File files[] = {{"trial.csv", csv, R"("skip":1)"},
                        {"trial.dat", blank, R"("skip":1)"},
                        {"trial.txt", fixed, R"x("skip":1,"format":"(F8.0,I4,A10,F10.0)")x"}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.name);
    write_file(path, f.text);
    Job j(R"({"data_file":{"name":")" + path + "\"," + f.keys + "}," + std::string(text_variables + 1));
    j.read();
    ASSERT_FALSE(j.errh.terminate) << j.errh.message(j.errh.count).message;
    // The same wording is expected for all three files, the one with fixed columns included.
    EXPECT_TRUE(j.said("reading " + path + " as FREE FORMAT skipping 1 lines"));
    EXPECT_EQ(store_rows(j), store_rows(host));
  }
}

TEST(ReadTextDataFile, TextFilterKeepsTheMatchingLabels) {
  Folder dir("read_text_filter");
  std::string csv;
  // The last field is 1 throughout, so no missing value takes part and the label alone decides
  // which records stay.
  for (const Text_record& r : text_records) csv += number(r.y) + "," + std::to_string(r.g) + ",\"" + r.s + "\",1\n";
  const std::string path = dir.file("filter.csv");
  write_file(path, csv);
  for (const bool select : {true, false}) {
    SCOPED_TRACE(select ? "select" : "exclude");
    Job j(R"({"data_file":{"name":")" + path + R"(","filter":"s",")" + (select ? "select" : "exclude") +
          R"(":"Boston"},)" + std::string(text_variables + 1));
    j.read();
    ASSERT_FALSE(j.errh.terminate) << j.errh.message(j.errh.count).message;
    std::vector<double> ys;
    for (const auto& row : store_rows(j)) ys.push_back(row[0]);
    // Selecting Boston keeps y = 2.25 and 4; excluding it keeps 1.5, -3, 5.5 and 6. Together the
    // two runs account for all six records.
    std::vector<double> expected;
    for (const Text_record& r : text_records)
      if ((r.s == "Boston") == select) expected.push_back(r.y);
    EXPECT_EQ(ys, expected);
  }
}

TEST(ReadTextDataFile, CsvLinesLongerThanTheLineBuffer) {
  Folder dir("read_long_csv");
  constexpr int fields = 600;
  std::string vars = R"({"dataset":{"variables":[)";
  for (int i = 1; i <= fields; ++i) vars += (i > 1 ? ",{\"name\":\"v" : "{\"name\":\"v") + std::to_string(i) + "\"}";
  vars += "]}}";
  std::vector<std::vector<double>> rows(3, std::vector<double>(fields));
  std::string text;
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < fields; ++i) {
      // Every 97th field from the sixth on is left empty, seven in each line, so empty fields
      // occur all along the line. The fraction 0.125 is exact in binary, and the rows can be
      // compared without a tolerance.
      rows[std::size_t(r)][std::size_t(i)] = (i % 97 == 5) ? r_missing : 1000.0 * r + i + 0.125;
      if (i > 0) text += ",";
      if (rows[std::size_t(r)][std::size_t(i)] != r_missing) text += number(rows[std::size_t(r)][std::size_t(i)]);
    }
    text += "\n";
  }
  // Makes sure the test still tests something: the first line has the shortest numbers and comes
  // to 4642 characters. With fewer fields it could fit into 4096.
  ASSERT_GT(text.find('\n'), 4096u);
  const std::string path = dir.file("wide.csv");
  write_file(path, text);
  Job j(R"({"data_file":{"name":")" + path + "\"}," + vars.substr(1));
  j.read();
  ASSERT_FALSE(j.errh.terminate) << j.errh.message(j.errh.count).message;
  Job host(vars);
  host.add_host(rows);
  host.read();
  ASSERT_FALSE(host.errh.terminate);
  EXPECT_EQ(store_rows(j), rows);
  EXPECT_EQ(store_rows(host), rows);
}

TEST(ReadTextDataFile, BadInputNamesFileLineAndField) {
  Folder dir("read_bad_text");
  const std::string variables3 = R"({"dataset":{"variables":[{"name":"a"},{"name":"b"},{"name":"c"}]}})";
  // Writes the text, runs the job on it and hands the job back for its messages to be looked at.
  // Extra keys have to start with a comma, as they follow the file name inside the same object.
  const auto job = [&](const std::string& name, const std::string& text, const std::string& keys = "") {
    const std::string path = dir.file(name);
    write_file(path, text);
    auto j = std::make_unique<Job>(R"({"data_file":{"name":")" + path + "\"" + keys + "}," + variables3.substr(1));
    j->read();
    return j;
  };
  {
    SCOPED_TRACE("a word in a number field");
    const auto j = job("word.csv", "a,b,c\n1,2,3\n4,5,6\n7,x8,9\n", R"(,"skip":1)");
    EXPECT_TRUE(j->errh.terminate);
    EXPECT_TRUE(j->said("in data file " + dir.file("word.csv") + ", line 4, field 2"));  // the header counts
  }
  {
    SCOPED_TRACE("too few fields at the end of a free-format file");
    const auto j = job("short.dat", "1 2 3\n4 5 6\n7 8\n");
    EXPECT_TRUE(j->errh.terminate);
    EXPECT_TRUE(j->said("in data file " + dir.file("short.dat") + ", line 3, field 3"));
  }
  {
    SCOPED_TRACE("binary bytes given as text");
    // The length is given because of the zero byte. 13 bytes reach as far as "zz", so the file
    // ends without a line end.
    const auto j = job("binary.dat", std::string("1 2 3\n\x01\x02\xff\x00\x10zz\n", 13));
    EXPECT_TRUE(j->errh.terminate);
    bool named = false;
    // Any message that names the file will do; the wording for binary input is not fixed here.
    for (std::int64_t i = 1; i <= j->errh.count; ++i)
      named = named || j->errh.message(i).message.find(dir.file("binary.dat")) != std::string::npos;
    EXPECT_TRUE(named);
  }
  {
    SCOPED_TRACE("a missing file");
    Job j(R"({"data_file":{"name":"/no/such/data.csv"},)" + variables3.substr(1));
    j.read();
    EXPECT_TRUE(j.said("unable to open file /no/such/data.csv for reading"));
  }
}

TEST(ReadTextDataFile, RskipPassesHeaderBlocksUpToTheMarker) {
  Folder dir("read_rskip");
  const std::string variables3 = R"({"dataset":{"variables":[{"name":"a"},{"name":"b"},{"name":"c"}]}})";
  // Two header blocks, each ending on a line that starts "DATA"; only the
  // records after the second are data.
  const std::string text = "run 1\nDATA follows\n9 9 9\nrun 2\nDATA follows\n1 2 3\n4 5 6\n";
  const std::string path = dir.file("blocks.dat");
  write_file(path, text);
  struct Case {
    std::string name, keys;
    // 0 marks a case that must fail; any other number is the count of records to be stored.
    std::int64_t records;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"two blocks", R"(,"rskip":2,"rskip_marker":"DATA and the rest")", 2,
       {"reading " + path + " as FREE FORMAT skipping 0 lines",
        "and all lines up to and including 2nd instance of \"DATA \""}},
      {"one block: the second block's words are read as data, lines counted from the top",
       R"(,"rskip":1,"rskip_marker":"DATA")", 0, {"in data file " + path + ", line 4, field 1"}},
      {"more blocks than the file holds: read from the top", R"(,"rskip":3,"rskip_marker":"run 2")", 0,
       {"failed to find 3 header blocks in to skip in " + path}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j(R"({"data_file":{"name":")" + path + "\"" + c.keys + "}," + variables3.substr(1));
    j.read();
    for (const std::string& m : c.said) EXPECT_TRUE(j.said(m)) << m;
    if (c.records > 0) {
      ASSERT_FALSE(j.errh.terminate) << j.errh.message(j.errh.count).message;
      EXPECT_EQ(j.core.fit_job.records_stored, c.records);
      // The last record has to be 4 5 6, which shows that the reading began behind the second
      // marker and ran to the end.
      EXPECT_EQ(j.row(c.records), (std::vector<double>{4.0, 5.0, 6.0}));
    } else {
      // A line of words is no record of numbers: the reader says where.
      EXPECT_TRUE(j.errh.terminate);
    }
  }
  // A block count without a marker is an error of its own, and the message names the key that is
  // wanted.
  Job missing(R"({"data_file":{"name":")" + path + R"(","rskip":1},)" + variables3.substr(1));
  missing.read();
  EXPECT_TRUE(missing.errh.terminate);
  EXPECT_TRUE(missing.said("missing key data_file.rskip_marker")) << missing.errh.message(1).message;
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

const std::string variables3 = R"({"dataset":{"variables":[{"name":"a"},{"name":"b"},{"name":"c"}]}})";

// Runs a job with three plain variables on an existing file. As the keys are added behind the file
// name, they must start with a comma.
std::unique_ptr<Job> read_text(const std::string& path, const std::string& keys = "",
                               const Read_data_file_args& args = {}) {
  auto j = std::make_unique<Job>(R"({"data_file":{"name":")" + path + "\"" + keys + "}," + variables3.substr(1));
  j->read(args);
  return j;
}

std::string all_messages(const Job& j) {
  std::string out;
  for (std::int64_t i = 1; i <= j.errh.count; ++i) out += j.errh.message(i).message + "\n";
  return out;
}

// Every line of an included file is a record, in its place between the lines
// of the file that includes it, from a data file and from an included file
// in a folder below it.
TEST(ReadTextDataFile, IncludedFilesAreReadWhole) {
  Folder dir("read_include_whole");
  std::filesystem::create_directories(dir.path / "job" / "sub" / "more");
  // Both spellings, with and without "!", are used, and the paths are relative to the folder of
  // main.dat. One include stands between two records and the other ends the file, so going back to
  // the outer file is tested as well.
  write_file(dir.file("job/sub/main.dat"), "1 2 3\n!INCLUDE part.dat\n10 11 12\nINCLUDE more/tail.dat\n");
  write_file(dir.file("job/sub/part.dat"), "4 5 6\n7 8 9\n");
  write_file(dir.file("job/sub/more/tail.dat"), "13 14 15\n16 17 18\n19 20 21\n");
  const auto j = read_text(dir.file("job/sub/main.dat"));
  ASSERT_FALSE(j->errh.terminate) << all_messages(*j);
  ASSERT_EQ(j->core.fit_job.records_stored, 7);
  for (std::int64_t r = 1; r <= 7; ++r) {
    // The values count up by one through all files, so record r starts with 3(r - 1) + 1 and
    // record 7 with 19. A record lost, doubled or out of place breaks the sequence.
    const double first = 3.0 * double(r - 1) + 1.0;
    EXPECT_EQ(j->row(r), (std::vector<double>{first, first + 1.0, first + 2.0})) << "record " << r;
  }
}

// A path read from a data file is followed only inside that file's folder and
// below, whatever the job's file root.
TEST(ReadTextDataFile, IncludedFilesStayInTheDataFilesFolder) {
  Folder dir("read_include_confined");
  std::filesystem::create_directories(dir.path / "job" / "sub");
  // The files outside hold three good numbers each, so if they were followed they would be read as
  // records and the test would see it.
  write_file(dir.file("job/sibling.dat"), "4 5 6\n");
  write_file(dir.file("outside.dat"), "7 8 9\n");
  std::string up;
  // One step up for each "/" in the folder's path, which is enough to reach the root however deep
  // the temporary folder lies.
  for (const char c : dir.file("job/sub")) up += c == '/' ? "../" : "";
  struct Case {
    const char* name;
    std::string include;
    std::string file_root;
  };
  const std::vector<Case> cases = {
      {"a sibling of the data file's folder, the job's folder above it", "../sibling.dat", dir.file("job/base")},
      {"up to the root with the file root at the root", up + "etc/hostname", "/"},
      {"an absolute path", dir.file("outside.dat"), "/"},
      {"the file root's folder", "../../outside.dat", dir.file("base")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("job/sub/main.dat"), "1 2 3\nINCLUDE " + c.include + "\n");
    const auto j = read_text(dir.file("job/sub/main.dat"), "", {.file_root = c.file_root});
    EXPECT_TRUE(j->errh.terminate);
    // The message has to repeat the path as it was written in the data file, and give the folder
    // of that file and not the file root, which differs from case to case.
    EXPECT_TRUE(j->said("!INCLUDE file " + c.include + " is outside the folder of the file that names it (" +
                        dir.file("job/sub") + "): an included file must lie in that folder or below it"))
        << all_messages(*j);
    EXPECT_TRUE(j->said("at line 2 of file " + dir.file("job/sub/main.dat"))) << all_messages(*j);
    EXPECT_LE(j->core.fit_job.records_stored, 1);
  }
}

// A file without line ends (a device) is refused at the line limit with the
// file and line named; it never passes as an empty data file.
TEST(ReadTextDataFile, ALineWithoutEndIsRefusedAtTheLineLimit) {
  // The device delivers zero bytes without end and without a line feed, so the limit on the line
  // length is what stops the read. The test needs a system that has this device.
  const auto j = read_text("/dev/zero");
  EXPECT_TRUE(j->errh.terminate);
  EXPECT_TRUE(j->said("line 1 of file /dev/zero is longer than " + std::to_string(fu_max_line_length) +
                      " characters: a text file holds one record per line; check that the file is a text file"))
      << all_messages(*j);
  EXPECT_EQ(j->core.fit_job.records_stored, 0);
}

// A !FOR loop over a huge range stops at the cap with a message that names
// the cap and the option that lifts it, instead of filling the memory.
TEST(ReadTextDataFile, RecordsGeneratedByLoopsAreCapped) {
  Folder dir("read_loop_cap");
  // The upper end of the range does not fit a signed 32-bit integer, and the loop would run far
  // past the cap if it were carried out in full.
  write_file(dir.file("loop.dat"), "!FOR 1:3000000000 !DO $S 1 2\n");
  const auto j = read_text(dir.file("loop.dat"));
  EXPECT_TRUE(j->errh.terminate);
  EXPECT_TRUE(j->said("the !FOR loop at line 1 of file " + dir.file("loop.dat") + " generates more than " +
                      std::to_string(data_loop_record_cap) + " lines, the most this file's loops may generate"))
      << all_messages(*j);
  EXPECT_TRUE(j->said("the records of a data file's !FOR loops are capped at " + std::to_string(data_loop_record_cap) +
                      "; to generate more, set the data file's \"rrec\" option to the number of records"));
  // The count of records read is bounded too, so lines past the cap must not have reached the
  // reader before the message came.
  EXPECT_LE(j->core.fit_job.records_read, data_loop_record_cap);
}

// Text that is read differently from how it was written is said, with the
// file, line or record and field: a decimal comma, fields beyond the record,
// and lines left unread after !STOP, !END or a !PART selection.
TEST(ReadTextDataFile, TextReadDifferentlyIsReported) {
  Folder dir("read_differently");
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::string keys;
    std::vector<std::vector<double>> rows;
    std::vector<std::string> said;  // "@" stands for the data file's path
  };
  const std::vector<Case> cases = {
      {"decimal comma in a blank-separated line", "comma.dat", "1 2 3\n3 3,5 7.6\n", "",
       {{1, 2, 3}, {3, 3, 5}},
       {"line 2 of data file @, field 2: the comma in \"3,5\" separates two fields; a decimal comma is not read as "
        "a decimal point (write decimals with \".\")",
        "record 2 (line 2 of data file @) has more fields than 3: the text after field 3 [7.6] is not read",
        "1 of 2 records had more fields than the variables declared; the extra fields were not read"}},
      {"a long CSV line", "long.csv", "a,b,c\n1,2,3\n3,3,99,7.56\n", R"(,"skip":1)",
       {{1, 2, 3}, {3, 3, 99}},
       {"record 2 (line 3 of data file @) has more fields than 3: the text after field 3 [7.56] is not read",
        "1 of 2 records had more fields than the variables declared; the extra fields were not read"}},
      {"!STOP", "stop.dat", "1 2 3\n4 5 6\n!STOP\n7 8 9\n\n10 11 12\n", "", {{1, 2, 3}, {4, 5, 6}},
       {"reading of data file @ ended at the !STOP (or !END) line 3 of file @: 2 non-blank lines after it were not "
        "read"}},
      {"!END", "end.dat", "1 2 3\n4 5 6\n!END\n7 8 9\n", "", {{1, 2, 3}, {4, 5, 6}},
       {"reading of data file @ ended at the !STOP (or !END) line 3 of file @: 1 non-blank lines after it were not "
        "read"}},
      {"!PART 2", "part.dat", "1 2 3\n4 5 6\n!PART 2\n7 8 9\n10 11 12\n", "", {{1, 2, 3}, {4, 5, 6}},
       {"2 lines of data file @ were not read: a !PART line selected another part of the file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.file);
    write_file(path, c.text);
    const auto j = read_text(path, c.keys);
    // These are reports and not errors: the job goes on with the rows it has read.
    ASSERT_FALSE(j->errh.terminate) << all_messages(*j);
    EXPECT_EQ(store_rows(*j), c.rows);
    for (std::string m : c.said) {
      // Each round replaces one "@" and searches again from the start, so the path put in must not
      // hold an "@" itself, or the loop would not end.
      for (std::size_t at = m.find('@'); at != std::string::npos; at = m.find('@')) m.replace(at, 1, path);
      EXPECT_TRUE(j->said(m)) << m << "\n" << all_messages(*j);
    }
  }
}

// A field that cannot be read is named for what it is, at its physical line
// in the file it is in (header lines counted, an included file named).
TEST(ReadTextDataFile, UnreadableFieldsAreNamedForTheirFault) {
  Folder dir("read_fault_named");
  write_file(dir.file("inc.dat"), "4 5 6\n7 x 9\n");
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::string keys;
    std::vector<std::string> said;  // "@" the data file, "%" the included file
  };
  const std::string not_number = " is not a number: a variate's value is a finite decimal number (digits, a decimal "
                                 "point, an exponent) or a missing value";
  // Two texts are expected for a bad field: the error line shows the rest of the line from the
  // field on, [1e400 6], while the explanation shows the field alone, [1e400]. That value is
  // beyond the largest double, about 1.8e308. In the semicolon case the first line has commas, so
  // "3;3;7.56" counts as a single field.
  const std::vector<Case> cases = {
      {"a value out of range", "big.dat", "1 2 3\n4 1e400 6\n", "",
       {"error at field 2 [1e400 6] of record 2 [line 2 of file @]", "the text [1e400] of field 2 (b)" + not_number,
        "in data file @, line 2, field 2"}},
      {"NaN as the last field", "nan.dat", "1 2 3\n4 5 NaN\n", "",
       {"error at field 3 [NaN] of record 2 [line 2 of file @]", "the text [NaN] of field 3 (c)" + not_number}},
      {"a hexadecimal number", "hex.dat", "1 2 3\n4 0x10 6\n", "",
       {"the text [0x10] of field 2 (b)" + not_number}},
      {"a short last record", "short.dat", "1 2 3\n4 5\n", "",
       {"error at field 3 [] of record 2 [line 2 of file @]",
        "the record ends before field 3: its data ran out after 2 fields, fewer than the variables declared"}},
      {"semicolons in a CSV line", "semi.csv", "1,2,3\n3;3;7.56\n", "",
       {"the text [3;3;7.56] of field 1 (a)" + not_number,
        "the fields of a CSV file are separated by commas; this field holds \";\""}},
      {"after a header", "header.csv", "a,b,c\n1,2,3\n4,5,6\n7,8,x9\n", R"(,"skip":1)",
       {"error at field 3 [x9] of record 3 [line 4 of file @]", "in data file @, line 4, field 3"}},
      {"in an included file", "main.dat", "1 2 3\n!INCLUDE inc.dat\n10 11 12\n", "",
       {"error at field 2 [x 9] of record 3 [line 2 of file %]", "in data file %, line 2, field 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.file);
    write_file(path, c.text);
    const auto j = read_text(path, c.keys);
    EXPECT_TRUE(j->errh.terminate);
    for (std::string m : c.said) {
      for (std::size_t at = m.find('@'); at != std::string::npos; at = m.find('@')) m.replace(at, 1, path);
      // Done after the "@" places, so neither path may hold a "%" or this loop would not end.
      for (std::size_t at = m.find('%'); at != std::string::npos; at = m.find('%')) m.replace(at, 1, dir.file("inc.dat"));
      EXPECT_TRUE(j->said(m)) << m << "\n" << all_messages(*j);
    }
    // Field b is a plain number and no factor, so advice on the number of levels, or on the record
    // length, would send the user the wrong way.
    EXPECT_FALSE(j->said("increase the number of levels declared for factor " + std::string("b") +
                         " and any other large factors"));
    for (std::int64_t i = 1; i <= j->errh.count; ++i)
      EXPECT_EQ(j->errh.message(i).message.find("maximum record length"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvex
