// Appends one entry to a linked-list row after its last entry `after`. The
// new entry ends the row (link 0). Room grows by the sparse matrix's
// reservation rule, so appending is amortised O(1).
#include "sparse_mtx_llist_type.hpp"

namespace tarvex {

void g5vlld(Error_handler& errh, Sparse_mtx_llist& s, std::int64_t after, std::int64_t column, double value) {
  if (s.LX >= s.SIZE) {
    spmt_reserve(errh, s, s.LX + 1);
    if (errh.terminate) {
      eht_add(errh, "reallocation error thrown in G5VLLD", etype_continuation);
      return;
    }
  }
  s.LX += 1;
  const std::int64_t e = s.LX;
  s.IX(2, after) = e;
  s.IX(1, e) = column;
  s.IX(2, e) = 0;
  s.X(e) = value;
}

}  // namespace tarvex
