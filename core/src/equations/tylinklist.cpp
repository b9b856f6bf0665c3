// grow_linklist: growth of the prediction link list by doubling (or to an
// exact size), keeping the leading elements and zeroing the rest; and its
// debug dump.
#include "equations/tylinklist.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "debug_utilities.hpp"
#include "file_units.hpp"

namespace tarvex::tylinklist {

// Storage management and a debug listing for rows chained by index through one array. New entries
// are obtained by reusing the head of a free chain or by raising the used count, which calls the
// growth routine once the count passes the array's size. Growth fills a second array and moves it
// over the first only after allocation succeeded, so a failure leaves the elements untouched.
// Because links are indices, they stay valid after the move, but references to elements do not.
void grow_linklist(Error_handler& errh, Array1<Linklist>& list, std::int64_t n, std::optional<std::int64_t> keep,
                   bool exact) {
  const std::int64_t capacity = list.allocated() ? list.size() : 0;
  std::int64_t target = n;
  if (!exact) {
    if (n <= capacity) return;
    if (!list.allocated() && n < 1) return;
    // Doubling keeps repeated one-element requests cheap: capacity 8 with n = 9 gives 16, while n
    // = 40 gives 40. Above half the integer range doubling would overflow, so n is used alone.
    target = capacity > std::numeric_limits<std::int64_t>::max() / 2 ? n : std::max(n, 2 * capacity);
  }
  target = std::max<std::int64_t>(target, 0);
  Array1<Linklist> grown;
  if (!array_size_acceptable<Linklist>(target) || !grown.try_allocate(1, target)) {
    eht_add(errh, Eht_add_args{.ecode = ehc_alloc_fail, .iv = n, .routine = "GROW_LINKLIST"});
    return;
  }
  // The bound by target matters when an exact request shrinks the list: capacity 10 and target 4
  // copy 4 elements.
  const std::int64_t kept = std::clamp<std::int64_t>(keep.value_or(capacity), 0, std::min(capacity, target));
  for (std::int64_t i = 1; i <= kept; ++i) grown(i) = list(i);
  list = std::move(grown);
}

std::int64_t take_element(Error_handler& errh, Array1<Linklist>& list, std::int64_t& used,
                          std::int64_t* free_head) {
  if (free_head != nullptr && *free_head >= 1 && *free_head <= list.ubound() && list(*free_head).next != 0) {
    const std::int64_t h = *free_head;
    *free_head = list(h).next;
    return h;
  }
  const std::int64_t old = used;
  ++used;
  if (used > list.size()) {
    // The count before the increment is passed as keep, so just the elements already in use are
    // copied.
    grow_linklist(errh, list, used, old);
    if (errh.terminate) return 0;
  }
  return used;
}

void dump_linklist(const Array1<Linklist>& list, const Dump_linklist_args& args) {
  using i64 = std::int64_t;
  const std::int32_t unit = debug_channel();
  const i64 size = list.allocated() ? list.ubound() : 0;
  const auto valid = [&](i64 i) { return i >= 1 && i <= size; };
  if (args.title) fu_write_text(unit, std::string(*args.title) + " ...");
  i64 nrows = args.nrows.value_or(-1);
  if (nrows < 0) {
    // The heads come first: the smallest link seen before reaching it ends them.
    i64 smallest = size + 1;
    // With next values 4, 5, 0 in elements 1 to 3, smallest becomes 4 and the scan stops there,
    // giving 3 rows. Without positive links every element counts as a row.
    for (i64 i = 1; i <= size && i < smallest; ++i)
      if (list(i).next > 0) smallest = std::min(smallest, list(i).next);
    nrows = smallest - 1;
  }
  nrows = std::clamp<i64>(nrows, 0, size);
  fu_write_text(unit, "number of rows = " + std::to_string(nrows));
  // Walks row r's chain; false at a link outside the list or a circle.
  const auto walk = [&](i64 r, auto&& visit) {
    i64 steps = 0;
    for (i64 p = r; p != 0; p = list(p).next) {
      // A chain without repeats has at most size elements, so one step more proves a circle.
      if (!valid(p) || ++steps > size) return;
      visit(p);
    }
  };
  if (args.raw.value_or(false)) {
    const i64 first = std::max<i64>(args.first.value_or(1), 1);
    i64 last = args.last.value_or(0);
    // An absent last is 0 and therefore lands here too; the range then extends to the highest
    // element reached from a non-empty row.
    if (last < first) {
      last = nrows;
      for (i64 r = 1; r <= nrows; ++r)
        if (list(r).key != 0) walk(r, [&](i64 p) { last = std::max(last, p); });
    }
    for (i64 i = first; i <= std::min(last, size); ++i)
      fu_write_formatted(unit, "(2(1x,i8),5x,(i4,1x,f10.4))", {i, list(i).next, list(i).key, list(i).value});
  } else {
    const i64 per_line = std::clamp<i64>(args.per_line.value_or(5), 1, 100);
    const i64 limit = args.max_lines.value_or(std::numeric_limits<i64>::max());
    i64 lines = 0;
    std::vector<Fortran_value> group;
    for (i64 r = 1; r <= nrows && lines < limit; ++r) {
      if (list(r).key == 0) continue;
      if (per_line > 1) fu_write_text(unit, "row " + std::to_string(r));
      group.clear();
      const auto put = [&] {
        if (group.empty() || lines >= limit) return;
        fu_write_formatted(unit, "(100(1x,'(',i4,',',f10.4,')',:))", group);
        group.clear();
        ++lines;
      };
      walk(r, [&](i64 p) {
        // The walk cannot be stopped from inside a visit, so the remaining visits do nothing once
        // the limit is reached.
        if (lines >= limit) return;
        if (per_line == 1) {
          fu_write_formatted(unit, "(2(1x,i4), 1x, f10.4)", {r, list(p).key, list(p).value});
          ++lines;
          return;
        }
        group.emplace_back(list(p).key);
        group.emplace_back(list(p).value);
        // Each entry adds two values, so 5 per line flushes at 10.
        if (static_cast<i64>(group.size()) == 2 * per_line) put();
      });
      // Writes the incomplete last line; after an exact fill the group is empty and nothing is
      // written.
      put();
      if (r != nrows) fu_end_line(unit);
    }
  }
  if (args.title) fu_write_text(unit, "... " + std::string(*args.title));
}

}  // namespace tarvex::tylinklist
