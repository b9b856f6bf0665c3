// The direct rules for the contributions of one identity k (inverse
// Mendelian-sampling variance alpha, parent weights (a, b)) to a lower
// triangle, in the order they are added: k's own diagonal is set, then the
// parents' diagonals, the cross term between the parents, and the terms
// between k and each parent. `emit` receives (what, row, column, value); one
// identity adds to any one element at most once. Shared by g5vllin, which
// inserts row by row, and the kernel's bulk assembly, so both add the same
// values in the same order.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tarvex::detail {

enum class Ainv_add { set_diagonal, add_diagonal, add_off_diagonal };

template <class Emit>
void ainv_contributions(std::int64_t k, std::int64_t m, std::int64_t f, double a, double b, double alpha,
                        bool second_parent_mode, Emit&& emit) {
  emit(Ainv_add::set_diagonal, k, k, alpha);
  if (m > 0 && f == 0) {
    emit(Ainv_add::add_diagonal, m, m, a * a * alpha);
    emit(Ainv_add::add_off_diagonal, k, m, -a * alpha);
  } else if (m == 0 && f > 0) {
    emit(Ainv_add::add_diagonal, f, f, b * b * alpha);
    emit(Ainv_add::add_off_diagonal, k, f, -b * alpha);
  } else if (m > 0 && f > 0 && m != f) {
    emit(Ainv_add::add_diagonal, m, m, a * a * alpha);
    emit(Ainv_add::add_diagonal, f, f, b * b * alpha);
    emit(Ainv_add::add_off_diagonal, std::max(m, f), std::min(m, f), a * b * alpha);
    emit(Ainv_add::add_off_diagonal, k, m, -a * alpha);
    emit(Ainv_add::add_off_diagonal, k, f, -b * alpha);
  } else if (m > 0 && m == f) {
    // One parent on both sides: its weights add up.
    const double t = second_parent_mode ? a + b : 1.0;
    emit(Ainv_add::add_diagonal, m, m, t * t * alpha);
    emit(Ainv_add::add_off_diagonal, k, m, -t * alpha);
  }
}

}  // namespace tarvex::detail
