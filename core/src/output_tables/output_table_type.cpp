// Building result tables: setup, sizing of the data stores, columns, row and
// column filling, decorations and kind names (see output_table_type.hpp).
//
// Stores are sized once when the producer announces its row count; rows
// beyond the announced count grow every store by exactly one row. Reads of
// cells outside a store's extent (a store left shorter than nrows by a
// failed or partial sizing) count as never set, so that no reader indexes
// past a store.
#include "output_table_type.hpp"

#include <algorithm>
#include <utility>

#include "alloc_failure.hpp"
#include "alloc_utils.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

std::string i2s(std::int64_t v) { return to_string_integer_i8b(v); }

// Records the message and leaves control with the caller, so a routine that reports a problem
// through it also has to return by itself before it touches the table further.
void internal_error(Error_handler& errh, std::string message, std::optional<std::int32_t> id = std::nullopt) {
  eht_add(errh, {.message = std::move(message), .etype = etype_internal, .id = id});
}

// Grows a list of records to exactly n entries (never shrinks), keeping the
// old entries; a failed allocation (under eht_try_alloc) leaves the list
// unchanged.
template <class T>
void grow_list(Array1<T>& list, std::int64_t n) {
  // An unallocated list starts from an empty vector, so the resize below serves the first entry
  // and later ones alike. Growing may move the entries, so callers take their reference to the new
  // entry after this call.
  if (!list.allocated()) list = Array1<T>::from(std::vector<T>{});
  if (list.size() < n) list.vec().resize(static_cast<std::size_t>(n));
}

// Counts how many of up to five values were given, from the first on.
template <class T>
std::int64_t leading_count(const std::optional<T>* values) {
  // The count stops at the first gap: for 1.5, none, 2.5 it is 1 and the third value is ignored.
  // The array behind the pointer must hold five elements.
  std::int64_t k = 0;
  while (k < 5 && values[k]) ++k;
  return k;
}

// The row being filled must be inside the stores; otherwise the producer has
// not started a row (or the stores could not be sized) and nothing is written.
bool row_is_open(const Output_table& table, Error_handler& errh, std::string_view kind) {
  // This tests the announced row count only. The setters check the shape of their own store
  // afterwards, because one kind of store can be sized apart from the others.
  if (table.irow >= 1 && table.irow <= table.alloc_nrows) return true;
  internal_error(errh, std::string(kind) + " values added for row " + i2s(table.irow) + " of table " +
                           table.name + ", but no such row has been started");
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Setup and reset

void ott_reset(Output_table& table) {
  cit_reset(table.cinfo);
  lits_reset(table.line_inserts);
  // Every member goes back to its default, including name, type, stores and fill cursors. A caller
  // that wants to keep any of them has to set them again after the reset.
  table = Output_table{};
}

// Starts the table afresh, so anything stored in it earlier is dropped. The populated flag is
// raised on the last line only; after an early return for a failed allocation the table still
// counts as not populated, and a later ott_add_title or ott_add_footnote would reset it again.
void ott_setup(Output_table& table, Error_handler& errh, std::string_view name, const Ott_setup_args& args) {
  ott_reset(table);
  table.name = std::string(name);
  table.type = args.type.value_or(ott_type_table);
  // No frame is opened in this routine, so the top of the name stack is still the routine that
  // called ott_setup, and that name is recorded when the caller gives none.
  if (args.rname) {
    table.rname = *args.rname;
  } else if (errh.stack.count >= 1 && errh.stack.names) {
    table.rname = eht_current_rname(errh);
  } else {
    table.rname = std::string();
  }
  // The column counts nreal, ninteger and nstring take effect only together with nrows. Without it
  // no store is sized here, and the stores come into being with the first row or the first whole
  // column.
  if (args.nrows) {
    ott_alloc_data_stores(table, errh, *args.nrows,
                          {.nreal = args.nreal, .ninteger = args.ninteger, .nstring = args.nstring});
    if (errh.terminate) return;
  }
  // This reserves slots without raising ntitles. With 3 reserved, the first title goes into slot 1
  // and the list is not enlarged until a fourth title arrives.
  if (args.ntitles) {
    if (!table.titles.try_allocate(1, *args.ntitles)) {
      eht_add_alloc_fail(errh, *args.ntitles, 4);
      return;
    }
  }
  if (args.nfootnotes) {
    if (!table.footnotes.try_allocate(1, *args.nfootnotes)) {
      eht_add_alloc_fail(errh, *args.nfootnotes, 5);
      return;
    }
  }
  table.populated = true;
}

// ---------------------------------------------------------------------------
// Data stores

void ott_alloc_data_stores(Output_table& table, Error_handler& errh, std::int64_t nrows, const Ott_alloc_args& args) {
  // Sizes the stores of the kinds whose count is given and leaves the other kinds alone. By
  // default neither rows nor columns may grow; callers that extend a table say so explicitly. The
  // numeric stores are laid out with the column position as first index and the table row as
  // second, so real_col.rows() is a number of table columns and real_col.columns() a number of
  // table rows.
  Frame frame(errh, "OTT_ALLOC_DATA_STORES");
  const bool columns_may_grow = args.columns_may_grow.value_or(false);
  const bool rows_may_grow = args.rows_may_grow.value_or(false);
  const bool exact = args.exact.value_or(true);
  nrows = std::max<std::int64_t>(nrows, 0);

  // A row count of 0 means not sized yet, so the first call may set any size. Later, with 100 rows
  // held, a request for 120 is refused unless rows_may_grow is set, while a request for 80 passes;
  // ott_resize relies on that to trim.
  if (table.alloc_nrows == 0) {
    table.alloc_nrows = nrows;
  } else if (!rows_may_grow && table.alloc_nrows < nrows) {
    internal_error(errh, "table too small, alloc_nrows = " + i2s(table.alloc_nrows) +
                             ", number of data points = " + i2s(nrows));
    return;
  }

  if (args.nreal && *args.nreal > 0) {
    const std::int64_t nreal = *args.nreal;
    // The store may already hold more columns than are asked for; the refusal applies only when it
    // is too narrow and the caller has not allowed growth.
    if (table.real_col.allocated() && !columns_may_grow && table.real_col.rows() < nreal) {
      internal_error(errh, "table too small, ncols = " + i2s(table.real_col.rows()) +
                               ", requested column = " + i2s(nreal), 1);
      return;
    }
    // Values already stored are to be kept, and new cells start as 0.0, the same value
    // ott_real_entry returns for a cell outside the store.
    reallocate_real_wp_2d(errh, table.real_col,
                          {.n_rows = nreal, .n_columns = nrows, .keep = true, .exact = exact, .fill = 0.0});
    if (!table.real_col.allocated()) return;
  }
  // A count of 0 allocates nothing but still records the row count and marks the table as sized,
  // which lets ott_next_row take its short path. An absent count changes neither.
  if (args.nreal) {
    table.alloc_nrows = nrows;
    table.something_allocated = true;
  }

  if (args.ninteger && *args.ninteger > 0) {
    const std::int64_t ninteger = *args.ninteger;
    if (table.integer_col.allocated() && !columns_may_grow && table.integer_col.rows() < ninteger) {
      internal_error(errh, "table too small, ncols = " + i2s(table.integer_col.rows()) +
                               ", requested column = " + i2s(ninteger), 2);
      return;
    }
    reallocate_integer_i8b_2d(errh, table.integer_col,
                              {.n_rows = ninteger, .n_columns = nrows, .keep = true, .exact = exact,
                               .fill = std::int64_t{0}});
    if (!table.integer_col.allocated()) return;
  }
  if (args.ninteger) {
    table.alloc_nrows = nrows;
    table.something_allocated = true;
  }

  // Texts are held differently from numbers: string_col is a list with one String_array per string
  // column, and each of these has one element per table row. Adding a column therefore extends the
  // list, and adding a row resizes each array.
  if (args.nstring) {
    const std::int64_t nstring = *args.nstring;
    if (nstring >= 1) {
      if (table.string_col.allocated()) {
        const std::int64_t held = table.string_col.size();
        if (!columns_may_grow && held < nstring) {
          internal_error(errh, "table too small, ncols = " + i2s(held) + ", requested column = " + i2s(nstring), 3);
          return;
        }
        if (held < nstring) {
          Array1<String_array> list;
          if (!list.try_allocate(1, nstring)) {
            eht_add_alloc_fail(errh, nstring);
            return;
          }
          for (std::int64_t p = 1; p <= held; ++p) list(p) = std::move(table.string_col(p));
          for (std::int64_t p = held + 1; p <= nstring; ++p) {
            sat_resize(list(p), errh, nrows);
            if (errh.terminate) return;
          }
          table.string_col = std::move(list);
        }
      } else {
        // The new list is built aside and moved into the table once each of its arrays is sized,
        // so a failure on the way leaves string_col unallocated rather than half built.
        Array1<String_array> list;
        if (!list.try_allocate(1, nstring)) {
          eht_add_alloc_fail(errh, nstring);
          return;
        }
        for (std::int64_t p = 1; p <= nstring; ++p) {
          sat_resize(list(p), errh, nrows);
          if (errh.terminate) return;
        }
        table.string_col = std::move(list);
      }
      // Brings the first nstring arrays to the row count. With nrows = 120, an array of 100 is
      // resized and one of 120 is skipped; one of 150 is resized only when exact is set.
      for (std::int64_t p = 1; p <= nstring; ++p) {
        String_array& sa = table.string_col(p);
        const std::int64_t count = sat_size(sa);
        if (count < nrows || (exact && count != nrows)) {
          sat_resize(sa, errh, nrows);
          if (errh.terminate) return;
        }
      }
    }
    table.alloc_nrows = nrows;
    table.something_allocated = true;
  }
}

// ---------------------------------------------------------------------------
// Columns

void ott_add_column(Output_table& table, Error_handler& errh, std::int64_t type, std::string_view tag,
                    const Ott_column_args& args) {
  // Describes the column first, then makes room for it in the store of its kind. The type decides
  // which counter and which store are concerned; the other two kinds are not touched.
  Frame frame(errh, "OTT_ADD_COLUMN");
  Column_info& ci = table.cinfo;
  const std::int64_t old_ncol = ci.ncol;
  cit_resize(ci, errh, old_ncol + 1, old_ncol);
  if (errh.terminate) return;
  ci.ncol = old_ncol + 1;
  Individual_column_info& col = ci.columns(ci.ncol);
  // Clearing the slot first gives name, format and cutoff their defaults, since the optional
  // arguments below overwrite them only when present.
  icit_reset(col);
  col.type = type;
  col.tag = std::string(tag);
  col.justify = args.justify.value_or(su_justify_right);
  col.display_missing = args.display_missing.value_or(true);
  if (args.name) col.name = *args.name;
  if (args.fmt) col.fmt = *args.fmt;

  if (args.cutoff) {
    const std::string& cut = *args.cutoff;
    std::size_t start = 0;
    // The two-character signs must be tried before the single ones, otherwise "<=0.05" would match
    // "<" and leave "=0.05" to be read as a number. Here it gives less-than-or-equal with start =
    // 2 and the value 0.05, while the label keeps the full text. Without a sign the whole text is
    // read as the number and the cutoff type stays as the reset left it.
    if (cut.size() >= 2 && cut.compare(0, 2, "<=") == 0) {
      col.cutoff_type = cft_cut_less_than_or_equal_to;
      start = 2;
    } else if (cut.size() >= 2 && cut.compare(0, 2, ">=") == 0) {
      col.cutoff_type = cft_cut_greater_than_or_equal_to;
      start = 2;
    } else if (cut.size() >= 2 && cut[0] == '<') {
      col.cutoff_type = cft_cut_less_than;
      start = 1;
    } else if (cut.size() >= 2 && cut[0] == '>') {
      col.cutoff_type = cft_cut_greater_than;
      start = 1;
    }
    bool error = false;
    double value = 0.0;
    to_value_real_wp(std::string_view(cut).substr(start), value, &error);
    if (error) {
      internal_error(errh, cut + " is an invalid cutoff");
      return;
    }
    col.cutoff_val = value;
    col.cutoff_label = cut;
  }

  // The switch picks the counter to raise, and grow asks for one column more than that kind has
  // now. An invalid type returns before a counter is changed.
  std::int64_t* count = nullptr;
  Ott_alloc_args grow{.columns_may_grow = true};
  bool store_exists = false;
  switch (type) {
    case ot_col_type_real:
      count = &ci.nc_real;
      grow.nreal = ci.nc_real + 1;
      store_exists = table.real_col.allocated();
      break;
    case ot_col_type_string:
      count = &ci.nc_string;
      grow.nstring = ci.nc_string + 1;
      store_exists = table.string_col.allocated();
      break;
    case ot_col_type_integer:
      count = &ci.nc_integer;
      grow.ninteger = ci.nc_integer + 1;
      store_exists = table.integer_col.allocated();
      break;
    default:
      internal_error(errh, ot_col_type_int_2_string(type) + " is an invalid column type");
      return;
  }
  *count += 1;
  // Only a store that already exists is widened here, at its present row count. Otherwise raising
  // the counter is enough, because ott_next_row and the whole-column setters size a missing store
  // from these counters.
  if (store_exists) {
    ott_alloc_data_stores(table, errh, table.alloc_nrows, grow);
    if (errh.terminate) return;
  }
  // The position counts within one kind, not across the table: columns added as real, string, real
  // get positions 1, 1 and 2. It is the first index into real_col and integer_col and the list
  // index into string_col.
  col.pos = *count;
  table.populated = true;
}

// ---------------------------------------------------------------------------
// Row-wise filling

void ott_next_row(Output_table& table, Error_handler& errh) {
  Frame frame(errh, "OTT_NEXT_ROW");
  // Moves to the next row and rewinds the three fill cursors, so the values that follow start at
  // the first column of each kind. It has to be called before the first row's values too. nrows is
  // a high-water mark and does not drop when irow lies behind it, as after whole-column filling.
  table.irow += 1;
  table.nrows = std::max(table.nrows, table.irow);
  // Announced rows end here without touching the stores. The second condition matters when a row
  // count is known but no store has been sized yet; then the allocation below must still run.
  if (table.alloc_nrows >= table.nrows && table.something_allocated) {
    table.ic_string = table.ic_real = table.ic_integer = 0;
    return;
  }
  // With 100 rows announced, row 101 raises alloc_nrows to 101 and resizes the stores of all three
  // kinds. This repeats for each further row, so a good row count at setup saves much copying.
  table.alloc_nrows = std::max(table.alloc_nrows, table.nrows);
  ott_alloc_data_stores(table, errh, table.alloc_nrows,
                        {.nreal = table.cinfo.nc_real,
                         .ninteger = table.cinfo.nc_integer,
                         .nstring = table.cinfo.nc_string,
                         .columns_may_grow = true,
                         .rows_may_grow = true,
                         .exact = true});
  if (errh.terminate) return;
  table.ic_string = table.ic_real = table.ic_integer = 0;
}

// Appends up to five values to the current row, from the cursor ic_real on; wider rows take
// several calls. With 7 real columns and 5 already filled, two more go to positions 6 and 7, and a
// further one is refused. All checks come before the first write, so a refused call stores nothing
// and leaves the cursor where it was.
void ott_set_real_values(Output_table& table, Error_handler& errh, std::optional<double> v1, std::optional<double> v2,
                         std::optional<double> v3, std::optional<double> v4, std::optional<double> v5) {
  Frame frame(errh, "OTT_SET_REAL_VALUES");
  const std::optional<double> v[5] = {v1, v2, v3, v4, v5};
  const std::int64_t k = leading_count(v);
  if (k == 0) return;
  const std::int64_t c = table.ic_real;
  if (table.cinfo.nc_real < c + k) {
    internal_error(errh, i2s(k) + " additional real values added for row " + i2s(table.irow) + " making " +
                             i2s(c + k) + " real columns in total, expected at most " + i2s(table.cinfo.nc_real));
    return;
  }
  if (!row_is_open(table, errh, "real")) return;
  // The registered column count and the announced row count may run ahead of what this store
  // really holds, so its own extents are tested before it is indexed.
  if (table.real_col.rows() < c + k || table.real_col.columns() < table.irow) {
    internal_error(errh, "REAL_COL array does not hold row " + i2s(table.irow) + " of table " + table.name);
    return;
  }
  for (std::int64_t j = 1; j <= k; ++j) table.real_col(c + j, table.irow) = *v[j - 1];
  table.ic_real = c + k;
}

// Works like ott_set_real_values but with its own cursor, ic_integer. Reals, integers and strings
// of one row can thus be added in any order relative to each other; only the order within a kind
// decides the column.
void ott_set_integer_values(Output_table& table, Error_handler& errh, std::optional<std::int64_t> v1,
                            std::optional<std::int64_t> v2, std::optional<std::int64_t> v3,
                            std::optional<std::int64_t> v4, std::optional<std::int64_t> v5) {
  Frame frame(errh, "OTT_SET_INTEGER_VALUES");
  const std::optional<std::int64_t> v[5] = {v1, v2, v3, v4, v5};
  const std::int64_t k = leading_count(v);
  if (k == 0) return;
  const std::int64_t c = table.ic_integer;
  if (table.cinfo.nc_integer < c + k) {
    internal_error(errh, i2s(k) + " additional integer values added for row " + i2s(table.irow) + " making " +
                             i2s(c + k) + " integer columns in total, expected at most " +
                             i2s(table.cinfo.nc_integer));
    return;
  }
  if (!row_is_open(table, errh, "integer")) return;
  if (table.integer_col.rows() < c + k || table.integer_col.columns() < table.irow) {
    internal_error(errh, "INTEGER_COL array does not hold row " + i2s(table.irow) + " of table " + table.name);
    return;
  }
  for (std::int64_t j = 1; j <= k; ++j) table.integer_col(c + j, table.irow) = *v[j - 1];
  table.ic_integer = c + k;
}

void ott_set_string_values(Output_table& table, Error_handler& errh, std::optional<std::string_view> v1,
                           std::optional<std::string_view> v2, std::optional<std::string_view> v3,
                           std::optional<std::string_view> v4, std::optional<std::string_view> v5) {
  Frame frame(errh, "OTT_SET_STRING_VALUES");
  const std::optional<std::string_view> v[5] = {v1, v2, v3, v4, v5};
  const std::int64_t k = leading_count(v);
  if (k == 0) return;
  const std::int64_t c = table.ic_string;
  if (table.cinfo.nc_string < c + k) {
    internal_error(errh, i2s(k) + " additional string values added for row " + i2s(table.irow) + " making " +
                             i2s(c + k) + " string columns in total, expected at most " +
                             i2s(table.cinfo.nc_string));
    return;
  }
  if (!row_is_open(table, errh, "string")) return;
  // Only the number of string columns is checked here, since each column is a separate array; the
  // row number goes to sat_set with the text.
  if (!table.string_col.allocated() || table.string_col.size() < c + k) {
    internal_error(errh, "STRING_COL array does not hold row " + i2s(table.irow) + " of table " + table.name);
    return;
  }
  for (std::int64_t j = 1; j <= k; ++j) {
    // sat_set gets a fresh local copy of the row number for each text, so irow keeps its value
    // whatever happens to the argument.
    std::int64_t index = table.irow;
    sat_set(table.string_col(c + j), errh, *v[j - 1], nullptr, index);
    if (errh.terminate) return;
  }
  // The cursor advances only once the whole group is stored. After a failure in the loop it still
  // has its old value, although earlier texts of the same call are already in place.
  table.ic_string = c + k;
}

// ---------------------------------------------------------------------------
// Whole-column filling

namespace {

// Checks the column number and kind; its position, or 0 after a message.
std::int64_t column_position(const Output_table& table, Error_handler& errh, std::int64_t icol, std::int64_t type) {
  // Turns a column number of the table into a position within its kind. With columns real, string,
  // real, number 3 asked for as real gives 2, and number 2 asked for as real gives 0 with a
  // message.
  if (icol <= 0 || icol > cit_columns_described(table.cinfo)) {
    internal_error(errh, i2s(icol) + " is out of range");
    return 0;
  }
  const Individual_column_info& col = table.cinfo.columns(icol);
  if (col.type != type || col.pos < 1) {
    internal_error(errh, i2s(icol) + " is of the wrong type");
    return 0;
  }
  return col.pos;
}

}  // namespace

// Fills a column from its first row on, independently of irow and the row cursors. stride counts
// elements, not bytes: with stride 3, rows 1, 2, 3 come from values[0], values[3], values[6]. The
// caller's array must reach index (count - 1) * stride. A count of 0 or less reads nothing.
void ott_set_column_real_wp(Output_table& table, Error_handler& errh, std::int64_t icol, const double* values,
                            std::int64_t count, std::int64_t stride) {
  Frame frame(errh, "OTT_SET_COLUMN_REAL_WP");
  const std::int64_t p = column_position(table, errh, icol, ot_col_type_real);
  if (p == 0) return;
  const std::int64_t n = std::max<std::int64_t>(count, 0);
  if (!table.real_col.allocated() || table.real_col.columns() < n || table.real_col.rows() < p) {
    // Room is requested for all registered real columns, not just this one, so that later columns
    // find the store wide enough. Taking the larger of alloc_nrows and n keeps a short column from
    // cutting rows off the others.
    ott_alloc_data_stores(table, errh, std::max(table.alloc_nrows, n),
                          {.nreal = table.cinfo.nc_real, .columns_may_grow = true, .rows_may_grow = true,
                           .exact = true});
    if (errh.terminate) return;
  }
  for (std::int64_t r = 1; r <= n; ++r) table.real_col(p, r) = values[(r - 1) * stride];
  table.something_allocated = true;
  // A column shorter than the rows in use leaves nrows alone, and the cells below its end keep
  // what they held.
  table.nrows = std::max(table.nrows, n);
}

void ott_set_column_real_wp(Output_table& table, Error_handler& errh, std::int64_t icol,
                            std::span<const double> values) {
  ott_set_column_real_wp(table, errh, icol, values.data(), static_cast<std::int64_t>(values.size()), 1);
}

// The integer counterpart of ott_set_column_real_wp, with the same rules for count and stride; it
// sizes the integer store only.
void ott_set_column_integer(Output_table& table, Error_handler& errh, std::int64_t icol, const std::int64_t* values,
                            std::int64_t count, std::int64_t stride) {
  Frame frame(errh, "OTT_SET_COLUMN_INTEGER");
  const std::int64_t p = column_position(table, errh, icol, ot_col_type_integer);
  if (p == 0) return;
  const std::int64_t n = std::max<std::int64_t>(count, 0);
  if (!table.integer_col.allocated() || table.integer_col.columns() < n || table.integer_col.rows() < p) {
    ott_alloc_data_stores(table, errh, std::max(table.alloc_nrows, n),
                          {.ninteger = table.cinfo.nc_integer, .columns_may_grow = true, .rows_may_grow = true,
                           .exact = true});
    if (errh.terminate) return;
  }
  for (std::int64_t r = 1; r <= n; ++r) table.integer_col(p, r) = values[(r - 1) * stride];
  table.something_allocated = true;
  table.nrows = std::max(table.nrows, n);
}

void ott_set_column_integer(Output_table& table, Error_handler& errh, std::int64_t icol,
                            std::span<const std::int64_t> values) {
  ott_set_column_integer(table, errh, icol, values.data(), static_cast<std::int64_t>(values.size()), 1);
}

// ---------------------------------------------------------------------------
// Finishing

void ott_flag_as_populated(Output_table& table, Error_handler& errh) {
  // Serves tables whose stores were filled directly. A kind without registered columns takes its
  // column count from the extent of its store; a count that is already set is kept.
  Column_info& ci = table.cinfo;
  if (table.real_col.allocated() && ci.nc_real == 0) ci.nc_real = table.real_col.rows();
  if (table.integer_col.allocated() && ci.nc_integer == 0) ci.nc_integer = table.integer_col.rows();
  if (table.string_col.allocated() && ci.nc_string == 0) ci.nc_string = table.string_col.size();
  // Stepping back one row lets ott_next_row finish the bookkeeping: with alloc_nrows = 50, irow
  // goes from 49 to 50 and nrows becomes at least 50, so all allocated rows count as in use.
  table.irow = table.alloc_nrows - 1;
  ott_next_row(table, errh);
}

// Cuts the stores to the rows in use: with 1000 rows announced and 640 filled, they are resized to
// 640. Nothing happens when no store was sized or the two counts already agree. Call it after
// filling, because a further row would make the stores grow again.
void ott_resize(Output_table& table, Error_handler& errh) {
  Frame frame(errh, "OTT_RESIZE");
  if (!table.something_allocated || table.nrows == table.alloc_nrows) return;
  ott_alloc_data_stores(table, errh, table.nrows,
                        {.nreal = table.cinfo.nc_real,
                         .ninteger = table.cinfo.nc_integer,
                         .nstring = table.cinfo.nc_string,
                         .rows_may_grow = true,
                         .exact = true});
}

// ---------------------------------------------------------------------------
// Decorations

namespace {

// Common part for titles and footnotes; list and count must belong together. The inner block
// limits the TF_RESIZE frame to the growth step. A failed growth returns before count is raised,
// so count does not run past the list.
void add_title_or_footnote(Output_table& table, Error_handler& errh, Array1<Title_footnote>& list,
                           std::int64_t& count, std::string_view text, std::optional<std::int64_t> kind,
                           std::optional<std::int32_t> unit) {
  {
    Frame frame(errh, "TF_RESIZE");
    if (!eht_try_alloc(errh, count + 1, [&] { grow_list(list, count + 1); })) return;
  }
  count += 1;
  Title_footnote& tf = list(count);
  tf.text = std::string(text);
  tf.type = kind.value_or(tft_unknown);
  tf.sa_location = unit.value_or(tft_no_location);
  table.populated = true;
}

}  // namespace

void ott_add_title(Output_table& table, Error_handler& errh, std::string_view text, std::optional<std::int64_t> kind,
                   std::optional<std::int32_t> unit) {
  Frame frame(errh, "OTT_ADD_TITLE");
  // A table not yet marked populated is reset first, which also clears its name and stores.
  // ott_setup or ott_add_column therefore has to come before the first title if the table is to
  // keep what it holds.
  if (!table.populated) ott_reset(table);
  add_title_or_footnote(table, errh, table.titles, table.ntitles, text, kind, unit);
}

void ott_add_footnote(Output_table& table, Error_handler& errh, std::string_view text,
                      std::optional<std::int64_t> kind, std::optional<std::int32_t> unit) {
  Frame frame(errh, "OTT_ADD_FOOTNOTE");
  // The same rule as for titles. Whichever decoration comes first marks the table populated, so
  // the second one no longer resets it.
  if (!table.populated) ott_reset(table);
  add_title_or_footnote(table, errh, table.footnotes, table.nfootnotes, text, kind, unit);
}

// A column bound that is not given is stored as -1, which ott_get_span_label_to_from turns into
// the first or the last column, so a label without bounds covers the full width.
void ott_add_spanning_label(Output_table& table, Error_handler& errh, std::string_view text,
                            std::optional<std::int64_t> from_col, std::optional<std::int64_t> to_col,
                            std::optional<bool> main_label) {
  Frame frame(errh, "OTT_ADD_SPANNING_LABEL");
  const std::int64_t n = table.nspan_col_labels + 1;
  if (!eht_try_alloc(errh, n, [&] { grow_list(table.span_labels, n); })) return;
  table.nspan_col_labels = n;
  Spanning_label& label = table.span_labels(n);
  label.text = std::string(text);
  label.from_col = from_col.value_or(-1);
  label.to_col = to_col.value_or(-1);
  label.main_label = main_label.value_or(false);
}

void ott_insert_text(Output_table& table, Error_handler& errh, std::string_view text) {
  Frame frame(errh, "OTT_INSERT_TEXT");
  // The text is tied to the current row number, so it has to be inserted while irow stands at the
  // intended row, before the next ott_next_row.
  lits_insert_text(table.line_inserts, errh, table.irow, text);
}

// ---------------------------------------------------------------------------
// Names and small helpers

std::string ott_type_int_2_string(std::int64_t code, std::optional<bool> with_code) {
  std::string text;
  switch (code) {
    case ott_type_unknown: text = "ott_type_unknown"; break;
    case ott_type_table: text = "ott_type_table"; break;
    case ott_type_sparse_mtx: text = "ott_type_sparse_mtx"; break;
    case ott_type_packed_sym_mtx: text = "ott_type_packed_sym_mtx"; break;
    case ott_type_full_mtx: text = "ott_type_full_mtx"; break;
    default: text = "<UNKNOWN>"; break;
  }
  // The number is appended unless with_code is false, so an unlisted code can still be identified.
  // Only the form without the number can be read back by ott_type_string_2_int.
  if (with_code.value_or(true)) text += " (" + i2s(code) + ")";
  return text;
}

std::int64_t ott_type_string_2_int(std::string_view text) {
  // Trailing blanks are dropped, but case and leading blanks count. Unrecognised text gives
  // ott_type_unknown, the same result as that name itself, so a caller cannot tell the two apart.
  const std::string_view t = without_trailing_blanks(text);
  if (t == "ott_type_full_mtx") return ott_type_full_mtx;
  if (t == "ott_type_packed_sym_mtx") return ott_type_packed_sym_mtx;
  if (t == "ott_type_sparse_mtx") return ott_type_sparse_mtx;
  if (t == "ott_type_table") return ott_type_table;
  return ott_type_unknown;
}

// Turns raw bounds into a usable range. With ncol = 6, (-1, -1) becomes (1, 6), (3, 9) becomes (3,
// 6) and (4, 2) becomes (2, 2). from is limited last because it depends on the final value of to.
// With ncol = 0 both end as 0.
void ott_get_span_label_to_from(std::int64_t ncol, std::int64_t& from, std::int64_t& to) {
  from = std::max<std::int64_t>(1, from);
  if (to < 1 || to > ncol) to = ncol;
  from = std::min(from, to);
}

// With base 0, 10 rows and length 3, the result is 30 when flag is false. Otherwise, and by
// default, it is 90 + 6 + 4 = 100; the last term is added only from length 2 on.
std::int64_t adjust_string_info_size(std::int64_t base, std::int64_t rows, std::int64_t length,
                                     std::optional<bool> flag) {
  if (!flag.value_or(true)) return base + rows * length;
  std::int64_t size = base + 3 * rows * length + 2 * length;
  if (length >= 2) size += length + 1;
  return size;
}

// p is the position among string columns and r the table row. A null result means the cell was
// never set or lies outside the store, whereas a cell set to an empty text gives a pointer to an
// empty string. The pointer refers into the table, so use it before the string columns are changed
// or resized.
const std::string* ott_string_entry(const Output_table& table, std::int64_t p, std::int64_t r) {
  if (!table.string_col.allocated() || p < 1 || p > table.string_col.size()) return nullptr;
  const String_array& sa = table.string_col(p);
  if (r < 1 || r > sat_size(sa)) return nullptr;
  const auto& text = sa.elements(r).text;
  return text ? &*text : nullptr;
}

// Bounds are checked in the store's own order, column position first and row second. A result of
// 0.0 does not tell whether the cell was stored as zero, left at its fill value or lies outside.
double ott_real_entry(const Output_table& table, std::int64_t p, std::int64_t r) {
  if (p < 1 || p > table.real_col.rows() || r < 1 || r > table.real_col.columns()) return 0.0;
  return table.real_col(p, r);
}

std::int64_t ott_integer_entry(const Output_table& table, std::int64_t p, std::int64_t r) {
  if (p < 1 || p > table.integer_col.rows() || r < 1 || r > table.integer_col.columns()) return 0;
  return table.integer_col(p, r);
}

// The registered count can differ from the length of the list, for instance when columns are
// registered before the store exists. The smaller of the two is returned, so a loop from 1 to this
// value stays inside string_col.
std::int64_t ott_string_arrays_used(const Output_table& table) {
  return table.string_col.allocated() ? std::clamp<std::int64_t>(table.cinfo.nc_string, 0, table.string_col.size()) : 0;
}

}  // namespace tarvex
