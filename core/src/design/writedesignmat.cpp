// writedesignmat: the design rows written densely to "<root>.des", one line
// per row holding columns 2 .. c (column 1, the response, is left out), one
// 16-character field per column: a value x with 0.001 < |x| < 10 by
// "(F13.7)", any other (zero included) by "(G14.5)", trailing zeros of a
// value without exponent blanked (2.5, 12.5, 0.). Each line is one blank and
// its text without trailing blanks. A row's entries are summed by column,
// so entries of one column stored apart are not lost. The file is the job's
// own result: an earlier one of the same name is replaced. A notice names
// the file.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "design/design.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

constexpr std::int64_t first_line_length = 70;
constexpr std::int64_t field_width = 16;

// The text of one design value: F13.7 inside (0.001, 10), else G14.5;
// without an exponent, the zeros after the point are dropped.
std::string design_value_text(double x) {
  const double lower = static_cast<double>(0.001f);
  const double a = std::abs(x);
  std::string text = a > lower && a < 10.0 ? fformat("(F13.7)", {x}) : fformat("(G14.5)", {x});
  if (text.find_first_of("EeDd") == std::string::npos && text.find('.') != std::string::npos) {
    std::size_t end = text.find_last_not_of(' ');
    while (end != std::string::npos && text[end] == '0') text[end--] = ' ';
  }
  return text;
}

}  // namespace

void reserve_space(Error_handler& errh, std::int64_t used, std::int64_t needed, Array1<char>& line) {
  const std::int64_t capacity = line.allocated() ? line.size() : 0;
  if (capacity >= used + needed) return;
  const std::int64_t grown = std::max(used + needed, 2 * capacity);
  Array1<char> wider;
  if (!wider.try_allocate(1, grown, ' ')) {
    eht_add_alloc_fail(errh, grown);
    return;
  }
  for (std::int64_t i = 1; i <= capacity; ++i) wider(i) = line(i);
  line = std::move(wider);
}

void writedesignmat(Error_handler& errh, const Design_rows& rows, std::string_view file_root) {
  Frame frame(errh, "WRITEDESIGNMAT");
  const Design_mtx& d = rows.rows;
  const std::int64_t c = rows.n_columns;
  if (!d.is_setup || c < 1) return;
  const std::string file = concat({without_trailing_blanks(file_root), ".des"});
  std::int32_t unit = -1;
  if (fu_open_new_unit(unit, {.file = file, .status = "replace", .form = "formatted", .action = "write"}) !=
      fu_ok) {
    eht_add(errh, {.message = "unable to open file " + file, .etype = etype_error, .terminate = true});
    return;
  }
  Array1<char> line;
  reserve_space(errh, 0, first_line_length, line);
  if (errh.terminate) {
    fu_close(unit);
    return;
  }
  std::vector<double> dense(static_cast<std::size_t>(c + 1), 0.0);
  bool failed = false;
  for (std::int64_t r = 1; r <= rows.n_rows && !failed; ++r) {
    std::fill(dense.begin(), dense.end(), 0.0);
    const std::int64_t end = r < rows.n_rows ? d.row_start(r + 1) : d.nentries;
    for (std::int64_t i = d.row_start(r) + 1; i <= end; ++i) {
      const std::int64_t k = d.columns(i);
      if (k >= 2 && k <= c) dense[static_cast<std::size_t>(k)] += d.values(i);
    }
    std::fill(line.data(), line.data() + line.size(), ' ');
    std::int64_t at = 0;  // characters before the field
    for (std::int64_t k = 2; k <= c; ++k) {
      reserve_space(errh, at, field_width, line);
      if (errh.terminate) {
        fu_close(unit);
        return;
      }
      const std::string text = design_value_text(dense[static_cast<std::size_t>(k)]);
      std::copy(text.begin(), text.end(), line.data() + at);
      at += field_width;
    }
    std::string out(" ");
    out.append(without_trailing_blanks(std::string_view(line.data(), static_cast<std::size_t>(std::max<std::int64_t>(at, 0)))));
    failed = fu_write_text(unit, out) != fu_ok;
  }
  fu_close(unit);
  if (failed) {
    eht_add(errh, {.message = "unable to write file " + file, .etype = etype_error, .terminate = true});
    return;
  }
  eht_add(errh, "design matrix written to " + file, etype_notice);
}

}  // namespace tarvex
