// One named result table: its kind, typed columns (Column_info), values in
// three stores (8-byte reals, 8-byte integers, texts), titles, footnotes,
// spanning labels and inserted text lines.
//
// Producers register a table in their object's store, set it up with a name
// and an expected row count, add columns in display order, fill values row
// by row (ott_next_row and the setters, at most five values per call and
// kind) or column by column, then decorate it. Printing, JSON and the data
// copy only read it.
//
// Data of one kind is stored position first: real_col(p, r) is the real
// column at position p, row r, so one row's values lie next to each other.
// All row, column and position numbers count from 1.
//
// Failures are messages on the caller's handler (internal errors, type 999,
// and allocation failures, code -999, terminate); the operation returns and
// the producer tests errh.terminate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "column_info_type.hpp"
#include "error_handler_type.hpp"
#include "json_value.hpp"
#include "lbound_array.hpp"
#include "line_inserts_type.hpp"
#include "output_scalar_type.hpp"
#include "print_sink.hpp"
#include "spanning_label_type.hpp"
#include "string_array_type.hpp"
#include "string_utilities.hpp"
#include "text_output.hpp"
#include "title_footnote_type.hpp"

namespace tarvex {

// Table kinds.
inline constexpr std::int64_t ott_type_unknown = 0;
inline constexpr std::int64_t ott_type_table = 1;
inline constexpr std::int64_t ott_type_sparse_mtx = 2;
inline constexpr std::int64_t ott_type_packed_sym_mtx = 3;
// Kind 4 has no name: the pedigree-inverse object's A-inverse table (a sparse
// matrix as value and identifier columns), printed like an ordinary table.
inline constexpr std::int64_t ott_type_ainv_table = 4;
inline constexpr std::int64_t ott_type_full_mtx = 5;

// The most rows a table read from JSON may claim: the largest count the
// host's 4-byte data copy can deliver.
inline constexpr std::int64_t ott_max_rows = 2147483647;

struct Output_table {
  bool populated = false;
  std::optional<std::string> rname;
  std::string name;
  std::int64_t nrows = 0;
  std::int64_t type = ott_type_unknown;
  std::int64_t nspan_col_labels = 0;
  Array1<Spanning_label> span_labels;
  Column_info cinfo;
  Line_inserts line_inserts;
  std::int64_t alloc_nrows = 0;
  bool something_allocated = false;
  Array1<String_array> string_col;
  Array2<double> real_col;
  Array2<std::int64_t> integer_col;
  std::int64_t irow = 0;
  std::int64_t ic_string = 0;
  std::int64_t ic_real = 0;
  std::int64_t ic_integer = 0;
  std::int64_t ntitles = 0;
  std::int64_t nfootnotes = 0;
  Array1<Title_footnote> titles;
  Array1<Title_footnote> footnotes;
};

// ---- building (setup, columns, values, decorations) ----

struct Ott_setup_args {
  std::optional<std::int64_t> nrows;
  std::optional<std::int64_t> nreal;
  std::optional<std::int64_t> ninteger;
  std::optional<std::int64_t> nstring;
  std::optional<std::int64_t> ntitles;
  std::optional<std::int64_t> nfootnotes;
  std::optional<std::int64_t> type;  // default ott_type_table
  std::optional<std::string> rname;  // default the routine on top of the handler's stack
};
void ott_setup(Output_table& table, Error_handler& errh, std::string_view name, const Ott_setup_args& args = {});
void ott_reset(Output_table& table);

struct Ott_alloc_args {
  std::optional<std::int64_t> nreal;
  std::optional<std::int64_t> ninteger;
  std::optional<std::int64_t> nstring;
  std::optional<bool> columns_may_grow;  // default false
  std::optional<bool> rows_may_grow;     // default false
  std::optional<bool> exact;             // default true
};
void ott_alloc_data_stores(Output_table& table, Error_handler& errh, std::int64_t nrows,
                           const Ott_alloc_args& args = {});

struct Ott_column_args {
  std::optional<std::string> name;    // display name (heading)
  std::optional<std::string> fmt;     // edit descriptor, e.g. "F10.3"
  std::optional<std::string> cutoff;  // e.g. "<0.001", ">=5"
  std::optional<std::int64_t> justify;
  std::optional<bool> display_missing;
};
// `type` is ot_col_type_integer, ot_col_type_real or ot_col_type_string.
void ott_add_column(Output_table& table, Error_handler& errh, std::int64_t type, std::string_view tag,
                    const Ott_column_args& args = {});

void ott_next_row(Output_table& table, Error_handler& errh);
// Values count from the first: value j+1 counts only when values 1..j are given.
void ott_set_real_values(Output_table& table, Error_handler& errh, std::optional<double> v1,
                         std::optional<double> v2 = std::nullopt, std::optional<double> v3 = std::nullopt,
                         std::optional<double> v4 = std::nullopt, std::optional<double> v5 = std::nullopt);
void ott_set_integer_values(Output_table& table, Error_handler& errh, std::optional<std::int64_t> v1,
                            std::optional<std::int64_t> v2 = std::nullopt,
                            std::optional<std::int64_t> v3 = std::nullopt,
                            std::optional<std::int64_t> v4 = std::nullopt,
                            std::optional<std::int64_t> v5 = std::nullopt);
void ott_set_string_values(Output_table& table, Error_handler& errh, std::optional<std::string_view> v1,
                           std::optional<std::string_view> v2 = std::nullopt,
                           std::optional<std::string_view> v3 = std::nullopt,
                           std::optional<std::string_view> v4 = std::nullopt,
                           std::optional<std::string_view> v5 = std::nullopt);

// Fills a whole column (icol: overall column number) from values[0],
// values[stride], ... (count elements).
void ott_set_column_real_wp(Output_table& table, Error_handler& errh, std::int64_t icol, const double* values,
                            std::int64_t count, std::int64_t stride = 1);
void ott_set_column_real_wp(Output_table& table, Error_handler& errh, std::int64_t icol,
                            std::span<const double> values);
void ott_set_column_integer(Output_table& table, Error_handler& errh, std::int64_t icol,
                            const std::int64_t* values, std::int64_t count, std::int64_t stride = 1);
void ott_set_column_integer(Output_table& table, Error_handler& errh, std::int64_t icol,
                            std::span<const std::int64_t> values);

void ott_flag_as_populated(Output_table& table, Error_handler& errh);
void ott_resize(Output_table& table, Error_handler& errh);

void ott_add_title(Output_table& table, Error_handler& errh, std::string_view text,
                   std::optional<std::int64_t> kind = std::nullopt,
                   std::optional<std::int32_t> unit = std::nullopt);
void ott_add_footnote(Output_table& table, Error_handler& errh, std::string_view text,
                      std::optional<std::int64_t> kind = std::nullopt,
                      std::optional<std::int32_t> unit = std::nullopt);
void ott_add_spanning_label(Output_table& table, Error_handler& errh, std::string_view text,
                            std::optional<std::int64_t> from_col = std::nullopt,
                            std::optional<std::int64_t> to_col = std::nullopt,
                            std::optional<bool> main_label = std::nullopt);
void ott_insert_text(Output_table& table, Error_handler& errh, std::string_view text);

std::string ott_type_int_2_string(std::int64_t code, std::optional<bool> with_code = std::nullopt);
std::int64_t ott_type_string_2_int(std::string_view text);

// The span of a label over `ncol` columns: from raised to 1, to outside
// 1..ncol taken as ncol, from lowered to to.
void ott_get_span_label_to_from(std::int64_t ncol, std::int64_t& from, std::int64_t& to);
// b + r*s, or with the flag b + 3*r*s + 2*s, plus s + 1 more when s >= 2.
std::int64_t adjust_string_info_size(std::int64_t base, std::int64_t rows, std::int64_t length,
                                     std::optional<bool> flag = std::nullopt);

// Entry r of the string column at position p, or nullptr when never set.
const std::string* ott_string_entry(const Output_table& table, std::int64_t p, std::int64_t r);
// Cell r of the real or integer column at position p; a cell outside the
// store's extent reads as never set (0).
double ott_real_entry(const Output_table& table, std::int64_t p, std::int64_t r);
std::int64_t ott_integer_entry(const Output_table& table, std::int64_t p, std::int64_t r);
// The string columns that have a store: nc_string, cut to the stores held.
std::int64_t ott_string_arrays_used(const Output_table& table);

// ---- text printing ----

struct Ott_print_args {
  std::optional<std::int32_t> unit;      // default 6
  std::optional<std::int64_t> per_line;  // values per line of the transposed and triangle layouts
  std::optional<bool> transposed;        // default false
};
// Prints titles, the table and footnotes on the unit through `out`.
void ott_pretty_print(const Output_table& table, Error_handler& errh, const Text_output& out,
                      const Ott_print_args& args = {});
// The same on the numbered file units (unit 6 is standard output).
void ott_pretty_print(const Output_table& table, Error_handler& errh, const Ott_print_args& args = {});
// The text that printing on the unit (default 6) writes.
std::string ott_pretty_print_to_string(const Output_table& table, Error_handler& errh,
                                       const Ott_print_args& args = {});

// The pieces of printing, on an open line-oriented sink.
void ott_pretty_print(const Output_table& table, Error_handler& errh, Print_sink& out,
                      const Ott_print_args& args = {});
void ott_print_footnotes(const Output_table& table, Print_sink& out,
                         std::optional<bool> only_restricted = std::nullopt);
void ott_sanity_check_table(const Output_table& table, Error_handler& errh);

// The per-column data formats of one print (fmt(1..ncol)).
Array1<std::string> ott_column_formats(const Output_table& table);
void ott_pretty_print_table(const Output_table& table, Error_handler& errh, Print_sink& out,
                            Array1<std::string>& fmt);
void ott_pretty_print_table_transposed(const Output_table& table, Error_handler& errh, Print_sink& out,
                                       Array1<std::string>& fmt, std::optional<std::int64_t> per_line = std::nullopt);
void ott_pretty_print_packed_sym_mtx(const Output_table& table, Error_handler& errh, Print_sink& out,
                                     const Array1<std::string>& fmt,
                                     std::optional<std::int64_t> per_line = std::nullopt);
void ott_display_value(const Output_table& table, Print_sink& out, std::int64_t row, std::int64_t col,
                       std::string_view data_format, std::string_view text_format, std::int32_t width);

// ---- JSON form ----

// Adds the table's object, named after the table, to `parent` ("lrv",
// "liv", "lcv", "type", "nrows", the columns and, in the full form, titles,
// spanning labels, inserted lines and footnotes) and returns it. A table
// that is not populated, or has no rows or no columns, adds nothing
// (nullptr). Frame "OTT_ADD_TO_JPTR".
Json_value* ott_add_to_jptr(const Output_table& table, Error_handler& errh, Json_context& ctx, Json_value* parent,
                            std::optional<bool> full = std::nullopt);
// The same object as the root of a fresh tree (the form for an empty
// parent); nullptr when the table adds nothing.
Json_tree ott_to_jptr(const Output_table& table, Error_handler& errh, Json_context& ctx,
                      std::optional<bool> full = std::nullopt);

struct Ott_to_jstr_args {
  std::optional<bool> full;
  std::optional<std::string> column;  // a column's tag: that column's description instead
  std::optional<bool> optional;       // a missing column gives an empty text and no message
};
// The table's object as text (empty for an empty table), or one column's
// description with its "nrows" and "size". Frame "OTT_TO_JSTR".
std::string ott_to_jstr(const Output_table& table, Error_handler& errh, const Ott_to_jstr_args& args = {});

// Adds the array named `array_name` (default the column's tag) of the
// values of rows 1..nrows of column icol to `node`. Frame
// "OTT_ADD_TABLE_COLUMN_TO_JPTR".
Json_value* ott_add_table_column_to_jptr(const Output_table& table, Error_handler& errh, Json_context& ctx,
                                         Json_value* node, std::int64_t icol,
                                         std::optional<std::string_view> array_name = std::nullopt);
// The same array in a fresh root object "TOP_LEVEL" (the form for an empty node).
Json_tree ott_table_column_to_jptr(const Output_table& table, Error_handler& errh, Json_context& ctx,
                                   std::int64_t icol, std::optional<std::string_view> array_name = std::nullopt);
// The text of that root: an object whose one member, the column's tag,
// holds the values. Frame "OTT_TABLE_COLUMN_TO_JSTR".
std::string ott_table_column_to_jstr(const Output_table& table, Error_handler& errh, std::int64_t icol);

// {"titles": [...]} and {"footnotes": [...]}; an empty object without any.
std::string ott_titles_to_jstr(const Output_table& table, Error_handler& errh);
std::string ott_footnotes_to_jstr(const Output_table& table, Error_handler& errh);
// Adds the array `member` with entries 1..count of the list (nothing when
// count is 0 or the list does not exist). Frame "OTT_ADD_TITLE_FOOTNOTES_TO_JPTR".
void ott_add_title_footnotes_to_jptr(Error_handler& errh, Json_context& ctx, Json_value* node, std::int64_t count,
                                     const Array1<Title_footnote>& list, std::string_view member);

// Sets the table from its object: "nrows", the columns, "titles", "type",
// "spanning_labels" and "footnotes" (no data, name, creating routine or
// inserted lines). Frame "OTT_SET_FROM_JPTR". "nrows" outside
// 0..ott_max_rows is refused (code 3) and changes nothing; a refused column
// list leaves the table without columns.
void ott_set_from_jptr(Output_table& table, Error_handler& errh, Json_context& ctx, const Json_value* node);
// Re-reads a title or footnote list from the array `member`; count becomes
// its element count (0 without the member). Frame
// "OTT_SET_TITLE_FOOTNOTES_FROM_JPTR".
void ott_set_title_footnotes_from_jptr(Error_handler& errh, Json_context& ctx, const Json_value* node,
                                       std::int64_t& count, Array1<Title_footnote>& list, std::string_view member);

// ---- debug dump ----

struct Ott_dump_args {
  std::optional<bool> with_data;   // default true
  std::optional<bool> prettified;  // default false
  std::optional<std::int64_t> indent;
};
// Dumps the table's fields on the debug channel, or (prettified, with data
// stores) a few fields and the printed table between two lines of hyphens.
void ott_dump(const Output_table& table, std::string_view label, const Ott_dump_args& args = {});

// ---- data copy into the host's buffers ----

struct Ott_squash_args {
  std::optional<bool> row_major;      // default true
  std::optional<std::string> request;  // the host's request text (table, or table:column)
  std::optional<std::int64_t> icol;   // the column found for it, 0 for the whole table
};

// What the common part of the copy found: the column, its position, the
// order of the texts, and the sizes the three buffers need.
struct Ott_squash_shared {
  bool proceed = false;    // false after a message: nothing more is copied
  bool too_small = false;  // the capacities now hold the sizes needed
  bool row_major = true;   // order of the texts actually used
  std::int64_t pos = 0;
  std::int64_t icol = 0;
  std::int64_t reals_needed = 0;
  std::int64_t integers_needed = 0;
  std::int64_t texts_needed = 0;
};

// Checks the request and the capacities (each capacity smaller than its size
// is reported with code 5 and overwritten with the size needed; nothing is
// copied), then copies the reals and the NUL-terminated texts. Frame
// "OTT_SQUASH_TABLE_DATA_SHARED".
Ott_squash_shared ott_squash_table_data_shared(const Output_table& table, Error_handler& errh, double* reals,
                                               std::int64_t& reals_capacity, std::int64_t& integers_capacity,
                                               std::string& texts, std::int64_t& texts_capacity,
                                               const Ott_squash_args& args);
// The copy with 4-byte integers and capacities: a value outside the 4-byte
// range is reported (code 3, naming its column) and nothing is copied.
// Frame "OTT_SQUASH_TABLE_DATA_I4B".
void ott_squash_table_data_i4b(const Output_table& table, Error_handler& errh, double* reals,
                               std::int32_t& reals_capacity, std::int32_t* integers, std::int32_t& integers_capacity,
                               std::string& texts, std::int32_t& texts_capacity, const Ott_squash_args& args = {});
// The copy with 8-byte integers and capacities (same frame name).
void ott_squash_table_data_i8b(const Output_table& table, Error_handler& errh, double* reals,
                               std::int64_t& reals_capacity, std::int64_t* integers, std::int64_t& integers_capacity,
                               std::string& texts, std::int64_t& texts_capacity, const Ott_squash_args& args = {});

}  // namespace tarvex
