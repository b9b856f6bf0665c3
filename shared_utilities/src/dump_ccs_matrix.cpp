// Dumps of a compressed sparse matrix (a list of entries per row, each a
// column index and a value) as a listing of its stored entries or as dense
// rows, and the vector line formats they and the term-table dump use.
//
// A row's entries run from position keyd(i) + 1 while the column indices
// increase; a first index of 0 or less marks an empty row. The walk never
// leaves the first lyxz entries of the arrays given, so inconsistent counts
// give a shorter dump rather than a read out of bounds.
#include <algorithm>

#include "alloc_failure.hpp"
#include "debug_utilities.hpp"
#include "string_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"

namespace tarvex {

namespace {

constexpr std::int32_t out_unit = fu_stdout_unit;
constexpr std::size_t element_format_length = 20;
constexpr std::size_t ccs_format_length = 200;

std::string fixed(std::string_view s, std::size_t width) {
  std::string out(s.substr(0, std::min(s.size(), width)));
  out.resize(width, ' ');
  return out;
}

std::int64_t decimal_digits(std::int64_t n) {
  std::int64_t d = 1;
  for (std::int64_t r = n; r >= 10; r /= 10) ++d;
  return d;
}

// Positions 1.. of the entries of row i: [first, last], empty when first > last.
struct Row_range {
  std::int64_t first = 1;
  std::int64_t last = 0;
};

struct Ccs_view {
  std::int64_t nrow;
  std::int64_t entries;  // usable entries: lyxz, bounded by the arrays given
  std::span<const double> values;
  std::span<const std::int64_t> columns;
  std::span<const std::int64_t> keyd;

  std::int64_t column(std::int64_t k) const { return columns[static_cast<std::size_t>(k - 1)]; }
  double value(std::int64_t k) const { return values[static_cast<std::size_t>(k - 1)]; }

  Row_range row(std::int64_t i) const {
    if (i > static_cast<std::int64_t>(keyd.size())) return {};
    const std::int64_t start = keyd[static_cast<std::size_t>(i - 1)] + 1;
    if (start < 1 || start > entries || column(start) <= 0) return {};
    std::int64_t end = start;
    while (end + 1 <= entries && column(end + 1) > column(end)) ++end;
    return {start, end};
  }
};

void write_line(std::string_view format, const std::vector<Fortran_value>& items) {
  fu_write_formatted(out_unit, format, items);
}

void dump_ccs_listing(const Ccs_view& m, const Dump_ccs_matrix_args& a, std::int64_t lyxz) {
  std::int64_t largest = m.nrow;
  for (std::int64_t i = 1; i <= m.nrow; ++i) {
    const Row_range r = m.row(i);
    for (std::int64_t k = r.first; k <= r.last; ++k) largest = std::max(largest, m.column(k));
  }
  std::string value_format;
  std::string index_format;
  std::string count_format;
  get_ccs_matrix_fmts(&value_format, &index_format, a.real_format, a.integer_format, largest);
  get_ccs_matrix_fmts(nullptr, &count_format, a.real_format, a.integer_format, lyxz);
  const std::string format =
      concat({"(", without_trailing_blanks(count_format), ", 1X,2(1X,", without_trailing_blanks(index_format), "),",
              without_trailing_blanks(value_format), ")"});
  dump_title(a.title);
  write_line("(A, I0)", {std::string("NROW: "), m.nrow});
  write_line("(A, I0)", {std::string("LYXZ: "), lyxz});
  std::int64_t entry = 0;
  for (std::int64_t i = 1; i <= m.nrow; ++i) {
    const Row_range r = m.row(i);
    for (std::int64_t k = r.first; k <= r.last; ++k) write_line(format, {++entry, i, m.column(k), m.value(k)});
  }
}

void dump_ccs_dense(const Ccs_view& m, const Dump_ccs_matrix_args& a) {
  std::int64_t width = 0;
  for (std::int64_t k = 1; k <= m.entries; ++k) width = std::max(width, m.column(k));
  width = std::max<std::int64_t>(0, std::min(width, m.entries));
  std::string value_format;
  std::string integer_format;
  get_ccs_matrix_fmts(&value_format, &integer_format, a.real_format, a.integer_format);
  const std::int64_t per_line = a.per_line.value_or(10);
  dump_title(a.title);
  write_line("(A, I0)", {std::string("NROW: "), m.nrow});
  Error_handler local;
  std::string keyd_format(ccs_format_length, ' ');
  vector_format(local, keyd_format, per_line, integer_format, "KEYD: ");
  std::string row_format(ccs_format_length, ' ');
  vector_format(local, row_format, per_line, value_format, integer_format);
  if (local.terminate) return;
  std::vector<Fortran_value> items;
  for (std::int64_t i = 1; i <= m.nrow && i <= static_cast<std::int64_t>(m.keyd.size()); ++i)
    items.emplace_back(m.keyd[static_cast<std::size_t>(i - 1)]);
  write_line(without_trailing_blanks(keyd_format), items);
  std::vector<double> row;
  if (!alloc_succeeds([&] { row.resize(static_cast<std::size_t>(width)); })) {
    fu_write_list(out_unit, {std::string("allocation error in debug utility dump_ccs_matrix")});
    return;
  }
  for (std::int64_t i = 1; i <= m.nrow; ++i) {
    std::fill(row.begin(), row.end(), 0.0);
    const Row_range r = m.row(i);
    // An entry beyond the row width has no place in the dense row and is left out.
    for (std::int64_t k = r.first; k <= r.last; ++k)
      if (m.column(k) <= width) row[static_cast<std::size_t>(m.column(k) - 1)] = m.value(k);
    items.clear();
    items.emplace_back(i);
    for (const double x : row) items.emplace_back(x);
    write_line(without_trailing_blanks(row_format), items);
  }
}

}  // namespace

void get_ccs_matrix_fmts(std::string* real_format_out, std::string* integer_format_out,
                         std::optional<std::string_view> real_format, std::optional<std::string_view> integer_format,
                         std::optional<std::int64_t> n) {
  if (real_format_out) *real_format_out = fixed(real_format.value_or("F12.3"), element_format_length);
  if (integer_format_out) {
    std::string f;
    if (integer_format) {
      f = std::string(*integer_format);
    } else if (n) {
      // The digits of n (n of at least 1); one column for a count of 0.
      f = concat({"I", std::to_string(decimal_digits(std::max<std::int64_t>(*n, 1)))});
    } else {
      f = "I5";
    }
    *integer_format_out = fixed(f, element_format_length);
  }
}

void vector_format(Error_handler& errh, std::string& format_out, std::int64_t per_line,
                   std::string_view element_format, std::string_view prefix) {
  const std::string element(without_trailing_blanks(element_format.substr(0, std::min<std::size_t>(element_format.size(), 10))));
  // The columns a prefix writes, measured between two markers so that its
  // own trailing blanks count; -1 when it cannot be written.
  auto measure = [](const std::string& item, const std::vector<Fortran_value>& sample) -> std::int64_t {
    const Format_result r = fortran_write("('[', " + item + ", ']')", sample);
    if (!r.ok || r.records.size() != 1) return -1;
    return static_cast<std::int64_t>(r.records[0].size()) - 2;
  };
  std::string lead(prefix);
  std::int64_t w = -1;
  const char c0 = prefix.empty() ? ' ' : prefix.front();
  if (c0 == '\'' || c0 == '"') {
    w = measure(std::string(without_trailing_blanks(lead)), {});
  } else if (c0 == 'E' || c0 == 'e' || c0 == 'F' || c0 == 'f') {
    w = measure(std::string(without_trailing_blanks(lead)), {1.0});
  } else if (c0 == 'A' || c0 == 'a') {
    w = measure(std::string(without_trailing_blanks(lead)), {std::string("A")});
  } else if (c0 == 'I' || c0 == 'i') {
    w = measure(std::string(without_trailing_blanks(lead)), {std::int64_t{1}});
  }
  if (w < 0) {
    std::string quoted = "'";
    for (const char c : prefix) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    quoted += "'";
    lead = quoted;
    w = measure(lead, {});
    if (w < 0) w = 9;
  }
  const std::string p = std::to_string(per_line);
  const std::string skip = w > 0 ? std::to_string(w) + "X," : std::string();
  const std::string format = concat({"(", without_trailing_blanks(lead), ",", p, "(1X,", element, "),:,/,(", skip, p,
                                     "(1X,", element, ")))"});
  const std::int64_t needed = w + static_cast<std::int64_t>(format.size());
  if (needed > static_cast<std::int64_t>(format_out.size())) {
    eht_add(errh,
            "DEBUG_UTILITIES::INTEGER_FORMAT::FMT is not long enough, wants to be at least " + std::to_string(needed),
            etype_internal);
    return;
  }
  format_out = fixed(format, format_out.size());
}

void dump_ccs_matrix(std::int64_t nrow, std::int64_t lyxz, std::span<const double> values,
                     std::span<const std::int64_t> columns, std::span<const std::int64_t> keyd,
                     const Dump_ccs_matrix_args& args) {
  const std::int64_t usable = std::max<std::int64_t>(
      0, std::min({lyxz, static_cast<std::int64_t>(values.size()), static_cast<std::int64_t>(columns.size())}));
  const Ccs_view view{std::max<std::int64_t>(nrow, 0), usable, values, columns, keyd};
  if (args.listing.value_or(false)) {
    dump_ccs_listing(view, args, lyxz);
  } else {
    dump_ccs_dense(view, args);
  }
}

}  // namespace tarvex
