// Text printing of result tables: titles, the ordinary layout (spanning-label
// lines, a heading line, rows with inserted lines between them), the
// transposed layout (one line per column), the triangle of a packed
// symmetric matrix, and footnotes with their kind prefixes.
//
// Cells are written through the shared edit-descriptor formatter, each on
// the open line, with two blanks between cells. Printing never changes the
// table; a sanity finding prints nothing, and a failure inside a layout
// leaves the titles printed and the footnotes not.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "file_units.hpp"
#include "numeric_utilities.hpp"
#include "output_table_type.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

std::string i2s(std::int64_t v) { return to_string_integer_i8b(v); }

// Length between the first and the last nonblank character: two blanks, "ab" and one blank give 4
// - 2 = 2. The early return covers empty and blank text, where there is no first position to
// subtract.
std::int64_t trimmed_length(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return 0;
  return static_cast<std::int64_t>(without_trailing_blanks(s).size() - first);
}

// Width of an integer column without a descriptor: ceil(log10 M) + 1 for the
// greatest absolute value M (1 for M = 0), widened so that the most negative
// value keeps room for its sign.
std::int64_t integer_column_width(const Output_table& t, std::int64_t p) {
  // The magnitude is taken in double because the absolute value of the most negative 64-bit
  // integer does not fit in that type.
  double largest = 0.0;
  std::int64_t smallest = 0;
  for (std::int64_t r = 1; r <= t.nrows; ++r) {
    const std::int64_t v = ott_integer_entry(t, p, r);
    largest = std::max(largest, std::fabs(static_cast<double>(v)));
    smallest = std::min(smallest, v);
  }
  std::int64_t d = 1;
  // For 100 this gives 2 + 1 = 3, and for 99 it also gives 2 + 1 = 3, one more than the digits
  // need. The guard keeps log10 away from zero.
  if (largest > 0.0) d = static_cast<std::int64_t>(std::ceil(std::log10(largest))) + 1;
  // The minus sign is not part of the formula: for -100 it yields 3, and the four characters of
  // the printed value raise the width to 4.
  if (smallest < 0) d = std::max<std::int64_t>(d, static_cast<std::int64_t>(i2s(smallest).size()));
  return d;
}

// Longest entry of the column, where absent entries count as nothing. The result is at least 1, so
// the descriptor built from it never has a zero width.
std::int64_t string_column_width(const Output_table& t, std::int64_t p) {
  std::int64_t longest = 0;
  for (std::int64_t r = 1; r <= t.nrows; ++r) {
    if (const std::string* s = ott_string_entry(t, p, r)) longest = std::max<std::int64_t>(longest, s->size());
  }
  return longest == 0 ? 1 : longest;
}

// Widths are added up in 64 bits but stored in 32, so the value is clamped before the cast instead
// of wrapping.
std::int32_t to_width(std::int64_t w) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(w, 0, std::numeric_limits<std::int32_t>::max()));
}

// A blank name still counts as a name here, unlike in the tests that decide whether there is a
// heading to print.
bool has_name(const Individual_column_info& c) { return c.name.has_value(); }

std::int64_t label_length(const Spanning_label& l) { return l.text ? static_cast<std::int64_t>(l.text->size()) : 0; }

// Nearest integer, halves away from zero.
std::int64_t nearest(double x) { return static_cast<std::int64_t>(std::llround(x)); }

}  // namespace

// ---------------------------------------------------------------------------

void ott_sanity_check_table(const Output_table& table, Error_handler& errh) {
  // The prefix names the table and, if known, the routine that created it. The check stops at the
  // first finding, so one call adds at most one message.
  std::string prefix;
  if (!table.name.empty()) prefix = "Table: " + table.name + " ";
  if (table.rname) prefix += "(created in " + *table.rname + "): ";
  const Column_info& ci = table.cinfo;
  const std::int64_t n = cit_columns_described(ci);
  if (n < ci.ncol) {
    eht_add(errh, {.message = prefix + "ncol = " + i2s(ci.ncol) + ", but only " + i2s(n) + " columns are described",
                   .etype = etype_internal});
    return;
  }
  for (std::int64_t i = 1; i <= n; ++i) {
    const Individual_column_info& c = ci.columns(i);
    std::string finding;
    if (c.type == 0 || c.pos == 0) {
      finding = "column " + i2s(i) + " has not been populated correctly";
    } else if (table.nrows > 0) {
      // Storage and type codes matter once there are cells to read, so a table with no rows passes
      // without its matrices.
      switch (c.type) {
        case ot_col_type_real:
          if (!table.real_col.allocated())
            finding = "REAL_COL array is not allocated, but column " + i2s(i) + " is flagged as a real";
          break;
        case ot_col_type_string:
          if (!table.string_col.allocated())
            finding = "STRING_COL array is not allocated, but column " + i2s(i) + " is flagged as a string";
          break;
        case ot_col_type_integer:
          if (!table.integer_col.allocated())
            finding = "INTEGER_COL array is not allocated, but column " + i2s(i) + " is flagged as an integer";
          break;
        default:
          finding = "unknown column type: " + ot_col_type_int_2_string(c.type);
          break;
      }
    }
    if (!finding.empty()) {
      eht_add(errh, {.message = prefix + finding, .etype = etype_internal});
      return;
    }
  }
}

// The formats come back by value, so the layouts can change widths without touching the table. An
// unallocated result is the sign of failure that the caller has to test.
Array1<std::string> ott_column_formats(const Output_table& table) {
  const Column_info& ci = table.cinfo;
  Array1<std::string> fmt;
  const std::int64_t n = cit_columns_described(ci);
  if (!fmt.try_allocate(1, n)) return fmt;
  for (std::int64_t j = 1; j <= n; ++j) {
    const Individual_column_info& c = ci.columns(j);
    if (c.fmt && !is_all_blank(*c.fmt)) {
      // Descriptors are stored without their outer parentheses: F8.3 becomes (F8.3). A lone
      // opening parenthesis is passed on as it is, and a blank descriptor counts as none and gets
      // the default for its type.
      fmt(j) = without_trailing_blanks(*c.fmt) == "(" ? std::string("(") : "(" + *c.fmt + ")";
      continue;
    }
    switch (c.type) {
      case ot_col_type_real: fmt(j) = "(E15.8)"; break;
      case ot_col_type_string: fmt(j) = "(A" + i2s(string_column_width(table, c.pos)) + ")"; break;
      case ot_col_type_integer: fmt(j) = "(I" + i2s(integer_column_width(table, c.pos)) + ")"; break;
      default: break;
    }
  }
  return fmt;
}

// Writes one cell and leaves the line open. Reals need two formats, because a blank, NA or a
// cutoff label is text and cannot go through a numeric descriptor.
void ott_display_value(const Output_table& table, Print_sink& out, std::int64_t row, std::int64_t col,
                       std::string_view data_format, std::string_view text_format, std::int32_t width) {
  const Individual_column_info& c = table.cinfo.columns(col);
  switch (c.type) {
    case ot_col_type_integer:
      out.write(data_format, {ott_integer_entry(table, c.pos, row)}, false);
      break;
    case ot_col_type_real: {
      const double x = ott_real_entry(table, c.pos, row);
      // The order of the tests matters: a missing value that is not to be displayed becomes blank
      // before the NaN test could turn it into NA, and NaN is settled before the cutoff
      // comparison. A missing value that is to be displayed goes on through the remaining tests.
      if (is_missing_value(x) && !c.display_missing) {
        out.write(text_format, {std::string()}, false);
      } else if (std::isnan(x)) {
        out.write(text_format, {justify_string("NA", width, su_justify_center)}, false);
      } else if (is_cutoff(c, x)) {
        out.write(text_format, {c.cutoff_label.value_or(std::string())}, false);
      } else {
        out.write(data_format, {x}, false);
      }
      break;
    }
    case ot_col_type_string: {
      const std::string* s = ott_string_entry(table, c.pos, row);
      // An absent entry still writes an empty text, so the cell keeps its place and the columns
      // after it stay aligned.
      if (!s) {
        out.write(data_format, {std::string()}, false);
      } else if (c.justify == su_justify_left || c.justify == su_justify_center) {
        out.write(data_format, {justify_string(*s, width, c.justify)}, false);
      } else {
        out.write(data_format, {*s}, false);
      }
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Ordinary layout

void ott_pretty_print_table(const Output_table& table, Error_handler& errh, Print_sink& out,
                            Array1<std::string>& fmt) {
  Frame frame(errh, "OTT_PRETTY_PRINT_TABLE");
  const Column_info& ci = table.cinfo;
  // Both counts are cut to what is really stored, so the 1-based accesses below stay within the
  // column descriptions, formats and labels.
  const std::int64_t ncol = std::min(cit_columns_described(ci), fmt.allocated() ? fmt.size() : 0);
  const std::int64_t nlabels = table.span_labels.allocated() ? std::min(table.nspan_col_labels, table.span_labels.size()) : 0;

  Array1<std::int32_t> w;
  Array1<std::int64_t> off;
  if (!w.try_allocate(1, ncol) || !off.try_allocate(1, ncol)) {
    eht_add_alloc_fail(errh, ncol);
    return;
  }

  bool any_name = false;
  for (std::int64_t j = 1; j <= ncol; ++j) {
    const auto& name = ci.columns(j).name;
    if (name && !is_all_blank(*name)) any_name = true;
  }
  const bool heading = nlabels > 0 || any_name;

  if (!heading) {
    for (std::int64_t j = 1; j <= ncol; ++j) w(j) = get_format_width(fmt(j));
  } else {
    for (std::int64_t j = 1; j <= ncol; ++j) {
      const Individual_column_info& c = ci.columns(j);
      // A named column starts from the length of its name, not from its descriptor; the descriptor
      // is fitted to the final width further down, after the spanning labels have had their say.
      w(j) = has_name(c) ? to_width(static_cast<std::int64_t>(c.name->size())) : get_format_width(fmt(j));
    }
    // Spanning labels widen the columns they cover.
    if (ncol > 0) {
      for (std::int64_t m = 1; m <= nlabels; ++m) {
        const Spanning_label& label = table.span_labels(m);
        std::int64_t from = label.from_col, to = label.to_col;
        ott_get_span_label_to_from(ncol, from, to);
        // Covered width including the two blanks between columns. Widths 5 and 6 give 2 + 11 = 13;
        // a label of 20 is short by 7, and 7 / 2 rounds to 4, so the columns become 9 and 10.
        // Later labels see the widths already enlarged by earlier ones.
        std::int64_t s = 2 * (to - from);
        for (std::int64_t j = from; j <= to; ++j) s += w(j);
        const std::int64_t l = label_length(label);
        if (s < l) {
          const std::int64_t gain = nearest(static_cast<double>(l - s) / static_cast<double>(to - from + 1));
          for (std::int64_t j = from; j <= to; ++j) w(j) = to_width(w(j) + gain);
        }
      }
    }
    for (std::int64_t j = 1; j <= ncol; ++j) {
      if (has_name(ci.columns(j))) adjust_format_width(fmt(j), w(j));
    }
  }
  if (ncol >= 1) off(1) = 0;
  // Zero-based start of each column, valid once the widths are final: widths 5, 6 and 4 start at
  // 0, 7 and 15.
  for (std::int64_t j = 1; j < ncol; ++j) off(j + 1) = off(j) + w(j) + 2;

  if (heading) {
    struct Main_label {
      std::int64_t from, to, m;
    };
    // Main labels are not printed on the spanning lines but kept for the heading line, together
    // with their resolved column range.
    std::vector<Main_label> mains;
    if (nlabels > 0 && ncol > 0) {
      std::int64_t f = 0, t = 0;
      bool all_main = true;
      for (std::int64_t m = 1; m <= nlabels; ++m) {
        const Spanning_label& label = table.span_labels(m);
        std::int64_t from = label.from_col, to = label.to_col;
        ott_get_span_label_to_from(ncol, from, to);
        if (label.main_label) {
          mains.push_back({from, to, m});
          continue;
        }
        all_main = false;
        std::int64_t y;
        // f is the last column covered on the current line. A label that starts at or before it
        // cannot share the line, so a new one begins and its lead counts from the left edge.
        if (f >= from) {
          out.end_line();
          y = off(from);
        } else {
          y = off(from);
          // On the same line the lead is the gap between the end of column f and the start of this
          // label's columns, plus the t blanks still owed on the right of the previous label.
          if (f >= 1) y = t + off(from) - off(f) - w(f);
        }
        std::int64_t s = 2 * (to - from);
        for (std::int64_t j = from; j <= to; ++j) s += w(j);
        // The spare room is split with the odd blank on the right: 13 columns and a label of 6
        // leave 7, so 3 go before and 4 are carried in t. If the label is longer than its columns,
        // t turns negative and pulls the next label back by the excess.
        const std::int64_t u = s - label_length(label);
        const std::int64_t v = u / 2;
        const std::int64_t lead = y + v;
        t = u - v;
        if (lead >= 1) out.blanks(lead);
        out.put(label.text.value_or(std::string()));
        f = to;
      }
      // With main labels alone no spanning line was started, and ending one here would print an
      // empty line.
      if (!all_main) out.end_line();
    }

    std::int64_t y = 0;
    std::size_t k = 0;
    while (y < ncol) {
      const std::int64_t z = y + 1;
      // Main labels are tried in stored order, one at a time, so they are matched when their first
      // columns ascend.
      if (k < mains.size() && z == mains[k].from) {
        const Main_label& ml = mains[k];
        // Column names win over a main label: one nonblank name in its range drops the label and
        // the names are printed. Otherwise the label is centred over the whole range, which is
        // then skipped.
        bool named = false;
        for (std::int64_t j = ml.from; j <= ml.to; ++j) {
          const auto& name = ci.columns(j).name;
          if (name && !is_all_blank(*name)) named = true;
        }
        ++k;
        if (!named) {
          if (z >= 2) out.blanks(2);
          std::int64_t s = 2 * (ml.to - ml.from);
          for (std::int64_t j = ml.from; j <= ml.to; ++j) s += w(j);
          out.put(justify_string(table.span_labels(ml.m).text.value_or(std::string()), to_width(s), su_justify_center));
          y = ml.to;
          continue;
        }
      }
      if (z >= 2) out.blanks(2);
      const Individual_column_info& c = ci.columns(z);
      if (has_name(c)) {
        out.put(justify_string(*c.name, w(z), su_justify_center));
      } else {
        // Nothing follows an unnamed last column, so its width is not padded out.
        if (z == ncol) break;
        out.blanks(w(z));
      }
      y = z;
    }
    out.end_line();
  }

  // Rows, with the inserted lines that belong before each of them.
  const Line_inserts& li = table.line_inserts;
  const std::int64_t ninserts = li.inserts.allocated() ? std::min(li.n_inserts, li.inserts.size()) : 0;
  std::int64_t next_insert = 1;
  for (std::int64_t r = 1; r <= table.nrows; ++r) {
    // Row 0 puts a line before row 1, and row 3 before row 4. The index only moves forward, so
    // insertion order wins over row numbers: lines inserted for rows 3 and then 1 both appear
    // after row 3.
    while (next_insert <= ninserts && li.inserts(next_insert).lineno < r) {
      out.put(li.inserts(next_insert).text);
      out.end_line();
      ++next_insert;
    }
    for (std::int64_t j = 1; j <= ncol; ++j) {
      if (j >= 2) out.blanks(2);
      ott_display_value(table, out, r, j, fmt(j), "(A" + i2s(w(j)) + ")", w(j));
    }
    out.end_line();
  }
  // What is left belongs after the last row; in a table without rows this prints each inserted
  // line.
  for (; next_insert <= ninserts; ++next_insert) {
    out.put(li.inserts(next_insert).text);
    out.end_line();
  }
}

// ---------------------------------------------------------------------------
// Transposed layout

void ott_pretty_print_table_transposed(const Output_table& table, Error_handler& errh, Print_sink& out,
                                       Array1<std::string>& fmt, std::optional<std::int64_t> per_line) {
  Frame frame(errh, "OTT_PRETTY_PRINT_TABLE_TRANSPOSED");
  const Column_info& ci = table.cinfo;
  const std::int64_t ncol = std::min(cit_columns_described(ci), fmt.allocated() ? fmt.size() : 0);
  const std::int64_t c = per_line.value_or(0);
  // nw is the longest name without its outer blanks and vw the widest descriptor. One value width
  // serves the whole table, because each printed line holds a different column.
  std::int64_t nw = 0;
  std::int32_t vw = 0;
  for (std::int64_t j = 1; j <= ncol; ++j) {
    const auto& name = ci.columns(j).name;
    if (name) nw = std::max(nw, trimmed_length(*name));
    vw = std::max(vw, get_format_width(fmt(j)));
  }
  for (std::int64_t j = 1; j <= ncol; ++j) {
    if (has_name(ci.columns(j))) {
      std::int32_t width = vw;
      adjust_format_width(fmt(j), width);
    }
  }
  const std::string text_format = "(A" + i2s(vw) + ")";
  for (std::int64_t i = 1; i <= ncol; ++i) {
    const Individual_column_info& col = ci.columns(i);
    // Without any nonblank name the name field is omitted altogether; otherwise unnamed columns
    // get blanks so that the first values line up.
    if (nw > 0) {
      if (col.name) {
        const std::int64_t code = trimmed_length(*col.name) <= 2 ? su_justify_center : su_justify_left;
        out.put(justify_string(*col.name, to_width(nw), code));
      } else {
        out.blanks(nw);
      }
      out.blanks(2);
    }
    for (std::int64_t j = 1; j <= table.nrows; ++j) {
      ott_display_value(table, out, j, i, fmt(i), text_format, vw);
      // Breaks after each group of c values but not after the last value, whose line is ended
      // below. Seven values with c = 3 break after 3 and 6; c = 0 never breaks.
      if (c > 0 && j % c == 0 && j < table.nrows) out.end_line();
    }
    out.end_line();
  }
}

// ---------------------------------------------------------------------------
// Triangle layout

void ott_pretty_print_packed_sym_mtx(const Output_table& table, Error_handler& errh, Print_sink& out,
                                     const Array1<std::string>& fmt, std::optional<std::int64_t> per_line) {
  Frame frame(errh, "OTT_PRETTY_PRINT_PACKED_SYM_MTX");
  const Column_info& ci = table.cinfo;
  if (ci.ncol != 1 || cit_columns_described(ci) != 1 || !fmt.allocated() || fmt.size() < 1) {
    eht_add(errh, {.message = "was expecting only a single column in a packed matrix, ncols = " + i2s(ci.ncol),
                   .etype = etype_internal});
    return;
  }
  const std::int64_t n = packed_mtx_order(table.nrows);
  // A packed triangle of order n holds n(n + 1) / 2 values. Six rows fit order 3, since 3 + 9 = 12
  // = 2 * 6; seven rows fit no order and are rejected.
  if (n + n * n != 2 * table.nrows) {
    eht_add(errh, {.message = "number of rows does not tie up with a matrix of order " + i2s(n) +
                              ", nrows = " + i2s(table.nrows) + ", expected number = " + i2s((n + n * n) / 2),
                   .etype = etype_internal});
    return;
  }
  const std::int64_t p = per_line.value_or(n);
  // One value comes first and k more follow, each after a blank. The repeat count must be
  // positive, hence the lower limit of 1.
  const std::int64_t k = p - 1 > 0 ? p - 1 : 1;
  const std::string& d = fmt(1);
  // With (F8.3) and four values a line this is (((F8.3),:,3(1X,(F8.3)))). The colon ends the
  // output when the values run out, so short rows leave no trailing blank, and longer rows reuse
  // the group on a new line.
  const std::string line_format = "((" + d + ",:," + i2s(k) + "(1X," + d + ")))";
  const std::int64_t pos = ci.columns(1).pos;
  std::vector<Fortran_value> items;
  for (std::int64_t i = 1; i <= n; ++i) {
    items.clear();
    // Row i of the triangle occupies the table rows i(i - 1)/2 + 1 to i(i + 1)/2: for i = 3 these
    // are 4 to 6.
    for (std::int64_t r = i * (i - 1) / 2 + 1; r <= i * (i + 1) / 2; ++r) {
      if (ci.nc_real == 1) {
        items.emplace_back(ott_real_entry(table, pos, r));
      } else if (ci.nc_integer == 1) {
        items.emplace_back(ott_integer_entry(table, pos, r));
      }
    }
    // A column that is neither real nor integer collects no values, and the printing ends without
    // a message.
    if (items.empty()) return;
    out.write(line_format, items, true);
  }
}

// ---------------------------------------------------------------------------

void ott_print_footnotes(const Output_table& table, Print_sink& out, std::optional<bool> only_restricted) {
  // Restriction is the default for direct callers; the complete print of a table passes false.
  const std::int64_t n = table.footnotes.allocated() ? std::min(table.nfootnotes, table.footnotes.size()) : 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    tft_pretty_print(table.footnotes(i), out, true, only_restricted.value_or(true));
  }
}

void ott_pretty_print(const Output_table& table, Error_handler& errh, Print_sink& out, const Ott_print_args& args) {
  Frame frame(errh, "OTT_PRETTY_PRINT");
  // The handler may already hold earlier errors, so success is judged by an unchanged count and
  // not by a count of zero. The same test is repeated around the layout.
  const std::int64_t before = errh.count;
  ott_sanity_check_table(table, errh);
  if (errh.count != before) return;

  Array1<std::string> fmt = ott_column_formats(table);
  if (!fmt.allocated()) {
    eht_add_alloc_fail(errh, table.cinfo.ncol);
    return;
  }

  const std::int64_t nt = table.titles.allocated() ? std::min(table.ntitles, table.titles.size()) : 0;
  for (std::int64_t i = 1; i <= nt; ++i) tft_pretty_print(table.titles(i), out, false);

  const std::int64_t before_layout = errh.count;
  if (table.type == ott_type_packed_sym_mtx) {
    ott_pretty_print_packed_sym_mtx(table, errh, out, fmt, args.per_line);
  } else if (args.transposed.value_or(false) && table.line_inserts.n_inserts == 0 && table.nspan_col_labels == 0) {
    ott_pretty_print_table_transposed(table, errh, out, fmt, args.per_line.value_or(0));
  } else {
    ott_pretty_print_table(table, errh, out, fmt);
  }
  if (errh.count != before_layout) return;
  ott_print_footnotes(table, out, false);
}

void ott_pretty_print(const Output_table& table, Error_handler& errh, const Text_output& out,
                      const Ott_print_args& args) {
  Print_sink sink(out, args.unit.value_or(unit_stdout));
  ott_pretty_print(table, errh, sink, args);
}

void ott_pretty_print(const Output_table& table, Error_handler& errh, const Ott_print_args& args) {
  ott_pretty_print(table, errh, unit_text_output(), args);
}

std::string ott_pretty_print_to_string(const Output_table& table, Error_handler& errh, const Ott_print_args& args) {
  std::map<std::int32_t, std::string> texts;
  const std::int32_t unit = args.unit.value_or(unit_stdout);
  // The captured text is kept per unit, so the lookup below uses the same default as the print. If
  // nothing was written the result is an empty string; after a failure in a layout it holds what
  // had been printed by then.
  ott_pretty_print(table, errh, capture_text_output(texts), args);
  return texts[unit];
}

}  // namespace tarvex
