// Writing and reading the level-list file through the unit layer with the
// fixed formats of its records.
#include "savevll.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "data/aipstr.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"

namespace tarvex {

namespace {

// Saves the factor level lists of the input fields to a text file or loads them back, with one
// flag choosing the direction. Each field that has a level column gets a header record, its padded
// name and five integers from fllkey, followed by level lines whose layout depends on the kind in
// row 5. Both directions walk the fields in the same order and skip the same ones, so the reader
// relies on the writer's record order and on these field widths.
const std::string header_format = "(a48,2i14,5i10)";

// Integer from a fixed field of a line; nullopt when it does not read.
std::optional<std::int64_t> field_integer(const std::string& line, std::size_t from, std::size_t width) {
  // A line too short to hold the field counts as unreadable, and substr would throw for a start
  // beyond the end.
  if (from >= line.size()) return std::nullopt;
  const std::string_view t = without_surrounding_blanks(std::string_view(line).substr(from, width));
  std::int64_t v = 0;
  bool error = true;
  to_value_integer_i8b(t, v, false, &error);
  if (error) return std::nullopt;
  return v;
}

}  // namespace

std::string vll_file_name(std::string_view job_file_name) {
  std::string_view name = job_file_name;
  // The extension is dropped only when two blanks follow it: "job.tv" padded with blanks gives
  // "job.vll", while unpadded it gives "job.tv.vll".
  std::size_t cut = name.find(".tv  ");
  if (cut == std::string_view::npos) cut = name.find("  ");
  if (cut == std::string_view::npos) cut = without_trailing_blanks(name).size();
  return std::string(name.substr(0, cut)) + ".vll";
}

void savevll(Error_handler& errh, Core_data& core, bool binary_input, const std::string& file) {
  Frame frame(errh, "SAVEVLL");
  const auto& fldfac = core.data_fields.fldfac;
  Level_label_tables& ll = core.level_labels;
  const auto& names = core.factors.facnam.a;
  const std::int64_t nfields = std::min<std::int64_t>(core.fit_job.lbin, fldfac.allocated() ? fldfac.size() : 0);
  // The name of field i: the variable that starts at or before it.
  const auto field_name = [&](std::int64_t i) {
    const auto& first = core.data_fields.first_field;
    std::int64_t v = 1;
    // The last match wins: with first fields 1, 4 and 5, field 3 belongs to variable 1 and field 4
    // to variable 2.
    for (std::int64_t j = first.lbound(); j <= first.ubound(); ++j)
      if (first(j) <= i) v = j;
    std::string n = v <= names.ubound() ? names(v) : std::string();
    // The fixed width lets the reader compare this name directly with the first 48 characters of a
    // header.
    n.resize(48, ' ');
    return n;
  };
  std::int32_t unit = -1;
  if (!binary_input) {
    if (fu_open_new_unit(unit, {.file = file, .status = "replace"}) != fu_ok) {
      eht_add(errh, {.message = "unable to open file " + file, .etype = 4, .terminate = true});
      return;
    }
    Unit_guard guard(unit);
    for (std::int64_t i = 1; i <= nfields; ++i) {
      const std::int64_t c = fldfac(i);
      if (c <= 0 || c > ll.l) continue;
      std::vector<Fortran_value> h = {field_name(i)};
      for (std::int64_t r = 1; r <= 5; ++r) h.emplace_back(ll.fllkey(r, c));
      fu_write_formatted(unit, header_format, h);
      const std::int64_t n = std::max<std::int64_t>(ll.fllkey(2, c), 0);
      const std::int64_t kind = ll.fllkey(5, c);
      if (kind == label_kind_text) {
        // An empty list still takes one blank line, which the reader consumes before the next
        // header.
        if (n == 0) fu_write_text(unit, "");
        for (std::int64_t k = 1; k <= n; ++k) {
          const std::int64_t at = ll.fllkey(1, c) + k;
          // A slot outside the label table is written as blanks, so the number of lines still
          // equals the count in the header.
          fu_write_text(unit, at >= 1 && at <= ll.fctrll.ubound() ? ll.fctrll(at) : std::string(std::size_t(ll.e), ' '));
        }
      } else if (kind == label_kind_integer) {
        const auto& v = ll.level_values(c).values;
        if (n == 0) fu_write_text(unit, "");
        // Eight values go on a line: with n = 10 the first holds values 1 to 8 and the second 9
        // and 10.
        for (std::int64_t k = 1; k <= n; k += 8) {
          std::vector<Fortran_value> items;
          for (std::int64_t j = k; j <= std::min(n, k + 7); ++j)
            items.emplace_back(v.allocated() && j <= v.ubound() ? v(j) : std::int64_t{0});
          fu_write_formatted(unit, "(8i10)", items);
        }
      } else {
        for (std::int64_t k = 1; k <= n; ++k) {
          const Aipstr_result r = aipstr({}, k, 1, 0);
          fu_write_text(unit, r.text.substr(0, std::size_t(r.length)));
        }
      }
    }
    return;
  }
  if (fu_open_new_unit(unit, {.file = file, .status = "old", .action = "read"}) != fu_ok) {
    eht_add(errh, {.message = "unable to open file " + std::string(without_trailing_blanks(file)), .etype = 4,
                   .terminate = true});
    return;
  }
  Unit_guard guard(unit);
  if (!ll.level_values.allocated()) ll.level_values.allocate(1, std::max<std::int64_t>(ll.l, 1));
  for (std::int64_t i = 1; i <= nfields; ++i) {
    const std::int64_t c = fldfac(i);
    if (c <= 0 || c > ll.l) continue;
    std::string line;
    if (fu_read_line(unit, line) != fu_ok) return;
    line.resize(std::max<std::size_t>(line.size(), 48), ' ');
    // A header for another field ends the load without a message; columns already read keep their
    // new lists.
    if (line.substr(0, 48) != field_name(i)) return;
    std::int64_t r[6] = {0, 0, 0, 0, 0, 0};
    // Start columns are running sums of the widths after the 48-character name; index 0 is unused
    // so that k matches the fllkey row.
    const std::size_t at[6] = {0, 48, 62, 76, 86, 96};
    const std::size_t width[6] = {0, 14, 14, 10, 10, 10};
    for (int k = 1; k <= 5; ++k) {
      const auto v = field_integer(line, at[k], width[k]);
      if (!v) return;
      r[k] = *v;
    }
    // Counts and offsets come from a file: each level needs at least one more
    // line, so the bytes left bound them.
    std::int64_t left = 0;
    fu_remaining_bytes(unit, left);
    // This test comes before the tables are changed or enlarged, so a bad header cannot cause a
    // huge allocation. With 20 bytes left, a count of 21 passes and 22 is refused.
    if (r[2] < 0 || r[2] > left + 1 || (r[5] == label_kind_text && (r[1] < 0 || r[1] > ll.fctrll_size + left))) {
      eht_add(errh, {.message = "the level-list file " + file + " holds an invalid level count or offset for field " +
                                std::to_string(i),
                     .etype = 4, .terminate = true});
      return;
    }
    for (int k = 2; k <= 5; ++k) ll.fllkey(k, c) = r[k];
    const std::int64_t n = r[2];
    if (r[5] == label_kind_text) {
      const std::int64_t need = r[1] + n;
      // Labels occupy the slots after the offset: offset 5 with 3 levels fills 6 to 8 and needs a
      // size of 8. Growing keeps the existing entries, which other columns may point to.
      if (!ll.fctrll.allocated() || ll.fctrll.size() < need) {
        Array1<std::string> grown(1, need, label_element(label_free_slot, ll.e));
        for (std::int64_t k = 1; ll.fctrll.allocated() && k <= ll.fctrll.size(); ++k) grown(k) = ll.fctrll(k);
        ll.fctrll = std::move(grown);
      }
      ll.fctrll_size = std::max(ll.fctrll_size, need);
      if (n == 0 && fu_read_line(unit, line) != fu_ok) return;
      for (std::int64_t k = 1; k <= n; ++k) {
        if (fu_read_line(unit, line) != fu_ok) return;
        ll.fctrll(r[1] + k) = label_element(line, ll.e);
      }
    } else if (r[5] == label_kind_integer) {
      Ragged_column& col = ll.level_values(c);
      rct_reserve(col, errh, n, {.relative = false});
      if (errh.terminate) return;
      if (n == 0 && fu_read_line(unit, line) != fu_ok) return;
      for (std::int64_t k = 1; k <= n; k += 8) {
        if (fu_read_line(unit, line) != fu_ok) return;
        for (std::int64_t j = k; j <= std::min(n, k + 7); ++j) {
          // Value j starts at ten times its place in the line: for j = 11 in the line starting at
          // k = 9, that is byte 20.
          const auto v = field_integer(line, std::size_t((j - k) * 10), 10);
          if (!v) return;
          col.values(j) = *v;
        }
      }
    } else {
      // The level lines of other kinds are read only to reach the next header; their text is not
      // stored.
      for (std::int64_t k = 1; k <= n; ++k)
        if (fu_read_line(unit, line) != fu_ok) return;
    }
    // The offset is stored last, so a return among the level lines leaves the old one in place
    // although rows 2 to 5 are already replaced.
    ll.fllkey(1, c) = r[1];
  }
}

}  // namespace tarvex
