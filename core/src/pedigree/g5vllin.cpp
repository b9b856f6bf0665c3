// The contributions of one identity to a linked-list A-inverse (Henderson's
// rules): alpha on its own diagonal, the weighted squares on its parents'
// diagonals, the cross term between its parents and minus the weights
// between it and each parent. Every addition is a row insertion that keeps
// each row in column order with the diagonal last.
//
// The diagonal of a row is its last entry, so with the slot table given the
// diagonal additions go straight to their slot instead of walking a row; the
// table follows the diagonal whenever an insertion in front of it moves it.
#include "g5vaig.hpp"

#include <algorithm>
#include <string>

#include "to_string_utilities.hpp"

namespace tarvex {

namespace {

using i64 = std::int64_t;

// Adds `value` at (row, column), column < row, and keeps the diagonal slot
// of the row current.
void add_off_diagonal(Error_handler& errh, Sparse_mtx_llist& s, i64 row, i64 column, double value,
                      Array1<i64>* diagonal) {
  const i64 before = s.LX;
  i64 position = row;
  g5vlli(errh, s, position, column, value);
  if (diagonal != nullptr && s.LX > before && s.IX(1, s.LX) == row) (*diagonal)(row) = s.LX;
}

void add_diagonal(Error_handler& errh, Sparse_mtx_llist& s, i64 row, double value, Array1<i64>* diagonal) {
  if (diagonal != nullptr) {
    s.X((*diagonal)(row)) += value;
    return;
  }
  i64 position = row;
  g5vlli(errh, s, position, row, value);
}

void set_diagonal(Error_handler& errh, Sparse_mtx_llist& s, i64 row, double value, Array1<i64>* diagonal) {
  if (diagonal != nullptr) {
    s.X((*diagonal)(row)) = value;
    return;
  }
  // The diagonal ends the row: walk to it (adding 0 finds or makes it).
  i64 position = row;
  g5vlli(errh, s, position, row, 0.0);
  if (errh.terminate) return;
  s.X(position) = value;
}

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
  const double a = w.a;
  const double b = w.b;
  set_diagonal(errh, store, k, alpha, diagonal);
  if (errh.terminate) return;

  if (m > 0 && f == 0) {
    add_diagonal(errh, store, m, a * a * alpha, diagonal);
    if (errh.terminate) return;
    add_off_diagonal(errh, store, k, m, -a * alpha, diagonal);
  } else if (m == 0 && f > 0) {
    add_diagonal(errh, store, f, b * b * alpha, diagonal);
    if (errh.terminate) return;
    add_off_diagonal(errh, store, k, f, -b * alpha, diagonal);
  } else if (m > 0 && f > 0 && m != f) {
    add_diagonal(errh, store, m, a * a * alpha, diagonal);
    if (errh.terminate) return;
    add_diagonal(errh, store, f, b * b * alpha, diagonal);
    if (errh.terminate) return;
    add_off_diagonal(errh, store, std::max(m, f), std::min(m, f), a * b * alpha, diagonal);
    if (errh.terminate) return;
    add_off_diagonal(errh, store, k, m, -a * alpha, diagonal);
    if (errh.terminate) return;
    add_off_diagonal(errh, store, k, f, -b * alpha, diagonal);
  } else if (m > 0 && m == f) {
    // One parent on both sides: its weights add up.
    const double t = second_parent_mode ? a + b : 1.0;
    add_diagonal(errh, store, m, t * t * alpha, diagonal);
    if (errh.terminate) return;
    add_off_diagonal(errh, store, k, m, -t * alpha, diagonal);
  }
}

}  // namespace tarvex
