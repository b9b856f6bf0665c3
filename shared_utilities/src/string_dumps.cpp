// The value dumps of variable-length texts: a text that may be unset, a
// vector of them (one numbered line per element) and a text matrix given as
// its columns, in one line per column or, transposed, one line per position
// ending in " Q".
#include <algorithm>
#include <new>
#include <vector>

#include "alloc_failure.hpp"
#include "debug_utilities.hpp"
#include "string_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_array_type.hpp"

namespace tarvex {

namespace {

// Both constants serve every dump below. The placeholder is 15 characters long and counts as
// ordinary text when column widths are worked out.
constexpr std::int32_t out_unit = fu_stdout_unit;
constexpr std::string_view not_allocated = "<not allocated>";

// With advance left at false the output line stays open, so that later output can continue it;
// callers that finish a line pass true.
void write(std::string_view text, bool advance = false) { fu_write_text(out_unit, text, advance); }

// The leading blank lets two results be joined on one line. An unset text is named as such, while
// a set but empty text gives just the blank.
std::string element_text(const String_array_element& e) {
  return e.text ? concat({" ", without_trailing_blanks(*e.text)}) : std::string(" Not allocated");
}

// The shown text of element k of a column and its width (15 when unset).
std::string_view cell(const String_array& column, std::int64_t k) {
  // The element is read directly and not through at(), which would turn an unset text into "" and
  // hide the difference. The view points into the column, so the column must outlive it, and k
  // must lie in 1..size.
  const auto& t = column.elements(k).text;
  return t ? std::string_view(*t) : not_allocated;
}

// The text right-aligned in w columns ("(Aw)"); nothing for a width of 0.
std::string right_aligned(std::string_view text, std::size_t w) {
  // A width of 0 arises when all texts sharing that width are empty; returning here keeps a
  // zero-width "A" field from being built.
  if (w == 0) return {};
  return fformat("(A" + std::to_string(w) + ")", {std::string(text)});
}

}  // namespace

void pp_dump_character_scalar(std::string_view name, const String_array_element& text,
                              std::optional<std::int64_t> level, const String_array_element* second) {
  // A blank name suppresses the label, so just the text line is written.
  if (!is_all_blank(name)) nwk_dump_label(name, {.level = level});
  write(element_text(text) + (second ? element_text(*second) : std::string()), true);
}

void pp_dump_string_vector(std::string_view name, const String_array& vector, const Pp_string_vector_args& a) {
  nwk_dump_label(name, {.level = a.level});
  // Size mode ends here, before any element is looked at.
  if (a.size_only.value_or(false)) {
    std::string text = " is of size " + std::to_string(sat_size(vector));
    if (a.second) text += " and " + std::to_string(sat_size(*a.second));
    write(text, true);
    return;
  }
  if (sat_is_empty(vector)) {
    write(" No data to print", true);
    return;
  }
  // Ends the line holding the label, so that element 1 starts on a line of its own.
  fu_end_line(out_unit);
  const std::string indent = nwk_dump_indent(a.level);
  for (std::int64_t i = 1; i <= sat_size(vector); ++i) {
    // Element 2 holding "abc" gives the indent followed by "   2 abc": one blank, the number in
    // three columns, one blank, the text.
    std::string line = indent + fformat("(1X,I3,1X,A)", {i, std::string(cell(vector, i))});
    if (a.second) {
      line += ' ';
      // The first vector sets the number of lines. Where the second is shorter its place shows the
      // placeholder; its elements beyond the first vector's size are not shown.
      line += i <= sat_size(*a.second) ? cell(*a.second, i) : not_allocated;
    }
    write(line, true);
  }
}

void pp_dump_string_matrix_noalloc(std::string_view name, std::span<const String_array> columns,
                                   const Pp_string_matrix_args& a) {
  const bool transposed = a.transposed.value_or(false);
  if (!is_all_blank(name)) {
    // Trailing blanks of the name are cut first, so that the suffix follows the last visible
    // character.
    nwk_dump_label(transposed ? std::string(without_trailing_blanks(name)) + " (transposed)" : std::string(name),
                   {.level = a.level});
  }
  const auto n = static_cast<std::int64_t>(columns.size());
  if (a.size_only.value_or(false)) {
    std::string text = " is of size " + std::to_string(n);
    if (n >= 1) {
      // Reading columns[0] needs n >= 1, which the enclosing test ensures; both extremes start
      // from that column's size.
      std::int64_t shortest = sat_size(columns[0]);
      std::int64_t longest = shortest;
      for (const auto& c : columns) {
        shortest = std::min(shortest, sat_size(c));
        longest = std::max(longest, sat_size(c));
      }
      text += fformat("(1X,A,I0,A,I0)", {std::string("minimum column length "), shortest,
                                         std::string(", maximum column length "), longest});
    }
    write(text, true);
    return;
  }
  if (n == 0) {
    write(" None", true);
    return;
  }
  fu_end_line(out_unit);
  // Columns may differ in length; the longest one sets the number of positions.
  std::int64_t k_max = 0;
  for (const auto& c : columns) k_max = std::max(k_max, sat_size(c));
  const std::string indent = nwk_dump_indent(a.level);
  std::vector<std::size_t> widths;
  // There is one width per field of an output line: per column when transposed, per position
  // otherwise. Allocation failure is caught here and reported as text, and the dump stops after
  // its label.
  if (!alloc_succeeds([&] { widths.assign(static_cast<std::size_t>(transposed ? n : k_max), 0); })) {
    fu_write_list(out_unit, {std::string("allocation error in debug utility pp_dump_string_matrix_noalloc")});
    return;
  }
  if (!transposed) {
    // The width of position k is the longest text any column has there. Columns {"a", "bcd"} and
    // {"ef"} give widths 2 and 3, and so the lines " a bcd" and "ef".
    for (const auto& c : columns)
      for (std::int64_t k = 1; k <= sat_size(c); ++k)
        widths[static_cast<std::size_t>(k - 1)] = std::max(widths[static_cast<std::size_t>(k - 1)], cell(c, k).size());
    for (const auto& c : columns) {
      std::string line = indent;
      for (std::int64_t k = 1; k <= sat_size(c); ++k) {
        if (k > 1) line += ' ';
        line += right_aligned(cell(c, k), widths[static_cast<std::size_t>(k - 1)]);
      }
      write(line, true);
    }
    return;
  }
  // Transposed, each column has one width over all its positions. Columns {"a", "bcd"} and {"ef"}
  // give widths 3 and 2, and the first line starts "  a ef".
  for (std::int64_t j = 0; j < n; ++j) {
    const String_array& c = columns[static_cast<std::size_t>(j)];
    for (std::int64_t k = 1; k <= sat_size(c); ++k)
      widths[static_cast<std::size_t>(j)] = std::max(widths[static_cast<std::size_t>(j)], cell(c, k).size());
  }
  for (std::int64_t k = 1; k <= k_max; ++k) {
    std::string line = indent;
    for (std::int64_t j = 0; j < n; ++j) {
      const String_array& c = columns[static_cast<std::size_t>(j)];
      if (j > 0) line += ' ';
      // A column that has ended still contributes a field of blanks, which keeps the columns to
      // its right aligned.
      line += right_aligned(k <= sat_size(c) ? cell(c, k) : std::string_view{}, widths[static_cast<std::size_t>(j)]);
    }
    // The line is left open here so that the list write below can put its mark at the end of it.
    write(line);
    fu_write_list(out_unit, {std::string("Q")});
  }
}

void pp_dump_string_matrix(std::string_view name, const Array1<String_array>& columns, const Pp_string_matrix_args& a) {
  // Unallocated storage must be caught before the span is built from it. Unlike the function
  // below, this path writes the label even for a blank name.
  if (!columns.allocated()) {
    nwk_dump_label(name, {.level = a.level});
    write(" Not allocated", true);
    return;
  }
  pp_dump_string_matrix_noalloc(name, std::span<const String_array>(columns.data(), static_cast<std::size_t>(columns.size())),
                                a);
}

}  // namespace tarvex
