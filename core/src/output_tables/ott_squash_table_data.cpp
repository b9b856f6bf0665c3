// The copy of a table's data into the host's buffers: reals, integers (4 or
// 8 bytes) and one byte string of NUL-terminated texts, row-major (by
// default) or column by column, for the whole table or one column.
//
// Everything is checked before anything is copied: the request, the
// capacities (too small: the sizes needed are written back for the host to
// ask again), and for the 4-byte copy that every integer fits. A buffer the
// host did not supply counts as having no room.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "output_table_type.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

std::string i2s(std::int64_t v) { return to_string_integer_i8b(v); }

void append_entry(std::string& texts, const Output_table& t, std::int64_t p, std::int64_t r) {
  if (const std::string* s = ott_string_entry(t, p, r)) texts += *s;
  texts += '\0';
}

// The integers to deliver (integer column icol at position pos, none for
// another column, or the whole table in the chosen order), handed one by one to `put` with their position and row.
template <class Put>
void for_each_integer(const Output_table& t, std::int64_t icol, std::int64_t pos, bool row_major, Put put) {
  const std::int64_t nrows = t.nrows;
  if (icol > 0) {
    if (t.cinfo.columns(icol).type != ot_col_type_integer) return;
    for (std::int64_t r = 1; r <= nrows; ++r) put(ott_integer_entry(t, pos, r), pos, r);
    return;
  }
  const std::int64_t nc = t.cinfo.nc_integer;
  if (row_major) {
    for (std::int64_t r = 1; r <= nrows; ++r)
      for (std::int64_t p = 1; p <= nc; ++p) put(ott_integer_entry(t, p, r), p, r);
  } else {
    for (std::int64_t p = 1; p <= nc; ++p)
      for (std::int64_t r = 1; r <= nrows; ++r) put(ott_integer_entry(t, p, r), p, r);
  }
}

// The column a request addresses (0: the whole table).
std::int64_t requested_column(const Output_table& t, const Ott_squash_args& args) {
  if (args.icol || !args.request) return std::clamp<std::int64_t>(args.icol.value_or(0), 0, cit_columns_described(t.cinfo));
  return cit_find_column(t.cinfo, *args.request);
}

// Tag of the integer column at position p (for messages).
std::string integer_column_tag(const Output_table& t, std::int64_t p) {
  const Column_info& ci = t.cinfo;
  for (std::int64_t i = 1; i <= cit_columns_described(ci); ++i) {
    const Individual_column_info& c = ci.columns(i);
    if (c.type == ot_col_type_integer && c.pos == p) return c.tag.value_or(std::string());
  }
  return {};
}

}  // namespace

Ott_squash_shared ott_squash_table_data_shared(const Output_table& table, Error_handler& errh, double* reals,
                                               std::int64_t& reals_capacity, std::int64_t& integers_capacity,
                                               std::string& texts, std::int64_t& texts_capacity,
                                               const Ott_squash_args& args) {
  Frame frame(errh, "OTT_SQUASH_TABLE_DATA_SHARED");
  Ott_squash_shared s;
  const Column_info& ci = table.cinfo;
  const std::int64_t nrows = table.nrows;
  texts.clear();
  texts.shrink_to_fit();

  // 1. The column.
  s.icol = requested_column(table, args);

  // 2. Sizes needed.
  if (s.icol > 0) {
    const Individual_column_info& c = ci.columns(s.icol);
    s.pos = c.pos;
    switch (c.type) {
      case ot_col_type_real: s.reals_needed = nrows; break;
      case ot_col_type_integer: s.integers_needed = nrows; break;
      case ot_col_type_string:
        s.texts_needed = nrows;
        if (table.string_col.allocated() && c.pos >= 1 && c.pos <= table.string_col.size())
          s.texts_needed += sat_combined_length(table.string_col(c.pos), nrows);
        break;
      default: break;
    }
  } else {
    s.reals_needed = nrows * ci.nc_real;
    s.integers_needed = nrows * ci.nc_integer;
    s.texts_needed = nrows * ci.nc_string;
    for (std::int64_t p = 1; p <= ott_string_arrays_used(table); ++p)
      s.texts_needed += sat_combined_length(table.string_col(p), nrows);

    // 3. Nothing to deliver.
    if (s.reals_needed == 0 && s.integers_needed == 0 && s.texts_needed == 0) {
      std::string message;
      if (args.request) {
        message = "the output information with ID " + std::string(without_trailing_blanks(*args.request)) +
                  " can not be output via this call due to its type";
      } else if (args.icol) {
        message = "the output information with ID " + std::string(without_trailing_blanks(table.name)) +
                  " can not be output via this call due to its type";
      } else {
        message = "unable to output information via this call due to its type";
      }
      eht_add(errh, {.message = message, .ecode = ehc_invalid_input});
      return s;
    }
  }

  // 4. Room in the host's buffers; a real buffer that was not supplied has none.
  const std::int64_t reals_room = reals ? reals_capacity : 0;
  if (reals_room < s.reals_needed || integers_capacity < s.integers_needed || texts_capacity < s.texts_needed) {
    eht_add(errh, {.message = "size of at least one supplied array is too small", .ecode = ehc_too_small});
    reals_capacity = s.reals_needed;
    integers_capacity = s.integers_needed;
    texts_capacity = s.texts_needed;
    s.too_small = true;
    return s;
  }

  // 5. Reals and texts.
  const bool row_major = args.row_major.value_or(true);
  if (s.icol > 0) {
    const Individual_column_info& c = ci.columns(s.icol);
    if (c.type == ot_col_type_real) {
      for (std::int64_t r = 1; r <= nrows; ++r) reals[r - 1] = ott_real_entry(table, c.pos, r);
    } else if (c.type == ot_col_type_string) {
      texts.reserve(static_cast<std::size_t>(s.texts_needed));
      for (std::int64_t r = 1; r <= nrows; ++r) append_entry(texts, table, c.pos, r);
    }
  } else {
    const std::int64_t nc = ci.nc_real;
    if (nc > 0) {
      const bool contiguous = table.real_col.rows() == nc && table.real_col.columns() >= nrows;
      if (row_major && contiguous) {
        std::memcpy(reals, table.real_col.data(), static_cast<std::size_t>(nrows * nc) * sizeof(double));
      } else {
        std::int64_t k = 0;
        if (row_major) {
          for (std::int64_t r = 1; r <= nrows; ++r)
            for (std::int64_t p = 1; p <= nc; ++p) reals[k++] = ott_real_entry(table, p, r);
        } else {
          for (std::int64_t p = 1; p <= nc; ++p)
            for (std::int64_t r = 1; r <= nrows; ++r) reals[k++] = ott_real_entry(table, p, r);
        }
      }
    }
    const std::int64_t ns = ci.nc_string;
    texts.reserve(static_cast<std::size_t>(s.texts_needed));
    s.row_major = row_major && ns >= 2;
    if (s.row_major) {
      for (std::int64_t r = 1; r <= nrows; ++r)
        for (std::int64_t p = 1; p <= ns; ++p) append_entry(texts, table, p, r);
    } else {
      for (std::int64_t p = 1; p <= ns; ++p)
        for (std::int64_t r = 1; r <= nrows; ++r) append_entry(texts, table, p, r);
    }
  }
  s.proceed = true;
  return s;
}

void ott_squash_table_data_i8b(const Output_table& table, Error_handler& errh, double* reals,
                               std::int64_t& reals_capacity, std::int64_t* integers, std::int64_t& integers_capacity,
                               std::string& texts, std::int64_t& texts_capacity, const Ott_squash_args& args) {
  Frame frame(errh, "OTT_SQUASH_TABLE_DATA_I4B");
  std::int64_t integers_room = integers ? integers_capacity : 0;
  const Ott_squash_shared s =
      ott_squash_table_data_shared(table, errh, reals, reals_capacity, integers_room, texts, texts_capacity, args);
  if (s.too_small) integers_capacity = integers_room;
  if (!s.proceed) return;
  std::int64_t k = 0;
  for_each_integer(table, s.icol, s.pos, args.row_major.value_or(true),
                   [&](std::int64_t v, std::int64_t, std::int64_t) { integers[k++] = v; });
}

void ott_squash_table_data_i4b(const Output_table& table, Error_handler& errh, double* reals,
                               std::int32_t& reals_capacity, std::int32_t* integers, std::int32_t& integers_capacity,
                               std::string& texts, std::int32_t& texts_capacity, const Ott_squash_args& args) {
  Frame frame(errh, "OTT_SQUASH_TABLE_DATA_I4B");
  constexpr std::int64_t i4_max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t i4_min = std::numeric_limits<std::int32_t>::min();
  const bool row_major = args.row_major.value_or(true);

  // Every integer must fit before anything is copied: a truncated value
  // would reach the host as a different number.
  const std::int64_t icol = requested_column(table, args);
  const bool integer_column = icol > 0 && table.cinfo.columns(icol).type == ot_col_type_integer;
  if (icol == 0 || integer_column) {
    const std::int64_t pos = integer_column ? table.cinfo.columns(icol).pos : 0;
    bool bad = false;
    for_each_integer(table, icol, pos, row_major, [&](std::int64_t v, std::int64_t p, std::int64_t r) {
      if (bad || (v >= i4_min && v <= i4_max)) return;
      bad = true;
      eht_add(errh, {.message = "the value " + i2s(v) + " in row " + i2s(r) + " of column " +
                                integer_column_tag(table, p) + " of table " + table.name +
                                " is outside the range of a 4-byte integer and can not be output via this call",
                     .ecode = ehc_invalid_input});
    });
    if (bad) return;
  }

  std::int64_t reals_cap = reals_capacity;
  std::int64_t integers_cap = integers ? integers_capacity : 0;
  std::int64_t texts_cap = texts_capacity;
  const Ott_squash_shared s =
      ott_squash_table_data_shared(table, errh, reals, reals_cap, integers_cap, texts, texts_cap, args);
  if (s.too_small) {
    // A size beyond the 4-byte range cannot be told to the host through
    // these capacities: it is reported, and the largest value goes back.
    if (reals_cap > i4_max || integers_cap > i4_max || texts_cap > i4_max) {
      eht_add(errh, {.message = "the output information of table " + table.name +
                                " is too large to be output via this call",
                     .ecode = ehc_invalid_input});
    }
    reals_capacity = static_cast<std::int32_t>(std::min(reals_cap, i4_max));
    integers_capacity = static_cast<std::int32_t>(std::min(integers_cap, i4_max));
    texts_capacity = static_cast<std::int32_t>(std::min(texts_cap, i4_max));
  }
  if (!s.proceed) return;
  std::int64_t k = 0;
  for_each_integer(table, s.icol, s.pos, row_major, [&](std::int64_t v, std::int64_t, std::int64_t) {
    integers[k++] = static_cast<std::int32_t>(v);
  });
}

}  // namespace tarvex
