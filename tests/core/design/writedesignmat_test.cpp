// The design-matrix file: one line per design row with columns 2 .. c in
// 16-character fields, the values' texts written out by hand here, and the
// growth of its line buffer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../shared_utilities/file_test_support.hpp"
#include "design/design.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Design rows from (column, value) lists, the response first in each row.
Design_rows rows_of(i64 columns, const std::vector<std::vector<std::pair<i64, double>>>& rows) {
  // Builds compressed rows with 1-based entries. The first loop counts the entries so the arrays
  // can be sized before the second fills them. Entries keep their given order and repeated columns
  // are not merged, which the case on summing relies on.
  Design_rows d;
  d.n_rows = static_cast<i64>(rows.size());
  d.n_columns = columns;
  i64 n = 0;
  for (const auto& r : rows) n += static_cast<i64>(r.size());
  d.rows.is_setup = true;
  d.rows.nentries = n;
  // At least one element is allocated even when no row has entries, while nentries keeps the true
  // count of 0.
  d.rows.values = Array1<double>::sized(std::max<i64>(n, 1), 0.0);
  d.rows.columns = Array1<i64>::sized(std::max<i64>(n, 1), 0);
  d.rows.row_start = Array1<i64>::sized(d.n_rows, 0);
  i64 e = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // row_start holds the number of entries before the row, so rows of 3 and 2 entries give 0 and
    // 3, and the second row begins at entry 4. There is no closing element; the last row ends at
    // nentries.
    d.rows.row_start(static_cast<i64>(i) + 1) = e;
    for (const auto& [c, v] : rows[i]) {
      ++e;
      d.rows.columns(e) = c;
      d.rows.values(e) = v;
    }
  }
  return d;
}

// The text must not exceed 16 characters: the subtraction is unsigned and would wrap to a huge
// count, making the string constructor throw.
std::string field(const std::string& text) { return text + std::string(16 - text.size(), ' '); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Writedesignmat, FieldsOfTheDesignFile) {
  test::Temp_dir dir;
  struct Case {
    const char* name;
    i64 columns;
    std::vector<std::vector<std::pair<i64, double>>> rows;
    std::vector<std::string> lines;
  };
  // The last field of a line is written without field() because its trailing blanks are not in the
  // file. Columns with no entry appear as zero. The value 0.001 takes the exponent form while
  // 0.0011 stays fixed. Blanking trailing zeros must spare exponents, or 0.10000E+10 would turn
  // into E+1. In the last case column 3 gives 0.5 + 0.25 = 0.75 although column 2 lies between its
  // entries.
  const std::vector<Case> cases = {
      {"trailing zeros blanked, zero as 0.",
       4,
       {{{1, 7.0}, {2, 1.0}, {4, 2.5}}, {{1, 3.0}, {3, 12.5}}},
       {" " + field("    1.") + field("    0.") + "    2.5",
        " " + field("    0.") + field("    12.5") + "    0."}},
      {"the bounds of the fixed form",
       5,
       {{{1, 0.0}, {2, 0.001}, {3, 10.0}, {4, 0.0011}, {5, 9.99}}},
       {" " + field("   0.10000E-02") + field("    10.") + field("    0.0011") + "    9.99"}},
      {"an exponent is kept whole", 3, {{{1, 1.0}, {2, 1.0e9}, {3, -2.5}}},
       {" " + field("   0.10000E+10") + "   -2.5"}},
      {"a row with the response only", 3, {{{1, 4.0}}}, {" " + field("    0.") + "    0."}},
      {"one column: a blank a row", 1, {{{1, 4.0}}, {{1, 5.0}}}, {" ", " "}},
      {"entries of one column stored apart are summed", 3, {{{1, 1.0}, {3, 0.5}, {2, 1.0}, {3, 0.25}}},
       {" " + field("    1.") + "    0.75"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Error_handler errh;
    const std::string root = dir.file("job" + std::to_string(i));
    writedesignmat(errh, rows_of(c.columns, c.rows), root);
    ASSERT_FALSE(errh.terminate);
    EXPECT_EQ(lines_of(test::read_file(root + ".des")), c.lines);
    // Success also leaves one message, a notice that does not set terminate. The count is asserted
    // first so that message(1) exists when it is read.
    ASSERT_EQ(errh.count, 1);
    EXPECT_EQ(errh.message(1).message, "design matrix written to " + root + ".des");
    EXPECT_EQ(errh.message(1).etype, etype_notice);
  }
}

TEST(Writedesignmat, AFileThatCannotBeOpenedIsAnError) {
  test::Temp_dir dir;
  Error_handler errh;
  // Opening a file for writing does not create its folder, so the missing folder makes the open
  // fail.
  const std::string root = dir.file("no_such_folder/job");
  writedesignmat(errh, rows_of(2, {{{1, 1.0}, {2, 1.0}}}), root);
  EXPECT_TRUE(errh.terminate);
  ASSERT_EQ(errh.count, 1);
  EXPECT_EQ(errh.message(1).message, "unable to open file " + root + ".des");
  EXPECT_EQ(errh.message(1).etype, etype_error);
}

TEST(ReserveSpace, GrowsToTheNeedOrTwiceTheCapacity) {
  struct Case {
    const char* name;
    i64 capacity, used, needed, grown;
  };
  // A buffer is kept when used + needed fits exactly, as 40 + 30 = 70 does. Otherwise it grows to
  // the larger of that sum and twice the capacity: 60 + 15 = 75 gives 140, but 5 + 40 = 45 exceeds
  // 20 and gives 45.
  for (const Case& c : {Case{"room enough", 70, 40, 30, 70}, Case{"doubled", 70, 60, 15, 140},
                        Case{"the need beyond twice", 10, 5, 40, 45}, Case{"a first buffer", 0, 0, 70, 70}}) {
    SCOPED_TRACE(c.name);
    Error_handler errh;
    Array1<char> line;
    if (c.capacity > 0) {
      line = Array1<char>::sized(c.capacity, ' ');
      // The letters vary with the position, so shifted or lost contents show up. The final loop
      // expects the whole old capacity to be preserved, not just the used part, and blanks after
      // it.
      for (i64 k = 1; k <= c.capacity; ++k) line(k) = static_cast<char>('a' + k % 26);
    }
    reserve_space(errh, c.used, c.needed, line);
    ASSERT_FALSE(errh.terminate);
    ASSERT_EQ(line.size(), c.grown);
    for (i64 k = 1; k <= c.grown; ++k)
      EXPECT_EQ(line(k), k <= c.capacity ? static_cast<char>('a' + k % 26) : ' ') << k;
  }
}

}  // namespace
}  // namespace tarvex
