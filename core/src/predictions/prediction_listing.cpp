// The ".pvs" prediction listing (see the header).
#include "predictions/prediction_listing.hpp"

#include <algorithm>

#include "file_io_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"
#include "output_tables/output_table_type.hpp"
#include "output_tables/tarvex_output_table_names.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string trimmed(std::string_view s) { return std::string(without_trailing_blanks(without_surrounding_blanks(s))); }

// The pointer is borrowed from the store. A table that was not formed gives nullptr, which the
// block writer takes as "print nothing".
const Output_table* find(const Output_table_store& store, const std::string& name) {
  const i64 id = otst_find_table(store, name);
  return id == 0 ? nullptr : &store.table(id);
}

}  // namespace

std::int32_t open_pvslu(Error_handler& errh, std::string_view folder, std::string_view base, std::string_view heading) {
  // Preset so that an open that fails without assigning a unit is still recognised below. With
  // .terminate false the failure is left for the caller to see from the returned value.
  std::int32_t unit = pvs_no_unit;
  open_and_check_file(errh, {.new_unit = &unit,
                             .folder = folder,
                             .name = base,
                             .extension = ".pvs",
                             .status = "replace",
                             .terminate = false});
  if (unit == pvs_no_unit || !fu_is_open(unit)) return pvs_no_unit;
  // The end of the file root: at most its last 20 characters.
  const std::string root = trimmed(base);
  // Taking the smaller length keeps the start position from going below zero for short roots: a
  // root of 26 characters loses its first 6, one of 8 is written whole.
  const std::size_t keep = std::min<std::size_t>(root.size(), 20);
  std::string first = " ";
  first += heading;
  fu_write_text(unit, first);
  fu_write_text(unit, std::string(60, ' ') + root.substr(root.size() - keep));
  fu_write_text(unit, "");
  fu_write_text(unit, " Ecode is E for Estimable, * for Not Estimable");
  fu_write_text(unit, "");
  return unit;
}

// The unit is written to without a test here, so the caller has to rule out pvs_no_unit first.
void write_pvs_preamble(std::int32_t unit, bool association) {
  fu_write_text(unit, " The predictions are obtained by averaging across the hypertable");
  fu_write_text(unit, "        calculated from model terms constructed solely from factors");
  fu_write_text(unit, "        in the averaging and classify sets.");
  fu_write_text(unit, " Use !AVERAGE to move ignored factors into the averaging set.");
  if (association) {
    fu_write_text(unit, " Associated factors are all included unless model terms");
    fu_write_text(unit, "        involving them are explicitly IGNOREd.");
  }
}

std::vector<std::string> l_dump_factors(std::string_view heading, const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  if (names.empty()) return lines;
  std::string line = std::string(heading) + ":";
  std::size_t sum = 0;
  for (const std::string& n : names) {
    const std::string name = trimmed(n);
    sum += name.size();
    // The sum counts the characters of the names alone, not the heading or the blanks between
    // names. Three names of 15 characters reach 45 at the third, so the line with the first two is
    // closed and the sum restarts at 15. A first name longer than 40 leaves the heading on a line
    // by itself.
    if (sum > 40) {
      lines.push_back(line);
      line.clear();
      sum = name.size();
    }
    line += ' ';
    line += name;
  }
  lines.push_back(line);
  return lines;
}

void l_set_notes_to_vector(std::vector<std::string>& notes, const std::vector<double>& values, i64 per_line,
                           std::string_view fmt) {
  // A count below one would never match on_line and would put all values on a single line, so it
  // is taken as one value per line.
  const i64 per = std::max<i64>(per_line, 1);
  std::string format = "(";
  format += fmt;
  format += ')';
  std::string line;
  i64 on_line = 0;
  for (const double v : values) {
    line += ' ';
    line += fformat(format, {v});
    if (++on_line == per) {
      notes.push_back(line);
      line.clear();
      on_line = 0;
    }
  }
  // Writes the incomplete last line: 7 values at 3 per line give lines of 3, 3 and 1. When the
  // last line was full, nothing is left and no blank note is added.
  if (on_line > 0) notes.push_back(line);
}

void l_dump_predict_tables(Error_handler& errh, std::int32_t unit, const Pvs_statement& s,
                           const Output_table_store& store) {
  Frame frame(errh, "L_DUMP_PREDICT_TABLES");
  // Lets the caller pass on the result of open_pvslu even when the listing could not be opened;
  // the block is then skipped.
  if (unit == pvs_no_unit || !fu_is_open(unit)) return;
  const std::string heading = trimmed(s.heading);
  if (heading.empty()) {
    fu_write_text(unit, fformat("(/, 3(' ---- ----'), a1, i4, a1, 3(' ---- ----'))", {" ", s.ip, " "}));
  } else {
    fu_write_text(unit, fformat("(/, 2(' ---- ----'), a1, i4, a1, a, a1, 2(' ---- ----'))",
                                {" ", s.ip, " ", heading, " "}));
  }
  if (!trimmed(s.title).empty()) fu_write_text(unit, s.title);
  for (const std::string& n : s.notes)
    if (!trimmed(n).empty()) fu_write_text(unit, n);
  // Holds pointers to the vectors of s, so the names are not copied. The array order is the order
  // of printing, and an empty set yields no lines.
  const std::pair<const char*, const std::vector<std::string>*> sets[] = {
      {"Associated averaging via", &s.associated},
      {"The SIMPLE averaging set", &s.simple},
      {"The PRESENT averaging set", &s.present},
      {"The ignored set", &s.ignored}};
  for (const auto& [title, names] : sets)
    for (const std::string& line : l_dump_factors(title, *names)) fu_write_text(unit, line);

  const Text_output out = unit_text_output();
  // Tables are found by the statement number in their names, so each must already be in the store
  // under s.ip. One that is absent is passed over together with its blank line.
  for (const std::string& name : {index_ctag("TABLE_PREDICT", s.ip), index_ctag("TABLE_PREDICT_MARGIN", s.ip, 1),
                                  index_ctag("TABLE_PREDICT_MARGIN", s.ip, 2)}) {
    if (const Output_table* t = find(store, name)) {
      fu_write_text(unit, "");
      ott_pretty_print(*t, errh, out, {.unit = unit});
      if (errh.terminate) return;
    }
  }
  for (const char* stem : {"TABLE_PREDICT_VAR", "TABLE_PREDICT_SED", "TABLE_PREDICT_TDIFF"}) {
    if (const Output_table* t = find(store, index_ctag(stem, s.ip))) {
      fu_write_text(unit, "");
      // These tables hold one value for each pair of predictions, so they are printed five to a
      // line.
      ott_pretty_print(*t, errh, out, {.unit = unit, .per_line = 5});
      if (errh.terminate) return;
    }
  }
  // The critical values and contrasts, printed as tables beside them.
  for (const char* stem : {"TABLE_PREDICT_TDIFF_CRITICAL1", "TABLE_PREDICT_CONSTRAST"}) {
    if (const Output_table* t = find(store, index_ctag(stem, s.ip))) {
      fu_write_text(unit, "");
      ott_pretty_print(*t, errh, out, {.unit = unit});
      if (errh.terminate) return;
    }
  }
  // Written by hand instead of through the table printer, so the titles have to be copied out
  // first. Positions 1 and 2 are the predicted value and the weight, in the order in which l_heron
  // adds its columns.
  if (const Output_table* t = find(store, index_ctag("TABLE_PREDICT_HERON", s.ip))) {
    fu_write_text(unit, "");
    for (i64 k = 1; k <= t->ntitles; ++k) fu_write_text(unit, t->titles(k).text);
    // k is the row in the table, which holds estimable predictions only: if predictions 1, 3 and 4
    // are estimable, they are listed as 1, 2 and 3.
    for (i64 k = 1; k <= t->nrows; ++k)
      fu_write_text(unit, fformat("(' Heron:', 1x, i5, 2(1x,g14.6))", {k, ott_real_entry(*t, 1, k), ott_real_entry(*t, 2, k)}));
  }
}

}  // namespace tarvex
