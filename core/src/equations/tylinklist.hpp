// The prediction link list: one growable 1-based array of (key, next, value)
// elements. Elements 1..nrows are row heads (row r is the row of equation r;
// key 0 in a head: the row is empty); further entries hang off the heads
// through `next` (0 ends a row) with keys ascending along a row. During the
// prediction absorption the same array may also hold rows in compressed form
// (consecutive elements, key 0 ending a row). Links are indices, so growth
// never invalidates them. The used count travels beside the array.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"

namespace tarvex::tylinklist {

// One element, 24 bytes in this order.
struct Linklist {
  std::int64_t key = 0;   // prediction column (1-based); 0 = not in use
  std::int64_t next = 0;  // next element of the same row; 0 = last
  double value = 0.0;     // the coefficient
};
static_assert(sizeof(Linklist) == 24);

// Makes sure the list holds n elements. Without `exact`, a list already that
// large is left alone and a growth at least doubles the capacity; with it,
// the list is re-allocated to exactly n elements (it may shrink). The new
// array is zero-filled and its first min(keep, old capacity, new capacity)
// elements are copied (keep defaults to the old capacity). A size whose byte
// count does not fit, or memory that cannot be had, is code -999 with n from
// the routine "GROW_LINKLIST"; the old array is then left as it was.
void grow_linklist(Error_handler& errh, Array1<Linklist>& list, std::int64_t n,
                   std::optional<std::int64_t> keep = std::nullopt, bool exact = false);

// One element for a new entry: the head of the free chain when `free_head`
// names one whose `next` continues it (the chain ends at an element with next
// 0, which is not handed out), else element used + 1, the list growing when
// full. 0 when the growth failed (the terminate flag is then set).
std::int64_t take_element(Error_handler& errh, Array1<Linklist>& list, std::int64_t& used,
                          std::int64_t* free_head = nullptr);

struct Dump_linklist_args {
  std::optional<std::int64_t> nrows;      // rows; derived from the first links when absent
  std::optional<std::int64_t> max_lines;  // entry lines of the row form; no limit when absent
  std::optional<std::int64_t> per_line;   // entries per line of the row form, 1 to 100 (default 5)
  std::optional<std::string_view> title;
  std::optional<bool> raw;                // every element as stored (default false)
  std::optional<std::int64_t> first;      // raw form: first element (default 1)
  std::optional<std::int64_t> last;       // raw form: last element; below first: the rows' last
};
// A debugging aid: the list on the debug channel, row by row as (key,
// value) pairs, or raw, element by element. Links that leave the list or
// run in a circle end a row; nothing is reported to an error handler.
void dump_linklist(const Array1<Linklist>& list, const Dump_linklist_args& args = {});

}  // namespace tarvex::tylinklist
