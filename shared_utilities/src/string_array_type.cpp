// String_array operations. Growth always reallocates to the exact new size
// and hands the texts over (moves, not copies). A size that cannot be
// allocated is reported with code -999 and leaves the array as it was.
#include "string_array_type.hpp"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

#include "fortran_format.hpp"
#include "string_utilities.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

// Must outlive every call, since String_array::at hands out a reference to it for an absent
// element.
const std::string empty_text;

// Character-code order with the shorter text padded with blanks.
int compare_padded(std::string_view a, std::string_view b) {
  // The shorter text reads as if blanks followed it, so "ab" and "ab " compare equal, while "a"
  // sorts after "a" plus a tab because blank (32) is above tab (9). The unsigned cast puts bytes
  // from 128 up after ASCII whatever the sign of char.
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(i < a.size() ? a[i] : ' ');
    const auto cb = static_cast<unsigned char>(i < b.size() ? b[i] : ' ');
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

// New storage of `n` absent elements, or false when it cannot be had.
bool new_storage(Array1<String_array_element>& storage, std::int64_t n) {
  // A negative size is taken as 0, which still gives allocated storage with no elements; indices
  // start at 1.
  return storage.try_allocate(1, std::max<std::int64_t>(n, 0));
}

}  // namespace

// Absent and empty texts look alike through this accessor; code that must tell them apart tests
// elements(i).text itself. A returned reference to a present text holds only until that element is
// replaced or the array reallocated.
const std::string& String_array::at(std::int64_t i) const {
  const auto& t = elements(i).text;
  return t ? *t : empty_text;
}

std::int64_t sat_size(const String_array& sa) { return sa.elements.allocated() ? sa.elements.size() : 0; }

// Differs from a size above 0: an array resized to 0 is used and empty at once, an unallocated one
// is empty but not used.
bool sat_is_used(const String_array& sa) { return sa.elements.allocated(); }

bool sat_is_empty(const String_array& sa) { return sat_size(sa) == 0; }

// Counts trailing blanks and skips absent elements. An n beyond the array is cut to its size, and
// an n below 1 gives 0.
std::int64_t sat_combined_length(const String_array& sa, std::optional<std::int64_t> n) {
  const std::int64_t last = std::min(n.value_or(sat_size(sa)), sat_size(sa));
  std::int64_t total = 0;
  for (std::int64_t i = 1; i <= last; ++i) {
    const auto& t = sa.elements(i).text;
    if (t) total += static_cast<std::int64_t>(t->size());
  }
  return total;
}

// Elements past the old size start absent, and shrinking drops the texts past the new size. With
// `keep`, only the first `keep` texts are carried over when storage is replaced; an unchanged size
// returns early and leaves everything in place.
void sat_resize(String_array& sa, Error_handler& errh, std::int64_t new_size, std::optional<std::int64_t> keep) {
  Frame frame(errh, "SAT_RESIZE");
  if (!sa.elements.allocated()) {
    Array1<String_array_element> storage;
    if (!new_storage(storage, new_size)) {
      eht_add_alloc_fail(errh, new_size, 1);
      return;
    }
    sa.elements = std::move(storage);
    return;
  }
  if (new_size == sa.elements.size()) return;
  Array1<String_array_element> storage;
  // The new storage is obtained before any text is moved, so a failure leaves the array whole.
  if (!new_storage(storage, new_size)) {
    eht_add_alloc_fail(errh, new_size, 2);
    return;
  }
  std::int64_t moved = std::min(storage.size(), sa.elements.size());
  if (keep) moved = std::min(moved, std::max<std::int64_t>(*keep, 0));
  for (std::int64_t i = 1; i <= moved; ++i) storage(i) = std::move(sa.elements(i));
  sa.elements = std::move(storage);
}

// The position comes from the counter if there is one, else from `index`, else it is one past the
// end. Setting beyond the end grows the array to exactly that position, leaving any gap absent.
// Each such growth moves all the texts, so a long fill is cheaper with the array sized beforehand
// and a counter marking how far it is used.
void sat_set(String_array& sa, Error_handler& errh, std::string_view text, std::int64_t* counter,
             std::optional<std::int64_t> index) {
  Frame frame(errh, "SAT_ADD_STRING");
  std::int64_t position = 0;
  if (counter != nullptr) {
    position = *counter + 1;
    *counter = position;
  } else if (index) {
    position = *index;
  } else {
    position = sat_size(sa) + 1;
  }
  if (position < 1) {
    // A caller's defect: report it rather than write outside the array.
    eht_add(errh, Eht_add_args{.message = "invalid position " + to_string_integer_i8b(position) +
                                          " for a string array element",
                               .etype = etype_internal});
    return;
  }
  if (position > sat_size(sa)) {
    // sat_resize returns no status, so errh.terminate is checked before writing to a position that
    // may not exist.
    sat_resize(sa, errh, position);
    if (errh.terminate) return;
  }
  sa.elements(position).text = std::string(text);
}

void sat_append(String_array& sa, Error_handler& errh, const String_array& other,
                std::optional<std::int64_t> first, std::optional<std::int64_t> last) {
  Frame frame(errh, "SAT_APPEND");
  if (!other.elements.allocated()) return;
  // The range and the old size are fixed before the resize, so appending an array to itself copies
  // just its former elements. Example: appending elements 2 to 4 to an array of 3 gives size 6,
  // with element 2 landing at 4 + 0 = 4.
  const std::int64_t f = std::max<std::int64_t>(first.value_or(1), 1);
  const std::int64_t l = std::min(last.value_or(sat_size(other)), sat_size(other));
  if (l < f) return;
  const std::int64_t old_size = sat_size(sa);
  sat_resize(sa, errh, old_size + (l - f + 1));
  if (errh.terminate) return;
  for (std::int64_t i = f; i <= l; ++i) sa.elements(old_size + (i - f) + 1) = other.elements(i);
}

// Removes first..last, or `count` elements when `last` is absent, or everything from `first` on
// when both are. Removing all elements leaves an allocated array of size 0, unlike sat_empty.
void sat_remove(String_array& sa, Error_handler& errh, std::int64_t first, std::optional<std::int64_t> count,
                std::optional<std::int64_t> last) {
  Frame frame(errh, "SAT_REMOVE");
  if (!sa.elements.allocated()) return;
  const std::int64_t size = sa.elements.size();
  std::int64_t end = size;
  if (last) end = std::min(size, *last);
  else if (count) end = std::min(size, first + *count - 1);
  const std::int64_t start = std::max<std::int64_t>(first, 1);
  if (end < start) return;
  const std::int64_t new_size = size - (end - start + 1);
  Array1<String_array_element> storage;
  if (!new_storage(storage, new_size)) {
    eht_add_alloc_fail(errh, new_size);
    return;
  }
  std::int64_t k = 0;
  // Survivors close up in their old order: with size 5, first 2 and count 2, elements 1, 4, 5
  // become 1, 2, 3.
  for (std::int64_t i = 1; i <= size; ++i) {
    if (i >= start && i <= end) continue;
    storage(++k) = std::move(sa.elements(i));
  }
  sa.elements = std::move(storage);
}

void sat_empty(String_array& sa) { sa.elements.deallocate(); }

void sat_move(String_array& sa, String_array& target) {
  // Without this test, moving an array onto itself would end in the deallocation below and lose
  // its texts.
  if (&sa == &target) return;
  target.elements = std::move(sa.elements);
  sa.elements.deallocate();
}

// Two unallocated arrays are the same, but an unallocated one differs from an allocated one of
// size 0. An absent element compares as an empty text.
bool sat_is_same(const String_array& sa, const String_array& other) {
  if (!sa.elements.allocated() && !other.elements.allocated()) return true;
  if (sa.elements.allocated() != other.elements.allocated()) return false;
  if (sa.elements.size() != other.elements.size()) return false;
  for (std::int64_t i = 1; i <= sa.elements.size(); ++i)
    if (!same_padded_text(sa.at(i), other.at(i))) return false;
  return true;
}

// One absent element makes the answer false; an allocated array of size 0 gives true, an
// unallocated one false.
bool sat_all_integers(const String_array& sa) {
  if (!sa.elements.allocated()) return false;
  for (std::int64_t i = 1; i <= sa.elements.size(); ++i) {
    const auto& t = sa.elements(i).text;
    if (!t || !is_integer(*t)) return false;
  }
  return true;
}

// Returns the first matching position, or 0. With `sorted` the first n elements must be ascending
// in the order of compare_padded, as sat_sort leaves them; otherwise the halving may miss a text
// that is there.
std::int64_t sat_find(const String_array& sa, std::string_view text, std::optional<std::int64_t> n,
                      std::optional<bool> sorted) {
  const std::int64_t last = std::min(n.value_or(sat_size(sa)), sat_size(sa));
  if (!sorted.value_or(false)) {
    for (std::int64_t i = 1; i <= last; ++i) {
      const auto& t = sa.elements(i).text;
      if (t && same_padded_text(*t, text)) return i;
    }
    return 0;
  }
  // Absent elements at the end would read as blanks and break the ascending order, so the search
  // stops short of them.
  std::int64_t hi = last;
  while (hi >= 1 && !sa.elements(hi).text) --hi;
  if (hi < 1) return 0;
  std::int64_t lo = 1;
  // `lo` moves only to elements less than the text and `hi` only to elements not less, so the two
  // close in on the first candidate. Searching "E" in A, C, E, G: mid 2 moves lo to 2, mid 3 moves
  // hi to 3, and the test of `hi` returns 3.
  while (hi - lo > 1) {
    const std::int64_t mid = (lo + hi) / 2;
    if (compare_padded(sa.at(mid), text) < 0) lo = mid;
    else hi = mid;
  }
  if (same_padded_text(sa.at(lo), text)) return lo;
  if (same_padded_text(sa.at(hi), text)) return hi;
  return 0;
}

// An in-place heap sort of the first n elements, ascending; equal texts may change their relative
// order. `index`, when given, must cover those positions and undergoes the same swaps: started as
// 1, 2, 3 for C, A, B it ends as 2, 3, 1, the former positions of A, B, C.
void sat_sort(String_array& sa, Array1<std::int64_t>* index, std::optional<std::int64_t> n) {
  const std::int64_t count = std::min(n.value_or(sat_size(sa)), sat_size(sa));
  if (count < 2) return;
  auto& e = sa.elements;
  auto less = [&](std::int64_t i, std::int64_t j) { return compare_padded(sa.at(i), sa.at(j)) < 0; };
  auto swap_at = [&](std::int64_t i, std::int64_t j) {
    std::swap(e(i), e(j));
    if (index) std::swap((*index)(i), (*index)(j));
  };
  // Sift the element at `top` down within 1..bottom: a child is chosen when
  // it is greater than its sibling, and the element moves down while it is
  // less than the chosen child.
  auto sift = [&](std::int64_t top, std::int64_t bottom) {
    std::int64_t i = top;
    for (std::int64_t j = 2 * i; j <= bottom; j = 2 * i) {
      if (j < bottom && less(j, j + 1)) ++j;
      if (!less(i, j)) break;
      swap_at(i, j);
      i = j;
    }
  };
  // Elements past count / 2 have no children, so building the heap starts there and works back to
  // the root.
  for (std::int64_t top = count / 2; top >= 1; --top) sift(top, count);
  for (std::int64_t bottom = count; bottom >= 2; --bottom) {
    // The root is the greatest of 1..bottom; it goes to its final place, and the heap shrinks by
    // one before being restored.
    swap_at(1, bottom);
    sift(1, bottom - 1);
  }
}

// The separator follows every element, the last included: "a" and "b" with "," give "a,b,". An
// absent element adds only its separator.
std::string sat_squash(const String_array& sa, Error_handler& errh, const Sat_squash_args& args) {
  Frame frame(errh, "SAT_SQUASH");
  const std::int64_t n = std::min(args.n.value_or(sat_size(sa)), sat_size(sa));
  const bool trim = args.trim.value_or(false);
  const std::string separator = args.separator.value_or(std::string());
  std::int64_t length = 0;
  // This pass must count exactly what the second one appends, so that the size is checked and
  // reserved once, before any text is built.
  for (std::int64_t i = 1; i <= n; ++i) {
    const auto& t = sa.elements(i).text;
    if (t) length += static_cast<std::int64_t>(trim ? without_trailing_blanks(*t).size() : t->size());
    length += static_cast<std::int64_t>(separator.size());
  }
  std::string out;
  if (!array_size_acceptable<char>(length)) {
    eht_add_alloc_fail(errh, length);
    return out;
  }
  out.reserve(static_cast<std::size_t>(length));
  for (std::int64_t i = 1; i <= n; ++i) {
    const auto& t = sa.elements(i).text;
    if (t) out += trim ? without_trailing_blanks(*t) : std::string_view(*t);
    out += separator;
  }
  return out;
}

// Unlike sat_squash, puts separators only between elements, passes over blank ones, and defaults
// to a single blank as separator.
std::string sat_concatenate(const String_array& sa, const Sat_concatenate_args& args) {
  std::string out;
  if (!sa.elements.allocated()) return out;
  const std::int64_t first = std::max<std::int64_t>(args.first.value_or(1), 1);
  const std::int64_t last = std::min(args.last.value_or(sat_size(sa)), sat_size(sa));
  if (last < first) return out;
  const std::string separator = args.separator.value_or(" ");
  const bool separator_given_empty = args.separator.has_value() && args.separator->empty();
  const std::string before = args.no_separator_before.value_or(std::string());
  const std::string after = args.no_separator_after.value_or(std::string());
  const bool trim = args.trim.value_or(false);
  auto piece = [&](std::int64_t i) -> std::string_view {
    const std::string& t = sa.at(i);
    return trim ? without_trailing_blanks(t) : std::string_view(t);
  };
  auto single_in = [&](std::int64_t i, const std::string& set) {
    // The whole untrimmed element must be one character, so ") " with its trailing blank does not
    // count as a member of the set.
    const std::string& t = sa.at(i);
    return t.size() == 1 && set.find(t[0]) != std::string::npos;
  };

  std::int64_t start = first;
  while (start <= last && is_all_blank(sa.at(start))) ++start;
  // When the whole range is blank, the result is its last element, untrimmed.
  if (start > last) return sa.at(last);
  out = piece(start);
  bool glued_after = false;  // the two sets do not apply to the element that starts the result
  for (std::int64_t i = start + 1; i <= last; ++i) {
    if (is_all_blank(sa.at(i))) {
      // With a separator given as empty, blank elements are the only source of spacing, so they
      // are kept as text; otherwise the separator alone parts the neighbours.
      if (separator_given_empty) out += sa.at(i);
      glued_after = false;
      continue;
    }
    // With ")" in `before` and "(" in `after`, the elements f, (, x, ) join as "f (x)".
    const bool glue = single_in(i, before) || glued_after;
    if (!glue) out += separator;
    out += piece(i);
    glued_after = single_in(i, after);
  }
  return out;
}

void sat_dump(const String_array& sa, const Text_output& out, const Sat_dump_args& args) {
  const std::int32_t unit = args.unit.value_or(unit_stdout);
  if (args.title) write_line(out, unit, list_directed({*args.title, std::string("...")}));
  const std::int64_t n = std::min(args.n.value_or(sat_size(sa)), sat_size(sa));
  if (n <= 0) {
    write_line(out, unit, " None");
  } else {
    const std::int64_t per_line = std::max<std::int64_t>(args.per_line.value_or(1), 1);
    const std::string separator = args.separator.value_or(",");
    const bool numbered = args.numbered.value_or(false);
    // The width is that of the largest number printed, so that 12 elements are numbered in 2
    // columns.
    const auto width = static_cast<std::int32_t>(to_string_integer_i8b(n).size());
    std::string line;
    for (std::int64_t i = 1; i <= n; ++i) {
      if (numbered) line += to_string_integer_i8b(i, width);
      const auto& t = sa.elements(i).text;
      line += ' ';
      line += t ? std::string(without_trailing_blanks(*t)) : std::string("<not allocated>");
      // The last element flushes a partly filled line: 5 elements at 2 per line give lines of 2, 2
      // and 1. The separator is added only within a line, not at its end.
      if (i % per_line == 0 || i == n) {
        write_line(out, unit, line);
        line.clear();
      } else {
        line += separator;
      }
    }
  }
  if (args.title) write_line(out, unit, list_directed({std::string("..."), *args.title}));
}

void sat_dump(const String_array& sa, const Sat_dump_args& args) { sat_dump(sa, standard_text_output(), args); }

}  // namespace tarvex
