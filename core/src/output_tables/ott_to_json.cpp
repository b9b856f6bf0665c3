// The JSON forms of a result table: its object in the store's listing (sizes
// of the data copy, kind, rows, columns and, in the full form, titles,
// spanning labels, inserted lines and footnotes), one column's description,
// one column's values, and the titles and footnotes documents.
//
// Column values are the one form whose size follows the rows: their text is
// written straight from the stores, value by value through the JSON
// printer, instead of building a tree node per value, so a million-row
// column costs its text and little more.
#include <algorithm>
#include <string>

#include "json/get_value_from_jptr_ib.hpp"
#include "string_utilities.hpp"
#include "json/report_json_error_ib.hpp"
#include "output_table_type.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

std::string i2s(std::int64_t v) { return to_string_integer_i8b(v); }

// Bytes of the texts of one string column's rows 1..nrows.
std::int64_t text_length(const Output_table& t, std::int64_t p) {
  // One string column's texts are summed here for both sizes that need them: the listing's "lcv"
  // in fill_table_object and the printing size in ott_to_jstr.
  return sat_combined_length(t.string_col(p), t.nrows);
}

void fill_table_object(const Output_table& t, Error_handler& errh, Json_context& ctx, Json_value* o, bool full) {
  const Column_info& ci = t.cinfo;
  // The character count starts with one extra character per string entry, and the loop adds the
  // texts themselves. With 3 rows, 2 string columns and texts of 10 and 4 bytes, "lcv" is 3 * 2 +
  // 10 + 4 = 20.
  std::int64_t lcv = t.nrows * ci.nc_string;
  for (std::int64_t p = 1; p <= ott_string_arrays_used(t); ++p) lcv += text_length(t, p);
  json_add_integer(ctx, o, "lrv", t.nrows * ci.nc_real);
  json_add_integer(ctx, o, "liv", t.nrows * ci.nc_integer);
  json_add_integer(ctx, o, "lcv", lcv);
  json_add_string(ctx, o, "type", ott_type_int_2_string(t.type, false));
  json_add_integer(ctx, o, "nrows", t.nrows);
  cit_add_to_jptr(ci, errh, ctx, o, full);
  // The short form ends here, so titles, spanning labels, inserted lines and footnotes cost
  // nothing in a plain listing.
  if (!full) return;
  ott_add_title_footnotes_to_jptr(errh, ctx, o, t.ntitles, t.titles, "titles");
  // An allocated but empty label list gives no member at all, the same result as a list that was
  // never allocated.
  if (t.span_labels.allocated() && t.span_labels.size() >= 1) {
    Json_value* labels = json_add_array(ctx, o, "spanning_labels");
    // The stated count is capped by the allocated size, so a count larger than the array can't
    // index past its end. The loop also does nothing when the array member could not be added.
    const std::int64_t n = std::min(t.nspan_col_labels, t.span_labels.size());
    for (std::int64_t m = 1; m <= n && labels; ++m) slt_add_to_jptr(t.span_labels(m), errh, ctx, labels);
  }
  // Inserted lines travel whenever the table has them, labels or not.
  lits_add_to_jptr(t.line_inserts, errh, ctx, o, "line_inserts");
  ott_add_title_footnotes_to_jptr(errh, ctx, o, t.nfootnotes, t.footnotes, "footnotes");
}

// Gate shared by ott_add_to_jptr and ott_to_jptr. A table that is registered but not yet filled,
// or that has no rows or no columns, has no JSON object and therefore doesn't appear in the
// store's listing.
bool has_content(const Output_table& t) { return t.populated && t.nrows > 0 && t.cinfo.ncol > 0; }

// The column icol when it can be written as values; 0 after a message.
const Individual_column_info* value_column(const Output_table& t, Error_handler& errh, std::int64_t icol) {
  // Column numbers start at 1. The range is checked before columns(icol) is touched, so 0, which
  // cit_find_column gives for an unknown name, ends in a message and not in an access outside the
  // array.
  if (icol < 1 || icol > cit_columns_described(t.cinfo)) {
    eht_add(errh, {.message = i2s(icol) + " is an invalid column ID", .etype = etype_internal});
    return nullptr;
  }
  const Individual_column_info& c = t.cinfo.columns(icol);
  // Logical and JSON columns are refused along with unknown codes. The callers depend on this:
  // their switches name real and integer and let the default branch stand for string.
  if (c.type != ot_col_type_real && c.type != ot_col_type_integer && c.type != ot_col_type_string) {
    eht_add(errh, {.message = "unexpected column type: " + ot_col_type_int_2_string(c.type), .etype = etype_internal});
    return nullptr;
  }
  return &c;
}

// Expects a column accepted by value_column. c.pos is the column's place within the store of its
// own value type, not its place in the table, which is why it can't be replaced by the column
// number.
void add_column_values(const Output_table& t, Json_context& ctx, Json_value* array, const Individual_column_info& c) {
  for (std::int64_t r = 1; r <= t.nrows; ++r) {
    switch (c.type) {
      case ot_col_type_real: json_add_real(ctx, array, "", ott_real_entry(t, c.pos, r)); break;
      case ot_col_type_integer: json_add_integer(ctx, array, "", ott_integer_entry(t, c.pos, r)); break;
      default: {
        const std::string* s = ott_string_entry(t, c.pos, r);
        // A missing string entry is written as an empty text. The array keeps exactly one element
        // per row, so element r still belongs to row r.
        json_add_string(ctx, array, "", s ? std::string_view(*s) : std::string_view());
        break;
      }
    }
  }
}

}  // namespace

Json_value* ott_add_to_jptr(const Output_table& table, Error_handler& errh, Json_context& ctx, Json_value* parent,
                            std::optional<bool> full) {
  Frame frame(errh, "OTT_ADD_TO_JPTR");
  // Nothing has been added to the parent at this point, so a null result can mean an empty table
  // as well as a failed addition.
  if (!has_content(table)) return nullptr;
  Json_value* o = json_add_object(ctx, parent, table.name);
  if (o) fill_table_object(table, errh, ctx, o, full.value_or(false));
  parse_any_json_errors(errh, ctx);
  return o;
}

// Same content as ott_add_to_jptr, but the object becomes the root of a new tree that the caller
// owns. The table's name is then the name of the root and not the key of a member.
Json_tree ott_to_jptr(const Output_table& table, Error_handler& errh, Json_context& ctx, std::optional<bool> full) {
  Frame frame(errh, "OTT_ADD_TO_JPTR");
  if (!has_content(table)) return nullptr;
  Json_tree root = json_new_object(table.name);
  fill_table_object(table, errh, ctx, root.get(), full.value_or(false));
  parse_any_json_errors(errh, ctx);
  return root;
}

std::string ott_to_jstr(const Output_table& table, Error_handler& errh, const Ott_to_jstr_args& args) {
  Frame frame(errh, "OTT_TO_JSTR");
  // Two different results share this function: the whole table's object when no column is asked
  // for, or else the description of one column, which holds no values.
  if (!args.column) {
    Json_context ctx;
    const Json_tree root = ott_to_jptr(table, errh, ctx, args.full);
    return json_print(root.get());
  }
  const std::int64_t icol = cit_find_column(table.cinfo, *args.column);
  if (icol == 0) {
    // An optional column that isn't found gives an empty text without a message, so the caller has
    // to test for the empty text itself.
    if (args.optional.value_or(false)) return {};
    std::string message = "unable to find " + std::string(without_trailing_blanks(*args.column));
    if (!table.name.empty()) message += " in table " + table.name;
    eht_add(errh, {.message = message, .ecode = ehc_invalid_syntax});
    return {};
  }
  const Individual_column_info& c = table.cinfo.columns(icol);
  // For real and integer columns the size is the number of values. String columns replace it below
  // by a length in characters.
  std::int64_t size = table.nrows;
  // The string store is checked before text_length uses it, first that it exists and then that it
  // reaches c.pos. Both failures are internal errors because the column's description and the data
  // disagree.
  if (c.type == ot_col_type_string) {
    if (!table.string_col.allocated()) {
      eht_add(errh, {.message = "pos = " + i2s(c.pos) + ", but string_col is not allocated", .etype = etype_internal});
      return {};
    }
    if (c.pos < 1 || table.string_col.size() < c.pos) {
      eht_add(errh, {.message = "pos = " + i2s(c.pos) + ", but size(string_col) = " + i2s(table.string_col.size()),
                     .etype = etype_internal});
      return {};
    }
    // Each row adds two quotes and a comma, and the brackets add 2. For the texts ab, c and an
    // empty one this gives 3 + 3 * 3 + 2 = 14, one more than the 13 characters of ["ab","c",""],
    // because the last value has no comma. Escapes inside the texts are not counted.
    size = text_length(table, c.pos) + 3 * table.nrows + 2;
  }
  return icit_to_jstr(c, errh, {.full = args.full, .nrows = table.nrows, .size = size});
}

Json_value* ott_add_table_column_to_jptr(const Output_table& table, Error_handler& errh, Json_context& ctx,
                                         Json_value* node, std::int64_t icol,
                                         std::optional<std::string_view> array_name) {
  Frame frame(errh, "OTT_ADD_TABLE_COLUMN_TO_JPTR");
  const Individual_column_info* c = value_column(table, errh, icol);
  if (!c) return nullptr;
  // The caller's array name wins, then the column's tag. A column without a tag gets an empty
  // member name.
  const std::string name = array_name ? std::string(*array_name) : c->tag.value_or(std::string());
  Json_value* array = json_add_array(ctx, node, name);
  if (array) add_column_values(table, ctx, array, *c);
  parse_any_json_errors(errh, ctx);
  return array;
}

Json_tree ott_table_column_to_jptr(const Output_table& table, Error_handler& errh, Json_context& ctx,
                                   std::int64_t icol, std::optional<std::string_view> array_name) {
  // No frame is opened here because the called function opens its own. If it refuses the column,
  // the caller still gets a root object, without members, and the message is in the error handler.
  Json_tree root = json_new_object("TOP_LEVEL");
  ott_add_table_column_to_jptr(table, errh, ctx, root.get(), icol, array_name);
  return root;
}

std::string ott_table_column_to_jstr(const Output_table& table, Error_handler& errh, std::int64_t icol) {
  Frame frame(errh, "OTT_TABLE_COLUMN_TO_JSTR");
  const Individual_column_info* c = value_column(table, errh, icol);
  if (!c) return {};
  // The printed skeleton {"<tag>":[]} with the values written in between.
  Json_context ctx;
  Json_tree root = json_new_object("TOP_LEVEL");
  // The tag goes through the JSON printer as a member name, so any escaping it needs is done there
  // and not by hand.
  json_add_array(ctx, root.get(), c->tag.value_or(std::string()));
  std::string text = json_print(root.get());
  // With the tag x, the skeleton {"x":[]} has 8 characters and is cut to the 6 of {"x":[ so that
  // values can follow directly.
  text.resize(text.size() - 2);  // drops the closing "]}"
  // A first guess of the size (a separator and a few characters per value)
  // saves most of the re-allocations of a long column.
  text.reserve(text.size() + static_cast<std::size_t>(std::max<std::int64_t>(table.nrows, 0)) * 8 + 2);
  // One node is created with the column's value type and then refilled for every row. This is what
  // keeps a long column from building a node per value.
  Json_tree scratch;
  switch (c->type) {
    case ot_col_type_real: scratch = json_new_real("", 0.0); break;
    case ot_col_type_integer: scratch = json_new_integer("", 0); break;
    default: scratch = json_new_string("", ""); break;
  }
  for (std::int64_t r = 1; r <= table.nrows; ++r) {
    // The comma goes before every value except the first, so no trailing comma is left, and a
    // column without rows closes to an empty array.
    if (r > 1) text += ',';
    switch (c->type) {
      case ot_col_type_real: json_set_real(ctx, scratch.get(), ott_real_entry(table, c->pos, r)); break;
      case ot_col_type_integer: json_set_integer(ctx, scratch.get(), ott_integer_entry(table, c->pos, r)); break;
      default: {
        const std::string* s = ott_string_entry(table, c->pos, r);
        json_set_string(ctx, scratch.get(), s ? std::string_view(*s) : std::string_view());
        break;
      }
    }
    json_print_append(text, scratch.get());
  }
  text += "]}";
  parse_any_json_errors(errh, ctx);
  return text;
}

void ott_add_title_footnotes_to_jptr(Error_handler& errh, Json_context& ctx, Json_value* node, std::int64_t count,
                                     const Array1<Title_footnote>& list, std::string_view member) {
  Frame frame(errh, "OTT_ADD_TITLE_FOOTNOTES_TO_JPTR");
  // Without entries the member is left out altogether, so the titles and footnotes documents are
  // then objects without members.
  if (count <= 0 || !list.allocated()) return;
  Json_value* array = json_add_array(ctx, node, member);
  const std::int64_t n = std::min(count, list.size());
  for (std::int64_t i = 1; i <= n && array; ++i) tft_add_to_jptr(list(i), errh, ctx, array);
  parse_any_json_errors(errh, ctx);
}

std::string ott_titles_to_jstr(const Output_table& table, Error_handler& errh) {
  Frame frame(errh, "OTT_TITLES_TO_JSTR");
  Json_context ctx;
  const Json_tree root = json_new_object("TOP_LEVEL");
  ott_add_title_footnotes_to_jptr(errh, ctx, root.get(), table.ntitles, table.titles, "titles");
  return json_print(root.get());
}

std::string ott_footnotes_to_jstr(const Output_table& table, Error_handler& errh) {
  Frame frame(errh, "OTT_FOOTNOTES_TO_JSTR");
  Json_context ctx;
  const Json_tree root = json_new_object("TOP_LEVEL");
  ott_add_title_footnotes_to_jptr(errh, ctx, root.get(), table.nfootnotes, table.footnotes, "footnotes");
  return json_print(root.get());
}

void ott_set_title_footnotes_from_jptr(Error_handler& errh, Json_context& ctx, const Json_value* node,
                                       std::int64_t& count, Array1<Title_footnote>& list, std::string_view member) {
  Frame frame(errh, "OTT_SET_TITLE_FOOTNOTES_FROM_JPTR");
  // The old list is dropped before the node is examined. An absent member, a member of the wrong
  // kind or a failed allocation therefore all leave an empty list with count 0.
  list.deallocate();
  count = 0;
  const Json_value* array = json_find(node, member);
  if (array) {
    if (array->kind() != Json_kind::array) {
      // The error is recorded in the JSON context and reaches the error handler through the call
      // at the end of this function.
      json_raise(ctx, "the member \"" + std::string(member) + "\" is not an array");
    } else if (!list.try_allocate(1, array->child_count())) {
      eht_add_alloc_fail(errh, array->child_count());
      return;
    } else {
      for (std::int64_t i = 1; i <= array->child_count(); ++i) tft_set_from_jptr(list(i), errh, ctx, array->child(i));
      // The count is set after the entries have been read, from the same child count that sized
      // the list.
      count = array->child_count();
    }
  }
  parse_any_json_errors(errh, ctx);
}

void ott_set_from_jptr(Output_table& table, Error_handler& errh, Json_context& ctx, const Json_value* node) {
  Frame frame(errh, "OTT_SET_FROM_JPTR");
  table.populated = true;
  // The number is read into a local variable, so a value outside the range never reaches
  // table.nrows.
  std::int64_t nrows = table.nrows;
  get_value_from_jptr_integer_i8b_by_key(errh, ctx, node, "nrows", nrows);
  if (errh.terminate) return;
  // The row count sizes every loop and data copy of the table: it must be
  // one that the host's 4-byte counts can deliver.
  if (nrows < 0 || nrows > ott_max_rows) {
    eht_add(errh, {.message = "nrows = " + i2s(nrows) + " is out of range (0 to " + i2s(ott_max_rows) + ")",
                   .ecode = ehc_invalid_input});
    return;
  }
  table.nrows = nrows;
  // The column descriptions are read from the same node, because fill_table_object writes them as
  // direct members of the table's object.
  cit_set_from_jptr(table.cinfo, errh, ctx, node);
  if (errh.terminate) return;
  ott_set_title_footnotes_from_jptr(errh, ctx, node, table.ntitles, table.titles, "titles");
  std::string type;
  get_value_from_jptr_string_by_key(errh, ctx, node, "type", type);
  table.type = ott_type_string_2_int(type);
  const Json_value* labels = json_find(node, "spanning_labels");
  // Labels are optional: an absent member, or one that is not an array, is passed over without a
  // message.
  if (labels && labels->kind() == Json_kind::array) {
    const std::int64_t n = labels->child_count();
    if (table.span_labels.allocated() || !table.span_labels.try_allocate(1, n)) {
      eht_add_alloc_fail(errh, n);
      return;
    }
    for (std::int64_t m = 1; m <= n; ++m) slt_set_from_jptr(table.span_labels(m), errh, ctx, labels->child(m));
    table.nspan_col_labels = n;
  }
  ott_set_title_footnotes_from_jptr(errh, ctx, node, table.nfootnotes, table.footnotes, "footnotes");
  parse_any_json_errors(errh, ctx);
}

}  // namespace tarvex
