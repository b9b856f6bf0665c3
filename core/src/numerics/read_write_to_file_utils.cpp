// Record groups on file units (see read_write_to_file_utils.hpp).
//
// Binary data records are written straight from the arrays' storage on a
// little-endian host and decoded element by element otherwise. Text data
// records hold all elements of an array on one line, reals with 17
// significant digits so that they read back exactly.
//
// Size checks before any allocation: the stored part of an array must fit in
// the bytes left in the file, and so must the number of elements to allocate
// (each element is paid for by at least one byte of file); a text may add at
// most rw_max_text_padding blanks to its stored characters.
#include "read_write_to_file_utils.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "file_units.hpp"
#include "fortran_format.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Binary values are little-endian in the file on either kind of host. This constant selects
// between using the array memory as it is and converting byte by byte, so both branches must
// produce the same record.
constexpr bool little_endian_host = std::endian::native == std::endian::little;

// ---- encoding ----

[[maybe_unused]] void put_le(std::uint8_t* out, std::uint64_t v) {
  // The lowest byte goes first: 258 is stored as 2, 1 and then six zero bytes.
  for (int k = 0; k < 8; ++k) out[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Inverse of put_le. Each byte is widened to 64 bits before the shift, since a shift by 32 or more
// would be undefined on the int it otherwise promotes to.
[[maybe_unused]] std::uint64_t get_le(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(in[k]) << (8 * k);
  return v;
}

// Reinterprets the bit pattern rather than converting the value, so a double comes back from
// from_bits bit for bit. T must be 8 bytes wide for the cast to compile.
template <class T>
std::uint64_t to_bits(T v) {
  return std::bit_cast<std::uint64_t>(v);
}

template <class T>
T from_bits(std::uint64_t v) {
  return std::bit_cast<T>(v);
}

// Writes n 8-byte values as one binary record.
template <class T>
i64 write_binary_values(std::int32_t unit, const T* values, i64 n) {
  // The byte count and the raw view of the memory below both assume 8-byte elements.
  static_assert(sizeof(T) == 8);
  const std::size_t bytes = static_cast<std::size_t>(n) * 8;
  if constexpr (little_endian_host) {
    return fu_write_record(unit, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values), bytes));
  } else {
    std::vector<std::uint8_t> payload(bytes);
    for (i64 i = 0; i < n; ++i) put_le(payload.data() + 8 * i, to_bits(values[i]));
    return fu_write_record(unit, payload);
  }
}

// Free-form text of the values on one line: a leading blank, blank-separated.
template <class T>
i64 write_text_values(std::int32_t unit, const T* values, i64 n) {
  // Values are formatted 1024 at a time, so the list of items stays small for a long array. The
  // pieces are joined into one line before writing, because the reader expects one record per
  // array: 1025 values make two pieces but a single line.
  constexpr i64 chunk = 1024;
  std::string line;
  std::vector<Fortran_value> items;
  for (i64 start = 0; start < n; start += chunk) {
    items.clear();
    for (i64 i = start; i < std::min(n, start + chunk); ++i) items.emplace_back(values[i]);
    line += list_directed(items);
  }
  return fu_write_text(unit, line);
}

template <class T>
i64 write_values(std::int32_t unit, bool unformatted, const T* values, i64 n) {
  return unformatted ? write_binary_values(unit, values, n) : write_text_values(unit, values, n);
}

// The flag opens each group and tells the reader whether anything follows. In binary it is a
// 4-byte integer, unlike the 8-byte values, so it has to be read back with read_flag and not with
// read_values.
i64 write_flag(std::int32_t unit, bool unformatted, bool flag) {
  if (unformatted) {
    Fu_record_builder b;
    b.put_i32(flag ? 1 : 0);
    return fu_write_record(unit, b.bytes());
  }
  return fu_write_list(unit, {flag});
}

// Lengths and bounds go through the same path as array data. The reader must ask for the same
// number of values in the same order: two for a text, three for a vector, six for a table.
i64 write_integers(std::int32_t unit, bool unformatted, std::initializer_list<i64> values) {
  const std::vector<i64> v(values);
  return write_values(unit, unformatted, v.data(), static_cast<i64>(v.size()));
}

// ---- decoding ----

bool parse_value(const std::string& text, i64& v) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over first.
  if (first != last && *first == '+') ++first;
  const auto r = std::from_chars(first, last, v);
  // The whole text must be consumed: "12x" is refused although its first two characters form a
  // number. An empty text fails as well.
  return r.ec == std::errc() && r.ptr == last;
}

bool parse_value(const std::string& text, double& v) {
  std::string t = text;
  // Fortran may write a double precision exponent with D, which std::from_chars does not know;
  // "1.5D+03" is parsed as "1.5E+03". The change is made on a copy, leaving the caller's text
  // alone.
  for (char& c : t) {
    if (c == 'D' || c == 'd') c = 'E';
  }
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  const auto r = std::from_chars(first, last, v);
  return r.ec == std::errc() && r.ptr == last;
}

// Only an optional leading dot and the first letter count, so "T", "true" and ".TRUE." all give
// true. On failure v is left as it was.
bool parse_logical(const std::string& text, bool& v) {
  std::size_t p = 0;
  if (p < text.size() && text[p] == '.') ++p;
  if (p >= text.size()) return false;
  const char c = text[p];
  if (c == 'T' || c == 't') {
    v = true;
    return true;
  }
  if (c == 'F' || c == 'f') {
    v = false;
    return true;
  }
  return false;
}

// Reads n values of one record into out[0..n-1].
template <class T>
i64 read_values(std::int32_t unit, bool unformatted, T* out, i64 n) {
  if (unformatted) {
    std::vector<std::uint8_t> payload;
    const i64 rc = fu_read_record(unit, payload);
    if (rc != fu_ok) return rc;
    // Dividing the payload size avoids an overflow in n * 8. A payload of 23 bytes holds two whole
    // values, so n = 3 is refused here before the copy could run past the end; a longer record is
    // accepted and its surplus ignored.
    if (payload.size() / 8 < static_cast<std::size_t>(n)) return rw_status_corrupt;
    if constexpr (little_endian_host) {
      std::memcpy(out, payload.data(), static_cast<std::size_t>(n) * 8);
    } else {
      for (i64 i = 0; i < n; ++i) out[i] = from_bits<T>(get_le(payload.data() + 8 * i));
    }
    return fu_ok;
  }
  std::vector<std::string> texts;
  const i64 rc = fu_read_list(unit, static_cast<std::size_t>(n), texts);
  if (rc != fu_ok) return rc;
  // Fewer items than asked for is a format error; without this test the loop below would index
  // past the list.
  if (texts.size() < static_cast<std::size_t>(n)) return fu_err_format;
  for (i64 i = 0; i < n; ++i) {
    // Values are stored as they are parsed, so after a failure the elements before the bad one
    // have already been overwritten.
    if (!parse_value(texts[static_cast<std::size_t>(i)], out[i])) return fu_err_format;
  }
  return fu_ok;
}

i64 read_flag(std::int32_t unit, bool unformatted, bool& flag) {
  if (unformatted) {
    std::vector<std::uint8_t> payload;
    const i64 rc = fu_read_record(unit, payload);
    if (rc != fu_ok) return rc;
    Fu_record_reader r(payload);
    std::int32_t v = 0;
    if (!r.get_i32(v)) return rw_status_corrupt;
    // Any non-zero integer counts as true, though write_flag writes just 1 or 0.
    flag = v != 0;
    return fu_ok;
  }
  std::vector<std::string> texts;
  const i64 rc = fu_read_list(unit, 1, texts);
  if (rc != fu_ok) return rc;
  if (texts.empty() || !parse_logical(texts[0], flag)) return fu_err_format;
  return fu_ok;
}

// ---- checks ----

// Elements lo..hi (0 when hi < lo); false when the count does not fit in 64 bits.
bool extent_of(i64 lo, i64 hi, i64& n) {
  if (hi < lo) {
    n = 0;
    return true;
  }
  i64 d = 0;
  // Two overflows are possible: in hi - lo, and in the + 1 that follows. Bounds 1..max give
  // exactly max elements and pass; 0..max would need one more and are refused.
  if (__builtin_sub_overflow(hi, lo, &d) || d == std::numeric_limits<i64>::max()) return false;
  n = d + 1;
  return true;
}

// Sets the status and records the error together, so a caller only has to return afterwards.
void report_corrupt(Error_handler& errh, std::int64_t& status, std::int32_t unit, std::string_view what) {
  status = rw_status_corrupt;
  eht_add(errh, Eht_add_args{.message = "corrupt file on unit " + to_string_integer_i4b(unit) + ": " +
                                        std::string(what) + " larger than the rest of the file",
                             .ecode = ehc_io_error});
}

// Whether `allocated` elements, of which `stored` are in the next record,
// can come from the rest of the file.
bool fits_in_file(std::int32_t unit, bool unformatted, i64 allocated, i64 stored, i64& status,
                  i64 element_bytes = 8) {
  // A false result has two meanings that callers tell apart by status. Status 0 means the sizes do
  // not fit and the caller reports a corrupt file; a non-zero status comes from the size query or
  // the end of the file and is passed on without that report.
  i64 left = 0;
  status = fu_remaining_bytes(unit, left);
  if (status != fu_ok) return false;
  // Nothing left at all: reading on would meet the end of the file.
  if (left == 0 && stored > 0) {
    status = fu_end_of_file;
    return false;
  }
  // In text each stored element takes at least one byte. In binary the need is stored *
  // element_bytes + 8, so three 8-byte values require 32 bytes. An overflow in that sum is itself
  // proof that the data cannot fit, and returns false with status 0.
  i64 stored_bytes = stored;
  if (unformatted && (__builtin_mul_overflow(stored, element_bytes, &stored_bytes) ||
                      __builtin_add_overflow(stored_bytes, i64{8}, &stored_bytes)))
    return false;
  return stored_bytes <= left && allocated <= left;
}

void report_already_allocated(Error_handler& errh, std::int64_t& status) {
  status = rw_status_already_allocated;
  eht_add(errh, Eht_add_args{.message = "the array to read into is already allocated", .etype = etype_internal});
}

void report_alloc_failure(Error_handler& errh, std::int64_t& status, i64 count) {
  status = rw_status_alloc_failed;
  eht_add_alloc_fail(errh, count);
}

// Writes up to three records: the flag, then lower bound, upper bound and last stored index, then
// the values. read_vector takes them in the same order, so a change here needs the same change
// there.
template <class T>
void write_vector(std::int64_t& status, std::int32_t unit, bool unformatted, const Array1<T>& a,
                  std::optional<i64> count, std::optional<bool> trim) {
  // An earlier failure turns the call into a no-op, so a caller can chain writes and test the
  // status once at the end.
  if (status != 0) return;
  status = write_flag(unit, unformatted, a.allocated());
  if (status != 0 || !a.allocated()) return;
  // Any empty array is recorded as 1..0, whatever bounds it carries.
  const i64 lo = a.empty() ? 1 : a.lbound();
  const i64 ub = a.empty() ? 0 : a.ubound();
  // The count is used as an upper index and not as a number of elements from lo; it can shorten
  // the stored part but not extend it past the array.
  const i64 last = count ? std::min(ub, *count) : ub;
  // Trimming, the default, records the array as ending at the last stored element. For bounds
  // 1..10 and a count of 4 the record is 1, 4, 4; without trimming it is 1, 10, 4, and the reader
  // allocates ten elements but fills four. Four values are written either way.
  const i64 hi = trim.value_or(true) ? last : ub;
  status = write_integers(unit, unformatted, {lo, hi, last});
  // With nothing to store the data record is left out altogether; the reader skips it on the same
  // condition.
  if (status != 0 || last < lo) return;
  status = write_values(unit, unformatted, a.data(), last - lo + 1);
}

// The order of steps matters: bounds are read, checked for overflow and compared with the rest of
// the file before anything is allocated, so damaged bounds cannot trigger a huge allocation. On
// any failure before the allocation the array is unchanged.
template <class T>
void read_vector(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted, Array1<T>& a,
                 i64* last_out, std::optional<i64> expected) {
  bool flag = false;
  status = read_flag(unit, unformatted, flag);
  if (status != 0) return;
  // An array recorded as not allocated leaves the target untouched. That is an error only for a
  // caller that stated a size, even a size of 0.
  if (!flag) {
    if (expected) status = rw_status_wrong_size;
    return;
  }
  i64 b[3] = {0, 0, 0};
  status = read_values(unit, unformatted, b, 3);
  if (status != 0) return;
  const i64 lo = b[0];
  const i64 hi = b[1];
  // Clamped to the upper bound, so the stored part cannot be longer than the array it is read
  // into.
  const i64 last = std::min(b[2], hi);
  i64 n = 0;
  i64 stored = 0;
  if (!extent_of(lo, hi, n) || !extent_of(lo, last, stored)) {
    report_corrupt(errh, status, unit, "array bounds");
    return;
  }
  if (!fits_in_file(unit, unformatted, n, stored, status)) {
    if (status == 0) report_corrupt(errh, status, unit, "array size");
    return;
  }
  if (a.allocated()) {
    report_already_allocated(errh, status);
    return;
  }
  // An empty array is held as 1..0, as it is written.
  if (!(n == 0 ? a.try_allocate(1, 0) : a.try_allocate(lo, hi))) {
    report_alloc_failure(errh, status, n);
    return;
  }
  // Mirrors the writer, which leaves out the data record when no element is stored; reading one
  // here would consume the next group.
  if (stored > 0) {
    status = read_values(unit, unformatted, a.data(), stored);
    if (status != 0) return;
  }
  if (last_out) *last_out = last;
  if (expected) {
    // An expected size of n means bounds of exactly 1..n: an array 0..n - 1 has the right count
    // but is still refused. The array stays allocated with its data when the size is wrong; only
    // the status tells.
    const bool right = a.empty() ? *expected == 0 : (a.lbound() == 1 && a.ubound() == *expected);
    if (!right) status = rw_status_wrong_size;
  }
}

}  // namespace

// ---- texts ----

void write_character_scalar(std::int64_t& status, std::int32_t unit, bool unformatted, Rw_text text,
                            std::optional<bool> trim) {
  if (status != 0) return;
  // The fixed text takes precedence over the variable one. If neither supplies a text, t stays
  // null and a false flag is the whole group.
  const std::string* t = text.fixed;
  if (!t && text.variable && text.variable->has_value()) t = &**text.variable;
  status = write_flag(unit, unformatted, t != nullptr);
  if (status != 0 || !t) return;
  const i64 declared = static_cast<i64>(t->size());
  const i64 len2 = static_cast<i64>(without_trailing_blanks(*t).size());
  // Two lengths are recorded: len1 is the length to restore and len2 the number of characters
  // stored. "AB" followed by two blanks gives 2, 2 when trimmed and 4, 2 otherwise, with just "AB"
  // stored in both cases.
  const i64 len1 = trim.value_or(true) ? std::min(declared, len2) : declared;
  status = write_integers(unit, unformatted, {len1, len2});
  // An entirely blank text has len2 = 0 and no character record, which the reader relies on.
  if (status != 0 || len2 == 0) return;
  const std::string_view chars(t->data(), static_cast<std::size_t>(len2));
  if (unformatted) {
    status = fu_write_record(
        unit, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chars.data()), chars.size()));
  } else {
    status = fu_write_text(unit, chars);
  }
}

void read_character_scalar(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted,
                           Rw_text_target target) {
  // Without a target nothing is read, so the unit stays where it was, in front of the group.
  if (status != 0 || (!target.fixed && !target.variable)) return;
  Frame frame(errh, "READ_CHARACTER_SCALAR");
  bool flag = false;
  status = read_flag(unit, unformatted, flag);
  if (status != 0 || !flag) return;
  i64 len[2] = {0, 0};
  status = read_values(unit, unformatted, len, 2);
  if (status != 0) return;
  const i64 len1 = len[0];
  const i64 len2 = len[1];
  // Bounds the blanks that would be added after the stored characters. The inner minimum makes the
  // padding 0 when len1 is below len2, where the text is cut instead.
  if (len1 < 0 || len2 < 0 || len1 - std::min(len1, len2) > rw_max_text_padding) {
    report_corrupt(errh, status, unit, "text length");
    return;
  }
  std::string chars;
  if (len2 > 0) {
    // Characters take one byte each, hence the last argument. The allocated count is passed as 0
    // because the padding has been limited above and the stored characters are checked on their
    // own.
    if (!fits_in_file(unit, unformatted, 0, len2, status, 1)) {
      if (status == 0) report_corrupt(errh, status, unit, "text length");
      return;
    }
    if (unformatted) {
      std::vector<std::uint8_t> payload;
      status = fu_read_record(unit, payload);
      if (status != 0) return;
      if (payload.size() < static_cast<std::size_t>(len2)) {
        status = rw_status_corrupt;
        return;
      }
      chars.assign(reinterpret_cast<const char*>(payload.data()), static_cast<std::size_t>(len2));
    } else {
      status = fu_read_line(unit, chars);
      if (status != 0) return;
      // A line read as text may differ in length from what was recorded; it is cut or filled with
      // blanks to exactly len2 characters.
      chars.resize(static_cast<std::size_t>(len2), ' ');
    }
  }
  // A fixed target keeps its width, as a Fortran character variable does: "ABCDE" read into width
  // 3 becomes "ABC", and into width 6 it gains one blank. The recorded len1 plays no part here.
  if (target.fixed) {
    std::string& f = *target.fixed;
    const std::size_t width = f.size();
    f.assign(chars.substr(0, std::min(width, chars.size())));
    f.resize(width, ' ');
    return;
  }
  std::optional<std::string>& v = *target.variable;
  // A target that already holds a text is replaced only if both lengths agree. Otherwise it keeps
  // its present width, receives the characters cut or padded to it, and the status reports that it
  // was already allocated, with no entry in the error handler.
  if (v.has_value() && len1 != len2) {
    status = rw_status_already_allocated;
    const std::size_t width = v->size();
    v->assign(chars.substr(0, std::min(width, chars.size())));
    v->resize(width, ' ');
    return;
  }
  // Restores the recorded length: cut to len1 if that is shorter, otherwise padded, so lengths 4,
  // 2 turn "AB" back into a text of four characters.
  std::string value = chars.substr(0, std::min(static_cast<std::size_t>(len1), chars.size()));
  value.resize(static_cast<std::size_t>(len1), ' ');
  v = std::move(value);
}

// ---- vectors ----

void write_integer_vector(std::int64_t& status, std::int32_t unit, bool unformatted, const Array1<std::int64_t>& array,
                          std::optional<std::int64_t> count, std::optional<bool> trim) {
  write_vector(status, unit, unformatted, array, count, trim);
}

void write_real_wp_vector(std::int64_t& status, std::int32_t unit, bool unformatted, const Array1<double>& array,
                          std::optional<std::int64_t> count, std::optional<bool> trim) {
  write_vector(status, unit, unformatted, array, count, trim);
}

void read_integer_vector(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted,
                         Array1<std::int64_t>& array, std::int64_t* last, std::optional<std::int64_t> expected_size) {
  // Tested before the frame is opened, so a read after an earlier failure leaves status, unit and
  // array alone.
  if (status != 0) return;
  Frame frame(errh, "READ_INTEGER_VECTOR");
  read_vector(errh, status, unit, unformatted, array, last, expected_size);
}

void read_real_wp_vector(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted,
                         Array1<double>& array, std::int64_t* last, std::optional<std::int64_t> expected_size) {
  if (status != 0) return;
  Frame frame(errh, "READ_REAL_WP_VECTOR");
  read_vector(errh, status, unit, unformatted, array, last, expected_size);
}

// ---- tables ----

void write_integer_2d_array(std::int64_t& status, std::int32_t unit, bool unformatted,
                            const Array2<std::int64_t>& table, std::optional<std::int64_t> rows,
                            std::optional<std::int64_t> columns, std::optional<bool> trim) {
  if (status != 0) return;
  status = write_flag(unit, unformatted, table.allocated());
  if (status != 0 || !table.allocated()) return;
  // Each dimension is normalised separately: a table with three rows and no columns keeps its row
  // bounds and records its columns as 1..0.
  const i64 lo1 = table.rows() == 0 ? 1 : table.lbound1();
  const i64 ub1 = table.rows() == 0 ? 0 : table.ubound1();
  const i64 lo2 = table.columns() == 0 ? 1 : table.lbound2();
  const i64 ub2 = table.columns() == 0 ? 0 : table.ubound2();
  const i64 last1 = rows ? std::min(ub1, *rows) : ub1;
  const i64 last2 = columns ? std::min(ub2, *columns) : ub2;
  const bool t = trim.value_or(true);
  // The record is lower bound, upper bound and last stored index for the rows, then the same three
  // for the columns. A 10 x 5 table limited to 2 rows and 3 columns gives 1, 2, 2, 1, 3, 3 when
  // trimmed and 1, 10, 2, 1, 5, 3 otherwise.
  status = write_integers(unit, unformatted, {lo1, t ? last1 : ub1, last1, lo2, t ? last2 : ub2, last2});
  if (status != 0 || last1 < lo1 || last2 < lo2) return;
  // The stored part may be a corner of the table and then is not contiguous in a column-wise
  // layout, so it is gathered first, row index fastest. The reader must scatter it in that same
  // order.
  std::vector<i64> block;
  block.reserve(static_cast<std::size_t>((last1 - lo1 + 1) * (last2 - lo2 + 1)));
  for (i64 j = lo2; j <= last2; ++j)
    for (i64 i = lo1; i <= last1; ++i) block.push_back(table(i, j));
  status = write_values(unit, unformatted, block.data(), static_cast<i64>(block.size()));
}

void read_integer_2d_array(Error_handler& errh, std::int64_t& status, std::int32_t unit, bool unformatted,
                           Array2<std::int64_t>& table, std::int64_t* last1_out, std::int64_t* last2_out,
                           std::optional<std::int64_t> expected_rows, std::optional<std::int64_t> expected_columns) {
  if (status != 0) return;
  Frame frame(errh, "READ_INTEGER_2D_ARRAY");
  bool flag = false;
  status = read_flag(unit, unformatted, flag);
  if (status != 0) return;
  if (!flag) {
    if (expected_rows || expected_columns) status = rw_status_wrong_size;
    return;
  }
  i64 b[6] = {0, 0, 0, 0, 0, 0};
  status = read_values(unit, unformatted, b, 6);
  if (status != 0) return;
  // As for vectors, the last indices are clamped to the upper bounds, which keeps the scatter loop
  // inside the table.
  const i64 lo1 = b[0], hi1 = b[1], last1 = std::min(b[2], b[1]);
  const i64 lo2 = b[3], hi2 = b[4], last2 = std::min(b[5], b[4]);
  i64 n1 = 0, n2 = 0, s1 = 0, s2 = 0, n = 0, stored = 0;
  // The extents can each fit in 64 bits while their product does not, so both products are checked
  // as well, before any of them is used as a size.
  if (!extent_of(lo1, hi1, n1) || !extent_of(lo2, hi2, n2) || !extent_of(lo1, last1, s1) ||
      !extent_of(lo2, last2, s2) || __builtin_mul_overflow(n1, n2, &n) || __builtin_mul_overflow(s1, s2, &stored)) {
    report_corrupt(errh, status, unit, "table bounds");
    return;
  }
  if (!fits_in_file(unit, unformatted, n, stored, status)) {
    if (status == 0) report_corrupt(errh, status, unit, "table size");
    return;
  }
  if (table.allocated()) {
    report_already_allocated(errh, status);
    return;
  }
  // An empty dimension is allocated as 1..0 whatever bounds were recorded, matching what the
  // writer produces.
  if (!table.try_allocate(n1 == 0 ? 1 : lo1, n1 == 0 ? 0 : hi1, n2 == 0 ? 1 : lo2, n2 == 0 ? 0 : hi2)) {
    report_alloc_failure(errh, status, n1);
    return;
  }
  if (stored > 0) {
    // Read into a temporary block because the table may have more rows than were stored; its
    // columns would then be longer than the runs of values in the record.
    std::vector<i64> block(static_cast<std::size_t>(stored));
    status = read_values(unit, unformatted, block.data(), stored);
    if (status != 0) return;
    std::size_t k = 0;
    for (i64 j = lo2; j <= last2; ++j)
      for (i64 i = lo1; i <= last1; ++i) table(i, j) = block[k++];
  }
  if (last1_out) *last1_out = last1;
  if (last2_out) *last2_out = last2;
  // No expectation always passes. Otherwise the dimension must run from 1 to exactly the wanted
  // size, or be empty when 0 is wanted.
  const auto right = [](i64 count, i64 lo, i64 hi, std::optional<i64> want) {
    if (!want) return true;
    return count == 0 ? *want == 0 : (lo == 1 && hi == *want);
  };
  // Tested last, so on a mismatch the table is already filled and both last indices have been
  // returned.
  if (!right(n1, lo1, hi1, expected_rows) || !right(n2, lo2, hi2, expected_columns)) status = rw_status_wrong_size;
}

// ---- file names ----

std::string get_filename(std::string_view base, std::string_view extension, std::optional<bool> append,
                         std::optional<bool> back) {
  std::string ext(without_surrounding_blanks(extension));
  // The extension may be given with or without its dot; an empty one becomes a single dot.
  if (ext.empty() || ext[0] != '.') ext.insert(ext.begin(), '.');
  if (append.value_or(false)) return std::string(without_surrounding_blanks(base)) + ext;
  // The first dot is taken unless back is set. For "run.a.txt" and "out" the result is "run.out",
  // with back it is "run.a.out", and in append mode above it is "run.a.txt.out".
  const std::size_t dot = back.value_or(false) ? base.rfind('.') : base.find('.');
  std::string_view stem = base;
  if (dot != std::string_view::npos) {
    stem = base.substr(0, dot);
  } else {
    // Without a dot the whole base is the stem, and trailing blanks must go or they would end up
    // between the name and its extension.
    stem = without_trailing_blanks(base);
  }
  return std::string(stem) + ext;
}

}  // namespace tarvex
