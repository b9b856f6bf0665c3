// Adds a value at (row, column) of a linked-list matrix whose rows are kept
// in ascending column order. The walk starts at entry `position` (the row's
// first entry, or a later one with a smaller column) and stops at the first
// entry whose column is not smaller. A new entry is inserted before that one
// without touching its predecessor: the found entry is copied to a fresh slot
// and overwritten in place, so no backward link is needed.
//
// Each row must end with an entry whose column is at least any column later
// added to the row (the diagonal, in lower-triangle storage); walking off the
// end of a row, a link to itself, or a link outside the stored entries is a
// broken list and a terminating internal error.
#include "sparse_mtx_llist_type.hpp"

#include <string>

#include "to_string_utilities.hpp"

namespace tarvex {

void g5vlli(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t& position, std::int64_t column, double value) {
  std::int64_t p = position;
  if (s.IX(1, p) < column) {
    const std::int64_t start = p;
    while (true) {
      const std::int64_t link = s.IX(2, p);
      if (link < 1 || link == p || link > s.LX) {
        eht_add(errh, Eht_add_args{.message = "sparse matrix linked list not set up as expected (" +
                                              to_string_integer_i8b(link) + ", " +
                                              to_string_integer_i8b(p == start ? 0 : p) +
                                              ")",
                                   .etype = etype_internal,
                                   .routine = "G5VLLI"});
        position = link;
        return;
      }
      p = link;
      if (s.IX(1, p) >= column) break;
    }
  }
  if (s.IX(1, p) == column) {
    s.X(p) += value;
    position = p;
    return;
  }
  if (s.LX >= s.SIZE) {
    spmt_reserve(errh, s, 1, Spmt_reserve_args{.add = true, .exact = false});
    if (errh.terminate) return;
  }
  s.LX += 1;
  const std::int64_t f = s.LX;
  s.IX(1, f) = s.IX(1, p);
  s.IX(2, f) = s.IX(2, p);
  s.X(f) = s.X(p);
  s.IX(1, p) = column;
  s.IX(2, p) = f;
  s.X(p) = value;
  position = f;
}

}  // namespace tarvex
