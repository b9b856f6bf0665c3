// The contributions of one identity to a linked-list A-inverse, each added by
// the row insertion that keeps a row in column order with the diagonal last.
// With the slot table given, diagonal additions go straight to their slot
// instead of walking the row; the table follows the diagonal whenever an
// insertion in front of it moves it to a new slot.
#include <string>

#include "ainv_contributions.hpp"
#include "g5vaig.hpp"
#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

std::string sequence_text(i64 k, i64 m, i64 f) {
  return to_string_integer_i8b(k) + " " + to_string_integer_i8b(m) + " " + to_string_integer_i8b(f);
}

}  // namespace

void g5vllin(Error_handler& errh, Sparse_mtx_llist& store, std::int64_t k, std::int64_t& m, std::int64_t& f,
             G5vllin_weights w, double alpha, bool second_parent_mode, Array1<std::int64_t>* diagonal) {
  Frame frame(errh, "G5VLLIN");
  if (m > k) {
    eht_add(errh, "pedigree (DAM) sequence error (use !SORT qualifier), SIRE set to unknown: " +
                      sequence_text(k, m, f),
            etype_error);
    m = 0;
  }
  if (f > k) {
    eht_add(errh, "pedigree (DAM) sequence error (use !SORT qualifier), DAM set to unknown: " +
                      sequence_text(k, m, f),
            etype_error);
    f = 0;
  }
  detail::ainv_contributions(
      k, m, f, w.a, w.b, alpha, second_parent_mode, [&](detail::Ainv_add what, i64 row, i64 column, double value) {
        if (errh.terminate) return;
        if (what != detail::Ainv_add::add_off_diagonal && diagonal != nullptr) {
          double& x = store.X((*diagonal)(row));
          x = what == detail::Ainv_add::set_diagonal ? value : x + value;
          return;
        }
        // The diagonal ends its row, so the walk from the row's first entry
        // always stops at or before it.
        const i64 before = store.LX;
        i64 position = row;
        if (what == detail::Ainv_add::set_diagonal) {
          g5vlli(errh, store, position, row, 0.0);
          if (!errh.terminate) store.X(position) = value;
          return;
        }
        g5vlli(errh, store, position, column, value);
        if (diagonal != nullptr && store.LX > before && store.IX(1, store.LX) == row) (*diagonal)(row) = store.LX;
      });
}

}  // namespace tarvex
