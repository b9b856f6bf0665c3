// The store of the mixed-model equations of one iteration and its row
// operations. Equations 1..NEQD live in the packed dense block xsmd (lower
// triangle, element (i,j) at packed_lower(i,j)); equations NEQD+1..NEQ are
// linked-list rows of a Sparse_mtx_llist whose heads sit at positions
// 1..NEQ-NEQD (head column 1 holds the right-hand side, link -1 marks an
// untouched row, head column 0 a removed equation). A touched row ascends in
// column and ends with its diagonal (link 0). Growth failures leave the
// handler's terminate flag set; broken chains are internal errors (999).
#pragma once

#include <cstdint>

#include "error_handler_type.hpp"
#include "lbound_array.hpp"
#include "numerics/packed_storage.hpp"
#include "numerics/sparse_mtx_llist_type.hpp"

namespace tarvex {

// Link of a row head whose row has not been touched in this assembly.
inline constexpr std::int64_t eqs_untouched = -1;
// Values at or below this are dropped silently by putxij.
inline constexpr double putxij_quiet_drop = 1e-10;

// The state before an assembly: heads 1..NEQ-NEQD with column 1, link -1 and
// value 0; room for at least max(remembered, NEQ-NEQD) elements.
void eqs_init_store(Error_handler& errh, Sparse_mtx_llist& store, std::int64_t neq, std::int64_t neqd,
                    std::int64_t remembered);

// The add rule in full: a first touch of the row, insertion and the broken
// list's report. eqs_add below takes the common case itself.
void eqs_add_general(Error_handler& errh, Array1<double>& xsmd, Sparse_mtx_llist& store, std::int64_t neqd,
                     std::int64_t i, std::int64_t j, double v, std::int64_t& cursor);

// Adds v at (i, j), j <= i. cursor: 0 to start at the row head, or the cursor
// left by the previous addition to the same row when the columns ascend; it
// is left on the element written, or after an insertion on the element that
// follows it (unchanged for a dense row).
// The assembly adds once per record and pair of its equations, so the walk to
// an element already there is done here without a call; an insertion starts
// from the element the walk stopped at (where the general rule would stop
// too), and a link that does not look sound goes back to the general rule
// from the caller's cursor, which reports it.
inline void eqs_add(Error_handler& errh, Array1<double>& xsmd, Sparse_mtx_llist& store, std::int64_t neqd,
                    std::int64_t i, std::int64_t j, double v, std::int64_t& cursor) {
  if (i <= neqd) {
    xsmd(packed_lower(i, j)) += v;
    return;
  }
  const std::int64_t r = i - neqd;
  if (store.IX(2, r) == eqs_untouched) {
    eqs_add_general(errh, xsmd, store, neqd, i, j, v, cursor);
    return;
  }
  std::int64_t p = cursor < 1 ? r : cursor;
  while (store.IX(1, p) < j) {
    const std::int64_t link = store.IX(2, p);
    if (link < 1 || link == p || link > store.LX) {
      eqs_add_general(errh, xsmd, store, neqd, i, j, v, cursor);
      return;
    }
    p = link;
  }
  if (store.IX(1, p) == j) {
    store.X(p) += v;
    cursor = p;
    return;
  }
  g5vlli(errh, store, p, j, v);
  cursor = p;
}
void eqs_add(Error_handler& errh, Array1<double>& xsmd, Sparse_mtx_llist& store, std::int64_t neqd,
             std::int64_t i, std::int64_t j, double v);

// Position of the diagonal of sparse equation j (the first element whose
// column is >= j); 0 for an untouched row.
std::int64_t g5vxii(std::int64_t j, const Sparse_mtx_llist& store, std::int64_t neqd);

// Appends the chain starting at position a to the compressed-reverse target;
// returns the value of the last element appended (the diagonal).
double g5vxil(Error_handler& errh, const Sparse_mtx_llist& store, Sparse_mtx_llist& target, std::int64_t a,
              std::int64_t& count);

// Element of column c of a compressed-reverse row read downwards from cursor.
double g5vxij(Error_handler& errh, const Sparse_mtx_llist& matrix, std::int64_t& cursor, std::int64_t c);

// Linear predictor of the record whose response element is at position s.
double g5vybr(const Array1<double>& values, const Array1<std::int64_t>& columns, const Array1<double>& b,
              std::int64_t neq, std::int64_t s);

// Overwrites the value of key c among keys(0..n) of a compressed row; keys are
// read at keys[2*k] (pairs, the column first). A key that is absent drops the
// value, with a once-per-handler warning when v > 1e-10.
void putxij(Error_handler& errh, std::int64_t c, double v, const std::int64_t* keys, double* values,
            std::int64_t n);

// Moves v(k), 2 <= k <= n, to position map(2, k); v(1) stays.
void g5vxxi(Error_handler& errh, Array1<double>& v, std::int64_t n, const Array2<std::int64_t>& map);

}  // namespace tarvex
