// The numerator-DF section of the analysis-of-variance file.
#include "reports/aov_file.hpp"

#include <algorithm>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "reports/g5vfcon.hpp"

namespace tarvex {

namespace {
using i64 = std::int64_t;
// The edit descriptors in write_aov_numdf_section repeat this 25 as a literal, so the two must
// change together.
constexpr i64 per_line = 25;

// The text goes in as data under a plain (a) format, so quotes or brackets in a term name are not
// read as edit descriptors.
void line(std::int32_t unit, const std::string& text) { fu_write_formatted(unit, "(a)", {Fortran_value(text)}); }

// Behaves like a Fortran integer field: 7 in width 3 gives two blanks and 7, while 1000 gives
// three asterisks, so columns never shift.
std::string right(i64 v, std::size_t w) {
  std::string t = std::to_string(v);
  if (t.size() > w) return std::string(w, '*');
  return std::string(w - t.size(), ' ') + t;
}

// Letters as groups of five, each group preceded by one blank.
std::string groups_of_five(const std::string& letters) {
  // ABCDEFG becomes " ABCDE FG": the last group may be short, and an empty text stays empty.
  std::string out;
  for (std::size_t k = 0; k < letters.size(); k += 5) {
    out += ' ';
    out.append(letters, k, 5);
  }
  return out;
}
}  // namespace

// The table is a triangle: the row for x holds T(1, x) to T(x, x), and rows run from x = m down,
// numbered from 1. With m = 3, the row for x = 2 is numbered 2 and shows its two values under the
// labels 3 and 2.
void write_aov_numdf_section(std::int32_t unit, i64 m, const Array1<std::string>& names, const Array2<i64>& T) {
  fu_write_formatted(unit, "(' This file reports details concerning the calculation and testing of the')", {});
  fu_write_formatted(unit, "(10x, ' Wald F-statistics reported in the .tvq file.'                )", {});
  fu_write_list(unit, {});
  fu_write_formatted(unit, "(' Table showing the reduction in the numerator degrees of freedom')", {});
  fu_write_formatted(unit, "(20x, 'for each term as higher terms are absorbed.')", {});
  // Column labels m, m-1, ..., 1, 25 to a line.
  std::vector<Fortran_value> labels;
  bool first_line = true;
  for (i64 label = m; label >= 1; --label) {
    labels.emplace_back(label);
    // The test for label 1 writes out the last, partly filled line: 30 terms give one line of 25
    // labels and one of 5.
    if (static_cast<i64>(labels.size()) == per_line || label == 1) {
      fu_write_formatted(unit, first_line ? "('  Source', 17x, 25i3)" : "(28x, 25i3)", labels);
      labels.clear();
      first_line = false;
    }
  }
  for (i64 x = m; x >= 1; --x) {
    // The name is the first 20 characters, blank-padded on the right (a
    // shorter text would be right-justified by the edit descriptor).
    std::string name = names(x);
    name.resize(std::max<std::size_t>(name.size(), 20), ' ');
    std::vector<Fortran_value> row{Fortran_value(m + 1 - x), Fortran_value(name)};
    for (i64 i = 1; i <= std::min(x, per_line); ++i) row.emplace_back(T(i, x));
    fu_write_formatted(unit, "(i3, 1x, a20, 1x, 25i3)", row);
    for (i64 start = per_line + 1; start <= x; start += per_line) {
      std::vector<Fortran_value> more;
      for (i64 i = start; i <= std::min(x, start + per_line - 1); ++i) more.emplace_back(T(i, x));
      // The 25 blanks equal the number, name and gaps of the row's first line (3 + 1 + 20 + 1), so
      // continued values stand under the first ones.
      fu_write_formatted(unit, "(25x, 25i3)", more);
    }
  }
}

// The pattern, names, numdf and model_codes pointers are followed without a test, so the caller
// must set them; an unallocated or empty pattern writes nothing. Position p is shown as number n -
// p + 1 throughout.
void write_aov_pattern_section(std::int32_t unit, const Aov_pattern_args& a) {
  const Array2<i64>& P = *a.pattern;
  const i64 n = P.allocated() ? P.rows() : 0;
  if (n < 1) return;
  fu_write_list(unit, {});
  line(unit, std::string(18, ' ') + "Marginality pattern for F-con calculation ");
  line(unit, std::string(27, ' ') + "-- Sources --");
  std::string head = " Source" + std::string(15, ' ') + "DF ";
  for (i64 c = 1; c <= n; ++c) {
    head += right(c, 3);
    if (c % per_line == 0 || c == n) {
      line(unit, head);
      head = std::string(25, ' ');
    }
  }
  // Rows and columns in fitting order: position n (the first fitted) first.
  for (i64 p = n; p >= 1; --p) {
    const i64 row = n - p + 1;
    // Sets the rows off in blocks of five, before rows 1, 6, 11 and so on.
    if ((row - 1) % 5 == 0) fu_write_list(unit, {});
    std::string name = (*a.names)(p);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // Pads or cuts to 17 characters, so the degrees of freedom stay in one column whatever the
    // name's length.
    name.resize(17, ' ');
    std::string text = right(row, 3) + " " + name + right((*a.numdf)(p), 3);
    std::string letters;
    // A term with no numerator degrees of freedom gets its number and name but no letters.
    if ((*a.numdf)(p) != 0)
      for (i64 i = n; i >= 1; --i) {
        const i64 code = P(p, i);
        // The range test guards the index into marginality_letters; a code outside the table shows
        // as a question mark.
        letters += code >= 0 && code <= pattern_after_numerical ? marginality_letters[code] : '?';
      }
    if (n <= per_line) {
      // Each letter takes three characters, the same step as the column numbers in the heading.
      for (char c : letters) text += std::string("  ") + c;
      line(unit, text);
      continue;
    }
    // Long rows: 250 letters on the row's line, then writes of 250 letters
    // each, 20 groups to a line, the first line of a write indented.
    constexpr std::size_t chunk = 250, per_row_line = 100;
    line(unit, text + groups_of_five(letters.substr(0, std::min(chunk, letters.size()))));
    // Runs only for more than 250 letters: 400 letters give 250 on the row's line, then 100 and 50
    // on two more, of which only the first is indented. Both lengths are multiples of 5, so no
    // group is split between lines.
    for (std::size_t start = chunk; start < letters.size(); start += chunk) {
      const std::string part = letters.substr(start, chunk);
      for (std::size_t k = 0; k < part.size(); k += per_row_line)
        line(unit, (k == 0 ? std::string(25, ' ') : std::string()) + groups_of_five(part.substr(k, per_row_line)));
    }
  }
  std::string codes = std::string(10, ' ') + " Model codes:  ";
  // Codes are spaced like the letters above them: three characters each in the narrow layout, two
  // in the wide one.
  const std::size_t width = n <= per_line ? 3 : 2;
  for (i64 p = n, k = 0; p >= 1; --p, ++k) {
    // The full line is written before the next code is added, so the line written after the loop
    // holds at least one code: 61 terms give lines of 60 and 1.
    if (n > per_line && k > 0 && k % 60 == 0) {
      line(unit, codes);
      codes = std::string(25, ' ');
    }
    const i64 code = (*a.model_codes)(p);
    // Code 1 shows as A, 26 as Z and 58 as z; 0 gives the at sign, and anything outside 0 to 58 a
    // question mark.
    codes += std::string(width - 1, ' ') + (code >= 0 && code <= 'z' - '@' ? static_cast<char>('@' + code) : '?');
  }
  line(unit, codes);
  if (a.own_tests) {
    line(unit, " High Model codes (OP...) indicate F-con tests that were explicitly");
    line(unit, std::string(7, ' ') + "defined with !FOWN statements.");
  }
  line(unit, " F-inc tests the additional variation explained when the term (*)");
  line(unit, std::string(7, ' ') + "is added to a model consisting of the I terms.");
  line(unit, " F-con tests the additional variation explained when the term (*)");
  line(unit, std::string(7, ' ') + "is added to a model consisting of the I and C/c terms.");
  line(unit, std::string(7, ' ') + "The . terms are ignored for both F-inc and F-con tests.");
  if (a.numerical) {
    line(unit, std::string(7, ' ') + "Any c terms are ignored in calculating DenDF for F-con using");
    line(unit, std::string(13, ' ') + "numerical derivatives for computational reasons.");
  }
}

}  // namespace tarvex
