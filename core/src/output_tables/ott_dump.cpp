// The debug dump of a result table on the debug channel: its fields, lists
// and stores, or, prettified, a few fields and the table as printed.
#include <string>

#include "debug_utilities.hpp"
#include "error_handler_output.hpp"
#include "file_units.hpp"
#include "output_table_type.hpp"
#include "string_array_type.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Prints the count as stored and then the items, numbered from 1, so a count of 2 with the item
// label TITLE gives TITLE1 and TITLE2. The caller's dump function gets each item with a level one
// deeper than its label.
template <class T, class Dump>
void dump_list(std::string_view count_name, std::int64_t count, std::string_view item_label,
               std::string_view list_name, const Array1<T>& list, std::int64_t level, Dump dump) {
  pp_dump_integer_i8b_scalar(count_name, count, level);
  if (!list.allocated()) {
    // A list without storage appears as a single empty entry under its list name, which tells it
    // apart from an allocated list with a count of zero.
    pp_dump_character_scalar(list_name, String_array_element{}, level);
    return;
  }
  // The count and the storage are separate fields, so the loop stops at the smaller of the two. A
  // count of 5 over 3 stored items dumps 3, while the line above still shows 5.
  const std::int64_t n = std::min(count, list.size());
  for (std::int64_t i = 1; i <= n; ++i) {
    nwk_dump_label(std::string(item_label) + to_string_integer_i8b(i), {.level = level, .own_line = true});
    dump(list(i), level + 1);
  }
}

}  // namespace

// Both forms sit between an opening and a closing title with the same label and level, and their
// contents go one level deeper.
void ott_dump(const Output_table& table, std::string_view label, const Ott_dump_args& args) {
  const bool with_data = args.with_data.value_or(true);
  const std::int64_t level = args.indent.value_or(0);
  dump_title(label, {.framed = true, .level = level});
  const std::int64_t inner = level + 1;
  // The prettified form needs a table with something allocated; otherwise the request falls
  // through to the full field dump.
  if (args.prettified.value_or(false) && table.something_allocated) {
    if (with_data) {
      pp_dump_character_scalar_noalloc("NAME", table.name, inner);
      pp_dump_character_scalar("RNAME", String_array_element{table.rname}, inner);
      pp_dump_character_scalar_noalloc("TYPE", ott_type_int_2_string(table.type), inner);
      pp_dump_integer_i8b_scalar("NROWS", table.nrows, inner);
      cit_dump(table.cinfo, "CINFO", inner);
      pp_dump_integer_i8b_scalar("NTITLES", table.ntitles, inner);
      pp_dump_integer_i8b_scalar("NFOOTNOTES", table.nfootnotes, inner);
    }
    nwk_dump_label("PRETTIFIED TABLE", {.level = inner, .own_line = true});
    const Text_output out = unit_text_output();
    const std::string hyphens(40, '-');
    write_line(out, debug_channel(), hyphens);
    // The dump has no error handler from its caller, so findings of the printing are collected
    // here and shown on the same debug channel, inside the hyphen lines.
    Error_handler own;
    ott_pretty_print(table, own, out, {.unit = debug_channel()});
    if (own.count > 0) eht_dump(own, out, {.unit = debug_channel()});
    write_line(out, debug_channel(), hyphens);
  } else {
    pp_dump_character_scalar_noalloc("NAME", table.name, inner);
    pp_dump_character_scalar("RNAME", String_array_element{table.rname}, inner);
    pp_dump_character_scalar_noalloc("TYPE", ott_type_int_2_string(table.type), inner);
    pp_dump_logical_scalar("POPULATED", table.populated, inner);
    pp_dump_integer_i8b_scalar("ALLOC_NROWS", table.alloc_nrows, inner);
    pp_dump_logical_scalar("SOMETHING_ALLOCATED", table.something_allocated, inner);
    pp_dump_integer_i8b_scalar("NROWS", table.nrows, inner);
    cit_dump(table.cinfo, "CINFO", inner);
    dump_list("NTITLES", table.ntitles, "TITLE", "TITLES", table.titles, inner,
              [](const Title_footnote& tf, std::int64_t l) { tft_dump(tf, l); });
    dump_list("NFOOTNOTES", table.nfootnotes, "FOOTNOTE", "FOOTNOTES", table.footnotes, inner,
              [](const Title_footnote& tf, std::int64_t l) { tft_dump(tf, l); });
    dump_list("NSPAN_COL_LABELS", table.nspan_col_labels, "SPAN_LABELS", "SPAN_LABELS", table.span_labels, inner,
              [](const Spanning_label& s, std::int64_t l) { slt_dump(s, l); });
    nwk_dump_label("LINE_INSERTS", {.level = inner, .own_line = true});
    lits_dump(table.line_inserts, inner + 1);
    // Without data the three matrices are left out, but the counts and lists above stay. In the
    // prettified form the same flag drops the leading fields instead, and the table is still
    // printed.
    if (with_data) {
      pp_dump_real_matrix("REAL_COL", table.real_col, {.level = inner});
      pp_dump_integer_i8b_matrix("INTEGER_COL", table.integer_col, {.level = inner});
      pp_dump_string_matrix("STRING_COL", table.string_col, {.level = inner});
    }
  }
  dump_title(label, {.framed = true, .closing = true, .level = level});
}

}  // namespace tarvex
