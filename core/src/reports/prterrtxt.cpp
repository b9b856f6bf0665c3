// prterrtxt: the fault report (see prterrtxt.hpp). Every section is built
// as lines first and then written on standard output and on the listing,
// in that order, as the report is read on the screen before the file.
#include "reports/prterrtxt.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "error_handler_output.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Eight values follow the label, and further lines are indented by its eight columns so that the
// numbers stay aligned.
constexpr std::string_view table_format = "(a8, 8i9, 10(/,8x,8i9,/,8x,8i9,/,8x,8i9,/,8x,8i9,/,8x,8i9))";
constexpr i64 structure_rows_shown = 7;

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(s)); }

// A label in a text field of `width` characters: left-adjusted, as a stored
// fixed-length label prints.
std::string field(std::string_view label, std::size_t width) {
  std::string s(label.substr(0, std::min(label.size(), width)));
  s.resize(width, ' ');
  return s;
}

// A format with a slash yields several records in one string; each becomes a line of its own for
// the caller to write. Empty text still adds one empty line.
void add_records(std::vector<std::string>& lines, const std::string& text) {
  std::size_t from = 0;
  while (true) {
    const auto nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
}

// A null pointer counts as unallocated, so callers of this test need no separate null check.
bool allocated(const Array1<double>* g) { return g != nullptr && g->allocated(); }

// Builds the sections from top to bottom, each optional one guarded by its own counts, pointers
// and bounds, so a report made with arrays absent or short still gets its remaining sections. The
// heading and the line of counts are unconditional.
std::vector<std::string> report_lines(const Prterrtxt_args& a) {
  std::vector<std::string> lines;
  if (a.factor_listing == -1) {
    lines.push_back(" Currently defined structures, COLS and LEVELS");
    for (i64 i = 1; i <= a.nfactors; ++i) {
      std::string line = fformat("(i4)", {i});
      // Each missing column is replaced by blanks of its own width (1 + 31 here, then 5, 6 and 4 x
      // 6 = 24), so later columns do not shift.
      line += a.labels && a.labels->allocated() && i <= a.labels->ubound()
                  ? fformat("(1x, a31)", {field((*a.labels)(i), 31)})
                  : std::string(32, ' ');
      line += a.cols && i <= a.cols->ubound() ? fformat("(i5)", {(*a.cols)(i)}) : std::string(5, ' ');
      line += a.factor_levels && i <= a.factor_levels->ubound() ? fformat("(i6)", {(*a.factor_levels)(i)})
                                                                  : std::string(6, ' ');
      if (a.codes && a.codes->rows() >= 4 && i <= a.codes->ubound2()) {
        line += fformat("(4i6)", {(*a.codes)(1, i), (*a.codes)(2, i), (*a.codes)(3, i), (*a.codes)(4, i)});
      } else {
        line += std::string(24, ' ');
      }
      lines.push_back(line);
    }
  }
  add_records(lines, fformat("(1x, a, 1x, a, 1x, a)", {std::string(a.heading), std::string(a.heading2)}));
  if (!allocated(a.gammas)) {
    lines.push_back("Model terms: GAMMAS is not allocated");
  } else if (a.nterms > 0 && a.term_levels && a.term_factor) {
    lines.push_back(" Model terms:  TERM LEVELS GAMMAS");
    for (i64 t = 1; t <= a.nterms && t <= a.term_factor->ubound(); ++t) {
      const i64 k = (*a.term_factor)(t);
      // A factor number that is not positive cannot index the labels, so the term is left out.
      if (k <= 0) continue;
      const std::string label =
          field(a.labels && a.labels->allocated() && k <= a.labels->ubound() ? (*a.labels)(k) : "", 32);
      const i64 levels = t <= a.term_levels->ubound() ? (*a.term_levels)(t) : 0;
      const double gamma = t <= a.gammas->ubound() ? (*a.gammas)(t) : 0.0;
      // A zero gamma, which is also what a term beyond the end of the gammas gets, passes only two
      // items: the format stops at f10.3 for lack of data, so neither the value nor the bracketed
      // index is printed.
      if (gamma == 0.0) {
        add_records(lines, fformat("(1x, a32, i9, f10.3, ' [', i3, ']')", {label, levels}));
      } else {
        add_records(lines, fformat("(1x, a32, i9, f10.3, ' [', i3, ']')", {label, levels, gamma, t}));
      }
    }
  }
  if (a.nsect > 0 && a.sections && a.sections->rows() >= 3 && a.sections->ubound2() >= a.nsect) {
    std::vector<Fortran_value> items{std::string("SECTIONS")};
    // Three numbers per section run on at eight to a line, so the third section has its first two
    // on the label's line and its last on the next.
    for (i64 k = 1; k <= a.nsect; ++k)
      for (i64 r = 1; r <= 3; ++r) items.emplace_back((*a.sections)(r, k));
    add_records(lines, fformat(table_format, items));
  }
  if (a.type_line_count > 0 && a.term_types && a.term_types->allocated()) {
    std::vector<Fortran_value> items{std::string("TYPE")};
    for (i64 t = 1; t <= std::min(a.nterms, a.term_types->ubound()); ++t) items.emplace_back((*a.term_types)(t));
    add_records(lines, fformat(table_format, items));
  }
  if (a.nstruc > 0 && a.structures && a.structures->rows() >= structure_rows_shown &&
      a.structures->ubound2() >= a.nstruc) {
    std::vector<Fortran_value> items{std::string("STRUCT")};
    for (i64 r = 1; r <= structure_rows_shown; ++r) items.emplace_back((*a.structures)(r, 1));
    add_records(lines, fformat(table_format, items));
    for (i64 j = 2; j <= a.nstruc; ++j) {
      // The first structure shares the label's line and is printed whatever its leading code;
      // later ones need a positive one.
      if ((*a.structures)(1, j) <= 0) continue;
      std::vector<Fortran_value> row;
      for (i64 r = 1; r <= structure_rows_shown; ++r) row.emplace_back((*a.structures)(r, j));
      add_records(lines, fformat("(8x, 8i9)", row));
    }
  }
  add_records(lines, fformat("(i5, ' factors defined [max', i4, '].', /, i5,            ' variance parameters.', i4, "
                             "' special structures')",
                             {a.nfactors, prterrtxt_factor_limit, a.n_parameters, a.n_special}));
  if (a.position_code > 0) {
    if (!allocated(a.gammas)) {
      lines.push_back("Final parameter values: GAMMAS is not allocated");
    } else {
      // A code that is a multiple of 1000 starts at the first parameter.
      const i64 m = std::max<i64>(a.position_code % 1000, 1);
      // Only the last three digits of the code count: 2005 starts at parameter 5. The end is
      // capped by the gammas stored, and a start past it prints no values.
      const i64 n = std::min(a.n_parameters, a.gammas->ubound());
      std::vector<Fortran_value> items{m, a.n_parameters};
      for (i64 i = m; i <= n; ++i) items.emplace_back((*a.gammas)(i));
      // Three values fit on the heading's line and seven on each later one, so parameters 1 to 10
      // take two lines.
      add_records(lines, fformat("(' Final parameter values [', i3, ':', i4, ']', 12x,                 3g12.5, /, "
                                 "(2x,7g12.5))",
                                 items));
    }
  }
  return lines;
}

}  // namespace

void prterrtxt(Error_handler& errh, const Communication& comm, const Text_output& out, const Prterrtxt_args& a) {
  Frame frame(errh, "PRTERRTXT");
  // Nothing is written, not even to standard output, unless the job sends its output to file.
  if (!comm.output_to_file) return;
  const std::string text = trimmed(a.fault_text);
  const std::string fault_line = " Fault: [" + to_string_integer_i8b(a.fault_code) + "] " + text;
  write_line(out, unit_stdout, " " + text);
  // On the listing the handler's messages come before the fault line. Standard output has had the
  // bare text already and gets the fault line last, after the sections, and only for a positive
  // code.
  eht_dump(errh, out, {.unit = unit_listing});
  eht_dump(errh, out, {.unit = unit_stdout});
  write_line(out, unit_listing, fault_line);
  const std::vector<std::string> lines = report_lines(a);
  for (const std::int32_t unit : {unit_stdout, unit_listing})
    for (const std::string& line : lines) write_line(out, unit, line);
  if (a.fault_code > 0) write_line(out, unit_stdout, fault_line);
}

}  // namespace tarvex
