// The value dumps of numbers, logicals and fixed-width texts, and the
// free-form readers of dump lines.
//
// Every member composes its line formats as format texts and writes them to
// unit 6 through the shared formatter, so the layouts read as they are
// specified: a label in 15 columns, values after one blank, vectors flowing
// over lines of a fixed count, matrices as numbered or labelled rows.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "debug_utilities.hpp"
#include "string_utilities.hpp"
#include "file_units.hpp"
#include "fortran_format.hpp"

namespace tarvex {

namespace {

constexpr std::int32_t out_unit = fu_stdout_unit;
// Indent of continuation lines when no label width is known.
constexpr std::int64_t default_label_width = 10;

// Leaves the line open by default so that values can follow on it; write_formatted below ends its
// line by default.
void write(std::string_view text, bool advance = false) { fu_write_text(out_unit, text, advance); }

void write_formatted(std::string_view format, const std::vector<Fortran_value>& items, bool advance = true) {
  fu_write_formatted(out_unit, format, items, advance);
}

std::string str(std::int64_t v) { return std::to_string(v); }

// The label of a dump line; `width` keeps its value when the name is blank.
void label(std::string_view name, std::optional<std::int64_t> level, std::int64_t* width = nullptr) {
  nwk_dump_label(name, {.level = level, .width = width});
}

// ---- elements ----

Fortran_value item(double v) { return v; }
Fortran_value item(std::int64_t v) { return v; }
Fortran_value item(std::int32_t v) { return v; }
// Logicals are stored as bytes; the comparison yields a bool, so any non-zero byte is written as
// true.
Fortran_value item(std::uint8_t v) { return v != 0; }
// Trailing blanks are dropped, so a text takes its visible length in the line.
Fortran_value item(const std::string& v) { return std::string(without_trailing_blanks(v)); }

// Element layout, default values per line and pair-line format of a vector.
struct Vector_layout {
  std::string element;  // without parentheses, e.g. "1X,E11.4"
  std::int64_t per_line = 10;
  // The full format of one line when two vectors are printed side by side: the position, then both
  // values.
  std::string pair;
};

Vector_layout layout_of(std::span<const double>) { return {"1X,E11.4", 10, "(I3,2(1X,E11.4))"}; }

template <class I>
Vector_layout integer_layout(std::span<const I> v) {
  // A largest element of 9999 still gives 20 values per line and five-column pairs; 10000 changes
  // to 10 per line and sixteen columns. The empty test comes first because max_element has nothing
  // to point to in an empty vector.
  const bool small = v.empty() || *std::max_element(v.begin(), v.end()) <= 9999;
  return {"1X,I0", small ? 20 : 10, small ? "(I3,2(1X,I5))" : "(I3,2(1X,I16))"};
}
Vector_layout layout_of(std::span<const std::int64_t> v) { return integer_layout(v); }
Vector_layout layout_of(std::span<const std::int32_t> v) { return integer_layout(v); }
Vector_layout layout_of(std::span<const std::uint8_t>) { return {"1X,L1", 20, "(I3,2(1X,L1))"}; }
Vector_layout layout_of(std::span<const std::string>) { return {"1X,A", 10, "(I3,2(1X,A))"}; }

// Used when the caller gives no text width. It takes the stored lengths, trailing blanks included,
// and is 0 for no elements.
std::int64_t text_width_of(std::span<const std::string> v) {
  std::int64_t w = 0;
  for (const auto& s : v) w = std::max<std::int64_t>(w, static_cast<std::int64_t>(s.size()));
  return w;
}

template <class T>
void size_line(std::span<const T> v, const Pp_vector_args<T>& a) {
  const auto n1 = static_cast<std::int64_t>(v.size());
  // Texts report their width as well, as in " is of size 3 with width 8"; other types give " is of
  // size 3", followed by " and 4" for a second vector. Either way the line is ended.
  if constexpr (std::is_same_v<T, std::string>) {
    std::string text = fformat("(1X,2(A,I0))", {std::string("is of size "), n1, std::string(" with width "),
                                                 a.text_width.value_or(text_width_of(v))});
    if (a.second) {
      text += fformat("(1X,2(A,I0))",
                      {std::string("and size "), static_cast<std::int64_t>(a.second->size()),
                       std::string(" with width "), a.second_text_width.value_or(text_width_of(*a.second))});
    }
    write(text, true);
  } else {
    std::string text = " is of size " + str(n1);
    if (a.second) text += " and " + str(static_cast<std::int64_t>(a.second->size()));
    write(text, true);
  }
}

template <class T>
void dump_vector_plain(std::string_view name, std::span<const T> v, const Pp_vector_args<T>& a) {
  // A width from the caller matters when the name is blank: the owned dumps write the label
  // themselves, then call with an empty name and the width they got. With a name, label() may
  // replace it.
  std::int64_t w = a.width.value_or(default_label_width);
  if (!is_all_blank(name)) label(name, a.level, &w);
  const bool size_only = a.size_only.value_or(false);
  // Two vectors get a size line even when values follow, because the pairs stop at the shorter one
  // and the line still shows both lengths.
  if (size_only || a.second) {
    size_line(v, a);
    if (size_only) return;
  }
  const Vector_layout layout = layout_of(v);
  if (a.second) {
    const std::span<const T> s = *a.second;
    const std::size_t n = std::min(v.size(), s.size());
    if (n == 0) {
      write(" None", true);
      return;
    }
    // Each pair takes its own line and is numbered from 1, whatever the lower bound of the array
    // it came from.
    for (std::size_t i = 0; i < n; ++i)
      write_formatted(layout.pair, {static_cast<std::int64_t>(i + 1), item(v[i]), item(s[i])});
    return;
  }
  if (v.empty()) {
    write(" None", true);
    return;
  }
  const std::string p = str(a.per_line.value_or(layout.per_line));
  // A zero width leaves the skip out entirely instead of writing "0X".
  const std::string skip = w > 0 ? str(w) + "X," : std::string();
  // With 10 per line and width 15 this gives (10(1X,E11.4),:,/,(:,15X,10(1X,E11.4))). The first
  // ten values follow the label; the inner group is then reused for each further line, indented by
  // 15. The colons stop output once the values run out, so exactly ten values start no second
  // line.
  const std::string format =
      "(" + p + "(" + layout.element + "),:,/,(:," + skip + p + "(" + layout.element + ")))";
  std::vector<Fortran_value> items;
  items.reserve(v.size());
  for (const auto& x : v) items.push_back(item(x));
  write_formatted(format, items);
}

template <class T>
std::span<const T> span_of(const Array1<T>& a) {
  // A view of the array's own elements, valid while the array lives. The lower bound is lost, so
  // positions count from 1.
  return std::span<const T>(a.data(), static_cast<std::size_t>(a.size()));
}

// Owned vectors. The real member indents continuation lines after a status
// line by the label width; the others by the default width.
template <class T>
void dump_vector_owned(std::string_view name, const Array1<T>& v, const Pp_owned_vector_args<T>& a,
                       bool width_after_status) {
  // Starts at the default so that a blank name, for which label() leaves the value alone, still
  // gives a usable indent.
  std::int64_t w = default_label_width;
  label(name, a.level, &w);
  if (!a.second) {
    if (!v.allocated()) {
      write(" Not allocated", true);
      return;
    }
    // The label is already on the line, hence the empty name; w lines the continuation lines up
    // with the first values.
    dump_vector_plain<T>("", span_of(v), {.level = a.level, .size_only = a.size_only, .width = w});
    return;
  }
  const bool first_set = v.allocated();
  const bool second_set = a.second->allocated();
  if (first_set && second_set) {
    dump_vector_plain<T>("", span_of(v),
                         {.level = a.level, .size_only = a.size_only, .width = w, .second = span_of(*a.second)});
    return;
  }
  // With only one of the two allocated, a status line in the order of the arguments says which,
  // and the values below belong to that one. With neither, the status line is all that is printed.
  write(first_set ? " Allocated       Not allocated"
                  : (second_set ? " Not allocated   Allocated" : " Not allocated   Not allocated"),
        true);
  const std::optional<std::int64_t> width = width_after_status ? std::optional<std::int64_t>(w) : std::nullopt;
  if (first_set) {
    dump_vector_plain<T>("", span_of(v), {.level = a.level, .size_only = a.size_only, .width = width});
  } else if (second_set) {
    dump_vector_plain<T>("", span_of(*a.second), {.level = a.level, .size_only = a.size_only, .width = width});
  }
}

template <class T>
void dump_vector_pointer(std::string_view name, const Array1<T>* v, const Pp_pointer_vector_args<T>& a) {
  // The label width is not asked for, so continuation lines of pointer dumps take the default
  // indent.
  label(name, a.level);
  if (!a.second) {
    if (!v) {
      write(" Not associated", true);
      return;
    }
    dump_vector_plain<T>("", span_of(*v), {.level = a.level, .size_only = a.size_only});
    return;
  }
  // Two levels: a.second tells whether a second vector was passed at all, and the pointer inside
  // it may still be null. A null one is reported as not associated, an absent one is not
  // mentioned.
  const Array1<T>* second = *a.second;
  if (v && second) {
    dump_vector_plain<T>("", span_of(*v), {.level = a.level, .size_only = a.size_only, .second = span_of(*second)});
    return;
  }
  write(v ? " Associated       Not associated"
          : (second ? " Not associated   Associated" : " Not associated   Not associated"),
        true);
  if (v) {
    dump_vector_plain<T>("", span_of(*v), {.level = a.level, .size_only = a.size_only});
  } else if (second) {
    dump_vector_plain<T>("", span_of(*second), {.level = a.level, .size_only = a.size_only});
  }
}

// ---- matrices ----

template <class T>
T element(const Array2<T>& m, std::int64_t i, std::int64_t j) {
  // i and j count from 1 and are shifted to the array's own bounds: with lower bounds of 0, (1, 1)
  // reads m(0, 0).
  return m(m.lbound1() + i - 1, m.lbound2() + j - 1);
}

// Element layout and values per line of an integer matrix, from the larger
// magnitude of its smallest and largest elements, wide enough for the sign
// of a negative smallest element.
template <class T>
std::pair<std::string, std::int64_t> integer_matrix_layout(const Array2<T>& m) {
  // The matrix must have elements, since both iterators are dereferenced; dump_matrix_plain
  // returns before this for an empty one.
  const auto [lo, hi] = std::minmax_element(m.vec().begin(), m.vec().end());
  auto magnitude = [](std::int64_t x) {
    // Negating in unsigned arithmetic also handles the smallest 64-bit integer, whose magnitude
    // does not fit the signed type.
    return x < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
  };
  const std::uint64_t big = std::max(magnitude(*lo), magnitude(*hi));
  // Handled apart because big - 1 would wrap round for 0.
  if (big == 0) return {"I2", 20};
  // ceiling(log10 M) + 1: the digits of M - 1, plus one (M = 1 gives 1).
  std::int64_t w = 1;
  // For 1000 the loop counts the three digits of 999 and gives width 4; for 1001 it counts four
  // and gives 5.
  for (std::uint64_t r = big - 1; r > 0; r /= 10) ++w;
  // That leaves no column for the sign of -1, -10, -100, ...: a negative
  // smallest element takes its digits plus one.
  if (*lo < 0) {
    std::int64_t signed_width = 1;
    for (std::uint64_t r = magnitude(*lo); r > 0; r /= 10) ++signed_width;
    // For a smallest element of -100 the first rule gives 3 (99 has two digits) and this one 4,
    // which has room for the sign.
    w = std::max(w, signed_width);
  }
  if (w > 15) return {"I0", 10};
  // Narrow columns of up to four characters go 20 to a line, wider ones 10. Beyond 15 the line
  // above drops the fixed width, so columns no longer align.
  return {"I" + str(w), w <= 4 ? 20 : 10};
}

template <class T>
void dump_matrix_plain(std::string_view name, const Array2<T>& m, const Pp_matrix_args& a) {
  const bool transposed = a.transposed.value_or(false);
  // A blank name means the label has been written already, as dump_matrix_pointer does; such a
  // dump gets no " (transposed)" mark.
  if (!is_all_blank(name)) {
    if (transposed) {
      label(std::string(without_trailing_blanks(name)) + " (transposed)", a.level);
    } else {
      label(name, a.level);
    }
  }
  const std::int64_t rows = m.rows();
  const std::int64_t columns = m.columns();
  if (a.size_only.value_or(false)) {
    // The size is that of the stored matrix, rows first, even for a transposed dump.
    write_formatted("(1X,A,I0,A,I0)", {std::string("is of size "), rows, std::string("x"), columns});
    return;
  }
  if (rows * columns == 0) {
    write(" None", true);
    return;
  }
  std::string element_item;
  std::string per_line;
  // Reals have a fixed layout; for integers it depends on the values, so it is worked out for each
  // matrix.
  if constexpr (std::is_same_v<T, double>) {
    element_item = "E11.4";
    per_line = "10";
  } else {
    const auto [descriptor, p] = integer_matrix_layout(m);
    element_item = descriptor;
    per_line = str(p);
  }
  const Row_label_layout start = get_row_label(a.row_labels);
  // Without labels and for small integers this is (I5,3X,20(1X,I2),:,/,(:,8X,20(1X,I2))). The row
  // number opens the line, and continuation lines skip the same eight columns. As with vectors,
  // the colons prevent an empty line after a row that fills its lines exactly.
  const std::string format = "(" + start.start + "," + per_line + "(1X," + element_item + "),:,/,(:," +
                             start.skip + "," + per_line + "(1X," + element_item + ")))";
  // The label line is still open here; ending it puts the first row on a line of its own.
  fu_end_line(out_unit);
  // A transposed dump prints one column of the matrix per line, so row labels and numbers then
  // refer to columns.
  const std::int64_t lines = transposed ? columns : rows;
  const std::int64_t values = transposed ? rows : columns;
  std::int64_t written = lines;
  // Rows beyond the last label are not printed; the message after the loop tells the reader so.
  if (a.row_labels) written = std::min<std::int64_t>(lines, static_cast<std::int64_t>(a.row_labels->size()));
  std::vector<Fortran_value> items;
  for (std::int64_t i = 1; i <= written; ++i) {
    items.clear();
    if (a.row_labels) {
      std::string text(without_trailing_blanks((*a.row_labels)[static_cast<std::size_t>(i - 1)]));
      // Pads each label to the width used in the format, so the values start in the same column.
      // Nothing is cut, since that width is at least the longest label.
      text.resize(static_cast<std::size_t>(start.label_width), ' ');
      items.emplace_back(std::move(text));
    } else {
      items.emplace_back(i);
    }
    for (std::int64_t k = 1; k <= values; ++k) {
      const T x = transposed ? element(m, k, i) : element(m, i, k);
      // 32-bit elements are widened so that both integer kinds reach the formatter as the same
      // type.
      if constexpr (std::is_same_v<T, std::int32_t>) {
        items.emplace_back(static_cast<std::int64_t>(x));
      } else {
        items.emplace_back(x);
      }
    }
    write_formatted(format, items);
  }
  if (a.row_labels && written < lines) nwk_dump_truncated_message(a.level);
}

template <class T>
void dump_matrix_owned(std::string_view name, const Array2<T>& m, const Pp_matrix_args& a) {
  if (!m.allocated()) {
    // The label is written here because dump_matrix_plain, which would otherwise write it, is not
    // reached.
    label(name, a.level);
    write(" Not allocated", true);
    return;
  }
  dump_matrix_plain(name, m, a);
}

template <class T>
void dump_matrix_pointer(std::string_view name, const Array2<T>* m, const Pp_matrix_args& a) {
  // Written before the null test so that both outcomes carry the label; the call below then passes
  // a blank name to avoid a second one.
  label(name, a.level);
  if (!m) {
    write(" Not associated", true);
    return;
  }
  dump_matrix_plain(std::string_view{}, *m, a);
}

// ---- reading back ----

bool parse_value(const std::string& t, double& v) {
  std::string s = t;
  // strtod does not know the D exponent of double precision output, so "1.5D3" is turned into
  // "1.5E3" before it is read.
  for (char& c : s)
    if (c == 'd' || c == 'D') c = 'E';
  // Needed because strtod converts nothing from an empty text and stops at its start, which is
  // also its end and would pass the test below.
  if (s.empty()) return false;
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  // The whole text must be a number: "12abc" is refused and v keeps its value.
  if (end != s.c_str() + s.size()) return false;
  v = x;
  return true;
}

bool parse_value(const std::string& t, std::int64_t& v) {
  std::string_view s = t;
  // from_chars accepts a minus sign but no plus sign, so a plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t x = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  // Refuses empty texts, values too large for 64 bits and left-over characters. v is set after
  // this test, so a failure leaves it unchanged.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  v = x;
  return true;
}

bool parse_value(const std::string& t, std::int32_t& v) {
  std::int64_t x = 0;
  // Read as 64 bits first, so 3000000000 is seen as out of range and refused instead of wrapping.
  if (!parse_value(t, x) || x < INT32_MIN || x > INT32_MAX) return false;
  v = static_cast<std::int32_t>(x);
  return true;
}

bool parse_value(const std::string& t, bool& v) {
  std::string_view s = t;
  // One leading point is skipped and the next letter decides, so "T", "true" and ".TRUE." all read
  // as true.
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.front() == 'T' || s.front() == 't') {
    v = true;
    return true;
  }
  if (s.front() == 'F' || s.front() == 'f') {
    v = false;
    return true;
  }
  return false;
}

bool parse_value(const std::string& t, std::uint8_t& v) {
  bool b = false;
  if (!parse_value(t, b)) return false;
  // Stored as exactly 1 or 0, which the logical dumps write back as T and F.
  v = b ? 1 : 0;
  return true;
}

bool parse_value(const std::string& t, std::string& v) {
  v = t;
  return true;
}

// n values after the label and colon when labelled.
std::int64_t read_values(std::int32_t channel, std::size_t n, bool labelled, std::vector<std::string>& values) {
  // The label and the colon are two list items, so one labelled value needs three. A label that
  // reads as several items would shift the values.
  const std::size_t skip = labelled ? 2 : 0;
  const std::int64_t rc = fu_read_list(channel, n + skip, values);
  // A read that ended within the label or colon leaves no values at all; without this test the
  // erase would run past the end.
  if (values.size() <= skip) {
    values.clear();
  } else {
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  // The code is returned along with whatever was read, so values that came before a failure are
  // still usable.
  return rc;
}

template <class T>
std::int64_t read_scalar(std::int32_t channel, T& value, std::optional<bool> labelled) {
  std::vector<std::string> values;
  const std::int64_t rc = read_values(channel, 1, labelled.value_or(true), values);
  // A text that does not parse leaves the caller's value as it was. The return code tells about
  // the read alone.
  if (!values.empty()) parse_value(values[0], value);
  return rc;
}

template <class T>
std::int64_t read_vector(std::int32_t channel, std::int64_t n, std::span<T> v, std::optional<bool> labelled) {
  // The count is held to the room in the vector: 12 for a span of 10 reads 10, and a negative
  // count reads none.
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(v.size())));
  std::vector<std::string> values;
  const std::int64_t rc = read_values(channel, count, labelled.value_or(true), values);
  // Elements for which no value arrived, or whose text does not parse, keep their old contents.
  for (std::size_t i = 0; i < values.size() && i < count; ++i) parse_value(values[i], v[i]);
  return rc;
}

template <class T>
std::int64_t read_matrix(std::int32_t channel, std::int64_t nrow, std::int64_t ncol, Array2<T>& m,
                         const Pp_read_matrix_args& a) {
  // Limits both counts to the matrix as allocated, so the target index below stays within its
  // bounds.
  nrow = std::clamp<std::int64_t>(nrow, 0, m.rows());
  ncol = std::clamp<std::int64_t>(ncol, 0, m.columns());
  const bool transposed = a.transposed.value_or(false);
  std::int64_t rc = fu_ok;
  // The first line is skipped by default; in a dump it holds the label, with the rows starting
  // below it.
  if (a.header.value_or(true)) {
    std::string skipped;
    if ((rc = fu_read_line(channel, skipped)) != fu_ok) return rc;
  }
  // Mirrors dump_matrix_plain: for a transposed matrix each line holds one column, so the two
  // counts change places.
  const std::int64_t lines = transposed ? ncol : nrow;
  const std::int64_t per_line = transposed ? nrow : ncol;
  std::vector<std::string> values;
  for (std::int64_t l = 1; l <= lines; ++l) {
    if (a.row_labels.value_or(false)) {
      std::string dropped;
      std::size_t count = 0;
      rc = fu_read_chars(channel, 100, dropped, count);
      // End of file and positive codes stop the read; any other code goes on to the values of this
      // row.
      if (rc == fu_end_of_file || rc > 0) return rc;
    }
    // Each row is read by its own list read, so a row that comes up short is detected before the
    // next one begins.
    rc = fu_read_list(channel, static_cast<std::size_t>(per_line), values);
    for (std::size_t k = 0; k < values.size(); ++k) {
      const auto kk = static_cast<std::int64_t>(k) + 1;
      // Line l and position kk count from 1 and are shifted to the matrix's bounds; for a
      // transposed read kk runs over the rows.
      T& target = transposed ? m(m.lbound1() + kk - 1, m.lbound2() + l - 1) : m(m.lbound1() + l - 1, m.lbound2() + kk - 1);
      parse_value(values[k], target);
    }
    // Tested after the values are stored, so a row that breaks off keeps the part that was read.
    if (rc != fu_ok) return rc;
  }
  return rc;
}

}  // namespace

// ---- scalars ----

namespace {
// The padding of the fixed field is trimmed and one blank put in front, so 1.5 follows its label
// as " 0.1500E+01".
std::string real_text(double v) { return " " + std::string(without_surrounding_blanks(fformat("(E11.4)", {v}))); }
std::string integer_text(std::int64_t v) { return fformat("(1X,I0)", {v}); }
std::string logical_text(bool v) { return fformat("(1X,L1)", {v}); }
std::string char_text(std::string_view v) { return concat({" ", without_trailing_blanks(v)}); }

void scalar_line(std::string_view name, std::optional<std::int64_t> level, const std::string& text) {
  // With a blank name the value is written alone, without a label or its columns.
  if (!is_all_blank(name)) label(name, level);
  write(text, true);
}
}  // namespace

void pp_dump_logical_scalar(std::string_view name, bool value, std::optional<std::int64_t> level,
                            std::optional<bool> second) {
  // A second value goes on the same line; each text brings its own leading blank, so no separator
  // is needed.
  scalar_line(name, level, logical_text(value) + (second ? logical_text(*second) : std::string()));
}

void pp_dump_real_scalar(std::string_view name, double value, std::optional<std::int64_t> level,
                         std::optional<double> second) {
  scalar_line(name, level, real_text(value) + (second ? real_text(*second) : std::string()));
}

void pp_dump_integer_i8b_scalar(std::string_view name, std::int64_t value, std::optional<std::int64_t> level,
                                std::optional<std::int64_t> second) {
  scalar_line(name, level, integer_text(value) + (second ? integer_text(*second) : std::string()));
}

void pp_dump_integer_i4b_scalar(std::string_view name, std::int32_t value, std::optional<std::int64_t> level,
                                std::optional<std::int32_t> second) {
  scalar_line(name, level, integer_text(value) + (second ? integer_text(*second) : std::string()));
}

void pp_dump_character_scalar_noalloc(std::string_view name, std::string_view text,
                                      std::optional<std::int64_t> level, std::optional<std::string_view> second) {
  scalar_line(name, level, char_text(text) + (second ? char_text(*second) : std::string()));
}

// ---- vectors ----

void pp_dump_real_vector_noalloc(std::string_view name, std::span<const double> vector,
                                 const Pp_vector_args<double>& args) {
  dump_vector_plain(name, vector, args);
}
void pp_dump_integer_i8b_vector_noalloc(std::string_view name, std::span<const std::int64_t> vector,
                                        const Pp_vector_args<std::int64_t>& args) {
  dump_vector_plain(name, vector, args);
}
void pp_dump_integer_i4b_vector_noalloc(std::string_view name, std::span<const std::int32_t> vector,
                                        const Pp_vector_args<std::int32_t>& args) {
  dump_vector_plain(name, vector, args);
}
void pp_dump_logical_vector_noalloc(std::string_view name, std::span<const std::uint8_t> vector,
                                    const Pp_vector_args<std::uint8_t>& args) {
  dump_vector_plain(name, vector, args);
}
void pp_dump_char_vector_noalloc(std::string_view name, std::span<const std::string> vector,
                                 const Pp_vector_args<std::string>& args) {
  dump_vector_plain(name, vector, args);
}

void pp_dump_real_vector(std::string_view name, const Array1<double>& vector,
                         const Pp_owned_vector_args<double>& args) {
  // true: after a line saying that just one of two vectors is allocated, continuation lines keep
  // the label's width. The integer and logical versions pass false and get the default indent.
  dump_vector_owned(name, vector, args, true);
}
void pp_dump_integer_i8b_vector(std::string_view name, const Array1<std::int64_t>& vector,
                                const Pp_owned_vector_args<std::int64_t>& args) {
  dump_vector_owned(name, vector, args, false);
}
void pp_dump_integer_i4b_vector(std::string_view name, const Array1<std::int32_t>& vector,
                                const Pp_owned_vector_args<std::int32_t>& args) {
  dump_vector_owned(name, vector, args, false);
}
void pp_dump_logical_vector(std::string_view name, const Array1<std::uint8_t>& vector,
                            const Pp_owned_vector_args<std::uint8_t>& args) {
  dump_vector_owned(name, vector, args, false);
}

void pp_dump_real_vector_pointer(std::string_view name, const Array1<double>* vector,
                                 const Pp_pointer_vector_args<double>& args) {
  dump_vector_pointer(name, vector, args);
}
void pp_dump_integer_i8b_vector_pointer(std::string_view name, const Array1<std::int64_t>* vector,
                                        const Pp_pointer_vector_args<std::int64_t>& args) {
  dump_vector_pointer(name, vector, args);
}
void pp_dump_integer_i4b_vector_pointer(std::string_view name, const Array1<std::int32_t>* vector,
                                        const Pp_pointer_vector_args<std::int32_t>& args) {
  dump_vector_pointer(name, vector, args);
}

void pp_dump_char_vector(std::string_view name, const Pp_char_vector_args& a) {
  std::int64_t w = default_label_width;
  label(name, a.level, &w);
  const Fixed_text_array* vector = nullptr;
  const Fixed_text_array* second = nullptr;
  // An owned pair takes precedence: if both kinds are given, the referenced ones are ignored.
  if (a.owned) {
    vector = a.owned;
    second = a.second_owned;
  } else if (a.referenced) {
    vector = *a.referenced;
    // A second text array that was not passed and one that is null are treated alike from here on.
    second = a.second_referenced.value_or(nullptr);
  } else {
    write(" No arguments supplied to print", true);
    return;
  }
  // A null reference is also reported as not allocated.
  if (!vector || !vector->a.allocated()) {
    write(" Not allocated", true);
    return;
  }
  // The width shown is the declared one of the text array, not that of its longest element.
  Pp_vector_args<std::string> args{.level = a.level, .size_only = a.size_only, .width = w,
                                   .text_width = vector->width};
  // A second array that is not allocated is left out without a message, and the first is printed
  // as a single vector.
  if (second && second->a.allocated()) {
    args.second = span_of(second->a);
    args.second_text_width = second->width;
  }
  dump_vector_plain<std::string>("", span_of(vector->a), args);
}

// ---- matrices ----

Row_label_layout get_row_label(std::optional<std::span<const std::string>> row_labels) {
  // Row numbers take five columns and three blanks, which makes the eight columns skipped on
  // continuation lines. The label width is 0 as there is no label to pad.
  if (!row_labels) return {"I5,3X", "8X", 0};
  std::int64_t longest = 0;
  for (const auto& l : *row_labels) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(without_trailing_blanks(l).size()));
  // All labels blank: a one-column label keeps the layout valid.
  longest = std::max<std::int64_t>(longest, 1);
  // For a longest label of 6 this gives "A6,3X" and "9X": the skip covers the label and its three
  // blanks.
  return {"A" + str(longest) + ",3X", str(longest + 3) + "X", longest};
}

void pp_dump_integer_i8b_matrix_noalloc(std::string_view name, const Array2<std::int64_t>& matrix,
                                        const Pp_matrix_args& args) {
  // The _noalloc versions print directly and expect a matrix that is allocated; the owned and
  // pointer versions below first report one that is not there.
  dump_matrix_plain(name, matrix, args);
}
void pp_dump_integer_i4b_matrix_noalloc(std::string_view name, const Array2<std::int32_t>& matrix,
                                        const Pp_matrix_args& args) {
  dump_matrix_plain(name, matrix, args);
}
void pp_dump_real_matrix_noalloc(std::string_view name, const Array2<double>& matrix, const Pp_matrix_args& args) {
  dump_matrix_plain(name, matrix, args);
}
void pp_dump_integer_i8b_matrix(std::string_view name, const Array2<std::int64_t>& matrix,
                                const Pp_matrix_args& args) {
  dump_matrix_owned(name, matrix, args);
}
void pp_dump_integer_i4b_matrix(std::string_view name, const Array2<std::int32_t>& matrix,
                                const Pp_matrix_args& args) {
  dump_matrix_owned(name, matrix, args);
}
void pp_dump_real_matrix(std::string_view name, const Array2<double>& matrix, const Pp_matrix_args& args) {
  dump_matrix_owned(name, matrix, args);
}
void pp_dump_integer_i8b_matrix_pointer(std::string_view name, const Array2<std::int64_t>* matrix,
                                        const Pp_matrix_args& args) {
  dump_matrix_pointer(name, matrix, args);
}
void pp_dump_integer_i4b_matrix_pointer(std::string_view name, const Array2<std::int32_t>* matrix,
                                        const Pp_matrix_args& args) {
  dump_matrix_pointer(name, matrix, args);
}
void pp_dump_real_matrix_pointer(std::string_view name, const Array2<double>* matrix, const Pp_matrix_args& args) {
  dump_matrix_pointer(name, matrix, args);
}

// ---- reading back ----

std::int64_t pp_read_logical_scalar(std::int32_t channel, bool& value, std::optional<bool> labelled) {
  // When `labelled` is not given, the line is taken to start with a label and a colon, as the
  // dumps write it.
  return read_scalar(channel, value, labelled);
}
std::int64_t pp_read_real_scalar(std::int32_t channel, double& value, std::optional<bool> labelled) {
  return read_scalar(channel, value, labelled);
}
std::int64_t pp_read_integer_i8b_scalar(std::int32_t channel, std::int64_t& value, std::optional<bool> labelled) {
  return read_scalar(channel, value, labelled);
}
std::int64_t pp_read_integer_i4b_scalar(std::int32_t channel, std::int32_t& value, std::optional<bool> labelled) {
  return read_scalar(channel, value, labelled);
}
std::int64_t pp_read_character_scalar(std::int32_t channel, std::string& value, std::optional<bool> labelled) {
  // Takes one list item as it comes, without any conversion.
  return read_scalar(channel, value, labelled);
}
std::int64_t pp_read_real_vector(std::int32_t channel, std::int64_t n, std::span<double> vector,
                                 std::optional<bool> labelled) {
  return read_vector(channel, n, vector, labelled);
}
std::int64_t pp_read_integer_i8b_vector(std::int32_t channel, std::int64_t n, std::span<std::int64_t> vector,
                                        std::optional<bool> labelled) {
  return read_vector(channel, n, vector, labelled);
}
std::int64_t pp_read_integer_i4b_vector(std::int32_t channel, std::int64_t n, std::span<std::int32_t> vector,
                                        std::optional<bool> labelled) {
  return read_vector(channel, n, vector, labelled);
}
std::int64_t pp_read_logical_vector(std::int32_t channel, std::int64_t n, std::span<std::uint8_t> vector,
                                    std::optional<bool> labelled) {
  return read_vector(channel, n, vector, labelled);
}
std::int64_t pp_read_real_matrix(std::int32_t channel, std::int64_t nrow, std::int64_t ncol, Array2<double>& matrix,
                                 const Pp_read_matrix_args& args) {
  return read_matrix(channel, nrow, ncol, matrix, args);
}
std::int64_t pp_read_integer_i8b_matrix(std::int32_t channel, std::int64_t nrow, std::int64_t ncol,
                                        Array2<std::int64_t>& matrix, const Pp_read_matrix_args& args) {
  return read_matrix(channel, nrow, ncol, matrix, args);
}
std::int64_t pp_read_integer_i4b_matrix(std::int32_t channel, std::int64_t nrow, std::int64_t ncol,
                                        Array2<std::int32_t>& matrix, const Pp_read_matrix_args& args) {
  return read_matrix(channel, nrow, ncol, matrix, args);
}

}  // namespace tarvex
