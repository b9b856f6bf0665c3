// The fault report on a small hand-made set-up: its sections in order on
// standard output and on the listing, the fixed fields of the factor and
// term lines, a term without a ratio, absent tables skipped, and nothing at
// all without output to file.
#include "reports/prterrtxt.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fortran_format.hpp"

namespace tarvex {
namespace {

using i64 = std::int64_t;

// Hand-made tables for two factors and two terms are passed to prterrtxt, and the text it writes
// is checked unit by unit. Fault_setup owns the tables, args() points at them, and
// capture_text_output collects the output in a map keyed by unit number. The first test splits
// that text into lines and compares them in order. The second removes tables from the arguments,
// then turns output to file off.
struct Fault_setup {
  Array1<i64> levels = Array1<i64>::from({1, 4});
  // Terms and factors are numbered in opposite orders: term 1 is factor 2 (mu, 1 level) and term 2
  // is factor 1 (variety, 4 levels). The term lines therefore show mu first, while the factor
  // lines show variety first.
  Array1<i64> term_factor = Array1<i64>::from({2, 1});
  Array1<std::string> labels = Array1<std::string>::from({"variety", "mu"});
  Array1<double> gammas = Array1<double>::from({0.0, 0.25, 1.5});
  Array2<i64> sections = Array2<i64>::sized(3, 1);
  // Type 0 goes with the mu line that shows no ratio; type 2 goes with the second gamma, printed
  // as "0.250 [  2]".
  Array1<i64> types = Array1<i64>::from({0, 2});
  Array2<i64> structures = Array2<i64>::sized(16, 2);
  Array1<i64> cols = Array1<i64>::from({1, 0});
  Array2<i64> codes = Array2<i64>::sized(4, 2);
  Array1<i64> flevel = Array1<i64>::from({4, 1});

  Fault_setup() {
    sections(1, 1) = 12;
    sections(2, 1) = 3;
    sections(3, 1) = 1;
    structures(1, 1) = 12;
    structures(3, 1) = 0;
    structures(16, 1) = 1;
    codes(1, 1) = 4;
  }
  // The result points into this object, so the Fault_setup must outlive every use of it.
  Prterrtxt_args args() {
    return {.fault_code = 2000, .fault_text = "Failed absorbing C matrix   ", .nterms = 2, .term_levels = &levels,
            .term_factor = &term_factor, .nsect = 1, .sections = &sections, .term_types = &types,
            .type_line_count = 2, .nstruc = 2, .structures = &structures, .n_special = 2, .n_parameters = 3,
            .position_code = 1, .factor_listing = -1, .nfactors = 2, .cols = &cols, .codes = &codes,
            .factor_levels = &flevel, .gammas = &gammas, .labels = &labels, .heading2 = "", .heading = "HEAD"};
  }
};

// A newline ends a line rather than starting another: "a\n\nb\n" gives "a", "" and "b", so back()
// is the last line printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

TEST(Prterrtxt, SectionsOnBothUnits) {
  Fault_setup s;
  Communication comm;
  ct_reset(comm, true);
  Error_handler errh;
  eht_add(errh, "a warning held by the job", etype_warning);
  std::map<std::int32_t, std::string> units;
  prterrtxt(errh, comm, capture_text_output(units), s.args());
  const std::vector<std::string> body = {
      " Currently defined structures, COLS and LEVELS",
      "   1 variety" + std::string(24, ' ') + "    1     4     4     0     0     0",
      "   2 mu" + std::string(29, ' ') + "    0     1     0     0     0     0",
  };
  const std::vector<std::string> after_heading = {
      " Model terms:  TERM LEVELS GAMMAS",
      " mu" + std::string(30, ' ') + "        1",
      " variety" + std::string(25, ' ') + "        4     0.250 [  2]",
      "SECTIONS       12        3        1",
      "    TYPE        0        2",
      "  STRUCT       12        0        0        0        0        0        0",
      "    2 factors defined [max7500].",
      "    3 variance parameters.   2 special structures",
  };
  const std::string fault = " Fault: [2000] Failed absorbing C matrix";
  for (const std::int32_t unit : {unit_stdout, unit_listing}) {
    SCOPED_TRACE(unit);
    const std::vector<std::string> l = lines_of(units[unit]);
    // The text before the sections differs between the units, so positions are counted from the
    // first section title.
    std::size_t at = 0;
    while (at < l.size() && l[at] != body[0]) ++at;
    // With 3 body lines and 8 after the heading, the values line is at + 12. A missing title
    // leaves at equal to l.size(), which also stops the test here, before any indexing.
    ASSERT_LT(at + body.size() + after_heading.size() + 2, l.size());
    for (std::size_t k = 0; k < body.size(); ++k) EXPECT_EQ(l[at + k], body[k]);
    EXPECT_TRUE(l[at + body.size()].starts_with(" HEAD")) << l[at + body.size()];
    for (std::size_t k = 0; k < after_heading.size(); ++k) EXPECT_EQ(l[at + body.size() + 1 + k], after_heading[k]);
    const std::string& values = l[at + body.size() + 1 + after_heading.size()];
    EXPECT_EQ(values, " Final parameter values [  1:   3]" + std::string(12, ' ') +
                          fformat("(3g12.5)", {0.0, 0.25, 1.5}));
    // Before the sections: the fault text and the held messages.
    const std::string head = units[unit].substr(0, units[unit].find(body[0]));
    EXPECT_NE(head.find("a warning held by the job"), std::string::npos);
    if (unit == unit_stdout) {
      // The trailing blanks of fault_text are gone from the printed line.
      EXPECT_EQ(l.front(), " Failed absorbing C matrix");
      EXPECT_EQ(l.back(), fault);
    } else {
      EXPECT_NE(head.find(fault + "\n"), std::string::npos);
      // Equal first and last positions mean that the listing holds the fault line once.
      EXPECT_EQ(units[unit].find(fault), units[unit].rfind(fault));
    }
  }
}

TEST(Prterrtxt, AbsentTablesAndNoOutputToFile) {
  Fault_setup s;
  Communication comm;
  ct_reset(comm, true);
  Error_handler errh;
  std::map<std::int32_t, std::string> units;
  Prterrtxt_args a = s.args();
  a.gammas = nullptr;
  a.sections = nullptr;
  a.structures = nullptr;
  a.factor_listing = 0;
  a.fault_code = 0;
  prterrtxt(errh, comm, capture_text_output(units), a);
  const std::string& text = units[unit_listing];
  // The leading newline pins the message to the start of a line, without the blank that precedes
  // the normal " Model terms:" title.
  EXPECT_NE(text.find("\nModel terms: GAMMAS is not allocated\n"), std::string::npos);
  EXPECT_NE(text.find("\nFinal parameter values: GAMMAS is not allocated\n"), std::string::npos);
  EXPECT_EQ(text.find("SECTIONS"), std::string::npos);
  EXPECT_EQ(text.find("STRUCT"), std::string::npos);
  EXPECT_EQ(text.find("Currently defined"), std::string::npos);
  EXPECT_NE(text.find("    TYPE        0        2"), std::string::npos);
  // Code 0: the fault line is not repeated at the end of standard output.
  EXPECT_EQ(lines_of(units[unit_stdout]).back(), "Final parameter values: GAMMAS is not allocated");

  comm.output_to_file = false;
  std::map<std::int32_t, std::string> none;
  // Fresh arguments restore the full tables, so only the flag can account for the silence.
  prterrtxt(errh, comm, capture_text_output(none), s.args());
  // The map itself is tested because looking up a unit with [] would insert an entry.
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarvex
